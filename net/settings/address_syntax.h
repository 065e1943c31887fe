// What the settings take as a host name and a port, wherever they are
// written: the server keys and the proxy's address alike.
#pragma once

#include <string_view>

namespace ventorelle {

// A port: a whole decimal number from 1 to 65535, into `port`.
bool parse_port(std::string_view text, int &port);

// Letters, digits, '-', '.' and '_' only, not empty and not starting with
// '-' or '.': a host name or an IPv4 address, of any length.
bool has_host_name_chars(std::string_view text);

} // namespace ventorelle
