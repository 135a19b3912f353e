/*
 * Turns the system items and essence elements met during a walk into the start offsets of
 * partitions and bodies, each stream's place among its body's elements, and lists of element
 * offsets. The two record functions share the walk_state: a system item leaves its key offset
 * there, and later elements measure their distance from it. Elements are matched to streams by
 * BodySID and track number, and counted per body whether or not a stream matches. The completeness
 * checks read the flags set on streams and bodies, and the recording itself uses one to decide
 * when offsets need no longer be gathered.
 */
#include "index/walk_elements.h"

#include "klv/partitions.h"
#include "streams/stream_format.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// D-10 essence identified before the walk as clip-wrapped becomes
// frame-wrapped when a system item shows content packages.
constexpr uint32_t d10_clip_code = 9;
constexpr uint32_t d10_frame_code = 10;

bool of_file(const stream_record& stream, const file_structure& file) { return stream.file == &file; }

// The body's flag decides when there is a body; the stream's is only a fallback, and with neither
// the element counts as frame-wrapped.
bool body_clip_wrapped(const body_info* body, const stream_record* stream) {
    if (body) return body->clip_wrapped != 0;
    return stream && stream->clip_wrapped;
}

// The system item shows that the essence is frame-wrapped after all.
void apply_system_item_mark(instance& inst, file_structure& file) {
    // Cleared first, so that later system items don't repeat the conversion unless the mark is set
    // again.
    file.system_item_mark = 0;
    file.containers.ec_mapping_10_frame = true;
    for (stream_record* stream : inst.streams) {
        if (stream->essence_code == d10_clip_code) {
            stream->essence_code = d10_frame_code;
            stream->index.essence_code = d10_frame_code;
            set_stream_type(*stream);
        }
        stream->clip_wrapped = 0;
        if (!stream->essence_refs) continue;
        for (auto& ref : stream->essence_refs->items) {
            if (ref->body) ref->body->clip_wrapped = 0;
        }
    }
}

}  // namespace

// The reference points into a vector, so a later call that adds a body can invalidate it.
walk_state::body_elements& walk_state::elements_of(uint32_t body_sid) {
    for (auto& b : bodies) {
        if (b.body_sid == body_sid) return b;
    }
    bodies.push_back({body_sid, 0, {}});
    return bodies.back();
}

stream_record* find_stream(const instance& inst, const file_structure& file, uint32_t body_sid, uint32_t track_number) {
    for (stream_record* stream : inst.streams) {
        if (!of_file(*stream, file) || !stream->essence_refs) continue;
        for (const auto& ref : stream->essence_refs->items) {
            if (ref->body_sid == body_sid && ref->track_number == track_number) return stream;
        }
    }
    return nullptr;
}

bool all_essence_found(const instance& inst, const file_structure& file) {
    for (const stream_record* stream : inst.streams) {
        if (of_file(*stream, file) && !stream->essence_found) return false;
    }
    return true;
}

// True when the file has no bodies. Unlike all_streams_indexed, this also waits for bodies that no
// stream refers to.
bool all_bodies_index_complete(const file_structure& file) {
    if (!file.bodies) return true;
    for (const auto& body : file.bodies->items) {
        if (!body->index_complete) return false;
    }
    return true;
}

bool all_streams_indexed(const instance& inst, const file_structure& file) {
    for (const stream_record* stream : inst.streams) {
        if (!of_file(*stream, file)) continue;
        if (!stream->essence_found) return false;
        if (!stream->essence_refs) continue;
        for (const auto& ref : stream->essence_refs->items) {
            if (ref->body && !ref->body->index_complete) return false;
        }
    }
    return true;
}

void record_system_item(instance& inst, file_structure& file, walk_state& state, partition_info& partition,
                        const klv_key& key) {
    uint64_t offset = uint64_t(key.key_offset);
    // Zero means not yet set, so the first offset stays.
    if (partition.essence_start == 0) partition.essence_start = offset;
    partition.has_essence = 1;
    if (body_info* body = find_body(file, partition.fields.body_sid)) {
        if (body->essence_offset == 0) body->essence_offset = offset;
    }
    state.system_item_offset = key.key_offset;
    // Done before the elements that follow are recorded, so that they are already addressed by
    // their keys.
    if (file.system_item_mark) apply_system_item_mark(inst, file);
}

void record_essence_element(const instance& inst, file_structure& file, walk_state& state, partition_info& partition,
                            const klv_key& key) {
    uint32_t body_sid = partition.fields.body_sid;
    body_info* body = find_body(file, body_sid);
    stream_record* stream = find_stream(inst, file, body_sid, key.track_number);
    // Clip-wrapped essence is addressed by its first byte, not by its key.
    uint64_t offset = uint64_t(body_clip_wrapped(body, stream) ? key.value_offset : key.key_offset);

    if (partition.essence_start == 0 && !partition.has_essence) partition.essence_start = uint64_t(key.key_offset);
    if (body) {
        if (body->essence_offset == 0) body->essence_offset = offset;
        if (state.system_item_offset >= 0 && body->element_offset_in_cp == 0 &&
            key.key_offset > state.system_item_offset) {
            body->element_offset_in_cp = uint64_t(key.key_offset - state.system_item_offset);
        }
    }

    walk_state::body_elements& elements = state.elements_of(body_sid);
    // An element before the body's start gets 0 rather than an unsigned wrap-around.
    const uint64_t relative = body && offset >= body->essence_offset ? offset - body->essence_offset : 0;
    // Taken before the stream is marked found, so that the element completing the search still
    // gets its own offset stored.
    const bool searching = !all_essence_found(inst, file);
    if (searching) elements.offsets.push_back(relative);
    if (stream) {
        if (!stream->essence_found) {
            stream->essence_found = 1;
            stream->element_index = elements.count;
            if (body) {
                auto& list = body->element_offsets;
                // Continues where the list ends: with streams at places 0 and 2, the first adds
                // entry 0, the second adds entries 1 and 2.
                for (std::size_t i = list.size(); i <= elements.count && i < elements.offsets.size(); ++i) {
                    list.push_back(elements.offsets[i]);
                }
            }
        }
        // These are absolute file offsets, unlike the relative ones above.
        if (state.record_offsets) stream->element_offsets.push_back(offset);
    }
    if (all_essence_found(inst, file)) elements.offsets.clear();
    ++elements.count;
}

result skip_value(instance& inst, file_reader& reader, const klv_key& key) {
    // A larger length would turn negative in the cast below.
    if (key.length > uint64_t(INT64_MAX)) return result::failure;
    result r = skip_bytes(inst, reader, int64_t(key.length));
    return r == result::need_data ? result::ok : r;
}

int64_t triplet_size(const klv_key& key) {
    // read_klv_key has checked that the value lies within the file.
    return key.value_offset - key.key_offset + int64_t(key.length);
}

}  // namespace mxf
