// A firmware outcome in words, as the log line and the question commands
// show it: "MCU firmware download completed: 300000 bytes, SHA-256 ...".
#pragma once

#include "state/agent_status.h"

#include <string>

namespace ventorelle {

std::string describe_outcome(const FirmwareOutcome &outcome);

} // namespace ventorelle
