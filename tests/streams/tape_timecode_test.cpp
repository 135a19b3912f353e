// The start timecode of a clip whose only timecode track is its tape's, as
// Avid writes OP-Atom clips: the file package references the tape's source
// package at the position where the clip begins, and the start timecode and
// every unit's timecode record count from there.
#include "streams/tape_timecode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "demux_host.h"
#include "library_fixture.h"
#include "mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

struct tape_case {
    const char* what;
    test::rational clip_rate;  // of the file package's track
    int64_t start_position;    // where it references the tape, in its units
    test::rational tape_rate;  // of the tape's timecode track
    uint16_t base;
    bool drop_frame;
    int64_t tape_start;      // the tape's StartTimecode
    bool material_timecode;  // the material package has a timecode track of its own (at 0)
    std::string expected;    // HH:MM:SS:FF of the first unit, ';' for drop frame
    std::string second;      // of the second unit
};

std::string text_of(const vx_time_code_t& tc) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", tc.hours, tc.minutes, tc.seconds,
                  tc.drop_frame ? ';' : ':', tc.frames);
    return text;
}

// An OP-Atom picture file whose file package plays the tape (package 2)
// from `start_position`.
fb::file_layout atom_from_tape(const tape_case& c) {
    fb::file_layout layout = fb::op_atom(fb::picture(labels::mpeg_es_frame, 1));
    layout.essence_containers = {labels::mpeg_es_frame};
    fb::package& material = layout.packages[0];
    fb::package& file = layout.packages[1];
    material.tracks.resize(1);
    file.tracks.resize(1);
    material.tracks[0].edit_rate = c.clip_rate;
    file.tracks[0].edit_rate = c.clip_rate;
    file.tracks[0].clips[0] = {100, c.start_position, 2, 1};
    if (c.material_timecode) material.tracks.push_back(fb::timecode_track(5, 0, c.base, c.drop_frame));
    fb::package tape{false, {}, std::nullopt};
    fb::track tape_timecode = fb::timecode_track(3, c.tape_start, c.base, c.drop_frame);
    tape_timecode.edit_rate = c.tape_rate;
    tape_timecode.timecode_duration = 10 * 3600 * 60;
    tape.tracks.push_back(tape_timecode);
    fb::track tape_picture = fb::essence_track(fb::track_kind::picture, 1, 0, {{10 * 3600 * 60}});
    tape_picture.edit_rate = c.tape_rate;
    tape.tracks.push_back(tape_picture);
    layout.packages.push_back(tape);
    return layout;
}

TEST(TapeTimecode, CountsFromWhereTheFilePackageReferencesTheTape) {
    const tape_case cases[] = {
        {"10 hours into a 25 fps tape", {25, 1}, 900000, {25, 1}, 25, false, 0, false, "10:00:00:00", "10:00:00:01"},
        {"a tape timecode of its own start",
         {25, 1},
         250,
         {25, 1},
         25,
         false,
         90000,
         false,
         "01:00:10:00",
         "01:00:10:01"},
        {"drop frame at 30000/1001",
         {30000, 1001},
         1800,
         {30000, 1001},
         30,
         true,
         0,
         false,
         "00:01:00;02",
         "00:01:00;03"},
        {"a 25 fps clip on a tape timed at 50",
         {25, 1},
         250,
         {50, 1},
         50,
         false,
         0,
         false,
         "00:00:10:00",
         "00:00:10:01"},
        {"no StartPosition", {25, 1}, 0, {25, 1}, 25, false, 0, false, "00:00:00:00", "00:00:00:01"},
        {"a timecode of the material package wins",
         {25, 1},
         900000,
         {25, 1},
         25,
         false,
         0,
         true,
         "00:00:00:00",
         "00:00:00:01"},
    };
    for (const tape_case& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes file = fb::build(atom_from_tape(c));
        demux_host::host host;
        ASSERT_EQ(host.open_bytes(file.data(), file.size()), 0) << host.sent().all();
        vx_time_code_t start{};
        ASSERT_EQ(mxfDemuxGetStartTimecode(host.demux(), &start), 0);
        EXPECT_EQ(text_of(start), c.expected);
        EXPECT_EQ(start.frame_rate, c.base);

        // Every unit's timecode record counts from the same place.
        ASSERT_TRUE(host.attach({0}, demux_host::options{}));
        host.run(1000);
        const demux_host::stream_log* log = host.log_of(0);
        ASSERT_TRUE(log);
        ASSERT_GE(log->timecodes.size(), 2u);
        EXPECT_EQ(text_of(log->timecodes[0]), c.expected);
        EXPECT_EQ(text_of(log->timecodes[1]), c.second);
    }
}

#ifndef _WIN32
// ffprobe's timecode of a file: the format's timecode tag, else the first
// stream's; empty when ffprobe cannot be run or reports none.
std::string ffprobe_timecode(const std::string& file) {
    const std::string command =
        "ffprobe -v error -show_entries format_tags=timecode:stream_tags=timecode -of json '" + file + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) return {};
    const auto tag = [](const nlohmann::json& o) -> std::string {
        if (o.is_object() && o.contains("tags") && o["tags"].contains("timecode")) return o["tags"]["timecode"];
        return {};
    };
    if (j.contains("format") && !tag(j["format"]).empty()) return tag(j["format"]);
    if (j.contains("streams")) {
        for (const auto& stream : j["streams"]) {
            if (!tag(stream).empty()) return tag(stream);
        }
    }
    return {};
}

bool ffprobe_present() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

// ffmpeg reads the tape's timecode at the clip's StartPosition too.
TEST(TapeTimecode, FfprobeReportsTheSameStartTimecode) {
    if (!ffprobe_present()) GTEST_SKIP() << "ffprobe is not installed";
    const tape_case cases[] = {
        {"10 hours into a 25 fps tape", {25, 1}, 900000, {25, 1}, 25, false, 0, false, "10:00:00:00", ""},
        {"a tape timecode of its own start", {25, 1}, 250, {25, 1}, 25, false, 90000, false, "01:00:10:00", ""},
        {"drop frame at 30000/1001", {30000, 1001}, 1800, {30000, 1001}, 30, true, 0, false, "00:01:00;02", ""},
    };
    for (const tape_case& c : cases) {
        SCOPED_TRACE(c.what);
        temp_file file;
        file.write(fb::build(atom_from_tape(c)));
        demux_host::host host;
        ASSERT_EQ(host.open(file.name()), 0) << host.sent().all();
        vx_time_code_t start{};
        ASSERT_EQ(mxfDemuxGetStartTimecode(host.demux(), &start), 0);
        EXPECT_EQ(text_of(start), c.expected);
        EXPECT_EQ(ffprobe_timecode(file.name()), c.expected);
    }
}
#endif

}  // namespace
}  // namespace mxf::test
