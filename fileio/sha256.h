// SHA-256 of a firmware image: fed piece by piece as the image arrives, or of
// a file in the work folder, read back before it is installed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace ventorelle {

using Sha256 = std::array<unsigned char, 32>;

// A digest fed in pieces. Any failure of the library (no memory) is kept:
// the result is then nothing, never the digest of part of the bytes.
class Sha256Stream {
  public:
    Sha256Stream();

    // Starts over, as for no bytes at all.
    void restart();
    void update(std::span<const unsigned char> bytes);
    // The digest of everything fed since the start; nothing after a failure.
    // The stream starts over afterwards.
    std::optional<Sha256> finish();

  private:
    struct Free {
        void operator()(evp_md_ctx_st *ctx) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
    bool ok_ = false;
};

// SHA-256 of the bytes, or nothing when the digest cannot be made.
std::optional<Sha256> sha256(std::span<const unsigned char> bytes);

struct FileDigest {
    std::uint64_t size = 0;
    Sha256 digest{};
};

// Size and SHA-256 of a work-folder file as it is now, opened through the
// same checks as every work-folder file (ours, regular, no link, no
// blocking); nothing when it cannot be opened or read.
std::optional<FileDigest> sha256_of_work_file(const std::string &path);

} // namespace ventorelle
