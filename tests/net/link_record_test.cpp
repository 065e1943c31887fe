// The link's record and what derives from it: AppData's link flags and the
// operator's record follow each change of the record through their
// listeners, once per real change, and never on a change that leaves the
// link as it was.
#include "net/link/link_publish.h"
#include "net/link/link_record.h"
#include "state/agent_status.h"
#include "state/app_data.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace ventorelle {
namespace {

using namespace std::chrono_literals;

// The user-data file that AppData's setters rewrite goes to a folder of the
// test's own; the work folder is read from the environment once per process.
void use_own_work_folder() {
    static const bool done = [] {
        char tmpl[] = "/tmp/ventorelle-link-record-XXXXXX";
        const char *dir = ::mkdtemp(tmpl);
        return dir != nullptr && ::setenv("VENTORELLE_WORK_DIR", dir, 1) == 0;
    }();
    ASSERT_TRUE(done);
}

enum class Since { unchanged, moved };

struct Step {
    const char *name;
    std::function<void(LinkRecord &)> change;
    // AppData's flags afterwards.
    bool connected;
    bool tried;
    bool timer;
    // The operator's record afterwards.
    bool up;
    std::string reason;
    Since since;
    int listener_runs; // 1 for a real change, 0 for none
    friend void PrintTo(const Step &s, std::ostream *os) { *os << s.name; }
};

// One agent's life, step by step: each step starts from where the one
// before left the record.
const Step kSteps[] = {
    {"AttemptScheduled", [](LinkRecord &l) { l.attempt_scheduled(); }, false, true, false, false,
     "", Since::unchanged, 1},
    {"ScheduledAgainIsNoChange", [](LinkRecord &l) { l.attempt_scheduled(); }, false, true, false,
     false, "", Since::unchanged, 0},
    {"FirstFailureSetsSince",
     [](LinkRecord &l) { l.attempt_failed("cannot connect: Connection refused"); }, false, false,
     false, false, "cannot connect: Connection refused", Since::moved, 1},
    {"SameFailureAgainIsNoChange",
     [](LinkRecord &l) {
         l.attempt_scheduled();
         l.attempt_failed("cannot connect: Connection refused");
     },
     false, false, false, false, "cannot connect: Connection refused", Since::unchanged, 2},
    {"OtherCauseKeepsSinceOfALinkNeverUp",
     [](LinkRecord &l) { l.attempt_failed("unknown failure"); }, false, false, false, false,
     "unknown failure", Since::unchanged, 1},
    {"TickArmed", [](LinkRecord &l) { l.tick_armed(1s); }, false, false, true, false,
     "unknown failure", Since::unchanged, 1},
    {"TickArmedWithAnotherPeriodIsNoChange", [](LinkRecord &l) { l.tick_armed(600s); }, false,
     false, true, false, "unknown failure", Since::unchanged, 0},
    {"CameUp",
     [](LinkRecord &l) {
         l.attempt_scheduled();
         l.came_up();
     },
     true, true, true, true, "", Since::moved, 2},
    // The device went away: the flags say the link is down at once, the
    // operator's record once the context that carries it has ended.
    {"MarkedDownForTheContextsEnd", [](LinkRecord &l) { l.marked_down(); }, false, false, true,
     true, "", Since::unchanged, 1},
    {"FailureWhileTheLinkStandsIsNoChange",
     [](LinkRecord &l) { l.attempt_failed("unknown failure"); }, false, false, true, true, "",
     Since::unchanged, 0},
    {"ContextEnded", [](LinkRecord &l) { l.context_ended("the device was detached"); }, false,
     false, false, false, "the device was detached", Since::moved, 1},
    {"ContextEndedAgainIsNoChange", [](LinkRecord &l) { l.context_ended("the agent is stopping"); },
     false, false, false, false, "the device was detached", Since::unchanged, 0},
    {"WentDownWithoutALinkIsNoChange", [](LinkRecord &l) { l.went_down("the link was closed"); },
     false, false, false, false, "the device was detached", Since::unchanged, 0},
    {"LinkThatCannotBeUsedIsAbandonedUnreported",
     [](LinkRecord &l) {
         l.attempt_scheduled();
         l.attempt_abandoned();
     },
     false, false, false, false, "the device was detached", Since::unchanged, 2},
    {"ClosedByTheServer",
     [](LinkRecord &l) {
         l.attempt_scheduled();
         l.came_up();
         l.went_down("the link was closed");
     },
     false, false, false, false, "the link was closed", Since::moved, 3},
};

TEST(LinkRecordTest, FlagsAndOperatorRecordFollowEachRealChange) {
    use_own_work_folder();
    AppData_init(&AppData);
    agent_status().set_link({});
    LinkRecord link({.host = "127.0.0.1", .port = 8002});
    publish_link(link);
    int runs = 0;
    link.add_listener([&](const LinkState &before, const LinkState &now) {
        EXPECT_NE(before, now) << "a listener ran for a change that changed nothing";
        ++runs;
    });

    for (const Step &step : kSteps) {
        SCOPED_TRACE(step.name);
        const std::optional<WallTime> since_before = agent_status().snapshot().link.since;
        const WallTime started = std::chrono::system_clock::now();
        runs = 0;
        step.change(link);

        EXPECT_EQ(runs, step.listener_runs);
        EXPECT_EQ(AppData_get_client_is_connected(&AppData), step.connected);
        EXPECT_EQ(AppData_get_client_tried_connection(&AppData), step.tried);
        EXPECT_EQ(AppData_get_timer_was_set(&AppData), step.timer);
        const LinkStatus shown = agent_status().snapshot().link;
        EXPECT_EQ(shown.up, step.up);
        EXPECT_EQ(shown.reason, step.reason);
        if (step.since == Since::moved) {
            ASSERT_TRUE(shown.since);
            EXPECT_GE(*shown.since, started);
        } else {
            EXPECT_EQ(shown.since, since_before);
        }
        // The record's own view is what was published.
        const LinkState state = link.state();
        EXPECT_EQ(state.since, shown.since);
        EXPECT_EQ(state.connected(), step.connected);
    }
}

} // namespace
} // namespace ventorelle
