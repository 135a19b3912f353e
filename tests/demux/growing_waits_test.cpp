// The waits of a push or a pull request on a growing file that has no more
// data yet: how many steps the parse time-out makes, counted through the
// platform layer's sleeps rather than timed; the end of a pull-mode stream
// once the time-out is over; and an OP-Atom clip whose further file is still
// indexed by scanning, whose parser keeps the turn while the group waits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clips/clip_fixture.h"
#include "demux/engine_fixture.h"
#include "demux/live_recording.h"
#include "platform/platform.h"

namespace mxf::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* timeout_message = "demux_mxf - parse stopped due to growing_files_parse_timeout=";

mxfdmux_settings growing(uint32_t parse_timeout) {
    mxfdmux_settings s{};
    s.growing_files = 1;
    s.growing_files_open_timeout = 1000;
    s.growing_files_parse_timeout = parse_timeout;
    return s;
}

std::size_t count_of(const std::vector<std::string>& list, const std::string& text) {
    return std::size_t(std::count(list.begin(), list.end(), text));
}

// The sleeps made between construction and `waits()`.
class sleep_counter {
public:
    uint64_t waits() const { return testing::sleep_count() - calls_; }
    uint64_t waited_ms() const { return testing::slept_ms() - ms_; }

private:
    uint64_t calls_ = testing::sleep_count();
    uint64_t ms_ = testing::slept_ms();
};

// ---- The number of waits ----

struct wait_case {
    uint32_t timeout;
    uint64_t waits;  // of 100 ms each
};
void PrintTo(const wait_case& c, std::ostream* os) { *os << "timeout " << c.timeout; }

class ParseTimeout : public ::testing::TestWithParam<wait_case> {};

// A recording whose writer stopped after its first body: every unit comes,
// then the last push (or pull request) waits out the time-out in steps of
// 100 ms, the last step reaching or passing it, and tells so once.
TEST_P(ParseTimeout, WaitsInStepsOfAHundredMilliseconds) {
    const wait_case& c = GetParam();
    const live_recording rec = record_live({});
    for (const bool pull_mode : {false, true}) {
        SCOPED_TRACE(pull_mode ? "pull" : "push");
        temp_file file;
        file.write(rec.pieces[0]);
        file.append(rec.pieces[1]);
        library_fixture fx(growing(c.timeout));
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
        mxfdmux_parser_settings ps{};
        const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
        recording_bufstream sink(pull_mode ? 0 : 4096);
        mxfdmux_stream_settings ss{0, &sink.bs};
        ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &ss), 0) << fx.messages.all();

        const sleep_counter counter;
        std::size_t units = 0;
        if (pull_mode) {
            pulled p{};
            for (int i = 0; i < 100; ++i) {
                p = pull(sink.bs);
                if (p.result != 0 || p.info.end_of_stream) break;
                if (p.info.flags & unit_flag_complete) ++units;
            }
            EXPECT_EQ(p.result, 0u);
            // The answer after the time-out is the end of the stream.
            EXPECT_EQ(p.info.end_of_stream, 1) << fx.messages.all();
            EXPECT_EQ(p.info.piece_size, 0u);
        } else {
            int32_t r = 1;
            for (int i = 0; i < 100 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
            EXPECT_EQ(r, 0);
            units = sink.units().size();
        }
        EXPECT_EQ(units, 3u);
        EXPECT_EQ(counter.waits(), c.waits);
        EXPECT_EQ(counter.waited_ms(), c.waits * 100);
        const std::string message = timeout_message + std::to_string(c.timeout);
        EXPECT_EQ(count_of(fx.messages.infos, message), c.timeout > 0 ? 1u : 0u) << fx.messages.all();
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
    }
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ParseTimeout,
                         ::testing::Values(wait_case{0, 0}, wait_case{1, 1}, wait_case{100, 1}, wait_case{101, 2},
                                           wait_case{300, 3}),
                         [](const auto& info) { return "timeout_" + std::to_string(info.param.timeout); });

// ---- A clip whose further file is still being written ----

// The file without its footer partition and random index pack, its header
// partition open and incomplete: a recording still under way.
bytes still_recording(fb::file_layout layout) {
    layout.header_status = partition_status::open_incomplete;
    layout.random_index_pack = false;
    bytes built = fb::build(layout);
    bytes cut(built.begin(), built.begin() + long(key_offset(built, keys::footer_partition)));
    const std::size_t header_value = cut[16] < 0x80 ? 17 : 17 + std::size_t(cut[16] - 0x80);
    patch_be(cut, header_value + partition_pack::footer_partition_at, 0);
    return cut;
}

fs::path p2_name(const fs::path& root, uint32_t k) {
    if (k == 0) return root / "CONTENTS" / "VIDEO" / "CLIP01.MXF";
    return root / "CONTENTS" / "AUDIO" / ("CLIP010" + std::to_string(k - 1) + ".MXF");
}

// The P2 clip of a picture file and two sound files, of which file
// `still_written` (1 or 2) has no footer yet.
void write_clip(const fs::path& root, uint32_t still_written) {
    const clips::clip_plan plan{7, 2, 6};
    for (uint32_t k : {0u, 1u, 2u}) {
        clips::write_bytes(p2_name(root, k), k == still_written ? still_recording(clips::clip_file_layout(plan, k))
                                                                : clips::clip_file(plan, k));
    }
}

struct clip_case {
    const char* name;
    // The first stream attached is read by the parser itself, each later
    // one by a child of its own.
    std::vector<int32_t> attach_order;
    bool picture_removed;  // then the parser reads no file of its own
};
void PrintTo(const clip_case& c, std::ostream* os) { *os << c.name; }

class GrowingClip : public ::testing::TestWithParam<clip_case> {};

// The picture file and the first sound file are complete; the second sound
// file (stream 2) has no footer yet and is indexed by scanning. Once every
// file is at its end, the parser of the sound file still being written
// keeps the turn through the whole wait, as a single file would: handing the
// turn on to a parser at its end would answer "call again" after every step
// instead.
TEST_P(GrowingClip, TheFileStillScannedKeepsTheTurnThroughTheWait) {
    const clip_case& c = GetParam();
    temp_dir dir;
    write_clip(dir.path(), 2);
    mxfdmux_settings s = growing(300);
    s.open_external_files = 1;
    library_fixture fx(s);
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, p2_name(dir.path(), 0).string().c_str()), 0) << fx.messages.all();
    mxfdmux_file_info info{};
    ASSERT_EQ(mxfDemuxGetFileInfo(&fx.inst(), &info), 0);
    ASSERT_EQ(info.stream_count, 3u);
    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
    recording_bufstream sinks[3]{recording_bufstream(4096), recording_bufstream(4096), recording_bufstream(4096)};
    for (int32_t k : c.attach_order) {
        mxfdmux_stream_settings ss{k, &sinks[k].bs};
        ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &ss), 0) << fx.messages.all();
    }
    if (c.picture_removed) {
        mxfdmux_stream_settings ss{0, &sinks[0].bs};
        ASSERT_EQ(mxfDemuxRemoveStream(&fx.inst(), parser, &ss), 0) << fx.messages.all();
    }

    const sleep_counter counter;
    std::vector<int32_t> results;
    for (int i = 0; i < 40 && (results.empty() || results.back() > 0); ++i) {
        results.push_back(mxfDemuxPush(&fx.inst(), parser));
    }
    ASSERT_EQ(results.back(), 0) << "pushes: " << results.size();
    for (int32_t k : c.attach_order) {
        if (k == 0 && c.picture_removed) continue;
        EXPECT_EQ(sinks[k].units().size(), 6u) << "stream " << k;
    }
    // One push waited, three steps of 100 ms.
    EXPECT_EQ(counter.waits(), 3u);
    EXPECT_EQ(count_of(fx.messages.infos, std::string(timeout_message) + "300"), 1u) << fx.messages.all();
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

INSTANTIATE_TEST_SUITE_P(Parsers, GrowingClip,
                         ::testing::Values(clip_case{"sound_on_the_child", {0, 2}, false},
                                           clip_case{"sound_on_the_parser", {2, 0}, false},
                                           clip_case{"parser_without_a_file_of_its_own", {0, 1, 2}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mxf::test

namespace mxf::test {
namespace {

// A clip whose first sound file is still being written and whose second is
// complete: the complete file is indexed at the open as in any clip (only
// the growing file is left to scanning), so its stream has every unit in
// its index and seeks in it.
TEST(GrowingClipIndex, AFileAfterOneStillWrittenIsIndexedAtTheOpen) {
    temp_dir dir;
    write_clip(dir.path(), 1);
    mxfdmux_settings s = growing(0);
    s.open_external_files = 1;
    library_fixture fx(s);
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, p2_name(dir.path(), 0).string().c_str()), 0) << fx.messages.all();
    mxfdmux_stream_format_tt format{};
    ASSERT_EQ(mxfDemuxGetStreamFormat(&fx.inst(), &format, 2), 0);
    EXPECT_EQ(uint32_t(format.index_entry_count), 6u);  // a packed field: copied, not bound
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();

    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(&fx.inst(), &ps);
    recording_bufstream sink(4096);
    mxfdmux_stream_settings ss{2, &sink.bs};
    ASSERT_EQ(mxfDemuxAddStream(&fx.inst(), parser, &ss), 0) << fx.messages.all();
    mxfdmux_seek_info seek{};
    seek.start_pos = 3;
    seek.seek_flags = MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT;
    ASSERT_EQ(mxfDemuxSetPositions(&fx.inst(), parser, &seek), 0) << fx.messages.all();
    EXPECT_EQ(int64_t(seek.key_unit), 3);
    int32_t r = 1;
    for (int i = 0; i < 100 && r > 0; ++i) r = mxfDemuxPush(&fx.inst(), parser);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sink.units().size(), 3u);
}

}  // namespace
}  // namespace mxf::test
