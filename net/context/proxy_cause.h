// Why a connection through the proxy failed, in words that name the proxy:
// the proxy unreachable, or refusing the tunnel with its HTTP status. The
// sync link's causes and the download's failure both use these words.
#pragma once

#include "net/settings/proxy_rule.h"

#include <optional>
#include <string>
#include <string_view>

namespace ventorelle {

// The cause, when the network library's connection error text is a failure
// of the step to the proxy and its tunnel; nothing when the tunnel was made
// and what failed lay behind it (TLS, the server's answer).
std::optional<std::string> proxy_failure(const ProxyAddress &proxy, std::string_view library_text);

} // namespace ventorelle
