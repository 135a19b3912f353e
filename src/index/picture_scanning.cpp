#include "index/picture_scanning.h"

#include <algorithm>
#include <memory>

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
        index.entries.push_back(e);
        if (u.temporal_offset != 0) index.reordered = 1;
        if (index.progress_hook) index.progress_hook(index.progress_context, u.offset);
        ++appended;
    }
    return appended;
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

}  // namespace mxf
