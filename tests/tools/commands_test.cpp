// The tool's packets and extract commands over small files written by the
// test file builder, through the library's public interface as the tool uses it.
#include "../../tools/mxfdemux/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/common/md5.h"
#include "streams/mxf_file_builder.h"
#include "support/mxf_writer.h"

namespace {

namespace fb = mxf::test::file_builder;
using mxf::test::bytes;

constexpr uint32_t units = 100;

// One sound track of 100 elements; element i holds `element_size` bytes of value i.
fb::file_layout sound_file(const mxf::test::ul& container, uint32_t channels, uint32_t bits, std::size_t element_size) {
    fb::file_layout layout = fb::op1a_sound_only(container);
    layout.packages[1].essence_descriptor->channel_count = channels;
    layout.packages[1].essence_descriptor->quantization_bits = bits;
    layout.element_size = element_size;
    return layout;
}

int run(std::vector<std::string> words) {
    std::vector<const char*> argv{"mxfdemux"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    mxfdemux::command_line line;
    std::string error;
    if (!mxfdemux::parse_command_line(int(argv.size()), argv.data(), line, error)) {
        ADD_FAILURE() << error;
        return -1;
    }
    if (line.command == "packets") return mxfdemux::run_packets(line);
    return mxfdemux::run_extract(line);
}

bytes read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t u32_at(const bytes& b, std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16_at(const bytes& b, std::size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

bytes expected_samples(std::size_t element_size) {
    bytes all;
    for (uint32_t i = 0; i < units; ++i) all.insert(all.end(), element_size, uint8_t(i));
    return all;
}

// A-law stays 8-bit: WAVE format 6, its data the elements one after the other.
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
    ASSERT_EQ(wav.size(), 58u + 192000);
    EXPECT_EQ(u16_at(wav, 20), 6);  // WAVE_FORMAT_ALAW
    EXPECT_EQ(u16_at(wav, 22), 1);
    EXPECT_EQ(u32_at(wav, 24), 48000u);
    EXPECT_EQ(u16_at(wav, 34), 8);
    EXPECT_EQ(u32_at(wav, 46), 192000u);  // fact: sample frames
    EXPECT_EQ(u32_at(wav, 54), 192000u);
    EXPECT_EQ(bytes(wav.begin() + 58, wav.end()), expected_samples(element_size));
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
    ASSERT_EQ(wav.size(), 44u + units * element_size);
    EXPECT_EQ(u16_at(wav, 20), 1);
    EXPECT_EQ(u16_at(wav, 22), 2);
    EXPECT_EQ(u16_at(wav, 34), 16);
    EXPECT_EQ(u32_at(wav, 40), units * element_size);
    // Each element's bytes are all alike, so reversing the samples keeps them.
    EXPECT_EQ(bytes(wav.begin() + 44, wav.end()), expected_samples(element_size));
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
    EXPECT_EQ(lines[0], "stream,unit,key_offset,value_offset,size,timestamp,duration,flags,md5");
    for (uint32_t i = 0; i < units; ++i) {
        const bytes value(element_size, uint8_t(i));
        vx_md5::md5 md5;
        md5.update(value.data(), value.size());
        const std::string expected_tail = "," + std::to_string(element_size) + "," + std::to_string(i * 1080000LL) +
                                          ",1080000," + std::to_string(0x4000005) + "," + md5.hex_digest();
        const std::string& line = lines[1 + i];
        EXPECT_EQ(line.rfind("0," + std::to_string(i) + ",", 0), 0u) << line;
        ASSERT_GE(line.size(), expected_tail.size());
        EXPECT_EQ(line.substr(line.size() - expected_tail.size()), expected_tail) << line;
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
        EXPECT_NE(err.find("info: seek key_unit=40 key_time=43200000 key_offset="), std::string::npos) << err;
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 6u) << out;
        for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(lines[1 + i].rfind("0," + std::to_string(40 + i) + ",", 0), 0u);
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(run({"packets", "--count", "3", file.name()}), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
}

}  // namespace
