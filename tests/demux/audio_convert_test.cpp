// Sound units converted to linear PCM: the sample sizes each stream type
// accepts, byte order, D-10 AES3 channel words and A-law expansion.
#include "demux/audio_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace mxf::test {
namespace {

using bytes = std::vector<uint8_t>;

// Converts with exactly the room converted_size asks for.
bool convert(uint32_t type, uint32_t bits, uint32_t channels, const bytes& in, bytes& out) {
    std::size_t size = 0;
    if (!converted_size(type, bits, channels, in.size(), size)) return false;
    out.assign(size, 0xEE);
    std::size_t written = 99;
    const bool ok = convert_audio(type, bits, channels, in.data(), in.size(), out.data(), out.size(), written);
    EXPECT_EQ(written, ok ? size : 0);
    return ok;
}

// ---- Linear PCM ------------------------------------------------------------------------------------------------

TEST(AudioConvert, LinearPcmBySampleSize) {
    const bytes in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
    struct row {
        uint32_t type, bits;
        bool converts;
        bytes expected;
    };
    const row rows[] = {
        // BWF: copied unchanged.
        {201, 16, true, in},
        {201, 20, true, in},
        {201, 24, true, in},
        {201, 32, true, in},
        {201, 8, false, {}},
        {201, 12, false, {}},
        {201, 0, false, {}},
        // AES3: 16 and 24 bits only.
        {212, 16, true, in},
        {212, 24, true, in},
        {212, 20, false, {}},
        {212, 32, false, {}},
        {212, 8, false, {}},
        // Big-endian PCM: every sample turned round.
        {240, 16, true, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x0A, 0x09, 0x0C, 0x0B}},
        {240, 20, true, {0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0x09, 0x08, 0x07, 0x0C, 0x0B, 0x0A}},
        {240, 24, true, {0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 0x09, 0x08, 0x07, 0x0C, 0x0B, 0x0A}},
        {240, 32, true, {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09}},
        {240, 8, false, {}},
        // Not sound, or sound the conversion does not know.
        {3, 16, false, {}},
        {131, 16, false, {}},
        {250, 16, false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "type " << r.type << ", " << r.bits << " bits");
        bytes out;
        EXPECT_EQ(convert(r.type, r.bits, 2, in, out), r.converts);
        if (r.converts) {
            EXPECT_EQ(out, r.expected);
        }
    }
}

TEST(AudioConvert, BigEndianPcmLeavesOutATrailingPartOfASample) {
    const bytes in = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    bytes out;
    ASSERT_TRUE(convert(240, 24, 1, in, out));
    EXPECT_EQ(out, (bytes{0x03, 0x02, 0x01, 0x06, 0x05, 0x04}));
    ASSERT_TRUE(convert(240, 32, 1, bytes{0x01, 0x02, 0x03}, out));
    EXPECT_TRUE(out.empty());
}

TEST(AudioConvert, RefusesTooLittleRoomAndWritesNothing) {
    const bytes in = {0x01, 0x02, 0x03, 0x04};
    bytes out(3, 0xEE);
    std::size_t written = 99;
    EXPECT_FALSE(convert_audio(240, 16, 1, in.data(), in.size(), out.data(), out.size(), written));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(out, bytes(3, 0xEE));
    // Nothing to convert needs no room.
    EXPECT_TRUE(convert_audio(201, 16, 2, nullptr, 0, nullptr, 0, written));
    EXPECT_EQ(written, 0u);
}

// ---- D-10 AES3 -------------------------------------------------------------------------------------------------

// A channel word of a D-10 AES3 element (SMPTE ST 331): little-endian, the
// 24-bit sample in bits 4 to 27, the channel number in bits 0 to 2, and the
// validity, user, channel status and parity bits in 28 to 31.
void put_word(bytes& b, uint32_t sample, uint32_t channel, uint32_t vucp) {
    const uint32_t w = (vucp & 0xF) << 28 | (sample & 0xFFFFFF) << 4 | (channel & 0x7);
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
}

// An element: 4 header bytes, then per sample 8 channel words, the sample
// of channel c at sample s given by `value`.
template <class F>
bytes d10_element(std::size_t samples, F value) {
    bytes b = {0x9A, 0x80, 0x07, 0xFF};
    for (std::size_t s = 0; s < samples; ++s) {
        for (uint32_t c = 0; c < 8; ++c) put_word(b, value(s, c), c, 0xB);
    }
    return b;
}

TEST(AudioConvert, D10Aes3SamplesComeOutLittleEndian) {
    // One sample of 0x123456 on channel 0, 0xFEDCBA on channel 1.
    const bytes element = d10_element(1, [](std::size_t, uint32_t c) { return c == 0 ? 0x123456u : 0xFEDCBAu; });
    bytes out;
    ASSERT_TRUE(convert(213, 24, 2, element, out));
    EXPECT_EQ(out, (bytes{0x56, 0x34, 0x12, 0xBA, 0xDC, 0xFE}));
    // A 16-bit stream keeps the upper 16 bits of each sample.
    ASSERT_TRUE(convert(213, 16, 2, element, out));
    EXPECT_EQ(out, (bytes{0x34, 0x12, 0xDC, 0xFE}));
}

TEST(AudioConvert, D10Aes3ChannelsAndSamples) {
    auto value = [](std::size_t s, uint32_t c) { return uint32_t(0x100000 * c + 0x10 * s + 1); };
    struct row {
        const char* what;
        uint32_t bits, channels;
        std::size_t samples, extra_bytes;
        std::size_t expected_size;
        std::size_t used_channels;
    };
    const row rows[] = {
        {"4 channels of 8 stored", 24, 4, 3, 0, 3 * 4 * 3, 4},
        {"8 channels", 24, 8, 2, 0, 2 * 8 * 3, 8},
        {"more channels than the words hold", 24, 12, 2, 0, 2 * 8 * 3, 8},
        {"16 bits", 16, 2, 5, 0, 5 * 2 * 2, 2},
        {"20 bits are written as 24", 20, 1, 2, 0, 2 * 1 * 3, 1},
        {"a trailing part of a sample is left out", 24, 2, 2, 31, 2 * 2 * 3, 2},
        {"no channels", 24, 0, 2, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes element = d10_element(r.samples, value);
        element.resize(element.size() + r.extra_bytes, 0x77);
        bytes out;
        ASSERT_TRUE(convert(213, r.bits, r.channels, element, out));
        ASSERT_EQ(out.size(), r.expected_size);
        const std::size_t width = r.bits == 16 ? 2 : 3;
        std::size_t at = 0;
        for (std::size_t s = 0; s < r.samples; ++s) {
            for (uint32_t c = 0; c < r.used_channels; ++c, at += width) {
                const uint32_t v = value(s, c) >> (width == 2 ? 8 : 0);
                uint32_t got = 0;
                for (std::size_t i = 0; i < width; ++i) got |= uint32_t(out[at + i]) << (8 * i);
                EXPECT_EQ(got, v & (width == 2 ? 0xFFFFu : 0xFFFFFFu)) << "sample " << s << " channel " << c;
            }
        }
    }
}

TEST(AudioConvert, D10Aes3ShorterThanOneSample) {
    for (std::size_t n : {0, 1, 3, 4, 35}) {
        SCOPED_TRACE(n);
        const bytes in(n, 0x11);
        bytes out;
        ASSERT_TRUE(convert(213, 24, 8, in, out));
        EXPECT_TRUE(out.empty());
    }
}

// ---- A-law -----------------------------------------------------------------------------------------------------

// ITU-T G.711 A-law: a character is a sign bit (1 for positive), a 3-bit
// segment and a 4-bit step, sent with its even bits inverted (XOR 0x55). On
// the 4096-step scale, segments 0 and 1 cover 0 to 31 and 32 to 63 in steps
// of 2, each further segment doubles both its range and its step, and the
// decoder answers the middle of the step. The values here are that output
// times 8, for 16 bits.
TEST(AudioConvert, AlawExpansionFollowsG711) {
    struct row {
        uint8_t code;
        int16_t value;
    };
    const row rows[] = {
        {0xD5, 8},       // 1000 0000: segment 0, step 0: 1
        {0x55, -8},      // the same, negative
        {0xD4, 24},      // 1000 0001: 3
        {0xDA, 248},     // 1000 1111: 31, the top of segment 0
        {0xC5, 264},     // 1001 0000: segment 1 from 32: 33
        {0xF5, 528},     // 1010 0000: segment 2 from 64 in steps of 4: 66
        {0x85, 4224},    // 1101 0000: segment 5 from 512 in steps of 32: 528
        {0x80, 5504},    // 1101 0101: 512 + 5 x 32 + 16 = 688
        {0xAA, 32256},   // 1111 1111: segment 7, step 15: 2048 + 15 x 128 + 64 = 4032
        {0x2A, -32256},  // 0111 1111
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(r.code));
        EXPECT_EQ(alaw_to_linear(r.code), r.value);
    }
}

TEST(AudioConvert, AlawSegmentsDoubleTheirStep) {
    // 16-bit step of each segment.
    auto step_of = [](int segment) { return segment < 2 ? 16 : 16 << (segment - 1); };
    int previous = 0;
    for (int magnitude = 0; magnitude < 128; ++magnitude) {
        SCOPED_TRACE(magnitude);
        const uint8_t positive = uint8_t((0x80 | magnitude) ^ 0x55);
        const int v = alaw_to_linear(positive);
        EXPECT_EQ(alaw_to_linear(positive ^ 0x80), -v);
        const int segment = magnitude >> 4;
        if (magnitude == 0) {
            EXPECT_EQ(v, step_of(0) / 2);
        } else if ((magnitude & 0xF) == 0) {
            // From the middle of the last step of one segment to the middle
            // of the first of the next.
            EXPECT_EQ(v - previous, (step_of(segment - 1) + step_of(segment)) / 2);
        } else {
            EXPECT_EQ(v - previous, step_of(segment));
        }
        previous = v;
    }
    EXPECT_EQ(previous, 32256);
}

TEST(AudioConvert, AlawUnitsBecomeLittleEndian16BitSamples) {
    const bytes in = {0xD5, 0x55, 0x2A, 0xAA};
    bytes out;
    ASSERT_TRUE(convert(241, 8, 1, in, out));
    EXPECT_EQ(out, (bytes{0x08, 0x00, 0xF8, 0xFF, 0x00, 0x82, 0x00, 0x7E}));
}

}  // namespace
}  // namespace mxf::test
