// A connect attempt and its failures, with the library's connect call
// replaced: a failure the library reports inside the call is reported once,
// an attempt the library refuses without a report is reported as refused,
// and either way the attempt no longer counts as under way. The count of
// failures saturates, so it cannot tell whether a failure was reported.
#include "net/link/link_calls.h"
#include "net/link/link_executor.h"
#include "net/link/link_record.h"
#include "net/link/sync_client_internal.h"
#include "net/settings/settings.h"
#include "state/app_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace ventorelle {
namespace {

enum class Library {
    connects,       // gives a connection; the outcome comes later
    reports_inside, // reports the failure during the call, then gives none
    refuses,        // gives none and reports nothing
};

// What the replaced library does with the attempt in hand.
Library library = Library::connects;
int connect_calls = 0;
LinkRecord *record_in_hand = nullptr;

lws *connect(const lws_client_connect_info *) {
    ++connect_calls;
    static char stand_in;
    switch (library) {
    case Library::connects:
        return reinterpret_cast<lws *>(&stand_in);
    case Library::reports_inside: {
        static char text[] = "conn fail: 111";
        cb_mv_sync_protocol(nullptr, LWS_CALLBACK_CLIENT_CONNECTION_ERROR, nullptr, text,
                            std::strlen(text));
        return nullptr;
    }
    case Library::refuses:
        break;
    }
    return nullptr;
}

LinkRecord *link_of(lws *) {
    return record_in_hand;
}

VhostClientData *no_record(lws *) {
    return nullptr;
}

struct AttemptCase {
    const char *name;
    Library library;
    int failures_before;
    int failures_after;
    bool refused;
    std::string cause; // empty: none reported
    friend void PrintTo(const AttemptCase &c, std::ostream *os) { *os << c.name; }
};

class LinkAttempt : public testing::TestWithParam<AttemptCase> {
  protected:
    void SetUp() override {
        NetSettings s;
        s.sync_server_address = "127.0.0.1";
        s.server_host_name = "localhost";
        install_net_settings(std::move(s));
        AppData_init(&AppData);
        LinkCalls calls = kLibraryLinkCalls;
        calls.connect = connect;
        calls.link = link_of;
        calls.record = no_record;
        set_link_calls(calls);
        record_in_hand = &link_;
        connect_calls = 0;
        vhd_.user = &link_;
    }
    void TearDown() override {
        set_link_calls(kLibraryLinkCalls);
        record_in_hand = nullptr;
    }

    LinkRecord link_{{.host = "127.0.0.1", .port = 8002}};
    VhostClientData vhd_{};
};

TEST_P(LinkAttempt, FailureIsReportedOnceWhoeverSeesIt) {
    const AttemptCase &c = GetParam();
    library = c.library;
    link_.wait.failed_attempts = c.failures_before;
    link_.attempt_scheduled();

    sul_connect_attempt(&vhd_.sul);

    EXPECT_EQ(connect_calls, 1);
    EXPECT_EQ(link_.wait.failed_attempts, c.failures_after);
    EXPECT_EQ(link_.supervision.attempt_refused, c.refused);
    EXPECT_EQ(link_.state().cause, c.cause);
    const bool failed = !c.cause.empty();
    EXPECT_EQ(link_.state().attempt_under_way(), !failed);
    // A failure holds the next attempt off; a connection made does not.
    EXPECT_EQ(link_.wait.hold_until.has_value(), failed);
}

const std::string kRefused = "the network library refused the connect attempt";
const std::string kConnectionRefused = "cannot connect: Connection refused";

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LinkAttempt,
    testing::Values(AttemptCase{"Connects", Library::connects, 0, 0, false, ""},
                    AttemptCase{"ReportedInside", Library::reports_inside, 0, 1, false,
                                kConnectionRefused},
                    AttemptCase{"Refused", Library::refuses, 0, 1, true, kRefused},
                    // With the count at its bound a failure leaves it as it was: the
                    // attempt itself still knows it was reported.
                    AttemptCase{"ReportedInsideAtTheBound", Library::reports_inside,
                                kFailuresCounted, kFailuresCounted, false, kConnectionRefused},
                    AttemptCase{"RefusedAtTheBound", Library::refuses, kFailuresCounted,
                                kFailuresCounted, true, kRefused}),
    [](const testing::TestParamInfo<AttemptCase> &p) { return std::string(p.param.name); });

} // namespace
} // namespace ventorelle
