#include "demux/seek.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

#include "core/arith.h"
#include "demux/growing.h"
#include "demux/mapped_pull.h"
#include "demux/parser.h"
#include "demux/push.h"
#include "index/index_build.h"
#include "index/index_lookup.h"
#include "index/stream_index.h"
#include "io/file_reader.h"
#include "streams/stream_record.h"
#include "streams/unit_samples.h"

namespace mxf {

namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr uint32_t first_audio_type = 201;
constexpr uint32_t last_audio_type = 258;
constexpr uint8_t bidirectional = 3;  // frame kind of a B picture

constexpr uint32_t position_flags = MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_TIME | MXFDMUX_SEEK_BYTES;

int64_t saturated(uint64_t v) { return v > uint64_t(int64_max) ? int64_max : int64_t(v); }

// ---- Streams ---------------------------------------------------------------------------

stream_record* stream_of(const instance& inst, const parser_stream& entry) {
    return mxf::stream_of(inst, entry.stream_number);
}

stream_record* first_stream_of(const instance& inst, const mxf_parser& parser) {
    return parser.attached.empty() ? nullptr : stream_of(inst, *parser.attached.front());
}

// Several units share one essence element; each unit starts at its position
// (element offset plus in-element offset).
bool addressed_in_element(const stream_record& s) { return s.xdcam_proxy != 0 || s.wave_0b_audio != 0; }

// Sound whose positions the caller gives in samples, as delivery converts
// its units.
bool counts_samples(const instance& inst, const stream_record& s) {
    const uint32_t type = s.format.stream_type;
    return inst.settings.convert_units && type >= first_audio_type && type <= last_audio_type;
}

// Where unit n starts, for the key offset and the offset measure.
uint64_t start_of_unit(const stream_record& s, int64_t n) {
    return addressed_in_element(s) ? unit_position(s.index, n) : unit_offset(s.index, n);
}

bool has_unit(const stream_index& index, int64_t n) { return n >= 0 && uint64_t(n) < index.entries.size(); }

// ---- Sound samples ---------------------------------------------------------------------

// The number of the first sample of unit `units`, saturated.
int64_t samples_before(const stream_record& s, int64_t units) {
    return units <= 0 ? 0 : clamp_to_int64(samples_before_unit(s, uint64_t(units)));
}

// The unit that holds sample x (x not negative).
int64_t unit_holding_sample(const stream_record& s, int64_t x) {
    return clamp_to_int64(mxf::unit_holding_sample(s, clamp_to_uint64(x)));
}

// ---- The seek --------------------------------------------------------------------------

enum class measure { units, time, offset };

// Time wins over offset and offset over unit numbers.
measure measure_of(uint32_t flags) {
    if (flags & MXFDMUX_SEEK_TIME) return measure::time;
    if (flags & MXFDMUX_SEEK_BYTES) return measure::offset;
    return measure::units;
}

struct seek_state {
    instance& inst;
    mxf_parser& parser;
    mxfdmux_seek_info& seek;
    measure by;
    stream_record* reference;  // the stream whose element comes first in the content package
    bool samples;              // unit positions are sample numbers of the reference stream
};

stream_record* choose_reference(const instance& inst, const mxf_parser& parser) {
    stream_record* chosen = nullptr;
    for (const auto& entry : parser.attached) {
        stream_record* s = stream_of(inst, *entry);
        if (s && (!chosen || s->element_index < chosen->element_index)) chosen = s;
    }
    return chosen;
}

// The end of the stream's index in the seek's measure: a position up to
// it (inclusive) is in range.
int64_t index_range(const seek_state& st, const stream_record& s) {
    const stream_index& index = s.index;
    switch (st.by) {
    case measure::time:
        return index.total_time;
    case measure::offset:
        return index.entries.empty() ? 0 : saturated(start_of_unit(s, int64_t(index.entries.size()) - 1));
    case measure::units:
        if (st.samples && counts_samples(st.inst, s)) return samples_before(s, saturated(index.timed_count));
        return saturated(index.timed_count);
    }
    return 0;
}

// The seek position as the stream's range counts: a sample number of the
// reference stream becomes the unit that holds it for streams that do not
// count samples.
int64_t position_for(const seek_state& st, const stream_record& s, int64_t x) {
    if (st.by == measure::units && st.samples && !counts_samples(st.inst, s)) {
        return unit_holding_sample(*st.reference, x);
    }
    return x;
}

bool in_range(const seek_state& st, const stream_record& s) {
    return position_for(st, s, st.seek.start_pos) <= index_range(st, s);
}

bool entries_waiting(const stream_index& index) { return index.entries.size() > index.completed_count; }

// Lets an index that can still grow reach the seek position: entries already
// gathered are completed, and then the parser's file is scanned on beyond
// the last indexed unit. Failure only when completing fails (reported).
result grow_index(seek_state& st, stream_record& s, mxf_parser& reading) {
    stream_index& index = s.index;
    if (entries_waiting(index) && (index.mode == index_mode::constant || index.mode == index_mode::sequential)) {
        if (failed(complete_stream_index(st.inst, s))) return result::failure;
        if (in_range(st, s)) return result::ok;
    }
    const uint64_t last = index.entries.empty() ? 0 : index.entries.back().offset;
    if (reading.reader.file_size <= 0 || uint64_t(reading.reader.file_size) <= last) return result::ok;
    // A scan that fails keeps the units it found; the range test decides.
    extend_index(st.inst, reading, saturated(last));
    // Scanned units have no timestamps until their index is completed.
    if (entries_waiting(index) && failed(complete_stream_index(st.inst, s))) return result::failure;
    return result::ok;
}

// Tests every attached stream of `reading`; ok, need_data (out of range,
// reported) or failure.
result check_range(seek_state& st, mxf_parser& reading, bool child) {
    for (const auto& entry : reading.attached) {
        stream_record* s = stream_of(st.inst, *entry);
        if (!s || in_range(st, *s)) continue;
        if (s->marked_for_scanning) {
            if (failed(grow_index(st, *s, reading))) return result::failure;
            if (in_range(st, *s)) continue;
        }
        const long long position = position_for(st, *s, st.seek.start_pos);
        const long long range = index_range(st, *s);
        if (child) {
            report_info(st.inst, "demux_mxf - Seek position %lld is out of the index range %lld for stream %d",
                        position, range, int(entry->stream_number));
        } else {
            report_info(st.inst, "demux_mxf - Stream %d, Seek position %lld is out of the index range %lld.",
                        int(entry->stream_number), position, range);
        }
        return result::need_data;
    }
    return result::ok;
}

// The reference stream's unit at position x (-1: none). For sample
// positions, `first_sample` receives the first sample of that unit and `x`
// is lowered to the last sample when it lies beyond the index.
int64_t unit_at(const seek_state& st, int64_t& x, int64_t* first_sample) {
    const stream_record& r = *st.reference;
    const stream_index& index = r.index;
    switch (st.by) {
    case measure::time:
        return unit_at_time(index, x);
    case measure::offset:
        return addressed_in_element(r) ? unit_at_position(index, uint64_t(x)) : unit_at_offset(index, uint64_t(x));
    case measure::units:
        if (index.entries.empty()) return -1;
        if (st.samples) {
            const int64_t total = samples_before(r, saturated(index.entries.size()));
            if (x >= total) x = total - 1;
            const int64_t unit = clamp_unit(index, unit_holding_sample(r, x));
            if (first_sample) *first_sample = samples_before(r, unit);
            return unit;
        }
        // Unit numbers count in presentation order.
        const int64_t shown = clamp_unit(index, x);
        return index.reordered ? stored_unit_of_presentation_unit(index, shown) : shown;
    }
    return -1;
}

// The position the caller's record reports for the target: its time, its
// offset, or the (clamped) unit or sample number asked for.
int64_t reported_position(const seek_state& st, int64_t target, int64_t x) {
    const stream_record& r = *st.reference;
    switch (st.by) {
    case measure::time:
        return unit_timestamp(r.index, target);
    case measure::offset:
        return saturated(start_of_unit(r, target));
    case measure::units:
        return st.samples ? x : clamp_unit(r.index, x);
    }
    return x;
}

// Where decoding starts for target unit `target` of a picture stream; the
// target moves with it to a previous key frame. -1: no key frame.
int64_t key_unit_for(const seek_state& st, int64_t& target) {
    const stream_index& index = st.reference->index;
    if (!st.reference->is_video) return target;
    if (st.seek.next_key_frame) return next_key_frame(index, target);
    if (st.seek.previous_key_frame) {
        target = previous_key_frame(index, target);
        return target;
    }
    const int8_t offset = index.entries[std::size_t(target)].key_frame_offset;
    const int64_t key = target + offset;
    // A Key-Frame Offset that leaves the index (damaged, or a key frame
    // before the indexed range) falls back on the previous key frame, and so
    // does a positive one: decoding cannot start after the target (GStreamer's
    // writer stores the distance back to the key frame as a positive number).
    if (offset > 0 || !has_unit(index, key)) return previous_key_frame(index, target);
    return key;
}

// The stop position lies inside the reference index.
bool stop_inside(const seek_state& st, int64_t stop) {
    const stream_record& r = *st.reference;
    const stream_index& index = r.index;
    if (index.entries.empty()) return false;
    switch (st.by) {
    case measure::time:
        return stop < index.entries.back().timestamp;
    case measure::offset:
        return uint64_t(stop) < start_of_unit(r, int64_t(index.entries.size()) - 1);
    case measure::units:
        return st.samples ? stop < samples_before(r, saturated(index.entries.size()))
                          : uint64_t(stop) < index.entries.size();
    }
    return false;
}

// The entry where delivery stops for stop unit `stop`: on a reordered
// stream the B pictures stored after an anchor are shown before it, so the
// stop moves past them.
int64_t stop_entry(const stream_index& index, int64_t stop) {
    if (!index.reordered) return stop;
    const int64_t count = int64_t(index.entries.size());
    const int64_t first_shown = stored_unit_of_presentation_unit(index, 0);
    int64_t at = stop;
    if (index.entries[std::size_t(first_shown)].frame_kind == bidirectional && at + 1 < count) ++at;
    while (index.entries[std::size_t(at)].frame_kind == bidirectional && at + 1 < count) ++at;
    return at;
}

// Sets the parser's end limit for a stop position; 1 when the stop unit
// cannot be found.
result apply_stop(seek_state& st, int64_t key) {
    // A negative stop is no position: it is treated as none.
    const int64_t stop_pos = st.seek.stop_pos;
    if (stop_pos <= 0 || !stop_inside(st, stop_pos)) return result::ok;
    int64_t x = stop_pos;
    const int64_t stop = unit_at(st, x, nullptr);
    const stream_index& index = st.reference->index;
    if (!has_unit(index, stop)) {
        report_error(st.inst, "demux_mxf - Unable to get seek frame number for stream %d",
                     int(st.reference->format.number));
        return result::failure;
    }
    const uint64_t limit = index.entries[std::size_t(stop_entry(index, stop))].offset;
    if (limit <= index.entries[std::size_t(key)].offset) return result::ok;
    file_reader& reader = st.parser.reader;
    // Bytes buffered beyond the new limit must not be read: the positioning
    // refills from the file, up to the limit.
    discard_buffer(reader);
    reader.end_limit = saturated(limit);
    if (st.seek.seek_flags & MXFDMUX_SEEK_RETURN_TIMESTAMPS) st.seek.stop_pos = unit_timestamp(index, stop);
    return result::ok;
}

// ---- Positioning -----------------------------------------------------------------------

// Moves the reader to `offset` and forgets the unit in progress.
void move_parser(instance& inst, mxf_parser& parser, uint64_t offset) {
    set_position(inst, parser.reader, saturated(offset));
    parser.bytes_to_deliver = 0;
    parser.unit_header_pending = 0;
    parser.system.present = 0;
    parser.step_over = 0;
    parser.walk_saved = 0;
    parser.walk_finished = 0;
    for (auto& entry : parser.attached) {
        // The clip's bytes from the new position to its end are still to come.
        const int64_t start = entry->clip_start;
        const int64_t length = std::max<int64_t>(entry->clip_length, 0);
        const uint64_t end = uint64_t(std::max<int64_t>(start, 0)) + uint64_t(length);
        const bool before = start < 0 || offset <= uint64_t(start);
        entry->clip_remaining = before ? length : offset >= end ? 0 : int64_t(end - offset);
    }
}

// Every attached stream restarts at unit `unit`; its decoder configuration
// and colorimetry go out again before that unit.
void restart_entries(instance& inst, mxf_parser& parser, int64_t unit) {
    for (auto& entry : parser.attached) {
        const stream_record* s = stream_of(inst, *entry);
        entry->unit_counter = uint64_t(unit);
        entry->last_timestamp = s ? unit_timestamp(s->index, unit) : -1;
        entry->pending_bytes = 0;
        if (s && addressed_in_element(*s)) {
            entry->skip_bytes = has_unit(s->index, unit) ? s->index.entries[std::size_t(unit)].in_element_offset : 0;
        }
        if (s && s->decoder_info_size != 0) entry->insert_decoder_config = 1;
        entry->colorimetry_sent = 0;
    }
}

int seek_result(const mxf_parser& parser) {
    if (parser.reader.end_of_data) return to_int(result::need_data);
    if (parser.reader.read_error) return to_int(result::failure);
    return to_int(result::ok);
}

void clear_rotation(mxf_parser& parser) {
    parser.last_turn = nullptr;
    parser.stay = 0;
}

// Positions the parser at the key unit, then each child at the same unit
// number of its own first stream. need_data (reported) when one has no such
// unit.
result position_all(seek_state& st, int64_t key) {
    const bool want_offset = st.seek.seek_flags & MXFDMUX_SEEK_RETURN_KEY_OFFSET;
    uint64_t start = 0;
    // The reference stream's element starts the content package: the parser
    // is positioned by its index so that no element of the package is missed.
    if (failed(position_parser_at_unit(st.inst, st.parser, *st.reference, key, &start))) {
        report_info(st.inst, "demux_mxf - Unable to seek %s stream %d, out of range", "",
                    int(st.reference->format.number));
        return result::need_data;
    }
    if (want_offset) st.seek.key_offset = saturated(start);
    if (!st.parser.children) return result::ok;
    for (const auto& child : st.parser.children->items) {
        mxf_parser& c = *child->parser;
        if (failed(position_parser_at_unit(st.inst, c, key, &start))) {
            const stream_record* first = first_stream_of(st.inst, c);
            report_info(st.inst, "demux_mxf - Unable to seek %s stream %d, out of range", "child",
                        first ? int(first->format.number) : int(child->stream_number));
            return result::need_data;
        }
        // The record is packed: its fields are read by value.
        const int64_t smallest = st.seek.key_offset;
        if (want_offset) st.seek.key_offset = std::min(smallest, saturated(start));
    }
    return result::ok;
}

int run_seek(instance& inst, mxf_parser& parser, mxfdmux_seek_info& seek) {
    if (sleep_active(parser)) {
        report_error(inst, "demux_mxf - Sleep mode is active");
        return 1;
    }
    // A parser whose delivery failed stays stopped: no position revives it.
    if (group_stopped(parser)) return 1;
    const uint32_t flags = seek.seek_flags;
    if (!(flags & position_flags)) {
        report_error(inst, "demux_mxf - Invalid combination of flags for seeking");
        return 1;
    }
    if (seek.start_pos < 0) {
        report_error(inst, "demux_mxf - Invalid start_pos parameter");
        return 1;
    }
    seek.key_time = 0;
    seek.key_offset = 0;
    seek.key_unit = 0;

    stream_record* reference = choose_reference(inst, parser);
    if (!reference) return 1;
    parser.reader.end_limit = 0;
    const measure by = measure_of(flags);
    seek_state st{inst, parser, seek, by, reference, by == measure::units && counts_samples(inst, *reference)};

    const stream_index& index = reference->index;
    const int number = int(reference->format.number);
    if (index.entries.empty()) {
        if (!reference->marked_for_scanning && !reference->essence_found) {
            report_info(inst, "demux_mxf - Stream %d no units found", number);
            return 1;
        }
        if (!reference->marked_for_scanning || seek.start_pos == 0) {
            if (!reference->marked_for_scanning)
                report_info(inst, "demux_mxf - Can't seek stream %d. No index.", number);
            clear_rotation(parser);
            return to_int(rewind_parser(inst, parser));
        }
    }

    result r = check_range(st, parser, false);
    if (parser.children) {
        for (const auto& child : parser.children->items) {
            if (r != result::ok) break;
            r = check_range(st, *child->parser, true);
        }
    }
    if (r != result::ok) return to_int(r);

    int64_t x = seek.start_pos;
    int64_t first_sample = 0;
    int64_t target = unit_at(st, x, &first_sample);
    int64_t key = has_unit(index, target) ? key_unit_for(st, target) : -1;
    if (!has_unit(index, target) || !has_unit(index, key)) {
        report_error(inst, "demux_mxf - Stream %d, unable to get seek frame number.", number);
        return 1;
    }
    seek.start_pos = reported_position(st, target, x);
    if (st.samples) seek.key_unit = first_sample;

    if (failed(apply_stop(st, key))) return 1;

    if (flags & MXFDMUX_SEEK_RETURN_KEY_OFFSET) seek.key_offset = saturated(start_of_unit(*reference, key));
    if ((flags & MXFDMUX_SEEK_RETURN_KEY_UNIT) && !st.samples) seek.key_unit = key;
    if (flags & MXFDMUX_SEEK_RETURN_KEY_TIME) seek.key_time = unit_timestamp(index, key);
    if (flags & MXFDMUX_SEEK_RETURN_TIMESTAMPS) seek.start_pos = unit_timestamp(index, target);

    r = position_all(st, key);
    if (r != result::ok) return to_int(r);
    clear_rotation(parser);
    return seek_result(parser);
}

}  // namespace

int seek_parser(instance& inst, mxf_parser& parser, mxfdmux_seek_info& seek) {
    // Completing and scanning an index allocate; nothing may escape to the caller.
    try {
        check_mappings(parser);
        return run_seek(inst, parser, seek);
    } catch (const std::exception&) {
        return to_int(result::failure);
    }
}

result position_parser_at_unit(instance& inst, mxf_parser& parser, const stream_record& indexed_by, int64_t unit,
                               uint64_t* start) {
    const stream_index& index = indexed_by.index;
    if (!has_unit(index, unit)) return result::need_data;
    move_parser(inst, parser, index.entries[std::size_t(unit)].offset);
    restart_entries(inst, parser, unit);
    if (start) *start = start_of_unit(indexed_by, unit);
    return result::ok;
}

result position_parser_at_unit(instance& inst, mxf_parser& parser, int64_t unit, uint64_t* start) {
    const stream_record* first = first_stream_of(inst, parser);
    if (!first) return result::need_data;
    return position_parser_at_unit(inst, parser, *first, unit, start);
}

result rewind_parser(instance& inst, mxf_parser& parser) {
    auto rewind_one = [&](mxf_parser& p) {
        move_parser(inst, p, 0);
        for (auto& entry : p.attached) {
            const stream_record* s = stream_of(inst, *entry);
            entry->unit_counter = 0;
            entry->last_timestamp = 0;
            entry->pending_bytes = 0;
            entry->skip_bytes = 0;
            if (s && s->decoder_info_size != 0) entry->insert_decoder_config = 1;
            entry->colorimetry_sent = 0;
        }
    };
    rewind_one(parser);
    if (parser.children) {
        for (const auto& child : parser.children->items) rewind_one(*child->parser);
    }
    return result::ok;
}

}  // namespace mxf
