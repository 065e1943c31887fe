#include "net/settings/settings.h"

#include "state/agent_log.h"

#include <utility>

namespace ventorelle {
namespace {

NetSettings &storage() {
    static NetSettings settings;
    return settings;
}

} // namespace

const NetSettings &net_settings() {
    return storage();
}

void install_net_settings(NetSettings settings) {
    storage() = std::move(settings);
    // The pass travels in download paths, which the library's lines show.
    set_log_secrets({storage().download_pass});
}

} // namespace ventorelle
