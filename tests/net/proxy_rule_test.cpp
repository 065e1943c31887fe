// The proxy rule: how a proxy URL is read, which hosts a no_proxy list
// names, which proxy the settings and the environment choose, and the words
// for a failure of the step to the proxy.
#include "net/context/proxy_cause.h"
#include "net/settings/proxy_rule.h"
#include "net/settings/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

using ventorelle::ProxyAddress;
using ventorelle::ProxyChoice;

namespace {

// A value that must never appear in a message.
constexpr const char *kPass = "s3cret";

struct UrlCase {
    const char *name;
    const char *text;
    bool scheme_required;
    std::optional<ProxyAddress> expected; // nullopt: refused
    const char *problem_part = "";        // a part of the problem when refused
};

void PrintTo(const UrlCase &row, std::ostream *os) {
    *os << row.name;
}

const UrlCase kUrlCases[] = {
    {"HostAndPort", "http://10.0.0.5:3128", true, ProxyAddress{"10.0.0.5", 3128, "", ""}},
    {"TrailingSlash", "http://proxy.example.com:8080/", true,
     ProxyAddress{"proxy.example.com", 8080, "", ""}},
    {"SchemeAnyCase", "HTTP://proxy:3128", true, ProxyAddress{"proxy", 3128, "", ""}},
    {"UserAndPass", "http://ann:s3cret@10.0.0.5:3128", true,
     ProxyAddress{"10.0.0.5", 3128, "ann", "s3cret"}},
    {"EscapedPass", "http://ann:s3cret%40x%3A@10.0.0.5:3128", true,
     ProxyAddress{"10.0.0.5", 3128, "ann", "s3cret@x:"}},
    {"UserWithoutPass", "http://ann@10.0.0.5:3128", true,
     ProxyAddress{"10.0.0.5", 3128, "ann", ""}},
    {"BracketedIpv6", "http://[2001:db8::5]:3128", true, ProxyAddress{"2001:db8::5", 3128, "", ""}},
    {"EnvironmentWithoutScheme", "10.0.0.5:3128", false, ProxyAddress{"10.0.0.5", 3128, "", ""}},
    {"SettingWithoutScheme", "10.0.0.5:3128", true, std::nullopt, "http://[user:pass@]host:port"},
    {"HttpsScheme", "https://10.0.0.5:3128", true, std::nullopt, "\"https://\" is not supported"},
    {"SocksScheme", "socks5://10.0.0.5:1080", false, std::nullopt, "\"socks5://\""},
    {"NoPort", "http://10.0.0.5", true, std::nullopt, "needs a port"},
    {"PortZero", "http://10.0.0.5:0", true, std::nullopt, "1 to 65535"},
    {"PortTooLarge", "http://10.0.0.5:65536", true, std::nullopt, "1 to 65535"},
    {"PortNotNumber", "http://10.0.0.5:31x8", true, std::nullopt, "1 to 65535"},
    {"Path", "http://10.0.0.5:3128/proxy", true, std::nullopt, "without a path"},
    {"EmptyHost", "http://:3128", true, std::nullopt, "is not a host name"},
    {"BadHostChars", "http://pro xy:3128", true, std::nullopt, "is not a host name"},
    {"BrokenIpv6", "http://[2001:db8::5:3128", true, std::nullopt, "ends with ]"},
    // The @ forgotten: the pass would sit in the host, which is not quoted.
    {"PassWithoutAt", "http://ann:s3cret:10.0.0.5:3128", true, std::nullopt,
     "the proxy's host is not"},
    {"EmptyUser", "http://:s3cret@10.0.0.5:3128", true, std::nullopt, "the user not empty"},
    {"BrokenEscape", "http://ann:s3cret%4@10.0.0.5:3128", true, std::nullopt, "%XX"},
    {"EscapedControl", "http://ann:s3cret%0a@10.0.0.5:3128", true, std::nullopt, "%XX"},
    {"CredentialsTooLong",
     "http://ann:s3cret0123456789012345678901234567890123456789012345678901234567890123456789"
     "01234567890123@10.0.0.5:3128",
     true, std::nullopt, "longer than 93"},
};

class ProxyUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(ProxyUrlTest, IsReadOrRefusedWithoutThePass) {
    const UrlCase &c = GetParam();
    std::string problem;
    const auto got = ventorelle::parse_proxy_url(c.text, c.scheme_required, problem);
    EXPECT_EQ(got, c.expected) << problem;
    if (!c.expected) {
        EXPECT_NE(problem.find(c.problem_part), std::string::npos) << problem;
        EXPECT_EQ(problem.find(kPass), std::string::npos) << problem;
    } else {
        EXPECT_EQ(problem, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyUrlTest, testing::ValuesIn(kUrlCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(ProxyUrlForms, LibraryFormCarriesThePassAndTheShownFormNever) {
    const ProxyAddress with{"10.0.0.5", 3128, "ann", "s3cret"};
    EXPECT_EQ(ventorelle::library_proxy_text(with), "ann:s3cret@10.0.0.5:3128");
    EXPECT_EQ(ventorelle::proxy_host_port(with), "10.0.0.5:3128");
    const ProxyAddress v6{"2001:db8::5", 3128, "", ""};
    EXPECT_EQ(ventorelle::library_proxy_text(v6), "[2001:db8::5]:3128");
    EXPECT_EQ(ventorelle::proxy_in_use_text(ProxyChoice{with, "https_proxy"}),
              "10.0.0.5:3128 (from https_proxy)");
}

struct NoProxyCase {
    const char *list;
    const char *host;
    bool names;
};

void PrintTo(const NoProxyCase &row, std::ostream *os) {
    *os << "no_proxy=\"" << row.list << "\" host " << row.host;
}

const NoProxyCase kNoProxyCases[] = {
    {"sync.example.com", "sync.example.com", true},
    {"SYNC.Example.COM", "sync.example.com", true},
    {"example.com", "sync.example.com", true},
    {".example.com", "sync.example.com", true},
    {"*.example.com", "sync.example.com", true},
    {".example.com", "example.com", true},
    {"example.com", "badexample.com", false},
    {"ample.com", "sync.example.com", false},
    {"sync.example.com", "example.com", false},
    {"sync.example.com.", "sync.example.com", true},
    {"sync.example.com", "sync.example.com.", true},
    {"sync.example.com:8002", "sync.example.com", true},
    {"*", "anything.example", true},
    {"localhost, 10.0.0.0/8 ,example.org", "example.org", true},
    {"localhost 127.0.0.1", "127.0.0.1", true},
    {"10.0.0.0/8", "10.200.1.2", true},
    {"10.0.0.0/8", "11.0.0.1", false},
    {"192.168.1.0/25", "192.168.1.127", true},
    {"192.168.1.0/25", "192.168.1.128", false},
    {"10.0.0.0/8", "ten.example.com", false},
    {"2001:db8::/32", "2001:db8:1::5", true},
    {"[::1]", "::1", true},
    {"::1", "::1", true},
    {"127.0.0.1", "127.0.0.10", false},
    {"", "sync.example.com", false},
    {",,", "sync.example.com", false},
    {"*.", "sync.example.com", false},
};

class NoProxyTest : public testing::TestWithParam<NoProxyCase> {};

TEST_P(NoProxyTest, NamesTheHostOrNot) {
    const NoProxyCase &c = GetParam();
    EXPECT_EQ(ventorelle::no_proxy_names(c.list, c.host), c.names)
        << "no_proxy=\"" << c.list << "\" host " << c.host;
}

INSTANTIATE_TEST_SUITE_P(Table, NoProxyTest, testing::ValuesIn(kNoProxyCases));

struct ChooseCase {
    const char *name;
    ProxyChoice setting;
    std::map<std::string, std::string> env;
    std::optional<ProxyChoice> expected; // nullopt: a problem
};

void PrintTo(const ChooseCase &row, std::ostream *os) {
    *os << row.name;
}

const ProxyAddress kA{"10.0.0.5", 3128, "", ""};
const ProxyAddress kB{"10.0.0.6", 8080, "", ""};

const ChooseCase kChooseCases[] = {
    {"NothingSet", {}, {}, ProxyChoice{}},
    {"LowerHttpsProxy",
     {},
     {{"https_proxy", "http://10.0.0.5:3128"}},
     ProxyChoice{kA, "https_proxy"}},
    {"UpperHttpsProxy", {}, {{"HTTPS_PROXY", "10.0.0.6:8080"}}, ProxyChoice{kB, "HTTPS_PROXY"}},
    {"LowerBeforeUpper",
     {},
     {{"https_proxy", "http://10.0.0.5:3128"}, {"HTTPS_PROXY", "http://10.0.0.6:8080"}},
     ProxyChoice{kA, "https_proxy"}},
    {"EmptyLowerFallsToUpper",
     {},
     {{"https_proxy", ""}, {"HTTPS_PROXY", "http://10.0.0.6:8080"}},
     ProxyChoice{kB, "HTTPS_PROXY"}},
    {"OtherVariablesIgnored",
     {},
     {{"http_proxy", "http://10.0.0.5:3128"},
      {"HTTP_PROXY", "http://10.0.0.5:3128"},
      {"ALL_PROXY", "http://10.0.0.5:3128"}},
     ProxyChoice{}},
    {"NoProxyNamesTheHostName",
     {},
     {{"https_proxy", "http://10.0.0.5:3128"}, {"no_proxy", "example.com"}},
     ProxyChoice{std::nullopt, "no_proxy"}},
    {"NoProxyNamesTheAddress",
     {},
     {{"https_proxy", "http://10.0.0.5:3128"}, {"NO_PROXY", "192.0.2.0/24"}},
     ProxyChoice{std::nullopt, "NO_PROXY"}},
    {"NoProxyNamesAnother",
     {},
     {{"https_proxy", "http://10.0.0.5:3128"}, {"no_proxy", "other.example.org"}},
     ProxyChoice{kA, "https_proxy"}},
    {"LowerNoProxyIsTheList",
     {},
     {{"https_proxy", "http://10.0.0.5:3128"},
      {"no_proxy", "other.example.org"},
      {"NO_PROXY", "*"}},
     ProxyChoice{kA, "https_proxy"}},
    {"SettingWins",
     ProxyChoice{kB, "setting"},
     {{"https_proxy", "http://10.0.0.5:3128"}},
     ProxyChoice{kB, "setting"}},
    {"SettingIsNotExempted",
     ProxyChoice{kB, "setting"},
     {{"no_proxy", "*"}},
     ProxyChoice{kB, "setting"}},
    {"NoneIgnoresTheEnvironment",
     ProxyChoice{std::nullopt, "setting"},
     {{"https_proxy", "http://10.0.0.5:3128"}, {"HTTPS_PROXY", "http://10.0.0.5:3128"}},
     ProxyChoice{std::nullopt, "setting"}},
    {"BadEnvironmentValue", {}, {{"https_proxy", "http://10.0.0.5"}}, std::nullopt},
};

class ChooseProxyTest : public testing::TestWithParam<ChooseCase> {};

TEST_P(ChooseProxyTest, FollowsTheRule) {
    const ChooseCase &c = GetParam();
    const auto env = [&c](const char *name) -> const char * {
        const auto it = c.env.find(name);
        return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string problem;
    const auto got =
        ventorelle::choose_proxy(c.setting, {"sync.example.com", "192.0.2.10"}, env, problem);
    EXPECT_EQ(got, c.expected) << problem;
    if (!c.expected) {
        EXPECT_NE(problem.find("environment variable https_proxy: "), std::string::npos) << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ChooseProxyTest, testing::ValuesIn(kChooseCases),
                         [](const auto &p) { return std::string(p.param.name); });

// The library's CONNECT request names the server twice in 256 bytes: a name
// it would cut is refused, from the setting and from the environment alike,
// and matters only when a proxy is chosen.
TEST(ChooseProxyLongName, RefusesANameTheTunnelCannotCarry) {
    const std::string fits(99, 'a');
    const std::string too_long(100, 'a');
    const auto env = [](const char *name) -> const char * {
        return std::string_view(name) == "https_proxy" ? "http://10.0.0.5:3128" : nullptr;
    };
    const auto none = [](const char *) -> const char * { return nullptr; };
    std::string problem;
    EXPECT_TRUE(ventorelle::choose_proxy({}, {fits, "192.0.2.10"}, env, problem)) << problem;
    EXPECT_FALSE(ventorelle::choose_proxy({}, {too_long, "192.0.2.10"}, env, problem));
    EXPECT_NE(problem.find("longer than the 99 characters"), std::string::npos) << problem;
    EXPECT_FALSE(ventorelle::choose_proxy(ProxyChoice{kB, "setting"}, {"192.0.2.10", too_long},
                                          none, problem));
    EXPECT_TRUE(ventorelle::choose_proxy({}, {too_long}, none, problem)) << problem;
    EXPECT_TRUE(ventorelle::choose_proxy(ProxyChoice{std::nullopt, "setting"}, {too_long}, env,
                                         problem))
        << problem;
}

struct SettingCase {
    const char *name;
    const char *line;
    std::optional<ProxyChoice> expected; // nullopt: refused
};

void PrintTo(const SettingCase &row, std::ostream *os) {
    *os << row.name;
}

const SettingCase kSettingCases[] = {
    {"Url", "proxy = http://ann:s3cret@10.0.0.5:3128",
     ProxyChoice{ProxyAddress{"10.0.0.5", 3128, "ann", "s3cret"}, "setting"}},
    {"None", "proxy = none", ProxyChoice{std::nullopt, "setting"}},
    {"Empty", "proxy =", std::nullopt},
    {"NoScheme", "proxy = 10.0.0.5:3128", std::nullopt},
    {"BadPort", "proxy = http://ann:s3cret@10.0.0.5:99999", std::nullopt},
};

class ProxySettingTest : public testing::TestWithParam<SettingCase> {};

TEST_P(ProxySettingTest, IsTakenOrOneLineWithoutThePass) {
    const SettingCase &c = GetParam();
    const std::string text = std::string("sync_server_address = 192.0.2.10\n"
                                         "server_host_name = sync.example.com\n") +
                             c.line + "\n";
    ventorelle::SettingsError error;
    const auto got = ventorelle::parse_net_settings(text, "/etc/v.conf", error);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << error.message;
    if (got) {
        EXPECT_EQ(got->proxy, *c.expected);
    } else {
        EXPECT_EQ(error.message.rfind("/etc/v.conf:3: proxy", 0), 0u) << error.message;
        EXPECT_EQ(error.message.find('\n'), std::string::npos);
        EXPECT_EQ(error.message.find(kPass), std::string::npos) << error.message;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProxySettingTest, testing::ValuesIn(kSettingCases),
                         [](const auto &p) { return std::string(p.param.name); });

struct FailureCase {
    const char *name;
    const char *library_text;
    bool with_user;
    std::optional<std::string> cause; // nullopt: not the proxy's failure
};

void PrintTo(const FailureCase &row, std::ostream *os) {
    *os << row.name;
}

const FailureCase kFailureCases[] = {
    {"Unreachable", "conn fail: 111", false, "proxy 10.0.0.5:3128 unreachable: Connection refused"},
    {"NameUnknown", "DNS NXDOMAIN", false,
     "proxy 10.0.0.5:3128 unreachable: its host name \"10.0.0.5\" cannot be resolved"},
    {"WantsCredentials", "http_proxy -> 407", false,
     "proxy 10.0.0.5:3128 refused the tunnel: HTTP 407 (proxy authentication required): the "
     "proxy wants a user and pass (proxy = http://user:pass@host:port)"},
    {"RefusesCredentials", "http_proxy -> 407", true,
     "proxy 10.0.0.5:3128 refused the tunnel: HTTP 407 (proxy authentication required): the "
     "proxy did not accept the user and pass"},
    {"UnauthorizedWithCredentials", "http_proxy -> 401", true,
     "proxy 10.0.0.5:3128 refused the tunnel: HTTP 401 (unauthorized): the proxy did not accept "
     "the user and pass"},
    {"Forbidden", "http_proxy -> 403", false,
     "proxy 10.0.0.5:3128 refused the tunnel: HTTP 403 (forbidden): the proxy does not allow a "
     "tunnel to this server and port"},
    {"ServerUnreachableBehind", "http_proxy -> 502", false,
     "proxy 10.0.0.5:3128 refused the tunnel: HTTP 502 (bad gateway): the proxy cannot reach "
     "the server"},
    {"Unavailable", "http_proxy -> 503", false,
     "proxy 10.0.0.5:3128 refused the tunnel: HTTP 503 (service unavailable): the proxy takes "
     "no tunnel now"},
    {"GatewayTimeout", "http_proxy -> 504", false,
     "proxy 10.0.0.5:3128 refused the tunnel: HTTP 504 (gateway timeout): the proxy cannot "
     "reach the server"},
    {"OtherStatus", "http_proxy -> 418", false, "proxy 10.0.0.5:3128 refused the tunnel: HTTP 418"},
    {"NotHttp", "http_proxy fail", false,
     "proxy 10.0.0.5:3128 answered the tunnel request with something other than HTTP"},
    {"HungUp", "proxy conn dead", false,
     "proxy 10.0.0.5:3128 closed the connection before it answered the tunnel request"},
    {"BehindTheTunnel", "tls: unexpected eof", false, std::nullopt},
};

class ProxyFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ProxyFailureTest, NamesTheProxy) {
    const FailureCase &c = GetParam();
    const ProxyAddress proxy{"10.0.0.5", 3128, c.with_user ? "ann" : "", c.with_user ? kPass : ""};
    const auto cause = ventorelle::proxy_failure(proxy, c.library_text);
    EXPECT_EQ(cause, c.cause);
    if (cause) {
        EXPECT_EQ(cause->find(kPass), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ProxyFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
