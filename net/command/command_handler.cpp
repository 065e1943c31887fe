#include "net/command/command_handler.h"

#include "device/identity.h"
#include "device/tool_runner.h"
#include "fileio/firmware_state.h"
#include "net/download/fw_download.h"
#include "net/frame/frame_layout.h"
#include "state/agent_status.h"
#include "state/app_data.h"
#include "state/status_json.h"

#include <libwebsockets.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

int STATE_A = 0;

namespace {

constexpr std::string_view kUpdateDone = "OPERATIONCOMPLETE";
constexpr std::string_view kDownloadOk = "DOWNLOAD_OK";
constexpr std::string_view kDownloadFailed = "ERROR_DOWNLOADING";
constexpr std::string_view kUpdateOk = "SUCCESS";

namespace command = ventorelle::frame::command;
namespace sub_state = ventorelle::frame::sub_state;
using ventorelle::Processor;
// A raw device command's word and the device's reply: one reply word each.
constexpr std::size_t kWordSize = ventorelle::kReplyWordDigits;

void set_text(zr5Message *tx, std::string_view text) {
    tx->set_data(tx, text.data(), nullptr, static_cast<int>(text.size()));
}

// The request word ends at the frame's end or at its first zero byte.
std::string request_word(const zr5Message *rx) {
    const auto *begin = rx->frame + ventorelle::frame::payload_offset(kWordSize);
    const auto *end = std::find(begin, begin + kWordSize, std::uint8_t{0});
    return std::string(reinterpret_cast<const char *>(begin),
                       static_cast<std::size_t>(end - begin));
}

// The file size that a download request announces: a big-endian number
// ending at the frame's last byte. Four bytes hold any size a firmware
// buffer can take, and a wider number from the server has zeros there.
std::uint64_t announced_size(const zr5Message *rx) {
    std::uint64_t size = 0;
    for (std::size_t i = ventorelle::frame::payload_offset(4); i < ventorelle::frame::kSize; ++i) {
        size = (size << 8) | rx->frame[i];
    }
    return size;
}

void download_step(zr5Message *rx, zr5Message *tx, Processor processor) {
    ventorelle::firmware::renew_fw_bin_rcv();
    AppData_set_client_is_updating_fw(&AppData, 1);
    AppData_set_client_end_updating_fw(&AppData, 0);
    ventorelle::firmware::n = 0;
    ventorelle::firmware::announced_size = announced_size(rx);
    const int result = request_http_fw_file(ventorelle::device_number(processor),
                                            static_cast<unsigned>(AppData_get_zr5_model(&AppData)));
    if (result == 0) {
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

// The answer to an update request that may not install, or an empty text
// when it may. Each stays far below the 242 bytes of the data area.
std::string_view refusal_text(ventorelle::firmware::InstallRefusal refusal) {
    using ventorelle::firmware::InstallRefusal;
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
void report_install(Processor processor, std::string_view result, std::string_view tool_answer,
                    bool ok) {
    ventorelle::FirmwareOutcome o{.kind = ventorelle::FirmwareOutcome::Kind::install,
                                  .when = std::chrono::system_clock::now(),
                                  .processor = processor,
                                  .ok = ok,
                                  .result = std::string(result),
                                  .tool_answer = std::string(tool_answer)};
    if (const auto image = ventorelle::firmware::noted_download()) {
        o.size = image->size;
        o.sha256 = ventorelle::hex_text(image->digest);
    }
    lwsl_err("%s\n", ventorelle::describe_outcome(o).c_str());
    ventorelle::agent_status().firmware(o);
}

void update_step(zr5Message *rx, zr5Message *tx) {
    const std::string &path = ventorelle::firmware::bin_temp_path();
    const Processor processor =
        ventorelle::frame::firmware_processor(STATE_A).value_or(Processor::dsp);
    const std::string option(ventorelle::tool_option(processor));
    const std::string_view refused = refusal_text(ventorelle::firmware::check_install(processor));
    if (!refused.empty()) {
        lwsl_err("Update %s not run: %.*s\n", option.c_str(), static_cast<int>(refused.size()),
                 refused.data());
        set_text(tx, refused);
        rx->sub_state = sub_state::kReplyFailed;
        report_install(processor, "refused: " + std::string(refused.substr(refused.find(':') + 2)),
                       {}, false);
    } else if (const std::string reply = run_cli_tool({option, "-u", path}); reply == kUpdateDone) {
        set_text(tx, kUpdateOk);
        rx->sub_state = sub_state::kReplyOk;
        report_install(processor, "done", ventorelle::last_tool_words(), true);
    } else {
        set_text(tx, reply);
        rx->sub_state = sub_state::kReplyFailed;
        report_install(processor, "failed", ventorelle::last_tool_words(), false);
    }
    // Success or failure, the update is over and supervision resumes; the
    // next update needs a new download.
    AppData_set_client_end_updating_fw(&AppData, 1);
    ventorelle::firmware::discard_temp_file();
}

} // namespace

int handle_zr5_client_version_request_state(zr5Message *, zr5Message *tx) {
    tx->set_header(tx, command::kVersion, 0, 0);
    tx->set_data(tx, SW_VERSION, nullptr, sizeof SW_VERSION);
    return 0;
}

int handle_zr5_cmd_access_type_state(zr5Message *rx, zr5Message *tx) {
    const std::string word = request_word(rx);
    tx->set_header(tx, command::kDeviceWord, 0, 0);
    // The server's word reaches the tool as one argument, never via a shell.
    std::vector<std::string> args{"-w"};
    if (!word.empty()) {
        args.push_back(word);
    }
    const std::string reply = run_cli_tool(args);
    std::array<char, kWordSize> payload{};
    std::memcpy(payload.data(), reply.data(), std::min(reply.size(), payload.size()));
    tx->set_data(tx, payload.data(), nullptr, static_cast<int>(payload.size()));
    return 0;
}

int zr5_type_B_sm(zr5Message *rx, zr5Message *tx, int device_number) {
    switch (rx->sub_state) {
    case sub_state::kDownloadRequest:
        download_step(rx, tx, ventorelle::processor_from_device_number(device_number));
        break;
    case sub_state::kUpdateRequest:
        update_step(rx, tx);
        break;
    default:
        rx->sub_state = sub_state::kNoReply;
        break;
    }
    return 0;
}

int handle_zr5_mcu_fw_update_file_state(zr5Message *rx, zr5Message *tx) {
    zr5_type_B_sm(rx, tx, ventorelle::device_number(Processor::mcu));
    tx->set_header(tx, command::kMcuFirmware, sub_state::kAnswer, 0);
    return 0;
}

int handle_zr5_dsp_fw_update_file_state(zr5Message *rx, zr5Message *tx) {
    zr5_type_B_sm(rx, tx, ventorelle::device_number(Processor::dsp));
    tx->set_header(tx, command::kDspFirmware, sub_state::kAnswer, 0);
    return 0;
}

int zr5_msg_process(zr5Message *rx, zr5Message *tx) {
    if (rx == nullptr && tx == nullptr) {
        return -1;
    }
    if (rx == nullptr) {
        rx = tx;
    } else if (tx == nullptr) {
        tx = rx;
    }
    STATE_A = rx->command;
    switch (rx->command) {
    case command::kNone:
        // The server's sub-state 7 or 8 must not read as the answer of a
        // command 3 or 4: the send message may hold a header that was never
        // sent (see zr5_type_B_sm's other sub-states).
        rx->sub_state = sub_state::kNoReply;
        break;
    case command::kVersion:
        handle_zr5_client_version_request_state(rx, tx);
        break;
    case command::kDeviceWord:
        handle_zr5_cmd_access_type_state(rx, tx);
        break;
    case command::kMcuFirmware:
        handle_zr5_mcu_fw_update_file_state(rx, tx);
        break;
    case command::kDspFirmware:
        handle_zr5_dsp_fw_update_file_state(rx, tx);
        break;
    default:
        rx->command = command::kNone;
        rx->sub_state = sub_state::kNoReply;
        break;
    }
    return 0;
}
