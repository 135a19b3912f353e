// A recording as a recorder writes it, piece by piece: the header partition
// left open and incomplete with its header metadata, then body partitions of
// a few content packages each (with an index table segment for their units,
// or without, for files indexed by scanning), and the footer partition and
// the random index pack last. Tests append the pieces to a file (or to a
// caller's buffer) while the library reads it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine_fixture.h"

namespace mxf::test {

struct live_recording {
    std::vector<bytes> pieces;  // header, the bodies in order, footer with RIP
    bytes whole;                // every piece, as the finished file
};

struct recording_shape {
    uint32_t bodies = 4;
    uint32_t units_per_body = 3;
    std::size_t unit_size = 48;
    bool index_segments = true;
};

inline void patch_be(bytes& data, std::size_t at, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) data[at + std::size_t(i)] = uint8_t(v);
}

// One sound track of frame-wrapped wave essence, unit k holding
// numbered_value(unit_size, k).
inline live_recording record_live(const recording_shape& shape) {
    const uint32_t units = shape.bodies * shape.units_per_body;
    fb::file_layout layout = fb::op1a_sound_only();
    fb::set_clip_durations(layout, units);
    layout.header_status = partition_status::open_incomplete;
    layout.content_packages = 0;
    layout.random_index_pack = false;
    layout.containers = {{1, 1, shape.index_segments ? 1u : 0u}};
    bytes built = fb::build(layout);

    // The header partition and its metadata; a recorder does not know yet
    // where its footer will go.
    live_recording rec;
    bytes header(built.begin(), built.begin() + long(key_offset(built, keys::footer_partition)));
    const std::size_t header_value = built[16] < 0x80 ? 17 : 17 + std::size_t(built[16] - 0x80);
    patch_be(header, header_value + partition_pack::footer_partition_at, 0);
    rec.pieces.push_back(header);

    random_index_pack rip;
    rip.entries.push_back({1, 0});
    uint64_t at = header.size();
    uint64_t previous = 0;
    uint64_t stream_offset = 0;  // within the essence container
    const std::size_t element_size = 16 + length_field_size(shape.unit_size) + shape.unit_size;
    for (uint32_t b = 0; b < shape.bodies; ++b) {
        writer w;
        index_table_segment segment;
        segment.index_start_position = int64_t(b) * shape.units_per_body;
        segment.index_duration = shape.units_per_body;
        for (uint32_t k = 0; k < shape.units_per_body; ++k) {
            index_table_segment::index_entry e;
            e.flags = 0x80;
            e.stream_offset = stream_offset + k * element_size;
            segment.index_entries.push_back(e);
        }
        writer seg;
        if (shape.index_segments) seg.index_segment(segment);

        partition_pack body;
        body.kind = partition_kind::body;
        body.status = partition_status::open_incomplete;
        body.this_partition = at;
        body.previous_partition = previous;
        body.index_byte_count = seg.size();
        body.index_sid = shape.index_segments ? 1 : 0;
        body.body_offset = stream_offset;
        body.body_sid = 1;
        body.essence_containers = layout.essence_containers;
        w.partition(body);
        w.raw(seg.data());
        for (uint32_t k = 0; k < shape.units_per_body; ++k) {
            const uint32_t unit = b * shape.units_per_body + k;
            w.klv(fb::element_key(fb::wave_track_number), numbered_value(shape.unit_size, uint8_t(unit)));
        }
        rip.entries.push_back({1, at});
        previous = at;
        at += w.size();
        stream_offset += uint64_t(shape.units_per_body) * element_size;
        rec.pieces.push_back(w.data());
    }

    writer w;
    partition_pack footer;
    footer.kind = partition_kind::footer;
    footer.status = partition_status::closed_complete;
    footer.this_partition = at;
    footer.previous_partition = previous;
    footer.footer_partition = at;
    footer.essence_containers = layout.essence_containers;
    w.partition(footer);
    rip.entries.push_back({0, at});
    w.rip(rip);
    rec.pieces.push_back(w.data());

    for (const bytes& p : rec.pieces) rec.whole.insert(rec.whole.end(), p.begin(), p.end());
    return rec;
}

}  // namespace mxf::test
