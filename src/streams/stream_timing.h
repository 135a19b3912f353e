// Edit rates, video and sound parameters, cadences and durations of streams.
#pragma once

#include <cstdint>

#include "core/arith.h"
#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct file_structure;
struct stream_record;
struct picture_descriptor_record;
struct cdci_descriptor_record;
struct sound_descriptor_record;

// The frame duration of the video parameters is in 100 ns (timestamps and
// unit durations are in ticks_per_second).
inline constexpr int64_t frame_duration_units_per_second = 10'000'000;

uint8_t frame_rate_code_of(int32_t numerator, int32_t denominator);
// The rate of a frame rate code, 0 for code 0.
double frame_rate_of_code(uint8_t code);
// 27 MHz ticks of one edit unit at the rate of a code, rounded; 0 for code 0.
int64_t unit_duration_27mhz_of_code(uint8_t code);
// The same for a stream, whose code may be 255: the rate is its edit rate.
int64_t unit_duration_27mhz_of(const stream_record& stream);

// frame_rate_code of a stream timed at its own edit rate, which no other code
// names (only instances that open all essence give it).
inline constexpr uint8_t edit_rate_code = 255;

result setup_edit_rate(instance& inst, file_structure& file, stream_record& stream);
result setup_video(instance& inst, file_structure& file, stream_record& stream,
                   const picture_descriptor_record& descriptor, const cdci_descriptor_record* cdci);
result setup_sound(instance& inst, stream_record& stream, const sound_descriptor_record& descriptor);
// Sound outside the library's tables (IAB, MGA ...): the parameters the
// descriptor gives, none of them required, since its units are delivered as
// stored.
void setup_other_sound(instance& inst, stream_record& stream, const sound_descriptor_record& descriptor);
int64_t samples_for_units(const stream_record& stream, int64_t units);
void update_durations(stream_record& stream);
// The count a unit's timecode adds to the start timecode: the unit number,
// except for MPEG audio timed by its frames in a file with a frame rate,
// whose unit n starts in frame n x samples per frame / samples per unit of
// that rate (rounded down). Saturates.
uint64_t timecode_count_of_unit(const stream_record& stream, uint64_t unit);

}  // namespace mxf
