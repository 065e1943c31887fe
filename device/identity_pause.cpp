#include "device/identity.h"
#include "state/stop.h"

namespace ventorelle {

// A stop cuts the pause short: the sync thread then leaves at once.
void identity_retry_pause() {
    pause_unless_stopped(kIdentityRetryPause);
}

} // namespace ventorelle
