// Index data: the index table segments kept per body, and each stream's
// index from edit units to file positions, sizes, key frames and times.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/memory.h"
#include "streams/index_records.h"

namespace mxf {

struct partition_info;
struct body_info;

// ---- Index table segments (SMPTE ST 377-1 clause 11) -----------------------------

// One kept segment. Entries are kept as read: big-endian, `entry_length`
// bytes each (Temporal Offset, Key-Frame Offset, Flags, Stream Offset, a
// Slice Offset per slice, a Pos Table rational per PosTableCount).
struct index_segment {
    uint32_t edit_rate_numerator;
    uint32_t edit_rate_denominator;
    int64_t start_position;
    int64_t duration;
    uint32_t edit_unit_byte_count;
    uint32_t index_sid;
    uint32_t body_sid;
    uint8_t slice_count;
    uint8_t pos_table_count;

    uint32_t delta_entry_count;
    uint32_t delta_entry_length;
    std::vector<uint8_t> delta_entries;  // raw: PosTableIndex int8, Slice uint8, Element Delta uint32

    uint32_t index_entry_count;
    uint32_t index_entry_length;
    std::vector<uint8_t> index_entries;  // only the entries read

    uint64_t first_entry_read;  // index within the segment of the first entry read
    uint64_t entries_read;
    int64_t correction;  // units by which the segment was cut or stretched
    uint64_t first_stream_offset;
    uint64_t last_stream_offset;

    partition_info* partition;  // the partition the segment was found in
    body_info* body;
    // The partition holding the essence the segment indexes (related after
    // the walk); null until related.
    partition_info* essence_partition;
    uint8_t ends_indexed_range;  // the first segment of the body past the indexed range
};

// What the index layer keeps per body.
struct body_index {
    std::vector<owned<index_segment>> segments;  // kept segments, in increasing start order
    std::set<int64_t> start_positions;           // start positions seen
    int64_t running_total;                       // indexed edit units
    std::vector<uint8_t> delta_entries;          // from the first segment that has some
    uint32_t delta_entry_count;
    uint32_t delta_entry_length;
    uint32_t edit_unit_byte_count;  // constant size, 0 when variable
    uint8_t slice_count;            // of the last segment read
    uint8_t pos_table_count;
    // Set at open when streams are linked to bodies: the largest and the
    // smallest duration of the essence references that use the body (-1
    // when none), and an extra count (for the first body, the last stream's origin offset).
    int64_t expected_units_max;
    int64_t expected_units_min;
    int64_t extra_units;
    // Size of the first unit of the body, when it differs (clip-wrapped D-10).
    uint32_t first_unit_size;
    // Added by the segment reader: the partition whose index bytes are being
    // counted and what is left of its IndexByteCount after the last segment
    // read from it, for the completeness of bodies without an expected count.
    const partition_info* index_bytes_partition;
    int64_t index_bytes_left;
    int64_t index_bytes_position;  // value offset of that segment: a smaller one starts the count again
};

}  // namespace mxf
