// A umockdev testbed driven through lines on stdin, for the agent benchmark's
// hot-plug soak (bench/agent/run.py --soak-usb). An agent started with
// umockdev's preload library (LD_PRELOAD) and this testbed's folder
// (UMOCKDEV_DIR) sees the devices plugged here come and go as hot-plug events.
//
// Lines on stdout:  READY <UMOCKDEV_DIR>, PLUGGED <syspath>, UNPLUGGED
//                   <syspath>, ERR <reason>
// Commands:         PLUG <vendor hex> <product hex>, UNPLUG <syspath>
// It ends at the end of its input and removes the testbed.
#include "tests/support/usb_testbed.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

int main() {
    ventorelle::test::UsbTestbed bed;
    if (!bed.mocked()) {
        std::cout << "ERR umockdev's preload library is not active" << std::endl;
        return 1;
    }
    const char *dir = std::getenv("UMOCKDEV_DIR");
    std::cout << "READY " << (dir != nullptr ? dir : "") << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        try {
            if (command == "PLUG") {
                unsigned vendor = 0;
                unsigned product = 0;
                words >> std::hex >> vendor >> product;
                std::cout << "PLUGGED "
                          << bed.plug(static_cast<std::uint16_t>(vendor),
                                      static_cast<std::uint16_t>(product))
                          << std::endl;
            } else if (command == "UNPLUG") {
                std::string syspath;
                words >> syspath;
                bed.unplug(syspath);
                std::cout << "UNPLUGGED " << syspath << std::endl;
            } else {
                std::cout << "ERR unknown command " << command << std::endl;
            }
        } catch (const std::exception &e) {
            std::cout << "ERR " << e.what() << std::endl;
        }
    }
    return 0;
}
