#include "platform/system_signs.h"

namespace ventorelle {

// Nothing to watch here: see the header.
struct SystemWatch::Native {};

SystemWatch::SystemWatch() = default;
SystemWatch::~SystemWatch() = default;

} // namespace ventorelle
