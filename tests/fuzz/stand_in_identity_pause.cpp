// Linked in place of device/identity_pause.cpp: counts the pauses after a
// failed identity read instead of sleeping two seconds in each.
#include "device/identity.h"
#include "stand_ins.h"

namespace ventorelle {

void identity_retry_pause() {
    ++fuzz_stand_in::identity_pauses;
}

} // namespace ventorelle
