// scan_essence: the sequential scan of the essence that the index table
// segments do not cover.
#include <algorithm>
#include <utility>
#include <vector>

#include "demux/parser.h"
#include "index/external_index.h"
#include "index/index_segments.h"
#include "index/partition_walks.h"
#include "index/walk_elements.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// BodySID lies at bytes 60 to 63 of a partition pack's value.
constexpr int64_t body_sid_at = 60;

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

// Where the index tables stop covering the essence of every body.
uint64_t indexed_range_end(const file_structure& file) {
    if (!file.bodies || file.bodies->items.empty()) return 0;
    uint64_t start = UINT64_MAX;
    for (const auto& body : file.bodies->items) start = std::min(start, indexed_end(*body));
    return start;
}

// The BodySID of the partition that holds `offset`.
uint32_t body_sid_at_offset(const file_structure& file, uint64_t offset) {
    uint32_t body_sid = 0;
    uint64_t best = 0;
    for (const auto& p : file.partitions->items) {
        uint64_t at = p->fields.this_partition;
        if (at <= offset && at >= best) {
            best = at;
            body_sid = p->fields.body_sid;
        }
    }
    return body_sid;
}

// The pack's BodySID, for the elements that follow it.
result read_pack_body_sid(instance& inst, file_reader& reader, const klv_key& key, uint32_t& body_sid) {
    if (key.length < uint64_t(body_sid_at + 4)) return skip_value(inst, reader, key);
    result r = skip_bytes(inst, reader, body_sid_at);
    if (r == result::failure) return r;
    body_sid = read_bits(inst, reader, 32);
    if (reader.read_error) return result::failure;
    r = skip_bytes(inst, reader, int64_t(key.length) - body_sid_at - 4);
    return r == result::need_data ? result::ok : r;
}

struct element_count {
    stream_record* stream;
    uint64_t count;
};

uint64_t& count_of(std::vector<element_count>& counts, stream_record* stream) {
    for (auto& c : counts) {
        if (c.stream == stream) return c.count;
    }
    counts.push_back({stream, 0});
    return counts.back().count;
}

}  // namespace

result scan_essence(instance& inst, mxf_parser& parser, file_structure& file) {
    if (!file.partitions || file.partitions->items.empty()) return result::failure;
    file_reader& reader = parser.reader;
    const int64_t file_size = reader.file_size;

    uint64_t start = indexed_range_end(file);
    std::vector<element_count> counts;
    for (stream_record* stream : inst.streams) {
        if (stream->file != &file || stream->element_offsets.empty()) continue;
        counts.push_back({stream, stream->element_offsets.size() * units_per_element(*stream)});
        uint64_t last = stream->element_offsets.back();
        if (last > start && file_size >= 0 && last < uint64_t(file_size)) start = last;
    }
    if (start != 0 && (file_size < 0 || start >= uint64_t(file_size))) return result::ok;

    result r = set_position(inst, reader, int64_t(start));
    if (r != result::ok) return r;
    if (inst.index_read) {
        r = try_external_index(inst, file);
        if (r != result::unusable) return r;
    }

    const uint16_t limit = inst.settings.scan_limit;
    uint32_t body_sid = body_sid_at_offset(file, start);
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
            if (stream) {
                if (!stream->essence_found) {
                    stream->essence_found = 1;
                    stream->element_index = running;
                }
                if (stream->clip_wrapped) {
                    // The one element holds the whole clip.
                    stream->element_offsets.push_back(uint64_t(key.value_offset));
                    return result::ok;
                }
                stream->element_offsets.push_back(uint64_t(key.key_offset));
                uint64_t& count = count_of(counts, stream);
                count += units_per_element(*stream);
                if (limit > 0 && count > limit) return result::ok;
            }
            ++running;
        }
        r = skip_value(inst, reader, key);
        if (r != result::ok) return r;
    }
}

}  // namespace mxf
