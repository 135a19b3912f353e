// Indexes whose entries the open leaves to their first use: what the open
// shows of them (format records, compact copies, unit counts, decoder
// configurations) and what the engine reads once a parser is used (entries,
// pushes, seeks) are what an open that builds every entry gives. An open
// that writes an index file builds every entry and is the reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "demux/engine_fixture.h"
#include "index/index_build.h"
#include "klv/partitions.h"
#include "opened_indexes.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

constexpr uint32_t packages = 3000;
constexpr uint32_t first_segment = 1700;  // the entries of the first segment; the second has the rest
constexpr std::size_t value_size = 24;
// Each element: a 16-byte key, a 1-byte length and its value.
constexpr uint64_t element_size = 16 + 1 + value_size;
constexpr uint64_t package_size = 2 * element_size;

const bytes sequence_header = hex_bytes("00 00 01 b3 16 00 f0 15 ff ff e0 18");
const bytes picture_start = hex_bytes("00 00 01 00");

// A closed GOP of seven pictures in storage order: kind, Temporal Offset,
// Key-Frame Offset.
struct gop_unit {
    uint8_t kind;
    int8_t temporal_offset;
    int8_t key_frame_offset;
};
const gop_unit gop[] = {{1, 0, 0}, {2, -1, 1}, {3, -2, 1}, {3, -3, -2}, {2, -4, 1}, {3, -5, 1}, {3, -6, -2}};

// A picture value of `value_size` bytes: the sequence header in unit
// `header_unit` only.
bytes picture_value(uint32_t k, uint32_t header_unit) {
    bytes v = numbered_value(value_size, uint8_t(k));
    // numbered_value never writes 00 00 01; a picture start in every unit.
    std::copy(picture_start.begin(), picture_start.end(), v.end() - 4);
    if (k == header_unit) std::copy(sequence_header.begin(), sequence_header.end(), v.begin());
    return v;
}

// What the probe takes of the unit with the sequence header: up to the
// next start code.
bytes configuration_in(uint32_t header_unit) {
    const bytes v = picture_value(header_unit, header_unit);
    return bytes(v.begin(), v.end() - 4);
}

index_table_segment segment_of(uint32_t from, uint32_t to) {
    index_table_segment s;
    s.index_start_position = from;
    s.index_duration = to - from;
    s.delta_entries = {{-1, 0, 0}, {0, 0, uint32_t(element_size)}};
    for (uint32_t k = from; k < to; ++k) {
        const gop_unit& g = gop[k % std::size(gop)];
        const uint8_t flags = g.kind == 1 ? 0xc0 : g.kind == 2 ? 0x22 : 0x33;
        s.index_entries.push_back({g.temporal_offset, g.key_frame_offset, flags, k * package_size, {}, {}});
    }
    return s;
}

// OP1a long-GOP MPEG-2 pictures interleaved with sound, indexed by two
// segments before the essence.
bytes long_file(uint32_t header_unit) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, packages);
    layout.containers[0].index_sid = 1;
    layout.content_packages = 0;
    layout.essence.push_back({keys::index_segment, segment_of(0, first_segment).value()});
    layout.essence.push_back({keys::index_segment, segment_of(first_segment, packages).value()});
    for (uint32_t k = 0; k < packages; ++k) {
        layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), picture_value(k, header_unit)});
        layout.essence.push_back({fb::element_key(fb::wave_track_number), numbered_value(value_size, uint8_t(~k))});
    }
    return fb::build(layout);
}

mxfdmux_settings writing_index_file() {
    mxfdmux_settings s{};
    s.index_mode = 1;
    return s;
}

// The file opened with every entry built; its index file goes with it.
struct whole_build : opened_file {
    explicit whole_build(const bytes& data) : opened_file(data, writing_index_file()) {}
    ~whole_build() { std::remove((file.name() + ".idx").c_str()); }
};

bool same_entries(const stream_index& a, const stream_index& b) {
    return a.entries.size() == b.entries.size() &&
           std::memcmp(a.entries.data(), b.entries.data(), a.entries.size() * sizeof(index_entry)) == 0;
}

struct format_summary {
    int64_t duration;
    int64_t indexed_unit_count;
    uint64_t sample_count;
    uint32_t index_entry_count;
    bytes config;
    bool operator==(const format_summary& o) const {
        return duration == o.duration && indexed_unit_count == o.indexed_unit_count && sample_count == o.sample_count &&
               index_entry_count == o.index_entry_count && config == o.config;
    }
};

format_summary summary(opened_file& f, int32_t stream) {
    const mxfdmux_stream_format_tt format = f.format(stream);
    const uint8_t* config = format.decoder_config;
    const uint16_t length = format.decoder_config_length;
    return {format.duration, format.indexed_unit_count, format.sample_count, format.index_entry_count,
            config ? bytes(config, config + length) : bytes{}};
}

std::vector<int64_t> timestamps_of(const recording_bufstream& sink) {
    std::vector<int64_t> out;
    for (const received_piece& p : sink.pieces) out.push_back(p.info.timestamp);
    return out;
}

TEST(DeferredEntries, TheOpenShowsWhatBuildingEveryEntryShows) {
    const bytes data = long_file(0);
    opened_file deferred(data);
    whole_build whole(data);
    ASSERT_EQ(deferred.open_result, 0) << deferred.messages().all();
    ASSERT_EQ(whole.open_result, 0) << whole.messages().all();
    ASSERT_EQ(deferred.inst().streams.size(), 2u);
    EXPECT_TRUE(deferred.messages().errors.empty()) << deferred.messages().all();

    for (int32_t s = 0; s < 2; ++s) {
        const stream_index& index = deferred.inst().streams[std::size_t(s)]->index;
        EXPECT_EQ(index.deferred, 1) << s;
        EXPECT_LT(index.entries.size(), packages) << s;
        EXPECT_EQ(whole.inst().streams[std::size_t(s)]->index.deferred, 0) << s;
        EXPECT_EQ(summary(deferred, s), summary(whole, s)) << s;
    }
    const std::vector<stream_units> shown = opened_indexes(&deferred.inst());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].units.size(), packages);
    for (std::size_t s = 0; s < 2; ++s) EXPECT_EQ(shown[s].units, opened_indexes(&whole.inst())[s].units) << s;
    // The decoder configuration of the first unit.
    const int32_t picture = deferred.inst().streams[0]->is_video ? 0 : 1;
    EXPECT_EQ(summary(deferred, picture).config, configuration_in(0));
}

TEST(DeferredEntries, AParserGetsTheEntriesPushesAndSeeksOfAWholeBuild) {
    const bytes data = long_file(0);
    opened_file deferred(data);
    whole_build whole(data);
    ASSERT_EQ(deferred.open_result, 0) << deferred.messages().all();
    ASSERT_EQ(whole.open_result, 0) << whole.messages().all();

    recording_bufstream deferred_sinks[2], whole_sinks[2];
    const uint32_t p = deferred.parser_for({{0, &deferred_sinks[0]}, {1, &deferred_sinks[1]}});
    const uint32_t q = whole.parser_for({{0, &whole_sinks[0]}, {1, &whole_sinks[1]}});
    for (std::size_t s = 0; s < 2; ++s) {
        const stream_index& built = deferred.inst().streams[s]->index;
        const stream_index& reference = whole.inst().streams[s]->index;
        EXPECT_EQ(built.deferred, 0) << s;
        EXPECT_TRUE(same_entries(built, reference)) << s;
        EXPECT_EQ(built.completed_count, reference.completed_count) << s;
        EXPECT_EQ(built.total_time, reference.total_time) << s;
        EXPECT_EQ(built.unit_count, reference.unit_count) << s;
        EXPECT_EQ(built.reordered, reference.reordered) << s;
    }
    // The index tables kept for the build are released with it.
    for (const auto& body : deferred.inst().files.front()->bodies->items) EXPECT_EQ(body->kept_index, nullptr);
    EXPECT_EQ(opened_indexes(&deferred.inst())[0].units, opened_indexes(&whole.inst())[0].units);

    // A seek far past the entries the open kept, then every unit to the end.
    mxfdmux_seek_info a{}, b{};
    a.seek_flags = b.seek_flags = MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT | MXFDMUX_SEEK_RETURN_TIMESTAMPS;
    a.start_pos = b.start_pos = 2500;
    ASSERT_EQ(mxfDemuxSetPositions(&deferred.inst(), p, &a), 0) << deferred.messages().all();
    ASSERT_EQ(mxfDemuxSetPositions(&whole.inst(), q, &b), 0) << whole.messages().all();
    EXPECT_EQ(+a.key_unit, +b.key_unit);
    EXPECT_EQ(+a.start_pos, +b.start_pos);
    EXPECT_EQ(deferred.push_to_end(p, 10000).back(), 0);
    EXPECT_EQ(whole.push_to_end(q, 10000).back(), 0);
    for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_FALSE(deferred_sinks[s].pieces.empty()) << s;
        EXPECT_EQ(deferred_sinks[s].units(), whole_sinks[s].units()) << s;
        EXPECT_EQ(timestamps_of(deferred_sinks[s]), timestamps_of(whole_sinks[s])) << s;
    }
    EXPECT_TRUE(deferred.messages().errors.empty()) << deferred.messages().all();
}

// The probe reads on past the entries the open kept, as the push does: the
// units of a frame-wrapped stream are found by their keys.
TEST(DeferredEntries, AConfigurationPastTheEntriesKeptIsFound) {
    const bytes data = long_file(2000);
    opened_file deferred(data);
    whole_build whole(data);
    ASSERT_EQ(deferred.open_result, 0) << deferred.messages().all();
    ASSERT_EQ(whole.open_result, 0) << whole.messages().all();
    const int32_t picture = deferred.inst().streams[0]->is_video ? 0 : 1;
    EXPECT_EQ(summary(deferred, picture).config, configuration_in(2000));
    for (int32_t s = 0; s < 2; ++s) EXPECT_EQ(summary(deferred, s), summary(whole, s)) << s;
    // Nothing the probe read stays in the entries the open kept.
    const stream_index& kept = deferred.inst().streams[std::size_t(picture)]->index;
    ASSERT_EQ(kept.deferred, 1);
    const stream_index& reference = whole.inst().streams[std::size_t(picture)]->index;
    ASSERT_LT(kept.entries.size(), reference.entries.size());
    EXPECT_EQ(std::memcmp(kept.entries.data(), reference.entries.data(), 100 * sizeof(index_entry)), 0);
}

// An index file to write needs every entry at the open.
TEST(DeferredEntries, NotWithAnIndexFileToWrite) {
    whole_build f(long_file(0));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    for (const stream_record* s : f.inst().streams) {
        EXPECT_EQ(s->index.deferred, 0);
        EXPECT_EQ(s->index.entries.size(), packages);
    }
}

}  // namespace
}  // namespace mxf::test
