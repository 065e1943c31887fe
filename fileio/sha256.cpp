#include "fileio/sha256.h"

#include "state/fd.h"
#include "state/work_files.h"

#include <fcntl.h>

#include <openssl/evp.h>

namespace ventorelle {

void Sha256Stream::Free::operator()(evp_md_ctx_st *ctx) const noexcept {
    EVP_MD_CTX_free(ctx);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    restart();
}

void Sha256Stream::restart() {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256Stream::update(std::span<const unsigned char> bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256> Sha256Stream::finish() {
    Sha256 out{};
    unsigned int len = 0;
    const bool done =
        ok_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1 && len == out.size();
    restart();
    if (!done) {
        return std::nullopt;
    }
    return out;
}

std::optional<Sha256> sha256(std::span<const unsigned char> bytes) {
    Sha256Stream stream;
    stream.update(bytes);
    return stream.finish();
}

std::optional<FileDigest> sha256_of_work_file(const std::string &path) {
    const UniqueFd file(open_work_file(path.c_str(), O_RDONLY, 0));
    if (!file) {
        return std::nullopt;
    }
    Sha256Stream stream;
    FileDigest result;
    unsigned char chunk[65536];
    for (;;) {
        const ssize_t got = read_restarting(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        stream.update({chunk, static_cast<std::size_t>(got)});
        result.size += static_cast<std::uint64_t>(got);
    }
    const auto digest = stream.finish();
    if (!digest) {
        return std::nullopt;
    }
    result.digest = *digest;
    return result;
}

} // namespace ventorelle
