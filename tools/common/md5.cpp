/*
 * Computes an MD5 digest piece by piece. update() takes input of any length, keeps an incomplete
 * 64-byte block in buffer_ and hands full blocks to transform(), which folds them into the four
 * words of state_. hex_digest() sends the padding and the length through update() as well, then
 * writes state_ out as text. length_ counts the bytes so far, and length_ % 64 is also the fill
 * level of buffer_, so the two must stay in step.
 */
#include "md5.h"

#include <cstring>

namespace vx_md5 {
namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321, section 3.4.
constexpr std::uint32_t shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                      5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                      4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                      6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// The count must be 1 to 31, since shifting a 32-bit value by 32 is undefined; the table's counts
// run from 4 to 23.
std::uint32_t rotate_left(std::uint32_t value, std::uint32_t count) {
    return (value << count) | (value >> (32 - count));
}

}  // namespace

md5::md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer_{} {}

void md5::transform(const std::uint8_t* block) {
    std::uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        // Words are put together byte by byte, lowest first, so the host's byte order does not
        // matter: bytes 01 02 03 04 give 0x04030201.
        words[i] = std::uint32_t{block[i * 4]} | std::uint32_t{block[i * 4 + 1]} << 8 |
                   std::uint32_t{block[i * 4 + 2]} << 16 | std::uint32_t{block[i * 4 + 3]} << 24;
    }
    std::uint32_t a = state_[0];
    std::uint32_t b = state_[1];
    std::uint32_t c = state_[2];
    std::uint32_t d = state_[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        int g = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Steps 16, 17 and 18 read words 1, 6 and 11. The multiplier is odd, so each of the 16
            // words is used once in the round.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const std::uint32_t next = b + rotate_left(a + f + sines[i] + words[g], shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the previous state, which makes the digest depend on every
    // earlier block.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void md5::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // Read before length_ grows, because it must tell how full buffer_ was before this call.
    std::size_t used = static_cast<std::size_t>(length_ % 64);
    length_ += size;
    if (used != 0) {
        // With 60 bytes waiting and 10 arriving, 4 complete the block and the other 6 start the
        // next one.
        const std::size_t take = size < 64 - used ? size : 64 - used;
        std::memcpy(buffer_.data() + used, bytes, take);
        used += take;
        bytes += take;
        size -= take;
        if (used < 64) return;
        transform(buffer_.data());
    }
    // Full blocks are hashed straight from the caller's memory; what is left, under 64 bytes,
    // waits in buffer_.
    for (; size >= 64; bytes += 64, size -= 64) transform(bytes);
    if (size != 0) std::memcpy(buffer_.data(), bytes, size);
}

std::string md5::hex_digest() {
    // Padding: a 1 bit, zeros up to 56 bytes modulo 64, then the length in bits, little-endian.
    const std::uint64_t bit_length = length_ * 8;
    std::uint8_t padding[72] = {0x80};
    const std::size_t used = static_cast<std::size_t>(length_ % 64);
    // With 55 bytes used the padding is 1 byte; with 56 the length no longer fits in the block, so
    // it is 64, the largest case.
    const std::size_t pad_size = used < 56 ? 56 - used : 120 - used;
    std::uint8_t length_bytes[8];
    for (int i = 0; i < 8; ++i) length_bytes[i] = static_cast<std::uint8_t>(bit_length >> (8 * i));
    // bit_length was taken before this call, since update() also counts the padding in length_.
    update(padding, pad_size);
    update(length_bytes, sizeof length_bytes);

    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (const std::uint32_t word : state_) {
        for (int i = 0; i < 4; ++i) {
            const auto byte = static_cast<std::uint8_t>(word >> (8 * i));
            hex.push_back(digits[byte >> 4]);
            hex.push_back(digits[byte & 0xF]);
        }
    }
    return hex;
}

}  // namespace vx_md5
