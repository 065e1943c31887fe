// The pause after a failed identity read, installed through its seam: it
// counts the pauses instead of sleeping two seconds in each.
#include "device/identity.h"
#include "stand_ins.h"

namespace fuzz_stand_in {

void install_identity_pause() {
    ventorelle::set_identity_pause_seam([] { ++identity_pauses; });
}

} // namespace fuzz_stand_in
