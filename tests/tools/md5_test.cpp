/*
 * Checks an incremental MD5 class against published digests and against itself, since the way the
 * input is cut up must not matter. Each digest comes from a fresh object that takes its updates
 * first and gives hex_digest at the end.
 */
#include "../../tools/common/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string digest_of(const std::string& text) {
    vx_md5::md5 hash;
    hash.update(text.data(), text.size());
    return hash.hex_digest();
}

// The test suite of RFC 1321, appendix A.5.
TEST(md5, rfc_1321_test_suite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(digest_of(text), expected) << '"' << text << '"';
}

// Feeding the same bytes in pieces of every size crosses the 64-byte block and the
// 56-byte padding boundaries in every way and must not change the digest.
TEST(md5, pieces_give_the_digest_of_the_whole) {
    std::vector<unsigned char> data(1000);
    // Since 7 is odd the byte values repeat only after 256 bytes, so neighbouring 64-byte blocks
    // differ and a swapped pair shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    // 55 bytes plus the 0x80 byte and the 8-byte length fill one block exactly; 56 need a second
    // one, and 119 and 120 repeat this one block later.
    for (std::size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        vx_md5::md5 whole;
        whole.update(data.data(), length);
        const std::string expected = whole.hex_digest();
        for (std::size_t piece = 1; piece <= 70; ++piece) {
            vx_md5::md5 hash;
            for (std::size_t at = 0; at < length; at += piece) {
                hash.update(data.data() + at, std::min(piece, length - at));
            }
            // An empty update must leave the buffered bytes and the length alone.
            hash.update(data.data(), 0);
            ASSERT_EQ(hash.hex_digest(), expected) << "length " << length << " piece " << piece;
        }
    }
}

TEST(md5, million_a) {
    const std::string block(1000, 'a');
    vx_md5::md5 hash;
    // 1000 bytes are 15 blocks and 40 bytes, so the fill of the last block changes from call to
    // call.
    for (int i = 0; i < 1000; ++i) hash.update(block.data(), block.size());
    EXPECT_EQ(hash.hex_digest(), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
