// mxfdemux info and dm over a file with DM tracks: the JSON members, the
// listing, and a framework's value written to a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../../tools/mxfdemux/commands.h"
#include "streams/mxf_file_builder.h"
#include "support/mxf_writer.h"

namespace {

namespace fb = mxf::test::file_builder;
using mxf::test::bytes;

// Two of the tests build an MXF file from this layout, pass command words to run() and compare the
// output with values computed from the same builder functions, so expected identifiers and sizes
// follow the fixture. The third gives run() bad option combinations and needs no file. run() works
// in process: it parses the words, captures stdout around the command and hands back status and
// text.
fb::file_layout layout() { return fb::op1a_with_dm_frameworks(); }

// Two lower-case digits per byte, high half first, so 0x0e gives "0e" and the leading zero is
// kept.
std::string hex(const mxf::test::ul& u) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : u) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

// Returns -1 with the parser's message in `out` when parsing fails, otherwise the command's status
// with its stdout. argv points into `words`, which must stay unchanged while argv is in use.
int run(std::vector<std::string> words, std::string& out) {
    std::vector<const char*> argv{"mxfdemux"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    mxfdemux::command_line line;
    std::string error;
    if (!mxfdemux::parse_command_line(int(argv.size()), argv.data(), line, error)) {
        out = error;
        return -1;
    }
    // Capture begins after parsing, so the early return above leaves no capture open.
    testing::internal::CaptureStdout();
    int status = line.command == "info" ? mxfdemux::run_info(line) : mxfdemux::run_dm(line);
    out = testing::internal::GetCapturedStdout();
    return status;
}

TEST(dm_tool, info_json_lists_the_dm_tracks_and_frameworks) {
    mxf::test::temp_file file;
    file.write(fb::build(layout()));
    std::string out;
    ASSERT_EQ(run({"info", "--json", file.name()}, out), 0) << out;
    const nlohmann::json j = nlohmann::json::parse(out);
    // Whole arrays are compared, so an extra or missing member fails too.
    const nlohmann::json expected_tracks = {
        {{"track_id", 7}, {"segments", {{{"start", 0}, {"duration", 0}, {"framework_id", hex(fb::dm_set_uid(0))}}}}},
        {{"track_id", 8}, {"segments", {{{"start", 12}, {"duration", 3}, {"framework_id", hex(fb::dm_set_uid(1))}}}}},
    };
    EXPECT_EQ(j["dm_tracks"], expected_tracks);
    ASSERT_EQ(j["dm_frameworks"].size(), 2u);
    EXPECT_EQ(j["dm_frameworks"][0]["id"], hex(fb::dm_set_uid(0)));
    EXPECT_EQ(j["dm_frameworks"][0]["key"], hex(fb::dms1_production_framework));
    // The length counts the value alone, the same bytes that dm -o is expected to write.
    EXPECT_EQ(j["dm_frameworks"][1]["length"], fb::dm_local_set(layout().dm_sets[1], 1).value().size());
    EXPECT_EQ(j["file"]["dm_track_count"], 2);
}

TEST(dm_tool, dm_lists_readably_and_writes_a_framework_value) {
    mxf::test::temp_file file;
    const fb::file_layout l = layout();
    file.write(fb::build(l));
    std::string out;
    ASSERT_EQ(run({"dm", file.name()}, out), 0) << out;
    EXPECT_NE(out.find("DM track 7: static, 0 edit units, 1 segment\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    comment  Take 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DM framework " + hex(fb::dm_set_uid(1)) + ": DMS-1 scene framework (12)"), std::string::npos)
        << out;

    mxf::test::temp_file value_file(".bin");
    ASSERT_EQ(run({"dm", file.name(), "--framework", hex(fb::dm_set_uid(1)), "-o", value_file.name()}, out), 0) << out;
    std::ifstream in(value_file.path(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, fb::dm_local_set(l.dm_sets[1], 1).value());
}

TEST(dm_tool, the_framework_option_needs_an_identifier_and_an_output) {
    std::string error;
    EXPECT_EQ(run({"dm", "a.mxf", "--framework", "0011"}, error), -1);
    EXPECT_NE(error.find("--framework needs an identifier of 32 hex digits"), std::string::npos) << error;
    // 32 hex digits pass the identifier check, which leaves the missing -o as the error.
    EXPECT_EQ(run({"dm", "a.mxf", "--framework", std::string(32, 'a')}, error), -1);
    EXPECT_EQ(error, "dm --framework needs -o PATH");
    EXPECT_EQ(run({"dm", "a.mxf", "-o", "x.bin"}, error), -1);
    EXPECT_EQ(error, "dm -o PATH goes with --framework ID");
    EXPECT_EQ(run({"info", "a.mxf", "--framework", std::string(32, 'a')}, error), -1);
}

}  // namespace
