#include "demux/audio_convert.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace mxf {

namespace {

constexpr uint32_t stream_type_bwf = 201;
constexpr uint32_t stream_type_aes3 = 212;
constexpr uint32_t stream_type_d10_aes3 = 213;
constexpr uint32_t stream_type_big_endian_pcm = 240;
constexpr uint32_t stream_type_alaw = 241;

// ---- A-law (ITU-T G.711) ------------------------------------------------------------------------------------

// G.711 sends a sign bit (1 for positive), a 3-bit segment and a 4-bit
// step, with the even bits inverted on the line. On the 13-bit uniform scale
// segments 0 and 1 have steps of 2 and each further segment doubles the step;
// the decoder answers the middle of the step's interval. Scaled by 8 to 16
// bits: segment 0 gives 16 m + 8, segment s > 0 gives (16 m + 264) << (s - 1).
constexpr int16_t expand_alaw(uint8_t code) {
    const uint8_t a = code ^ 0x55;
    const int segment = (a >> 4) & 0x07;
    const int step = a & 0x0F;
    const int magnitude = segment == 0 ? (step << 4) + 8 : ((step << 4) + 264) << (segment - 1);
    return int16_t((a & 0x80) ? magnitude : -magnitude);
}

constexpr std::array<int16_t, 256> make_alaw_table() {
    std::array<int16_t, 256> table{};
    for (int code = 0; code < 256; ++code) table[std::size_t(code)] = expand_alaw(uint8_t(code));
    return table;
}

constexpr std::array<int16_t, 256> alaw_table = make_alaw_table();

// ---- D-10 AES3 (SMPTE ST 331) ----------------------------------------------------------------------------------

constexpr std::size_t d10_header_size = 4;
constexpr std::size_t d10_channel_words = 8;
constexpr std::size_t d10_word_size = 4;
constexpr std::size_t d10_sample_size = d10_channel_words * d10_word_size;

// A channel word carries its 24-bit sample from bit 4 of the word read
// little-endian. Read big-endian, the nibbles are regathered so that the
// bytes x >> 24, x >> 16 and x >> 8 are the sample's low, middle and high
// byte: the sample little-endian.
uint32_t regather(const uint8_t* p) {
    const uint32_t w = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    return ((w & 0xFFFF0F0Fu) << 12) | ((w >> 4) & 0x0F0F0F00u);
}

std::size_t d10_channels(uint32_t channels) { return std::min<std::size_t>(channels, d10_channel_words); }
std::size_t d10_bytes_per_sample(uint32_t bits_per_sample) { return bits_per_sample == 16 ? 2 : 3; }
std::size_t d10_samples(std::size_t n) { return n < d10_header_size ? 0 : (n - d10_header_size) / d10_sample_size; }

void convert_d10(uint32_t bits_per_sample, uint32_t channels, const uint8_t* in, std::size_t n, uint8_t* out) {
    const std::size_t samples = d10_samples(n);
    const std::size_t used = d10_channels(channels);
    const bool short_samples = bits_per_sample == 16;
    const uint8_t* p = in + d10_header_size;
    for (std::size_t s = 0; s < samples; ++s, p += d10_sample_size) {
        for (std::size_t c = 0; c < used; ++c) {
            const uint32_t x = regather(p + c * d10_word_size);
            if (!short_samples) *out++ = uint8_t(x >> 24);
            *out++ = uint8_t(x >> 16);
            *out++ = uint8_t(x >> 8);
        }
    }
}

// ---- Linear PCM ------------------------------------------------------------------------------------------------

// Bytes a sample occupies (20-bit samples take 3), 0 when the stream type
// does not carry samples of that size.
std::size_t pcm_sample_bytes(uint32_t stream_type, uint32_t bits_per_sample) {
    switch (bits_per_sample) {
    case 16:
        return 2;
    case 20:
        return stream_type == stream_type_aes3 ? 0 : 3;
    case 24:
        return 3;
    case 32:
        return stream_type == stream_type_aes3 ? 0 : 4;
    default:
        return 0;
    }
}

}  // namespace

int16_t alaw_to_linear(uint8_t code) { return alaw_table[code]; }

bool has_conversion(uint32_t stream_type) {
    switch (stream_type) {
    case stream_type_bwf:
    case stream_type_aes3:
    case stream_type_big_endian_pcm:
    case stream_type_d10_aes3:
    case stream_type_alaw:
        return true;
    default:
        return false;
    }
}

bool converted_size(uint32_t stream_type, uint32_t bits_per_sample, uint32_t channels, std::size_t n,
                    std::size_t& size) {
    switch (stream_type) {
    case stream_type_bwf:
    case stream_type_aes3:
        if (pcm_sample_bytes(stream_type, bits_per_sample) == 0) return false;
        size = n;
        return true;
    case stream_type_big_endian_pcm: {
        const std::size_t bytes = pcm_sample_bytes(stream_type, bits_per_sample);
        if (bytes == 0) return false;
        // A trailing part of a sample cannot be turned round; it is left out.
        size = n / bytes * bytes;
        return true;
    }
    case stream_type_d10_aes3:
        // At most 3 bytes out of every 4 in: no overflow.
        size = d10_bytes_per_sample(bits_per_sample) * d10_channels(channels) * d10_samples(n);
        return true;
    case stream_type_alaw:
        if (n > std::numeric_limits<std::size_t>::max() / 2) return false;
        size = 2 * n;
        return true;
    default:
        return false;
    }
}

bool convert_audio(uint32_t stream_type, uint32_t bits_per_sample, uint32_t channels, const uint8_t* in, std::size_t n,
                   uint8_t* out, std::size_t capacity, std::size_t& written) {
    written = 0;
    std::size_t size = 0;
    if (!converted_size(stream_type, bits_per_sample, channels, n, size) || size > capacity) return false;
    if (size == 0) return true;
    switch (stream_type) {
    case stream_type_bwf:
    case stream_type_aes3:
        std::memcpy(out, in, size);
        break;
    case stream_type_big_endian_pcm: {
        const std::size_t bytes = pcm_sample_bytes(stream_type, bits_per_sample);
        for (std::size_t i = 0; i < size; i += bytes) std::reverse_copy(in + i, in + i + bytes, out + i);
        break;
    }
    case stream_type_d10_aes3:
        convert_d10(bits_per_sample, channels, in, n, out);
        break;
    case stream_type_alaw:
        for (std::size_t i = 0; i < n; ++i) {
            const uint16_t v = uint16_t(alaw_table[in[i]]);
            out[2 * i] = uint8_t(v & 0xFF);
            out[2 * i + 1] = uint8_t(v >> 8);
        }
        break;
    }
    written = size;
    return true;
}

}  // namespace mxf
