#include "fileio/sha256.h"

#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ventorelle::test::Bytes;
using ventorelle::test::pattern_bytes;

std::string hex(const ventorelle::Sha256 &digest) {
    std::string text;
    for (unsigned char b : digest) {
        static const char digits[] = "0123456789abcdef";
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

TEST(Sha256, OfAKnownText) {
    const std::string abc = "abc";
    const auto digest =
        ventorelle::sha256({reinterpret_cast<const unsigned char *>(abc.data()), abc.size()});
    ASSERT_TRUE(digest);
    EXPECT_EQ(hex(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// However the bytes are cut into pieces, the streamed digest is that of the
// whole; after finishing, the stream starts over.
TEST(Sha256, StreamedInPiecesEqualsTheWhole) {
    const Bytes image = pattern_bytes(70001, 3);
    const auto whole = ventorelle::sha256(image);
    ASSERT_TRUE(whole);
    ventorelle::Sha256Stream stream;
    for (std::size_t piece : {1U, 1024U, 7U, 65536U}) {
        std::size_t at = 0;
        while (at < image.size()) {
            const std::size_t n = std::min(piece, image.size() - at);
            stream.update({image.data() + at, n});
            at += n;
        }
        EXPECT_EQ(stream.finish(), whole) << "pieces of " << piece;
    }
    EXPECT_EQ(stream.finish(), ventorelle::sha256({}));
}

} // namespace
