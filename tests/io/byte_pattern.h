// Files of distinct bytes for the reader tests: a byte read from the wrong
// place shows, and so does one read from the file before it was rewritten.
#pragma once

#include <cstddef>
#include <cstdint>

#include "library_fixture.h"

namespace mxf::test {

inline uint8_t at(std::size_t i) { return uint8_t(i * 7 + (i >> 8) + 1); }

inline bytes pattern(std::size_t n) {
    bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = at(i);
    return b;
}

// The same file with every byte changed: what a read from the file gives
// once the file is rewritten, where a buffer would give the old bytes.
inline uint8_t changed_at(std::size_t i) { return uint8_t(~at(i)); }
inline bytes changed(std::size_t n) {
    bytes b = pattern(n);
    for (auto& v : b) v = uint8_t(~v);
    return b;
}

}  // namespace mxf::test
