// Mode 2: a constant-size index from the bodies' edit unit byte counts.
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
            append_entry(index, e);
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

}  // namespace mxf::index_builders

namespace mxf {

using namespace index_builders;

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

}  // namespace mxf
