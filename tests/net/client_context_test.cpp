// Contexts as the agent owns them: made and destroyed any number of times
// without a descriptor left behind (the library forgets one per context),
// and woken from another thread when the agent stops.
#include "net/context/client_context.h"
#include "net/context/net_profile.h"
#include "net/settings/settings.h"

#include "tests/support/pki.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>

namespace ventorelle::test {
namespace {

using namespace std::chrono_literals;

int open_descriptors() {
    DIR *dir = ::opendir("/proc/self/fd");
    int n = 0;
    while (const dirent *entry = ::readdir(dir)) {
        n += entry->d_name[0] != '.';
    }
    ::closedir(dir);
    return n - 1; // the listing's own
}

const lws_protocols kTable[] = {
    {"http", lws_callback_http_dummy, 0, 0, 0, nullptr, 0},
    LWS_PROTOCOL_LIST_TERM,
};

ClientIdentity identity(bool key_matches) {
    NetSettings s;
    s.server_host_name = "localhost";
    s.client_cert_pem = Pki::shared().client_cert_pem();
    s.client_key_pem =
        key_matches ? Pki::shared().client_key_pem() : Pki::shared().client_other_key_pem();
    return ClientIdentity(s);
}

struct ContextCase {
    const char *name;
    bool created; // false: the library refuses (a key of another certificate)
    bool serviced;
    friend void PrintTo(const ContextCase &c, std::ostream *os) { *os << c.name; }
};

class ContextDescriptorsTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextDescriptorsTest, StayFlatOverAHundredContexts) {
    const ClientIdentity pair = identity(GetParam().created);
    lws_set_log_level(LLL_ERR, nullptr);
    auto cycle = [&pair] {
        ContextPtr cx = create_client_context(kTable, pair);
        ASSERT_EQ(cx != nullptr, GetParam().created);
        if (cx && GetParam().serviced) {
            lws_service(cx.get(), -1);
        }
    };
    cycle(); // whatever the library keeps for good is made by the first
    const int after_first = open_descriptors();
    for (int i = 1; i < 100; ++i) {
        cycle();
    }
    EXPECT_EQ(open_descriptors(), after_first);
}

INSTANTIATE_TEST_SUITE_P(Contexts, ContextDescriptorsTest,
                         ::testing::Values(ContextCase{"Made", true, false},
                                           ContextCase{"MadeAndServiced", true, true},
                                           ContextCase{"Refused", false, false}),
                         [](const auto &p) { return std::string(p.param.name); });

// The service call of another thread returns at once when the contexts are
// woken; a context with nothing to do would otherwise sleep until its next
// timer, many seconds away.
TEST(ContextWake, EndsAServiceCallOfAnotherThread) {
    ContextPtr cx = create_client_context(kTable, identity(true));
    ASSERT_NE(cx, nullptr);
    std::atomic<bool> done{false};
    auto service = std::async(std::launch::async, [&] {
        while (!done) {
            lws_service(cx.get(), 0);
        }
    });
    std::this_thread::sleep_for(1s); // what the creation left to do is done
    done = true;
    const auto woken = std::chrono::steady_clock::now();
    wake_client_contexts();
    ASSERT_EQ(service.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - woken, 1s);
}

} // namespace
} // namespace ventorelle::test
