#include "fileio/firmware_state.h"

#include "state/paths.h"

namespace ventorelle::firmware {

FileIOPtr fw_bin_rcv;
std::int32_t n = 0;

FileIO *renew_fw_bin_rcv() {
    // The old buffer goes first, so that two full buffers never coexist.
    fw_bin_rcv.reset();
    fw_bin_rcv.reset(createFileIO());
    n = 0;
    return fw_bin_rcv.get();
}

const std::string &bin_temp_path() {
    static const std::string path = work_path(kTempFirmwareFileName);
    return path;
}

const std::string &bin_temp_path_http() {
    return bin_temp_path();
}

} // namespace ventorelle::firmware
