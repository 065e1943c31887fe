#include "net/link_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <set>
#include <string>

namespace ventorelle {

void PrintTo(const LinkDecision &d, std::ostream *os) {
    auto us = [](const std::optional<std::chrono::microseconds> &v) {
        return v ? std::to_string(v->count()) + " us" : std::string("-");
    };
    *os << "{notes \"" << d.notes[0] << "\" \"" << d.notes[1] << "\", end_updating "
        << d.end_updating << ", start_updating_clock " << d.start_updating_clock
        << ", check_device " << (d.check_device ? static_cast<int>(*d.check_device) : -1)
        << ", name_known_device " << d.name_known_device << ", connect_in " << us(d.connect_in)
        << ", end_context " << d.end_context << ", next_tick " << us(d.next_tick) << "}";
}

} // namespace ventorelle

namespace {

using namespace std::chrono_literals;
using ventorelle::LinkDecision;
using ventorelle::LinkEvent;
using ventorelle::LinkObservation;

const std::chrono::steady_clock::time_point kNow = std::chrono::steady_clock::time_point{} + 1h;

constexpr const char *kInitConnect = "Trying to connect to Ventorelle server...\n";
constexpr const char *kTickConnect = "Trying to connect Ventorelle client to server...\n";
constexpr const char *kCreateConnect = "Ventorelle server detected. Trying to connect ...\n";
constexpr const char *kNotFound = "zr5 not found. Retrying to connect...\n";
constexpr const char *kDisconnecting = "Disconnecting Ventorelle client from server...\n";
constexpr const char *kNoUpdateRequest =
    "No update request after the download: supervision resumes\n";
constexpr const char *kLinkLost = "Link lost during a firmware update: supervision resumes\n";

struct SupervisorCase {
    const char *name;
    LinkObservation seen;
    LinkDecision expected;
};

using E = LinkEvent;

// One or more cases for every rule, and the neighbours that must fall to a
// later rule or to none. What a case does not name is false, zero or empty.
const SupervisorCase kCases[] = {
    // The tick's timer on the placeholder.
    {"TimerOfferedIsTaken", {.event = E::timer_offered}, {.next_tick = 1s}},
    {"TimerOfferedTwiceIsLeft", {.event = E::timer_offered, .tick_armed = true}, {}},
    {"TimerOfferedWhileUpdatingIsLeft", {.event = E::timer_offered, .updating = true}, {}},

    // Protocol init.
    {"InitLooksAtTheDeviceNamingAKnownOne",
     {.event = E::context_ready, .identified = true, .has_record = true},
     {.check_device = E::context_checked, .name_known_device = true, .next_tick = 1s}},
    {"InitWhileUpdatingConnectsWithoutLooking",
     {.event = E::context_ready, .identified = true, .has_record = true, .updating = true},
     {.notes = {kInitConnect}, .connect_in = 1ms, .next_tick = 1s}},
    {"InitWhileUpdatingWithoutDeviceOnlyArms",
     {.event = E::context_ready, .has_record = true, .updating = true},
     {.next_tick = 1s}},
    {"InitFoundDeviceConnects",
     {.event = E::context_checked, .identified = true, .has_record = true},
     {.notes = {kInitConnect}, .connect_in = 1ms}},
    {"InitFoundNoDevice", {.event = E::context_checked, .has_record = true}, {}},
    {"InitFoundDeviceWithAttemptUnderWay",
     {.event = E::context_checked,
      .identified = true,
      .attempt_under_way = true,
      .has_record = true},
     {}},

    // The tick.
    {"TickWithCommandInHandWhileUpdatingKeeps600s",
     {.event = E::tick,
      .identified = true,
      .has_record = true,
      .handling_command = true,
      .updating = true,
      .update_ended = true},
     {.next_tick = 600s}},
    {"TickWithCommandInHandLeavesDeviceAndLink",
     {.event = E::tick, .connected = true, .has_record = true, .handling_command = true},
     {.next_tick = 1s}},
    {"TickAfterUpdateEndsModeAndResumes1s",
     {.event = E::tick,
      .now = kNow,
      .updating = true,
      .update_ended = true,
      .updating_since = kNow - 700s},
     {.end_updating = true, .next_tick = 1s}},
    {"TickEndsModeWithoutUpdateRequestAt600s",
     {.event = E::tick, .now = kNow, .updating = true, .updating_since = kNow - 600s},
     {.notes = {kNoUpdateRequest},
      .end_updating = true,
      .check_device = E::tick_checked,
      .next_tick = 1s}},
    {"TickWhileUpdatingComesAtTheModesEnd",
     {.event = E::tick, .now = kNow, .updating = true, .updating_since = kNow - 200s},
     {.next_tick = 400s}},
    {"TickWhileUpdatingUnderAMicrosecondLeftWaits1us",
     {.event = E::tick, .now = kNow, .updating = true, .updating_since = kNow - (600s - 500ns)},
     {.next_tick = 1us}},
    {"TickWhileUpdatingWithoutDownloadWaits600s",
     {.event = E::tick, .now = kNow, .updating = true},
     {.next_tick = 600s}},
    {"TickLooksAtTheDevice",
     {.event = E::tick, .identified = true, .has_record = true},
     {.check_device = E::tick_checked, .next_tick = 1s}},

    // The tick, once it has looked at the device.
    {"TickFoundDeviceConnects",
     {.event = E::tick_checked, .identified = true, .has_record = true},
     {.notes = {kTickConnect}, .connect_in = 1ms}},
    {"TickFoundDeviceWithoutRecord", {.event = E::tick_checked, .identified = true}, {}},
    {"TickFoundDeviceWithAttemptUnderWay",
     {.event = E::tick_checked, .identified = true, .attempt_under_way = true, .has_record = true},
     {}},
    {"TickFoundDeviceLinked",
     {.event = E::tick_checked,
      .identified = true,
      .attempt_under_way = true,
      .connected = true,
      .has_record = true},
     {}},
    {"TickFoundDeviceGoneWithLinkUpEndsContext",
     {.event = E::tick_checked, .attempt_under_way = true, .connected = true, .has_record = true},
     {.notes = {kNotFound, kDisconnecting}, .end_context = true}},
    {"TickFoundDeviceGoneLeavesAttemptUnderWay",
     {.event = E::tick_checked, .attempt_under_way = true, .has_record = true},
     {}},

    // A connection object made by the library.
    {"CreatedConnects",
     {.event = E::link_created, .identified = true, .has_record = true},
     {.notes = {kCreateConnect}, .connect_in = 1ms}},
    {"CreatedWithCommandInHand",
     {.event = E::link_created, .identified = true, .has_record = true, .handling_command = true},
     {}},
    {"CreatedWithoutDevice", {.event = E::link_created, .has_record = true}, {}},

    // The link lost.
    {"LostWhileUpdatingEndsModeAndResumes1s",
     {.event = E::link_lost, .identified = true, .updating = true},
     {.notes = {kLinkLost}, .end_updating = true, .next_tick = 1s}},
    {"LostWhileUpdatingWithCommandInHandLeavesTick",
     {.event = E::link_lost, .identified = true, .handling_command = true, .updating = true},
     {.notes = {kLinkLost}, .end_updating = true}},
    {"LostOutsideUpdating", {.event = E::link_lost, .identified = true}, {}},

    // After a command.
    {"DoneWithUpdateEndedBringsTickForward",
     {.event = E::command_done, .updating = true, .update_ended = true, .tick_period = 600s},
     {.next_tick = 1ms}},
    {"DoneWithFailedDownloadBringsTickForward",
     {.event = E::command_done, .download_request = true, .updating = true, .update_ended = true},
     {.next_tick = 1ms}},
    {"DoneWithDownloadStartsTheModesClock",
     {.event = E::command_done, .download_request = true, .updating = true, .tick_period = 1s},
     {.start_updating_clock = true, .next_tick = 600s}},
    {"DoneOutsideModeShortensA600sTick",
     {.event = E::command_done, .tick_period = 600s},
     {.next_tick = 1s}},
    {"DoneOutsideModeLeavesA1sTick", {.event = E::command_done, .tick_period = 1s}, {}},
    {"DoneInModeWithOtherCommandLeavesTick",
     {.event = E::command_done, .updating = true, .tick_period = 600s},
     {}},
};

// Names the case in test output instead of its bytes.
void PrintTo(const SupervisorCase &c, std::ostream *os) {
    *os << c.name;
}

class LinkSupervisor : public testing::TestWithParam<SupervisorCase> {};

TEST_P(LinkSupervisor, Decides) {
    const SupervisorCase &c = GetParam();
    EXPECT_EQ(ventorelle::decide(c.seen), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, LinkSupervisor, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SupervisorCase> &param) {
                             return std::string(param.param.name);
                         });

// A row that no case reaches is either shadowed by an earlier row or not
// covered here.
TEST(LinkSupervisorRules, EveryRuleDecidesSomeCase) {
    std::set<std::size_t> reached;
    for (const SupervisorCase &c : kCases) {
        if (const auto rule = ventorelle::deciding_rule(c.seen)) {
            reached.insert(*rule);
        }
    }
    for (std::size_t rule = 0; rule < ventorelle::link_rule_count(); ++rule) {
        EXPECT_TRUE(reached.contains(rule)) << "rule " << rule;
    }
}

} // namespace
