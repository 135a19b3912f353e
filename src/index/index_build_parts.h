// What the builders of stream indexes share. Each index mode has a file of
// its own: variable size from index entries (index_build_variable.cpp),
// constant size (index_build_constant.cpp), clip-wrapped
// (index_build_clip.cpp), the XDCAM proxy layout (index_build_proxy.cpp) and
// scanned elements (index_build_scanned.cpp); index_build.cpp chooses the
// mode and runs the builds, the common helpers are in index_build_parts.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/instance.h"
#include "core/result.h"
#include "index/index_build.h"
#include "streams/stream_record.h"

namespace mxf {

struct file_reader;
struct partition_info;

namespace index_builders {

// Delta entry fields (SMPTE ST 377-1 clause 11.2.4): PosTableIndex int8,
// Slice uint8, Element Delta uint32.
constexpr uint32_t delta_entry_size = 6;
// A PosTableIndex of -1: the element is reordered by its Temporal Offset.
constexpr uint8_t pos_table_reordered = 0xff;

// The compact copy counts its entries in 32 bits and its bytes in an int.
constexpr std::size_t max_index_entries = std::numeric_limits<int32_t>::max() / compact_entry_size;

inline uint32_t read_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t read_be64(const uint8_t* p) { return uint64_t(read_be32(p)) << 32 | read_be32(p + 4); }

std::vector<essence_ref*> clips_of(const stream_record& stream);
// The bodies of the stream's source clips in play order, each once, with
// the first clip that names it.
std::vector<std::pair<body_info*, essence_ref*>> bodies_of(const stream_record& stream);
bool has_index_entries(const body_index& bi);
uint32_t track_number_of(const stream_record& stream);
// The last offset a builder may index (the end of the data the file holds now).
uint64_t offset_ceiling(const instance& inst, const stream_record& stream);
// How many units of at least `step` bytes each fit between `from` and the
// end of the data the file holds now; 0 when the file's size is not known.
uint64_t units_file_holds(const stream_record& stream, uint64_t from, uint64_t step);
int64_t known_unit_count(const stream_record& stream);
uint32_t bytes_per_sample_frame(const stream_record& stream);
index_entry new_entry(uint64_t offset, uint8_t frame_kind);
bool already_indexed(const stream_index& index, uint64_t offset);
// Body-relative offset to file offset.
uint64_t to_file_offset(const stream_record& stream, const body_info& body, uint64_t stream_offset,
                        const partition_info** hint);

struct element_delta {
    uint8_t pos_table_index;
    uint8_t slice;
    uint32_t delta;
};

// Whether the index tables place the stream's element in every unit.
enum class placement {
    placed,
    past_array,  // the stream's element lies past the delta entry array
    by_scanning  // only scanning finds the element in every content package
};

placement find_element_delta(const stream_record& stream, const body_info& body, index_mode mode, element_delta& out);

// After a build of some entries: an index still being built by scanning
// goes on from its last entry; then it is completed.
result complete_built_index(instance& inst, stream_record& stream);
// Forgets what an earlier setup built; the compact array is kept for reuse.
void reset_entries(stream_index& index);

// Sound units in a run of samples, unit k holding `audio_cadence`[k mod 5]
// samples: the bytes of a cycle of five, the units that reach `length`
// bytes, and the entries of `units` units from `start` (none at or beyond
// `end`).
uint64_t cadence_cycle_bytes(const stream_record& stream);
int64_t cadence_units_in(const stream_record& stream, uint64_t length);
void add_cadence_units(stream_record& stream, uint64_t start, uint64_t end, int64_t units);

// Units that all lie in the value of one element are read as a clip.
void read_units_as_clip(stream_record& stream, const holding_element& element);

// Mode 1: variable size, from the index entries of the bodies' segments;
// or, where the open may leave the entries to their first use, only their
// compact copy and the first entries.
result build_variable_index(instance& inst, file_reader& reader, stream_record& stream);
bool may_defer_entries(const instance& inst, const stream_record& stream);
enum class survey { deferred, built, failed };

survey survey_variable_index(instance& inst, file_reader& reader, stream_record& stream);
void add_all_planned_entries(stream_record& stream, const std::vector<index_table_run>& runs, uint64_t held);

// Mode 2: constant size.
result build_constant_index(instance& inst, file_reader& reader, stream_record& stream);
// Mode 3: clip-wrapped.
result build_clip_index(const instance& inst, stream_record& stream);
// Mode 4: XDCAM proxy.
result build_proxy_index(instance& inst, file_reader& reader, stream_record& stream);
// Mode 5: scanned elements, after the units the bodies' tables give.
result build_scanned_index(instance& inst, file_reader& reader, stream_record& stream);

// The mode the essence layout or the bodies' index tables give the stream,
// whatever mode was preset.
index_mode layout_index_mode(const stream_record& stream);

}  // namespace index_builders
}  // namespace mxf
