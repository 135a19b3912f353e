#include "index/partition_walks.h"

#include <algorithm>

#include "core/arith.h"
#include "index/external_index.h"
#include "index/index_segments.h"
#include "index/walk_elements.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

constexpr uint32_t label_prefix = 0x060e2b34u;
// `index_mode` 2: the external index file is only read.
constexpr uint8_t index_mode_read_only = 2;

// A range test: the enumerators from key_header_partition to key_generic_stream_partition must
// stay contiguous and hold partition packs only, or other keys would be read as packs.
bool is_partition_pack(key_kind kind) { return kind >= key_header_partition && kind <= key_generic_stream_partition; }
bool is_system_item(key_kind kind) { return kind == key_system_item_1 || kind == key_system_element; }
// A generic stream partition's BodySID names its stream (SMPTE ST 410), which
// has no essence container data and so no body.
bool needs_body(key_kind kind, uint32_t body_sid) { return body_sid != 0 && kind != key_generic_stream_partition; }

// An instance can hold streams of several files, so the owner is compared before the test runs.
// False when the file has no streams.
bool streams_of_file(const instance& inst, const file_structure& file, bool (*test)(const stream_record&)) {
    for (const stream_record* stream : inst.streams) {
        if (stream->file == &file && test(*stream)) return true;
    }
    return false;
}

// A partition ends where the next one of the list begins, the last one at
// the end of the file.
int64_t partition_end(const file_structure& file, uint64_t offset, int64_t file_size) {
    // The whole list is searched, so its order does not matter. With partitions at 0, 5000 and
    // 9000 in a file of 20000 bytes, offset 5000 gives 9000 and offset 9000 gives 20000.
    int64_t end = file_size;
    for (const auto& p : file.partitions->items) {
        uint64_t at = p->fields.this_partition;
        // Strictly above: the partition itself, or a second entry at the same offset, would
        // otherwise end it where it begins.
        if (at > offset && at < uint64_t(end)) end = int64_t(at);
    }
    return end;
}

// The key at the partition's offset, which must be a partition pack's.
result read_pack_key(instance& inst, file_reader& reader, uint64_t at, klv_key& key) {
    bool found = false;
    // The range is tested before the cast to a signed position, and the window must hold 32 bits
    // before they are peeked at. A wrong prefix is thus rejected without reading a key.
    if (at <= uint64_t(INT64_MAX) && set_position(inst, reader, int64_t(at)) == result::ok &&
        reader.window_bits >= 32 && peek_bits(reader, 32) == label_prefix) {
        result r = read_klv_key(inst, reader, key);
        // Lack of data while reading the key is passed on without a message, unlike a key that is
        // wrong or misplaced.
        if (r == result::need_data) return r;
        // The key must sit exactly at the requested offset; a pack found anywhere else is not
        // taken for this partition's.
        found = r == result::ok && key.key_offset == int64_t(at) && is_partition_pack(key.kind);
    }
    if (!found) {
        report_error(inst, "demux_mxf - Unable to find partition at offset = 0x%08X%08X", uint32_t(at >> 32),
                     uint32_t(at));
        return result::failure;
    }
    return result::ok;
}

// A RIP closes the file's index: the bodies that have segments take what
// they have as complete, unless their segments index fewer units than the
// body's essence references play. The open-time scan then finds the rest.
void complete_indexed_bodies(file_structure& file) {
    for (auto& body : file.bodies->items) {
        const body_index* bi = body->index;
        if (!bi || bi->segments.empty()) continue;
        // An expected count of -1 means no reference gave one, and the body is then accepted as it
        // is. With 250 units expected, a running total of 200 leaves the body incomplete.
        if (bi->expected_units_max > 0 && bi->running_total < bi->expected_units_max) continue;
        body->index_complete = 1;
    }
}

// What was read of a partition, with room for a few more index entries
// than it held, for the next partition's first read.
void note_reach(const file_reader& reader, uint64_t at, walk_state& state) {
    constexpr int64_t room = 512;
    const int64_t read = logical_position(reader) - int64_t(at);
    // For a partition at 1000 left at position 5000 this gives 4000 + 512 = 4512. With nothing
    // read it is 0, which asks for no particular size.
    state.partition_reach = read > 0 ? read + room : 0;
}

// Reads the pack at the partition's offset, refreshes its fields and handles the triplets behind
// it until the partition ends or nothing more is needed from it. With `footer_only`, a pack of
// another kind gives unusable before the record or the file is changed.
result process_partition_in(instance& inst, file_reader& reader, file_structure& file, partition_info& partition,
                            bool footer_only, walk_state& state) {
    const uint64_t at = partition.fields.this_partition;
    klv_key key{};
    // The previous partition's reach sizes only the reads for this pack's key. It is reset before
    // the result is tested, so an error return does not leave it set.
    reader.next_refill_size = uint32_t(std::min<int64_t>(state.partition_reach, UINT32_MAX));
    result r = read_pack_key(inst, reader, at, key);
    reader.next_refill_size = 0;
    if (r != result::ok) return r;
    const bool footer = key.kind == key_footer_partition;
    if (footer_only && !footer) return result::unusable;
    if (footer) file.footer_found = 1;

    r = read_partition_fields(inst, reader, partition, key.length);
    if (r != result::ok) return r;
    // The list keeps the offset the pack was found at.
    partition.fields.this_partition = at;
    partition_fields& fields = partition.fields;
    if (footer && fields.body_sid != 0) {
        report_warning(inst, "demux_mxf - partition #%d is a footer partition but it has non-zero BodySID = %u",
                       int(partition.partition_number), fields.body_sid);
        // With BodySID 0 the footer cannot be picked as the holder of a body's essence, and the
        // loop below may stop once the index is done.
        fields.body_sid = 0;
    } else if (needs_body(key.kind, fields.body_sid) && !find_body(file, fields.body_sid)) {
        report_error(inst, "demux_mxf - Unable to find body by body SID = %d from header of partition #%d",
                     int(fields.body_sid), int(partition.partition_number));
        return result::failure;
    }

    const int64_t end = partition_end(file, at, reader.file_size);
    // Counts down and may go below zero: 1000 bytes less triplets of 600 and 500 leaves 400, then
    // -100, which ends the index.
    int64_t index_bytes = clamp_to_int64(fields.index_byte_count);
    bool segment_seen = false;
    bool index_done = false;
    // Forgets the system item of the partition walked before, whose offset has no meaning here.
    state.system_item_offset = -1;
    while (logical_position(reader) < end) {
        r = read_klv_key(inst, reader, key);
        if (r != result::ok) return r;
        // The loop tests the position before the key is read; this tests where the key was found,
        // so a triplet of the next partition is not handled as part of this one.
        if (key.key_offset >= end) break;
        bool value_read = false;
        switch (key.kind) {
        case key_fill:
            // Fill between the segments of a partition belongs to its index.
            if (segment_seen && fields.index_sid != 0) {
                index_bytes = sub_saturated(index_bytes, triplet_size(key));
                if (index_bytes <= 0 && !footer) index_done = true;
            }
            break;
        case key_system_item_1:
        case key_system_element:
            if (footer) {
                report_warning(inst, "demux_mxf - Found essence data in footer partition");
            } else {
                record_system_item(inst, file, state, partition, key);
            }
            break;
        case key_essence_element:
            if (footer) {
                report_warning(inst, "demux_mxf - Found essence data in footer partition");
                break;
            }
            record_essence_element(inst, file, state, partition, key);
            // The rest of the partition stays unread from here, including any index segments
            // behind this element.
            if (all_essence_found(inst, file)) {
                note_reach(reader, at, state);
                // The IndexSID survives only if the index was already done, for instance because
                // the segments and fill before this element used up IndexByteCount.
                if (!index_done) fields.index_sid = 0;
                // Further partitions are not walked through, so their
                // elements would leave gaps in the streams' lists.
                state.record_offsets = false;
                return result::ok;
            }
            break;
        case key_index_segment: {
            // An empty segment has nothing to read; it is skipped below like an unknown key and is
            // not counted.
            if (key.length == 0) break;
            // Taken off before the call, because add_index_segment expects the count without the
            // segment it is given.
            index_bytes = sub_saturated(index_bytes, triplet_size(key));
            uint32_t body_sid = 0;
            r = add_index_segment(inst, reader, file, key.length, partition.partition_number, body_sid, index_bytes);
            // Only failure ends the walk. An unusable segment has been dropped, its bytes still
            // count, and the next triplet is read as usual.
            if (r == result::failure) return r;
            segment_seen = true;
            // A footer is read on whatever its byte count says, up to the random index pack or the
            // end of the partition.
            if (index_bytes <= 0 && !footer) index_done = true;
            // The parser already stands at the end of the value, so skip_value must not run for
            // this key.
            value_read = true;
            break;
        }
        case key_random_index_pack:
            index_done = true;
            // Not in the footer pass: bodies without an expected count would be marked complete
            // here, and footer_pass could then accept an index that its own segments do not show
            // to be complete.
            if (!footer_only && !all_bodies_index_complete(file)) complete_indexed_bodies(file);
            break;
        default:
            break;
        }
        if (!value_read) {
            r = skip_value(inst, reader, key);
            if (r != result::ok) return r;
        }
        // A partition with essence is walked on after its index, since its elements are still to
        // be recorded.
        if (fields.body_sid == 0 && index_done) break;
    }
    note_reach(reader, at, state);
    return result::ok;
}

// The last partition before the footer that holds essence, when it is the
// only one: its essence starts are then those of its body.
partition_info* sole_body_partition(file_structure& file) {
    auto& list = file.partitions->items;
    partition_info* found = nullptr;
    // The last entry is left out as the footer; writing `i + 1 < size` also keeps an empty list
    // from wrapping. BodySIDs 0, 1, 0 before the footer give the second partition, while 1, 1 give
    // null.
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
        if (list[i]->fields.body_sid == 0) continue;
        if (found) return nullptr;
        found = list[i].get();
    }
    return found;
}

// Footer pass: the footer usually repeats the whole index.
result footer_pass(instance& inst, file_reader& reader, file_structure& file, walk_state& state,
                   partition_info*& processed) {
    // The list must not be empty; walk_partitions returns before this for an empty one.
    partition_info& footer = *file.partitions->items.back();
    result r = process_partition_in(inst, reader, file, footer, true, state);
    if (r != result::ok || !all_bodies_index_complete(file)) {
        // A partial index is dropped, because the main walk would meet the same segments again and
        // refuse them as starts already seen.
        clear_body_indexes(inst, file);
        return result::failure;
    }
    relate_segments_to_partitions(inst, file);
    if (partition_info* last = sole_body_partition(file)) {
        if (process_partition_in(inst, reader, file, *last, false, state) == result::ok) {
            // Handed back so that walk_partitions does not walk this partition a second time. If
            // parsing it fails, the footer's index is still kept and the pass succeeds.
            processed = last;
        } else {
            report_error(inst, "demux_mxf - %s", "Last body partition parsing error");
        }
    }
    return result::ok;
}

// Makes at most one attempt per walk, and only once the essence is found. An unusable external
// index lets the walk go on with the file's own segments; with another result `stop` is set and
// the caller returns that result.
result try_external_once(instance& inst, file_structure& file, walk_state& state, bool& stop) {
    stop = false;
    if (!inst.index_read || state.external_index_tried || !all_essence_found(inst, file)) return result::ok;
    state.external_index_tried = true;
    result r = try_external_index(inst, file);
    if (r == result::unusable) return result::ok;
    stop = true;
    return r;
}

// Sequential walk: where the index of the current partition starts and what
// of the header metadata to jump over.
struct sequential_partition {
    // Owned by the file's list, whose growth moves the owning pointers but not the record. Null
    // until the first partition pack, and triplets before it are merely skipped.
    partition_info* partition = nullptr;
    // File offset of the partition's first index segment key, -1 while none was met.
    int64_t first_segment = -1;
    bool skip_header_metadata = false;
};

// The record joins the list only after its fields are read and its body is found, so a failure
// leaves the list, the count and `current` as they were.
result read_sequential_partition(instance& inst, file_reader& reader, file_structure& file, const klv_key& key,
                                 sequential_partition& current) {
    if (key.kind == key_footer_partition) file.footer_found = 1;
    owned<partition_info> partition = make_record<partition_info>(inst);
    if (!partition) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for partition info", sizeof(partition_info));
        return result::failure;
    }
    result r = read_partition_fields(inst, reader, *partition, key.length);
    if (r != result::ok) return r;
    const partition_fields& fields = partition->fields;
    if (needs_body(key.kind, fields.body_sid) && !find_body(file, fields.body_sid)) {
        report_error(inst, "demux_mxf - Unable to find body by body SID = %d from header of partition #%d",
                     int(fields.body_sid), int(file.partition_count));
        return result::failure;
    }
    // Taken before the count grows, so the number equals the record's place in the list, which
    // add_index_segment needs as its partition index.
    partition->partition_number = file.partition_count;
    current.partition = partition.get();
    current.first_segment = -1;
    // Only a header partition that declares neither essence nor index qualifies, since jumping by
    // HeaderByteCount then passes over nothing the walk wants.
    current.skip_header_metadata = key.kind == key_header_partition && fields.body_sid == 0 && fields.index_sid == 0;
    file.partitions->items.push_back(std::move(partition));
    ++file.partition_count;
    return result::ok;
}

// Handles one triplet and moves the reader past it. Recording a system item or an essence element
// does not consume its value, so those cases run on to skip_value at the end.
result sequential_step(instance& inst, file_reader& reader, file_structure& file, const klv_key& key,
                       sequential_partition& current, walk_state& state) {
    if (is_partition_pack(key.kind)) return read_sequential_partition(inst, reader, file, key, current);
    partition_info* partition = current.partition;
    if (is_system_item(key.kind) && partition) {
        record_system_item(inst, file, state, *partition, key);
    } else if (key.kind == key_essence_element && partition) {
        record_essence_element(inst, file, state, *partition, key);
    } else if (key.kind == key_primer_pack && current.skip_header_metadata) {
        // HeaderByteCount counts from the primer pack's key.
        current.skip_header_metadata = false;
        const uint64_t count = partition->fields.header_byte_count;
        const int64_t value_end = key.value_offset + int64_t(key.length);
        // The count must reach beyond the primer pack itself and must not overflow when added.
        // With the key at 1000 and the value ending at 1500, a count of 8000 jumps to 9000, while
        // 300 is ignored and only the primer pack is skipped.
        if (count > uint64_t(value_end - key.key_offset) && count <= uint64_t(INT64_MAX - key.key_offset)) {
            result r = skip_to(inst, reader, key.key_offset + int64_t(count));
            // Running out of data in a jump is not reported here; the step counts as done, so the
            // walk's own tests still run before the next key is read.
            return r == result::need_data ? result::ok : r;
        }
    } else if (key.kind == key_index_segment && key.length != 0 && partition) {
        if (current.first_segment < 0) current.first_segment = key.key_offset;
        uint32_t body_sid = 0;
        result r = add_index_segment(inst, reader, file, key.length, partition->partition_number, body_sid);
        if (r == result::failure) return r;
        // A complete index needs none of the partition's further segments.
        const body_info* body = find_body(file, body_sid);
        const uint64_t count = partition->fields.index_byte_count;
        // With the first segment at 20000 and IndexByteCount 6000 the index ends at 26000, so a
        // reader at 22000 jumps there. The subtraction keeps the sum from overflowing, and the
        // test below keeps the jump from going backwards.
        if (body && body->index_complete && count <= uint64_t(INT64_MAX - current.first_segment)) {
            int64_t index_end = current.first_segment + int64_t(count);
            if (logical_position(reader) < index_end) {
                r = skip_to(inst, reader, index_end);
                return r == result::need_data ? result::ok : r;
            }
        }
        return result::ok;
    }
    return skip_value(inst, reader, key);
}

// One such stream is enough for walk_file_partitions to leave a growing file as the walk left it,
// with no stream marked for scanning.
bool is_clip_or_element_addressed(const stream_record& stream) {
    return stream.clip_wrapped || stream.xdcam_proxy || stream.wave_0b_audio;
}

}  // namespace

result process_partition(instance& inst, file_reader& reader, file_structure& file, partition_info& partition,
                         bool footer_only) {
    // A fresh state: neither the reach nor the marks of another walk influence a partition
    // processed on its own.
    walk_state state;
    return process_partition_in(inst, reader, file, partition, footer_only, state);
}

result walk_file_sequentially(instance& inst, file_reader& reader, file_structure& file) {
    // The list is built anew and numbering restarts at 0, so pointers to the earlier records must
    // not be used after this.
    file.partitions->items.clear();
    file.partition_count = 0;
    walk_state state;
    sequential_partition current;
    result r = set_position(inst, reader, 0);
    while (r == result::ok) {
        klv_key key{};
        r = read_klv_key(inst, reader, key);
        if (r != result::ok) break;
        r = sequential_step(inst, reader, file, key, current, state);
        if (r != result::ok) break;
        bool stop = false;
        result external = try_external_once(inst, file, state, stop);
        if (stop) return external;
        // Tested after each triplet, so a file with its index near the front is not read to its
        // end.
        if (all_essence_found(inst, file) && all_bodies_index_complete(file)) return result::ok;
    }
    // Running out of data is the normal end of this walk. Without a footer it means truncation,
    // unless the file may still grow; need_data is returned either way and the caller decides.
    if (r == result::need_data && !file.footer_found && !inst.settings.growing_files) {
        report_warning(inst, "demux_mxf - No Footer Partition found. File is truncated.");
        file.truncated = 1;
    }
    return r;
}

result walk_partitions(instance& inst, file_reader& reader, file_structure& file) {
    auto& list = file.partitions->items;
    if (list.empty()) return result::ok;
    walk_state state;
    partition_info* processed = nullptr;
    if (inst.settings.index_mode != index_mode_read_only) {
        // When the footer's index is complete but some stream is still not indexed, the partitions
        // are walked as well.
        if (footer_pass(inst, reader, file, state, processed) == result::ok && all_streams_indexed(inst, file)) {
            return result::ok;
        }
    }
    if (inst.settings.scan_limit > 0) clear_body_indexes(inst, file);

    // Needed because `last_offset` starts at 0, which would otherwise rule out a partition at
    // offset 0.
    bool first = true;
    uint64_t last_offset = 0;
    for (auto& partition : list) {
        const uint64_t at = partition->fields.this_partition;
        // Repeated or backward offsets are passed over: 0, 5000, 5000, 3000, 9000 walks 0, 5000
        // and 9000.
        if (!first && at <= last_offset) continue;
        first = false;
        last_offset = at;
        if (partition.get() == processed) continue;
        result r = process_partition_in(inst, reader, file, *partition, false, state);
        // Lack of data keeps its own result so that the caller can tell it from a damaged file;
        // other results become failure.
        if (r == result::need_data) return r;
        if (r != result::ok) return result::failure;
        bool stop = false;
        result external = try_external_once(inst, file, state, stop);
        if (stop) return external;
        if (all_streams_indexed(inst, file)) return result::ok;
    }
    return result::ok;
}

result walk_file_partitions(instance& inst, file_reader& reader, file_structure& file) {
    const bool growing = inst.settings.growing_files != 0;
    if (file.rip_read) {
        result r = walk_partitions(inst, reader, file);
        if (r != result::ok) return r;
    } else {
        result r = walk_file_sequentially(inst, reader, file);
        // A growing file whose external index is only read reports need_data at once. In the other
        // cases need_data falls through to the footer test below.
        if (growing && inst.settings.index_mode == index_mode_read_only) {
            if (r == result::need_data || r == result::failure) return r;
        } else if (r == result::failure) {
            return r;
        }
    }
    if (file.footer_found || !growing) return result::ok;

    // A growing file without its footer yet: its index tables cannot be
    // complete, so its streams are indexed by scanning while it grows.
    if (streams_of_file(inst, file, is_clip_or_element_addressed)) return result::ok;
    // What the walk gathered is discarded, since scanning is to index the streams instead. Streams
    // of other files in the instance are left alone, and need_data is returned until the essence
    // is found.
    file.partitions->items.clear();
    file.partition_count = 0;
    clear_body_indexes(inst, file);
    for (stream_record* stream : inst.streams) {
        if (stream->file == &file) stream->marked_for_scanning = 1;
    }
    return all_essence_found(inst, file) ? result::ok : result::need_data;
}

}  // namespace mxf
