// Ventorelle: links one USB audio interface of the zr5 family to the sync
// server. The started process (the launcher) makes itself the only
// instance, forks the daemon and ends; the daemon does the rest. With
// --foreground the started process does it all itself.
#include "app/cli.h"
#include "app/daemonize.h"
#include "app/operator_status.h"
#include "app/service_status.h"
#include "app/single_instance.h"
#include "app/work_folder.h"
#include "app/worker.h"
#include "fileio/firmware_state.h"
#include "net/settings/settings.h"
#include "platform/open_files.h"
#include "state/app_data.h"
#include "state/paths.h"

#include <cstdio>

int main(int argc, char **argv) {
    // A question is answered before anything else: asking one never
    // disturbs a running agent. Neither does a mistyped long option.
    const ventorelle::CliRequest cli = ventorelle::parse_cli(argc, argv);
    ventorelle::warn_ignored_arguments(cli, stderr);
    if (cli.is_question()) {
        return ventorelle::answer_question(cli, stdout, stderr);
    }

    // Before anything is opened: a service manager's or shell's low soft
    // limit would otherwise starve the contexts and downloads.
    ventorelle::raise_open_files_limit();

    // Bad settings stop the start before it touches another instance, the
    // work folder or the lock file.
    ventorelle::SettingsError error;
    ventorelle::SettingsReport report;
    auto settings = ventorelle::load_net_settings(ventorelle::settings_path(), error, &report);
    if (!settings) {
        std::fprintf(stderr, "Ventorelle: %s\n", error.message.c_str());
        return ventorelle::kBadSettingsStatus;
    }
    ventorelle::install_net_settings(std::move(*settings));
    // The proxy rule has read the environment; the network library must not
    // read http_proxy again behind it.
    ventorelle::forget_proxy_environment();
    const int debug_level = ventorelle::debug_level_for(cli, argc, argv);
    ventorelle::log_settings_warnings(report, debug_level);

    // A work folder that others could change stops the start before any
    // other instance is signalled or any file written.
    if (const int refused = ventorelle::claim_work_folder(ventorelle::work_dir()); refused != 0) {
        return refused;
    }
    killProcessByName("Ventorelle");

    const std::string lock_path = ventorelle::work_path(ventorelle::kLockFileName);
    const bool foreground = cli.mode == ventorelle::CliMode::kForeground;
    if ((foreground ? ventorelle::stay_in_foreground(lock_path.c_str())
                    : daemonize(lock_path.c_str())) != 0) {
        std::fprintf(stderr, "Failed to daemonize\n");
        return 10;
    }
    if (foreground) {
        ventorelle::start_service_notices();
    }

    AppData_init(&AppData);
    // Only an image that this run downloaded and checked is ever installed.
    ventorelle::firmware::remove_temp_file();
    AppData_set_debug_level(&AppData, debug_level);
    ventorelle::start_operator_status();
    AppData_wr_to_json_version(&AppData);

    return ventorelle::run_workers();
}
