// The service manager's notices: the datagram sender (path and abstract
// names), the watchdog's period and pace, the journal check, the status line.
#include "app/service_status.h"
#include "platform/service_notify.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ventorelle {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound to `name` (a path, or '@' for an abstract name).
class Listener {
  public:
    // The name must be non-empty and fit sun_path, with room for a path's closing zero, because it
    // is copied without a length check. A failed bind does not throw; it is kept for bound().
    explicit Listener(const std::string &name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::copy(name.begin(), name.end(), a.sun_path);
        // In an abstract name every byte within the length belongs to the name, so counting a
        // trailing zero would bind a different one. "@ab" gives the offset plus 3, with the '@'
        // turned into the zero byte that marks such names.
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') {
            a.sun_path[0] = '\0';
        } else {
            // A path's length takes in its closing zero, which the zeroed address already holds:
            // "/tmp/a" gives the offset plus 7.
            ++len;
        }
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0;
        // Without this limit a datagram that never comes would hang the test; with it, receive()
        // gives up after 5 seconds.
        const timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    bool bound() const { return bound_; }
    // One call takes one datagram, cut at 512 bytes. A timeout, an error and an empty datagram all
    // come back as an empty string.
    std::string receive() const {
        std::array<char, 512> buf{};
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string{};
    }

  private:
    // Owned by this object and closed in the destructor; a copy would close the same descriptor
    // twice, hence the deleted copying.
    int fd_ = -1;
    bool bound_ = false;
};

struct SocketRow {
    const char *name;
    bool abstract;
};

class NoticeSenderTest : public ::testing::TestWithParam<SocketRow> {};

TEST_P(NoticeSenderTest, DeliversOneDatagram) {
    // The process id keeps test runs that share the machine from binding the same name.
    const std::string name = GetParam().abstract
                                 ? "@ventorelle-notify-test-" + std::to_string(::getpid())
                                 : (std::filesystem::temp_directory_path() /
                                    ("ventorelle-notify-" + std::to_string(::getpid())))
                                       .string();
    // bind() fails on a path that already exists, so a socket file left by an earlier run has to
    // go first.
    std::filesystem::remove(name);
    const Listener listener(name);
    ASSERT_TRUE(listener.bound());
    ASSERT_TRUE(send_service_notice(name, "READY=1\nSTATUS=no device"));
    EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=no device");
    // Closing a socket does not delete its file, whereas an abstract name vanishes with the
    // socket.
    if (!GetParam().abstract) {
        std::filesystem::remove(name);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, NoticeSenderTest,
                         ::testing::Values(SocketRow{"Path", false}, SocketRow{"Abstract", true}),
                         [](const auto &p) { return std::string(p.param.name); });

// Nothing listens in these cases. The third path has 201 characters, more than the 108 bytes of
// Linux's sun_path; the last one fits but leads to no socket.
TEST(NoticeSenderTest, RefusesNamesItCannotUse) {
    EXPECT_FALSE(send_service_notice("", "READY=1"));
    EXPECT_FALSE(send_service_notice("relative/socket", "READY=1"));
    EXPECT_FALSE(send_service_notice("/" + std::string(200, 'x'), "READY=1"));
    EXPECT_FALSE(send_service_notice("/nonexistent-ventorelle-socket", "READY=1"));
}

struct PeriodRow {
    const char *usec;
    const char *pid;
    std::optional<std::chrono::microseconds> period;
};

class WatchdogPeriodTest : public ::testing::TestWithParam<PeriodRow> {};

TEST_P(WatchdogPeriodTest, ReadsTheEnvironmentValues) {
    // 42 stands for the caller's own process id, so the row with "43" must give no period.
    EXPECT_EQ(watchdog_period(GetParam().usec, GetParam().pid, 42), GetParam().period);
}

INSTANTIATE_TEST_SUITE_P(
    Values, WatchdogPeriodTest,
    ::testing::Values(PeriodRow{"2000000", nullptr, 2s}, PeriodRow{"2000000", "42", 2s},
                      PeriodRow{"2000000", "43", std::nullopt}, // meant for another process
                      PeriodRow{"0", nullptr, std::nullopt}, PeriodRow{"", nullptr, std::nullopt},
                      PeriodRow{"12x", nullptr, std::nullopt},
                      PeriodRow{nullptr, nullptr, std::nullopt}));

// A period of 4s allows a ping every 2s. The times are made up and passed in, so nothing sleeps.
TEST(WatchdogPacerTest, PingsAtMostEveryHalfPeriod) {
    WatchdogPacer pacer(4s);
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    EXPECT_TRUE(pacer.due(t0)) << "the first look pings";
    EXPECT_FALSE(pacer.due(t0 + 1s));
    EXPECT_FALSE(pacer.due(t0 + 1999ms));
    EXPECT_TRUE(pacer.due(t0 + 2s));
    // Only 1s after the ping at t0 + 2s: the half period runs from the latest ping, not from the
    // first.
    EXPECT_FALSE(pacer.due(t0 + 3s));
    EXPECT_EQ(pacer.check_interval(), 1s);
}

TEST(JournalStreamTest, MatchesOnlyStandardErrorsDeviceAndInode) {
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    EXPECT_TRUE(stderr_is_journal(mine.c_str()));
    // Same device but the next inode, so a comparison of the device alone would wrongly match.
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    EXPECT_FALSE(stderr_is_journal(other.c_str()));
    EXPECT_FALSE(stderr_is_journal(nullptr));
    EXPECT_FALSE(stderr_is_journal("garbage"));
    EXPECT_FALSE(stderr_is_journal(""));
}

struct StatusRow {
    const char *name;
    AgentStatusSnapshot status;
    std::string notice;
};

class StatusNoticeTest : public ::testing::TestWithParam<StatusRow> {};

TEST_P(StatusNoticeTest, SaysDeviceAndLink) {
    EXPECT_EQ(service_status_notice(GetParam().status), GetParam().notice);
}

// Fields a row leaves out keep their defaults. The rows show that " to host:port" is missing when
// no host is set, and that the reason appears in brackets only when there is one.
INSTANTIATE_TEST_SUITE_P(
    States, StatusNoticeTest,
    ::testing::Values(
        StatusRow{"NoDevice", {}, "STATUS=no device; link down"},
        StatusRow{"Unidentified",
                  {.device = {.attached = true}, .server_host = "h", .server_port = 1},
                  "STATUS=device attached, not identified; link down to h:1"},
        StatusRow{"Failing",
                  {.device = {.attached = true, .identified = true, .serial = 7},
                   .link = {.reason = "cannot connect: Connection refused"},
                   .server_host = "h",
                   .server_port = 1},
                  "STATUS=device 7; link down (cannot connect: Connection refused) to h:1"},
        StatusRow{"Up",
                  {.device = {.attached = true, .identified = true, .serial = 7},
                   .link = {.up = true},
                   .server_host = "h",
                   .server_port = 1},
                  "STATUS=device 7; link up to h:1"}),
    [](const auto &p) { return std::string(p.param.name); });

} // namespace
} // namespace ventorelle
