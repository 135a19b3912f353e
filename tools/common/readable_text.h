// Numbers of the library's records as a reader wants them: durations as
// HH:MM:SS:FF and seconds, frame rates and sample rates as numbers.
#pragma once

#include <cstdint>
#include <string>

namespace mxfdemux {

// "HH:MM:SS:FF" for `units` edit units at a frame rate code, counted at the
// rate's timecode base; with `drop_frame` at 29.97 or 59.94 the drop-frame
// count of SMPTE ST 12-1, written "HH:MM:SS;FF". Empty for a code without a
// rate or a negative count.
std::string duration_timecode(int64_t units, uint32_t frame_rate_code, bool drop_frame);

// `units` at a frame rate code in seconds, "1.000 s"; empty as above.
std::string duration_seconds(int64_t units, uint32_t frame_rate_code);

// "25 edit units (00:00:01:00, 1.000 s)"; only the count for a code without a
// rate; "unknown (-1)" for a negative count.
std::string duration_text(int64_t units, uint32_t frame_rate_code, bool drop_frame);

// "25 fps", "29.97 fps DF" (with drop_frame at 29.97 or 59.94), or the frame
// rate code's name when it has no rate.
std::string frame_rate_text(uint32_t frame_rate_code, bool drop_frame);

// "48 kHz", "44.1 kHz", "22.05 kHz"; "0 Hz" for 0.
std::string sample_rate_text(uint32_t samples_per_second);

// "48 kHz, 24-bit, 2 channels"; the bits left out when 0 (MPEG audio).
std::string sound_text(uint32_t samples_per_second, uint32_t bits_per_sample, uint32_t channels);

}  // namespace mxfdemux
