// Descriptive metadata of a whole OP-Atom clip: the frameworks of every file
// are counted and listed in the file information, as the DM tracks are, and
// a framework of a further file is read from the file that holds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clips/clip_fixture.h"
#include "library_fixture.h"

namespace mxf::test::clips {
namespace {

fs::path p2_name(const fs::path& root, uint32_t k) {
    if (k == 0) return root / "CONTENTS" / "VIDEO" / "CLIP01.MXF";
    return root / "CONTENTS" / "AUDIO" / ("CLIP010" + std::to_string(k - 1) + ".MXF");
}

fb::dm_set framework(const ul& key, std::size_t size, uint8_t fill) {
    fb::dm_set s;
    s.key = key;
    s.items.push_back({0x8106, bytes(size, fill), std::nullopt});
    return s;
}

// File k of a two-channel clip, with DM sets and a static DM track whose
// segment references set `referenced`.
fb::file_layout clip_layout_with_dm(const clip_plan& plan, uint32_t k, std::vector<fb::dm_set> sets, int referenced) {
    fb::file_layout layout = clip_file_layout(plan, k);
    layout.dm_sets = std::move(sets);
    fb::dm_track track;
    track.key = keys::static_track;
    track.track_id = 20;
    fb::dm_segment segment;
    segment.framework = referenced;
    track.segments = {segment};
    layout.dm_tracks = {track};
    return layout;
}

TEST(DmClip, FrameworksOfFurtherFilesAreCountedAndRead) {
    temp_dir dir;
    const clip_plan plan{7, 2, 4};
    // The picture file and the first sound file share the production
    // framework (set 0); the sound file adds a scene framework (set 1) that
    // its DM track references. The second sound file has no DM.
    const fb::dm_set shared = framework(fb::dms1_production_framework, 40, 0x61);
    const fb::dm_set own = framework(fb::dms1_scene_framework, 300, 0x62);
    const fb::file_layout picture = clip_layout_with_dm(plan, 0, {shared}, 0);
    const fb::file_layout sound = clip_layout_with_dm(plan, 1, {shared, own}, 1);
    write_bytes(p2_name(dir.path(), 0), fb::build(picture));
    write_bytes(p2_name(dir.path(), 1), fb::build(sound));
    write_bytes(p2_name(dir.path(), 2), clip_file(plan, 2));

    library_fixture fx(clip_settings());
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, p2_name(dir.path(), 0).string().c_str()), 0) << fx.messages.all();
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
    EXPECT_EQ(+info.stream_count, 3u);
    EXPECT_EQ(+info.dm_track_count, 2u) << "a DM track of each file with DM";
    ASSERT_EQ(+info.dm_framework_count, 3u) << "the framework sets of every file, as the DM tracks";
    const ul uid_0 = fb::dm_set_uid(0), uid_1 = fb::dm_set_uid(1);
    const std::vector<ul> listed = {uid_0, uid_0, uid_1};
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(bytes(info.dm_frameworks + 16 * i, info.dm_frameworks + 16 * (i + 1)),
                  bytes(listed[i].begin(), listed[i].end()))
            << "framework " << i;
        mxfdmux_dm_framework_info_tt framework_info{};
        EXPECT_EQ(mxfDemuxGetDMFrameworkInfo(&fx.inst(), &framework_info, nullptr, uint32_t(i)), 0)
            << fx.messages.all();
    }

    ASSERT_EQ(mxfDemuxOpenDMParser(&fx.inst()), 0) << fx.messages.all();
    const bytes expected = fb::dm_local_set(own, 1).value();
    std::vector<uint8_t> buffer(expected.size() + 1, 0xee);
    ASSERT_EQ(mxfDemuxGetDMFrameworkData(&fx.inst(), uid_1.data(), buffer.data(), buffer.size()), 0)
        << fx.messages.all();
    EXPECT_EQ(bytes(buffer.begin(), buffer.end() - 1), expected);
    EXPECT_EQ(buffer.back(), 0xee);
    const bytes shared_value = fb::dm_local_set(shared, 0).value();
    buffer.assign(shared_value.size(), 0);
    ASSERT_EQ(mxfDemuxGetDMFrameworkData(&fx.inst(), uid_0.data(), buffer.data(), buffer.size()), 0);
    EXPECT_EQ(bytes(buffer.begin(), buffer.end()), shared_value);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

}  // namespace
}  // namespace mxf::test::clips
