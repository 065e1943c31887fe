// Debug options of the command line and the log classes they select.
#pragma once

#include "state/agent_log.h"

namespace ventorelle {

// The debug level chosen by the arguments; 0 when none selects one. A later
// option that matches overrides an earlier one, as lws_cmdline_option finds
// them.
int debug_level_from_args(int argc, const char **argv);

} // namespace ventorelle
