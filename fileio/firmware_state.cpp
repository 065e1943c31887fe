#include "fileio/firmware_state.h"

#include "state/paths.h"

#include <unistd.h>

namespace ventorelle::firmware {
namespace {

std::size_t capacity = ventorelle::kFileIOCapacity;

} // namespace

FileIO *fw_bin_rcv = nullptr;
std::int32_t n = 0;

void set_buffer_capacity(std::size_t bytes) {
    capacity = bytes;
}

std::size_t buffer_capacity() {
    return capacity;
}

const std::string &bin_temp_path() {
    // Formed once, so later changes to the environment have no effect and the returned reference
    // stays valid until exit.
    static const std::string path = work_path(kTempFirmwareFileName);
    return path;
}

const std::string &bin_temp_path_http() {
    return bin_temp_path();
}

void remove_temp_file() {
    ::unlink(bin_temp_path().c_str());
}

} // namespace ventorelle::firmware
