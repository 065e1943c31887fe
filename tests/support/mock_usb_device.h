// umockdev's text description of one root USB device on a bus of its own,
// with a device descriptor of the given vendor and product and one
// configuration without endpoints: enough for libusb to enumerate it and
// report its hot-plug.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ventorelle::test {

inline std::string mock_usb_device(int bus, std::uint16_t vendor, std::uint16_t product) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "P: /devices/usb%d\nN: bus/usb/%03d/001\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                  "E: BUSNUM=%03d\nE: DEVNUM=001\nE: DEVNAME=/dev/bus/usb/%03d/001\n"
                  "A: busnum=%d\\n\nA: devnum=1\\n\nA: speed=480\\n\n"
                  "A: bConfigurationValue=1\\n\n"
                  "H: descriptors=1201000200000040%02x%02x%02x%02x00010102030109021200010100"
                  "80320904000000ff000000\n",
                  bus, bus, bus, bus, bus, vendor & 0xFF, vendor >> 8, product & 0xFF,
                  product >> 8);
    return text;
}

// Where umockdev puts that device.
inline std::string mock_usb_syspath(int bus) {
    return "/sys/devices/usb" + std::to_string(bus);
}

} // namespace ventorelle::test
