// The supervision's look at the device: presence, and the identity of a
// device present but not yet identified.
#pragma once

namespace ventorelle {

// Under the presence flag's mutex: the identity read may take seconds and a
// hot-plug change waits for it. A device found absent is no longer
// identified; a device newly identified is named in the log, and one
// identified before as well when `name_known_device`.
void check_device(bool name_known_device);

} // namespace ventorelle
