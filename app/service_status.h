// What the agent tells its service manager (Linux, in the foreground):
// readiness, a one-line status of the device and the link on every change,
// and the start of an orderly stop.
#pragma once

#include "state/agent_status.h"

#include <string>

namespace ventorelle {

// The manager's status line for `status` ("STATUS=...").
std::string service_status_notice(const AgentStatusSnapshot &status);

// Reads the manager's socket and watchdog from the environment and sends a
// status line on every change of the operator's record from now on.
void start_service_notices();
// The threads run and the lock is held.
void notify_ready();
// An orderly stop has begun.
void notify_stopping();

} // namespace ventorelle
