#include "demux/delivery.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/arith.h"
#include "demux/audio_convert.h"
#include "demux/decoder_config.h"
#include "demux/mapped_pull.h"
#include "demux/parser.h"
#include "core/call_scope.h"
#include "demux/pull_handler.h"
#include "demux/unit_records.h"
#include "index/index_build.h"
#include "index/index_lookup.h"
#include "streams/stream_record.h"
#include "streams/stream_timing.h"

namespace mxf {

namespace {

constexpr uint32_t stream_type_whole_unit = 14;  // delivered from the buffer in one piece
constexpr uint32_t stream_type_jpeg2000 = 25;    // never gets a configuration inserted
constexpr uint32_t stream_type_d10_aes3 = 213;
constexpr uint32_t stream_type_vc3 = 30;
constexpr uint32_t first_audio_type = 201;
constexpr uint32_t last_audio_type = 258;
// A unit the buffer must hold whole, or sound rebuilt in the dc buffer,
// may not be larger than this.
constexpr int64_t largest_whole_unit = 256 * 1024 * 1024;

bool is_audio_type(uint32_t type) { return type >= first_audio_type && type <= last_audio_type; }

// Whether the unit brings its own configuration, judged from the first
// bytes of it at hand. A VC-3 frame always starts with its frame header, so
// the unit's size tells, not the few bytes a small chunk limit or buffer
// lets through.
bool brings_own_config(uint32_t type, const uint8_t* bytes, uint32_t n, int64_t unit_size) {
    if (type == stream_type_vc3) return unit_size >= int64_t(vc3_header_size);
    return has_own_config(type, bytes, n);
}

// The one decision on the decoder configuration, for push and pull mode:
// it goes before the first piece of the first unit after attaching or a
// seek (the entry's flag), never for JPEG 2000, and not when the unit brings
// its own (judged from `bytes`, the first `n` bytes of it at hand). The flag
// is spent at that first piece.
bool config_goes_first(parser_stream& entry, const stream_record& stream, bool first_piece, const uint8_t* bytes,
                       uint32_t n, int64_t unit_size) {
    if (!first_piece || !entry.insert_decoder_config) return false;
    entry.insert_decoder_config = 0;
    const uint32_t type = stream.format.stream_type;
    if (type == stream_type_jpeg2000 || !stream.decoder_info || stream.decoder_info_size == 0) return false;
    return !(checks_own_config(type) && brings_own_config(type, bytes, n, unit_size));
}

// A parser whose delivery failed stays stopped, whatever repositions it.
void stop_parser(mxf_parser& parser) {
    // Both flags matter to others here: the info handler refuses a unit request on either one, and
    // read_error is what tells a failure from the plain end of data after read_whole returned
    // false.
    parser.reader.read_error = 1;
    parser.stopped = 1;
}

uint32_t info_call(parser_stream& entry, uint32_t id, void* record, uint32_t size) {
    bufstream_tt* bs = entry.bufstream;
    // A pull-mode bufstream's info call is the library's own handler, which
    // answers requests: records pushed to it would run a read step from
    // inside a read step.
    if (!bs || !bs->info_call || bs->info_call == pull_info_handler) return info_not_served;
    const host_callback running(*entry.read_by->inst);
    return bs->info_call(bs, 0, id, record, size);
}

// Fails the parser for good when the bufstream does not take every byte.
bool put(mxf_parser& parser, parser_stream& entry, const uint8_t* bytes, uint32_t count, const char* message) {
    if (count == 0) return true;
    bufstream_tt* bs = entry.bufstream;
    uint32_t taken = 0;
    if (bs->put_bytes) {
        const host_callback running(*parser.inst);
        taken = bs->put_bytes(bs, bytes, count);
    }
    if (taken == count) return true;
    stop_parser(parser);
    report_error(*parser.inst, message, int(count));
    return false;
}

constexpr char copy_failed[] = "demux_mxf - send_downstream: Unable to copy %d bytes to stream bufstream";
constexpr char converted_copy_failed[] = "demux_mxf - Unable to copy %d bytes to stream bufstream";

// Grows the entry's dc buffer to `size` bytes; the parser stops for good
// when it cannot.
bool reserve_dc(instance& inst, mxf_parser& parser, parser_stream& entry, int64_t size) {
    // The buffer only grows. What it held is not carried over, so a caller must reserve the full
    // size before filling it, and must fetch its pointers afterwards.
    if (size <= int64_t(entry.dc_capacity)) return true;
    // A size above INT32_MAX never reaches the allocator; it becomes an empty array and takes the
    // same path as a failed allocation.
    owned_array<uint8_t> bigger =
        size <= INT32_MAX ? make_array<uint8_t>(inst, std::size_t(size)) : owned_array<uint8_t>(nullptr, {&inst});
    if (!bigger) {
        report_error(inst, "demux_mxf - Unable to allocate %d bytes for a dc buffer",
                     int(std::min<int64_t>(size, INT32_MAX)));
        stop_parser(parser);
        return false;
    }
    // The previous buffer goes away here, and with it any address into it that a pull delivery
    // handed out earlier.
    entry.dc_buffer = std::move(bigger);
    entry.dc_capacity = uint32_t(size);
    return true;
}

void send_colorimetry(instance& inst, parser_stream& entry, const stream_record& stream) {
    colorimetry_record record = make_colorimetry_record(stream);
    // The bufstream is the caller's code; what it throws must not stop the unit.
    try {
        info_call(entry, colorimetry_info_id, &record, sizeof record);
    } catch (...) {
        report_warning(inst, "Failed to process COLORIMETRY information");
    }
}

// A unit can be delivered before completion timed its entry, or before its
// entry was added at all: a pull-mode parser of a scanned growing file adds
// its own stream's entries as it reads them. It then gets the duration
// completion will give it.
int64_t delivered_unit_duration(const stream_record& stream, uint64_t unit) {
    if (unit < stream.index.timed_count && unit < stream.index.entries.size()) {
        const int64_t d = unit_duration(stream.index, int64_t(unit));
        if (d != 0 || stream.is_audio) return d;
        return stream.unit_duration_27mhz;
    }
    return unit <= SIZE_MAX ? unit_duration_of(stream, std::size_t(unit)) : 0;
}

// Timing (and, in push mode, timecode) records of a unit's first piece.
void send_first_piece_records(instance& inst, mxf_parser& parser, parser_stream& entry, const stream_record& stream,
                              int64_t timestamp, bool with_timecode) {
    timing_record timing =
        make_timing_record(timestamp, delivered_unit_duration(stream, entry.unit_counter), parser.unit_value_length);
    std::memcpy(entry.timing_record, &timing, sizeof timing);
    info_call(entry, timing_info_id, &timing, sizeof timing);
    if (!with_timecode) return;
    unit_timecode_record tc{};
    const uint8_t* stamp = parser.system.present ? parser.system.user_stamp : nullptr;
    if (fill_unit_timecode(inst, stamp, stream.format.frame_rate_code,
                           timecode_count_of_unit(stream, entry.unit_counter), tc) == result::ok) {
        info_call(entry, unit_timecode_info_id, &tc, sizeof tc);
    }
}

void store_timing(parser_stream& entry, const mxf_parser& parser, const stream_record& stream, int64_t timestamp) {
    timing_record timing =
        make_timing_record(timestamp, delivered_unit_duration(stream, entry.unit_counter), parser.unit_value_length);
    std::memcpy(entry.timing_record, &timing, sizeof timing);
}

// What every piece changes in the parser once it went out.
void account_piece(mxf_parser& parser, parser_stream& entry, int64_t payload, bool complete, int64_t timestamp) {
    if (entry.clip_length > 0) {
        entry.clip_remaining = std::max<int64_t>(entry.clip_remaining - payload, 0);
        // A clip read to its end is the end of the data of a parser that reads nothing else.
        if (entry.clip_remaining == 0 && parser.attached.size() == 1) parser.reader.end_of_data = 1;
    }
    if (complete) {
        ++entry.unit_counter;
        entry.last_timestamp = timestamp;
    }
    parser.bytes_to_deliver = std::max<int64_t>(parser.bytes_to_deliver - payload, 0);
}

// ---- Converted sound -------------------------------------------------------------------------

// Reads `count` bytes at the reader's position into `out`; false at the end
// of the data.
bool read_whole(instance& inst, file_reader& reader, uint8_t* out, int64_t count) {
    // A run may be shorter than asked for, hence the loop. Each run is copied before it is
    // consumed, since it points into the reader's buffer.
    int64_t done = 0;
    while (done < count) {
        const uint8_t* bytes = nullptr;
        uint32_t n = 0;
        const uint32_t want = uint32_t(std::min<int64_t>(count - done, UINT32_MAX));
        // An empty run has to end the loop too, or it would never finish. False therefore covers
        // both failure and end of data; callers look at read_error to tell them apart.
        if (buffered_run(inst, reader, want, bytes, n) != result::ok || n == 0) return false;
        std::memcpy(out + done, bytes, n);
        done += n;
        if (consume_run(inst, reader, n) == result::failure) return false;
    }
    return true;
}

// Converts a whole sound unit in one step, so there is no second piece: the record is always
// flagged as first and complete. Size limits are checked before anything is read.
turn_status deliver_converted(instance& inst, mxf_parser& parser, parser_stream& entry, const stream_record& stream,
                              pull_request* pull, int64_t& delivered) {
    const int64_t length = parser.bytes_to_deliver;
    const uint32_t type = stream.format.stream_type;
    std::size_t out_size = 0;
    if (length > largest_whole_unit || !converted_size(type, stream.audio_block.bits_per_sample,
                                                       stream.audio_block.channels, std::size_t(length), out_size)) {
        return turn_status::failed;
    }
    // One reservation holds the input and, behind it, the output. A second one could replace the
    // buffer and lose the input. For 5760 bytes in and 3840 out, 9600 are reserved and the output
    // starts at offset 5760.
    if (!reserve_dc(inst, parser, entry, length + int64_t(out_size))) return turn_status::failed;
    uint8_t* in = entry.dc_buffer.get();
    uint8_t* out = in + length;
    if (!read_whole(inst, parser.reader, in, length)) {
        if (parser.reader.read_error) return turn_status::failed;
        parser.reader.end_of_data = 1;
        return turn_status::end;
    }
    std::size_t written = 0;
    if (!convert_audio(type, stream.audio_block.bits_per_sample, stream.audio_block.channels, in, std::size_t(length),
                       out, out_size, written)) {
        return turn_status::failed;
    }
    entry.dc_size = uint32_t(written);
    const int64_t timestamp = delivery_timestamp(stream, entry.unit_counter);

    unit_info_record record{};
    record.flags = unit_flag_first_piece | unit_flag_complete | unit_flag_pcm;
    record.piece_size = uint32_t(written);
    record.key_offset = uint64_t(parser.unit_key_offset);
    record.value_offset = uint64_t(parser.unit_value_offset);
    record.timestamp = timestamp;
    if (entry.chunk_limit == 0) {
        // Pull mode, asked for or pushed: the bytes are handed out.
        record.address = uint64_t(reinterpret_cast<uintptr_t>(out));
        store_timing(entry, parser, stream, timestamp);
        // A request gets only its unit record, the timing staying in the entry until asked for.
        // Without a request both records are pushed, timing first.
        if (pull) {
            std::memcpy(pull->record, &record, sizeof record);
        } else {
            info_call(entry, timing_info_id, entry.timing_record, sizeof entry.timing_record);
            info_call(entry, unit_info_id, &record, sizeof record);
        }
    } else {
        if (!put(parser, entry, out, uint32_t(written), converted_copy_failed)) return turn_status::failed;
        send_first_piece_records(inst, parser, entry, stream, timestamp, true);
        info_call(entry, unit_info_id, &record, sizeof record);
    }
    // The books are kept in bytes read from the file, not in converted bytes, so the length taken
    // off is that of the input.
    account_piece(parser, entry, length, true, timestamp);
    delivered = length;
    return turn_status::delivered;
}

// ---- Push mode ------------------------------------------------------------------------------

turn_status deliver_push(instance& inst, mxf_parser& parser, parser_stream& entry, const stream_record& stream,
                         bool first_piece, unit_info_record& record, int64_t timestamp, int64_t& delivered) {
    file_reader& reader = parser.reader;
    const uint32_t offer = uint32_t(std::min<int64_t>(entry.chunk_limit, parser.bytes_to_deliver));
    uint32_t inserted = 0;
    uint32_t done = 0;
    bool at_end = false;
    // The configuration is decided on with the unit's first bytes at hand.
    bool decided = !first_piece;
    while (done < offer || !decided) {
        const uint8_t* bytes = nullptr;
        uint32_t n = 0;
        if (done < offer) {
            result r = buffered_run(inst, reader, offer - done, bytes, n);
            if (r == result::failure) return turn_status::failed;
            if (r != result::ok || n == 0) at_end = true;
        }
        if (!decided) {
            decided = true;
            if (config_goes_first(entry, stream, first_piece, bytes, n, parser.bytes_to_deliver)) {
                if (!put(parser, entry, stream.decoder_info, stream.decoder_info_size, copy_failed))
                    return turn_status::failed;
                inserted = stream.decoder_info_size;
            }
        }
        if (at_end || n == 0) break;
        if (!put(parser, entry, bytes, n, copy_failed)) return turn_status::failed;
        done += n;
        if (consume_run(inst, reader, n) == result::failure) return turn_status::failed;
    }
    if (done == 0 && inserted == 0 && at_end) {
        reader.end_of_data = 1;
        return turn_status::end;
    }
    const bool complete = int64_t(done) == parser.bytes_to_deliver;
    if (complete) record.flags |= unit_flag_complete;
    record.piece_size = done + inserted;
    if (first_piece) send_first_piece_records(inst, parser, entry, stream, timestamp, true);
    info_call(entry, unit_info_id, &record, sizeof record);
    account_piece(parser, entry, done, complete, timestamp);
    delivered = int64_t(done) + inserted;
    if (at_end) {
        // The file ends inside the unit.
        reader.end_of_data = 1;
        return turn_status::end;
    }
    return turn_status::delivered;
}

// ---- Pull mode ------------------------------------------------------------------------------

turn_status deliver_pull(instance& inst, mxf_parser& parser, parser_stream& entry, const stream_record& stream,
                         bool first_piece, unit_info_record& record, int64_t timestamp, pull_request* pull,
                         int64_t& delivered) {
    file_reader& reader = parser.reader;
    const uint32_t want = uint32_t(std::min<int64_t>(parser.bytes_to_deliver, UINT32_MAX));
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    result r = want ? buffered_run(inst, reader, want, bytes, n) : result::ok;
    if (r == result::failure) return turn_status::failed;
    if (want && (r != result::ok || n == 0)) {
        reader.end_of_data = 1;
        return turn_status::end;
    }
    const uint8_t* address = bytes;
    uint32_t inserted = 0;
    if (config_goes_first(entry, stream, first_piece, bytes, n, parser.bytes_to_deliver)) {
        // Handed out from the dc buffer: the configuration, then the piece.
        const int64_t size = int64_t(stream.decoder_info_size) + n;
        if (!reserve_dc(inst, parser, entry, size)) return turn_status::failed;
        std::memcpy(entry.dc_buffer.get(), stream.decoder_info, stream.decoder_info_size);
        if (n) std::memcpy(entry.dc_buffer.get() + stream.decoder_info_size, bytes, n);
        entry.dc_size = uint32_t(size);
        address = entry.dc_buffer.get();
        inserted = stream.decoder_info_size;
    }
    parser.step_over = n;
    const bool complete = int64_t(n) == parser.bytes_to_deliver;
    if (complete) record.flags |= unit_flag_complete;
    record.piece_size = n + inserted;
    record.address = uint64_t(reinterpret_cast<uintptr_t>(address));
    if (first_piece) store_timing(entry, parser, stream, timestamp);
    if (pull) {
        std::memcpy(pull->record, &record, sizeof record);
    } else {
        if (first_piece) info_call(entry, timing_info_id, entry.timing_record, sizeof entry.timing_record);
        info_call(entry, unit_info_id, &record, sizeof record);
    }
    account_piece(parser, entry, n, complete, timestamp);
    delivered = int64_t(n) + inserted;
    return turn_status::delivered;
}

}  // namespace

namespace {

turn_status deliver_piece(instance& inst, mxf_parser& parser, parser_stream& entry, bool first_piece,
                          pull_request* pull, int64_t& delivered) {
    delivered = 0;
    const stream_record* stream = stream_of(inst, entry.stream_number);
    if (!entry.bufstream || !stream) return turn_status::failed;
    const uint32_t type = stream->format.stream_type;
    if (inst.settings.convert_units && is_audio_type(type) && has_conversion(type)) {
        return deliver_converted(inst, parser, entry, *stream, pull, delivered);
    }
    if (!pull && !entry.colorimetry_sent && stream->is_video) {
        entry.colorimetry_sent = 1;
        send_colorimetry(inst, entry, *stream);
    }

    unit_info_record record{};
    if (first_piece) record.flags = unit_flag_first_piece;
    record.key_offset = uint64_t(parser.unit_key_offset);
    record.value_offset = uint64_t(parser.unit_value_offset);
    uint8_t header[d10_aes3_header_size];
    const uint8_t* captured = nullptr;
    if (type == stream_type_d10_aes3 && first_piece && !inst.settings.keep_unit_header) {
        if (parser.bytes_to_deliver < int64_t(d10_aes3_header_size)) return turn_status::failed;
        if (!read_whole(inst, parser.reader, header, d10_aes3_header_size)) {
            return parser.reader.read_error ? turn_status::failed : turn_status::end;
        }
        parser.bytes_to_deliver -= d10_aes3_header_size;
        captured = header;
    }
    fill_unit_type_fields(record, type, stream->audio_block, parser.unit_value_length, first_piece, captured);
    if (type == stream_type_whole_unit && first_piece && parser.bytes_to_deliver <= largest_whole_unit) {
        const uint32_t size = uint32_t(parser.bytes_to_deliver);
        if (grow_buffer(inst, parser.reader, size + smallest_buffer_size) != result::ok) return turn_status::failed;
        const uint8_t* bytes = nullptr;
        uint32_t n = 0;
        if (buffered_run(inst, parser.reader, size, bytes, n) == result::failure) return turn_status::failed;
    }
    const int64_t timestamp = delivery_timestamp(*stream, entry.unit_counter);
    record.timestamp = timestamp;
    if (entry.chunk_limit > 0) {
        return deliver_push(inst, parser, entry, *stream, first_piece, record, timestamp, delivered);
    }
    return deliver_pull(inst, parser, entry, *stream, first_piece, record, timestamp, pull, delivered);
}

}  // namespace

turn_status send_downstream(instance& inst, mxf_parser& parser, parser_stream& entry, bool first_piece,
                            pull_request* pull, int64_t& delivered) {
    const turn_status status = deliver_piece(inst, parser, entry, first_piece, pull, delivered);
    // Whatever failed, the unit cannot be delivered again from where it
    // stands: the parser stops for good.
    if (status == turn_status::failed) stop_parser(parser);
    return status;
}

// ---- The info handler of pull-mode bufstreams ----------------------------------------------------

namespace {

uint32_t answer_unit_request(parser_stream& entry, uint32_t offset, uint8_t* record) {
    mxf_parser& parser = *entry.read_by;
    instance& inst = *parser.inst;
    std::memset(record, 0, sizeof(unit_info_record));
    int32_t r;
    if (parser.sleeping) {
        report_error(inst, "demux_mxf - Sleep mode is active");
        r = step_failed;
    } else if (parser.reader.read_error || group_stopped(parser)) {
        r = step_failed;
    } else {
        map_for_pull(inst, parser);
        pull_request request{&entry, record};
        r = read_step_waiting(inst, parser, &request);
    }
    // (The wait never answers step_retry: a file that may still grow is at
    // its end for this request once the wait is over.)
    if (r == step_end) {
        std::memset(record, 0, sizeof(unit_info_record));
        reinterpret_cast<unit_info_record*>(record)->end_of_stream = 1;
        return 0;
    }
    if (r < 0) return info_not_served;
    unit_info_record unit;
    std::memcpy(&unit, record, sizeof unit);
    if (offset != 0 && (unit.flags & unit_flag_first_piece)) {
        timing_record stored;
        std::memcpy(&stored, entry.timing_record, sizeof stored);
        const int64_t duration = stored.end > stored.start ? sub_saturated(stored.end, stored.start) : 0;
        timing_record rebuilt = make_timing_record(unit.timestamp, duration, stored.value_length);
        std::memcpy(entry.timing_record, &rebuilt, sizeof rebuilt);
    }
    return 0;
}

}  // namespace

uint32_t pull_info_handler(bufstream_tt* bufstream, uint32_t offset, uint32_t info_id, void* record,
                           uint32_t record_size) {
    // Called by the caller's code: nothing may escape into it.
    try {
        parser_stream* entry = bufstream ? static_cast<parser_stream*>(bufstream->info_context) : nullptr;
        if (!entry || !entry->read_by) return pull_request_refused;
        // A request made from one of the host's callbacks would read the
        // file under the call that made the callback.
        if (refuse_inside_callback(*entry->read_by->inst, "demux_mxf")) return pull_request_refused;
        switch (info_id) {
        case unit_info_id:
            if (record_size != sizeof(unit_info_record)) return 0;
            if (!record) return pull_request_refused;
            return answer_unit_request(*entry, offset, static_cast<uint8_t*>(record));
        case timing_info_id:
            if (record_size != sizeof(timing_record) || !record) return pull_request_refused;
            std::memcpy(record, entry->timing_record, sizeof(timing_record));
            return 0;
        case colorimetry_request_id: {
            if (record_size != sizeof(colorimetry_record) || !record) return pull_request_refused;
            const stream_record* stream = stream_of(*entry->read_by->inst, entry->stream_number);
            if (!stream || !stream->is_video || !stream->colour_info_present) return pull_request_refused;
            colorimetry_record codes;
            std::memcpy(&codes, record, sizeof codes);
            fill_colour_codes(*stream, codes);
            std::memcpy(record, &codes, sizeof codes);
            return 0;
        }
        default:
            return pull_request_refused;
        }
    } catch (...) {
        return pull_request_refused;
    }
}

}  // namespace mxf
