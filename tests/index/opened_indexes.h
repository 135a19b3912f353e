// The stream indexes of a file opened through mxfDemuxOpen, as the caller
// reads them: each stream's compact index from its format record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "vx_demux_mxf.h"

namespace mxf::test {

// One unit as the compact index hands it out.
struct unit {
    uint64_t offset;
    int8_t temporal_offset;
    int8_t key_frame_offset;
    uint8_t flags;
    bool operator==(const unit& o) const {
        return offset == o.offset && temporal_offset == o.temporal_offset && key_frame_offset == o.key_frame_offset &&
               flags == o.flags;
    }
};

inline std::ostream& operator<<(std::ostream& os, const unit& u) {
    return os << "{" << u.offset << ", " << int(u.temporal_offset) << ", " << int(u.key_frame_offset) << ", "
              << int(u.flags) << "}";
}

struct stream_units {
    bool picture;
    std::vector<unit> units;
    int64_t indexed_unit_count;  // of the format record
};

inline uint64_t big_endian_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

inline std::vector<stream_units> opened_indexes(mxfdmux_tt inst) {
    std::vector<stream_units> out;
    mxfdmux_file_info info{};
    if (mxfDemuxGetFileInfo(inst, &info) != 0) ADD_FAILURE() << "no file information";
    for (uint32_t i = 0; i < info.stream_count; ++i) {
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(inst, &format, int32_t(i)) != 0) ADD_FAILURE() << "no format of stream " << i;
        // The record is packed: its fields are read out by value.
        const uint32_t type = format.stream_type;
        const uint32_t count = format.index_entry_count;
        const uint32_t size = format.index_entry_size;
        const uint8_t* entries = format.index_entries;
        stream_units s{type >= 2 && type <= 127, {}, int64_t{format.indexed_unit_count}};
        for (uint32_t e = 0; e < count && entries && size >= 11; ++e) {
            const uint8_t* p = entries + std::size_t(e) * size;
            s.units.push_back({big_endian_u64(p + 3), int8_t(p[0]), int8_t(p[1]), p[2]});
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace mxf::test
