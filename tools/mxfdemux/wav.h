// RIFF WAVE files for the sound streams the tool extracts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mxfdemux {

struct wav_format {
    uint16_t format_tag = 1;  // 1 PCM, 6 A-law
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t container_bits = 0;  // bits each sample occupies: 8, 16, 24 or 32
    uint16_t valid_bits = 0;      // bits of each sample that carry sound
    // A Broadcast WAVE bext chunk with this TimeReference (samples since
    // midnight) follows the format chunk.
    bool bext = false;
    uint64_t time_reference = 0;
};

inline constexpr uint16_t wave_format_pcm = 1;
inline constexpr uint16_t wave_format_alaw = 6;
inline constexpr uint16_t wave_format_extensible = 0xFFFE;

// The WAVE format of a sound stream's delivered units: stream type, and the
// sample size, channel count and rate of its audio parameters, `converted`
// when the library converts its units (convert_units). False with a message
// in `error` for a stream the tool cannot write as WAVE.
bool wav_format_for(uint32_t stream_type, uint32_t bits_per_sample, uint32_t channels, uint32_t sample_rate,
                    bool converted, wav_format& format, std::string& error);

// The stream types whose units become a WAVE file.
bool is_wav_stream_type(uint32_t stream_type);

// Whether extracting a stream of this type needs the library's conversion:
// big-endian PCM and D-10 AES3 do; A-law stays 8-bit.
bool extract_needs_conversion(uint32_t stream_type);

// The speaker positions of WAVE_FORMAT_EXTENSIBLE for `channels` channels:
// the usual layouts up to 7.1, then the first positions in their order, at
// most one per channel.
uint32_t channel_mask_for(uint32_t channels);

// A timecode in samples at `sample_rate`: the frames it counts (drop-frame
// labels counted as SMPTE ST 12-1 drops them) at the picture rate
// rate_numerator / rate_denominator. False when a number is out of range.
bool timecode_in_samples(uint32_t hours, uint32_t minutes, uint32_t seconds, uint32_t frames, bool drop_frame,
                         uint32_t timecode_base, uint32_t rate_numerator, uint32_t rate_denominator,
                         uint32_t sample_rate, uint64_t& samples);

// Everything before the sample data, for `data_size` bytes of samples.
// Linear PCM of at most 2 channels and 16 bits is WAVE_FORMAT_PCM; more
// channels or bits use WAVE_FORMAT_EXTENSIBLE (the valid bits then say how
// many bits of the container carry sound); A-law is format 6 with a fact
// chunk; then the bext chunk when asked for. Sizes above what RIFF's 32-bit
// fields hold are written as 0xFFFFFFFF.
std::vector<uint8_t> wav_header(const wav_format& format, uint64_t data_size);

}  // namespace mxfdemux
