/*
 * Tests for ever more verbose options, the last match winning: "-dmid" also matches the prefix
 * "-d" but ends at 1031, whatever the argument order.
 */
#include "app/debug_options.h"

#include <libwebsockets.h>

namespace ventorelle {

int debug_level_from_args(int argc, const char **argv) {
    int level = 0;
    if (lws_cmdline_option(argc, argv, "-d") != nullptr) {
        level = kDebugLevelBasic;
    }
    if (lws_cmdline_option(argc, argv, "-dmid") != nullptr) {
        level = kDebugLevelMedium;
    }
    if (lws_cmdline_option(argc, argv, "-dfull") != nullptr) {
        level = kDebugLevelFull;
    }
    return level;
}

} // namespace ventorelle
