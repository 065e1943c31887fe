// What the daemon does once its version file is written: run until asked to
// stop. Returns main's exit status.
#pragma once

int run_workers();
