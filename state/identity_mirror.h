// The device's identity, as AppData holds it, mirrored into the operator's
// record (the status file, --status) each time the desktop files are
// written, so that both say the same.
#pragma once

#include "state/app_data.h"

namespace ventorelle {

void publish_identity(const AppDataRecord *app);

} // namespace ventorelle
