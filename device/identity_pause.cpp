#include "device/identity.h"

#include <thread>

namespace ventorelle {

void identity_retry_pause() {
    std::this_thread::sleep_for(kIdentityRetryPause);
}

} // namespace ventorelle
