// The service manager's watchdog, kept alive by the sync thread's own
// service loop: a timer of the sync context pings at the pace the manager
// asked for, so a sync thread that hangs stops the pings, whatever period
// the supervision tick runs at (ten minutes while firmware is updated).
#pragma once

#include <libwebsockets.h>

namespace ventorelle {

// Arms the ping timer on `context` when the manager asked for a watchdog.
void start_watchdog(lws_context *context);
// Disarms it; before the context goes away.
void stop_watchdog();
// A ping when one is due, from the sync thread outside any context (the
// pause between contexts).
void watchdog_alive();

} // namespace ventorelle
