// Essence labelled frame-wrapped but written as one element holding every
// unit (ffmpeg's OP-Atom writer does so for DV, MPEG-2 and PCM, and counts
// the Stream Offsets from the element's value). Such units are addressed as
// clip-wrapped ones are, by their first byte: the element's key is no unit's.
#pragma once

#include <cstdint>

#include "api/instance.h"

namespace mxf {

struct file_reader;

struct holding_element {
    uint64_t key_offset = 0;
    uint64_t value_offset = 0;
    uint64_t value_length = 0;  // 0: every unit is an element of its own
};

// The essence element whose key is at file offset `offset`, when its value
// is longer than `unit_size` bytes; otherwise an empty one. Reads the key
// with the parser's reader, which is left where it was.
holding_element find_holding_element(instance& inst, file_reader& reader, uint64_t offset, uint64_t unit_size);

// A unit offset computed from the element's key, moved to the same distance
// into its value; offsets outside the element are left as they are.
inline uint64_t within_element(const holding_element& element, uint64_t offset) {
    if (element.value_length == 0 || offset < element.key_offset || offset - element.key_offset >= element.value_length)
        return offset;
    return element.value_offset + (offset - element.key_offset);
}

}  // namespace mxf
