#include "net/command/command_handler.h"

#include "device/identity.h"
#include "device/tool_runner.h"
#include "net/command/firmware_steps.h"
#include "net/frame/frame_layout.h"
#include "state/app_data.h"

#include <libwebsockets.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

int STATE_A = 0;

namespace {

namespace command = ventorelle::frame::command;
namespace sub_state = ventorelle::frame::sub_state;
using ventorelle::Processor;
// A raw device command's word and the device's reply: one reply word each.
constexpr std::size_t kWordSize = ventorelle::kReplyWordDigits;

// The request word ends at the frame's end or at its first zero byte.
std::string request_word(const zr5Message *rx) {
    const auto *begin = rx->frame + ventorelle::frame::payload_offset(kWordSize);
    const auto *end = std::find(begin, begin + kWordSize, std::uint8_t{0});
    return std::string(reinterpret_cast<const char *>(begin),
                       static_cast<std::size_t>(end - begin));
}

// Sub-states 1 and 6 of commands 3 and 4; no reply to any other.
void firmware_sub_state(zr5Message *rx, zr5Message *tx, Processor processor) {
    switch (rx->sub_state) {
    case sub_state::kDownloadRequest:
        ventorelle::download_step(rx, tx, processor);
        break;
    case sub_state::kUpdateRequest:
        ventorelle::update_step(rx, tx, processor);
        break;
    default:
        rx->sub_state = sub_state::kNoReply;
        break;
    }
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
    firmware_sub_state(rx, tx, ventorelle::processor_from_device_number(device_number));
    return 0;
}

int handle_zr5_mcu_fw_update_file_state(zr5Message *rx, zr5Message *tx) {
    firmware_sub_state(rx, tx, Processor::mcu);
    tx->set_header(tx, command::kMcuFirmware, sub_state::kAnswer, 0);
    return 0;
}

int handle_zr5_dsp_fw_update_file_state(zr5Message *rx, zr5Message *tx) {
    firmware_sub_state(rx, tx, Processor::dsp);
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
