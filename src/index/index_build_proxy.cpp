// Mode 4: the XDCAM proxy layout, pictures by their VOPs and sound over the
// elements.
#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/arith.h"
#include "essence/mpeg4_headers.h"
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

// The element layout XDCAM proxy files are written with has six delta entries.
constexpr uint32_t proxy_delta_entry_count = 6;
// A proxy picture element larger than this is taken as damaged.
constexpr uint64_t max_proxy_element = 64u << 20;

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
        append_entry(index, e);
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
            append_entry(stream.index, e);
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

}  // namespace mxf::index_builders
