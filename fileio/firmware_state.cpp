/*
 * Holds the download buffer and decides whether the temp file may be installed. note_download
 * hashes the bytes in memory and keeps the digest with their size and processor; check_install
 * later hashes the file itself and compares. The calls therefore belong in this order:
 * renew_fw_bin_rcv, writing the file, note_download, check_install. A digest that cannot be made,
 * at either end, leads to a refusal.
 */
#include "fileio/firmware_state.h"

#include "state/fd.h"
#include "state/paths.h"
#include "state/work_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

namespace ventorelle::firmware {
namespace {

std::optional<NotedDownload> last_download;
std::size_t buffer_capacity = ventorelle::kFileIOCapacity;

struct DigestDeleter {
    void operator()(EVP_MD_CTX *ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

DigestPtr start_sha256() {
    DigestPtr ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ctx.reset();
    }
    return ctx;
}

// Ends the computation, so ctx takes no more data afterwards. A length other than 32 bytes counts
// as failure.
std::optional<Sha256> finish(EVP_MD_CTX *ctx) {
    Sha256 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
        return std::nullopt;
    }
    return out;
}

// Size and SHA-256 of the temp file as it is now, read through the same
// checks as every work-folder file (ours, regular, no link, no blocking).
struct FileDigest {
    std::uint64_t size = 0;
    Sha256 digest{};
};

std::optional<FileDigest> digest_temp_file() {
    const UniqueFd file(open_work_file(bin_temp_path().c_str(), O_RDONLY, 0));
    DigestPtr ctx = start_sha256();
    if (!file || !ctx) {
        return std::nullopt;
    }
    FileDigest result;
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t got = read_restarting(file.get(), chunk, sizeof chunk);
        // A read error yields nothing rather than the digest of the part read so far.
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        if (EVP_DigestUpdate(ctx.get(), chunk, static_cast<std::size_t>(got)) != 1) {
            return std::nullopt;
        }
        // Counted from the bytes hashed, so size and digest describe the same content even if the
        // file grows meanwhile.
        result.size += static_cast<std::uint64_t>(got);
    }
    auto digest = finish(ctx.get());
    if (!digest) {
        return std::nullopt;
    }
    result.digest = *digest;
    return result;
}

} // namespace

ventorelle::FileIOPtr fw_bin_rcv;
std::int32_t n = 0;
std::uint64_t announced_size = 0;

void set_buffer_capacity(std::size_t capacity) {
    buffer_capacity = capacity;
}

FileIO *renew_fw_bin_rcv() {
    // The old buffer goes first, so that two full buffers never coexist.
    fw_bin_rcv.reset();
    // A failed creation stores null here, and n is still cleared, so no count outlives its buffer.
    fw_bin_rcv.reset(createFileIO(buffer_capacity));
    n = 0;
    return fw_bin_rcv.get();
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

std::optional<Sha256> sha256(std::span<const unsigned char> bytes) {
    DigestPtr ctx = start_sha256();
    if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) {
        return std::nullopt;
    }
    return finish(ctx.get());
}

void note_download(Processor processor, std::span<const unsigned char> written) {
    const auto digest = sha256(written);
    if (!digest) {
        // Without a digest nothing could prove the file later: it will not
        // be installed.
        last_download.reset();
        return;
    }
    // Taken from memory, not from the file, so a file that differs from these bytes fails
    // check_install.
    last_download = NotedDownload{processor, written.size(), *digest};
}

std::optional<NotedDownload> noted_download() {
    return last_download;
}

void forget_download() {
    last_download.reset();
}

InstallRefusal check_install(Processor processor) {
    if (!last_download) {
        return InstallRefusal::no_download;
    }
    if (last_download->processor != processor) {
        return InstallRefusal::other_processor;
    }
    // Reached only when the note fits, so a refusal for its absence or processor costs no file
    // read.
    const auto now = digest_temp_file();
    if (!now || now->size != last_download->size || now->digest != last_download->digest) {
        return InstallRefusal::file_changed;
    }
    return InstallRefusal::none;
}

void discard_temp_file() {
    // With the note gone, a file that unlink() could not remove is still refused, as no_download.
    last_download.reset();
    ::unlink(bin_temp_path().c_str());
}

} // namespace ventorelle::firmware
