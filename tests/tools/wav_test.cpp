#include "../../tools/mxfdemux/wav.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using mxfdemux::wav_format;

uint32_t u32_at(const std::vector<uint8_t>& b, std::size_t at) {
    // Each byte is widened to unsigned before its shift; as an int, a byte of 0x80 or more shifted
    // by 24 would not fit.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16_at(const std::vector<uint8_t>& b, std::size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
std::string tag_at(const std::vector<uint8_t>& b, std::size_t at) {
    // The length is given because a chunk tag has no terminating zero.
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

wav_format format_of(uint32_t type, uint32_t bits, uint32_t channels, uint32_t rate, bool converted) {
    wav_format f;
    std::string error;
    // ASSERT works only in functions returning void, so a refused format is reported here and the
    // test goes on with f as it stands.
    EXPECT_TRUE(mxfdemux::wav_format_for(type, bits, channels, rate, converted, f, error)) << error;
    return f;
}

TEST(tool_wav, stereo_16_bit_is_the_plain_44_byte_header) {
    const std::vector<uint8_t> h = mxfdemux::wav_header(format_of(212, 16, 2, 48000, false), 192000);
    // The data size 192000 is 0x0002EE00, stored as 00 EE 02 00. The RIFF size adds the 36 header
    // bytes that follow it: 192036, or 24 EE 02 00.
    const uint8_t expected[44] = {'R',  'I',  'F',  'F',  0x24, 0xEE, 0x02, 0x00, 'W',  'A',  'V',
                                  'E',  'f',  'm',  't',  ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                                  0x02, 0x00, 0x80, 0xBB, 0,    0,    0x00, 0xEE, 0x02, 0x00, 0x04,
                                  0x00, 0x10, 0x00, 'd',  'a',  't',  'a',  0x00, 0xEE, 0x02, 0x00};
    ASSERT_EQ(h.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(h.data(), expected, sizeof expected), 0);
}

// More than two channels, or more than 16 bits, take WAVE_FORMAT_EXTENSIBLE
// with the valid bits and the PCM sub-format.
TEST(tool_wav, wide_or_many_channel_pcm_is_extensible) {
    const struct {
        uint32_t type, bits, channels;
        uint16_t container, valid;
    } cases[] = {
        {201, 24, 2, 24, 24}, {201, 20, 2, 24, 20}, {212, 16, 4, 16, 16}, {240, 32, 8, 32, 32},
        {213, 24, 4, 24, 24}, {213, 20, 8, 24, 20}, {201, 16, 1, 16, 16},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> h = mxfdemux::wav_header(format_of(c.type, c.bits, c.channels, 48000, true), 600);
        const bool extensible = c.channels > 2 || c.container > 16 || c.valid != c.container;
        SCOPED_TRACE(testing::Message() << c.type << " " << c.bits << " bits " << c.channels << " channels");
        ASSERT_EQ(h.size(), extensible ? 68u : 44u);
        EXPECT_EQ(tag_at(h, 12), "fmt ");
        EXPECT_EQ(u32_at(h, 16), extensible ? 40u : 16u);
        EXPECT_EQ(u16_at(h, 20), extensible ? 0xFFFE : 1);
        EXPECT_EQ(u16_at(h, 22), c.channels);
        EXPECT_EQ(u32_at(h, 24), 48000u);
        EXPECT_EQ(u32_at(h, 28), 48000u * c.channels * c.container / 8);
        EXPECT_EQ(u16_at(h, 32), c.channels * c.container / 8);
        EXPECT_EQ(u16_at(h, 34), c.container);
        if (extensible) {
            EXPECT_EQ(u16_at(h, 36), 22);
            EXPECT_EQ(u16_at(h, 38), c.valid);
            EXPECT_EQ(u32_at(h, 40), mxfdemux::channel_mask_for(c.channels));
            EXPECT_EQ(u32_at(h, 44), 1u);  // KSDATAFORMAT_SUBTYPE_PCM
            EXPECT_EQ(h[59], 0x71);
        }
        EXPECT_EQ(tag_at(h, h.size() - 8), "data");
        EXPECT_EQ(u32_at(h, h.size() - 4), 600u);
        EXPECT_EQ(u32_at(h, 4), h.size() - 8 + 600);
    }
}

TEST(tool_wav, alaw_is_format_6_with_a_fact_chunk_and_odd_data_is_padded) {
    const wav_format f = format_of(241, 8, 1, 8000, false);
    EXPECT_EQ(f.format_tag, mxfdemux::wave_format_alaw);
    const std::vector<uint8_t> h = mxfdemux::wav_header(f, 8001);
    ASSERT_EQ(h.size(), 58u);
    EXPECT_EQ(u32_at(h, 16), 18u);
    EXPECT_EQ(u16_at(h, 20), 6);
    EXPECT_EQ(u16_at(h, 22), 1);
    EXPECT_EQ(u32_at(h, 28), 8000u);
    EXPECT_EQ(u16_at(h, 32), 1);
    EXPECT_EQ(u16_at(h, 34), 8);
    EXPECT_EQ(u16_at(h, 36), 0);
    EXPECT_EQ(tag_at(h, 38), "fact");
    EXPECT_EQ(u32_at(h, 42), 4u);
    // The fact chunk counts samples per channel; with one channel of one byte each that equals the
    // 8001 data bytes.
    EXPECT_EQ(u32_at(h, 46), 8001u);
    EXPECT_EQ(tag_at(h, 50), "data");
    // The data chunk size leaves the pad byte out.
    EXPECT_EQ(u32_at(h, 54), 8001u);
    // The RIFF size counts the pad byte after odd data.
    EXPECT_EQ(u32_at(h, 4), 58u - 8 + 8002);

    // Converted A-law is 16-bit linear PCM.
    const wav_format linear = format_of(241, 8, 2, 48000, true);
    EXPECT_EQ(linear.format_tag, mxfdemux::wave_format_pcm);
    EXPECT_EQ(linear.container_bits, 16);
}

TEST(tool_wav, sizes_beyond_riff_are_clamped) {
    // 0x100000000 is one more than 32 bits can hold and would wrap to a size of 0.
    const std::vector<uint8_t> h = mxfdemux::wav_header(format_of(201, 16, 2, 48000, false), 0x100000000ull);
    EXPECT_EQ(u32_at(h, 4), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(h, 40), 0xFFFFFFFFu);
}

TEST(tool_wav, streams_the_tool_cannot_write_as_wave) {
    const struct {
        uint32_t type, bits, channels, rate;
        bool converted;
        const char* message;
    } cases[] = {
        {3, 16, 2, 48000, false, "stream type 3 is not linear PCM or A-law sound"},
        {131, 16, 2, 48000, false, "stream type 131 is not linear PCM or A-law sound"},
        {240, 24, 2, 48000, false, "big-endian sound needs the conversion to little-endian"},
        {213, 24, 4, 48000, false, "D-10 AES3 sound needs the conversion to linear PCM"},
        {201, 0, 2, 48000, false, "the sound has 0 bits per sample"},
        {201, 40, 2, 48000, false, "the sound has 40 bits per sample"},
        {201, 16, 0, 48000, false, "the sound has 0 channels at 48000 Hz"},
        {201, 16, 2, 0, false, "the sound has 2 channels at 0 Hz"},
    };
    for (const auto& c : cases) {
        wav_format f;
        std::string error;
        EXPECT_FALSE(mxfdemux::wav_format_for(c.type, c.bits, c.channels, c.rate, c.converted, f, error));
        EXPECT_EQ(error, c.message);
    }
    // These two types are the ones refused above for lack of a conversion; 241 and 201 can be
    // written as they are.
    EXPECT_TRUE(mxfdemux::extract_needs_conversion(240));
    EXPECT_TRUE(mxfdemux::extract_needs_conversion(213));
    EXPECT_FALSE(mxfdemux::extract_needs_conversion(241));
    EXPECT_FALSE(mxfdemux::extract_needs_conversion(201));
}

// Speaker positions that fit the channel count: the usual layouts, never
// more positions than channels.
TEST(tool_wav, channel_masks_fit_the_channel_count) {
    const struct {
        uint32_t channels, mask;
    } cases[] = {{1, 0x4},   {2, 0x3},   {3, 0x7},   {4, 0x33},    {5, 0x37},     {6, 0x3F},
                 {7, 0x70F}, {8, 0x63F}, {9, 0x1FF}, {16, 0xFFFF}, {18, 0x3FFFF}, {64, 0x3FFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        EXPECT_EQ(mxfdemux::channel_mask_for(c.channels), c.mask);
        EXPECT_LE(uint32_t(__builtin_popcount(c.mask)), c.channels);
    }
}

// The bext chunk follows the format chunk, with the TimeReference at byte
// 338 of its 602 and version 1; the data chunk comes last.
TEST(tool_wav, bext_carries_the_time_reference) {
    wav_format f = format_of(201, 24, 2, 48000, false);
    f.bext = true;
    f.time_reference = 0x123456789ull;
    const std::vector<uint8_t> h = mxfdemux::wav_header(f, 600);
    ASSERT_EQ(h.size(), 68u + 610);
    EXPECT_EQ(tag_at(h, 60), "bext");
    EXPECT_EQ(u32_at(h, 64), 602u);
    EXPECT_EQ(u32_at(h, 68 + 338), 0x23456789u);
    EXPECT_EQ(u32_at(h, 68 + 342), 0x1u);
    EXPECT_EQ(u16_at(h, 68 + 346), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 68 + 256), 8), "mxfdemux");
    EXPECT_EQ(tag_at(h, h.size() - 8), "data");
    EXPECT_EQ(u32_at(h, 4), h.size() - 8 + 600);
}

// A start timecode in samples: frames counted at the timecode base (with the
// labels drop-frame skips), timed at the picture rate.
TEST(tool_wav, timecodes_in_samples) {
    const struct {
        uint32_t h, m, s, f;
        bool drop;
        uint32_t base, num, den, rate;
        uint64_t samples;
    } cases[] = {
        {10, 0, 0, 0, false, 25, 25, 1, 48000, 1728000000ull},     {0, 0, 1, 5, false, 25, 25, 1, 48000, 57600},
        {1, 0, 0, 0, false, 30, 30000, 1001, 48000, 172972800ull},  // 108000 frames at 29.97
        {0, 1, 0, 2, true, 30, 30000, 1001, 48000, 2882880},        // 1800 frames
        {1, 0, 0, 0, true, 30, 30000, 1001, 48000, 172799827ull},   // 107892 frames
        {0, 10, 0, 0, true, 60, 60000, 1001, 48000, 28799971},      // 35964 frames
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.h << ":" << c.m << ":" << c.s << ":" << c.f << " @" << c.base);
        uint64_t samples = 0;
        ASSERT_TRUE(mxfdemux::timecode_in_samples(c.h, c.m, c.s, c.f, c.drop, c.base, c.num, c.den, c.rate, samples));
        EXPECT_EQ(samples, c.samples);
    }
    uint64_t samples = 0;
    EXPECT_FALSE(mxfdemux::timecode_in_samples(0, 0, 0, 25, false, 25, 25, 1, 48000, samples));  // frame past the base
    EXPECT_FALSE(mxfdemux::timecode_in_samples(0, 60, 0, 0, false, 25, 25, 1, 48000, samples));
    EXPECT_FALSE(mxfdemux::timecode_in_samples(0, 0, 0, 0, false, 0, 25, 1, 48000, samples));
}

}  // namespace
