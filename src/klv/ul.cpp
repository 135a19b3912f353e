/*
 * Compares the leading bytes of two labels, capping the count at 16 so neither is overrun; a count
 * of 0 gives true.
 */
#include "klv/ul.h"

namespace mxf {

bool ul_equal(const mxf_ul& a, const mxf_ul& b, unsigned count) {
    if (count > 16) count = 16;
    return std::memcmp(a.bytes, b.bytes, count) == 0;
}

bool ul_equal_except_version(const mxf_ul& a, const mxf_ul& b, unsigned count) {
    if (count > 16) count = 16;
    if (std::memcmp(a.bytes, b.bytes, count < 7 ? count : 7) != 0) return false;
    return count <= 8 || std::memcmp(a.bytes + 8, b.bytes + 8, count - 8) == 0;
}

}  // namespace mxf
