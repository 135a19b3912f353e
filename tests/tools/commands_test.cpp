// The tool's commands over small files written by the test file builder,
// through the library's public interface as the tool uses it: what info
// prints, packets and extract, and how a file that cannot be opened is told.
#include "../../tools/mxfdemux/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/common/code_names.h"
#include "../../tools/common/md5.h"
#include "../../tools/mxfdemux/host.h"
#include "../../tools/mxfdemux/info_details.h"
#include "streams/mxf_file_builder.h"
#include "support/mxf_writer.h"

namespace {

namespace fb = mxf::test::file_builder;
using mxf::test::bytes;

// Runs the command functions in process: a test builds a small file, hands command words to run,
// and compares the exit status, the captured text and the written files with values worked out
// here. run_captured wraps run where stdout and stderr are both wanted; other tests open and close
// the capture themselves. The two must not be nested, since the test framework allows one capture
// of a stream at a time. The constant is not passed to the builder, so it has to match the length
// the builder's layouts have by default.
constexpr uint32_t units = 100;

// One sound track of 100 elements; element i holds `element_size` bytes of value i.
fb::file_layout sound_file(const mxf::test::ul& container, uint32_t channels, uint32_t bits, std::size_t element_size) {
    // Starts from the builder's sound-only layout and changes just the fields the caller varies.
    // The second package is the one that carries the essence descriptor, so the channel count and
    // sample width are set there, while the element size belongs to the layout as a whole. The
    // size is not derived from the channels and bits; the caller has to pass it.
    fb::file_layout layout = fb::op1a_sound_only(container);
    layout.packages[1].essence_descriptor->channel_count = channels;
    layout.packages[1].essence_descriptor->quantization_bits = bits;
    layout.element_size = element_size;
    return layout;
}

// Takes the words as a user would type them, without the program name, and goes through the real
// parser, so a test covers option parsing as well as the command itself.
int run(std::vector<std::string> words) {
    // The pointers refer into the strings of words, so words must stay unchanged and alive while
    // argv is in use. The program name fills the first place, as in a real argv.
    std::vector<const char*> argv{"mxfdemux"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    mxfdemux::command_line line;
    std::string error;
    if (!mxfdemux::parse_command_line(int(argv.size()), argv.data(), line, error)) {
        ADD_FAILURE() << error;
        // A value apart from the statuses 0, 1 and 2 the tests expect, so a parse failure cannot
        // pass for a command's own result.
        return -1;
    }
    if (line.command == "info") return mxfdemux::run_info(line);
    if (line.command == "index") return mxfdemux::run_index(line);
    if (line.command == "packets") return mxfdemux::run_packets(line);
    // Whatever the parser accepts beyond the three names above ends up here, so a test of a
    // further command needs its own branch first.
    return mxfdemux::run_extract(line);
}

// What one command left behind: its exit status and the full text of both streams, kept apart so
// that a test can demand that one of them is empty.
struct outputs {
    int status = 0;
    std::string out, err;
};

// Both captures start before the command and are closed after it, whatever status it returns. No
// assertion stands between start and end, so a failing command still leaves the streams restored
// for the next call.
outputs run_captured(std::vector<std::string> words) {
    outputs o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.status = run(std::move(words));
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// Line ends are dropped, and a newline at the very end adds no empty line: "a\nb\n" gives two
// lines, and empty text gives none. That lets tests count lines directly.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Compares whole lines, leading spaces included, so the indentation of the printed text is part of
// what is tested. The position of the line does not matter.
bool has_line(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Binary mode keeps the bytes from being translated on platforms that change line ends. A file
// that cannot be opened gives an empty result, which the size assertion in the caller then
// reports.
bytes read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts a little-endian value together byte by byte, so the result does not depend on the host's
// byte order: 00 ee 02 00 gives 0x0002ee00, which is 192000. Widening before the shift keeps the
// top byte out of the sign bit of an int. There is no bounds check; callers assert the size of the
// file first.
uint32_t u32_at(const bytes& b, std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16_at(const bytes& b, std::size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Gives the data a correct extraction must produce: element_size bytes of 0, then as many of 1,
// and so on up to 99. Because neighbouring elements differ, a lost, repeated or swapped element
// shows up in the comparison. The values stay distinct as long as units is at most 256, the range
// of one byte.
bytes expected_samples(std::size_t element_size) {
    bytes all;
    for (uint32_t i = 0; i < units; ++i) all.insert(all.end(), element_size, uint8_t(i));
    return all;
}

// A-law stays 8-bit: WAVE format 6, its data the elements one after the other.
// The offset of a RIFF chunk's header in a WAVE file; 0 when absent.
std::size_t chunk_at(const bytes& wav, const char* tag) {
    for (std::size_t at = 12; at + 8 <= wav.size();) {
        if (std::memcmp(wav.data() + at, tag, 4) == 0) return at;
        at += 8 + u32_at(wav, at + 4) + (u32_at(wav, at + 4) & 1);
    }
    return 0;
}

TEST(tool_commands, extract_writes_alaw_as_wave_format_6) {
    const std::size_t element_size = 1920;  // 1/25 s of one channel at 48 kHz
    mxf::test::temp_file file;
    file.write(fb::build(sound_file(fb::proxy_sound, 1, 8, element_size)));
    mxf::test::temp_dir out;
    testing::internal::CaptureStdout();
    ASSERT_EQ(run({"extract", file.name(), "-o", out.path().string()}), 0);
    const std::string summary = testing::internal::GetCapturedStdout();
    EXPECT_EQ(summary, "stream 0: 100 units, 192000 bytes -> " + out.file("stream0.wav").string() + "\n");

    const bytes wav = read_all(out.file("stream0.wav"));
    ASSERT_EQ(wav.size(), 58u + 610 + 192000);  // with the bext chunk
    EXPECT_EQ(u16_at(wav, 20), 6);              // WAVE_FORMAT_ALAW
    EXPECT_EQ(u16_at(wav, 22), 1);
    EXPECT_EQ(u32_at(wav, 24), 48000u);
    EXPECT_EQ(u16_at(wav, 34), 8);
    EXPECT_EQ(u32_at(wav, 46), 192000u);  // fact: sample frames
    EXPECT_EQ(chunk_at(wav, "bext"), 50u);
    const std::size_t data = chunk_at(wav, "data");
    ASSERT_EQ(data, 660u);
    EXPECT_EQ(u32_at(wav, data + 4), 192000u);
    EXPECT_EQ(bytes(wav.begin() + long(data) + 8, wav.end()), expected_samples(element_size));
}

// Big-endian PCM goes through the library's conversion, in an instance of its own.
TEST(tool_commands, extract_converts_big_endian_sound) {
    const mxf::test::ul big_endian = mxf::test::ul_hex("06 0e 2b 34 04 01 01 01 0d 01 03 01 01 04 01 00");
    const std::size_t element_size = 3840;  // 1/25 s of two 16-bit channels at 48 kHz
    mxf::test::temp_file file;
    file.write(fb::build(sound_file(big_endian, 2, 16, element_size)));
    mxf::test::temp_dir out;
    testing::internal::CaptureStdout();
    ASSERT_EQ(run({"extract", file.name(), "-o", out.path().string()}), 0);
    testing::internal::GetCapturedStdout();

    const bytes wav = read_all(out.file("stream0.wav"));
    ASSERT_EQ(wav.size(), 44u + 610 + units * element_size);
    EXPECT_EQ(u16_at(wav, 20), 1);
    EXPECT_EQ(u16_at(wav, 22), 2);
    EXPECT_EQ(u16_at(wav, 34), 16);
    const std::size_t data = chunk_at(wav, "data");
    ASSERT_EQ(data, 36u + 610);
    EXPECT_EQ(u32_at(wav, data + 4), units * element_size);
    // Each element's bytes are all alike, so reversing the samples keeps them.
    EXPECT_EQ(bytes(wav.begin() + long(data) + 8, wav.end()), expected_samples(element_size));
}

// packets prints one line per unit, the same in push mode whatever the chunk
// limit and in pull mode.
TEST(tool_commands, packets_lists_every_unit_in_push_and_pull_mode) {
    const std::size_t element_size = 1920;
    mxf::test::temp_file file;
    file.write(fb::build(sound_file(fb::proxy_sound, 1, 8, element_size)));
    std::vector<std::string> outputs;
    for (std::vector<std::string> mode : {std::vector<std::string>{}, {"--chunk", "1000"}, {"--pull"}}) {
        std::vector<std::string> words{"packets", "--csv", "--md5", file.name()};
        words.insert(words.end(), mode.begin(), mode.end());
        testing::internal::CaptureStdout();
        ASSERT_EQ(run(words), 0);
        outputs.push_back(testing::internal::GetCapturedStdout());
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(outputs[2], outputs[0]);

    std::vector<std::string> lines;
    std::istringstream in(outputs[0]);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u + units);
    // The columns of the first releases stay in place; the later ones follow.
    EXPECT_EQ(lines[0],
              "stream,unit,key_offset,value_offset,size,timestamp,duration,flags,md5,pts_time,key,"
              "picture_type,timecode");
    for (uint32_t i = 0; i < units; ++i) {
        const bytes value(element_size, uint8_t(i));
        vx_md5::md5 md5;
        md5.update(value.data(), value.size());
        char pts[32];
        std::snprintf(pts, sizeof pts, "%u.%06u", i / 25, i % 25 * 40000);
        // Sound: every unit is key by its index entry and has no picture
        // type; the file has no timecode.
        const std::string expected_tail = "," + std::to_string(element_size) + "," + std::to_string(i * 1080000LL) +
                                          ",1080000," + std::to_string(0x4000005) + "," + md5.hex_digest() + "," + pts +
                                          ",1,,";
        const std::string& line = lines[1 + i];
        EXPECT_EQ(line.rfind("0," + std::to_string(i) + ",", 0), 0u) << line;
        ASSERT_GE(line.size(), expected_tail.size());
        EXPECT_EQ(line.substr(line.size() - expected_tail.size()), expected_tail) << line;
    }
}

// After a seek the units are numbered from the key unit, which stderr reports;
// --count stops early and a stop unit ends the delivery before it.
// extract writes over nothing unless given --force, and then writes nothing at all.
TEST(tool_commands, extract_refuses_to_overwrite_without_force) {
    mxf::test::temp_file file;
    file.write(fb::build(sound_file(fb::proxy_sound, 1, 8, 1920)));
    mxf::test::temp_dir out;
    const std::string wav = out.file("stream0.wav").string();
    std::ofstream(wav, std::ios::binary) << "keep";
    const outputs refused = run_captured({"extract", file.name(), "-o", out.path().string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has_line(refused.err, "error: " + wav + " exists already")) << refused.err;
    EXPECT_TRUE(has_line(refused.err, "(extract --force overwrites the stream files)")) << refused.err;
    EXPECT_EQ(read_all(wav), bytes({'k', 'e', 'e', 'p'}));
    const outputs forced = run_captured({"extract", "--force", file.name(), "-o", out.path().string()});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_GT(read_all(wav).size(), 192000u);
}

// A seek beyond the index is told in the units the user gave, the
// library's range message included, never in 27 MHz ticks.
TEST(tool_commands, seek_errors_in_the_users_units) {
    mxf::test::temp_file file;
    file.write(fb::build(sound_file(fb::proxy_sound, 1, 8, 1920)));
    const struct {
        const char* option;
        const char* value;
        const char* target;
        const char* unit;
    } cases[] = {{"--seek-unit", "500", "unit 500", " units"},
                 {"--seek-time", "60.5", "60.5 s", " s"},
                 {"--seek-time=60.5", nullptr, "60.5 s", " s"},
                 {"--seek-offset", "99999999", "byte 99999999", " bytes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::vector<std::string> words{"packets", c.option};
        if (c.value) words.push_back(c.value);
        words.push_back(file.name());
        const outputs o = run_captured(words);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(has_line(o.err, std::string("error: cannot seek to ") + c.target +
                                        ": the position lies beyond the index or at the end of the data"))
            << o.err;
        EXPECT_EQ(o.err.find("Seek position"), std::string::npos) << o.err;
        const std::regex told(std::string("info: stream 0: seek position [0-9.]+") + c.unit +
                              " lies beyond its index, which ends at [0-9.]+" + c.unit);
        EXPECT_TRUE(std::regex_search(o.err, told)) << o.err;
    }
}

// After a seek the units are numbered from the key unit, which stderr reports;
// --count stops early and a stop unit ends the delivery before it.
TEST(tool_commands, packets_after_a_seek) {
    mxf::test::temp_file file;
    file.write(fb::build(sound_file(fb::proxy_sound, 1, 8, 1920)));
    for (const char* mode : {"--chunk", "--pull"}) {
        std::vector<std::string> words{"packets", "--csv", "--seek-unit", "40", "--stop-unit", "45", file.name()};
        if (std::string(mode) == "--chunk") {
            // Inserted right behind the command name. The limit is again below the element size,
            // so the seek is tried with elements that arrive in pieces.
            words.insert(words.begin() + 1, {"--chunk", "500"});
        } else {
            words.insert(words.begin() + 1, "--pull");
        }
        SCOPED_TRACE(mode);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_EQ(run(words), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // The key time is the unit number times the unit duration: 40 * 1080000 = 43200000. The
        // byte offset is left open, as it depends on how the builder lays out the file.
        EXPECT_NE(err.find("info: seek key_unit=40 key_time=43200000 key_offset="), std::string::npos) << err;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // The heading and units 40 to 44. The stop unit 45 is excluded, so five units remain.
        ASSERT_EQ(lines.size(), 6u) << out;
        for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(lines[1 + i].rfind("0," + std::to_string(40 + i) + ",", 0), 0u);
    }
    // Without --csv the command prints text, so this part checks the early stop together with the
    // other output form.
    testing::internal::CaptureStdout();
    ASSERT_EQ(run({"packets", "--count", "3", file.name()}), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // The text names the stream first, then one line per unit.
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 1u + 3u) << out;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(lines[1 + i].rfind("stream 0 unit", 0), 0u) << lines[1 + i];
}

// ---- info ----

// The picture and sound file of the builder with a DV-based 50 Mb/s picture
// stored as two fields of 288 lines.
fb::file_layout dv50_separate_fields() {
    // The same label goes into the file's container list and into the picture descriptor below, so
    // the two places agree. The second list entry belongs to the sound, whose descriptor is left
    // as the builder made it.
    const mxf::test::ul dv50 = mxf::test::labels::generic_container(0x02, 0x51, 0x01);
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.essence_containers = {dv50, mxf::test::labels::bwf_frame};
    // A reference, so the assignments change the layout itself. The picture is the first
    // sub-descriptor and becomes stream 0 in the output; the sound is the second and becomes
    // stream 1.
    fb::descriptor& picture = layout.packages[1].essence_descriptor->sub_descriptors[0];
    picture.key = mxf::test::keys::cdci_descriptor;
    picture.essence_container = dv50;
    picture.picture_coding = mxf::test::ul_hex("06 0e 2b 34 04 01 01 01 04 01 02 02 02 02 04 00");
    picture.frame_layout = 1;
    // The height of one field. Together with frame layout 1 it stands for a frame of 2 * 288 = 576
    // lines.
    picture.stored_height = 288;
    return layout;
}

// The stored height of one field is printed beside the frame's, and every
// code with its name.
TEST(tool_info, text_names_every_code_and_the_frame_size) {
    mxf::test::temp_file file;
    file.write(fb::build(dv50_separate_fields()));
    const outputs o = run_captured({"info", file.name()});
    ASSERT_EQ(o.status, 0) << o.err;
    // The numbers follow from the layout: 100 edit units at 25 per second are 4 seconds, and 4
    // seconds at 48 kHz are 192000 samples. Each line is looked up on its own, so one run reports
    // all the lines that are missing.
    for (const char* line : {
             "  operational pattern  OP1a (2)",
             "  file kind            generic MXF (10)",
             "  duration             100 edit units (00:00:04:00, 4.000 s)",
             "  start timecode       01:00:00:00 @ 25",
             "stream 0: DV 50 Mb/s (stream type 20, stream kind 4: DV)",
             "  timing   25 fps (frame rate code 3), 100 edit units (00:00:04:00, 4.000 s)",
             "  picture  720x576 (2 fields of 720x288), aspect 720:288, layout: separate fields (1), field dominance: "
             "field 1 first (1)",
             "  coding   DV 50 Mb/s (18)",
             "stream 1: PCM sound (stream type 201, stream kind 7: PCM sound)",
             "  sound    48 kHz, 24-bit, 2 channels, 192000 samples",
         }) {
        EXPECT_TRUE(has_line(o.out, line)) << "missing: " << line << "\n" << o.out;
    }
}

// The frame size follows the layout: two fields or one field of the stored
// height, a full or mixed frame as stored; twice a height read from the file does not wrap.
TEST(tool_info, frame_size_by_layout) {
    // The last case doubles 0x80000000, which gives 0x100000000. In 32 bits the product would wrap
    // to 0, so both the printed size and the JSON value have to be computed in a wider type. The
    // aspect uses the stored height, not the doubled one.
    const struct {
        uint8_t layout;
        uint32_t stored_height;
        std::string size;
        uint64_t frame_height;
    } cases[] = {
        {0, 288, "720x288, aspect 720:288, layout: full frame (0)", 288},
        {1, 288, "720x576 (2 fields of 720x288), aspect 720:288, layout: separate fields (1)", 576},
        {2, 288, "720x576 (1 field of 720x288), aspect 720:288, layout: single field (2)", 576},
        {3, 576, "720x576, aspect 720:576, layout: mixed fields (3)", 576},
        {1, 0x80000000u,
         "720x4294967296 (2 fields of 720x2147483648), aspect 720:2147483648, layout: separate fields (1)",
         0x100000000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh layout for each case, so no value carries over from the one before.
        fb::file_layout layout = dv50_separate_fields();
        layout.packages[1].essence_descriptor->sub_descriptors[0].frame_layout = c.layout;
        layout.packages[1].essence_descriptor->sub_descriptors[0].stored_height = c.stored_height;
        mxf::test::temp_file file;
        file.write(fb::build(layout));
        const outputs text = run_captured({"info", file.name()});
        ASSERT_EQ(text.status, 0) << text.err;
        // The newline and indentation in front tie the match to the start of the picture line, and
        // the text behind it makes sure the layout part ends where expected. The dominance itself
        // is left open.
        EXPECT_NE(text.out.find("\n  picture  " + c.size + ", field dominance: "), std::string::npos) << text.out;
        const outputs json = run_captured({"info", "--json", file.name()});
        ASSERT_EQ(json.status, 0) << json.err;
        // Read as 64 bits, since the largest expected value does not fit into 32.
        EXPECT_EQ(nlohmann::json::parse(json.out)["streams"][0]["frame_height"].get<uint64_t>(), c.frame_height);
    }
}

// JSON keeps the numbers and adds beside each code its name from the tool's tables.
TEST(tool_info, json_adds_a_name_beside_each_code_and_the_frame_height) {
    mxf::test::temp_file file;
    file.write(fb::build(dv50_separate_fields()));
    const outputs o = run_captured({"info", "--json", file.name()});
    ASSERT_EQ(o.status, 0) << o.err;
    const nlohmann::json j = nlohmann::json::parse(o.out);
    const struct {
        const char* key;
        const mxfdemux::code_table* names;
    } file_codes[] = {{"operational_pattern", &mxfdemux::operational_pattern_names},
                      {"file_kind", &mxfdemux::file_kind_names}},
      stream_codes[] = {
          {"stream_kind", &mxfdemux::stream_kind_names},    {"stream_type", &mxfdemux::stream_type_names},
          {"frame_rate_code", &mxfdemux::frame_rate_names}, {"picture_coding", &mxfdemux::picture_coding_names},
          {"frame_layout", &mxfdemux::frame_layout_names},  {"field_dominance", &mxfdemux::field_dominance_names}};
    // The expected name is looked up with the code found in the JSON, using the tool's own table.
    // This checks that each key is paired with the right table, not the wording; the literal names
    // at the end of the test pin some of the wording.
    for (const auto& c : file_codes) {
        EXPECT_EQ(j["file"][std::string(c.key) + "_name"],
                  mxfdemux::name_of(*c.names, j["file"][c.key].get<uint32_t>()))
            << c.key;
    }
    // Both loops and the fixed indexes below rely on exactly two streams, so a different count
    // ends the test here.
    ASSERT_EQ(j["streams"].size(), 2u);
    for (const nlohmann::json& stream : j["streams"]) {
        // The streams are told apart by their type code, so the loop does not depend on their
        // order.
        const bool picture = stream["stream_type"] == 20;
        for (const auto& c : stream_codes) {
            const std::string key = c.key;
            // The picture codes of the sound stream have no name.
            if (!picture && (key == "picture_coding" || key == "frame_layout" || key == "field_dominance")) {
                // For sound the name key has to be JSON null instead of a made-up name, while the
                // code itself stays present as 0.
                EXPECT_TRUE(stream[key + "_name"].is_null()) << key;
                EXPECT_EQ(stream[key], 0) << key;
                continue;
            }
            EXPECT_EQ(stream[key + "_name"], mxfdemux::name_of(*c.names, stream[key].get<uint32_t>())) << key;
        }
    }
    const nlohmann::json& picture = j["streams"][0];
    EXPECT_EQ(picture["stream_type"], 20);
    EXPECT_EQ(picture["stream_type_name"], "DV");
    EXPECT_EQ(picture["frame_layout_name"], "separate fields");
    EXPECT_EQ(picture["picture_coding_name"], "DV 50 Mb/s");
    // The height keeps the stored value of one field, and the frame height is the derived one. A
    // consumer can read both without knowing the layout rule.
    EXPECT_EQ(picture["height"], 288);
    EXPECT_EQ(picture["frame_height"], 576);
    // Sound has no frame, but the key is still written, with the value 0.
    EXPECT_EQ(j["streams"][1]["frame_height"], 0);
    EXPECT_EQ(j["file"]["operational_pattern_name"], "OP1a");
}

// What the header metadata says beyond the format: the writer, the tracks,
// colour and sampling, as text and as JSON with ffprobe's codec_type.
TEST(tool_info, the_writer_tracks_colour_and_sampling) {
    fb::file_layout layout = dv50_separate_fields();
    layout.packages[1].tracks[0].name = u"V1";
    fb::descriptor& picture = layout.packages[1].essence_descriptor->sub_descriptors[0];
    const mxf::test::ul bt709_primaries = mxf::test::ul_hex("06 0e 2b 34 04 01 01 06 04 01 01 01 03 03 00 00");
    picture.items = {{0x3301, {0, 0, 0, 8}, std::nullopt},
                     {0x3302, {0, 0, 0, 2}, std::nullopt},
                     {0x3308, {0, 0, 0, 1}, std::nullopt},
                     {0x3219, bytes(bt709_primaries.begin(), bt709_primaries.end()), std::nullopt}};
    layout.primer_entries = {{0x3301, mxf::test::ul_hex("06 0e 2b 34 01 01 01 02 04 01 05 03 0a 00 00 00")},
                             {0x3302, mxf::test::ul_hex("06 0e 2b 34 01 01 01 01 04 01 05 01 05 00 00 00")},
                             {0x3308, mxf::test::ul_hex("06 0e 2b 34 01 01 01 02 04 01 05 01 10 00 00 00")},
                             {0x3219, mxf::test::ul_hex("06 0e 2b 34 01 01 01 09 04 01 02 01 01 06 01 00")}};
    mxf::test::temp_file file;
    file.write(fb::build(layout));

    const outputs text = run_captured({"info", file.name()});
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char* line : {
             "  written by           vx tests, mxf_file_builder, 1",
             "  tracks   file package \"V1\" (track 1), material package track 2",
             "  colour   primaries bt709, transfer unknown, matrix unknown",
             "  sampling 8-bit 4:2:2",
             "  tracks   file package track 2, material package track 3",
         }) {
        EXPECT_TRUE(has_line(text.out, line)) << "missing: " << line << "\n" << text.out;
    }
    EXPECT_EQ(text.out.find("  GOP"), std::string::npos) << "a DV stream has no GOP items";

    const outputs json = run_captured({"info", "--json", file.name()});
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j["identification"]["company_name"], "vx tests");
    EXPECT_EQ(j["identification"]["product_name"], "mxf_file_builder");
    EXPECT_EQ(j["identification"]["version_string"], "1");
    const nlohmann::json& v = j["streams"][0];
    EXPECT_EQ(v["codec_type"], "video");
    EXPECT_EQ(v["track_id"], 1);
    EXPECT_EQ(v["track_name"], "V1");
    EXPECT_EQ(v["material_track_id"], 2);
    EXPECT_TRUE(v["material_track_name"].is_null());
    EXPECT_EQ(v["colour_primaries"], 1);
    EXPECT_EQ(v["colour_primaries_name"], "bt709");
    EXPECT_EQ(v["transfer_characteristic_name"], "unknown");
    EXPECT_EQ(v["component_depth"], 8);
    EXPECT_EQ(v["chroma_subsampling"], "4:2:2");
    EXPECT_EQ(v["bit_rate"], 0);
    EXPECT_TRUE(v["gop"]["closed"].is_null());
    const nlohmann::json& a = j["streams"][1];
    EXPECT_EQ(a["codec_type"], "audio");
    EXPECT_EQ(a["track_id"], 2);
    EXPECT_FALSE(a.contains("colour_primaries")) << "pictures only";
}

// --progress: plain lines, one for every tenth of a pass, streams counted
// from 1; nothing for a pass that shows no progress.
TEST(tool_progress, plain_lines_count_streams_from_one) {
    mxf::test::temp_file file;
    file.write(fb::build(fb::op1a_picture_and_sound()));
    const outputs o = run_captured({"--progress", "info", file.name()});
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> progress;
    for (const std::string& l : lines_of(o.err)) {
        if (l.rfind("progress: ", 0) == 0) progress.push_back(l);
    }
    for (const std::string& l : progress) {
        EXPECT_TRUE(std::regex_match(l, std::regex("progress: indexing stream [12]/2: (100|[0-9]?0)%"))) << l;
    }
    // The builder's files have no index tables: the open indexes by scanning.
    ASSERT_FALSE(progress.empty()) << o.err;
    EXPECT_EQ(progress.back().substr(progress.back().size() - 4), "100%") << o.err;

    mxfdemux::global_options options;
    options.show_progress = true;
    mxfdemux::set_progress_mode(options);
    testing::internal::CaptureStderr();
    for (int percent : {0, 5, 9, 10, 55, 100}) mxfdemux::show_progress(percent, "extracting stream 0");
    mxfdemux::end_progress();
    mxfdemux::show_progress(100, "extracting stream 0");  // a new pass
    mxfdemux::end_progress();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "progress: extracting stream 0: 0%\nprogress: extracting stream 0: 10%\n"
              "progress: extracting stream 0: 50%\nprogress: extracting stream 0: 100%\n"
              "progress: extracting stream 0: 100%\n");
}

TEST(tool_info, utf16_names_and_chroma_subsampling) {
    const uint8_t text[] = {0, 'V', 0x00, 0xe9, 0x20, 0xac, 0xd8, 0x3d, 0xde, 0x00, 0, 0, 0, 'x'};
    EXPECT_EQ(mxfdemux::utf16be_text(text, sizeof text), "V\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_EQ(mxfdemux::utf16be_text(text, 3), "V") << "an odd last byte is left out";
    const uint8_t lone[] = {0xd8, 0x00, 0, 'a'};
    EXPECT_EQ(mxfdemux::utf16be_text(lone, sizeof lone),
              "\xef\xbf\xbd"
              "a");
    EXPECT_EQ(mxfdemux::utf16be_text(nullptr, 4), "");
    EXPECT_EQ(mxfdemux::chroma_subsampling(2, 2), "4:2:0");
    EXPECT_EQ(mxfdemux::chroma_subsampling(2, 1), "4:2:2");
    EXPECT_EQ(mxfdemux::chroma_subsampling(1, 1), "4:4:4");
    EXPECT_EQ(mxfdemux::chroma_subsampling(4, 1), "4:1:1");
    EXPECT_EQ(mxfdemux::chroma_subsampling(0, 0), "");
}

// At 30000/1001 with a drop-frame timecode the rate says so and durations
// are counted as the timecode counts.
TEST(tool_info, drop_frame_rate_and_durations) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    // The rate is set on the tracks of both packages, and further down on the sub-descriptors too,
    // so that the whole file tells of one rate.
    for (fb::package& p : layout.packages) {
        for (fb::track& t : p.tracks) t.edit_rate = {30000, 1001};
    }
    layout.packages[0].tracks[0].timecode_base = 30;
    layout.packages[0].tracks[0].drop_frame = true;
    // Drop-frame counting skips two numbers in each minute except every tenth. One hour is 108000
    // numbers at base 30, less 2 * 54 = 108 skipped ones, which leaves 107892.
    layout.packages[0].tracks[0].start_timecode = 107892;  // 01:00:00;00
    for (fb::descriptor& d : layout.packages[1].essence_descriptor->sub_descriptors) d.sample_rate = {30000, 1001};
    mxf::test::temp_file file;
    file.write(fb::build(layout));
    const outputs o = run_captured({"info", file.name()});
    ASSERT_EQ(o.status, 0) << o.err;
    // The 100 units are 3 * 30 + 10, so the timecode reads 3 seconds and 10 frames. The time in
    // seconds uses the exact rate instead: 100 * 1001 / 30000 = 3.337. The semicolon before the
    // frames marks drop-frame.
    for (const char* line : {
             "  start timecode       01:00:00;00 @ 30 drop-frame",
             "  duration             100 edit units (00:00:03;10, 3.337 s)",
             "  timing   29.97 fps DF (frame rate code 4), 100 edit units (00:00:03;10, 3.337 s)",
         }) {
        EXPECT_TRUE(has_line(o.out, line)) << "missing: " << line << "\n" << o.out;
    }
}

// index and packets name the stream types in their text.
TEST(tool_info, index_and_packets_text_name_the_stream_types) {
    mxf::test::temp_file file;
    file.write(fb::build(sound_file(fb::proxy_sound, 1, 8, 1920)));
    const outputs index = run_captured({"index", file.name()});
    ASSERT_EQ(index.status, 0) << index.err;
    // Checked access throws on empty output, which the framework reports as a failure of this
    // test, where plain indexing would be undefined.
    EXPECT_EQ(lines_of(index.out).at(0), "stream 0 (A-law sound): 100 index entries");
    const outputs packets = run_captured({"packets", "--count", "1", file.name()});
    ASSERT_EQ(packets.status, 0) << packets.err;
    EXPECT_EQ(lines_of(packets.out).at(0), "stream 0: A-law sound (stream type 241)");
}

// ---- Files that cannot be opened ----

// The tool's own checks come before the library is asked: stderr holds the
// one line and nothing of the library's.
TEST(tool_open, missing_files_and_folders_are_told_by_the_tool) {
    // The folder serves twice: as the place where the missing file is not, and as the argument of
    // the cases that pass a folder where a file is needed.
    mxf::test::temp_dir dir;
    const std::string missing = dir.file("missing.mxf").string();
    const std::string folder = dir.path().string();
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"info", missing}, "mxfdemux: cannot open " + missing + ": no such file\n"},
        {{"index", "--csv", missing}, "mxfdemux: cannot open " + missing + ": no such file\n"},
        {{"packets", missing}, "mxfdemux: cannot open " + missing + ": no such file\n"},
        {{"extract", missing, "-o", dir.file("out").string()}, "mxfdemux: cannot open " + missing + ": no such file\n"},
        {{"info", folder}, "mxfdemux: cannot open " + folder + ": it is a folder, not a file\n"},
        // A growing file may not exist yet, but a folder never becomes one.
        {{"--growing", "info", folder}, "mxfdemux: cannot open " + folder + ": it is a folder, not a file\n"},
    };
    for (const auto& c : cases) {
        // Reads the first two words, so each case needs at least that many.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        const outputs o = run_captured(c.words);
        EXPECT_EQ(o.status, 1);
        // Full equality, because a prefix match would let further lines from the library through.
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
    // The extract case named this folder for its output. It must not have been created, so the
    // input has to be checked before anything is written.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

// Takes the read permission away from a valid file, so the refusal can come from nothing but the
// access rights.
TEST(tool_open, an_unreadable_file_is_told_by_the_tool) {
    mxf::test::temp_file file;
    file.write(fb::build(sound_file(fb::proxy_sound, 1, 8, 1920)));
    std::filesystem::permissions(file.path(), std::filesystem::perms::none);
    // Tries the file directly, because removing permissions does not stop a privileged user and
    // does not block reading on every platform. If the file opens, the condition under test cannot
    // be produced.
    if (std::FILE* f = std::fopen(file.name().c_str(), "rb")) {
        std::fclose(f);
        // Has to come before the skip, which returns from the test at once and would leave the
        // file without permissions.
        std::filesystem::permissions(file.path(), std::filesystem::perms::owner_all);
        GTEST_SKIP() << "the file stays readable without permissions (run as an administrator)";
    }
    const outputs o = run_captured({"info", file.name()});
    // Restored right after the run and before the checks, so the file is accessible again whatever
    // they find.
    std::filesystem::permissions(file.path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(o.status, 1);
    // Matches the beginning, leaving room for a reason behind it; the count of newlines below
    // still holds the message to a single line.
    EXPECT_EQ(o.err.rfind("mxfdemux: cannot open " + file.name() + ": the file cannot be read", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
}

// When the library refuses a file, the tool's last line names the file and
// the library's most specific error, not the generic one it ends with; a file
// --growing waits for is told as waited for, not as an error.
TEST(tool_open, a_refused_file_ends_with_the_librarys_most_specific_error) {
    mxf::test::temp_dir dir;
    const std::string zeros = dir.file("zeros.mxf").string();
    std::ofstream(zeros, std::ios::binary) << std::string(70000, '\0');
    fb::file_layout unknown_pattern = fb::op1a_sound_only();
    unknown_pattern.operational_pattern = mxf::test::ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 7f 01 09 00");
    mxf::test::temp_file refused;
    refused.write(fb::build(unknown_pattern));
    const std::string missing = dir.file("not-yet.mxf").string();
    const struct {
        std::vector<std::string> words;
        int status;
        std::string reason;
        std::vector<std::string> errors;
    } cases[] = {
        {{"info", zeros}, 1, "demux_mxf - Unknown file type!", {"demux_mxf - Unknown file type!"}},
        {{"packets", "--csv", refused.name()},
         1,
         "demux_mxf - Unknown operational pattern",
         {"demux_mxf - Unknown operational pattern", "demux_mxf - Unknown file type!"}},
        {{"--growing", "--open-timeout", "0", "info", missing},
         2,
         "no such file: it did not appear within 0 ms",
         {"demux_mxf - File open timed out, growing_files_open_timeout = 0"}},
    };
    for (const auto& c : cases) {
        const std::string& name = c.words.back();
        SCOPED_TRACE(name);
        const outputs o = run_captured(c.words);
        EXPECT_EQ(o.status, c.status);
        const std::vector<std::string> lines = lines_of(o.err);
        ASSERT_GE(lines.size(), 2u) << o.err;
        std::vector<std::string> errors;
        for (const std::string& l : lines) {
            if (l.rfind("error: ", 0) == 0) errors.push_back(l.substr(7));
        }
        EXPECT_EQ(errors, c.errors) << o.err;
        EXPECT_EQ(lines.back(), "mxfdemux: cannot open " + name + ": " + c.reason);
        if (c.status == 2) {
            EXPECT_EQ(lines.front(), "waiting: " + name + " does not exist yet (--open-timeout 0 ms)");
        }
    }
}

TEST(tool_open, the_most_specific_error_is_the_last_before_the_generic_ones) {
    using mxfdemux::most_specific_error;
    EXPECT_EQ(most_specific_error({}), "");
    EXPECT_EQ(most_specific_error({"demux_mxf - Unknown file type!"}), "demux_mxf - Unknown file type!");
    EXPECT_EQ(most_specific_error({"a", "b", "demux_mxf - Unknown file type!"}), "b");
    EXPECT_EQ(most_specific_error({"a", "demux_mxf - File open timed out, growing_files_open_timeout = 5"}), "a");
}

}  // namespace
