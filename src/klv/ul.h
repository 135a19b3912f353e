// SMPTE Universal Labels as 16 bytes in file order, and their comparisons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mxf {

struct mxf_ul {
    uint8_t bytes[16];

    constexpr uint8_t operator[](std::size_t i) const { return bytes[i]; }
    friend bool operator==(const mxf_ul& a, const mxf_ul& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }
    friend bool operator!=(const mxf_ul& a, const mxf_ul& b) { return !(a == b); }
};

// The registry designator every label this library recognises starts with.
inline constexpr uint8_t ul_prefix[4] = {0x06, 0x0e, 0x2b, 0x34};

// True when the first `count` bytes are equal (count at most 16).
bool ul_equal(const mxf_ul& a, const mxf_ul& b, unsigned count);
// Bytes 0-6 and 8..count-1 equal; byte 7, the label's version, is ignored.
bool ul_equal_except_version(const mxf_ul& a, const mxf_ul& b, unsigned count);

// Big-endian 32-bit word w (0 to 3) of a label.
constexpr uint32_t ul_word(const mxf_ul& ul, unsigned w) {
    return uint32_t(ul.bytes[4 * w]) << 24 | uint32_t(ul.bytes[4 * w + 1]) << 16 | uint32_t(ul.bytes[4 * w + 2]) << 8 |
           uint32_t(ul.bytes[4 * w + 3]);
}

}  // namespace mxf
