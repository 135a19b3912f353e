// Frame-wrapped stereoscopic JPEG 2000 (two codestreams, left and right
// eye, per edit unit, as digital cinema packages carry them): the index has
// one entry per edit unit, at the first codestream of each pair. Both
// codestreams of an edit unit are delivered with its timestamp, the last
// pair's second one as well, though no entry follows it.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace mxf::test {
namespace {

constexpr uint32_t picture_track = fb::mpeg_picture_track_number;

TEST(StereoscopicPairs, BothCodestreamsOfEachEditUnitTakeItsTimestamp) {
    constexpr uint32_t edit_units = 3;
    std::vector<bytes> values;
    for (uint32_t k = 0; k < 2 * edit_units; ++k) values.push_back(numbered_value(60 + 10 * k, uint8_t(k)));
    auto triplet = [](const bytes& v) { return uint64_t(16 + length_field_size(v.size()) + v.size()); };
    index_table_segment segment;
    segment.delta_entries = {{0, 0, 0}};
    segment.index_duration = edit_units;
    uint64_t offset = 0;
    std::vector<fb::essence_element> elements;
    for (uint32_t k = 0; k < values.size(); ++k) {
        if (k % 2 == 0) segment.index_entries.push_back({0, 0, 0x80, offset, {}, {}});
        elements.push_back({fb::element_key(picture_track), values[k]});
        offset += triplet(values[k]);
    }
    fb::file_layout layout =
        one_track_layout(fb::track_kind::picture, picture_track,
                         fb::picture(labels::jpeg2000_frame, 1, keys::rgba_descriptor), elements, segment);
    fb::set_clip_durations(layout, edit_units);
    opened_file f(fb::build(layout));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    ASSERT_EQ(f.format(0).stream_type, 25u);
    recording_bufstream sink;
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(f.push_to_end(p).back(), 0);
    EXPECT_EQ(sink.units(), values);
    ASSERT_EQ(sink.pieces.size(), values.size());
    for (std::size_t k = 0; k < sink.pieces.size(); ++k) {
        EXPECT_EQ(sink.pieces[k].info.timestamp, int64_t(k / 2) * ticks_per_frame) << "codestream " << k;
    }
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
}

}  // namespace
}  // namespace mxf::test
