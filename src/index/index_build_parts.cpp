// The helpers the index builders share (see index_build_parts.h).
#include "index/index_build_parts.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/arith.h"
#include "index/holding_element.h"
#include "index/index_build.h"
#include "index/index_following.h"
#include "index/index_lookup.h"
#include "index/index_segments.h"
#include "index/scanning.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf::index_builders {

std::vector<essence_ref*> clips_of(const stream_record& stream) {
    std::vector<essence_ref*> clips;
    if (stream.essence_refs) {
        for (const auto& ref : stream.essence_refs->items) {
            if (ref) clips.push_back(ref.get());
        }
    }
    return clips;
}

// The bodies of the stream's source clips in play order, each once, with
// the first clip that names it.
std::vector<std::pair<body_info*, essence_ref*>> bodies_of(const stream_record& stream) {
    std::vector<std::pair<body_info*, essence_ref*>> bodies;
    for (essence_ref* ref : clips_of(stream)) {
        if (!ref->body) continue;
        const bool seen =
            std::any_of(bodies.begin(), bodies.end(), [&](const auto& b) { return b.first == ref->body; });
        if (!seen) bodies.emplace_back(ref->body, ref);
    }
    return bodies;
}

bool has_index_entries(const body_index& bi) {
    return std::any_of(bi.segments.begin(), bi.segments.end(),
                       [](const owned<index_segment>& s) { return s && !s->index_entries.empty(); });
}

uint32_t track_number_of(const stream_record& stream) {
    const auto clips = clips_of(stream);
    return clips.empty() ? 0 : clips.front()->track_number;
}

// The last offset a builder may index. Nothing is indexed at or past the end of the data the file holds now; a
// growing file's index is extended as the file grows, so a damaged clip
// duration cannot make it claim billions of units that are not there.
uint64_t offset_ceiling(const instance&, const stream_record& stream) {
    if (!stream.file || stream.file->file_size <= 0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(stream.file->file_size);
}

// How many units of at least `step` bytes each fit between `from` and the
// end of the data the file holds now; 0 when the file's size is not known.
// The bound for reserving entries on a count read from the file.
uint64_t units_file_holds(const stream_record& stream, uint64_t from, uint64_t step) {
    if (!stream.file || stream.file->file_size <= 0 || step == 0) return 0;
    const uint64_t end = static_cast<uint64_t>(stream.file->file_size);
    return from >= end ? 0 : (end - from - 1) / step + 1;
}

int64_t known_unit_count(const stream_record& stream) {
    const int64_t duration = stream.format.duration;  // a packed field: read by value
    return stream.index.unit_count > 0 ? stream.index.unit_count : std::max<int64_t>(duration, 0);
}

uint32_t bytes_per_sample_frame(const stream_record& stream) {
    return stream.audio_block.bits_per_sample / 8 * stream.audio_block.channels;
}

index_entry new_entry(uint64_t offset, uint8_t frame_kind) {
    index_entry e{};
    e.offset = offset;
    e.frame_kind = frame_kind;
    e.timestamp = -1;
    return e;
}

// Entries completed before are in offset order; the few appended since are
// searched one by one.
bool already_indexed(const stream_index& index, uint64_t offset) {
    const auto sorted_end =
        index.entries.begin() + std::ptrdiff_t(std::min<uint64_t>(index.completed_count, index.entries.size()));
    const auto found = std::lower_bound(index.entries.begin(), sorted_end, offset,
                                        [](const index_entry& e, uint64_t v) { return e.offset < v; });
    if (found != sorted_end && found->offset == offset) return true;
    return std::any_of(sorted_end, index.entries.end(), [&](const index_entry& e) { return e.offset == offset; });
}

// Body-relative offset to file offset. A body whose partitions are not
// known falls back on its essence start, as for a single-partition body.
uint64_t to_file_offset(const stream_record& stream, const body_info& body, uint64_t stream_offset,
                        const partition_info** hint) {
    uint64_t file_offset = 0;
    if (stream.file && map_stream_offset(*stream.file, body.body_sid, stream_offset, file_offset, hint)) {
        return file_offset;
    }
    return body.essence_offset + stream_offset;
}

// ---- The stream's element within the content package ------------------------------

// The delta entry of the stream: found from the entry of the body's first
// element (after any system item) by the stream's element order. Without a
// delta entry array (GStreamer writes one of 0 entries) the body's element
// list gives the distance from the content package's start in the first
// content package. That distance holds for every unit when every content
// package has the same layout (constant size); in a variable-size body it
// holds only for the element that starts the content package, the others
// move with the sizes of the elements before them.
placement find_element_delta(const stream_record& stream, const body_info& body, index_mode mode, element_delta& out) {
    out = {};
    const body_index* bi = body.index;
    const bool has_array = bi && bi->delta_entry_count > 0 && bi->delta_entry_length >= delta_entry_size &&
                           bi->delta_entries.size() / bi->delta_entry_length >= bi->delta_entry_count;
    if (!has_array) {
        if (stream.element_index < body.element_offsets.size()) {
            out.delta = static_cast<uint32_t>(body.element_offsets[stream.element_index]);
        } else if (stream.element_index != 0) {
            return placement::past_array;
        }
        return mode == index_mode::variable && out.delta != 0 ? placement::by_scanning : placement::placed;
    }
    auto entry = [&](uint64_t i) { return bi->delta_entries.data() + i * bi->delta_entry_length; };
    uint64_t first = 0;
    for (uint64_t i = 0; i < bi->delta_entry_count; ++i) {
        if (read_be32(entry(i) + 2) == body.element_offset_in_cp) {
            first = i;
            break;
        }
    }
    const uint64_t at = first + stream.element_index;
    if (at >= bi->delta_entry_count) return placement::past_array;
    out.pos_table_index = entry(at)[0];
    out.slice = entry(at)[1];
    out.delta = read_be32(entry(at) + 2);
    return placement::placed;
}

// After a build of some entries: an index still being built by scanning
// goes on from its last entry; then it is completed.
result complete_built_index(instance& inst, stream_record& stream) {
    stream_index& index = stream.index;
    if (!index.complete && !index.entries.empty()) index.scan_resume_offset = index.entries.back().offset;
    return complete_stream_index(inst, stream);
}

// Forgets what an earlier setup built; the compact array is kept for reuse.
void reset_entries(stream_index& index) {
    clear_entries(index);
    index.reordered = 0;
    index.resorted = 0;
    index.has_pos_table = 0;
}

// ---- Sound units in a run of samples ---------------------------------------------

// The bytes of a cycle of five units of the stream's sample cadence.
uint64_t cadence_cycle_bytes(const stream_record& stream) {
    uint64_t cycle = 0;
    for (int32_t samples : stream.audio_cadence)
        cycle += uint64_t(std::max(samples, 0)) * bytes_per_sample_frame(stream);
    return cycle;
}

// The number of cadence units needed to reach `length` bytes (the last one
// may be cut). The cycle must not be empty.
int64_t cadence_units_in(const stream_record& stream, uint64_t length) {
    const uint64_t frame_bytes = bytes_per_sample_frame(stream);
    const uint64_t cycle = cadence_cycle_bytes(stream);
    const uint64_t cycles = length / cycle;
    uint64_t count = cycles * 5;
    for (uint64_t covered = cycles * cycle; covered < length; ++count) {
        covered += uint64_t(std::max(stream.audio_cadence[count % 5], 0)) * frame_bytes;
    }
    return static_cast<int64_t>(std::min<uint64_t>(count, std::numeric_limits<int64_t>::max()));
}

// Units [0, units) one after the other from `start`, unit k holding
// `audio_cadence`[k mod 5] samples; none at or beyond `end`.
void add_cadence_units(stream_record& stream, uint64_t start, uint64_t end, int64_t units) {
    stream_index& index = stream.index;
    const uint8_t kind = frame_kind_of(stream.essence_code, 0);
    const uint64_t frame_bytes = bytes_per_sample_frame(stream);
    // Five units take a cycle of the cadence's bytes.
    const uint64_t cycle = cadence_cycle_bytes(stream);
    if (units > 0 && cycle > 0 && start < end) {
        reserve_index_entries(index, static_cast<uint64_t>(units), 5 * ((end - start - 1) / cycle + 1));
    }
    uint64_t offset = start;
    for (int64_t k = 0; k < units && offset < end && index.entries.size() < max_index_entries; ++k) {
        append_entry(index, new_entry(offset, kind));
        offset += uint64_t(std::max(stream.audio_cadence[k % 5], 0)) * frame_bytes;
    }
}

}  // namespace mxf::index_builders
