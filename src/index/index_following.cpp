#include "index/index_following.h"

#include <vector>

#include "core/arith.h"
#include "index/index_build.h"
#include "index/index_segments.h"
#include "index/picture_scanning.h"
#include "index/scanning.h"
#include "index/walk_elements.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// The streams a completion or a new segment applies to: every stream of
// the file when one reader walks the interleaved body, else the pushed one.
std::vector<stream_record*> affected_streams(const instance& inst, stream_record& stream, bool by_reposition) {
    std::vector<stream_record*> out;
    const bool only_this = by_reposition ? inst.op_needs_reposition != 0 : inst.operational_pattern != op_1a;
    if (only_this) {
        out.push_back(&stream);
        return out;
    }
    for (stream_record* s : inst.streams) {
        if (s->file == stream.file) out.push_back(s);
    }
    return out;
}

// Takes the last partition in list order that starts at or before the offset. With starts 0, 1000
// and 5000, offset 1200 gives 1. An empty list, or an offset before every start, gives 0.
uint32_t partition_index_at(const file_structure& file, int64_t offset) {
    uint32_t index = 0;
    const auto& list = file.partitions->items;
    for (uint32_t i = 0; i < list.size(); ++i) {
        if (int64_t(list[i]->fields.this_partition) <= offset) index = i;
    }
    return index;
}

partition_info* known_partition(file_structure& file, uint64_t offset) {
    for (auto& p : file.partitions->items) {
        if (p->fields.this_partition == offset) return p.get();
    }
    return nullptr;
}

// A footer without an index: what was scanned is all there is.
result complete_followed_indexes(instance& inst, stream_record& stream) {
    for (stream_record* s : affected_streams(inst, stream, true)) {
        if (s->index.entries.size() > s->index.completed_count) {
            if (complete_stream_index(inst, *s) != result::ok) return result::failure;
        }
        // Cleared even when the stream had no new entries to complete, since no index will come to
        // end its scanning later.
        s->marked_for_scanning = 0;
    }
    for (auto& body : stream.file->bodies->items) body->index_complete = 1;
    return result::ok;
}

// Adds a segment read while following to a stream's index, choosing a mode
// for a stream that has none yet.
result extend_stream_index(instance& inst, stream_record& stream, const index_segment& segment) {
    stream_index& index = stream.index;
    const bool has_entries = !segment.index_entries.empty();
    const bool constant = segment.delta_entry_count != 0 && segment.edit_unit_byte_count != 0;
    if (index.mode == index_mode::none) {
        if (follows_index(stream) && !index.entries.empty()) {
            // Scanning has indexed every element before the segment (the
            // walk that meets it passed them): its entries stand, and the
            // segment's would add the same units a second time.
            index.mode = index_mode::sequential;
        } else if (has_entries) {
            index.mode = index_mode::variable;
        } else if (follows_index(stream)) {
            index.mode = index_mode::sequential;
        } else if (constant) {
            index.mode = index_mode::constant;
        }
    }
    result r = result::ok;
    if (index.mode == index_mode::variable && has_entries) {
        r = add_segment_to_stream_index(inst, stream, segment);
    } else if (index.mode == index_mode::constant && constant) {
        r = add_constant_segment_to_stream_index(inst, stream, segment);
    } else {
        return result::ok;
    }
    if (r != result::ok) return r;
    index.unit_count = int64_t(index.entries.size());
    return complete_stream_index(inst, stream);
}

}  // namespace

bool follows_index(const stream_record& stream) {
    return stream.marked_for_scanning || stream.scan_state == scan_state_sequential;
}

result follow_partition_pack(instance& inst, file_reader& reader, index_following& follow, stream_record& stream,
                             const klv_key& key, bool& footer_followed) {
    footer_followed = false;
    file_structure& file = *stream.file;
    owned<partition_info> partition = make_record<partition_info>(inst);
    if (!partition) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for partition info", sizeof(partition_info));
        return result::failure;
    }
    result r = read_partition_fields(inst, reader, *partition, key.length);
    if (r != result::ok) return r;
    partition->fields.this_partition = uint64_t(key.key_offset);
    const bool footer = key.kind == key_footer_partition;
    partition_info* known = known_partition(file, uint64_t(key.key_offset));
    if (known && !footer) return result::unusable;
    if (!known) {
        partition->partition_number = file.partition_count;
        known = partition.get();
        file.partitions->items.push_back(std::move(partition));
        ++file.partition_count;
    }
    if (!footer) return result::ok;

    file.footer_found = 1;
    footer_followed = true;
    // No essence follows the footer partition: the scanned pictures that
    // wait for an anchor are settled with what there is.
    for (stream_record* s : affected_streams(inst, stream, true)) {
        bool appended = false;
        if (settle_last_pictures(inst, *s, appended) != result::ok) return result::failure;
    }
    follow.following = 1;
    follow.expected_bytes = 0;
    if (known->fields.index_byte_count > 0) {
        follow.expecting_segment = 1;
        follow.expected_bytes = clamp_to_int64(known->fields.index_byte_count);
        return result::ok;
    }
    return complete_followed_indexes(inst, stream);
}

void follow_fill(index_following& follow, const klv_key& key) {
    // `footer_seen`: a segment of the footer's index has come.
    if (follow.expecting_segment && follow.footer_seen && follow.expected_bytes > 0) {
        follow.expected_bytes = sub_saturated(follow.expected_bytes, triplet_size(key));
    }
}

result follow_index_segment(instance& inst, file_reader& reader, index_following& follow, stream_record& stream,
                            const klv_key& key) {
    file_structure& file = *stream.file;
    const uint32_t partition_index = partition_index_at(file, key.key_offset);
    body_info* stream_body = nullptr;
    if (stream.essence_refs && !stream.essence_refs->items.empty()) stream_body = stream.essence_refs->items[0]->body;
    const std::size_t kept_before = stream_body && stream_body->index ? stream_body->index->segments.size() : 0;

    uint32_t body_sid = 0;
    result r = add_index_segment(inst, reader, file, key.length, partition_index, body_sid);
    if (r == result::failure) return r;
    if (follow.following) {
        follow.expected_bytes = sub_saturated(follow.expected_bytes, triplet_size(key));
        follow.footer_seen = 1;
    }
    // Only a segment of the pushed stream's body that was kept adds entries.
    if (inst.index_loaded || !stream_body || stream_body->body_sid != body_sid || !stream_body->index) {
        return result::ok;
    }
    body_index& bi = *stream_body->index;
    if (bi.segments.size() <= kept_before) return result::ok;
    index_segment& segment = *bi.segments.back();
    for (stream_record* s : affected_streams(inst, stream, false)) {
        if (extend_stream_index(inst, *s, segment) != result::ok) return result::failure;
    }
    // The streams hold the entries now (or scanning holds them); nothing
    // builds from the segment again.
    release_segment_entries(segment);
    bi.expected_units_max = bi.expected_units_min = int64_t(stream.index.entries.size());
    return result::ok;
}

void follow_step_start(instance& inst, index_following& follow, stream_record& stream) {
    if (!stream.marked_for_scanning || !follow.following || !follow.expecting_segment || follow.expected_bytes > 0) {
        return;
    }
    for (stream_record* s : affected_streams(inst, stream, true)) s->marked_for_scanning = 0;
    // Makes the end of scanning happen once per announced index: later steps return early until
    // another footer pack sets it again.
    follow.expecting_segment = 0;
    follow.expected_bytes = 0;
    for (auto& body : stream.file->bodies->items) test_body_index_complete(inst, *stream.file, *body, nullptr);
}

}  // namespace mxf
