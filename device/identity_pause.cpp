#include "app/signals.h"
#include "device/identity.h"

namespace ventorelle {

// A stop cuts the pause short: the sync thread then leaves at once.
void identity_retry_pause() {
    pause_unless_stopped(kIdentityRetryPause);
}

} // namespace ventorelle
