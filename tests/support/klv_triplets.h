// The top-level KLV triplets of a file's bytes, for tests that cut or change
// a file at its structure: each triplet's key, length field and value
// offsets and its value length, in file order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mxf::test {

struct klv_at {
    std::size_t key, length_field, value;
    uint64_t length;
};

inline constexpr uint8_t smpte_label_prefix[] = {0x06, 0x0e, 0x2b, 0x34};

// From the start of `file` up to the first bytes that are no triplet: a BER
// length (SMPTE ST 336) that is not whole, or a value beyond the file, ends
// the walk; with `labels_only`, so does a key without the SMPTE label prefix.
inline std::vector<klv_at> klv_triplets(const std::vector<uint8_t>& file, bool labels_only = false) {
    std::vector<klv_at> found;
    std::size_t at = 0;
    while (at + 17 <= file.size()) {
        if (labels_only && !std::equal(std::begin(smpte_label_prefix), std::end(smpte_label_prefix),
                                       file.begin() + std::ptrdiff_t(at))) {
            break;
        }
        // Short form below 0x80, else a count of length bytes.
        std::size_t length_size = 1;
        uint64_t length = file[at + 16];
        if (length >= 0x80) {
            const std::size_t count = length & 0x7f;
            if (count == 0 || count > 8 || at + 17 + count > file.size()) break;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = length << 8 | file[at + 17 + i];
            length_size += count;
        }
        const std::size_t value = at + 16 + length_size;
        if (length > file.size() - value) break;
        found.push_back({at, at + 16, value, length});
        at = value + std::size_t(length);
    }
    return found;
}

}  // namespace mxf::test
