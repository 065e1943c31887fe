#include "net/command/firmware_steps.h"

#include "device/tool_runner.h"
#include "fileio/firmware_state.h"
#include "net/download/fw_download.h"
#include "net/frame/frame_layout.h"
#include "state/agent_status.h"
#include "state/app_data.h"
#include "state/outcome_words.h"
#include "state/record_text.h"

#include <libwebsockets.h>

#include <chrono>
#include <string>
#include <string_view>

namespace ventorelle {
namespace {

constexpr std::string_view kUpdateDone = "OPERATIONCOMPLETE";
constexpr std::string_view kDownloadOk = "DOWNLOAD_OK";
constexpr std::string_view kDownloadFailed = "ERROR_DOWNLOADING";
constexpr std::string_view kUpdateOk = "SUCCESS";

namespace sub_state = frame::sub_state;

void set_text(zr5Message *tx, std::string_view text) {
    tx->set_data(tx, text.data(), nullptr, static_cast<int>(text.size()));
}

// The file size that a download request announces: a big-endian number
// ending at the frame's last byte. Four bytes hold any size a firmware
// buffer can take, and a wider number from the server has zeros there.
std::uint64_t announced_size(const zr5Message *rx) {
    std::uint64_t size = 0;
    for (std::size_t i = frame::payload_offset(4); i < frame::kSize; ++i) {
        size = (size << 8) | rx->frame[i];
    }
    return size;
}

// The answer to an update request that may not install, or an empty text
// when it may. Each stays far below the 242 bytes of the data area.
std::string_view refusal_text(InstallRefusal refusal) {
    switch (refusal) {
    case InstallRefusal::none:
        break;
    case InstallRefusal::no_download:
        return "UPDATE_REFUSED: no firmware was downloaded for this update";
    case InstallRefusal::other_processor:
        return "UPDATE_REFUSED: the downloaded firmware is for the other processor";
    case InstallRefusal::file_changed:
        return "UPDATE_REFUSED: the firmware file changed after its download";
    }
    return {};
}

// Every install request ends in one outcome: logged, recorded for the
// operator and kept in the history.
void report_install(const FirmwareJob &job, Processor processor, std::string_view result,
                    std::string_view tool_answer, bool ok) {
    FirmwareOutcome o{.kind = FirmwareOutcome::Kind::install,
                      .when = std::chrono::system_clock::now(),
                      .processor = processor,
                      .ok = ok,
                      .result = std::string(result),
                      .tool_answer = std::string(tool_answer)};
    if (const auto image = stored_image(job)) {
        o.size = image->size;
        o.sha256 = hex_text(image->sha256);
    }
    lwsl_err("%s\n", describe_outcome(o).c_str());
    agent_status().firmware(o);
}

} // namespace

FirmwareJob &firmware_job() {
    static FirmwareJob job;
    return job;
}

void download_step(zr5Message *rx, zr5Message *tx, Processor processor) {
    FirmwareJob &job = firmware_job();
    renew_buffer(job);
    AppData_set_client_is_updating_fw(&AppData, 1);
    AppData_set_client_end_updating_fw(&AppData, 0);
    job.announced_size = announced_size(rx);
    if (download_firmware(job, processor, static_cast<unsigned>(AppData_get_zr5_model(&AppData))) ==
        0) {
        set_text(tx, kDownloadOk);
        rx->sub_state = sub_state::kReplyOk;
    } else {
        set_text(tx, kDownloadFailed);
        rx->sub_state = sub_state::kReplyFailed;
        // A failed download ends the updating mode at the next tick, so
        // supervision does not stay suspended until the agent restarts.
        AppData_set_client_end_updating_fw(&AppData, 1);
    }
}

void update_step(zr5Message *rx, zr5Message *tx, Processor processor) {
    FirmwareJob &job = firmware_job();
    const std::string &path = firmware::bin_temp_path();
    const std::string option(tool_option(processor));
    const std::string_view refused = refusal_text(check_install(job, processor));
    if (!refused.empty()) {
        lwsl_err("Update %s not run: %.*s\n", option.c_str(), static_cast<int>(refused.size()),
                 refused.data());
        set_text(tx, refused);
        rx->sub_state = sub_state::kReplyFailed;
        report_install(job, processor,
                       "refused: " + std::string(refused.substr(refused.find(':') + 2)), {}, false);
    } else if (const ToolAnswer answer = run_device_tool({option, "-u", path}, ToolRun::install);
               answer.reply == kUpdateDone) {
        set_text(tx, kUpdateOk);
        rx->sub_state = sub_state::kReplyOk;
        report_install(job, processor, "done", answer.words, true);
    } else {
        set_text(tx, answer.reply);
        rx->sub_state = sub_state::kReplyFailed;
        report_install(job, processor, "failed", answer.words, false);
    }
    // Success or failure, the update is over and supervision resumes; the
    // next update needs a new download.
    AppData_set_client_end_updating_fw(&AppData, 1);
    forget_download(job);
    firmware::remove_temp_file();
}

} // namespace ventorelle

int request_http_fw_file(int device_number, unsigned model_number) {
    return ventorelle::download_firmware(ventorelle::firmware_job(),
                                         ventorelle::processor_from_device_number(device_number),
                                         model_number);
}
