// What the push loop, delivery and probing tests share: a bufstream that
// records everything the library hands it, files of the test writer opened
// through mxfDemuxOpen, and the few searches over a file's bytes that give
// the offsets a test expects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/export_frame.h"
#include "demux/unit_records.h"
#include "library_fixture.h"
#include "streams/mxf_file_builder.h"
#include "streams/stream_record.h"
#include "vx_demux_mxf.h"

namespace mxf::test {

namespace fb = file_builder;

inline constexpr int64_t ticks_per_frame = 27000000 / 25;

// The records the library hands out are byte-packed; tests read them
// through these plain copies, whose fields can be bound to references.
struct piece_info {
    uint64_t address = 0;
    uint32_t piece_size = 0;
    uint32_t flags = 0;
    uint64_t key_offset = 0;
    uint64_t value_offset = 0;
    int64_t timestamp = 0;
    uint8_t unit_header[4] = {};  // audio fields, or the D-10 AES3 header
    uint8_t header_captured = 0;
    uint8_t end_of_stream = 0;
    uint32_t value_length = 0;
};

inline piece_info unpacked(const void* record) {
    unit_info_record r;
    std::memcpy(&r, record, sizeof r);
    piece_info p;
    p.address = r.address;
    p.piece_size = r.piece_size;
    p.flags = r.flags;
    p.key_offset = r.key_offset;
    p.value_offset = r.value_offset;
    p.timestamp = r.timestamp;
    std::memcpy(p.unit_header, r.unit_header, sizeof p.unit_header);
    p.header_captured = r.header_captured;
    p.end_of_stream = r.end_of_stream;
    p.value_length = r.value_length;
    return p;
}

struct timing_info {
    int64_t start = 0;
    int64_t end = 0;
    uint32_t value_length = 0;
    uint8_t start_valid = 0;
    bool rest_zero = false;  // every other byte of the record is 0
};

inline timing_info unpacked_timing(const void* record) {
    timing_record r;
    std::memcpy(&r, record, sizeof r);
    timing_info t{r.start, r.end, r.value_length, r.start_valid, r.reserved_20 == 0};
    for (uint8_t b : r.reserved_22) t.rest_zero = t.rest_zero && b == 0;
    return t;
}

struct timecode_info {
    uint32_t hours, minutes, seconds, frames;
};

inline timecode_info unpacked_timecode(const void* record) {
    vx_time_code_t tc;
    std::memcpy(&tc, record, sizeof tc);
    return {tc.hours, tc.minutes, tc.seconds, tc.frames};
}

struct colour_codes {
    uint32_t colour_primaries, transfer_characteristic, matrix_coefficients;
};

inline colour_codes unpacked_colours(const void* record) {
    colorimetry_record r;
    std::memcpy(&r, record, sizeof r);
    return {r.colour_primaries, r.transfer_characteristic, r.matrix_coefficients};
}

// One piece of a unit as a push-mode bufstream receives it: the bytes put
// since the previous unit information record, the records sent before it,
// and the unit information record that closes it.
struct received_piece {
    bytes data;
    std::optional<timing_info> timing;
    std::optional<timecode_info> timecode;
    piece_info info;
};

// A bufstream that records its calls. `limit` is what chunk_limit answers
// (0: pull mode); put_bytes takes `short_by` bytes fewer than offered.
class recording_bufstream {
public:
    explicit recording_bufstream(uint32_t limit = 4096) : limit(limit) {
        bs.put_bytes = put;
        bs.chunk_limit = chunk;
        bs.info_call = info;
        bs.private_data = this;
    }
    recording_bufstream(const recording_bufstream&) = delete;
    recording_bufstream& operator=(const recording_bufstream&) = delete;

    bufstream_tt bs{};
    uint32_t limit;
    uint32_t short_by = 0;

    std::vector<received_piece> pieces;
    std::vector<uint32_t> offered;   // byte count of every put_bytes call
    std::vector<uint32_t> info_ids;  // every info id, in order
    std::vector<colour_codes> colorimetry;
    bytes pending;  // put since the last unit information record
    std::optional<timing_info> pending_timing;
    std::optional<timecode_info> pending_timecode;

    // The whole units received, from the pieces.
    std::vector<bytes> units() const {
        std::vector<bytes> out;
        bool open = false;
        for (const received_piece& p : pieces) {
            if (!open) out.emplace_back();
            out.back().insert(out.back().end(), p.data.begin(), p.data.end());
            open = !(p.info.flags & unit_flag_complete);
        }
        return out;
    }

private:
    static recording_bufstream& self(bufstream_tt* b) { return *static_cast<recording_bufstream*>(b->private_data); }
    static uint32_t put(bufstream_tt* b, const uint8_t* p, uint32_t n) {
        recording_bufstream& r = self(b);
        r.offered.push_back(n);
        const uint32_t taken = n > r.short_by ? n - r.short_by : 0;
        r.pending.insert(r.pending.end(), p, p + taken);
        return taken;
    }
    static uint32_t chunk(bufstream_tt* b) { return self(b).limit; }
    static uint32_t info(bufstream_tt* b, uint32_t, uint32_t id, void* record, uint32_t size) {
        recording_bufstream& r = self(b);
        r.info_ids.push_back(id);
        if (id == timing_info_id && size == sizeof(timing_record)) {
            r.pending_timing = unpacked_timing(record);
        } else if (id == unit_timecode_info_id && size == sizeof(unit_timecode_record)) {
            r.pending_timecode = unpacked_timecode(record);
        } else if (id == colorimetry_info_id && size == sizeof(colorimetry_record)) {
            r.colorimetry.push_back(unpacked_colours(record));
        } else if (id == unit_info_id && size == sizeof(unit_info_record)) {
            received_piece piece;
            piece.data = std::move(r.pending);
            piece.timing = r.pending_timing;
            piece.timecode = r.pending_timecode;
            piece.info = unpacked(record);
            r.pieces.push_back(std::move(piece));
            r.pending.clear();
            r.pending_timing.reset();
            r.pending_timecode.reset();
        }
        return 0;
    }
};

// A unit requested from a pull-mode bufstream: the request's result, the
// record, and a copy of the bytes the record points to.
struct pulled {
    uint32_t result;
    piece_info info;
    bytes data;
};

inline pulled pull(bufstream_tt& bs, uint32_t offset = 0) {
    pulled out{};
    uint8_t record[sizeof(unit_info_record)] = {};
    out.result = bs.info_call(&bs, offset, unit_info_id, record, sizeof record);
    out.info = unpacked(record);
    const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(out.info.address));
    if (p && out.info.piece_size) out.data.assign(p, p + out.info.piece_size);
    return out;
}

// Every unit a pull-mode bufstream can still ask for, whole, and the record
// of each unit's first piece; stops at the end of the stream or a refusal.
struct pulled_units {
    std::vector<bytes> units;
    std::vector<piece_info> firsts;
};

inline pulled_units pull_all(bufstream_tt& bs, int limit = 1000) {
    pulled_units out;
    bool open = false;
    for (int i = 0; i < limit; ++i) {
        pulled u = pull(bs);
        if (u.result != 0 || u.info.end_of_stream) break;
        if (!open) {
            out.units.emplace_back();
            out.firsts.push_back(u.info);
        }
        out.units.back().insert(out.units.back().end(), u.data.begin(), u.data.end());
        open = !(u.info.flags & unit_flag_complete);
    }
    return out;
}

// What a stream delivered: each unit's key offset and bytes, and whether
// its last piece completed it; from a push (the pieces a recording
// bufstream took) or from pull requests.
struct delivered_unit {
    uint64_t key_offset;
    bytes data;
    bool complete;
    bool operator==(const delivered_unit& o) const {
        return key_offset == o.key_offset && data == o.data && complete == o.complete;
    }
};

inline void add_piece(std::vector<delivered_unit>& units, const piece_info& info, const bytes& data) {
    if ((info.flags & unit_flag_first_piece) || units.empty()) units.push_back({info.key_offset, {}, false});
    units.back().data.insert(units.back().data.end(), data.begin(), data.end());
    units.back().complete = (info.flags & unit_flag_complete) != 0;
}

// Up to `limit` pull requests, to the end of the stream or a refusal.
inline std::vector<delivered_unit> pull_units(bufstream_tt& bs, int limit) {
    std::vector<delivered_unit> units;
    for (int i = 0; i < limit; ++i) {
        const pulled u = pull(bs);
        if (u.result != 0 || u.info.end_of_stream) break;
        add_piece(units, u.info, u.data);
    }
    return units;
}

// A file of fixture bytes opened through mxfDemuxOpen, with its parsers.
class opened_file {
public:
    explicit opened_file(const bytes& data, const mxfdmux_settings& settings = {}) : fx(settings), contents(data) {
        file.write(data);
        open_result = mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str());
    }

    mxfdmux_instance& inst() { return fx.inst(); }
    captured_messages& messages() { return fx.messages; }

    uint32_t new_parser(uint32_t buffer_size = 0) {
        mxfdmux_parser_settings settings{};
        settings.file_buffer_size = buffer_size;
        const uint32_t number = mxfDemuxNewParser(&fx.inst(), &settings);
        EXPECT_NE(number, 0u) << fx.messages.all();
        return number;
    }
    void attach(uint32_t parser, int32_t stream, recording_bufstream& sink) {
        mxfdmux_stream_settings settings{stream, &sink.bs};
        ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &settings), 0) << fx.messages.all();
    }
    // A parser reading the given streams, each into its sink.
    uint32_t parser_for(std::initializer_list<std::pair<int32_t, recording_bufstream*>> streams,
                        uint32_t buffer_size = 0) {
        const uint32_t number = new_parser(buffer_size);
        for (const auto& [stream, sink] : streams) attach(number, stream, *sink);
        return number;
    }
    // Push results until the first 0 or -1 (at most `limit` pushes), that
    // result included.
    std::vector<int32_t> push_to_end(uint32_t parser, int limit = 1000) {
        std::vector<int32_t> results;
        for (int i = 0; i < limit; ++i) {
            results.push_back(mxfDemuxPush(&fx.inst(), parser));
            if (results.back() <= 0) break;
        }
        return results;
    }
    mxfdmux_stream_format_tt format(int32_t stream) {
        mxfdmux_stream_format_tt f{};
        EXPECT_EQ(mxfDemuxGetStreamFormat(&fx.inst(), &f, stream), 0) << fx.messages.all();
        return f;
    }
    mxf_parser& parser(uint32_t number) { return *find_parser_by_number(fx.inst(), number); }

    library_fixture fx;
    temp_file file;
    bytes contents;
    int open_result = -1;
};

// The file offset of the n-th occurrence of `pattern` in `data`.
inline uint64_t find_bytes(const bytes& data, const bytes& pattern, std::size_t n = 0) {
    auto at = data.begin();
    for (std::size_t i = 0;; ++i) {
        at = std::search(at, data.end(), pattern.begin(), pattern.end());
        if (at == data.end()) {
            ADD_FAILURE() << "no " << hex_string(pattern) << " #" << n;
            return 0;
        }
        if (i == n) return uint64_t(at - data.begin());
        ++at;
    }
}
inline uint64_t key_offset(const bytes& data, const ul& key, std::size_t n = 0) {
    return find_bytes(data, bytes(key.begin(), key.end()), n);
}

// The length field the writer gives a value of this size.
inline std::size_t length_field_size(std::size_t value_size) { return ber_bytes(value_size).size(); }

// Value bytes whose every byte tells the unit and its place apart.
inline bytes numbered_value(std::size_t size, uint8_t unit) {
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = uint8_t(unit * 37 + i * 7 + (i >> 8));
    return b;
}

// An OP1a file of one essence track (number `track_number`, `descriptor`)
// with a timecode track at 01:00:00:00, whose essence is `elements` as they
// stand, optionally after an index table segment.
inline fb::file_layout one_track_layout(fb::track_kind kind, uint32_t track_number, fb::descriptor descriptor,
                                        std::vector<fb::essence_element> elements,
                                        std::optional<index_table_segment> segment = std::nullopt) {
    fb::file_layout layout;
    layout.essence_containers = {descriptor.essence_container};
    const int64_t duration = int64_t(elements.size());
    fb::package material{true, {}, std::nullopt};
    material.tracks.push_back(fb::timecode_track(1, 90000));
    material.tracks.push_back(fb::essence_track(kind, 2, 0, {{duration, 0, 1, 1}}));
    fb::package source{false, {}, std::move(descriptor)};
    source.tracks.push_back(fb::essence_track(kind, 1, track_number, {{duration}}));
    layout.packages = {material, source};
    layout.containers = {{1, 1, segment ? 1u : 0u}};
    layout.content_packages = 0;
    if (segment) layout.essence.push_back({keys::index_segment, segment->value()});
    for (fb::essence_element& e : elements) layout.essence.push_back(std::move(e));
    return layout;
}

inline std::vector<fb::essence_element> elements_of(uint32_t track_number, const std::vector<bytes>& values) {
    std::vector<fb::essence_element> out;
    for (const bytes& v : values) out.push_back({fb::element_key(track_number), v});
    return out;
}

// The index entries an open of the file builds, stream by stream.
inline std::vector<std::vector<index_entry>> built_indexes(const std::filesystem::path& name) {
    std::vector<std::vector<index_entry>> out;
    library_fixture fx;
    EXPECT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, name.string().c_str()), 0) << fx.messages.all();
    for (const stream_record* s : fx.inst().streams) out.push_back(s->index.entries);
    return out;
}

// A clip-wrapped mono 16-bit wave file of three units of 3,840 bytes, every
// byte telling its place, with a constant-size index table segment.
struct clip_wrapped_sound {
    static constexpr std::size_t unit = 3840;
    bytes clip = bytes(3 * unit);
    bytes data;
    clip_wrapped_sound() {
        index_table_segment segment;
        segment.delta_entries = {{0, 0, 0}};
        segment.edit_unit_byte_count = uint32_t(unit);
        segment.index_duration = 3;
        fb::descriptor d = fb::sound(labels::bwf_clip, 1);
        d.channel_count = 1;
        d.quantization_bits = 16;
        for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = uint8_t(i * 13 + (i >> 9));
        fb::file_layout layout = one_track_layout(fb::track_kind::sound, fb::wave_clip_track_number, d,
                                                  elements_of(fb::wave_clip_track_number, {clip}), segment);
        fb::set_clip_durations(layout, 3);
        data = fb::build(layout);
    }
};

}  // namespace mxf::test
