// Two DM segments that reference one framework set: the set is listed
// once, and the first segment in reading order is the one that takes the
// set's scheme code (the other keeps 0, as a segment whose set is missing).
#include <gtest/gtest.h>

#include <vector>

#include "library_fixture.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

TEST(DmSharedFramework, TheFirstSegmentTakesTheSchemeCode) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::dm_set production;
    production.key = fb::dms1_production_framework;
    layout.dm_sets = {production};
    fb::dm_track track;
    track.key = keys::timeline_track;
    track.track_id = 10;
    fb::dm_segment first, second;
    first.framework = second.framework = 0;
    first.duration = 2;
    second.duration = 3;
    track.segments = {first, second};
    layout.dm_tracks = {track};
    temp_file file;
    file.write(fb::build(layout));
    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();

    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
    EXPECT_EQ(+info.dm_framework_count, 1u);
    mxfdmux_dm_track_info_tt dm{};
    ASSERT_EQ(mxfDemuxGetDMTrackInfo(&fx.inst(), &dm, 0), 0) << fx.messages.all();
    ASSERT_EQ(+dm.segment_count, 2u);
    const ul uid = fb::dm_set_uid(0);
    std::vector<uint32_t> codes;
    for (uint32_t s = 0; s < 2; ++s) {
        const mxfdmux_dm_segment_info_tt& segment = dm.segments[s];
        EXPECT_EQ(bytes(segment.framework_ref, segment.framework_ref + 16), bytes(uid.begin(), uid.end()));
        codes.push_back(uint32_t{segment.scheme_code});
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{10, 0}));
    mxfdmux_dm_framework_info_tt framework{};
    ASSERT_EQ(mxfDemuxGetDMFrameworkInfo(&fx.inst(), &framework, uid.data(), 0), 0) << fx.messages.all();
    EXPECT_EQ(+framework.scheme_code, 10u);
}

}  // namespace
}  // namespace mxf::test
