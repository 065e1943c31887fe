// What the link's record shows elsewhere, each through one listener:
// AppData's link flags (the user-data file follows "wss_connected"), the
// operator's record (the status file and the service manager's status line
// follow it, on whichever thread reads them), and the default-level lines.
#pragma once

#include "net/link/link_record.h"

namespace ventorelle {

// AppData's connected, attempt and tick flags, each set through its setter
// when it changes.
void mirror_into_app_data(const LinkState &before, const LinkState &now);
// The link as the operator's record shows it.
void mirror_into_operator_record(const LinkState &before, const LinkState &now);

// Registers the listeners above and the default-level lines for `link`.
void publish_link(LinkRecord &link);

} // namespace ventorelle
