// The per-stream index records: one entry per edit unit, giving where the
// unit lies, how big it is, whether it is a key frame and when it is
// presented. The stream record holds its index; the index layer builds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory.h"

namespace mxf {

#pragma pack(push, 1)
// One edit unit (32 bytes). Its Pos Table rational, which few files have,
// is kept beside the entries (stream_index::pos_table).
struct index_entry {
    int8_t temporal_offset;
    int8_t key_frame_offset;  // 0 on a key frame
    uint8_t flags;
    uint8_t frame_kind;  // 1 I, 2 P, 3 B, 0 unknown
    uint32_t in_element_offset;
    uint64_t offset;    // KLV key of the unit (frame-wrapped) or its first byte (clip-wrapped)
    int64_t timestamp;  // 27 MHz ticks, -1 when not known
    int64_t duration;   // 27 MHz ticks
};
#pragma pack(pop)
static_assert(sizeof(index_entry) == 32, "index entries are 32 bytes");

// The Pos Table rational of an entry (SMPTE ST 377-1 clause 11.3.2.3): the
// unit's presentation time relative to its edit unit, and its value.
struct pos_table_entry {
    int32_t numerator;
    int32_t denominator;
    double value;  // numerator / denominator, 0 when the denominator is 0
};

// The compact copy of an entry handed out through the stream format record,
// and the fixed part of an entry of an Index Entry Array (Temporal Offset,
// Key-Frame Offset, Flags, Stream Offset): both 11 bytes.
inline constexpr uint32_t compact_entry_size = 11;
inline constexpr uint32_t index_entry_fixed_size = 11;

// Writes the compact copy of `e`: its Temporal and Key-Frame Offsets (0 with
// `clear_offsets`), Flags, and its offset as a big-endian uint64, moved by
// the in-element offset `with_position`.
inline void write_compact_entry(uint8_t* out, const index_entry& e, bool with_position, bool clear_offsets = false) {
    out[0] = clear_offsets ? 0 : static_cast<uint8_t>(e.temporal_offset);
    out[1] = clear_offsets ? 0 : static_cast<uint8_t>(e.key_frame_offset);
    out[2] = e.flags;
    const uint64_t offset = with_position ? e.offset + e.in_element_offset : e.offset;
    for (int i = 0; i < 8; ++i) out[3 + i] = static_cast<uint8_t>(offset >> (56 - 8 * i));
}

// Essence labelled frame-wrapped but written as one element holding every
// unit (ffmpeg's OP-Atom writer does so for DV, MPEG-2 and PCM, and counts
// the Stream Offsets from the element's value). Such units are addressed as
// clip-wrapped ones are, by their first byte: the element's key is no unit's.
struct holding_element {
    uint64_t key_offset = 0;
    uint64_t value_offset = 0;
    uint64_t value_length = 0;  // 0: every unit is an element of its own
};

struct body_info;
struct body_index;

// Where a stream's units lie in one body, as the index tables told when the
// index was first built: what building its entries again needs, without
// reading the file.
struct index_table_run {
    body_info* body;
    const body_index* tables;  // the body's index table segments
    uint8_t pos_table_index;   // the stream's delta entry
    uint8_t slice;
    uint32_t delta;
    holding_element element;
};

enum class index_mode : uint8_t { none = 0, variable = 1, constant = 2, clip = 3, proxy = 4, sequential = 5 };

struct stream_index {
    uint32_t essence_code;
    std::vector<index_entry> entries;
    uint64_t timed_count;      // entries that carry timestamps
    // The first entries, read from an index file with their own times and
    // durations: completion keeps their timing.
    uint64_t kept_timing_count;
    int64_t running_time;      // sum of the durations assigned so far
    int64_t total_time;        // last pair's time plus its duration minus 1
    uint64_t completed_count;  // entries at the last completion
    // The leading entries a builder saw to be in offset order as it
    // appended them (the completion need not check them again); reset with
    // the entries.
    uint64_t ordered_count;
    int64_t unit_count;  // units known for the stream, -1 when not known

    index_mode mode;
    uint8_t reordered;
    uint8_t resorted;
    uint8_t complete;
    uint8_t externally_loaded;
    uint8_t has_pos_table;

    // The Pos Table rationals of the entries, by entry number. Never longer
    // than `entries`, and empty unless some entry has one: the entries past
    // its end have none (0/0, value 0).
    std::vector<pos_table_entry> pos_table;

    // The open may leave the entries of an index built from index tables to
    // the first use of the engine: the compact copy, the unit count and the
    // format record then already show every entry, but `entries` holds only
    // the first ones, completed as an index of their own, for the open's
    // probe. `deferred_runs` says how to build the rest (see
    // build_deferred_indexes).
    uint8_t deferred;
    uint64_t deferred_count;  // the entries once built
    std::vector<index_table_run> deferred_runs;

    // Compact copy exposed through the stream format record.
    owned_array<uint8_t> compact;  // from the instance's allocator
    uint32_t compact_capacity;     // entries

    // Installed while the index is built at open; called with the offset
    // of each unit appended by scanning.
    void (*progress_hook)(void* context, uint64_t offset);
    void* progress_context;

    // Added by the index build: the furthest offset the built index reaches
    // (its last entry's), set after setup while the index is not complete,
    // so that scanning goes on from there instead of from the start; 0 when
    // not set.
    uint64_t scan_resume_offset;
};

// Appends an entry. An index extended after its first completion (a growing
// file followed, an index extended as it is pushed) grows an eighth at a
// time, so that its entries never take up to twice the memory they use, as
// the vector's own doubling would leave them over a long recording; a first
// build grows as vectors do. May throw std::bad_alloc.
inline void append_entry(stream_index& index, const index_entry& e) {
    std::vector<index_entry>& entries = index.entries;
    if (entries.size() == entries.capacity() && index.completed_count > 0) {
        constexpr std::size_t step_room = 256;
        entries.reserve(entries.size() + entries.size() / 8 + step_room);
    }
    entries.push_back(e);
}

// Entry k's Pos Table rational (0/0 when it has none).
inline pos_table_entry pos_table_of(const stream_index& index, std::size_t k) {
    return k < index.pos_table.size() ? index.pos_table[k] : pos_table_entry{0, 0, 0.0};
}

// Gives entry k its Pos Table rational (the entry must exist). May throw
// std::bad_alloc, as appending entries does.
inline void set_pos_table(stream_index& index, std::size_t k, const pos_table_entry& p) {
    if (k >= index.pos_table.size()) index.pos_table.resize(k + 1, pos_table_entry{0, 0, 0.0});
    index.pos_table[k] = p;
}

}  // namespace mxf
