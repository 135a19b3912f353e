#include "index/picture_scanning.h"

#include <algorithm>
#include <memory>

#include "index/index_build.h"
#include "index/walk_elements.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

picture_scan& scan_of(stream_record& stream) {
    if (!stream.pictures) stream.pictures = std::make_unique<picture_scan>(scanned_picture_coding(stream));
    return *stream.pictures;
}

uint64_t drain(stream_record& stream) {
    stream_index& index = stream.index;
    picture_order& order = stream.pictures->order();
    uint64_t appended = 0;
    while (order.has_settled()) {
        const settled_unit u = order.take();
        if (!index.entries.empty() && u.offset <= index.entries.back().offset) continue;
        index_entry e{};
        e.offset = u.offset;
        e.frame_kind = u.frame_kind;
        e.flags = u.flags;
        e.key_frame_offset = u.key_frame_offset;
        e.temporal_offset = u.temporal_offset;
        e.timestamp = -1;
        append_entry(index, e);
        if (u.temporal_offset != 0) index.reordered = 1;
        if (index.progress_hook) index.progress_hook(index.progress_context, u.offset);
        ++appended;
    }
    return appended;
}

void count_units(stream_record& stream, uint64_t added) {
    if (added > 0) stream.index.unit_count = std::max<int64_t>(stream.index.unit_count, 0) + int64_t(added);
}

bool timed(const stream_record& stream, uint64_t unit) {
    return unit < stream.index.completed_count && unit < stream.index.entries.size();
}

// Scans the elements after the one whose value the reader stands at
// (`key`) until unit `unit` is settled, the data ends or the footer
// partition comes.
result scan_ahead(instance& inst, file_reader& reader, stream_record& stream, uint64_t unit, const klv_key& key,
                  const element_match& same_stream) {
    if (key.length > uint64_t(INT64_MAX - key.value_offset)) return result::failure;
    result r = skip_to(inst, reader, key.value_offset + int64_t(key.length));
    if (r != result::ok) return r == result::failure ? r : result::ok;
    while (unit >= stream.index.entries.size()) {
        if (reader.end_limit && logical_position(reader) >= reader.end_limit) return result::ok;
        klv_key next{};
        r = read_klv_key(inst, reader, next);
        if (r != result::ok) return r == result::failure ? r : result::ok;
        if (next.kind == key_footer_partition) {
            // No essence of the body follows the footer partition.
            count_units(stream, finish_scanned_pictures(stream));
            return result::ok;
        }
        if (next.kind == key_essence_element && same_stream.matches(same_stream.context, next)) {
            const picture_header h = read_element_headers(inst, reader, stream, next.length);
            count_units(stream, add_scanned_picture(stream, uint64_t(next.key_offset), h));
        }
        if (skip_value(inst, reader, next) == result::failure) return result::failure;
    }
    return result::ok;
}

}  // namespace

picture_coding scanned_picture_coding(const stream_record& stream) {
    if (!stream.is_video || stream.clip_wrapped) return picture_coding::none;
    switch (stream.essence_code) {
    case 1:
        return picture_coding::mpeg2;
    case 5:
    case 7:
        return picture_coding::avc;
    case 54:
    case 56:
        return picture_coding::hevc;
    default:
        return picture_coding::none;
    }
}

picture_header read_element_headers(instance& inst, file_reader& reader, stream_record& stream, uint64_t length) {
    picture_scan& scan = scan_of(stream);
    const uint32_t wanted = static_cast<uint32_t>(std::min<uint64_t>(length, scan.header_window()));
    // Most headers lie in the first bytes: those are read first, and more
    // only when the headers run past them.
    for (uint32_t size = std::min<uint32_t>(wanted, 512);; size = std::min<uint32_t>(wanted, size * 4)) {
        const uint8_t* bytes = nullptr;
        uint32_t count = 0;
        if (buffered_run(inst, reader, size, bytes, count) != result::ok || !bytes) return {};
        const picture_header header = scan.read(bytes, count);
        if (header.found || count < size || size >= wanted) return header;
    }
}

picture_header read_headers_at(instance& inst, file_reader& reader, stream_record& stream, uint64_t key_offset) {
    const int64_t saved = logical_position(reader);
    picture_header header;
    klv_key key{};
    if (set_position(inst, reader, int64_t(key_offset)) == result::ok &&
        read_klv_key(inst, reader, key) == result::ok && key.kind == key_essence_element) {
        header = read_element_headers(inst, reader, stream, key.length);
    }
    set_position(inst, reader, saved);
    return header;
}

uint64_t add_scanned_picture(stream_record& stream, uint64_t key_offset, const picture_header& header) {
    picture_scan& scan = scan_of(stream);
    const stream_index& index = stream.index;
    if (!index.entries.empty() && key_offset <= index.entries.back().offset) return 0;
    if (scan.order().waiting() > 0 && key_offset <= scan.order().last_offset()) return 0;
    scan.order().add(key_offset, header);
    return drain(stream);
}

uint64_t finish_scanned_pictures(stream_record& stream) {
    if (!stream.pictures) return 0;
    stream.pictures->order().finish();
    return drain(stream);
}

uint64_t waiting_pictures(const stream_record& stream) {
    return stream.pictures ? stream.pictures->order().waiting() : 0;
}

result settle_last_pictures(instance& inst, stream_record& stream, bool& appended) {
    const uint64_t added = finish_scanned_pictures(stream);
    appended = added > 0;
    count_units(stream, added);
    if (stream.index.entries.size() <= stream.index.completed_count) return result::ok;
    return complete_stream_index(inst, stream);
}

settling settle_scanned_unit(instance& inst, file_reader& reader, stream_record& stream, uint64_t unit,
                             const klv_key& key, const picture_header& header, const element_match& same_stream,
                             bool may_grow) {
    if (timed(stream, unit)) return settling::settled;
    count_units(stream, add_scanned_picture(stream, uint64_t(key.key_offset), header));
    if (unit >= stream.index.entries.size()) {
        const int64_t value = logical_position(reader);
        const result r = scan_ahead(inst, reader, stream, unit, key, same_stream);
        if (set_position(inst, reader, value) != result::ok || r == result::failure) return settling::failure;
    }
    if (unit >= stream.index.entries.size() && !may_grow) count_units(stream, finish_scanned_pictures(stream));
    if (unit >= stream.index.entries.size()) return settling::need_data;
    if (stream.index.entries.size() > stream.index.completed_count &&
        complete_stream_index(inst, stream) != result::ok) {
        return settling::failure;
    }
    return timed(stream, unit) ? settling::settled : settling::need_data;
}

}  // namespace mxf
