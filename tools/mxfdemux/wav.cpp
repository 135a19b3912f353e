#include "wav.h"

#include <algorithm>
#include <limits>

namespace mxfdemux {
namespace {

// KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00aa00389b71, in file order.
constexpr uint8_t pcm_subformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

// Appends fields to a growing buffer, low byte first by shifting, so the output doesn't depend on
// the host's byte order.
class riff_writer {
public:
    // Needs at least four readable characters; a literal's terminating zero is not written.
    void tag(const char* four) { bytes_.insert(bytes_.end(), four, four + 4); }
    void u16(uint32_t v) {
        for (int i = 0; i < 2; ++i) bytes_.push_back(uint8_t(v >> (8 * i)));
    }
    // Takes 64 bits so that an oversized value arrives intact and saturates at 0xFFFFFFFF instead
    // of wrapping to a small, plausible size.
    void u32(uint64_t v) {
        const uint64_t clamped = v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : v;
        for (int i = 0; i < 4; ++i) bytes_.push_back(uint8_t(clamped >> (8 * i)));
    }
    void raw(const uint8_t* data, std::size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

uint16_t container_of(uint32_t bits) {
    if (bits <= 8) return 8;
    if (bits <= 16) return 16;
    if (bits <= 24) return 24;
    return 32;
}

// The bext chunk of EBU Tech 3285: its fixed part, without coding history.
constexpr uint32_t bext_size = 602;
constexpr std::size_t bext_time_reference_at = 338;  // after Description, Originator, references, date and time
constexpr std::size_t bext_version_at = 346;
constexpr std::size_t bext_originator_at = 256;

}  // namespace

uint32_t channel_mask_for(uint32_t channels) {
    // FL FR FC LFE BL BR FLC FRC BC SL SR ...: bit n is position n.
    constexpr uint32_t layouts[] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};
    if (channels < sizeof layouts / sizeof layouts[0]) return layouts[channels];
    constexpr uint32_t positions = 18;
    return channels >= positions ? (1u << positions) - 1 : (1u << channels) - 1;
}

bool timecode_in_samples(uint32_t hours, uint32_t minutes, uint32_t seconds, uint32_t frames, bool drop_frame,
                         uint32_t timecode_base, uint32_t rate_numerator, uint32_t rate_denominator,
                         uint32_t sample_rate, uint64_t& samples) {
    if (timecode_base == 0 || timecode_base > 1000 || hours > 10000 || minutes > 59 || seconds > 59 ||
        frames >= timecode_base || rate_numerator == 0 || rate_denominator == 0) {
        return false;
    }
    const uint64_t total_minutes = uint64_t(hours) * 60 + minutes;
    uint64_t count = (total_minutes * 60 + seconds) * timecode_base + frames;
    if (drop_frame && (timecode_base == 30 || timecode_base == 60)) {
        // Labels 0 and 1 (0 to 3 at 60) are skipped in every minute but each tenth.
        const uint64_t dropped = timecode_base / 15;
        count -= dropped * (total_minutes - total_minutes / 10);
    }
    // count * sample_rate * denominator / numerator, rounded; at most about
    // 2^32 frames times 2^32 samples a second: in 128 bits or as a double.
    const long double exact = static_cast<long double>(count) * sample_rate * rate_denominator / rate_numerator;
    if (exact >= 1.8e19L) return false;
    samples = uint64_t(exact + 0.5L);
    return true;
}

bool is_wav_stream_type(uint32_t stream_type) {
    switch (stream_type) {
    case 201:
    case 212:
    case 213:
    case 240:
    case 241:
        return true;
    default:
        return false;
    }
}

bool extract_needs_conversion(uint32_t stream_type) { return stream_type == 240 || stream_type == 213; }

bool wav_format_for(uint32_t stream_type, uint32_t bits_per_sample, uint32_t channels, uint32_t sample_rate,
                    bool converted, wav_format& format, std::string& error) {
    // Clears results of an earlier call. A failure further down can still leave channels and rate
    // filled in, so only the return value tells whether the format is usable.
    format = wav_format{};
    if (!is_wav_stream_type(stream_type)) {
        error = "stream type " + std::to_string(stream_type) + " is not linear PCM or A-law sound";
        return false;
    }
    if (channels == 0 || channels > 0xFFFF || sample_rate == 0) {
        error = "the sound has " + std::to_string(channels) + " channels at " + std::to_string(sample_rate) + " Hz";
        return false;
    }
    if ((stream_type == 240 || stream_type == 213) && !converted) {
        error = stream_type == 240 ? "big-endian sound needs the conversion to little-endian"
                                   : "D-10 AES3 sound needs the conversion to linear PCM";
        return false;
    }
    format.channels = uint16_t(channels);
    format.sample_rate = sample_rate;
    // Returns before the bit depth check: bits_per_sample is ignored for this type, even when 0.
    if (stream_type == 241) {
        // Converted A-law is G.711-expanded to 16-bit linear samples.
        format.format_tag = converted ? wave_format_pcm : wave_format_alaw;
        format.container_bits = format.valid_bits = converted ? 16 : 8;
        return true;
    }
    if (bits_per_sample == 0 || bits_per_sample > 32) {
        error = "the sound has " + std::to_string(bits_per_sample) + " bits per sample";
        return false;
    }
    format.format_tag = wave_format_pcm;
    if (stream_type == 213) {
        // The conversion writes 2 bytes per sample for 16-bit sound, else 3.
        format.container_bits = bits_per_sample <= 16 ? 16 : 24;
        // 20 bits give 20 valid in a 24-bit container; 12 bits give 16 in 16, and 32 bits give 24
        // in 24.
        format.valid_bits = uint16_t(bits_per_sample <= 16 ? 16 : bits_per_sample > 24 ? 24 : bits_per_sample);
        return true;
    }
    // Rounds up to whole bytes: 20 bits occupy 24, and 12 occupy 16 with 12 valid.
    format.container_bits = container_of(bits_per_sample);
    format.valid_bits = uint16_t(bits_per_sample);
    return true;
}

std::vector<uint8_t> wav_header(const wav_format& format, uint64_t data_size) {
    const bool alaw = format.format_tag == wave_format_alaw;
    const bool extensible =
        !alaw && (format.channels > 2 || format.container_bits > 16 || format.valid_bits != format.container_bits);
    const uint32_t block_align = uint32_t(format.channels) * (format.container_bits / 8);
    const uint32_t fmt_size = alaw ? 18 : extensible ? 40 : 16;
    const uint32_t fact_size = alaw ? 12 : 0;
    const uint32_t bext_chunk_size = format.bext ? 8 + bext_size : 0;
    const uint64_t padded = data_size + (data_size & 1);  // RIFF chunks are word-aligned
    riff_writer w;
    w.tag("RIFF");
    w.u32(4 + (8 + fmt_size) + fact_size + bext_chunk_size + 8 + padded);
    w.tag("WAVE");
    w.tag("fmt ");
    w.u32(fmt_size);
    w.u16(extensible ? wave_format_extensible : format.format_tag);
    w.u16(format.channels);
    w.u32(format.sample_rate);
    w.u32(uint64_t(format.sample_rate) * block_align);
    w.u16(block_align);
    w.u16(format.container_bits);
    if (alaw) {
        w.u16(0);
        // Every format other than PCM carries the number of sample frames.
        w.tag("fact");
        w.u32(4);
        w.u32(block_align ? data_size / block_align : 0);
    } else if (extensible) {
        w.u16(22);
        w.u16(format.valid_bits);
        // The sound descriptors give no positions the tool reads: the usual
        // layout of the channel count.
        w.u32(channel_mask_for(format.channels));
        w.raw(pcm_subformat, sizeof pcm_subformat);
    }
    if (format.bext) {
        w.tag("bext");
        w.u32(bext_size);
        std::vector<uint8_t> bext(bext_size, 0);
        constexpr char originator[] = "mxfdemux";
        std::copy(originator, originator + sizeof originator - 1, bext.begin() + bext_originator_at);
        for (int i = 0; i < 8; ++i) bext[bext_time_reference_at + i] = uint8_t(format.time_reference >> (8 * i));
        bext[bext_version_at] = 1;
        w.raw(bext.data(), bext.size());
    }
    w.tag("data");
    w.u32(data_size);
    return std::move(w.bytes());
}

}  // namespace mxfdemux
