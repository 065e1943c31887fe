// The device's two processors. One name inside the agent; the numbers and
// texts that stand for a processor on the wire, on the device tool's command
// line and in download paths are made only at those edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ventorelle {

enum class Processor : std::uint8_t { mcu, dsp };

// The device tool's option that names the processor to install on.
constexpr std::string_view tool_option(Processor p) {
    return p == Processor::mcu ? "-MCU" : "-DSP";
}

// The device number of the interfaces that take one: 0 the MCU, any other
// the DSP.
constexpr Processor processor_from_device_number(int device_number) {
    return device_number == 0 ? Processor::mcu : Processor::dsp;
}

constexpr int device_number(Processor p) {
    return p == Processor::mcu ? 0 : 1;
}

} // namespace ventorelle
