// Making the new process the only running instance of the agent.
#pragma once

// Asks every other process whose name is exactly `name` to terminate.
void killProcessByName(const char *name);

namespace ventorelle {

// True when the process `pid` exists and its name is exactly `name`.
bool process_has_name(int pid, const char *name);

} // namespace ventorelle
