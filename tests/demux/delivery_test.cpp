// Downstream delivery: units in pieces of the bufstream's chunk limit with
// their records, offsets and timestamps; zero-sized units, units larger
// than the parser's buffer and files that end inside a unit; bufstreams
// that take fewer bytes than offered; pull mode through the library's info
// handler; the decoder configuration after a seek; converted sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace mxf::test {
namespace {

constexpr uint32_t picture_track = fb::mpeg_picture_track_number;

// Three long-GOP MPEG-2 pictures stored I0 P2 B1 (display numbers) and
// indexed with their temporal offsets: stored order is not presentation
// order, so each timestamp can only come from the index.
struct gop_file {
    std::vector<bytes> values = {numbered_value(2500, 1), numbered_value(700, 2), numbered_value(1000, 3)};
    bytes data;

    gop_file() {
        index_table_segment segment;
        segment.index_duration = 3;
        segment.delta_entries = {{-1, 0, 0}};  // reordered by temporal offset
        uint64_t stream_offset = 0;
        const int8_t temporal[] = {0, 1, -1};
        const int8_t key_frame[] = {0, -1, -2};
        const uint8_t flags[] = {0x80, 0x22, 0x33};
        for (std::size_t k = 0; k < values.size(); ++k) {
            segment.index_entries.push_back({temporal[k], key_frame[k], flags[k], stream_offset, {}, {}});
            stream_offset += 16 + length_field_size(values[k].size()) + values[k].size();
        }
        data = fb::build(one_track_layout(fb::track_kind::picture, picture_track,
                                          fb::picture(labels::mpeg_es_frame, 1), elements_of(picture_track, values),
                                          segment));
    }
    uint64_t key(std::size_t k) const { return key_offset(data, fb::element_key(picture_track), k); }
    uint64_t value(std::size_t k) const { return key(k) + 16 + length_field_size(values[k].size()); }
};

TEST(Delivery, UnitsArriveInPiecesOfTheChunkLimitWithTheirRecords) {
    gop_file g;
    opened_file f(g.data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(1000);
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(f.push_to_end(p), (std::vector<int32_t>{1000, 1000, 500, 700, 1000, 0}));
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    EXPECT_EQ(sink.units(), g.values);

    // unit, piece size, flags
    struct expected_piece {
        std::size_t unit;
        uint32_t size;
        uint32_t flags;
    };
    const expected_piece expected[] = {{0, 1000, 0x1}, {0, 1000, 0x0}, {0, 500, 0x4}, {1, 700, 0x5}, {2, 1000, 0x5}};
    const int64_t timestamps[] = {0, 2 * ticks_per_frame, ticks_per_frame};
    ASSERT_EQ(sink.pieces.size(), std::size(expected));
    for (std::size_t i = 0; i < sink.pieces.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        const received_piece& piece = sink.pieces[i];
        const expected_piece& e = expected[i];
        EXPECT_EQ(piece.data.size(), e.size);
        EXPECT_EQ(piece.info.piece_size, e.size);
        EXPECT_EQ(piece.info.flags, e.flags);
        EXPECT_EQ(piece.info.address, 0u) << "push mode";
        EXPECT_EQ(piece.info.key_offset, g.key(e.unit));
        EXPECT_EQ(piece.info.value_offset, g.value(e.unit));
        EXPECT_EQ(piece.info.timestamp, timestamps[e.unit]);
        const bool first = e.flags & unit_flag_first_piece;
        ASSERT_EQ(piece.timing.has_value(), first);
        ASSERT_EQ(piece.timecode.has_value(), first);
        if (!first) continue;
        EXPECT_EQ(piece.timing->start, timestamps[e.unit]);
        EXPECT_EQ(piece.timing->end, timestamps[e.unit] + ticks_per_frame);
        EXPECT_EQ(piece.timing->value_length, g.values[e.unit].size());
        EXPECT_EQ(piece.timing->start_valid, 1);
        // 01:00:00:00 at 25 frames a second, plus the unit number.
        EXPECT_EQ(piece.timecode->timecode.hours, 1u);
        EXPECT_EQ(piece.timecode->timecode.frames, uint32_t(e.unit));
    }
    // The colorimetry once, before the first unit; each piece closed by its
    // unit information record.
    ASSERT_FALSE(sink.info_ids.empty());
    EXPECT_EQ(sink.info_ids.front(), colorimetry_info_id);
    EXPECT_EQ(std::count(sink.info_ids.begin(), sink.info_ids.end(), colorimetry_info_id), 1);
    EXPECT_EQ(sink.info_ids.back(), unit_info_id);
    EXPECT_TRUE(sink.pending.empty());
}

// A bufstream that takes one byte fewer than offered stops the parser for
// good, whether it fails on a unit's first piece or a later one.
TEST(Delivery, ABufstreamThatTakesFewerBytesStopsTheParserForGood) {
    for (std::size_t failing_piece : {0u, 1u, 3u}) {
        SCOPED_TRACE("failing piece " + std::to_string(failing_piece));
        gop_file g;
        opened_file f(g.data);
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream sink(1000);
        const uint32_t p = f.parser_for({{0, &sink}});
        const int32_t sizes[] = {1000, 1000, 500, 700};
        for (std::size_t i = 0; i < failing_piece; ++i) ASSERT_EQ(mxfDemuxPush(&f.inst(), p), sizes[i]);
        sink.short_by = 1;
        EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
        EXPECT_EQ(f.messages().errors,
                  std::vector<std::string>{"demux_mxf - send_downstream: Unable to copy " +
                                           std::to_string(sizes[failing_piece]) + " bytes to stream bufstream"});
        sink.short_by = 0;
        const std::size_t offered = sink.offered.size();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
        EXPECT_EQ(sink.offered.size(), offered) << "nothing more is offered";
        EXPECT_EQ(f.messages().errors.size(), 1u) << "reported once";
        EXPECT_EQ(sink.pieces.size(), failing_piece) << "the failed piece has no unit information record";
    }
}

// A picture stream of frame-wrapped units of the given sizes, numbered.
struct sized_units_file {
    std::vector<bytes> values;
    bytes data;

    explicit sized_units_file(const std::vector<std::size_t>& sizes) {
        for (std::size_t k = 0; k < sizes.size(); ++k) values.push_back(numbered_value(sizes[k], uint8_t(k + 1)));
        fb::file_layout layout = one_track_layout(fb::track_kind::picture, picture_track,
                                                  fb::picture(labels::mpeg_es_frame, 1),
                                                  elements_of(picture_track, values));
        layout.random_index_pack = false;
        data = fb::build(layout);
    }
    uint64_t value(std::size_t k) const {
        return key_offset(data, fb::element_key(picture_track), k) + 16 + length_field_size(values[k].size());
    }
};

struct layout_case {
    const char* name;
    std::vector<std::size_t> sizes;
    uint32_t chunk_limit;
    uint32_t buffer_size;
    // The file ends this many bytes into the last unit's value (none: the
    // file is whole); with `declared`, the last element's length says this
    // many bytes while the file ends after `cut`.
    std::optional<std::size_t> cut;
    std::optional<uint64_t> declared;
    std::vector<int32_t> pushes;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class UnitLayouts : public ::testing::TestWithParam<layout_case> {};

TEST_P(UnitLayouts, EveryByteOfTheFileArrivesAndNothingElse) {
    const layout_case& c = GetParam();
    sized_units_file u(c.sizes);
    bytes data = u.data;
    std::vector<bytes> expected_units = u.values;
    const std::size_t last = c.sizes.size() - 1;
    if (c.cut) {
        const uint64_t value = u.value(last);
        if (c.declared) {
            // Rewrite the length field (4 bytes, 0x83 form, for these sizes).
            const uint64_t length_at = value - length_field_size(u.values[last].size());
            ASSERT_EQ(data[length_at], 0x82);
            data[length_at + 1] = uint8_t(*c.declared >> 8);
            data[length_at + 2] = uint8_t(*c.declared);
        }
        data.resize(value + *c.cut);
        // An element that the file does not hold whole is the end of the
        // data, as it is for a file still being written: nothing of it goes
        // out, and nothing beyond the file is read.
        expected_units.pop_back();
    }
    opened_file f(data);
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(c.chunk_limit);
    const uint32_t p = f.parser_for({{0, &sink}}, c.buffer_size);
    EXPECT_EQ(f.push_to_end(p), c.pushes);
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), 0) << "the end stays the end";
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    EXPECT_EQ(sink.units(), expected_units);
    ASSERT_EQ(sink.pieces.size(), expected_units.size());
    for (std::size_t k = 0; k < expected_units.size(); ++k) {
        SCOPED_TRACE("unit " + std::to_string(k));
        EXPECT_EQ(sink.pieces[k].info.piece_size, expected_units[k].size());
        EXPECT_EQ(sink.pieces[k].info.flags, 0x5u);
        EXPECT_EQ(sink.pieces[k].info.value_offset, u.value(k));
    }
}

const layout_case layout_cases[] = {
    // A zero-sized unit is a unit: its records go out, no byte does.
    {"zero_sized_unit", {300, 0, 200}, 4096, 0, std::nullopt, std::nullopt, {300, 1, 200, 0}},
    // The buffer is refilled under the unit: it arrives whole, in one push.
    {"unit_larger_than_the_buffer", {100, 3000, 100}, 4096, 256, std::nullopt, std::nullopt, {100, 3000, 100, 0}},
    {"file_cut_inside_a_unit", {300, 700}, 4096, 0, 500, std::nullopt, {300, 0}},
    {"file_cut_inside_a_unit_small_buffer", {300, 2000}, 4096, 256, 1500, std::nullopt, {300, 0}},
    // The last element claims more bytes than the file holds.
    {"element_length_beyond_the_file", {300, 700}, 4096, 0, 700, 0x2000, {300, 0}},
};

INSTANTIATE_TEST_SUITE_P(Delivery, UnitLayouts, ::testing::ValuesIn(layout_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mxf::test
