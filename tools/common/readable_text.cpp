/*
 * Formats durations, frame rates and sound parameters for display. The duration and frame rate
 * functions look up the rate with frame_rate_of() and have a fallback when there is none: an empty
 * string, the plain count or the code's name. duration_text() joins the results of the two other
 * duration functions, and sound_text() builds on sample_rate_text(). The functions keep no state
 * between calls.
 */
#include "readable_text.h"

#include <cinttypes>
#include <cstdio>

#include "code_names.h"

namespace mxfdemux {
namespace {

// Frames dropped at each minute that is not a multiple of ten (SMPTE ST 12-1):
// two at 30 frames a second, four at 60.
uint64_t drop_frame_count(uint64_t frames, uint32_t base) {
    // At base 30 this gives 2 dropped labels, 1798 frames in a dropping minute and 17982 in ten
    // minutes.
    const uint64_t dropped = base / 15;
    const uint64_t per_minute = uint64_t(base) * 60 - dropped;
    const uint64_t per_ten_minutes = uint64_t(base) * 600 - 9 * dropped;
    const uint64_t tens = frames / per_ten_minutes;
    const uint64_t rest = frames % per_ten_minutes;
    uint64_t labels = frames + 9 * dropped * tens;
    // The first of ten minutes drops nothing, hence the offset by dropped; the test before it
    // keeps the unsigned subtraction from wrapping. At base 30, frame 1799 stays 1799
    // (00:00:59;29), while frame 1800 becomes 1802 (00:01:00;02).
    if (rest >= dropped) labels += dropped * ((rest - dropped) / per_minute);
    return labels;
}

// The request alone is not enough: at a rate such as 25, drop_frame is ignored and the plain count
// is used.
bool is_drop_frame_rate(const frame_rate& rate, bool drop_frame) {
    return drop_frame && rate.denominator == 1001 && (rate.timecode_base == 30 || rate.timecode_base == 60);
}

}  // namespace

std::string duration_timecode(int64_t units, uint32_t frame_rate_code, bool drop_frame) {
    frame_rate rate{};
    if (units < 0 || !frame_rate_of(frame_rate_code, rate)) return {};
    const bool drop = is_drop_frame_rate(rate, drop_frame);
    const uint64_t base = rate.timecode_base;
    const uint64_t labels = drop ? drop_frame_count(uint64_t(units), rate.timecode_base) : uint64_t(units);
    const uint64_t seconds = labels / base;
    char text[64];
    // Hours are not wrapped at 24, so a long duration simply gets a larger hour number.
    std::snprintf(text, sizeof text, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 "%c%02" PRIu64, seconds / 3600,
                  seconds / 60 % 60, seconds % 60, drop ? ';' : ':', labels % base);
    return text;
}

std::string duration_seconds(int64_t units, uint32_t frame_rate_code) {
    frame_rate rate{};
    if (units < 0 || !frame_rate_of(frame_rate_code, rate)) return {};
    // Whole milliseconds, rounded, in integers; a count too large for that
    // (hundreds of thousands of years) in floating point.
    const uint64_t n = uint64_t(units);
    const uint64_t scale = uint64_t(rate.denominator) * 1000;
    const uint64_t whole = n / rate.numerator;
    const uint64_t rest = n % rate.numerator;
    // Keeps whole * scale plus the rounded remainder, which is at most scale, within 64 bits.
    if (whole > (UINT64_MAX - scale) / scale) {
        char text[64];
        std::snprintf(text, sizeof text, "%.0f s", double(n) * rate.denominator / rate.numerator);
        return text;
    }
    // Adding half the numerator rounds to the nearest millisecond: 100 units at 30000/1001 are
    // 3336.67 ms, shown as 3.337 s.
    const uint64_t ms = whole * scale + (rest * scale + rate.numerator / 2) / rate.numerator;
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64 " s", ms / 1000, ms % 1000);
    return text;
}

std::string duration_text(int64_t units, uint32_t frame_rate_code, bool drop_frame) {
    if (units < 0) return "unknown (" + std::to_string(units) + ")";
    std::string text = std::to_string(units) + (units == 1 ? " edit unit" : " edit units");
    const std::string timecode = duration_timecode(units, frame_rate_code, drop_frame);
    if (!timecode.empty()) text += " (" + timecode + ", " + duration_seconds(units, frame_rate_code) + ")";
    return text;
}

std::string frame_rate_text(uint32_t frame_rate_code, bool drop_frame) {
    frame_rate rate{};
    if (!frame_rate_of(frame_rate_code, rate)) return name_of(frame_rate_names, frame_rate_code);
    return std::string(name_of(frame_rate_names, frame_rate_code)) + " fps" +
           (is_drop_frame_rate(rate, drop_frame) ? " DF" : "");
}

std::string sample_rate_text(uint32_t samples_per_second) {
    if (samples_per_second == 0) return "0 Hz";
    std::string text = std::to_string(samples_per_second / 1000);
    uint32_t fraction = samples_per_second % 1000;
    if (fraction != 0) {
        char digits[8];
        // Three padded digits keep leading zeros: 22050 gives "050", trimmed to "05", so the text
        // is 22.05. The fraction is not 0 here, so trimming stops at a nonzero digit.
        std::snprintf(digits, sizeof digits, "%03u", unsigned(fraction));
        std::string decimals = digits;
        while (decimals.back() == '0') decimals.pop_back();
        text += "." + decimals;
    }
    return text + " kHz";
}

std::string sound_text(uint32_t samples_per_second, uint32_t bits_per_sample, uint32_t channels) {
    std::string text = sample_rate_text(samples_per_second);
    if (bits_per_sample != 0) text += ", " + std::to_string(bits_per_sample) + "-bit";
    return text + ", " + std::to_string(channels) + (channels == 1 ? " channel" : " channels");
}

}  // namespace mxfdemux
