// Building stream indexes: the choice of index mode, the build of the index
// in that mode (each mode's builder has a file of its own, see
// index_build_parts.h), and the builds left to the first use of a parser.
// Completion (ordering, timestamps, compact copy) is in stream_index.cpp.
#include "index/index_build.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/arith.h"
#include "index/holding_element.h"
#include "index/index_build_parts.h"
#include "index/index_following.h"
#include "index/index_lookup.h"
#include "index/index_segments.h"
#include "index/scanning.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf {

using namespace index_builders;

namespace index_builders {

namespace {

// Clip-wrapped essence whose units follow each other at a known size.
constexpr std::array<uint32_t, 15> clip_mode_codes = {6, 8, 9, 18, 20, 22, 24, 26, 28, 30, 32, 36, 37, 39, 42};

}  // namespace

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

}  // namespace index_builders

namespace {

// ---- Setup ------------------------------------------------------------------------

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

void reserve_index_entries(stream_index& index, uint64_t units, uint64_t most) {
    std::vector<index_entry>& entries = index.entries;
    const uint64_t room = std::min({units, most, static_cast<uint64_t>(max_index_entries)});
    const uint64_t wanted = entries.size() + room;
    if (room == 0 || wanted <= entries.capacity()) return;
    // Only the first build is reserved exactly. An index extended piece by
    // piece still grows geometrically: after its first completion (a growing
    // file) an eighth at a time, as append_entry grows it.
    constexpr uint64_t step_room = 256;
    const uint64_t capacity = entries.capacity();
    const uint64_t grown = index.completed_count > 0 ? capacity + capacity / 8 + step_room : capacity + capacity / 2;
    entries.reserve(std::max<uint64_t>(wanted, grown));
}

}  // namespace mxf
