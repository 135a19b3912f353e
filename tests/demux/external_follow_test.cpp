// Following a recorder's chunked index file with several streams on one
// parser: the parser's furthest position is the end of its shortest index,
// so that scanning on from it passes over no unit of any of its streams.
#include "demux/external_follow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "demux/parser.h"
#include "engine_fixture.h"
#include "streams/stream_record.h"
#include "support/index_file_writer.h"

namespace mxf::test {
namespace {

namespace ix = index_file;

TEST(ExternalFollow, SeveralStreamsOnOneParserFollowToTheShortestIndex) {
    temp_dir dir;
    const auto mxf = dir.file("clip.mxf"), idx = dir.file("clip.mxf.idx");
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, 300);
    ix::write(mxf, fb::build(layout));
    const std::vector<std::vector<index_entry>> truth = built_indexes(mxf);
    ASSERT_EQ(truth.size(), 2u);
    ASSERT_EQ(truth[1].size(), 300u);

    // A chunk of units [from_k, to_k) of each stream k.
    auto chunk = [&](std::size_t picture_to, std::size_t sound_to, std::size_t from) {
        bytes out;
        ix::put_chunk_header(out);
        ix::put_block(out, 0, ix::entries_of(truth[0], from, picture_to), ix::chunked);
        ix::put_block(out, 1, ix::entries_of(truth[1], from, sound_to), ix::chunked);
        return out;
    };
    ix::write(idx, chunk(150, 150, 0));
    mxfdmux_settings settings{};
    settings.index_mode = 2;
    settings.growing_files = 1;
    library_fixture fx(settings);
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, mxf.string().c_str()), 0) << fx.messages.all();
    ASSERT_TRUE(fx.inst().index_loaded);
    recording_bufstream pictures, sounds;
    mxfdmux_parser_settings ps{};
    const uint32_t number = mxfDemuxNewParser(&fx.inst(), &ps);
    mxfdmux_stream_settings picture{0, &pictures.bs}, sound{1, &sounds.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), number, &picture), 0);
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), number, &sound), 0);
    mxf_parser& parser = *find_parser_by_number(fx.inst(), number);

    // The recorder adds the pictures up to 250, the sound only up to 200.
    bytes more;
    ix::put_chunk_header(more);
    ix::put_block(more, 0, ix::entries_of(truth[0], 150, 250), ix::chunked);
    ix::put_block(more, 1, ix::entries_of(truth[1], 150, 200), ix::chunked);
    ix::write(idx, more, true);
    bool go_on = true;
    ASSERT_EQ(follow_external_index(fx.inst(), parser, go_on), result::ok) << fx.messages.all();
    EXPECT_FALSE(go_on);
    ASSERT_EQ(fx.inst().streams[0]->index.entries.size(), 250u);
    ASSERT_EQ(fx.inst().streams[1]->index.entries.size(), 200u);
    const uint64_t sound_end = truth[1][199].offset;
    ASSERT_LT(sound_end, uint64_t{truth[0][249].offset});
    EXPECT_EQ(parser.furthest_position, int64_t(sound_end));

    // The same whichever stream was attached first.
    mxfdmux_parser_settings other{};
    const uint32_t reversed = mxfDemuxNewParser(&fx.inst(), &other);
    recording_bufstream pictures_2, sounds_2;
    mxfdmux_stream_settings sound_2{1, &sounds_2.bs}, picture_2{0, &pictures_2.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), reversed, &sound_2), 0);
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), reversed, &picture_2), 0);
    mxf_parser& second = *find_parser_by_number(fx.inst(), reversed);
    ASSERT_EQ(follow_external_index(fx.inst(), second, go_on), result::ok) << fx.messages.all();
    EXPECT_EQ(second.furthest_position, int64_t(sound_end));
}

}  // namespace
}  // namespace mxf::test
