// Names that lead to something other than a regular file (a FIFO, a folder,
// a device) fail the open at once with a message, whatever the growing-file
// time-out, and the folder scan of a clip passes over them; a POSIX name
// holding a backslash is tried as given first; names that are not UTF-8 keep
// their bytes in the index file's name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "clips/clip_fixture.h"
#include "support/library_fixture.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace mxf::test {
namespace {

namespace fs = std::filesystem;

struct open_outcome {
    int32_t result;
    captured_messages messages;
    double seconds;
};

open_outcome open_named(const std::string& name, mxfdmux_settings settings = {}) {
    library_fixture fx(settings);
    const auto start = std::chrono::steady_clock::now();
    open_outcome out{mxfDemuxOpen(&fx.inst(), nullptr, name.c_str()), {}, 0};
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.messages = fx.messages;
    return out;
}

TEST(UnusualFiles, WhatIsNoRegularFileFailsTheOpenAtOnce) {
    temp_dir dir;
    std::vector<fs::path> names{dir.path()};
#if !defined(_WIN32)
    const fs::path fifo = dir.file("live.mxf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    names.push_back(fifo);
    names.push_back("/dev/null");
#endif
    for (const fs::path& name : names) {
        for (bool growing : {false, true}) {
            SCOPED_TRACE(name.string() + (growing ? ", growing" : ""));
            mxfdmux_settings s{};
            s.growing_files = growing ? 1 : 0;
            s.growing_files_open_timeout = 60000;  // never waited: nothing there can become a file
            const open_outcome o = open_named(name.string(), s);
            EXPECT_EQ(o.result, 1) << o.messages.all();
            ASSERT_FALSE(o.messages.errors.empty());
            EXPECT_EQ(o.messages.errors.front(), "demux_mxf - Not a regular file: " + name.string());
            EXPECT_LT(o.seconds, 5.0);
        }
    }
}

#if !defined(_WIN32)
// A FIFO named like a clip file beside the clip is passed over by the scan.
TEST(UnusualFiles, TheFolderScanPassesOverAFifo) {
    temp_dir dir;
    const clips::clip_plan plan{7, 2, 4};
    clips::write_clip(plan, [&](uint32_t k) { return dir.path() / ("take_" + std::to_string(k) + ".mxf"); });
    ASSERT_EQ(::mkfifo(dir.file("aaa_fifo.mxf").c_str(), 0600), 0);
    demux_host::host h(clips::clip_settings());
    ASSERT_EQ(h.open((dir.path() / "take_0.mxf").string()), 0) << h.sent().all();
    clips::expect_clip_streams(h, plan, clips::all_files(2));
}

// On POSIX a backslash may be part of a name: a file so named opens.
TEST(UnusualFiles, ABackslashNameThatExistsIsOpenedAsGiven) {
    temp_dir dir;
    const clips::clip_plan plan{7, 0, 4};
    const fs::path name = dir.file("take\\one.mxf");
    clips::write_bytes(name, clips::clip_file(plan, 0));
    const open_outcome o = open_named(name.string());
    EXPECT_EQ(o.result, 0) << o.messages.all();
}

// Two Latin-1 names that differ in one byte get index files of their own,
// named by their bytes followed by ".idx".
TEST(UnusualFiles, NamesThatAreNotUtf8KeepTheirBytesInIndexNames) {
    temp_dir dir;
    const clips::clip_plan one{7, 0, 4};
    const clips::clip_plan two{8, 0, 6};
    const std::string first = dir.path().string() + "/caf\xe9.mxf";
    const std::string second = dir.path().string() + "/caf\xe8.mxf";
    clips::write_bytes(first, clips::clip_file(one, 0));
    clips::write_bytes(second, clips::clip_file(two, 0));
    mxfdmux_settings s{};
    s.index_mode = 1;
    for (const std::string& name : {first, second}) {
        const open_outcome o = open_named(name, s);
        EXPECT_EQ(o.result, 0) << o.messages.all();
        EXPECT_TRUE(fs::exists(name + ".idx")) << o.messages.all();
    }
    // Each reads back its own.
    s.index_mode = 2;
    for (const std::string& name : {first, second}) {
        library_fixture fx(s);
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, name.c_str()), 0) << fx.messages.all();
        EXPECT_TRUE(fx.inst().index_loaded);
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
    }
}
#endif

}  // namespace
}  // namespace mxf::test
