// Finding the one element that holds several units (see holding_element).
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "streams/index_records.h"

namespace mxf {

struct file_reader;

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
