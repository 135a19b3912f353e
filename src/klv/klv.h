// KLV triplets: reading a key and its BER length at the reader's position,
// resynchronising on the label prefix, and telling the key's kind.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "io/file_reader.h"
#include "klv/key_kind.h"
#include "klv/ul.h"

namespace mxf {

struct klv_key {
    key_kind kind;
    uint64_t length;             // value length
    uint32_t length_field_size;  // bytes of a long-form length field, else 0
    mxf_ul key;
    uint32_t track_number;  // the key's last four bytes, big-endian
    int64_t key_offset;     // file offset of the key
    int64_t value_offset;   // file offset of the value's first byte
};

// 0: a key and its length were read and the reader stands at the value;
// 2: the data available now ends before the whole triplet (the reader is
// put back at the key and will read it again); 1: a read error.
result read_klv_key(instance& inst, file_reader& reader, klv_key& out);

uint64_t read_ber_length(instance& inst, file_reader& reader, uint32_t& length_field_size);

// Reads 16 bytes; fails as soon as the reader is at its end or failed.
result read_ul(instance& inst, file_reader& reader, mxf_ul& out);
// The same into a zeroed record of the instance; null on failure.
owned<mxf_ul> read_ul_alloc(instance& inst, file_reader& reader);

}  // namespace mxf
