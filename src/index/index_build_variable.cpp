// Mode 1: a variable-size index from the index entries of the bodies' segments,
// built whole or, for an open that only describes the file, on first use.
#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/arith.h"
#include "index/holding_element.h"
#include "index/index_build.h"
#include "index/index_build_parts.h"
#include "index/index_following.h"
#include "index/index_lookup.h"
#include "index/index_segments.h"
#include "index/scanning.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf::index_builders {

// A PosTableIndex up to 127 names a Pos Table slot.
constexpr uint8_t pos_table_last_slot = 0x7f;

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
        append_entry(index, e);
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

}  // namespace mxf::index_builders

namespace mxf {

using namespace index_builders;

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

}  // namespace mxf
