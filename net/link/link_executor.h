// The supervisor's hands: observes the link's record and the application
// state for an event, asks the supervisor (link_supervisor.h) what to do,
// and carries it out: looks at the device, schedules and makes connect
// attempts, arms the tick, ends the context, holds attempts off. A failed
// attempt comes back here, whether the library reports it or refuses the
// attempt outright.
#pragma once

#include "net/context/net_profile.h"
#include "net/link/link_record.h"
#include "net/link/link_supervisor.h"

#include <libwebsockets.h>

#include <chrono>

// The scheduled connect attempt of the sync context, on the `sul` of its
// per-vhost record: connects to the sync server with the settings'
// parameters. An attempt the library refuses without reporting a failure
// is reported here as failed.
void sul_connect_attempt(lws_sorted_usec_list_t *sul);

namespace ventorelle {

// A link that the library has not had confirmed (by a pong) for this long is
// pinged, and hung up on at the second figure: a dead link is noticed within
// a minute. TCP keep-alive is a second net under it.
inline constexpr std::chrono::seconds kLinkPingAfter{30};
inline constexpr std::chrono::seconds kLinkHangUpAfter{45};

LinkObservation observe(LinkRecord &link, LinkEvent event, const VhostClientData *vhd);
// Asks the supervisor about `o` and carries out its decision; `vhd` is the
// record that carries attempts, if any.
void supervise(LinkRecord &link, const LinkObservation &o, VhostClientData *vhd);
void supervise(LinkRecord &link, LinkEvent event, VhostClientData *vhd);

// Arms the tick on the placeholder the record keeps, if any.
void arm_tick(LinkRecord &link, std::chrono::microseconds period);

// What the system said (a wake, a network change) is kept for the next
// tick, which is brought forward to judge it.
void note_system_signs(LinkRecord &link, SystemSigns signs);
// The tick that fired is judged by how late it came then, not by the time
// its own device checks take (measured once, kept until the tick is done).
void measure_tick_lateness(LinkRecord &link);
// Work of the sync thread's own (a command handled) held the tick up: that
// delay is no wake.
void forgive_own_delay(LinkRecord &link);
// A pong on `wsi`: a proof under way on that link passed.
void pong_received(LinkRecord &link, lws *wsi);

// A failed attempt counts towards the back-off, and this context's failures
// towards making it afresh; so does a link the server closed asking for a
// wait.
void count_failure(LinkRecord &link);
// The attempt under way failed (`wsi`, when the library reported it, with
// its `text`): the cause is reported and the supervisor decides on the wait.
void fail_attempt(LinkRecord &link, VhostClientData *vhd, lws *wsi, const char *text);
// The server's wait, if it asked for one with the close or answer just
// handled, is logged, and the supervisor decides on `event`.
void take_server_wait(LinkRecord &link, VhostClientData *vhd, LinkEvent event);

} // namespace ventorelle
