// A file renamed over the opened one is not read as if it were the same:
// a parser that opens the file after the open, or wakes, finds another file
// (or the same file cut shorter) and fails with a message; a wake answers 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "demux/engine_fixture.h"

namespace mxf::test {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

bytes picture_and_sound(int64_t units, uint32_t element_size) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, units);
    layout.element_size = element_size;
    return fb::build(layout);
}

void replace(const fs::path& name, const bytes& content) {
    const fs::path other = name.string() + ".new";
    std::ofstream(other, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    fs::rename(other, name);
}

struct replaced_case {
    const char* name;
    std::function<void(const fs::path&, const bytes&)> change;
    const char* message;
};

const replaced_case replaced_cases[] = {
    {"another file renamed over it", [](const fs::path& p, const bytes&) { replace(p, picture_and_sound(9, 500)); },
     "demux_mxf - The file was replaced after it was opened: "},
    {"the file cut shorter",
     [](const fs::path& p, const bytes& b) { fs::resize_file(p, b.size() / 2); },
     "demux_mxf - The file is shorter than when it was opened: "},
};

TEST(ReplacedFile, ANewParserRefusesAnotherFileUnderTheName) {
    for (const replaced_case& c : replaced_cases) {
        SCOPED_TRACE(c.name);
        const bytes file = picture_and_sound(6, 300);
        opened_file f(file);
        ASSERT_EQ(f.open_result, 0);
        c.change(f.file.path(), file);
        const uint32_t parser = f.new_parser();
        recording_bufstream sink;
        mxfdmux_stream_settings s{0, &sink.bs};
        EXPECT_EQ(mxfDemuxAddStream(&f.inst(), parser, &s), 1);
        ASSERT_FALSE(f.messages().errors.empty());
        EXPECT_EQ(f.messages().errors.front(), c.message + f.file.name()) << f.messages().all();
        EXPECT_TRUE(sink.pieces.empty());
    }
}

TEST(ReplacedFile, AWakingParserAnswersTwo) {
    for (const replaced_case& c : replaced_cases) {
        SCOPED_TRACE(c.name);
        const bytes file = picture_and_sound(6, 300);
        opened_file f(file);
        ASSERT_EQ(f.open_result, 0);
        recording_bufstream sink;
        const uint32_t parser = f.parser_for({{0, &sink}});
        ASSERT_GT(mxfDemuxPush(&f.inst(), parser), 0);
        ASSERT_EQ(mxfDemuxSleepParser(&f.inst(), parser), 0);
        c.change(f.file.path(), file);
        EXPECT_EQ(mxfDemuxWakeParser(&f.inst(), parser), 2);
        ASSERT_FALSE(f.messages().errors.empty());
        EXPECT_EQ(f.messages().errors.back(), c.message + f.file.name());
        // Still asleep: nothing of the other file is delivered.
        const std::size_t before = sink.pieces.size();
        EXPECT_EQ(mxfDemuxPush(&f.inst(), parser), -1);
        EXPECT_EQ(sink.pieces.size(), before);
    }
}

}  // namespace
}  // namespace mxf::test

namespace mxf::test {
namespace {

std::vector<delivered_unit> delivered(const recording_bufstream& sink) {
    std::vector<delivered_unit> units;
    for (const received_piece& p : sink.pieces) add_piece(units, p.info, p.data);
    return units;
}

mxfdmux_settings shrink_settings(bool growing, uint32_t timeout) {
    mxfdmux_settings settings{};
    settings.growing_files = growing ? 1 : 0;
    settings.growing_files_parse_timeout = timeout;
    settings.growing_files_open_timeout = 1;
    return settings;
}

// A file cut while a parser reads it: the cut is told, and the push ends
// as it would on a file cut there before the open: the same units, none
// from beyond the cut, and no unit started that is not completed. The cuts
// fall at every place in and between two units of 5,000 bytes.
TEST(ShrinkingFile, ACutUnderTheReaderEndsAsACutBeforeTheOpen) {
    const bytes file = picture_and_sound(40, 5000);
    for (bool growing : {false, true}) {
        // A growing file waits at each cut: fewer of them.
        for (uint64_t cut = file.size() / 2; cut < file.size() / 2 + 10000; cut += growing ? 3 * 1237 : 1237) {
            SCOPED_TRACE(std::string(growing ? "growing, " : "complete, ") + "cut at " + std::to_string(cut));
            const mxfdmux_settings settings = shrink_settings(growing, 20);
            opened_file f(file, settings);
            ASSERT_EQ(f.open_result, 0) << f.messages().all();
            recording_bufstream sink(1000);
            const uint32_t parser = f.parser_for({{0, &sink}}, 16384);
            for (int i = 0; i < 8; ++i) ASSERT_GT(mxfDemuxPush(&f.inst(), parser), 0);
            fs::resize_file(f.file.path(), cut);
            if (growing) mxfDemuxUpdateFilesize(&f.inst(), parser, 0);
            EXPECT_EQ(f.push_to_end(parser, 1000).back(), 0);
            bool told = false;
            for (const std::string& e : f.messages().errors) {
                told = told ||
                       e.rfind("demux_mxf - The file became shorter while it was read: " + f.file.name(), 0) == 0;
            }
            EXPECT_TRUE(told) << f.messages().all();

            opened_file before(bytes(file.begin(), file.begin() + long(cut)), settings);
            ASSERT_EQ(before.open_result, 0) << before.messages().all();
            recording_bufstream cut_sink(1000);
            const uint32_t p = before.parser_for({{0, &cut_sink}}, 16384);
            before.push_to_end(p, 1000);
            const std::vector<delivered_unit> got = delivered(sink), want = delivered(cut_sink);
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            for (const delivered_unit& u : got) {
                EXPECT_TRUE(u.complete) << "unit at " << u.key_offset;
                EXPECT_LE(u.key_offset + u.data.size(), cut);
            }
        }
    }
}

// With growing_files a cut is waited for as a file that stopped growing is,
// for the parse time-out; written again, the file is followed on from where
// the push stood, and every unit arrives once.
TEST(ShrinkingFile, AGrowingFileCutUnderTheReaderIsWaitedForAndFollowedAgain) {
    const bytes file = picture_and_sound(40, 5000);
    opened_file f(file, shrink_settings(true, 200));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(1000);
    const uint32_t parser = f.parser_for({{0, &sink}}, 16384);
    for (int i = 0; i < 8; ++i) ASSERT_GT(mxfDemuxPush(&f.inst(), parser), 0);
    fs::resize_file(f.file.path(), file.size() / 2 + 2000);
    EXPECT_EQ(f.push_to_end(parser, 1000).back(), 0);
    EXPECT_EQ(f.messages().infos, strings{"demux_mxf - parse stopped due to growing_files_parse_timeout=200"});

    f.file.write(file);
    ASSERT_EQ(mxfDemuxUpdateFilesize(&f.inst(), parser, 0), 0) << f.messages().all();
    EXPECT_EQ(f.push_to_end(parser, 1000).back(), 0);
    opened_file whole(file);
    recording_bufstream whole_sink(1000);
    whole.push_to_end(whole.parser_for({{0, &whole_sink}}, 16384), 1000);
    const std::vector<delivered_unit> got = delivered(sink);
    EXPECT_EQ(got.size(), 40u);
    EXPECT_TRUE(got == delivered(whole_sink));
}

}  // namespace
}  // namespace mxf::test

