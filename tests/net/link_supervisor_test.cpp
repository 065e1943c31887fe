#include "net/link/link_supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ventorelle {

void PrintTo(const LinkDecision &d, std::ostream *os) {
    auto us = [](const std::optional<std::chrono::microseconds> &v) {
        return v ? std::to_string(v->count()) + " us" : std::string("-");
    };
    *os << "{notes \"" << d.notes[0] << "\" \"" << d.notes[1] << "\", end_updating "
        << d.end_updating << ", start_updating_clock " << d.start_updating_clock
        << ", check_device " << (d.check_device ? static_cast<int>(*d.check_device) : -1)
        << ", name_known_device " << d.name_known_device << ", connect_in " << us(d.connect_in)
        << ", end_context " << d.end_context << ", next_tick " << us(d.next_tick) << ", hold_off "
        << us(d.hold_off) << ", forget_failures " << d.forget_failures << ", counts_as_failure "
        << d.counts_as_failure << ", prove_link " << d.prove_link << "}";
}

} // namespace ventorelle

namespace {

using namespace std::chrono_literals;
using ventorelle::LinkDecision;
using ventorelle::LinkEvent;
using ventorelle::LinkObservation;

// A fixed moment instead of the real clock keeps the cases repeatable. One hour leaves room to
// count back: the longest step, 700 s, still lands 2900 s after the clock's epoch.
const std::chrono::steady_clock::time_point kNow = std::chrono::steady_clock::time_point{} + 1h;

constexpr const char *kInitConnect = "Trying to connect to Ventorelle server...\n";
constexpr const char *kTickConnect = "Trying to connect Ventorelle client to server...\n";
constexpr const char *kCreateConnect = "Ventorelle server detected. Trying to connect ...\n";
constexpr const char *kNotFound = "zr5 not found. Retrying to connect...\n";
constexpr const char *kDisconnecting = "Disconnecting Ventorelle client from server...\n";
constexpr const char *kNoUpdateRequest =
    "No update request after the download: supervision resumes\n";
constexpr const char *kLinkLost = "Link lost during a firmware update: supervision resumes\n";
constexpr const char *kAfresh =
    "No connection attempt has succeeded for 30 s: the network context is made afresh\n";
constexpr const char *kRenewedAfresh =
    "The client certificate was renewed: the network context is made afresh to present it\n";
constexpr const char *kRefusedAfresh = "The network library refused the connection attempt: "
                                       "the network context is made afresh\n";

// A look at the device that found it present and unlinked, after `failures`
// failed attempts, the next held off for `held` and this context failing for
// `failing`.
LinkObservation found(int failures, std::optional<std::chrono::microseconds> held,
                      std::optional<std::chrono::seconds> failing = {},
                      LinkEvent event = LinkEvent::tick_checked) {
    // Leaves connected and attempt_under_way at their defaults, so the device is there and nothing
    // stands in the way of a new attempt except what the arguments add.
    LinkObservation o{.event = event,
                      .now = kNow,
                      .identified = true,
                      .has_record = true,
                      .failed_attempts = failures};
    // A hold of 0 s puts hold_until exactly at now, and that counts as over:
    // TickPastTheHoldConnects expects an attempt, while a hold of 1 ms expects none. An empty
    // optional means no hold was set.
    if (held) {
        o.hold_until = kNow + *held;
    }
    // Counted back from now, so failing = 30s reads as a context whose failures began 30 s ago.
    if (failing) {
        o.failing_since = kNow - *failing;
    }
    return o;
}

// The same look after the library refused one of this context's attempts.
LinkObservation refused(LinkObservation o) {
    // Works on its own copy, like under_way, so the helpers can be nested around found() to add
    // one condition each.
    o.attempt_refused = true;
    return o;
}

// The same look after the client certificate was renewed under this context.
LinkObservation renewed(LinkObservation o) {
    o.identity_renewed = true;
    return o;
}

LinkObservation under_way(LinkObservation o) {
    // Sets only this flag. With connected still false it means an attempt that has not finished,
    // which a tick must not disturb even after 40 s of failures or a refusal.
    o.attempt_under_way = true;
    return o;
}

// A tick that found the link standing for `up` after failed attempts.
LinkObservation linked_for(std::chrono::seconds up) {
    // Starts from four failures so that there is a back-off to forget. A standing link also
    // carries attempt_under_way, as in the other rows with connected set.
    LinkObservation o = under_way(found(4, {}));
    o.connected = true;
    // The age of the link decides: at 30 s the failures are forgotten, at 29 s they are kept, so a
    // link that drops again soon does not reset the back-off.
    o.linked_since = kNow - up;
    return o;
}

// The same observation when the tick came `late` by the boot clock.
LinkObservation late(LinkObservation o, std::chrono::microseconds by) {
    o.tick_late = by;
    return o;
}

// The same observation with `flag` set: what the system said, a proof out.
LinkObservation with(LinkObservation o, bool LinkObservation::*flag) {
    o.*flag = true;
    return o;
}

// The link that stands lost, after `failures` failed attempts.
LinkObservation lost(int failures) {
    return {.event = LinkEvent::link_lost,
            .now = kNow,
            .identified = true,
            .has_record = true,
            .failed_attempts = failures,
            .jitter = 0.9};
}

constexpr const char *kProve =
    "The machine woke or the network changed: the link is proved with a ping\n";
constexpr const char *kWoke = "The machine woke: the back-off starts afresh\n";
constexpr const char *kNoAnswer = "No answer to the ping: connecting again at once\n";
constexpr LinkDecision kProved{.notes = {kProve}, .forget_failures = true, .prove_link = true};

// The hold_off values follow from bound times jitter. One failure has a bound of 1 s, so jitter
// 0.25 gives 250 ms; forty failures sit at the 60 s cap, so 0.5 gives 30 s. A wait asked by the
// server is added below the draw: 120 s plus half of the 2 s bound gives 121 s. A request for
// 86400 s is cut to 600 s.
struct SupervisorCase {
    const char *name;
    LinkObservation seen;
    // For ticks during an update the expected wait is what remains of 600 s since updating_since:
    // 200 s in leaves 400 s, and 500 ns left is rounded up to 1 us, not down to zero. At exactly
    // 600 s the mode ends. Without a start time the full 600 s is expected.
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
    // The next tick comes when a hold ends within the second, so that the
    // attempt is made at the drawn time.
    {"TickComesNextAtTheHoldsEnd",
     {.event = E::tick,
      .now = kNow,
      .identified = true,
      .has_record = true,
      .hold_until = kNow + 300ms},
     {.check_device = E::tick_checked, .next_tick = 300ms}},
    {"TickComesNextAfter1sBeforeALongerHold",
     {.event = E::tick,
      .now = kNow,
      .identified = true,
      .has_record = true,
      .hold_until = kNow + 1s},
     {.check_device = E::tick_checked, .next_tick = 1s}},
    {"TickAfterTheHoldComesNextAfter1s",
     {.event = E::tick, .now = kNow, .identified = true, .has_record = true, .hold_until = kNow},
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
    {"TickFoundDeviceGoneWithLinkUpEndsContextAndBackOff",
     {.event = E::tick_checked, .attempt_under_way = true, .connected = true, .has_record = true},
     {.notes = {kNotFound, kDisconnecting}, .end_context = true, .forget_failures = true}},
    {"TickFoundDeviceGoneLeavesAttemptUnderWay",
     {.event = E::tick_checked, .attempt_under_way = true, .has_record = true},
     {}},

    // The tick and the back-off.
    {"TickHeldOffMakesNoAttempt", found(2, 1ms), {}},
    {"TickPastTheHoldConnects", found(2, 0s), {.notes = {kTickConnect}, .connect_in = 1ms}},
    {"InitHeldOffMakesNoAttempt", found(0, 10s, {}, E::context_checked), {}},
    {"TickAfter30sOfFailuresMakesContextAfresh",
     found(6, 20s, 30s),
     {.notes = {kAfresh}, .end_context = true}},
    {"TickAfter29sOfFailuresConnects",
     found(5, {}, 29s),
     {.notes = {kTickConnect}, .connect_in = 1ms}},
    {"TickAfter30sOfFailuresLeavesAnAttemptUnderWay", under_way(found(3, {}, 40s)), {}},
    // A refusal makes the context afresh at once, even while held off (the
    // hold stays for the new context's attempt), but never under an attempt.
    {"TickAfterARefusalMakesContextAfresh",
     refused(found(1, 500ms, 1s)),
     {.notes = {kRefusedAfresh}, .end_context = true}},
    {"TickAfterARefusalLeavesAnAttemptUnderWay", under_way(refused(found(1, {}, 1s))), {}},
    // A renewed client certificate makes the context afresh before the next
    // attempt, held off or not, but never drops a standing link or cuts an
    // attempt short; a command in hand or a missing device keep the context.
    {"TickAfterARenewalMakesContextAfresh",
     renewed(found(0, {})),
     {.notes = {kRenewedAfresh}, .end_context = true}},
    {"TickAfterARenewalWhileHeldOffMakesContextAfresh",
     renewed(found(3, 20s, 5s)),
     {.notes = {kRenewedAfresh}, .end_context = true}},
    {"TickAfterARenewalKeepsTheStandingLink", renewed(linked_for(10s)), {}},
    {"TickAfterARenewalLeavesAnAttemptUnderWay", under_way(renewed(found(1, {}))), {}},
    {"TickAfterARenewalWithoutDeviceKeepsContext",
     renewed({.event = E::tick_checked, .now = kNow, .has_record = true}),
     {}},
    {"TickLinkUp30sStartsBackOffAfresh", linked_for(30s), {.forget_failures = true}},
    {"TickLinkUp29sKeepsBackOff", linked_for(29s), {}},
    {"TickDeviceGoneStartsBackOffAfresh",
     {.event = E::tick_checked, .now = kNow, .has_record = true, .hold_until = kNow + 5s},
     {.forget_failures = true}},

    // A wake (the tick late by more than 5 s of the boot clock, or the
    // system's word) or a network change: the link that stands is proved,
    // one that is down is tried at once with the back-off afresh.
    {"TickLate6sProvesTheLink", late(linked_for(10s), 6s), kProved},
    {"TickLate5sIsNoWake", late(linked_for(10s), 5s), {}},
    {"SystemWakeProvesTheLink", with(linked_for(10s), &LinkObservation::system_woke), kProved},
    {"NetworkChangeProvesTheLink", with(linked_for(10s), &LinkObservation::network_changed),
     kProved},
    {"WakeWhileProvingSendsNoSecondPing",
     with(late(linked_for(10s), 120s), &LinkObservation::proving),
     {.forget_failures = true}},
    {"WakeWithDeviceGoneEndsContext",
     late({.event = E::tick_checked,
           .attempt_under_way = true,
           .connected = true,
           .has_record = true},
          120s),
     {.notes = {kNotFound, kDisconnecting}, .end_context = true, .forget_failures = true}},
    {"WakeHeldOffConnectsAtOnce",
     late(found(6, 40s), 120s),
     {.notes = {kWoke, kTickConnect}, .connect_in = 1ms, .forget_failures = true}},
    {"NetworkChangeHeldOffKeepsTheBackOff",
     with(found(6, 40s), &LinkObservation::network_changed),
     {}},
    {"WakeAfterARefusalMakesContextAfresh",
     late(refused(found(1, 500ms, 1s)), 120s),
     {.notes = {kRefusedAfresh}, .end_context = true}},
    {"WakeWithAttemptUnderWayStartsBackOffAfresh",
     late(under_way(found(3, {}, 10s)), 120s),
     {.forget_failures = true}},
    {"LinkLostWhileProvedIsTriedAtOnce",
     with(lost(3), &LinkObservation::proving),
     {.notes = {kNoAnswer}, .connect_in = 1ms, .forget_failures = true}},
    {"LinkLostAcrossAWakeDrawsNoPause", late(lost(3), 30s), {.forget_failures = true}},
    {"LinkLostAcrossAWakeWith1013WaitsAsAsked",
     [] {
         LinkObservation o = late(lost(1), 30s);
         o.jitter = 0.5;
         o.server_wait = 20s;
         return o;
     }(),
     // The server's 20 s and a share of up to half of it on top.
     {.hold_off = 25000ms}},
    {"LinkLostWhileProvedDuringAnUpdateEndsTheMode",
     [] {
         LinkObservation o = with(lost(0), &LinkObservation::proving);
         o.updating = true;
         return o;
     }(),
     // The mode's own rows come first: the lost-link spread (0.9 of 5 s).
     {.notes = {kLinkLost}, .end_updating = true, .next_tick = 1s, .hold_off = 4500ms}},

    // A connection object made by the library.
    {"CreatedConnects",
     {.event = E::link_created, .identified = true, .has_record = true},
     {.notes = {kCreateConnect}, .connect_in = 1ms}},
    {"CreatedWithCommandInHand",
     {.event = E::link_created, .identified = true, .has_record = true, .handling_command = true},
     {}},
    {"CreatedWithoutDevice", {.event = E::link_created, .has_record = true}, {}},

    // The link lost: the first attempt after it waits a draw below 5 s
    // (after a close 1012, 15 s), the jitter choosing the point.
    {"LostWhileUpdatingEndsModeAndDrawsBelow5s",
     {.event = E::link_lost, .identified = true, .updating = true, .jitter = 0.5},
     {.notes = {kLinkLost}, .end_updating = true, .next_tick = 1s, .hold_off = 2500ms}},
    {"LostWhileUpdatingWithCommandInHandLeavesTick",
     {.event = E::link_lost, .identified = true, .handling_command = true, .updating = true},
     {.notes = {kLinkLost}, .end_updating = true, .hold_off = 0s}},
    {"LostWith1013WhileUpdatingEndsModeAndWaitsAsAsked",
     {.event = E::link_lost, .identified = true, .updating = true, .server_wait = 20s},
     {.notes = {kLinkLost}, .end_updating = true, .next_tick = 1s, .hold_off = 20s}},
    {"LostWith1013WhileUpdatingWithCommandInHandWaitsAsAsked",
     {.event = E::link_lost,
      .identified = true,
      .handling_command = true,
      .updating = true,
      .server_wait = 20s},
     {.notes = {kLinkLost}, .end_updating = true, .hold_off = 20s}},
    {"LostAfter30sStartsBackOffAfreshAndDrawsBelow5s",
     {.event = E::link_lost,
      .identified = true,
      .failed_attempts = 6,
      .jitter = 0.9,
      .stood_for = 30s},
     {.hold_off = 4500ms, .forget_failures = true}},
    {"LostAfter29sCountsAFailureAndDrawsBelow5s",
     {.event = E::link_lost, .identified = true, .jitter = 0.9, .stood_for = 29s},
     {.hold_off = 4500ms, .counts_as_failure = true}},
    {"LostAtOnceAfterFailuresDrawsBelowTheGrownBound",
     {.event = E::link_lost,
      .identified = true,
      .failed_attempts = 5,
      .jitter = 0.5,
      .stood_for = 0s},
     {.hold_off = 16s, .counts_as_failure = true}},
    {"LostAtTheLeastDrawComesAtTheNextTick",
     {.event = E::link_lost, .identified = true, .jitter = 0, .stood_for = 1h},
     {.hold_off = 0s, .forget_failures = true}},
    {"LostWith1012DrawsBelow15s",
     {.event = E::link_lost,
      .identified = true,
      .jitter = 0.5,
      .stood_for = 1h,
      .close_code = 1012},
     {.hold_off = 7500ms, .forget_failures = true}},
    {"LostWith1012EarlyDrawsBelow15sAndCountsAFailure",
     {.event = E::link_lost,
      .identified = true,
      .failed_attempts = 2,
      .jitter = 0.5,
      .stood_for = 10s,
      .close_code = 1012},
     {.hold_off = 7500ms, .counts_as_failure = true}},
    {"LostWith1001DrawsBelow5s",
     {.event = E::link_lost,
      .identified = true,
      .jitter = 0.5,
      .stood_for = 1h,
      .close_code = 1001},
     {.hold_off = 2500ms, .forget_failures = true}},
    {"LostWith1013WaitsAsAskedWithAShareOnTop",
     {.event = E::link_lost,
      .identified = true,
      .failed_attempts = 1,
      .jitter = 0.5,
      .stood_for = 1h,
      .close_code = 1013,
      .server_wait = 90s},
     {.hold_off = 112500ms}},

    // A failed attempt.
    {"FailedAttemptWaitsADrawBelow1s",
     {.event = E::attempt_failed, .failed_attempts = 1, .jitter = 0.25},
     {.hold_off = 250ms}},
    {"FailedAttemptWaitsADrawBelowTheCap",
     {.event = E::attempt_failed, .failed_attempts = 40, .jitter = 0.5},
     {.hold_off = 30s}},
    {"Answer503WaitsRetryAfterWithAShareOnTop",
     {.event = E::attempt_failed, .failed_attempts = 2, .jitter = 0.5, .server_wait = 120s},
     {.hold_off = 150s}},
    {"Answer503WithTheLeastShareWaitsRetryAfter",
     {.event = E::attempt_failed, .failed_attempts = 2, .jitter = 0, .server_wait = 120s},
     {.hold_off = 120s}},
    {"ServerWaitIsBoundedTo600s",
     {.event = E::attempt_failed, .failed_attempts = 1, .server_wait = 86400s},
     {.hold_off = 600s}},
    {"ServerWaitWithTheWholeShareIsBoundedTo900s",
     {.event = E::attempt_failed, .failed_attempts = 1, .jitter = 1, .server_wait = 86400s},
     {.hold_off = 900s}},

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

// Looking at the device splits a decision in two. A tick or context_ready asks for the look
// through check_device, which names the event that carries the result, and only that second event
// may ask to connect. The rows test both halves separately, so a change to one half needs its
// counterpart checked as well.
class LinkSupervisor : public testing::TestWithParam<SupervisorCase> {};

// A command in hand mostly holds the supervisor back: a tick then only arms the next one, after
// 600 s while updating and after 1 s otherwise. A link lost during an update still ends the mode
// but leaves the tick alone; the command_done rows show how a 600 s tick is then shortened to 1 s.
TEST_P(LinkSupervisor, Decides) {
    const SupervisorCase &c = GetParam();
    // Equality covers all that LinkDecision compares, so rows expecting {} prove that nothing at
    // all is asked for, not merely that no attempt is made.
    EXPECT_EQ(ventorelle::decide(c.seen), c.expected);
}

// Rows become separate tests named after their case, so one failing rule does not hide the others
// and a single case can be run with a filter.
INSTANTIATE_TEST_SUITE_P(Rules, LinkSupervisor, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SupervisorCase> &param) {
                             return std::string(param.param.name);
                         });

// Over consecutive failures the bound doubles from 1 s to the 60 s cap, every
// pause lies below it, and agents drawing from their own generators spread
// out instead of coming back together.
TEST(LinkSupervisorBackOff, PausesLieBelowADoublingBoundAndSpreadOut) {
    // The seventh doubling would give 64 s, so the cap takes over there; the two further entries
    // check that the bound stays at 60 s.
    constexpr std::chrono::seconds kBounds[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    constexpr int kAgents = 50;
    // A fixed seed repeats the same draws on each run with a given standard library, so the spread
    // check below cannot fail by chance now and then.
    std::mt19937_64 generator(20261217);
    // The range includes 0 but not 1, which is why a pause may be zero and yet has to stay
    // strictly below its bound.
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    for (int failures = 1; failures <= static_cast<int>(std::size(kBounds)); ++failures) {
        // Failures count from 1 and the array from 0: the third failure reads kBounds[2], 4 s.
        const std::chrono::microseconds bound = kBounds[failures - 1];
        std::vector<std::chrono::microseconds> pauses;
        for (int agent = 0; agent < kAgents; ++agent) {
            // No server_wait is given, so the pause comes from the draw alone and the plain bound
            // applies.
            const LinkDecision d = ventorelle::decide({.event = E::attempt_failed,
                                                       .failed_attempts = failures,
                                                       .jitter = draw(generator)});
            // Has to be an ASSERT: it leaves the test when no pause was set, before the lines
            // below dereference the optional.
            ASSERT_TRUE(d.hold_off) << "failure " << failures;
            EXPECT_GE(*d.hold_off, 0us) << "failure " << failures;
            EXPECT_LT(*d.hold_off, bound) << "failure " << failures;
            pauses.push_back(*d.hold_off);
        }
        const auto [least, most] = std::minmax_element(pauses.begin(), pauses.end());
        // Fifty agents must cover more than half of the range: after the first failure, the
        // longest and the shortest pause have to lie over 500 ms apart. A fixed pause, or jitter
        // over only a narrow part of the bound, would pass the checks above and fail here.
        EXPECT_GT(*most - *least, bound / 2) << "failure " << failures;
    }
}

// A server that accepts and drops every link: each lost link counts, so the
// window its pause is drawn from grows like any failure's (5 s while the
// back-off's bound is shorter, then 8, 16, 32 s to the 60 s cap); a link
// that stood 30 s, and only one that stood 30 s, starts it afresh.
TEST(LinkSupervisorBackOff, LinksLostBeforeTheyStood30sGrowTheBackOff) {
    constexpr double kHighest = 1.0 - 1e-9; // the draw at the top of its window
    struct Loss {
        std::chrono::seconds stood;
        std::chrono::seconds window;
        int failures_after;
    };
    constexpr Loss kLosses[] = {
        {0s, 5s, 1},  {0s, 5s, 2},  {1s, 5s, 3},   {2s, 8s, 4},  {29s, 16s, 5},
        {0s, 32s, 6}, {0s, 60s, 7}, {10s, 60s, 8}, {30s, 5s, 0}, {0s, 5s, 1},
        {29s, 5s, 2}, {29s, 5s, 3}, {29s, 8s, 4},  {31s, 5s, 0},
    };
    int failures = 0;
    for (std::size_t i = 0; i < std::size(kLosses); ++i) {
        const Loss &loss = kLosses[i];
        const LinkDecision d = ventorelle::decide({.event = E::link_lost,
                                                   .identified = true,
                                                   .failed_attempts = failures,
                                                   .jitter = kHighest,
                                                   .stood_for = loss.stood});
        ASSERT_TRUE(d.hold_off) << "loss " << i;
        EXPECT_LT(*d.hold_off, loss.window) << "loss " << i;
        EXPECT_GT(*d.hold_off, loss.window - 1ms) << "loss " << i;
        // As the executor carries it out.
        failures = d.forget_failures ? 0 : failures + (d.counts_as_failure ? 1 : 0);
        EXPECT_EQ(failures, loss.failures_after) << "loss " << i;
    }
}

// Agents drawing from their own generators spread over the window of a
// lost link instead of coming back together.
TEST(LinkSupervisorBackOff, LostLinksOfAFleetSpreadOverTheWindow) {
    struct Window {
        unsigned close_code;
        std::chrono::seconds window;
    };
    constexpr Window kWindows[] = {{1001, 5s}, {1006, 5s}, {1012, 15s}};
    constexpr int kAgents = 200;
    std::mt19937_64 generator(20270103);
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    for (const Window &w : kWindows) {
        std::vector<std::chrono::microseconds> pauses;
        for (int agent = 0; agent < kAgents; ++agent) {
            const LinkDecision d = ventorelle::decide({.event = E::link_lost,
                                                       .identified = true,
                                                       .jitter = draw(generator),
                                                       .stood_for = 1h,
                                                       .close_code = w.close_code});
            ASSERT_TRUE(d.hold_off) << w.close_code;
            EXPECT_GE(*d.hold_off, 0us) << w.close_code;
            EXPECT_LT(*d.hold_off, w.window) << w.close_code;
            pauses.push_back(*d.hold_off);
        }
        // No tenth of the window holds more than a fifth of the fleet.
        std::sort(pauses.begin(), pauses.end());
        const std::chrono::microseconds tenth = std::chrono::microseconds(w.window) / 10;
        std::size_t most = 0;
        for (std::size_t i = 0, j = 0; i < pauses.size(); ++i) {
            while (pauses[i] - pauses[j] >= tenth) {
                ++j;
            }
            most = std::max(most, i - j + 1);
        }
        EXPECT_LE(most, static_cast<std::size_t>(kAgents / 5)) << w.close_code;
        EXPECT_GT(pauses.back() - pauses.front(), w.window * 9 / 10) << w.close_code;
    }
}

struct ServerWaitCase {
    const char *name;
    bool close; // a close (code, reason) or an upgrade answer (status, Retry-After)
    unsigned code;
    // Unset and empty differ: unset is an answer that has no Retry-After at all, empty is a close
    // that gave no reason text.
    std::optional<std::string_view> words;
    // An empty optional means the server asked for nothing, which is not the same as asking for 0
    // s.
    std::optional<std::chrono::seconds> expected;
};

// The two sources are read differently. A close reason may hold its number inside a sentence, so
// "busy, try again in 45 s" gives 45 s. A Retry-After must be a number apart from blanks around
// it: the date gives the 60 s fallback, not the 21 it contains. A missing value means 60 s for
// close 1013 but no wait for a 503. The huge number stops at 1000000 s instead of overflowing; the
// cut to 600 s is made later, by decide.
const ServerWaitCase kServerWaits[] = {
    {"Close1013WithSeconds", true, 1013, "30", 30s},
    {"Close1013WithSecondsInAText", true, 1013, "busy, try again in 45 s", 45s},
    {"Close1013WithoutValueWaitsTheCap", true, 1013, "", 60s},
    {"Close1013WithHugeValueSaturates", true, 1013, "99999999999999999999", 1000000s},
    {"NormalCloseAsksNothing", true, 1000, "30", std::nullopt},
    {"GoingAwayAsksNothing", true, 1001, "", std::nullopt},
    {"Answer503WithRetryAfter", false, 503, "120", 120s},
    {"Answer503WithPaddedRetryAfter", false, 503, " 7 ", 7s},
    {"Answer503WithDateWaitsTheCap", false, 503, "Wed, 21 Oct 2026 07:28:00 GMT", 60s},
    {"Answer503WithoutRetryAfterAsksNothing", false, 503, std::nullopt, std::nullopt},
    {"OtherAnswerWithRetryAfterAsksNothing", false, 500, "5", std::nullopt},
};

void PrintTo(const ServerWaitCase &c, std::ostream *os) {
    *os << c.name;
}

class ServerWait : public testing::TestWithParam<ServerWaitCase> {};

TEST_P(ServerWait, IsReadFromTheServersWords) {
    const ServerWaitCase &c = GetParam();
    // A close reason is passed as plain text, so an unset one becomes empty. The answer keeps its
    // optional, because a 503 without the header asks for nothing while one with an unreadable
    // value asks for 60 s.
    const auto asked = c.close ? ventorelle::wait_asked_by_close(c.code, c.words.value_or(""))
                               : ventorelle::wait_asked_by_answer(c.code, c.words);
    EXPECT_EQ(asked, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Words, ServerWait, testing::ValuesIn(kServerWaits),
                         [](const testing::TestParamInfo<ServerWaitCase> &param) {
                             return std::string(param.param.name);
                         });

// A row that no case reaches is either shadowed by an earlier row or not
// covered here.
TEST(LinkSupervisorRules, EveryRuleDecidesSomeCase) {
    // A set, since several cases may be decided by the same rule and only whether it was reached
    // counts.
    std::set<std::size_t> reached;
    for (const SupervisorCase &c : kCases) {
        // Cases that no rule decides give no index and are skipped; they are the neighbours that
        // must fall through.
        if (const auto rule = ventorelle::deciding_rule(c.seen)) {
            reached.insert(*rule);
        }
    }
    // Rules are numbered from 0, so a rule added without a case in kCases fails here under its own
    // index. The same happens when an earlier rule is widened until it takes over all the cases of
    // a later one.
    for (std::size_t rule = 0; rule < ventorelle::link_rule_count(); ++rule) {
        // EXPECT lets the loop go on, so one run lists all unreached rules.
        EXPECT_TRUE(reached.contains(rule)) << "rule " << rule;
    }
}

} // namespace
