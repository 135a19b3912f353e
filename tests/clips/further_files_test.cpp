// Opening whole OP-Atom clips: the P2 card and VIDEO/AUDIO folder layouts,
// the folder scan by material package, wide names, missing and damaged
// files of a clip.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "clip_fixture.h"
#include "platform/platform.h"

namespace mxf::test::clips {
namespace {

// The wide name of a path, whatever the process's locale.
std::wstring wide(const fs::path& p) { return platform::from_utf8(p.u8string().c_str()); }

std::string two_digits(uint32_t c) { return (c < 10 ? "0" : "") + std::to_string(c); }

fs::path p2_name(const fs::path& root, uint32_t k) {
    if (k == 0) return root / "CONTENTS" / "VIDEO" / "CLIP01.MXF";
    return root / "CONTENTS" / "AUDIO" / ("CLIP01" + two_digits(k - 1) + ".MXF");
}

struct p2_case {
    const char* name;
    uint32_t channels;
    uint32_t opened;  // k of the file opened
};
void PrintTo(const p2_case& c, std::ostream* os) { *os << c.name; }

class P2Card : public ::testing::TestWithParam<p2_case> {};

// Opened from any of its files, the clip has all its streams, the picture
// first: the main file's own channel is not taken twice and the channel
// after it is not lost.
TEST_P(P2Card, OpensTheWholeClip) {
    const p2_case& c = GetParam();
    temp_dir dir;
    const clip_plan plan{7, c.channels, 6};
    write_clip(plan, [&](uint32_t k) { return p2_name(dir.path(), k); });
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open(p2_name(dir.path(), c.opened).string()), 0) << h.sent().all();
    expect_clip_streams(h, plan, all_files(c.channels));
}

INSTANTIATE_TEST_SUITE_P(Layouts, P2Card,
                         ::testing::Values(p2_case{"four_channels_from_video", 4, 0},
                                           p2_case{"four_channels_from_third_audio", 4, 3},
                                           p2_case{"four_channels_from_last_audio", 4, 4},
                                           p2_case{"twelve_channels_from_video", 12, 0},
                                           p2_case{"twelve_channels_from_first_audio", 12, 1},
                                           p2_case{"twelve_channels_from_twelfth_audio", 12, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card copied from a file system that ignores case: the names the layout
// builds in upper case find the lower-case folders and files.
TEST(P2Card, LowerCaseCardOpens) {
    temp_dir dir;
    const clip_plan plan{7, 2, 6};
    auto lower = [&](uint32_t k) {
        if (k == 0) return dir.path() / "contents" / "video" / "clip01.mxf";
        return dir.path() / "contents" / "audio" / ("clip01" + two_digits(k - 1) + ".mxf");
    };
    write_clip(plan, lower);
    for (uint32_t opened : {0u, 2u}) {
        demux_host::host h(clip_settings());
        ASSERT_EQ(h.open(lower(opened).string()), 0) << h.sent().all();
        expect_clip_streams(h, plan, all_files(2));
    }
}

// Backslashes in the caller's name are folder separators too.
TEST(P2Card, BackslashNamesOpen) {
    temp_dir dir;
    const clip_plan plan{7, 2, 6};
    write_clip(plan, [&](uint32_t k) { return p2_name(dir.path(), k); });
    std::string name = p2_name(dir.path(), 0).string();
    for (char& ch : name) {
        if (ch == '/') ch = '\\';
    }
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open(name), 0) << h.sent().all();
    expect_clip_streams(h, plan, all_files(2));
}

// A channel whose file is missing is passed over; the others open.
TEST(P2Card, MissingChannelFileIsPassedOver) {
    temp_dir dir;
    const clip_plan plan{7, 4, 6};
    write_clip(plan, [&](uint32_t k) { return p2_name(dir.path(), k); });
    fs::remove(p2_name(dir.path(), 3));
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open(p2_name(dir.path(), 0).string()), 0) << h.sent().all();
    expect_clip_streams(h, plan, {0, 1, 2, 4});
}

// Without open_external_files the main file's own stream is all there is.
TEST(P2Card, WithoutTheSettingOnlyTheMainFileOpens) {
    temp_dir dir;
    const clip_plan plan{7, 2, 6};
    write_clip(plan, [&](uint32_t k) { return p2_name(dir.path(), k); });
    demux_host::host h;
    ASSERT_EQ(h.open(p2_name(dir.path(), 1).string()), 0) << h.sent().all();
    expect_clip_streams(h, plan, {1});
}

// A channel file that is not MXF fails the open, as a damaged main file would.
TEST(P2Card, ChannelFileThatIsNotMxfFailsTheOpen) {
    temp_dir dir;
    const clip_plan plan{7, 2, 6};
    write_clip(plan, [&](uint32_t k) { return p2_name(dir.path(), k); });
    write_bytes(p2_name(dir.path(), 2), bytes(100000, 'x'));
    demux_host::host h(clip_settings());
    EXPECT_EQ(h.open(p2_name(dir.path(), 0).string()), 1);
    ASSERT_FALSE(h.sent().errors.empty());
    EXPECT_EQ(h.sent().errors.back(), "demux_mxf - Unknown file type!");
    EXPECT_EQ(h.stream_count(), 0u);
}

// ---- VIDEO and AUDIO folders ----

fs::path folders_name(const fs::path& root, uint32_t k) {
    if (k == 0) return root / "VIDEO" / "CLIPV001.MXF";
    return root / "AUDIO" / (std::string("CLIP") + char('A' + k - 1) + "001.MXF");
}

TEST(VideoAudioFolders, TwoChannelsFromEitherFile) {
    temp_dir dir;
    const clip_plan plan{8, 2, 6};
    write_clip(plan, [&](uint32_t k) { return folders_name(dir.path(), k); });
    for (uint32_t opened : {0u, 1u, 2u}) {
        demux_host::host h(clip_settings());
        ASSERT_EQ(h.open(folders_name(dir.path(), opened).string()), 0) << h.sent().all();
        expect_clip_streams(h, plan, all_files(2));
    }
}

// Four channels have letters A to D; the layout has no name for a fifth,
// which is passed over.
TEST(VideoAudioFolders, FifthChannelHasNoName) {
    temp_dir dir;
    const clip_plan plan{8, 5, 6};
    write_clip(plan, [&](uint32_t k) { return folders_name(dir.path(), k); });
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open(folders_name(dir.path(), 0).string()), 0) << h.sent().all();
    expect_clip_streams(h, plan, {0, 1, 2, 3, 4});
}

// ---- The folder scan ----

// The clip's files under names no layout knows, among decoys: another
// clip's files, an OP1a file, a file named .mxf that is no MXF file, a
// folder and a dangling link named .mxf, and a file of the same material
// package whose file package the clip does not reference.
void write_scan_folder(const fs::path& folder, const clip_plan& plan) {
    write_clip(plan, [&](uint32_t k) { return folder / ("take_" + std::to_string(k) + ".mxf"); });
    const clip_plan other{9, 2, 4};
    write_clip(other, [&](uint32_t k) { return folder / ("other_" + std::to_string(k) + ".MXF"); });
    write_bytes(folder / "op1a.mxf", fb::build(fb::op1a_sound_only()));
    write_bytes(folder / "notes.mxf", bytes(70000, 'n'));
    write_bytes(folder / "readme.txt", bytes(10, 'r'));
    fs::create_directories(folder / "x.mxf");
    std::error_code ec;
    fs::create_symlink(folder / "nowhere" / "gone.mxf", folder / "gone.mxf", ec);
    // Same material package, but the file package of a sixth channel.
    clip_plan wider = plan;
    wider.channels = plan.channels + 1;
    write_bytes(folder / "stray.mxf", clip_file(wider, wider.channels));
}

TEST(FolderScan, FindsTheClipAmongDecoys) {
    temp_dir dir;
    const clip_plan plan{7, 3, 6};
    write_scan_folder(dir.path(), plan);
    for (uint32_t opened : {0u, 2u}) {
        demux_host::host h(clip_settings());
        ASSERT_EQ(h.open((dir.path() / ("take_" + std::to_string(opened) + ".mxf")).string()), 0) << h.sent().all();
        expect_clip_streams(h, plan, all_files(3));
    }
}

// Thousands of entries are each looked at once; the clip still opens.
TEST(FolderScan, ManyFilesInTheFolder) {
    temp_dir dir;
    const clip_plan plan{7, 2, 4};
    write_clip(plan, [&](uint32_t k) { return dir.path() / ("take_" + std::to_string(k) + ".mxf"); });
    const bytes small(64, 0x06);
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.%s", i, i % 2 ? "mxf" : "dat");
        write_bytes(dir.path() / name, small);
    }
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open((dir.path() / "take_0.mxf").string()), 0) << h.sent().all();
    expect_clip_streams(h, plan, all_files(2));
}

// A clip file whose essence is cut short opens with what it holds; the
// clip's other streams are whole.
TEST(FolderScan, TruncatedClipFile) {
    temp_dir dir;
    const clip_plan plan{7, 2, 6};
    write_clip(plan, [&](uint32_t k) { return dir.path() / ("take_" + std::to_string(k) + ".mxf"); });
    bytes cut = clip_file(plan, 2);
    cut.resize(cut.size() * 2 / 3);
    write_bytes(dir.path() / "take_2.mxf", cut);
    demux_host::host h(clip_settings());
    const int32_t r = h.open((dir.path() / "take_0.mxf").string());
    EXPECT_EQ(r, 0) << h.sent().all();
    if (r == 0) {
        // Cut before its header metadata ends, the file is not seen as one of the clip.
        EXPECT_GE(h.stream_count(), 2u);
        EXPECT_LE(h.stream_count(), 3u);
        demux_host::options o;
        ASSERT_TRUE(h.attach({}, o));
        const demux_host::run_result run = h.run(10000);
        EXPECT_FALSE(run.bound_reached);
        EXPECT_EQ(h.log_of(0)->units.size(), 6u);
        EXPECT_EQ(h.log_of(1)->units.size(), 6u);
    }
}

// ---- Wide names ----

TEST(WideNames, P2CardWithNonAsciiFolders) {
    temp_dir dir;
    const clip_plan plan{7, 2, 6};
    const fs::path root = dir.path() / fs::u8path(u8"カード_é");
    write_clip(plan, [&](uint32_t k) { return p2_name(root, k); });
    for (uint32_t opened : {0u, 2u}) {
        demux_host::host h(clip_settings());
        ASSERT_EQ(h.open_wide(wide(p2_name(root, opened))), 0) << h.sent().all();
        expect_clip_streams(h, plan, all_files(2));
    }
}

TEST(WideNames, FolderScanWithNonAsciiNames) {
    temp_dir dir;
    const clip_plan plan{7, 2, 6};
    const fs::path folder = dir.path() / fs::u8path(u8"prise_ü");
    write_clip(plan, [&](uint32_t k) { return folder / fs::u8path(u8"clip_ñ" + std::to_string(k) + ".mxf"); });
    write_bytes(folder / fs::u8path(u8"ß.mxf"), bytes(70000, 'n'));
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open_wide(wide(folder / fs::u8path(u8"clip_ñ1.mxf"))), 0) << h.sent().all();
    expect_clip_streams(h, plan, all_files(2));
    // Narrow UTF-8 names find the same files.
    demux_host::host n(clip_settings());
    ASSERT_EQ(n.open((folder / fs::u8path(u8"clip_ñ0.mxf")).string()), 0) << n.sent().all();
    expect_clip_streams(n, plan, all_files(2));
}

}  // namespace
}  // namespace mxf::test::clips

namespace mxf::test::clips {
namespace {

// The clip's files are named main first, then in the order they were read.
TEST(ClipFileNames, MainFileFirst) {
    temp_dir dir;
    const clip_plan plan{7, 2, 4};
    write_clip(plan, [&](uint32_t k) { return p2_name(dir.path(), k); });
    demux_host::host h(clip_settings());
    ASSERT_EQ(h.open(p2_name(dir.path(), 2).string()), 0) << h.sent().all();
    std::vector<std::string> names;
    const char* name = nullptr;
    for (uint32_t i = 0; i < 10 && mxfDemuxGetClipFileName(h.demux(), i, &name) == 0 && name; ++i)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{p2_name(dir.path(), 2).string(), p2_name(dir.path(), 0).string(),
                                               p2_name(dir.path(), 1).string()}));
    const wchar_t* wide_name = nullptr;
    EXPECT_EQ(mxfDemuxGetClipFileNameW(h.demux(), 0, &wide_name), 1);
    EXPECT_EQ(mxfDemuxGetClipFileName(h.demux(), 0, nullptr), 1);
}

}  // namespace
}  // namespace mxf::test::clips
