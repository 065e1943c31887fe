// The daemon's work once its version file is written: start the USB and
// sync threads, read the device identity once, and wait for the stop.
#pragma once

// Returns main's exit status: 0 after an orderly stop.
namespace ventorelle {

int run_workers();

} // namespace ventorelle
