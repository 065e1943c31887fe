#include "state/identity_mirror.h"

#include "state/agent_status.h"

namespace ventorelle {
namespace {

std::uint32_t version_of(const std::uint8_t (&bytes)[4]) {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) |
           (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

} // namespace

void publish_identity(const AppDataRecord *app) {
    agent_status().set_identity({.attached = false,
                                 .identified = app->valid_serial_number != 0,
                                 .serial = app->serial_number,
                                 .model = app->zr5_model,
                                 .mcu_version = version_of(app->zr5_MCU_FW_Version),
                                 .dsp_version = version_of(app->zr5_DSP_FW_Version)});
}

} // namespace ventorelle
