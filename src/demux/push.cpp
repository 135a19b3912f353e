#include "demux/push.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/arith.h"
#include "demux/delivery.h"
#include "demux/external_follow.h"
#include "demux/growing.h"
#include "demux/mapped_pull.h"
#include "demux/parser.h"
#include "index/external_index.h"
#include "index/index_build.h"
#include "index/index_following.h"
#include "index/index_lookup.h"
#include "index/picture_scanning.h"
#include "index/scanning.h"
#include "index/walk_elements.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "platform/platform.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// A growing file is looked at again in steps of this many milliseconds.
constexpr uint32_t growth_wait_step_ms = 100;
// With the index read from an external index file that the recorder is
// still writing, the demultiplexer stays this many units behind its end.
constexpr uint64_t external_index_lag = 128;
// SMPTE ST 385 system metadata pack: bitmap, rate, type, channel handle,
// continuity count, label, creation and user date/time stamps.
constexpr uint64_t system_pack_size = 1 + 1 + 1 + 2 + 2 + 16 + 17 + 17;
// Pull mode reads through the other streams' elements up to this many
// bytes rather than positioning past them.
constexpr int64_t long_step = 32 * 1024;
// JPEG 2000 elements are delivered at the offset the index gives.
constexpr uint32_t jpeg2000_essence_code = 33;

// Compared by `match_element` with the top byte of an element's track number, so a track number of
// 0x15010500 is looked up here as 0x15. The two lists share no value, so an element is never taken
// for both picture and sound.
constexpr uint8_t picture_item_types[] = {0x15, 0x18, 0x05};
constexpr uint8_t sound_item_types[] = {0x06, 0x16};

// The first attached stream stands for the whole parser: its flags decide the read path and
// whether the index is followed. Null when nothing is attached, which `klv_walk` treats as a
// failure.
stream_record* first_stream(const instance& inst, const mxf_parser& parser) {
    return parser.attached.empty() ? nullptr : stream_of(inst, parser.attached.front()->stream_number);
}

parser_stream* attached_entry(mxf_parser& parser, int32_t stream_number) {
    for (auto& entry : parser.attached) {
        if (entry->stream_number == stream_number) return entry.get();
    }
    return nullptr;
}

// Matching looks at the first essence reference alone, for its track number and BodySID. A stream
// without references gives null and can then be matched only by the single-stream fallback of
// `match_element`.
const essence_ref* first_clip(const stream_record& stream) {
    if (!stream.essence_refs || stream.essence_refs->items.empty()) return nullptr;
    return stream.essence_refs->items.front().get();
}

// `read_path` tests this before `clip_wrapped`, so a stream with one of these flags takes the
// index-addressed path even if it is also clip-wrapped.
bool index_addressed(const stream_record& stream) { return stream.xdcam_proxy || stream.wave_0b_audio; }

// How a parser reads an attached stream: element by element along the walk
// of the file, unit by unit out of one KLV value (clip-wrapped essence), or
// by the index to the element and the place in it (index-addressed).
enum class layout { walked, clip, in_element };

layout layout_of(const stream_record& stream, const parser_stream& entry) {
    if (index_addressed(stream)) return layout::in_element;
    if (entry.clip_length > 0 || stream.clip_wrapped) return layout::clip;
    return layout::walked;
}

layout layout_of(const instance& inst, const parser_stream& entry) {
    const stream_record* stream = stream_of(inst, entry.stream_number);
    return stream ? layout_of(*stream, entry) : layout::walked;
}

// Whether another stream than `entry` read by `parser` is walked element by
// element.
bool walks_others(const instance& inst, const mxf_parser& parser, const parser_stream* entry) {
    for (const auto& e : parser.attached) {
        if (e.get() != entry && e->read_by == &parser && layout_of(inst, *e) == layout::walked) return true;
    }
    return false;
}

// ---- Matching essence elements to attached streams -------------------------------

bool writer_flavour_4(const instance& inst) {
    const file_structure* main = inst.files.empty() ? nullptr : inst.files.front();
    return main && main->metadata && main->metadata->structural.writer_flavours.writer_flavour_4;
}

bool listed(const uint8_t* begin, const uint8_t* end, uint8_t value) { return std::find(begin, end, value) != end; }

// A growing file may gain bodies the open did not see: only the elements
// of the stream's own body are the stream's.
bool in_own_body(const instance& inst, const stream_record& stream, const essence_ref& clip, const klv_key& key) {
    if (!inst.settings.growing_files || !stream.file) return true;
    uint32_t body_sid = 0;
    return !body_sid_at(*stream.file, uint64_t(key.key_offset), body_sid) || body_sid == clip.body_sid;
}

// The attached entry whose stream the element belongs to, or null.
parser_stream* match_element(instance& inst, mxf_parser& parser, const klv_key& key) {
    const uint32_t track = key.track_number;
    const bool ignore_byte_3 = writer_flavour_4(inst);
    for (auto& entry : parser.attached) {
        const stream_record* stream = stream_of(inst, entry->stream_number);
        const essence_ref* clip = stream ? first_clip(*stream) : nullptr;
        if (!clip || !in_own_body(inst, *stream, *clip, key)) continue;
        uint32_t mask = ignore_byte_3 ? 0xFFFF00FFu : 0xFFFFFFFFu;
        if ((track & mask) == (clip->track_number & mask)) return entry.get();
    }
    // Writers that number their elements apart from the tracks: with one
    // picture (or one sound) stream in the file, its elements are its own.
    const uint8_t item_type = uint8_t(track >> 24);
    bool picture =
        listed(std::begin(picture_item_types), std::end(picture_item_types), item_type) && inst.video_stream_count == 1;
    bool sound =
        listed(std::begin(sound_item_types), std::end(sound_item_types), item_type) && inst.audio_stream_count == 1;
    if (!picture && !sound) return nullptr;
    for (auto& entry : parser.attached) {
        const stream_record* stream = stream_of(inst, entry->stream_number);
        if (!stream || !((picture && stream->is_video) || (sound && stream->is_audio))) continue;
        const essence_ref* clip = first_clip(*stream);
        if (!clip || in_own_body(inst, *stream, *clip, key)) return entry.get();
    }
    return nullptr;
}

// ---- The system item ---------------------------------------------------------------

void read_system_pack(instance& inst, mxf_parser& parser, const klv_key& key) {
    // A value shorter than the 57 bytes of the pack is ignored, and the fields of an earlier pack
    // stay in place.
    if (key.length < system_pack_size) return;
    file_reader& reader = parser.reader;
    // The bytes are gathered in a local copy first, so a read error halfway leaves `parser.system`
    // as it was. The reader may stop anywhere inside the value afterwards, which is why both
    // callers go on with `skip_rest`.
    uint8_t pack[system_pack_size];
    if (const uint8_t* buffered = buffered_bytes(reader, uint32_t(system_pack_size))) {
        std::memcpy(pack, buffered, sizeof pack);
    } else {
        for (uint8_t& b : pack) b = uint8_t(read_bits(inst, reader, 8));
        if (reader.read_error) return;
    }
    system_item& sys = parser.system;
    const uint8_t* p = pack;
    sys.metadata_bitmap = p[0];
    sys.content_package_rate = p[1];
    sys.content_package_type = p[2];
    // Two-byte fields are big-endian: bytes 0x12, 0x34 give 0x1234. The label follows at byte 7,
    // the creation stamp at 23 and the user stamp at 40, which ends the pack at 57.
    sys.channel_handle = uint16_t(p[3] << 8 | p[4]);
    sys.continuity_count = uint16_t(p[5] << 8 | p[6]);
    p += 7;
    std::memcpy(sys.label, p, sizeof sys.label);
    p += sizeof sys.label;
    std::memcpy(sys.creation_stamp, p, sizeof sys.creation_stamp);
    p += sizeof sys.creation_stamp;
    std::memcpy(sys.user_stamp, p, sizeof sys.user_stamp);
    sys.present = 1;
}

// Moves to the end of the triplet's value from wherever its reading stopped.
result skip_rest(instance& inst, file_reader& reader, const klv_key& key) {
    const int64_t end = key.value_offset + int64_t(key.length);
    if (logical_position(reader) == end) return result::ok;
    result r = skip_to(inst, reader, end);
    // Running out of data while skipping is no error here: the next key read meets the same end
    // and reports it, with the handling that belongs to the end of the data.
    return r == result::need_data ? result::ok : r;
}

// ---- Index following -----------------------------------------------------------------

void mark_footer_met(instance& inst, mxf_parser& parser) {
    // A footer closes the file for every stream this parser reads, so all of them are marked.
    // `files_complete` later needs the mark on each stream before it lets index following stop.
    for (const auto& entry : parser.attached) {
        if (stream_record* s = stream_of(inst, entry->stream_number)) s->footer_met = 1;
    }
}

// The footer mark is set before the result is checked, so it is kept even if the pack then turns
// out to be a failure. The final skip leaves the reader at the next key however much of the pack
// was read.
result follow_partition(instance& inst, mxf_parser& parser, stream_record& walk_stream, const klv_key& key) {
    bool footer = false;
    result r = follow_partition_pack(inst, parser.reader, parser.index_follow, walk_stream, key, footer);
    if (footer) mark_footer_met(inst, parser);
    if (r == result::failure) return r;
    return skip_rest(inst, parser.reader, key);
}

// The partitions of a growing file written after the open are not in its
// partition list: the walk records the packs it meets, for matching.
result note_walked_partition(instance& inst, file_reader& reader, file_structure& file, const klv_key& key) {
    uint32_t body_sid = 0;
    const result r = read_pack_body_sid(inst, reader, key, body_sid);
    if (r == result::failure) return r;
    try {
        note_partition_met(file, uint64_t(key.key_offset), body_sid);
    } catch (const std::bad_alloc&) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for partition info", sizeof(met_partition));
        return result::failure;
    }
    return r;
}

// ---- New units -------------------------------------------------------------------

// The headers of a scanned long-GOP picture, read before its value is
// delivered or skipped; nothing for other units.
picture_header scanned_headers(instance& inst, file_reader& reader, stream_record& stream, const klv_key& key) {
    if (!follows_index(stream) || scanned_picture_coding(stream) == picture_coding::none) return {};
    return read_element_headers(inst, reader, stream, key.length);
}

void count_scanned_unit(stream_record& stream, uint64_t key_offset, const picture_header& header) {
    const uint64_t added = scanned_picture_coding(stream) != picture_coding::none
                               ? add_scanned_picture(stream, key_offset, header)
                               : uint64_t(add_scanned_unit(stream.index, key_offset, stream.is_video != 0));
    if (added > 0) stream.index.unit_count = std::max<int64_t>(stream.index.unit_count, 0) + int64_t(added);
}

// A scanned long-GOP picture is delivered only once its entry is settled
// and timed: its timestamp never changes afterwards.
bool holds_back(const stream_record& stream) {
    return follows_index(stream) && scanned_picture_coding(stream) != picture_coding::none;
}

struct same_entry_context {
    instance* inst;
    mxf_parser* parser;
    parser_stream* entry;
};

bool same_entry(void* context, const klv_key& key) {
    const same_entry_context& c = *static_cast<const same_entry_context*>(context);
    return match_element(*c.inst, *c.parser, key) == c.entry;
}

// The growing file stopped growing: the scanned pictures that wait for
// their anchor are settled with what there is. True when any were.
bool settle_waiting_pictures(instance& inst, mxf_parser& parser) {
    bool any = false;
    auto settle = [&](const mxf_parser& p) {
        for (const auto& entry : p.attached) {
            stream_record* s = stream_of(inst, entry->stream_number);
            bool appended = false;
            if (s && waiting_pictures(*s) > 0 && settle_last_pictures(inst, *s, appended) == result::ok && appended)
                any = true;
        }
    };
    settle(parser);
    if (parser.children) {
        for (const auto& child : parser.children->items) settle(*child->parser);
    }
    return any;
}

// Outcome of one turn. `delivered` has a meaning only with the status `delivered`, and may be 0
// there: the turn went on but handed out no piece.
struct walk_result {
    turn_status status;
    int64_t delivered;
};

// Makes the unit the parser's current one and delivers its first piece.
walk_result start_unit(instance& inst, mxf_parser& parser, parser_stream& entry, int64_t key_offset,
                       int64_t value_offset, int64_t length, pull_request* pull_record) {
    // A unit the file no longer holds whole (it was cut under the reader) is
    // not started, as the unit a file was cut in before the open is not: the
    // walk stands at its key again, to read it once the file holds it.
    if (!file_still_holds(inst, parser.reader, add_saturated<int64_t>(value_offset, std::max<int64_t>(length, 0)))) {
        if (set_position(inst, parser.reader, key_offset) == result::failure) return {turn_status::failed, 0};
        parser.reader.end_of_data = 1;
        return {turn_status::end, 0};
    }
    parser.current_stream = entry.stream_number;
    parser.bytes_to_deliver = length;
    parser.unit_key_offset = key_offset;
    parser.unit_value_offset = value_offset;
    parser.unit_value_length = uint64_t(length);
    parser.unit_header_pending = 1;
    int64_t delivered = 0;
    turn_status status = send_downstream(inst, parser, entry, true, pull_record, delivered);
    return {status, delivered};
}

// JPEG 2000 elements must lie where the index says: an element met
// elsewhere is either the unit before (it ends at the indexed offset) or
// the reader moves to the indexed element.
result align_to_index(instance& inst, mxf_parser& parser, parser_stream& entry, const stream_record& stream,
                      klv_key& key) {
    const stream_index& index = stream.index;
    const uint64_t count = index.entries.size();
    if (entry.unit_counter >= count) {
        // Past the last entry of a stream whose units are all indexed, an
        // element after the last indexed one is the rest of the last unit
        // (the second codestream of a stereoscopic pair).
        if (entry.unit_counter == count && count > 0 && index.unit_count >= 0 && uint64_t(index.unit_count) <= count &&
            key.key_offset > int64_t(index.entries.back().offset)) {
            --entry.unit_counter;
        }
        return result::ok;
    }
    const int64_t expected = int64_t(index.entries[std::size_t(entry.unit_counter)].offset);
    if (key.key_offset == expected) return result::ok;
    if (key.value_offset + int64_t(key.length) == expected && entry.unit_counter > 0) {
        --entry.unit_counter;
        return result::ok;
    }
    result r = set_position(inst, parser.reader, expected);
    if (r != result::ok) return r;
    r = read_klv_key(inst, parser.reader, key);
    if (r != result::ok) return r;
    return key.kind == key_essence_element ? result::ok : result::unusable;
}

walk_result clip_wrapped_step(instance& inst, mxf_parser& parser, parser_stream& entry, pull_request* pull_record);

// Some writers put all units of a frame-wrapped track in one element and
// index the units inside its value (OP-Atom files of ffmpeg's writer). The
// open reads such a stream as a clip when it built the index; an index that
// came from elsewhere (an external index file) is recognised here, by the
// same test, when the parser meets the element. The stream record stays as
// the open left it: only this attached entry reads the element as a clip.
walk_result read_as_clip(instance& inst, mxf_parser& parser, parser_stream& entry, const klv_key& key,
                         pull_request* pull_record) {
    entry.clip_start = key.value_offset;
    entry.clip_length = int64_t(key.length);
    entry.clip_remaining = entry.clip_length;
    // The other streams' walk goes on after the element.
    if (walks_others(inst, parser, &entry)) {
        parser.walk_position = key.value_offset + int64_t(key.length);
        parser.walk_saved = 1;
    }
    return clip_wrapped_step(inst, parser, entry, pull_record);
}

walk_result deliver_new_unit(instance& inst, mxf_parser& parser, parser_stream& entry, klv_key key,
                             pull_request* pull_record) {
    stream_record& stream = *stream_of(inst, entry.stream_number);
    if (key.length <= uint64_t(INT64_MAX - key.value_offset) &&
        units_inside_value(stream.index, uint64_t(key.value_offset), key.length))
        return read_as_clip(inst, parser, entry, key, pull_record);
    if (stream.essence_code == jpeg2000_essence_code && !stream.marked_for_scanning) {
        result r = align_to_index(inst, parser, entry, stream, key);
        if (r == result::failure) return {turn_status::failed, 0};
        if (r != result::ok) return {turn_status::end, 0};
    }
    const picture_header header = scanned_headers(inst, parser.reader, stream, key);
    if (holds_back(stream)) {
        same_entry_context context{&inst, &parser, &entry};
        const settling s = settle_scanned_unit(inst, parser.reader, stream, entry.unit_counter, key, header,
                                               {same_entry, &context}, inst.settings.growing_files != 0);
        if (s == settling::failure) return {turn_status::failed, 0};
        if (s == settling::need_data) {
            // The key is read again once the file has grown.
            if (set_position(inst, parser.reader, key.key_offset) == result::failure) return {turn_status::failed, 0};
            return {turn_status::end, 0};
        }
    }
    walk_result w = start_unit(inst, parser, entry, key.key_offset, key.value_offset, int64_t(key.length), pull_record);
    entry.last_triplet_size = key.value_offset - key.key_offset + int64_t(key.length);
    if (follows_index(stream)) count_scanned_unit(stream, uint64_t(key.key_offset), header);
    return w;
}

// ---- The KLV walk ------------------------------------------------------------------

enum class walk_mode { deliver, scan };

// An `end_limit` of 0 means no limit.
bool at_limit(const file_reader& reader) { return reader.end_limit && logical_position(reader) >= reader.end_limit; }

walk_result klv_walk(instance& inst, mxf_parser& parser, walk_mode mode, pull_request* pull_record) {
    file_reader& reader = parser.reader;
    stream_record* walk_stream = first_stream(inst, parser);
    if (!walk_stream) return {turn_status::failed, 0};
    for (;;) {
        if (follows_index(*walk_stream)) follow_step_start(inst, parser.index_follow, *walk_stream);
        if (reader.read_error) return {turn_status::failed, 0};
        if (at_limit(reader)) {
            reader.end_of_data = 1;
            return {turn_status::end, 0};
        }
        klv_key key{};
        result r = read_klv_key(inst, reader, key);
        if (r != result::ok) {
            if (r == result::need_data) reader.end_of_data = 1;
            if (write_external_index(inst, reader) != 0) return {turn_status::failed, 0};
            return {r == result::need_data ? turn_status::end : turn_status::failed, 0};
        }
        const bool following = follows_index(*walk_stream);
        switch (key.kind) {
        case key_fill:
            if (following) follow_fill(parser.index_follow, key);
            r = skip_value(inst, reader, key);
            break;
        case key_header_partition:
        case key_body_partition:
        case key_footer_partition:
        case key_generic_stream_partition:
            if (following) {
                r = follow_partition(inst, parser, *walk_stream, key);
            } else if (inst.settings.growing_files && walk_stream->file) {
                r = note_walked_partition(inst, reader, *walk_stream->file, key);
            } else {
                r = skip_value(inst, reader, key);
            }
            break;
        case key_system_item_1:
            // A scan ahead of the delivery (a growing file's new data) must
            // leave the system item of the unit being delivered in place.
            if (mode == walk_mode::deliver) read_system_pack(inst, parser, key);
            r = skip_rest(inst, reader, key);
            break;
        case key_essence_element: {
            parser_stream* entry = match_element(inst, parser, key);
            // A pull-mode request takes the next unit of the stream that
            // asks; hosts pull each stream through a parser of its own. The
            // elements of streams read by their index are theirs to read.
            if (entry && mode == walk_mode::deliver && (!pull_record || entry == pull_record->entry) &&
                layout_of(inst, *entry) == layout::walked) {
                return deliver_new_unit(inst, parser, *entry, key, pull_record);
            }
            if (entry) {
                stream_record& s = *stream_of(inst, entry->stream_number);
                if (follows_index(s))
                    count_scanned_unit(s, uint64_t(key.key_offset), scanned_headers(inst, reader, s, key));
            }
            r = skip_value(inst, reader, key);
            break;
        }
        case key_index_segment:
            if (following) {
                r = follow_index_segment(inst, reader, parser.index_follow, *walk_stream, key);
                if (r != result::failure) r = skip_rest(inst, reader, key);
            } else {
                r = skip_value(inst, reader, key);
            }
            break;
        default:
            r = skip_value(inst, reader, key);
            break;
        }
        if (r == result::failure) return {turn_status::failed, 0};
    }
}

// ---- Clip-wrapped essence ------------------------------------------------------------

walk_result clip_wrapped_step(instance& inst, mxf_parser& parser, parser_stream& entry, pull_request* pull_record) {
    file_reader& reader = parser.reader;
    const stream_record& stream = *stream_of(inst, entry.stream_number);
    if (reader.read_error) return {turn_status::failed, 0};
    const int64_t clip_end = entry.clip_start + std::max<int64_t>(entry.clip_length, 0);
    const auto& entries = stream.index.entries;
    if (entry.unit_counter >= entries.size()) return {turn_status::end, 0};
    const std::size_t k = std::size_t(entry.unit_counter);
    const int64_t start = int64_t(entries[k].offset);
    // The unit runs to the next unit, or to the end of the clip when there is
    // none after it or the index gives the next one no later place.
    int64_t end = clip_end;
    if (k + 1 < entries.size() && int64_t(entries[k + 1].offset) > start)
        end = std::min(clip_end, int64_t(entries[k + 1].offset));
    if (start >= clip_end || start < entry.clip_start || end <= start) return {turn_status::end, 0};
    if (start != logical_position(reader)) {
        if (set_position(inst, reader, start) == result::failure) return {turn_status::failed, 0};
        entry.clip_remaining = clip_end - start;
    }
    return start_unit(inst, parser, entry, entry.clip_start, start, end - start, pull_record);
}

// ---- Index-addressed elements (several units in one element) --------------------

// Delivers unit `entry.unit_counter` from the element the parser stands in.
walk_result deliver_unit_in_element(instance& inst, mxf_parser& parser, parser_stream& entry,
                                    pull_request* pull_record) {
    const stream_index& index = stream_of(inst, entry.stream_number)->index;
    const int64_t element_end = entry.element_value_offset + entry.element_length;
    const int64_t n = int64_t(entry.unit_counter);
    if (n >= int64_t(index.entries.size())) return {turn_status::end, 0};
    int64_t start = entry.element_value_offset + unit_in_element_offset(index, n);
    if (entry.skip_bytes > 0) {
        start = entry.element_value_offset + entry.skip_bytes;
        entry.skip_bytes = 0;
    }
    int64_t end = element_end;
    if (n + 1 < int64_t(index.entries.size()) && unit_offset(index, n + 1) == unit_offset(index, n)) {
        end = std::min(element_end, entry.element_value_offset + unit_in_element_offset(index, n + 1));
    }
    if (start >= element_end || end <= start) {
        entry.pending_bytes = 0;
        return {turn_status::end, 0};
    }
    if (logical_position(parser.reader) != start && skip_to(inst, parser.reader, start) == result::failure) {
        return {turn_status::failed, 0};
    }
    entry.pending_bytes = element_end - end;
    return start_unit(inst, parser, entry, entry.element_key_offset, start, end - start, pull_record);
}

walk_result index_addressed_step(instance& inst, mxf_parser& parser, parser_stream& entry, pull_request* pull_record) {
    file_reader& reader = parser.reader;
    stream_record& stream = *stream_of(inst, entry.stream_number);
    if (entry.pending_bytes > 0) return deliver_unit_in_element(inst, parser, entry, pull_record);
    if (entry.unit_counter >= stream.index.entries.size()) return {turn_status::end, 0};
    const int64_t element = int64_t(unit_offset(stream.index, int64_t(entry.unit_counter)));
    if (logical_position(reader) != element && set_position(inst, reader, element) == result::failure) {
        return {turn_status::failed, 0};
    }
    for (;;) {
        klv_key key{};
        result r = read_klv_key(inst, reader, key);
        if (r != result::ok) {
            if (r == result::need_data) reader.end_of_data = 1;
            return {r == result::need_data ? turn_status::end : turn_status::failed, 0};
        }
        if (key.kind == key_footer_partition && stream.file) stream.file->footer_found = 1;
        if (key.kind == key_system_item_1) read_system_pack(inst, parser, key);
        if (key.kind == key_essence_element && match_element(inst, parser, key) == &entry) {
            if (entry.skip_bytes > int64_t(key.length)) return {turn_status::failed, 0};
            entry.element_key_offset = key.key_offset;
            entry.element_value_offset = key.value_offset;
            entry.element_length = int64_t(key.length);
            entry.pending_bytes = int64_t(key.length);
            return deliver_unit_in_element(inst, parser, entry, pull_record);
        }
        if (skip_rest(inst, reader, key) == result::failure) return {turn_status::failed, 0};
    }
}

// ---- Turns -----------------------------------------------------------------------------

// Where the next unit of an entry read by its index lies; INT64_MAX when
// the entry has no unit left.
int64_t next_unit_place(const stream_record& stream, const parser_stream& entry, layout how) {
    const stream_index& index = stream.index;
    const int64_t n = int64_t(entry.unit_counter);
    if (how == layout::in_element) {
        if (entry.pending_bytes > 0) return entry.element_value_offset + unit_in_element_offset(index, n);
        return n < int64_t(index.entries.size()) ? int64_t(unit_offset(index, n)) : INT64_MAX;
    }
    if (n >= int64_t(index.entries.size())) return INT64_MAX;
    const int64_t at = int64_t(index.entries[std::size_t(n)].offset);
    const int64_t clip_end = entry.clip_start + std::max<int64_t>(entry.clip_length, 0);
    return at >= entry.clip_start && at < clip_end ? at : INT64_MAX;
}

walk_result read_entry(instance& inst, mxf_parser& parser, parser_stream& entry, layout how,
                       pull_request* pull_record) {
    if (how == layout::in_element) return index_addressed_step(inst, parser, entry, pull_record);
    if (how == layout::clip) return clip_wrapped_step(inst, parser, entry, pull_record);
    return klv_walk(inst, parser, walk_mode::deliver, pull_record);
}

// The read path of a push turn. Streams walked element by element share one
// walk of the file; each stream read by its index is read at its own
// places. The turn goes to whichever has its next unit first in the file,
// so that every attached stream gets all of its units.
walk_result push_read_path(instance& inst, mxf_parser& parser) {
    parser_stream* chosen = nullptr;
    int64_t chosen_at = INT64_MAX;
    bool walked = false;
    for (auto& entry : parser.attached) {
        if (entry->read_by != &parser) continue;
        const stream_record* stream = stream_of(inst, entry->stream_number);
        if (!stream) return {turn_status::failed, 0};
        const layout how = layout_of(*stream, *entry);
        if (how == layout::walked) {
            walked = true;
            continue;
        }
        const int64_t at = next_unit_place(*stream, *entry, how);
        if (at < chosen_at) chosen = entry.get(), chosen_at = at;
    }
    if (!chosen) {
        // Only walked streams: the walk alone.
        if (!walked) return {turn_status::end, 0};
        if (parser.walk_saved) {
            parser.walk_saved = 0;
            if (set_position(inst, parser.reader, parser.walk_position) == result::failure)
                return {turn_status::failed, 0};
        }
        if (parser.walk_finished) return {turn_status::end, 0};
        return klv_walk(inst, parser, walk_mode::deliver, nullptr);
    }
    if (walked && !parser.walk_finished) {
        const int64_t walk_at = parser.walk_saved ? parser.walk_position : logical_position(parser.reader);
        if (walk_at <= chosen_at) {
            if (parser.walk_saved) {
                parser.walk_saved = 0;
                if (set_position(inst, parser.reader, walk_at) == result::failure) return {turn_status::failed, 0};
            }
            walk_result w = klv_walk(inst, parser, walk_mode::deliver, nullptr);
            if (w.status != turn_status::end) return w;
            // The walk is over; the streams read by their index go on.
            parser.walk_finished = 1;
            return {turn_status::go_on, 0};
        }
        if (!parser.walk_saved) {
            parser.walk_position = walk_at;
            parser.walk_saved = 1;
        }
    }
    const stream_record& stream = *stream_of(inst, chosen->stream_number);
    walk_result w = read_entry(inst, parser, *chosen, layout_of(stream, *chosen), nullptr);
    // One stream at its end leaves the others going.
    if (w.status == turn_status::end && next_unit_place(stream, *chosen, layout_of(stream, *chosen)) == INT64_MAX) {
        for (auto& entry : parser.attached) {
            if (entry.get() == chosen || entry->read_by != &parser) continue;
            const stream_record* other = stream_of(inst, entry->stream_number);
            const layout how = layout_of(*other, *entry);
            if ((how == layout::walked && !parser.walk_finished) ||
                (how != layout::walked && next_unit_place(*other, *entry, how) != INT64_MAX)) {
                return {turn_status::go_on, 0};
            }
        }
    }
    return w;
}

// A pull-mode request wants the asking stream's next element and nothing
// else. With the stream's index at hand the reader goes straight to the
// element's key, past the other streams' elements without reading their
// values: inside the buffer by moving in it, beyond it by a positioning
// whose refill takes about one element of the stream. A file still being
// indexed or followed is walked as it stands.
result step_to_indexed_unit(instance& inst, mxf_parser& parser, parser_stream& entry) {
    const stream_record* stream = stream_of(inst, entry.stream_number);
    const stream_record* walk_stream = first_stream(inst, parser);
    if (!stream || !walk_stream || inst.settings.growing_files || stream->marked_for_scanning ||
        follows_index(*stream) || follows_index(*walk_stream) || stream->essence_code == jpeg2000_essence_code) {
        return result::ok;
    }
    const auto& entries = stream->index.entries;
    if (entry.unit_counter >= entries.size()) return result::ok;
    const uint64_t offset = entries[std::size_t(entry.unit_counter)].offset;
    file_reader& reader = parser.reader;
    const int64_t at = logical_position(reader);
    if (offset > uint64_t(INT64_MAX) || int64_t(offset) <= at) return result::ok;
    const int64_t target = int64_t(offset);
    // The walk finds a stop position or the end of the file itself.
    if ((reader.end_limit && target >= reader.end_limit) || target >= reader.file_size) return result::ok;
    const file_buffer& buffer = *reader.buffer;
    const bool buffered = buffer.file_position >= 0 && target >= buffer.file_position &&
                          target + 32 <= buffer.file_position + reader.data_end;
    if (buffered) return skip_to(inst, reader, target) == result::failure ? result::failure : result::ok;
    // Copying a short stretch of the other streams' elements costs less
    // than a read of its own: only a long one is stepped over, and the
    // refill after it takes about one element of the stream.
    const int64_t buffered_end = buffer.file_position >= 0 ? buffer.file_position + reader.data_end : at;
    const bool long_one = target - std::max(buffered_end, at) >= long_step;
    if (!long_one) return skip_to(inst, reader, target) == result::failure ? result::failure : result::ok;
    if (entry.last_triplet_size > 0) {
        reader.next_refill_size = uint32_t(std::min<int64_t>(entry.last_triplet_size + 64, UINT32_MAX));
    }
    return set_position(inst, reader, target) == result::failure ? result::failure : result::ok;
}

// The read path of a turn: a pull-mode request reads the stream that asks,
// a push turn every attached stream.
walk_result read_path(instance& inst, mxf_parser& parser, pull_request* pull_record) {
    parser_stream& first = *parser.attached.front();
    if (!stream_of(inst, first.stream_number)) return {turn_status::failed, 0};
    if (!pull_record) return push_read_path(inst, parser);
    parser_stream* target = pull_record->entry;
    if (!target || target->read_by != &parser) target = &first;
    const layout how = layout_of(inst, *target);
    if (how == layout::walked && step_to_indexed_unit(inst, parser, *target) == result::failure)
        return {turn_status::failed, 0};
    return read_entry(inst, parser, *target, how, pull_record);
}

// Pull mode handed out a piece straight from the buffer; the reader moves
// past it only now, when the bytes are no longer needed.
result apply_step_over(instance& inst, mxf_parser& parser) {
    if (!parser.step_over) return result::ok;
    uint32_t n = parser.step_over;
    // Cleared before the reader moves, so the same bytes cannot be stepped over twice. Turns do
    // this before anything else reads, because until then the reader still stands at the piece
    // already handed out.
    parser.step_over = 0;
    return consume_run(inst, parser.reader, n);
}

// The next piece of a unit in progress, when its stream is read by `parser`.
bool continue_unit(instance& inst, mxf_parser& parser, pull_request* pull_record, walk_result& out) {
    // False tells the caller to look for a new unit through `read_path`; true means `out` holds
    // the result of this turn, whatever its status.
    if (parser.bytes_to_deliver <= 0) return false;
    parser_stream* entry = attached_entry(parser, parser.current_stream);
    if (!entry) return false;
    if (pull_record && pull_record->entry != entry) {
        // The unit of another stream is not asked for: the reader moves past it.
        const int64_t rest = parser.bytes_to_deliver;
        // The rest of the unwanted unit is dropped for good, leaving the reader behind it, where
        // the search for the asking stream's next unit can begin.
        parser.bytes_to_deliver = 0;
        skip_bytes(inst, parser.reader, rest);
        return false;
    }
    out.delivered = 0;
    out.status = send_downstream(inst, parser, *entry, false, pull_record, out.delivered);
    return true;
}

bool external_index_lags(const instance& inst, const stream_record& stream, const parser_stream& entry) {
    if (!inst.settings.growing_files || inst.settings.index_mode != 2 || !stream.index.reordered) return false;
    if (stream.index.externally_loaded && stream.index.complete) return false;
    const uint64_t count = stream.index.entries.size();
    // With 500 entries, unit 371 may still be read (371 + 128 = 499) and unit 372 has to wait.
    // With 128 entries or fewer no unit is released.
    return count <= external_index_lag || entry.unit_counter + external_index_lag >= count;
}

// Records whether the parser's walk found the end of its data.
walk_result note_end(mxf_parser& parser, walk_result w) {
    // `walk_ended` is written anew on each turn, so a piece delivered after the file has grown
    // takes back an earlier end.
    parser.walk_ended = w.status == turn_status::end;
    if (parser.walk_ended) parser.reader.end_of_data = 1;
    return w;
}

walk_result single_parser_turn(instance& inst, mxf_parser& parser, pull_request* pull_record) {
    parser_stream& first = *parser.attached.front();
    const stream_record* stream = stream_of(inst, first.stream_number);
    if (!stream) return {turn_status::failed, 0};
    // This end does not pass through `note_end`, so `walk_ended` is not set by it: the parser is
    // waiting for the index, and its walk has not reached the end of the file.
    if (external_index_lags(inst, *stream, first)) {
        parser.reader.end_of_data = 1;
        return {turn_status::end, 0};
    }
    if (apply_step_over(inst, parser) == result::failure) return {turn_status::failed, 0};
    walk_result piece{};
    if (continue_unit(inst, parser, pull_record, piece)) return note_end(parser, piece);
    return note_end(parser, read_path(inst, parser, pull_record));
}

// Order of turns: the parser, then its children in list order, then the
// parser again.
mxf_parser* next_in_rotation(mxf_parser& parser) {
    // With a file of its own the parser takes part in the rotation: parser, child 1, child 2,
    // parser. Without one only the children take turns: child 1, child 2, child 1. Null means no
    // parser can be chosen, and the caller reports an error.
    const bool has_children = parser.children && !parser.children->items.empty();
    auto& children = parser.children;
    mxf_parser* last = parser.last_turn;
    // Three answers are told apart: the following child, null after the last child, and `p` itself
    // when it is not in the list.
    auto child_after = [&](mxf_parser* p) -> mxf_parser* {
        auto& items = children->items;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i]->parser == p) return i + 1 < items.size() ? items[i + 1]->parser : nullptr;
        }
        return p;  // not a child
    };
    if (parser.reader.file_open) {
        if (!has_children) return &parser;
        if (parser.stay) {
            parser.stay = 0;
            if (last) return last;
        }
        if (!last) return &parser;
        // A parser in the middle of a unit keeps the turn, so the pieces of one unit are not mixed
        // with those of another parser.
        if (last->bytes_to_deliver > 0) return last;
        if (last == &parser) return children->items.front()->parser;
        mxf_parser* after = child_after(last);
        if (after == last) return nullptr;  // in neither place
        return after ? after : &parser;
    }
    if (!has_children) return nullptr;
    if (parser.stay) {
        parser.stay = 0;
        if (last) return last;
    }
    if (!last || last == &parser) return children->items.front()->parser;
    if (last->bytes_to_deliver > 0) return last;
    mxf_parser* after = child_after(last);
    if (after == last) return nullptr;
    return after ? after : children->items.front()->parser;
}

// The parser (when it reads a file) and each of its children are at their end.
bool group_at_end(const mxf_parser& parser) {
    // Parsers without an open file are left out, so a group in which no file is open counts as
    // being at its end. `push_parser` therefore rules out a parser that reads nothing before it
    // asks.
    if (parser.reader.file_open && !parser_at_end(parser)) return false;
    if (parser.children) {
        for (const auto& child : parser.children->items) {
            if (child->parser->reader.file_open && !parser_at_end(*child->parser)) return false;
        }
    }
    return true;
}

// The parser of the group whose file is still indexed by scanning: `q`
// when its own is, else (for a push: a pull request ends with its own
// parser) the first of the parser and its children.
mxf_parser* still_scanned(const instance& inst, mxf_parser& parser, mxf_parser& q, bool push) {
    auto scanned = [&](mxf_parser& p) {
        const stream_record* stream = p.reader.file_open ? first_stream(inst, p) : nullptr;
        return stream && stream->marked_for_scanning;
    };
    if (scanned(q)) return &q;
    if (!push) return nullptr;
    if (scanned(parser)) return &parser;
    if (parser.children) {
        for (const auto& child : parser.children->items) {
            if (scanned(*child->parser)) return child->parser;
        }
    }
    return nullptr;
}

walk_result child_parser_turn(instance& inst, mxf_parser& parser, pull_request* pull_record) {
    // A pull-mode request is served by the parser that reads the stream that
    // asks, and that parser's end is the stream's end: a turn of another
    // parser would walk past its units, which no request asked for.
    mxf_parser* q = pull_record && pull_record->entry->read_by ? pull_record->entry->read_by : next_in_rotation(parser);
    if (!q || q->attached.empty()) {
        report_error(inst, "demux_mxf - Couldn't find next parser");
        return {turn_status::failed, 0};
    }
    parser.last_turn = q;
    result r = apply_step_over(inst, *q);
    if (r == result::failure) return {turn_status::failed, 0};
    walk_result piece{};
    if (continue_unit(inst, *q, pull_record, piece)) return note_end(*q, piece);
    walk_result w = note_end(*q, read_path(inst, *q, pull_record));
    // One parser of the rotation at its end leaves the others going. It keeps
    // the next turn, to scan on as its file grows, only once the others are
    // at their end too: before that it would take every turn from them.
    if (w.status == turn_status::end && !pull_record && !group_at_end(parser)) return {turn_status::go_on, 0};
    // The group waits for a file still indexed by scanning: its parser keeps
    // the next turn, whichever parser met its end last.
    if (w.status == turn_status::end) {
        if (mxf_parser* scanned = still_scanned(inst, parser, *q, !pull_record)) {
            parser.last_turn = scanned;
            parser.stay = 1;
        }
    }
    return w;
}

bool every_stream_scanned(const instance& inst) {
    if (inst.streams.empty()) return false;
    for (const stream_record* stream : inst.streams) {
        if (!stream->marked_for_scanning) return false;
    }
    return true;
}

bool reads_nothing(const mxf_parser& parser) {
    return parser.attached.empty() && !(parser.children && !parser.children->items.empty());
}

// Every attached stream of the parser and of its children has met the
// footer partition of its file.
bool files_complete(const instance& inst, const mxf_parser& parser) {
    // Entries without a stream record are passed over, and a parser with nothing attached counts
    // as complete, so a parent that only holds children does not block the result.
    auto complete = [&](const mxf_parser& p) {
        for (const auto& entry : p.attached) {
            const stream_record* s = stream_of(inst, entry->stream_number);
            if (s && !s->footer_met) return false;
        }
        return true;
    };
    if (!complete(parser)) return false;
    if (parser.children) {
        for (const auto& child : parser.children->items) {
            if (!complete(*child->parser)) return false;
        }
    }
    return true;
}

// Growing files: the sizes the file system reports now. External I/O
// announces sizes through mxfDemuxUpdateFilesize instead.
void refresh_sizes(instance& inst, mxf_parser& parser) {
    if (inst.settings.growing_files) update_file_size(inst, parser, 0);
}

}  // namespace

bool parser_at_end(const mxf_parser& parser) {
    // The reader flags the end of the data as soon as its buffer holds the
    // file's last byte; the parser is at its end only once its walk found it.
    return parser.reader.end_of_data && parser.walk_ended && parser.bytes_to_deliver <= 0;
}

int32_t read_step(instance& inst, mxf_parser& parser, pull_request* pull_record) {
    if (reads_nothing(parser)) return step_failed;
    walk_result w = inst.op_needs_reposition ? child_parser_turn(inst, parser, pull_record)
                                             : single_parser_turn(inst, parser, pull_record);
    if (w.status == turn_status::delivered || w.status == turn_status::go_on) {
        if (w.delivered > 0) return int32_t(std::min<int64_t>(w.delivered, INT32_MAX));
        return group_at_end(parser) ? step_end : 1;
    }
    if (w.status != turn_status::end) return step_failed;

    mxf_parser& turn = parser.last_turn ? *parser.last_turn : parser;
    const stream_record* stream = first_stream(inst, turn);
    if (stream && stream->marked_for_scanning) {
        // The file still being scanned may grow: its parser reads on. (The
        // group's other parsers stay at their end, so that it keeps the turn.)
        turn.reader.end_of_data = 0;
        return step_retry;
    }
    // A growing file cut under the reader is waited for as one that stopped
    // growing: its recorder may write it again.
    if (inst.settings.growing_files && cut_under_reader(turn.reader)) {
        turn.reader.end_of_data = 0;
        return step_retry;
    }
    if (turn.index_follow.following) {
        if (!files_complete(inst, parser)) {
            parser.reader.end_of_data = 0;
            return step_retry;
        }
        for (mxf_parser* p : inst.parsers) p->index_follow = index_following{};
    }
    return step_end;
}

int32_t read_step_waiting(instance& inst, mxf_parser& parser, pull_request* pull_record) {
    // A push and a pull request alike start from the file's size now.
    refresh_sizes(inst, parser);
    check_mappings(parser);
    int32_t r = read_step(inst, parser, pull_record);
    if (r != step_retry) return r;
    const uint32_t timeout = inst.settings.growing_files_parse_timeout;
    if (inst.external_io_used || timeout == 0) return step_end;
    for (uint32_t waited = 0; waited < timeout; waited += growth_wait_step_ms) {
        platform::sleep_ms(growth_wait_step_ms);
        refresh_sizes(inst, parser);
        r = read_step(inst, parser, pull_record);
        if (r != step_retry) return r;
    }
    report_info(inst, "demux_mxf - parse stopped due to growing_files_parse_timeout=%i", int(timeout));
    // The last pictures held back are given out now.
    if (settle_waiting_pictures(inst, parser)) {
        r = read_step(inst, parser, pull_record);
        if (r > 0 || r == step_failed) return r;
    }
    return step_end;
}

int32_t push_parser(instance& inst, mxf_parser& parser) {
    if (sleep_active(parser)) {
        report_error(inst, "demux_mxf - Sleep mode is active");
        return step_failed;
    }
    if (parser.reader.read_error || group_stopped(parser)) return step_failed;
    // A parser without streams has no data to be at the end of.
    if (reads_nothing(parser)) return step_failed;
    if (!inst.settings.growing_files && group_at_end(parser)) return step_end;
    return read_step_waiting(inst, parser, nullptr);
}

result scan_klv_walk(instance& inst, mxf_parser& parser) {
    if (parser.attached.empty()) return result::ok;
    walk_result w = klv_walk(inst, parser, walk_mode::scan, nullptr);
    for (const auto& entry : parser.attached) {
        stream_record* s = stream_of(inst, entry->stream_number);
        // Entries beyond `completed_count` were added since the index was last completed. This
        // runs after a failed walk too, so the units found before the failure are still worked in.
        if (s && s->index.entries.size() > s->index.completed_count && complete_stream_index(inst, *s) != result::ok) {
            return result::failure;
        }
        if (s && !s->index.entries.empty()) {
            // The offset of the last known unit, never lowered. `extend_index` resumes there, so
            // the next scan meets that unit's key a second time.
            parser.furthest_position =
                std::max<int64_t>(parser.furthest_position, int64_t(s->index.entries.back().offset));
        }
    }
    return w.status == turn_status::failed ? result::failure : result::ok;
}

result extend_index(instance& inst, mxf_parser& parser, int64_t reach) {
    bool go_on = true;
    if (follow_external_index(inst, parser, go_on) != result::ok) return result::failure;
    if (!go_on || !every_stream_scanned(inst)) return result::ok;
    file_reader& reader = parser.reader;
    if (parser.furthest_position > 0 && reader.file_size <= reach) return result::ok;
    // A sleeping parser has no file to scan; a parser without streams has
    // nothing to index.
    if (parser.attached.empty() || !reader.file_open || !reader.buffer || !reader.buffer->data) return result::ok;

    const int64_t saved = logical_position(reader);
    // The last key met the end of the data: the bytes after it must come
    // from the file, which may hold more now.
    if (reader.reread_key) discard_buffer(reader);
    result r = set_position(inst, reader, parser.furthest_position);
    if (r != result::failure) r = scan_klv_walk(inst, parser);
    const result back = set_position(inst, reader, saved);
    if (r == result::failure || back == result::failure) return result::failure;
    return result::ok;
}

}  // namespace mxf
