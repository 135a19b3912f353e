// scan_essence: the sequential scan of the essence that the index table
// segments do not cover.
#include <algorithm>
#include <utility>
#include <vector>

#include "io/file_reader.h"
#include "index/external_index.h"
#include "index/index_build.h"
#include "index/index_segments.h"
#include "index/partition_walks.h"
#include "index/picture_scanning.h"
#include "index/walk_elements.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

bool is_partition_pack(key_kind kind) { return kind >= key_header_partition && kind <= key_generic_stream_partition; }

// Units an element holds: an XDCAM proxy element carries a field rate's
// worth of units, other essence one unit per element.
uint64_t units_per_element(const stream_record& stream) {
    if (stream.xdcam_proxy && stream.proxy_field_rate > 0) return uint64_t(stream.proxy_field_rate);
    return 1;
}

// The furthest file offset the body's segments cover, up to the first
// segment whose essence could not be located.
uint64_t indexed_end(const body_info& body) {
    uint64_t furthest = 0;
    if (!body.index) return furthest;
    for (const auto& segment : body.index->segments) {
        if (segment->ends_indexed_range) break;
        const partition_info* partition = segment->essence_partition ? segment->essence_partition : segment->partition;
        if (!partition) continue;
        furthest = std::max(furthest, partition->fields.this_partition);
        furthest = std::max(furthest, file_offset_in_partition(*partition, segment->last_stream_offset));
    }
    return furthest;
}

// Where the scan has to start for the stream. Its index is built from the
// index tables of its bodies when they give its units, so only the essence
// beyond what they cover is needed; otherwise everything is, from the start.
// The walks recorded the stream's elements without gaps up to its last one.
uint64_t start_for(const stream_record& stream, int64_t file_size) {
    uint64_t start = 0;
    if (stream.essence_refs && tables_index_stream(stream)) {
        start = UINT64_MAX;
        for (const auto& ref : stream.essence_refs->items) {
            if (!ref->body) continue;
            start = std::min(start, body_has_index_data(*ref->body) ? indexed_end(*ref->body) : 0);
        }
    }
    if (!stream.element_offsets.empty()) {
        const uint64_t last = stream.element_offsets.back();
        if (last > start && file_size >= 0 && last < uint64_t(file_size)) start = last;
    }
    return start;
}

// What the scan keeps per stream: the offset beyond which its elements are
// recorded (what it holds or its index tables cover lies before) and the
// units of the elements recorded so far.
struct stream_scan {
    stream_record* stream;
    uint64_t start;
    uint64_t count;
};

stream_scan* scan_of(std::vector<stream_scan>& scans, const stream_record* stream) {
    for (auto& s : scans) {
        if (s.stream == stream) return &s;
    }
    return nullptr;
}

// The picture headers of the element just recorded, and, the first time,
// those of the elements the partition walks recorded before it (read in
// stored order, as the order counts of AVC and HEVC need).
void read_pictures(instance& inst, file_reader& reader, stream_record& stream, const klv_key& key) {
    const std::size_t known = stream.element_offsets.size() - 1;
    if (stream.element_pictures.empty()) {
        stream.pictures_from = 0;
        for (std::size_t i = 0; i < known; ++i)
            stream.element_pictures.push_back(read_headers_at(inst, reader, stream, stream.element_offsets[i]));
    }
    if (stream.pictures_from + stream.element_pictures.size() != known) return;
    stream.element_pictures.push_back(read_element_headers(inst, reader, stream, key.length));
}

}  // namespace

result scan_essence(instance& inst, file_reader& reader, file_structure& file) {
    if (!file.partitions || file.partitions->items.empty()) return result::failure;
    const int64_t file_size = reader.file_size;

    // The scan starts at the smallest start a stream needs; each stream
    // records only the elements beyond its own start.
    std::vector<stream_scan> scans;
    uint64_t start = UINT64_MAX;
    for (stream_record* stream : inst.streams) {
        if (stream->file != &file) continue;
        scans.push_back(
            {stream, start_for(*stream, file_size), stream->element_offsets.size() * units_per_element(*stream)});
        start = std::min(start, scans.back().start);
    }
    if (scans.empty()) start = 0;
    if (start != 0 && (file_size < 0 || start >= uint64_t(file_size))) return result::ok;

    result r = set_position(inst, reader, int64_t(start));
    if (r != result::ok) return r;
    if (inst.index_read) {
        r = try_external_index(inst, file);
        if (r != result::unusable) return r;
    }

    const uint16_t limit = inst.settings.scan_limit;
    uint32_t body_sid = body_sid_at(file, start);
    walk_state state;
    for (;;) {
        klv_key key{};
        r = read_klv_key(inst, reader, key);
        if (r != result::ok) return r;
        if (is_partition_pack(key.kind)) {
            if (key.kind == key_footer_partition) file.footer_found = 1;
            r = read_pack_body_sid(inst, reader, key, body_sid);
            if (r != result::ok) return r;
            continue;
        }
        if (key.kind == key_essence_element && uint64_t(key.key_offset) > start) {
            uint32_t& running = state.elements_of(body_sid).count;
            stream_record* stream = find_stream(inst, file, body_sid, key.track_number);
            stream_scan* scan = scan_of(scans, stream);
            // Clip-wrapped essence is addressed by its first byte.
            const uint64_t offset = uint64_t(stream && stream->clip_wrapped ? key.value_offset : key.key_offset);
            if (scan && offset > scan->start) {
                if (!stream->essence_found) {
                    stream->essence_found = 1;
                    stream->element_index = running;
                }
                stream->element_offsets.push_back(offset);
                if (scanned_picture_coding(*stream) != picture_coding::none) read_pictures(inst, reader, *stream, key);
                // The one element holds the whole clip.
                if (stream->clip_wrapped) return result::ok;
                scan->count += units_per_element(*stream);
                if (limit > 0 && scan->count > limit) return result::ok;
            }
            ++running;
        }
        r = skip_value(inst, reader, key);
        if (r != result::ok) return r;
    }
}

}  // namespace mxf
