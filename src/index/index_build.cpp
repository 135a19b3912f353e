// Building stream indexes: the choice of index mode, and the builders of the
// variable-size, constant-size, clip-wrapped and XDCAM proxy layouts.
// Completion (ordering, timestamps, compact copy) is in stream_index.cpp.
#include "index/index_build.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/arith.h"
#include "essence/mpeg4_headers.h"
#include "index/holding_element.h"
#include "index/index_following.h"
#include "index/index_lookup.h"
#include "index/index_segments.h"
#include "index/scanning.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// Clip-wrapped essence whose units follow each other at a known size.
constexpr std::array<uint32_t, 15> clip_mode_codes = {6, 8, 9, 18, 20, 22, 24, 26, 28, 30, 32, 36, 37, 39, 42};

// Delta entry fields (SMPTE ST 377-1 clause 11.2.4): PosTableIndex int8,
// Slice uint8, Element Delta uint32.
constexpr uint32_t delta_entry_size = 6;
// Index entry fields before the slice offsets (clause 11.3.2): Temporal
// Offset, Key-Frame Offset, Flags, Stream Offset.
// A PosTableIndex of -1: the element is reordered by its Temporal Offset.
constexpr uint8_t pos_table_reordered = 0xff;
constexpr uint8_t pos_table_last_slot = 0x7f;

// The element layout XDCAM proxy files are written with has six delta entries.
constexpr uint32_t proxy_delta_entry_count = 6;

// The compact copy counts its entries in 32 bits and its bytes in an int.
constexpr std::size_t max_index_entries = std::numeric_limits<int32_t>::max() / compact_entry_size;
// A proxy picture element larger than this is taken as damaged.
constexpr uint64_t max_proxy_element = 64u << 20;

uint32_t read_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t read_be64(const uint8_t* p) { return uint64_t(read_be32(p)) << 32 | read_be32(p + 4); }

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

// ---- One element holding several units --------------------------------------------

// The size of the body's first unit by its index entries: the distance
// between the first two Stream Offsets; 0 with fewer than two entries.
uint64_t first_entry_unit_size(const body_index& bi, uint64_t& first_stream_offset) {
    uint64_t found[2] = {0, 0};
    std::size_t count = 0;
    for (const auto& seg : bi.segments) {
        if (!seg || seg->ends_indexed_range) break;
        const uint32_t length = seg->index_entry_length;
        if (length < index_entry_fixed_size) continue;
        const uint64_t entries = std::min<uint64_t>(seg->entries_read, seg->index_entries.size() / length);
        for (uint64_t i = 0; i < entries && count < 2; ++i)
            found[count++] = read_be64(seg->index_entries.data() + i * length + 3);
        if (count == 2) break;
    }
    first_stream_offset = found[0];
    return count == 2 && found[1] > found[0] ? found[1] - found[0] : 0;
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

// ---- Mode 1: variable size, from index entries -----------------------------------

struct variable_run {
    element_delta delta;
    holding_element element;
    bool has_previous = false;
    uint64_t previous_stream_offset = 0;
    const partition_info* hint = nullptr;
    // The stream offsets the hint partition holds: [hint_from, hint_to).
    uint64_t hint_from = 0;
    uint64_t hint_to = 0;
    bool skip_indexed = false;  // entries already in the index are not added again
    // The frame kind of each value of the Flags byte, for the stream's essence.
    std::array<uint8_t, 256> kinds{};
    bool kinds_known = false;

    const std::array<uint8_t, 256>& frame_kinds(uint32_t essence_code) {
        if (!kinds_known) {
            for (unsigned flags = 0; flags < kinds.size(); ++flags)
                kinds[flags] = frame_kind_of(essence_code, uint8_t(flags));
            kinds_known = true;
        }
        return kinds;
    }

    // to_file_offset, without a search while the offsets stay in the
    // partition found last.
    uint64_t file_offset(const stream_record& stream, const body_info& body, uint64_t stream_offset) {
        if (hint && stream_offset >= hint_from && stream_offset < hint_to) {
            return file_offset_in_partition(*hint, stream_offset);
        }
        const partition_info* before = hint;
        const uint64_t offset = to_file_offset(stream, body, stream_offset, &hint);
        if (hint && hint != before && stream.file) {
            hint_from = hint->fields.body_offset;
            hint_to = next_body_offset(*stream.file, *hint);
        }
        return offset;
    }
};

// Appends each entry to the stream's index.
struct appending_sink {
    stream_index& index;

    std::size_t size() const { return index.entries.size(); }
    void append(const index_entry& e) {
        const std::size_t before = index.entries.size();
        const bool in_order = index.ordered_count == before && (before == 0 || e.offset >= index.entries.back().offset);
        index.entries.push_back(e);
        if (in_order) index.ordered_count = before + 1;
    }
    void set_pos_table(const pos_table_entry& pos) { mxf::set_pos_table(index, index.entries.size() - 1, pos); }
};

// Counts the entries and writes their compact copy as completion would,
// keeping only the first `kept` of them (with their Pos Table rationals,
// which the copy does not show). The compact array must hold `capacity`
// entries. Entries out of offset order are only noted: completion would
// sort them, which changes the copy.
struct surveying_sink {
    stream_record& stream;
    std::size_t capacity;
    std::size_t kept;
    std::size_t count = 0;
    uint64_t last_offset = 0;
    bool in_order = true;
    // Completion clears the offsets of every stream but pictures.
    const bool clear_offsets = !stream.is_video;
    const bool with_position = exposes_position(stream);

    std::size_t size() const { return count; }
    void append(const index_entry& e) {
        if (count > 0 && e.offset < last_offset) in_order = false;
        last_offset = e.offset;
        if (count < capacity) {
            write_compact_entry(stream.index.compact.get() + count * compact_entry_size, e, with_position,
                                clear_offsets);
        }
        if (count < kept) appending_sink{stream.index}.append(e);
        ++count;
    }
    void set_pos_table(const pos_table_entry& pos) {
        if (count <= kept) mxf::set_pos_table(stream.index, count - 1, pos);
    }
};

template <class Sink>
void add_segment_entries(stream_record& stream, const body_info& body, const index_segment& seg, variable_run& run,
                         Sink& sink) {
    stream_index& index = stream.index;
    const uint32_t length = seg.index_entry_length;
    if (length < index_entry_fixed_size) return;
    const uint64_t count = std::min<uint64_t>(seg.entries_read, seg.index_entries.size() / length);
    const uint32_t slices = seg.slice_count;
    const uint32_t pos_slots = seg.pos_table_count;
    if (pos_slots > 0) index.has_pos_table = 1;

    // Where the stream's slice offset and pos-table slot lie in an entry,
    // when the entry holds them.
    const uint8_t slice = run.delta.slice;
    const uint64_t slice_at = index_entry_fixed_size + 4ull * (slice ? slice - 1 : 0);
    const bool has_slice = slice > 0 && slice <= slices && slice_at + 4 <= length;
    const uint8_t slot = run.delta.pos_table_index;
    const uint64_t slot_at = index_entry_fixed_size + 4ull * slices + 8ull * (slot ? slot - 1 : 0);
    const bool has_slot = slot > 0 && slot <= pos_table_last_slot && slot <= pos_slots && slot_at + 8 <= length;
    const std::array<uint8_t, 256>& kinds = run.frame_kinds(stream.essence_code);

    for (uint64_t i = 0; i < count && sink.size() < max_index_entries; ++i) {
        const uint8_t* p = seg.index_entries.data() + i * length;
        const uint64_t stream_offset = read_be64(p + 3);
        if (run.has_previous && stream_offset <= run.previous_stream_offset) break;
        run.has_previous = true;
        run.previous_stream_offset = stream_offset;

        const uint32_t slice_offset = has_slice ? read_be32(p + slice_at) : 0;
        const uint64_t body_offset = stream_offset + slice_offset + run.delta.delta;
        const uint64_t offset = within_element(run.element, run.file_offset(stream, body, body_offset));
        if (run.skip_indexed && already_indexed(index, offset)) continue;

        index_entry e = new_entry(offset, kinds[p[2]]);
        e.temporal_offset = static_cast<int8_t>(p[0]);
        e.key_frame_offset = static_cast<int8_t>(p[1]);
        e.flags = p[2];
        e.in_element_offset = slice_offset;
        sink.append(e);
        if (has_slot) {
            pos_table_entry pos{static_cast<int32_t>(read_be32(p + slot_at)),
                                static_cast<int32_t>(read_be32(p + slot_at + 4)), 0.0};
            if (pos.denominator != 0) pos.value = static_cast<double>(pos.numerator) / pos.denominator;
            if (pos.numerator != 0 || pos.denominator != 0) sink.set_pos_table(pos);
        }
    }
}

// Units that all lie in the value of one element (ffmpeg's OP-Atom writer)
// are read as a clip from the start, as the push does once it meets the
// element's key: a seek before that, the probe's at the end of the open
// among them, would stand the reader inside the value, where no key is.
void read_units_as_clip(stream_record& stream, const holding_element& element) {
    if (stream.clip_wrapped || !units_inside_value(stream.index, element.value_offset, element.value_length)) return;
    stream.clip_wrapped = 1;
    stream.clip_start = element.value_offset;
    stream.clip_length = element.value_length;
}

// The entries the segments of the stream's bodies hold, up to the first
// segment past the indexed range: the most a variable-size build adds.
uint64_t entries_held(const stream_record& stream) {
    uint64_t held = 0;
    for (const auto& [body, clip] : bodies_of(stream)) {
        if (!body->index) continue;
        for (const auto& seg : body->index->segments) {
            if (!seg || seg->ends_indexed_range) break;
            if (seg->index_entry_length >= index_entry_fixed_size)
                held += std::min<uint64_t>(seg->entries_read, seg->index_entries.size() / seg->index_entry_length);
        }
    }
    return held;
}

// Where the stream's element lies in each of its bodies with index entries:
// its delta entry, and the element holding several units, if any (read
// from the file). Bodies the tables cannot place the element in are left to
// the open-time scan (see tables_miss_stream).
result plan_variable_index(instance& inst, file_reader& reader, const stream_record& stream,
                           std::vector<index_table_run>& runs) {
    for (const auto& [body, clip] : bodies_of(stream)) {
        if (!body->index || !has_index_entries(*body->index)) continue;
        element_delta delta;
        const placement placed = find_element_delta(stream, *body, index_mode::variable, delta);
        if (placed == placement::past_array) {
            report_error(inst, "demux_mxf - Unable to build index array for stream %d", stream.format.number);
            return result::failure;
        }
        if (placed == placement::by_scanning) continue;
        index_table_run planned{body, body->index, delta.pos_table_index, delta.slice, delta.delta, {}};
        uint64_t first_stream_offset = 0;
        const uint64_t unit_size = first_entry_unit_size(*body->index, first_stream_offset);
        if (first_stream_offset <= std::numeric_limits<uint64_t>::max() - delta.delta) {
            const partition_info* hint = nullptr;
            const uint64_t first = to_file_offset(stream, *body, first_stream_offset + delta.delta, &hint);
            planned.element = find_holding_element(inst, reader, first, unit_size);
        }
        runs.push_back(planned);
    }
    return result::ok;
}

// The entries of the planned runs, in order; returns the element of the
// last run.
template <class Sink>
holding_element add_planned_entries(stream_record& stream, const std::vector<index_table_run>& runs, Sink& sink) {
    holding_element last_element;
    for (const index_table_run& planned : runs) {
        variable_run run;
        run.delta = {planned.pos_table_index, planned.slice, planned.delta};
        run.element = planned.element;
        if (run.delta.pos_table_index == pos_table_reordered && stream.is_video) stream.index.reordered = 1;
        for (const auto& seg : planned.tables->segments) {
            // Past this segment the index points at essence the file does not hold.
            if (!seg || seg->ends_indexed_range) break;
            add_segment_entries(stream, *planned.body, *seg, run, sink);
        }
        last_element = run.element;
    }
    return last_element;
}

void add_all_planned_entries(stream_record& stream, const std::vector<index_table_run>& runs, uint64_t held) {
    reserve_index_entries(stream.index, held, held);
    appending_sink sink{stream.index};
    read_units_as_clip(stream, add_planned_entries(stream, runs, sink));
}

result build_variable_index(instance& inst, file_reader& reader, stream_record& stream) {
    std::vector<index_table_run> runs;
    if (failed(plan_variable_index(inst, reader, stream, runs))) return result::failure;
    add_all_planned_entries(stream, runs, entries_held(stream));
    return result::ok;
}

// ---- Entries built on first use ----------------------------------------------------
//
// An hour of units indexed by its tables takes megabytes of entries, which
// an open that only describes the file never reads: the open writes the
// compact copy straight from the tables and keeps the first entries for its
// probe; the whole index is built when a parser is first used.

// The entries kept for the probe, which reads the first units of a stream.
constexpr std::size_t probe_entries = 1024;

// The open may leave the entries of a stream with a variable-size index to
// the first use: the file does not grow, no index file is read or written,
// no further files of a clip are indexed after it, and the stream's units
// are addressed by their keys.
bool may_defer_entries(const instance& inst, const stream_record& stream) {
    return stream.index.mode == index_mode::variable && !inst.settings.growing_files && !inst.index_read &&
           !inst.index_write && !(inst.operational_pattern == op_atom && inst.settings.open_external_files) &&
           !stream.xdcam_proxy && !stream.wave_0b_audio && !stream.clip_wrapped;
}

enum class survey { deferred, built, failed };

// Builds the stream's variable-size index as build_variable_index does, or,
// when that cannot change what the open shows, only its compact copy and
// the first entries.
survey survey_variable_index(instance& inst, file_reader& reader, stream_record& stream) {
    stream_index& index = stream.index;
    std::vector<index_table_run> runs;
    if (failed(plan_variable_index(inst, reader, stream, runs))) return survey::failed;
    const uint64_t held = entries_held(stream);
    // An element holding every unit makes the stream a clip when all its
    // units lie in it, which only the whole index tells.
    const bool holding = !runs.empty() && runs.back().element.value_length != 0;
    if (held <= probe_entries || held > max_index_entries || holding) {
        add_all_planned_entries(stream, runs, held);
        return survey::built;
    }
    if (failed(grow_compact_index(inst, index, held))) {
        report_error(inst, "demux_mxf - Unable to copy indexes into the API structure");
        return survey::failed;
    }
    index.entries.reserve(probe_entries);
    surveying_sink sink{stream, held, probe_entries};
    add_planned_entries(stream, runs, sink);
    if (!sink.in_order || sink.count <= probe_entries) {
        reset_entries(index);
        add_all_planned_entries(stream, runs, held);
        return survey::built;
    }

    // The kept entries are completed as an index of their own; the record
    // and the unit count then show every entry, as completing them all does.
    const int64_t units = index.unit_count;
    if (!index.complete) index.scan_resume_offset = sink.last_offset;
    if (failed(complete_stream_index(inst, stream))) return survey::failed;
    stream.format.index_entry_count = static_cast<uint32_t>(sink.count);
    index.unit_count =
        units > 0 ? units : sub_saturated(clamp_to_int64(sink.count), clamp_to_int64(stream.format.origin_offset));
    index.deferred = 1;
    index.deferred_count = sink.count;
    index.deferred_runs = std::move(runs);
    return survey::deferred;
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
        index.entries.push_back(new_entry(offset, kind));
        offset += uint64_t(std::max(stream.audio_cadence[k % 5], 0)) * frame_bytes;
    }
}

// ---- Mode 2: constant size --------------------------------------------------------

struct constant_layout {
    const body_info* body;
    element_delta delta;
    uint32_t byte_count;         // edit unit byte count
    uint64_t units_per_element;  // several units per element for wave_0b_audio streams
    holding_element element;
};

// Units [first_unit, end_unit) of the body, each edit unit an element of
// `units_per_element` units.
void add_constant_units(const instance& inst, stream_record& stream, const constant_layout& layout, uint64_t first_unit,
                        uint64_t end_unit, bool skip_indexed) {
    stream_index& index = stream.index;
    const uint64_t ceiling = offset_ceiling(inst, stream);
    const uint8_t kind = frame_kind_of(stream.essence_code, 0);
    const uint64_t per_element = layout.units_per_element;
    auto unit_bytes = [&](uint64_t unit) {
        return uint64_t(std::max(stream.audio_cadence[unit % 5], 0)) * bytes_per_sample_frame(stream);
    };
    const partition_info* hint = nullptr;
    // Each element takes its byte count of the file; the units of a
    // wave_0b_audio element are not bounded so, and are not reserved.
    if (per_element == 1 && end_unit > first_unit) {
        reserve_index_entries(index, end_unit - first_unit, units_file_holds(stream, 0, layout.byte_count));
    }
    uint64_t in_element = 0;
    // Resuming inside an element: the units before in that element count.
    for (uint64_t u = first_unit - first_unit % per_element; u < first_unit; ++u) in_element += unit_bytes(u);

    for (uint64_t unit = first_unit; unit < end_unit && index.entries.size() < max_index_entries; ++unit) {
        const uint64_t element = unit / per_element;
        if (unit % per_element == 0) in_element = 0;
        if (per_element > 1 && in_element >= layout.byte_count) {
            // A damaged duration claims more units than the element's bytes
            // hold: the next element starts the next unit.
            const uint64_t element_start = element * per_element;
            if (per_element >= end_unit - element_start) break;
            unit = element_start + per_element - 1;
            continue;
        }
        if (element > (std::numeric_limits<uint64_t>::max() - layout.delta.delta) / layout.byte_count) break;
        const uint64_t offset = within_element(
            layout.element,
            to_file_offset(stream, *layout.body, element * layout.byte_count + layout.delta.delta, &hint));
        if (offset >= ceiling) break;
        if (!(skip_indexed && per_element == 1 && already_indexed(index, offset))) {
            index_entry e = new_entry(offset, kind);
            e.in_element_offset = static_cast<uint32_t>(std::min<uint64_t>(in_element, UINT32_MAX));
            index.entries.push_back(e);
        }
        if (per_element > 1) in_element += unit_bytes(unit);
    }
}

int64_t segment_duration_sum(const body_index& bi) {
    int64_t sum = 0;
    for (const auto& seg : bi.segments) {
        if (seg && seg->duration > 0 && sum <= std::numeric_limits<int64_t>::max() - seg->duration)
            sum += seg->duration;
    }
    return sum;
}

// For wave_0b_audio streams an element holds the units of several edit
// units of the stream: as many as the stream's units over the elements the
// segments count, rounded up.
uint64_t units_per_element(const stream_record& stream, uint64_t units, int64_t elements) {
    if (!stream.wave_0b_audio || elements <= 0 || units <= static_cast<uint64_t>(elements)) return 1;
    return (units + static_cast<uint64_t>(elements) - 1) / static_cast<uint64_t>(elements);
}

// Sound in one element whose index counts sample frames (an edit unit byte
// count of one sample frame, ffmpeg's OP-Atom PCM): the stream's units are
// those of its sample cadence, as in a clip-wrapped element, as many as the
// element's length needs.
bool add_sample_counted_units(const instance& inst, stream_record& stream, const constant_layout& layout) {
    const holding_element& element = layout.element;
    if (!stream.is_audio || element.value_length == 0 || layout.byte_count != bytes_per_sample_frame(stream) ||
        cadence_cycle_bytes(stream) == 0) {
        return false;
    }
    const uint64_t ceiling = offset_ceiling(inst, stream);
    const uint64_t start = element.value_offset;
    const uint64_t end =
        element.value_length <= ceiling - std::min(start, ceiling) ? start + element.value_length : ceiling;
    const int64_t units = cadence_units_in(stream, element.value_length);
    add_cadence_units(stream, start, end, units);
    stream.index.unit_count = units;
    return true;
}

result build_constant_index(instance& inst, file_reader& reader, stream_record& stream) {
    holding_element last_element;
    for (const auto& [body, clip] : bodies_of(stream)) {
        if (!body->index || body->index->edit_unit_byte_count == 0) continue;
        constant_layout layout{body, {}, body->index->edit_unit_byte_count, 1, {}};
        if (find_element_delta(stream, *body, index_mode::constant, layout.delta) != placement::placed) {
            report_error(inst, "demux_mxf - Unable to build index array for stream %d", stream.format.number);
            return result::failure;
        }
        const int64_t segment_units = segment_duration_sum(*body->index);
        const uint64_t units = clip->duration > 0 ? clip->duration : static_cast<uint64_t>(segment_units);
        layout.units_per_element = units_per_element(stream, units, segment_units);
        if (layout.units_per_element == 1) {
            const partition_info* hint = nullptr;
            const uint64_t first = to_file_offset(stream, *body, layout.delta.delta, &hint);
            layout.element = find_holding_element(inst, reader, first, layout.byte_count);
        }
        last_element = layout.element;
        if (add_sample_counted_units(inst, stream, layout)) continue;
        add_constant_units(inst, stream, layout, 0, units, false);
    }
    read_units_as_clip(stream, last_element);
    return result::ok;
}

// ---- Mode 3: clip-wrapped ---------------------------------------------------------

result build_clip_index(const instance& inst, stream_record& stream) {
    const auto clips = clips_of(stream);
    if (clips.empty() || !clips.front()->body) return result::ok;
    const body_info& body = *clips.front()->body;
    stream_index& index = stream.index;
    const uint64_t start = body.essence_offset ? body.essence_offset : stream.clip_start;
    const uint64_t ceiling = offset_ceiling(inst, stream);
    const uint64_t clip_end = stream.clip_length && stream.clip_length <= ceiling - std::min(start, ceiling)
                                  ? start + stream.clip_length
                                  : ceiling;
    const uint32_t byte_count = body.index ? body.index->edit_unit_byte_count : 0;
    const uint8_t kind = frame_kind_of(stream.essence_code, 0);
    int64_t units = known_unit_count(stream);

    if (stream.is_audio) {
        if (cadence_cycle_bytes(stream) == 0) return result::ok;
        // A byte count of 2 or 3 is a sample size, not a unit size: the clip
        // length gives the number of units.
        if ((byte_count == 2 || byte_count == 3) && stream.clip_length) {
            units = cadence_units_in(stream, stream.clip_length);
            index.unit_count = units;
        }
        add_cadence_units(stream, start, clip_end, units);
        return result::ok;
    }

    // Without a byte count from the index, the essence's own fixed frame size.
    const uint64_t unit_size = byte_count ? byte_count : stream.frame_size;
    if (unit_size == 0) return result::ok;
    uint64_t first_size = unit_size;
    if (stream.essence_code == 9) {
        // D-10 in a system-item mapping: the first unit may carry 512 more bytes.
        if (body.index && body.index->first_unit_size) {
            first_size = body.index->first_unit_size;
        } else if (units > 0 && stream.clip_length > uint64_t(units) * unit_size &&
                   stream.clip_length - uint64_t(units) * unit_size == 512) {
            first_size = unit_size + 512;
        }
    }
    if (units > 0 && start < clip_end) {
        reserve_index_entries(index, static_cast<uint64_t>(units), (clip_end - start - 1) / unit_size + 1);
    }
    uint64_t offset = start;
    for (int64_t k = 0; k < units && offset < clip_end && index.entries.size() < max_index_entries; ++k) {
        index.entries.push_back(new_entry(offset, kind));
        offset += k == 0 ? first_size : unit_size;
    }
    return result::ok;
}

// ---- Mode 4: XDCAM proxy ----------------------------------------------------------

struct proxy_layout {
    uint64_t first_element;   // file offset of the stream's first element
    uint64_t element_stride;  // edit unit byte count
    uint64_t elements;
    uint64_t units_per_element;
    uint64_t units;
};

// Units of one MPEG-4 Visual proxy element, one per VOP (see list_vop_units).
void add_vop_units(stream_index& index, uint64_t element_offset, const std::vector<uint8_t>& value,
                   std::vector<vop_unit>& vops, int64_t& last_key) {
    list_vop_units(value.data(), value.size(), vops);
    for (const vop_unit& vop : vops) {
        static constexpr std::array<uint8_t, 4> kinds = {1, 2, 3, 2};  // I, P, B, S (predicted)
        // Flags as SMPTE ST 377-1 sets them (bit 7 random access, bits 5 and
        // 4 forward and backward prediction), with the picture type in the
        // two low bits as MPEG-2 streams carry it.
        static constexpr std::array<uint8_t, 4> flags = {0x80, 0x22, 0x33, 0x22};
        const uint8_t coding_type = vop.coding_type & 3;
        index_entry e = new_entry(element_offset, kinds[coding_type]);
        e.in_element_offset = static_cast<uint32_t>(std::min<uint64_t>(vop.at, UINT32_MAX));
        e.flags = flags[coding_type];
        const int64_t position = static_cast<int64_t>(index.entries.size());
        if (coding_type == 0) {
            last_key = position;
        } else {
            e.key_frame_offset = static_cast<int8_t>(last_key < 0 ? -1 : std::max<int64_t>(last_key - position, -128));
        }
        index.entries.push_back(e);
    }
}

// Reads the picture elements at their positions and indexes the VOPs found;
// stops at the first element that cannot be read.
result index_proxy_pictures(instance& inst, file_reader& reader, stream_record& stream, const proxy_layout& layout) {
    const int64_t saved = logical_position(reader);
    const uint64_t ceiling = offset_ceiling(inst, stream);
    int64_t last_key = -1;
    std::vector<uint8_t> value;
    std::vector<vop_unit> vops;
    for (uint64_t k = 0; k < layout.elements && stream.index.entries.size() < max_index_entries; ++k) {
        if (k > (std::numeric_limits<uint64_t>::max() - layout.first_element) / layout.element_stride) break;
        const uint64_t offset = layout.first_element + k * layout.element_stride;
        if (offset >= ceiling || offset > uint64_t(std::numeric_limits<int64_t>::max())) break;
        if (failed(set_position(inst, reader, static_cast<int64_t>(offset)))) break;
        klv_key key{};
        if (failed(read_klv_key(inst, reader, key)) || key.kind != key_essence_element) break;
        // The element cannot be larger than its edit unit nor than the file.
        uint64_t length = std::min<uint64_t>(key.length, layout.element_stride);
        if (reader.file_size > key.value_offset)
            length = std::min<uint64_t>(length, reader.file_size - key.value_offset);
        if (length > max_proxy_element) break;
        value.resize(length);
        if (length && read_bytes_aligned(inst, reader, value.data(), static_cast<uint32_t>(length)) != length) break;
        add_vop_units(stream.index, offset, value, vops, last_key);
        if (reader.read_error) break;
    }
    set_position(inst, reader, saved);
    if (stream.index.unit_count < 0 || stream.index.entries.size() < uint64_t(stream.index.unit_count)) {
        stream.index.unit_count = static_cast<int64_t>(stream.index.entries.size());
    }
    return result::ok;
}

// Sound units laid out over the elements: the units of an element follow
// each other at the bytes of a proxy frame duration of samples.
void index_proxy_sound(const instance& inst, stream_record& stream, const proxy_layout& layout) {
    const uint64_t ceiling = offset_ceiling(inst, stream);
    const uint64_t rate = stream.audio_block.samples_per_second;
    const uint64_t frame_bytes = bytes_per_sample_frame(stream);
    const uint64_t frame_duration = uint64_t(std::max(stream.proxy_frame_duration, 0));
    const uint8_t kind = frame_kind_of(stream.essence_code, 0);
    for (uint64_t k = 0; k < layout.elements && stream.index.entries.size() < max_index_entries; ++k) {
        if (k > (std::numeric_limits<uint64_t>::max() - layout.first_element) / layout.element_stride) break;
        const uint64_t offset = layout.first_element + k * layout.element_stride;
        if (offset >= ceiling) break;
        const uint64_t done = k * layout.units_per_element;
        const uint64_t in_this = std::min(layout.units_per_element, layout.units - done);
        for (uint64_t j = 0; j < in_this; ++j) {
            // Samples before unit j: j proxy frames of 27 MHz ticks, at
            // 27,000,000 / rate ticks per sample.
            const uint64_t samples = j * frame_duration * rate / ticks_per_second;
            index_entry e = new_entry(offset, kind);
            e.in_element_offset = static_cast<uint32_t>(std::min<uint64_t>(samples * frame_bytes, UINT32_MAX));
            stream.index.entries.push_back(e);
        }
    }
}

result build_proxy_index(instance& inst, file_reader& reader, stream_record& stream) {
    if (!stream.essence_found) return result::ok;
    const auto clips = clips_of(stream);
    const body_info* body = clips.empty() ? nullptr : clips.front()->body;
    const body_index* bi = body ? body->index : nullptr;
    if (!bi || bi->edit_unit_byte_count == 0) {
        report_error(inst, "demux_mxf - Invalid edit unit size for proxy file");
        return result::failure;
    }
    if (bi->delta_entry_count != proxy_delta_entry_count) {
        report_error(inst, "demux_mxf - Invalid number of delta entries for proxy file");
        return result::failure;
    }
    if (stream.element_index >= body->element_offsets.size()) {
        report_error(inst, "demux_mxf - Invalid parsed delta entries for proxy file");
        return result::failure;
    }
    proxy_layout layout{};
    layout.first_element = body->essence_offset + body->element_offsets[stream.element_index];
    layout.element_stride = bi->edit_unit_byte_count;
    layout.units_per_element = uint64_t(std::max(stream.proxy_field_rate, 1));
    layout.units = static_cast<uint64_t>(known_unit_count(stream));
    layout.elements = (layout.units + layout.units_per_element - 1) / layout.units_per_element;
    // Elements past the end of the file cannot be indexed.
    const uint64_t ceiling = offset_ceiling(inst, stream);
    if (layout.first_element >= ceiling) return result::ok;
    layout.elements = std::min(layout.elements, (ceiling - layout.first_element) / layout.element_stride + 1);

    if (stream.essence_code == 48) return index_proxy_pictures(inst, reader, stream, layout);
    index_proxy_sound(inst, stream, layout);
    return result::ok;
}

// ---- Setup ------------------------------------------------------------------------

// The mode the essence layout or the bodies' index tables give the stream,
// whatever mode was preset.
index_mode layout_index_mode(const stream_record& stream) {
    const uint32_t code = stream.essence_code;
    if (stream.clip_wrapped &&
        std::find(clip_mode_codes.begin(), clip_mode_codes.end(), code) != clip_mode_codes.end()) {
        return index_mode::clip;
    }
    if ((code == 48 || code == 49) && stream.xdcam_proxy) return index_mode::proxy;
    for (const auto& [body, clip] : bodies_of(stream)) {
        if (!body->index) continue;
        if (has_index_entries(*body->index)) return index_mode::variable;
        if (body->index->edit_unit_byte_count != 0) return index_mode::constant;
    }
    return index_mode::none;
}

// How the bodies the builder of `mode` reads place the stream's element:
// the first body that does not place it decides.
placement tables_placement(const stream_record& stream, index_mode mode) {
    for (const auto& [body, clip] : bodies_of(stream)) {
        if (!body->index) continue;
        const bool used =
            mode == index_mode::variable ? has_index_entries(*body->index) : body->index->edit_unit_byte_count != 0;
        element_delta delta;
        const placement placed = used ? find_element_delta(stream, *body, mode, delta) : placement::placed;
        if (placed != placement::placed) return placed;
    }
    return placement::placed;
}

// Mode 5 after the open-time scan. The scan starts where the bodies' index
// tables stop covering the essence, so the units they cover come from the
// segments, with their key frames and temporal offsets, and the scanned
// elements only extend the index beyond its last entry. Segments that cannot
// place the stream's element leave the scanned elements as all there is.
result build_scanned_index(instance& inst, file_reader& reader, stream_record& stream) {
    if (stream.index.entries.empty() && tables_index_stream(stream)) {
        const result r = layout_index_mode(stream) == index_mode::variable ? build_variable_index(inst, reader, stream)
                                                                           : build_constant_index(inst, reader, stream);
        if (failed(r)) return r;
    }
    return build_index_from_offsets(inst, reader, stream, 0);
}

result build_index(instance& inst, file_reader& reader, stream_record& stream) {
    switch (stream.index.mode) {
    case index_mode::variable:
        return build_variable_index(inst, reader, stream);
    case index_mode::constant:
        return build_constant_index(inst, reader, stream);
    case index_mode::clip:
        return build_clip_index(inst, stream);
    case index_mode::proxy:
        return build_proxy_index(inst, reader, stream);
    case index_mode::sequential:
        return build_scanned_index(inst, reader, stream);
    case index_mode::none:
        break;
    }
    return result::failure;
}

}  // namespace

bool body_has_index_data(const body_info& body) {
    return body.index && (has_index_entries(*body.index) || body.index->edit_unit_byte_count != 0);
}

bool tables_index_stream(const stream_record& stream) {
    const index_mode tables = layout_index_mode(stream);
    return (tables == index_mode::variable || tables == index_mode::constant) &&
           tables_placement(stream, tables) == placement::placed;
}

bool tables_miss_stream(const stream_record& stream) {
    const index_mode tables = layout_index_mode(stream);
    return tables == index_mode::variable && tables_placement(stream, tables) == placement::by_scanning;
}

index_mode choose_index_mode(const stream_record& stream) {
    if (stream.index.mode == index_mode::sequential && !clips_of(stream).empty()) return index_mode::sequential;
    return layout_index_mode(stream);
}

result setup_stream_index(instance& inst, file_reader& reader, stream_record& stream) {
    const index_mode mode = choose_index_mode(stream);
    if (mode == index_mode::none) {
        report_error(inst, "demux_mxf - Stream %d, Can't detect index mode.", stream.format.number);
        return result::failure;
    }
    stream_index& index = stream.index;
    index.mode = mode;
    if (mode != index_mode::sequential) reset_entries(index);
    index.deferred = 0;
    index.deferred_runs.clear();

    // The builders report their own failures; the entry array itself comes
    // from the ordinary allocator.
    result r = result::ok;
    try {
        if (may_defer_entries(inst, stream)) {
            const survey surveyed = survey_variable_index(inst, reader, stream);
            if (surveyed != survey::built) return surveyed == survey::deferred ? result::ok : result::failure;
        } else {
            r = build_index(inst, reader, stream);
        }
    } catch (const std::exception&) {
        report_error(inst, "demux_mxf - Unable to build index array for stream %d", stream.format.number);
        return result::failure;
    }
    if (failed(r)) return r;

    if (index.entries.empty()) {
        report_warning(inst, "demux_mxf - Stream %d, Unable to setup index for track %d", stream.format.number,
                       track_number_of(stream));
        return result::ok;
    }
    return complete_built_index(inst, stream);
}

namespace {

result build_deferred_index(instance& inst, stream_record& stream) {
    stream_index& index = stream.index;
    reset_entries(index);
    try {
        add_all_planned_entries(stream, index.deferred_runs, index.deferred_count);
    } catch (const std::exception&) {
        clear_entries(index);
        report_error(inst, "demux_mxf - Unable to build index array for stream %d", stream.format.number);
        return result::failure;
    }
    if (failed(complete_built_index(inst, stream))) {
        clear_entries(index);
        return result::failure;
    }
    index.deferred = 0;
    std::vector<index_table_run>().swap(index.deferred_runs);
    return result::ok;
}

}  // namespace

result build_deferred_indexes(instance& inst) {
    bool built = false;
    for (stream_record* stream : inst.streams) {
        if (!stream || !stream->index.deferred) continue;
        if (failed(build_deferred_index(inst, *stream))) return result::failure;
        built = true;
    }
    if (!built) return result::ok;
    // Nothing reads the index tables kept for them any more.
    for (file_structure* file : inst.files) {
        if (file) release_kept_body_indexes(inst, *file);
    }
    return result::ok;
}

result set_aside_body_indexes(instance& inst, file_structure& file) {
    // The push adds the partitions it meets to the file while it follows a
    // stream's index, and entries are mapped to the file by partitions: with
    // such a stream, the entries are built now, as they were at the open.
    const bool followed = std::any_of(inst.streams.begin(), inst.streams.end(), [](const stream_record* s) {
        return s && (follows_index(*s) || s->index.mode == index_mode::sequential);
    });
    if (followed && failed(build_deferred_indexes(inst))) return result::failure;
    const bool keep = std::any_of(inst.streams.begin(), inst.streams.end(),
                                  [&](const stream_record* s) { return s && s->index.deferred && s->file == &file; });
    clear_body_indexes(inst, file, keep);
    return result::ok;
}

result add_segment_to_stream_index(instance& inst, stream_record& stream, const index_segment& segment) {
    if (!segment.body || segment.index_entries.empty()) return result::ok;
    try {
        variable_run run;
        run.skip_indexed = true;
        const placement placed = find_element_delta(stream, *segment.body, index_mode::variable, run.delta);
        if (placed == placement::past_array) {
            report_error(inst, "demux_mxf - Unable to add index segment for stream %d", stream.format.number);
            return result::failure;
        }
        // The segment cannot place the element: scanning finds its units.
        if (placed == placement::by_scanning) return result::ok;
        if (run.delta.pos_table_index == pos_table_reordered && stream.is_video) stream.index.reordered = 1;
        const uint64_t held =
            segment.index_entry_length >= index_entry_fixed_size
                ? std::min<uint64_t>(segment.entries_read, segment.index_entries.size() / segment.index_entry_length)
                : 0;
        reserve_index_entries(stream.index, held, held);
        appending_sink sink{stream.index};
        add_segment_entries(stream, *segment.body, segment, run, sink);
    } catch (const std::exception&) {
        report_error(inst, "demux_mxf - Unable to add index segment for stream %d", stream.format.number);
        return result::failure;
    }
    return result::ok;
}

result add_constant_segment_to_stream_index(instance& inst, stream_record& stream, const index_segment& segment) {
    const uint32_t byte_count =
        segment.edit_unit_byte_count
            ? segment.edit_unit_byte_count
            : (segment.body && segment.body->index ? segment.body->index->edit_unit_byte_count : 0);
    if (!segment.body || byte_count == 0 || segment.start_position < 0 || segment.duration <= 0) return result::ok;
    try {
        constant_layout layout{segment.body, {}, byte_count, 1, {}};
        if (find_element_delta(stream, *segment.body, index_mode::constant, layout.delta) != placement::placed) {
            report_error(inst, "demux_mxf - Unable to add index segment for stream %d", stream.format.number);
            return result::failure;
        }
        const uint64_t first = static_cast<uint64_t>(segment.start_position);
        const uint64_t end = first + static_cast<uint64_t>(segment.duration);
        add_constant_units(inst, stream, layout, std::max<uint64_t>(first, stream.index.entries.size()), end, true);
    } catch (const std::exception&) {
        report_error(inst, "demux_mxf - Unable to add index segment for stream %d", stream.format.number);
        return result::failure;
    }
    return result::ok;
}

void reserve_index_entries(stream_index& index, uint64_t units, uint64_t most) {
    std::vector<index_entry>& entries = index.entries;
    const uint64_t room = std::min({units, most, static_cast<uint64_t>(max_index_entries)});
    const uint64_t wanted = entries.size() + room;
    if (room == 0 || wanted <= entries.capacity()) return;
    // An index extended piece by piece (a growing file) still grows
    // geometrically: only the first build is reserved exactly.
    entries.reserve(std::max<uint64_t>(wanted, entries.capacity() + entries.capacity() / 2));
}

}  // namespace mxf
