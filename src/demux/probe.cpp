#include "demux/probe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "demux/decoder_config.h"
#include "demux/parser.h"
#include "demux/pull_handler.h"
#include "demux/seek.h"
#include "demux/unit_records.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// AVC parameter sets may be split over the end of a unit, or come only in
// the next one: the first bytes of a unit and of the next, up to this many
// of each, are searched together.
constexpr std::size_t avc_search_window = 15360;
// A unit is searched whole up to this size (parameter sets lead a unit;
// the bound keeps a damaged length from taking memory).
constexpr std::size_t largest_searched_unit = std::size_t(16) << 20;
constexpr uint32_t progressive_scan = 0x2;
constexpr uint32_t stream_type_avc = 10;
constexpr uint32_t stream_type_data = 20;
constexpr uint32_t probed_types[] = {3, 4, 10, 13, 20, 30, 131, 132};

bool probed(uint32_t type) {
    return std::find(std::begin(probed_types), std::end(probed_types), type) != std::end(probed_types);
}

// ---- The library's own bufstream: pull mode, nothing taken through put_bytes ----

uint32_t takes_nothing(bufstream_tt*, const uint8_t*, uint32_t) { return 0; }
uint32_t pull_mode(bufstream_tt*) { return 0; }
uint32_t not_attached(bufstream_tt*, uint32_t, uint32_t, void*, uint32_t) { return pull_request_refused; }
void release_data(bufstream_tt* bs, int32_t) {
    std::free(bs->private_data);
    bs->private_data = nullptr;
}
void release_bufstream(bufstream_tt* bs) {
    release_data(bs, 0);
    std::free(bs);
}

struct probe_bufstream {
    bufstream_tt* bs = nullptr;
    probe_bufstream() {
        bs = static_cast<bufstream_tt*>(std::calloc(1, sizeof(bufstream_tt)));
        if (!bs) return;
        bs->private_data = std::calloc(1, 4);
        if (!bs->private_data) {
            std::free(bs);
            bs = nullptr;
            return;
        }
        bs->put_bytes = takes_nothing;
        bs->chunk_limit = pull_mode;
        bs->info_call = not_attached;
        bs->done = release_data;
        bs->free = release_bufstream;
    }
    ~probe_bufstream() {
        if (bs) bs->free(bs);
    }
    probe_bufstream(const probe_bufstream&) = delete;
    probe_bufstream& operator=(const probe_bufstream&) = delete;
};

// The probe's stream leaves the parser on every way out of a probe, an
// exception included: the probe's own bufstream goes when the probe ends.
struct detached_on_exit {
    instance& inst;
    mxf_parser& parser;
    int32_t stream_number;
    ~detached_on_exit() { detach_stream(inst, parser, stream_number); }
};

result seek_to_first_unit(instance& inst, mxf_parser& parser) {
    mxfdmux_seek_info seek{};
    seek.seek_flags = MXFDMUX_SEEK_UNITS;
    return seek_parser(inst, parser, seek) == 1 ? result::failure : result::ok;
}

// The next whole unit through the bufstream's pull requests, or as much of
// it as `cap` bytes hold. need_data at the end of the stream.
result next_unit(bufstream_tt* bs, std::vector<uint8_t>& unit, std::size_t cap) {
    unit.clear();
    // An answer without bytes and without the end of the stream means "ask
    // again"; a stream that answers only that is taken to have ended.
    constexpr int empty_answers_allowed = 1000;
    for (int empty = 0;;) {
        unit_info_record record{};
        if (bs->info_call(bs, 0, unit_info_id, &record, sizeof record) != 0) return result::failure;
        if (record.end_of_stream) return result::need_data;
        if (record.piece_size == 0 && !(record.flags & unit_flag_complete) && ++empty > empty_answers_allowed) {
            return result::need_data;
        }
        if (record.piece_size == 0 && (record.flags & unit_flag_complete) && unit.empty()) return result::need_data;
        const auto* bytes = reinterpret_cast<const uint8_t*>(uintptr_t(record.address));
        const std::size_t take = std::min<std::size_t>(record.piece_size, cap - std::min(cap, unit.size()));
        if (bytes && take) unit.insert(unit.end(), bytes, bytes + take);
        if (record.flags & unit_flag_complete) return result::ok;
    }
}

void keep_config(stream_record& stream, const uint8_t* bytes, std::size_t size) {
    size = std::min<std::size_t>(size, decoder_info_capacity);
    std::memset(stream.decoder_info_buffer, 0, decoder_info_capacity);
    std::memcpy(stream.decoder_info_buffer, bytes, size);
    stream.format.decoder_config = stream.decoder_info_buffer;
    stream.format.decoder_config_length = uint16_t(size);
}

// Searches the unit (and for AVC the start of the next one) for the
// stream's configuration.
result search_units(stream_record& stream, bufstream_tt* bs, bool& found) {
    const uint32_t type = stream.format.stream_type;
    std::vector<uint8_t> unit;
    std::vector<uint8_t> next;
    found = false;
    for (bool first = true;; first = false) {
        result r = next_unit(bs, unit, type == stream_type_avc ? largest_searched_unit : decoder_info_capacity * 4);
        // A stream that ends after some units simply has no configuration.
        if (r == result::need_data && !first) return result::ok;
        if (r != result::ok) return r;
        if (type == stream_type_data) return result::ok;  // one unit, no configuration
        std::size_t start = 0, length = 0;
        if (find_decoder_config(type, unit.data(), unit.size(), start, length)) {
            keep_config(stream, unit.data() + start, length);
            found = true;
            return result::ok;
        }
        if (type == stream_type_avc) {
            // The unit's first bytes and the next unit's, searched together.
            r = next_unit(bs, next, avc_search_window);
            if (r != result::ok) return r == result::need_data ? result::ok : r;
            std::vector<uint8_t> both(unit.begin(), unit.begin() + std::min(unit.size(), avc_search_window));
            both.insert(both.end(), next.begin(), next.begin() + std::min(next.size(), avc_search_window));
            if (find_decoder_config(type, both.data(), both.size(), start, length)) {
                keep_config(stream, both.data() + start, length);
                found = true;
                return result::ok;
            }
            if (!stream.index.reordered) return result::ok;  // intra-only: the built-in configurations
        }
    }
}

}  // namespace

result probe_stream(instance& inst, mxf_parser& parser, int32_t stream_number, bufstream_tt* bufstream) {
    stream_record& stream = *inst.streams[std::size_t(stream_number)];
    if (attach_stream(inst, parser, stream_number, bufstream) != result::ok) return result::failure;
    const detached_on_exit attached{inst, parser, stream_number};
    if (seek_to_first_unit(inst, parser) != result::ok) return result::failure;
    bool found = false;
    result r = search_units(stream, bufstream, found);
    if (r != result::ok) return r;
    if (!found && stream.format.stream_type == stream_type_avc && !stream.index.reordered) {
        const bool progressive = (stream.video_block.scan_flags & progressive_scan) != 0;
        byte_span builtin = builtin_avc_config(stream.format.picture_coding, progressive);
        if (builtin.data) {
            keep_config(stream, builtin.data, builtin.size);
            if (stream.decoder_info_size == 0) {
                stream.decoder_info = stream.decoder_info_buffer;
                stream.decoder_info_size = uint32_t(builtin.size);
            }
        }
    }
    seek_to_first_unit(inst, parser);
    return result::ok;
}

result probe_streams(instance& inst, mxf_parser& parser) {
    probe_bufstream own;
    if (!own.bs) return result::failure;
    for (std::size_t i = 0; i < inst.streams.size(); ++i) {
        const int32_t number = int32_t(i);
        stream_record& stream = *inst.streams[i];
        // A stream that has no units (no essence was found for it and it is
        // not indexed) has nothing to probe; the open goes on with the others.
        if (stream.index.entries.empty() && !stream.essence_found && !stream.marked_for_scanning) continue;
        if (attach_stream(inst, parser, number, own.bs) != result::ok) return result::failure;
        result sought;
        {
            const detached_on_exit attached{inst, parser, number};
            sought = seek_to_first_unit(inst, parser);
        }
        if (sought != result::ok) return result::failure;

        const uint32_t type = stream.format.stream_type;
        if (probed(type)) {
            result r = probe_stream(inst, parser, number, own.bs);
            // A stream of a growing file that has no unit yet is waited for;
            // a complete file opens without the stream's configuration.
            if (r == result::need_data && !inst.settings.growing_files) r = result::ok;
            if (r != result::ok) return r;
        } else if (byte_span sound = sound_decoder_config(type); sound.data) {
            keep_config(stream, sound.data, sound.size);
        }
        // What goes before the first unit after a seek is the configuration
        // found, not the whole buffer that holds it; sound units never get one.
        if (stream.decoder_info == stream.decoder_info_buffer) {
            stream.decoder_info_size = stream.is_audio ? 0 : stream.format.decoder_config_length;
        }
    }
    return result::ok;
}

}  // namespace mxf
