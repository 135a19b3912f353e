#include "streams/stream_timing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "klv/partitions.h"
#include "metadata/store.h"
#include "streams/stream_format.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// ---- Frame rate codes --------------------------------------------------------------

struct frame_rate_row {
    uint8_t code;
    rational rate;     // the nominal edit rate, also the rate every duration is derived from
    int32_t quotient;  // integer part of other edit rates taken for this code; 0: the exact rate only
    bool whole;        // the quotient must leave no remainder
};

// Writers round the NTSC rates in many ways (2997/100, 23976/1000,
// 60/1.001 scaled), so a rate is matched by its integer part as well; the
// integer rates must divide evenly, so that 25.5 is not 25. 48 is only ever
// taken as written (96/2 is not 48). The first matching row wins.
constexpr frame_rate_row frame_rates[] = {
    {1, {24000, 1001}, 23, false}, {2, {24, 1}, 24, true}, {3, {25, 1}, 25, true},
    {4, {30000, 1001}, 29, false}, {5, {30, 1}, 30, true}, {6, {50, 1}, 50, true},
    {7, {60000, 1001}, 59, false}, {8, {60, 1}, 60, true}, {9, {48, 1}, 0, false},
};
constexpr uint8_t highest_frame_rate_code = 9;

constexpr bool frame_rates_indexed_by_code() {
    for (std::size_t i = 0; i < std::size(frame_rates); ++i) {
        if (frame_rates[i].code != i + 1) return false;
    }
    return std::size(frame_rates) == highest_frame_rate_code;
}
static_assert(frame_rates_indexed_by_code(), "frame_rates[code - 1] is the row of a code");

constexpr bool valid_code(uint8_t code) { return code >= 1 && code <= highest_frame_rate_code; }

bool is_nominal(const frame_rate_row& row, int32_t numerator, int32_t denominator) {
    return row.rate.numerator == numerator && row.rate.denominator == denominator;
}

// The code of an edit rate that is exactly one of the nominal rates, else 0.
uint8_t nominal_rate_code(const rational& rate) {
    for (const frame_rate_row& row : frame_rates) {
        if (is_nominal(row, rate.numerator, rate.denominator)) return row.code;
    }
    return 0;
}

// Rates outside the table above, which only instances that open all
// essence give their streams. Matched exactly: 96/1 is 96, 192/2 is 255.
constexpr frame_rate_row extended_rates[] = {
    {10, {100, 1}, 0, false}, {11, {120000, 1001}, 0, false}, {12, {120, 1}, 0, false},
    {13, {96, 1}, 0, false},  {14, {72, 1}, 0, false},        {15, {48000, 1001}, 0, false},
};

constexpr bool extended_code(uint8_t code) {
    return code >= extended_rates[0].code && code < extended_rates[0].code + std::size(extended_rates);
}

// The rate of any code but 255 (the stream's edit rate); {0, 0} for none.
rational rate_of_code(uint8_t code) {
    if (valid_code(code)) return frame_rates[code - 1].rate;
    if (extended_code(code)) return extended_rates[code - extended_rates[0].code].rate;
    return {0, 0};
}

uint8_t extended_rate_code(const rational& rate) {
    if (rate.numerator <= 0 || rate.denominator <= 0) return 0;
    for (const frame_rate_row& row : extended_rates) {
        if (is_nominal(row, rate.numerator, rate.denominator)) return row.code;
    }
    return edit_rate_code;
}

// The rate the stream's unit durations derive from.
rational rate_of(const stream_record& stream) {
    if (stream.format.frame_rate_code == edit_rate_code) return stream.edit_rate;
    return rate_of_code(stream.format.frame_rate_code);
}

double rate_value(const rational& rate) {
    return rate.numerator > 0 && rate.denominator > 0 ? double(rate.numerator) / rate.denominator : 0;
}

// units_per_second / rate, rounded, in integers where the product fits.
int64_t rounded_period_of(int64_t units_per_second, const rational& rate) {
    if (rate.numerator <= 0 || rate.denominator <= 0) return 0;
    const int64_t scaled = units_per_second * rate.denominator;  // below 2^31 x 2^31
    return (2 * scaled + rate.numerator) / (2 * int64_t(rate.numerator));
}

int64_t rounded_period(int64_t units_per_second, uint8_t code) {
    const double rate = frame_rate_of_code(code);
    return rate > 0 ? truncate_to_int64(double(units_per_second) / rate + 0.5) : 0;
}

// The codes of the table keep their floating-point periods; the others are
// worked out in integers from the exact rate.
int64_t rounded_period(int64_t units_per_second, const stream_record& stream) {
    const uint8_t code = stream.format.frame_rate_code;
    if (valid_code(code)) return rounded_period(units_per_second, code);
    return rounded_period_of(units_per_second, rate_of(stream));
}

struct code_range {
    uint32_t first, last;
};

template <std::size_t n>
bool in_ranges(const code_range (&ranges)[n], uint32_t value) {
    for (const code_range& range : ranges) {
        if (value >= range.first && value <= range.last) return true;
    }
    return false;
}

// ---- Video -------------------------------------------------------------------------

constexpr uint32_t stream_type_dv = 20;
constexpr uint32_t stream_type_jpeg2000 = 25;
constexpr uint32_t stream_type_vc3 = 30;

constexpr uint8_t code_25 = 3, code_29_97 = 4, code_50 = 6, code_59_94 = 7;

constexpr uint8_t layout_full_frame = 0;
constexpr uint8_t layout_separate_fields = 1;
constexpr uint8_t layout_segmented_frame = 4;

constexpr uint32_t scan_interlaced = 0x01;
constexpr uint32_t scan_progressive = 0x02;
constexpr uint32_t scan_field_1_first = 0x10;
constexpr uint32_t scan_field_2_first = 0x20;

// D-10 codings: the coded frame includes the VBI lines (720x608 for 625
// lines), so the stored size is what a decoder produces.
constexpr code_range stored_size_codings[] = {{518, 520}};
// AVC codings take their bit rate from the AVC sub-descriptor, HEVC codings
// from the HEVC sub-descriptor.
constexpr code_range avc_codings[] = {{768, 773}, {832, 833}, {848, 849}, {864, 866}};
constexpr code_range hevc_codings[] = {{1792, 1795}};

struct dv_bit_rate_row {
    code_range essence_codes;
    uint16_t mbps;
};
constexpr dv_bit_rate_row dv_bit_rates[] = {{{17, 20}, 25}, {{21, 24}, 50}, {{25, 32}, 100}};

// Byte 13 of a VC-3 PictureEssenceCoding label (SMPTE ST 2019-4) is the
// compression ID less 1234, for the IDs this library knows.
constexpr uint32_t vc3_compression_id_base = 1234;
constexpr uint8_t vc3_coding_bytes[] = {0x01, 0x03, 0x04, 0x07, 0x08, 0x09, 0x0a, 0x10, 0x11, 0x12,
                                        0x13, 0x16, 0x18, 0x19, 0x1a, 0x24, 0x25, 0x26, 0x27, 0x28};

// Preface Version 1.3 (SMPTE ST 377-1:2009) fixed the layout of
// ActiveFormatDescriptor: the AFD code in bits 3 to 6, the aspect ratio flag
// in bit 2.
constexpr uint16_t preface_version_afd_2009 = 0x0103;

uint32_t first_non_zero(uint32_t a, uint32_t b, uint32_t c) { return a ? a : b ? b : c; }

const header_metadata* metadata_of(const file_structure* file) { return file ? file->metadata : nullptr; }

template <class T>
const T* first_of(const owned<record_list<T>>& list) {
    return list && !list->items.empty() ? list->items.front().get() : nullptr;
}

// Sub-descriptors are not linked to their descriptors, so the file's first
// one stands for every stream of its coding.
uint64_t sub_descriptor_bit_rate(const file_structure& file, uint32_t picture_coding) {
    const header_metadata* metadata = metadata_of(&file);
    if (!metadata) return 0;
    if (in_ranges(avc_codings, picture_coding)) {
        if (const avc_subdescriptor_record* avc = first_of(metadata->descriptors.avc_subdescriptors)) {
            return avc->average_bit_rate ? avc->average_bit_rate : avc->maximum_bit_rate;
        }
    } else if (in_ranges(hevc_codings, picture_coding)) {
        if (const hevc_subdescriptor_record* hevc = first_of(metadata->descriptors.hevc_subdescriptors)) {
            return hevc->bit_rate;
        }
    }
    return 0;
}

uint16_t dv_bit_rate(uint32_t essence_code) {
    for (const dv_bit_rate_row& row : dv_bit_rates) {
        if (essence_code >= row.essence_codes.first && essence_code <= row.essence_codes.last) return row.mbps;
    }
    return 0;
}

uint32_t vc3_compression_id(const mxf_ul& coding) {
    for (uint8_t byte : vc3_coding_bytes) {
        if (coding[13] == byte) return vc3_compression_id_base + byte;
    }
    return 0;
}

// Older writers put the AFD code in bits 0 to 3 and the aspect ratio flag
// in bit 4; such a value (bits 5 and 6 clear) is moved to the 2009 layout.
// A value with one of bits 5 and 6 set is already in that layout; with both
// set it fits neither and is dropped. Returns false when nothing is stored.
bool active_format_value(uint8_t afd, uint16_t preface_version, uint8_t& stored) {
    if (afd == 0) return false;
    if (preface_version >= preface_version_afd_2009) {
        stored = afd;
        return true;
    }
    const uint8_t high_bits = afd & 0x60;
    if (high_bits == 0x60) return false;
    stored = high_bits == 0 ? uint8_t(((afd & 0x0f) << 3) | ((afd >> 2) & 0x04)) : afd;
    return true;
}

void copy_ul(uint8_t (&target)[16], const mxf_ul& ul) { std::memcpy(target, ul.bytes, sizeof target); }

void fill_picture_descriptor_copy(mxfdmux_picture_descriptor& copy, const picture_descriptor_record& d) {
    copy.signal_standard = d.signal_standard;
    copy.frame_layout = d.frame_layout;
    copy.stored_width = d.stored_width;
    copy.stored_height = d.stored_height;
    copy.stored_f2_offset = uint32_t(d.stored_f2_offset);
    copy.sampled_width = d.sampled_width;
    copy.sampled_height = d.sampled_height;
    copy.sampled_x_offset = uint32_t(d.sampled_x_offset);
    copy.sampled_y_offset = uint32_t(d.sampled_y_offset);
    copy.display_height = d.display_height;
    copy.display_width = d.display_width;
    copy.display_x_offset = uint32_t(d.display_x_offset);
    copy.display_y_offset = uint32_t(d.display_y_offset);
    copy.display_f2_offset = uint32_t(d.display_f2_offset);
    copy.aspect_ratio_num = uint32_t(d.aspect_ratio.numerator);
    copy.aspect_ratio_den = uint32_t(d.aspect_ratio.denominator);
    copy.active_format_descriptor = d.active_format_descriptor;
    std::memcpy(copy.video_line_map, d.video_line_map, sizeof copy.video_line_map);
    copy.alpha_transparency = d.alpha_transparency;
    copy_ul(copy.transfer_characteristic, d.transfer_characteristic);
    copy.image_alignment_offset = d.image_alignment_offset;
    copy.image_start_offset = d.image_start_offset;
    copy.image_end_offset = d.image_end_offset;
    copy.field_dominance = d.field_dominance;
    copy_ul(copy.picture_essence_coding, d.picture_essence_coding);
    copy_ul(copy.coding_equations, d.coding_equations);
    copy_ul(copy.colour_primaries, d.colour_primaries);
}

// ---- Sound -------------------------------------------------------------------------

constexpr uint32_t essence_mpeg_audio_frame = 46;
constexpr uint32_t essence_mpeg_audio_clip = 47;
constexpr uint32_t essence_aes3_0b = 40;
constexpr uint32_t stream_type_xdcam_proxy_audio = 241;
constexpr uint32_t stream_type_mpeg_audio_1 = 131;
constexpr uint32_t stream_type_mpeg_audio_2 = 132;
constexpr uint16_t mpeg_audio_layer = 2;

// Sound tracks may be timed in samples; an edit rate of n/1 with n at least
// this is taken for a sample rate.
constexpr int32_t lowest_sample_edit_rate = 32000;

bool is_mpeg_audio_essence(uint32_t essence_code) {
    return essence_code == essence_mpeg_audio_frame || essence_code == essence_mpeg_audio_clip;
}

// Samples in one frame of MPEG audio (ISO/IEC 11172-3, 13818-3): 1152 for
// Layers II and III, 384 for Layer I, 576 for Layer III at the half rates
// of MPEG-2.
constexpr uint32_t mpeg_audio_frame_sizes[] = {1152, 384, 576};

// The frame size whose frame rate the edit rate is (edit rate x samples per
// frame = sampling rate, compared exactly), else 0: writers such as
// GStreamer's give MPEG audio tracks an edit rate of 48000/1152, one frame
// per edit unit.
uint32_t mpeg_audio_frame_samples_of(const rational& edit_rate, const rational& sampling) {
    if (edit_rate.numerator <= 0 || edit_rate.denominator <= 0 || sampling.numerator <= 0 ||
        sampling.denominator <= 0) {
        return 0;
    }
    // The right side is below 2^62; a left side that overflows is larger.
    const int64_t rhs = int64_t(sampling.numerator) * edit_rate.denominator;
    for (uint32_t samples : mpeg_audio_frame_sizes) {
        int64_t lhs = 0;
        if (checked_mul<int64_t>(int64_t(edit_rate.numerator) * samples, sampling.denominator, lhs) && lhs == rhs) {
            return samples;
        }
    }
    return 0;
}

// The sampling frequencies of MPEG-1 audio, of MPEG-2's half rates and of
// the unofficial MPEG 2.5.
constexpr int64_t mpeg_audio_sampling_rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// Whether an edit rate is the frame rate of MPEG audio at one of its
// sampling frequencies; the sound descriptor is not known yet.
bool is_mpeg_audio_frame_rate(const rational& edit_rate) {
    if (edit_rate.numerator <= 0 || edit_rate.denominator <= 0) return false;
    for (uint32_t samples : mpeg_audio_frame_sizes) {
        for (int64_t rate : mpeg_audio_sampling_rates) {
            if (int64_t(edit_rate.numerator) * samples == rate * edit_rate.denominator) return true;
        }
    }
    return false;
}

// Ticks of one edit unit of `rate`, rounded.
int64_t edit_unit_ticks(const rational& rate) {
    const int64_t ticks = ticks_per_second * int64_t(rate.denominator);
    return (ticks + rate.numerator / 2) / rate.numerator;
}

uint32_t bytes_per_sample(uint32_t bits_per_sample) {
    switch (bits_per_sample) {
    case 16:
        return 2;
    case 20:
    case 24:
        return 3;
    case 32:
        return 4;
    default:
        return 1;
    }
}

enum cadence_column { cadence_48k, cadence_44k1, cadence_32k, cadence_xdcam_proxy, cadence_columns };

// Samples in each of five consecutive edit units, by frame rate code
// (row code - 1) and sample rate; the XDCAM proxy column is for the proxy
// files' low-rate sound. 96 kHz uses the 48 kHz column doubled.
// clang-format off
constexpr int32_t cadences[highest_frame_rate_code][cadence_columns][5] = {
    //  48 kHz                          44.1 kHz                        32 kHz                          XDCAM proxy
    {{2002, 2002, 2002, 2002, 2002}, {1839, 1840, 1839, 1840, 1839}, {1335, 1334, 1335, 1334, 1335}, {334, 333, 334, 333, 334}},  // 24000/1001
    {{2000, 2000, 2000, 2000, 2000}, {1838, 1837, 1838, 1837, 1838}, {1333, 1334, 1333, 1334, 1333}, {  0,   0,   0,   0,   0}},  // 24
    {{1920, 1920, 1920, 1920, 1920}, {1764, 1764, 1764, 1764, 1764}, {1280, 1280, 1280, 1280, 1280}, {320, 320, 320, 320, 320}},  // 25
    {{1602, 1601, 1602, 1601, 1602}, {1471, 1472, 1471, 1472, 1471}, {1068, 1068, 1067, 1068, 1068}, {267, 266, 267, 266, 267}},  // 30000/1001
    {{1600, 1600, 1600, 1600, 1600}, {1470, 1470, 1470, 1470, 1470}, {1067, 1066, 1067, 1066, 1067}, {  0,   0,   0,   0,   0}},  // 30
    {{ 960,  960,  960,  960,  960}, { 882,  882,  882,  882,  882}, { 640,  640,  640,  640,  640}, {  0,   0,   0,   0,   0}},  // 50
    {{ 801,  801,  800,  801,  801}, { 736,  736,  735,  736,  736}, { 534,  534,  533,  534,  534}, {801, 801, 800, 801, 801}},  // 60000/1001
    {{ 800,  800,  800,  800,  800}, { 735,  735,  735,  735,  735}, { 533,  534,  533,  534,  533}, {  0,   0,   0,   0,   0}},  // 60
    {{1000, 1000, 1000, 1000, 1000}, { 919,  919,  918,  919,  919}, { 667,  666,  667,  666,  667}, {  0,   0,   0,   0,   0}},  // 48
};
// clang-format on

struct cadence_by_rate {
    uint32_t samples_per_second;
    cadence_column column;
    int32_t factor;
};
constexpr cadence_by_rate cadence_rates[] = {
    {96000, cadence_48k, 2}, {48000, cadence_48k, 1}, {44100, cadence_44k1, 1}, {32000, cadence_32k, 1}};

// Samples in each of five units at any rate: unit k holds the samples from
// floor(k x r) to floor((k + 1) x r), r = samples per second / rate. Exact
// whenever five units hold a whole number of samples (48 kHz at 120000/1001:
// 400 400 401 400 401); counts over longer spans come from the rate itself.
void fill_cadence_of_rate(stream_record& stream) {
    const rational rate = rate_of(stream);
    if (rate.numerator <= 0 || rate.denominator <= 0) return;
    const uint64_t per_unit = uint64_t(stream.audio_block.samples_per_second) * uint64_t(rate.denominator);
    for (uint64_t k = 0; k < 5; ++k) {
        const uint64_t start = k * per_unit / uint64_t(rate.numerator);
        const uint64_t end = (k + 1) * per_unit / uint64_t(rate.numerator);
        stream.audio_cadence[k] = int32_t(std::min<uint64_t>(end - start, uint64_t(INT32_MAX)));
    }
}

void fill_cadence(stream_record& stream, cadence_column column, int32_t factor) {
    const uint8_t code = stream.format.frame_rate_code;
    if (!valid_code(code)) {
        fill_cadence_of_rate(stream);
        return;
    }
    for (int i = 0; i < 5; ++i) stream.audio_cadence[i] = cadences[code - 1][column][i] * factor;
}

void set_cadence(stream_record& stream) {
    if (stream.xdcam_proxy && stream.format.stream_type == stream_type_xdcam_proxy_audio) {
        fill_cadence(stream, cadence_xdcam_proxy, 1);
        return;
    }
    for (const cadence_by_rate& rate : cadence_rates) {
        if (rate.samples_per_second == stream.audio_block.samples_per_second) {
            fill_cadence(stream, rate.column, rate.factor);
            return;
        }
    }
    // Other sample rates have no cadence at the table's rates; at the other
    // rates the cadence follows from the rate.
    if (!valid_code(stream.format.frame_rate_code)) fill_cadence_of_rate(stream);
}

// Cadences whose five units hold a whole number of samples, by their first
// value and sample rate (0: any). Other cadences repeat over longer cycles
// (44.1 kHz at 30000/1001 needs 100 units), and their counts are worked out
// from the rate instead.
struct cadence_cycle {
    int32_t first;
    uint32_t samples_per_second;
    int64_t samples;  // in the five units
};
constexpr cadence_cycle cadence_cycles[] = {
    {1602, 48000, 8008}, {3204, 96000, 16016}, {801, 48000, 4004}, {334, 0, 1668}, {267, 0, 1333}};

const cadence_cycle* cycle_of(const stream_record& stream) {
    for (const cadence_cycle& cycle : cadence_cycles) {
        if (stream.audio_cadence[0] == cycle.first &&
            (cycle.samples_per_second == 0 || cycle.samples_per_second == stream.audio_block.samples_per_second)) {
            return &cycle;
        }
    }
    return nullptr;
}

rational sample_edit_rate(const stream_record& stream) {
    const rational rate = stream.edit_rate;
    if (rate.numerator > 0 && rate.denominator > 0) return rate;
    // The edit rate of the stream's own track was unusable and its code
    // came from another track.
    return rate_of(stream);
}

// units x samples_per_second / rate, truncated, worked out in integers: in
// floating point 48000 / (24000/1001) is 2001.99999..., which left every
// count at 23.976 one sample short (and every third one of 32 kHz at 24).
// False when the product does not fit in 64 bits (damaged durations only);
// the floating-point count, which saturates, is taken then.
bool exact_sample_count(uint32_t samples_per_second, rational rate, int64_t units, int64_t& count) {
    if (units < 0 || rate.numerator <= 0 || rate.denominator <= 0) return false;
    // Below 2^63: a 32-bit sample rate times a positive 32-bit denominator.
    const uint64_t per_numerator = uint64_t(samples_per_second) * uint64_t(rate.denominator);
    if (per_numerator != 0 && uint64_t(units) > std::numeric_limits<uint64_t>::max() / per_numerator) return false;
    const uint64_t samples = uint64_t(units) * per_numerator / uint64_t(rate.numerator);
    count = clamp_to_int64(samples);
    return true;
}

}  // namespace

// ---- Frame rates -------------------------------------------------------------------

uint8_t frame_rate_code_of(int32_t numerator, int32_t denominator) {
    if (numerator == 0 || denominator == 0) return 0;
    // In 64 bits, so that INT32_MIN / -1 cannot overflow.
    const int64_t quotient = int64_t(numerator) / denominator;
    const int64_t remainder = int64_t(numerator) % denominator;
    for (const frame_rate_row& row : frame_rates) {
        if (is_nominal(row, numerator, denominator)) return row.code;
        if (row.quotient != 0 && quotient == row.quotient && (!row.whole || remainder == 0)) return row.code;
    }
    return 0;
}

double frame_rate_of_code(uint8_t code) { return rate_value(rate_of_code(code)); }

int64_t unit_duration_27mhz_of_code(uint8_t code) { return rounded_period(ticks_per_second, code); }

int64_t unit_duration_27mhz_of(const stream_record& stream) { return rounded_period(ticks_per_second, stream); }

result setup_edit_rate(instance& inst, file_structure& file, stream_record& stream) {
    const rational rate = stream.edit_rate;
    if ((stream.is_audio || stream.is_mpeg_audio) && rate.denominator == 1 &&
        rate.numerator >= lowest_sample_edit_rate) {
        stream.sample_rate_edit_rate = 1;
    }
    uint8_t code = frame_rate_code_of(rate.numerator, rate.denominator);
    // An edit rate that is no frame rate, usually a sound track timed in
    // samples: the file's tracks at a frame rate give the rate its units are
    // grouped by. The highest code wins, whatever its rate.
    const header_metadata* metadata = metadata_of(&file);
    if (code == 0 && metadata && metadata->structural.tracks) {
        for (const auto& track : metadata->structural.tracks->items) {
            const uint8_t track_code = nominal_rate_code(track->edit_rate);
            if (track_code > code) code = track_code;
        }
    }
    // Opening all essence, where the tracks gave no rate either (so that
    // every stream that opens without the setting keeps its timing): a rate
    // outside the table times the units of its own stream; a sound stream
    // timed in samples with no frame rate in the file is cut into units of
    // 1/25 s.
    // (MPEG audio on its own clock, which opens without the setting, stays so.)
    if (code == 0 && inst.settings.open_all_essence && !(stream.is_mpeg_audio && is_mpeg_audio_frame_rate(rate))) {
        code = stream.sample_rate_edit_rate ? code_25 : extended_rate_code(rate);
        stream.cut_into_units = stream.sample_rate_edit_rate;
    }
    stream.format.frame_rate_code = code;
    // MPEG audio on its own clock needs no frame rate: a file of MPEG audio
    // alone keeps the code 0 and times its frames at their edit rate.
    if (!valid_code(code) && !extended_code(code) && code != edit_rate_code &&
        !(stream.is_mpeg_audio && code == 0 && is_mpeg_audio_frame_rate(rate))) {
        report_error(inst, "demux_mxf - Unable to determine stream edit rate\n");
        return result::failure;
    }
    return result::ok;
}

// ---- Video -------------------------------------------------------------------------

result setup_video(instance& inst, file_structure& file, stream_record& stream,
                   const picture_descriptor_record& descriptor, const cdci_descriptor_record* cdci) {
    mxfdmux_video_params& video = stream.video_block;
    stream.format.parameters = &video;
    const uint8_t layout = descriptor.frame_layout;
    stream.format.frame_layout = layout;

    const bool progressive = layout == layout_full_frame || layout == layout_segmented_frame;
    uint8_t dominance = descriptor.field_dominance;
    // SMPTE ST 377-1 makes field 1 dominant when FieldDominance is absent.
    if (dominance == 0 && !progressive) dominance = 1;
    stream.format.field_dominance = dominance;

    video.scan_flags =
        progressive ? scan_progressive : scan_interlaced | (dominance == 1 ? scan_field_1_first : scan_field_2_first);
    // JPEG 2000 writers that wrap each field as its own edit unit often give
    // the frame rate; the edit units are fields.
    if (stream.format.stream_type == stream_type_jpeg2000 && layout == layout_separate_fields) {
        const uint8_t code = stream.format.frame_rate_code;
        if (code == code_25 || code == code_29_97) {
            report_warning(inst, "demux_mxf - Invalid edit rate for separate fields detected and corrected");
            stream.format.frame_rate_code = code == code_25 ? code_50 : code_59_94;
        }
    }

    const uint32_t coding = picture_coding_code(file, descriptor.picture_essence_coding);
    stream.format.picture_coding = coding;

    if (in_ranges(stored_size_codings, coding)) {
        video.width = descriptor.stored_width;
        video.height = descriptor.stored_height;
    } else {
        video.width = first_non_zero(descriptor.display_width, descriptor.stored_width, descriptor.sampled_width);
        video.height = first_non_zero(descriptor.display_height, descriptor.stored_height, descriptor.sampled_height);
    }
    if (descriptor.aspect_ratio.numerator != 0 && descriptor.aspect_ratio.denominator != 0) {
        video.aspect_ratio_num = uint32_t(descriptor.aspect_ratio.numerator);
        video.aspect_ratio_den = uint32_t(descriptor.aspect_ratio.denominator);
    } else {
        video.aspect_ratio_num = video.width;
        video.aspect_ratio_den = video.height;
    }
    video.bit_rate = sub_descriptor_bit_rate(file, coding);

    video.frame_duration = rounded_period(frame_duration_units_per_second, stream);
    stream.unit_duration_27mhz = unit_duration_27mhz_of(stream);
    stream.field_duration_27mhz = stream.unit_duration_27mhz / 2;

    if (stream.format.stream_type == stream_type_dv) video.dv_bit_rate = dv_bit_rate(stream.essence_code);
    if (stream.format.stream_type == stream_type_vc3) {
        stream.compression_id = vc3_compression_id(descriptor.picture_essence_coding);
    }

    if (cdci) {
        stream.decoder_info = cdci->decoder_specific_info.get();
        stream.decoder_info_size = cdci->decoder_specific_info_length;
    } else {
        stream.decoder_info = stream.decoder_info_buffer;
        stream.decoder_info_size = decoder_info_capacity;
    }

    const header_metadata* metadata = metadata_of(&file);
    const uint16_t preface_version = metadata ? metadata->structural.preface.version : 0;
    uint8_t active_format = 0;
    if (active_format_value(descriptor.active_format_descriptor, preface_version, active_format)) {
        stream.format.active_format = active_format;
    }

    owned<mxfdmux_picture_descriptor> copy = make_record<mxfdmux_picture_descriptor>(inst);
    if (!copy) return result::failure;
    fill_picture_descriptor_copy(*copy, descriptor);
    stream.format.picture_descriptor_count = 1;
    stream.format.picture_descriptor = copy.get();
    stream.picture_descriptor = std::move(copy);

    ++inst.video_stream_count;
    return result::ok;
}

// ---- Sound -------------------------------------------------------------------------

result setup_sound(instance& inst, stream_record& stream, const sound_descriptor_record& descriptor) {
    mxfdmux_audio_params& audio = stream.audio_block;
    stream.format.parameters = &audio;
    audio.bits_per_sample = descriptor.quantization_bits;
    const rational sampling = descriptor.audio_sampling_rate;
    const int64_t samples_per_second = sampling.denominator ? int64_t(sampling.numerator) / sampling.denominator : 0;
    // A negative rate is as unusable as none.
    audio.samples_per_second = samples_per_second > 0 ? uint32_t(samples_per_second) : 0;
    // A count the 16-bit field cannot hold is refused like a missing one.
    audio.channels = descriptor.channel_count <= 0xffff ? uint16_t(descriptor.channel_count) : 0;

    // MPEG audio carries its sample size in its own frames.
    if (audio.bits_per_sample == 0 && !is_mpeg_audio_essence(stream.essence_code)) {
        report_error(inst,
                     "demux_mxf - Incorrect bits per sample value in Generic Sound Descriptor, unable to setup audio "
                     "stream\n");
        return result::failure;
    }
    if (audio.samples_per_second == 0) {
        report_error(inst,
                     "demux_mxf - Incorrect samples per second value in Generic Sound Descriptor, unable to setup "
                     "audio stream\n");
        return result::failure;
    }
    if (audio.channels == 0) {
        report_error(
            inst, "demux_mxf - Incorrect channels value in Generic Sound Descriptor, unable to setup audio stream\n");
        return result::failure;
    }

    const uint8_t code = stream.format.frame_rate_code;
    const double rate = rate_value(rate_of(stream));
    stream.samples_per_unit = rate > 0 ? audio.samples_per_second / rate : 0;

    if (audio.bits_per_sample != 0) {
        uint64_t bytes = uint64_t(audio.channels) * audio.samples_per_second * bytes_per_sample(audio.bits_per_sample);
        if (stream.format.stream_type == stream_type_xdcam_proxy_audio) bytes *= 2;
        audio.bytes_per_second = uint32_t(bytes);
    }

    if (is_mpeg_audio_essence(stream.essence_code)) {
        audio.layer = mpeg_audio_layer;
        stream.unit_duration_27mhz = unit_duration_27mhz_of(stream);
        // Frames on their own clock: each unit lasts a frame, not a unit of
        // the frame rate code (which stays for hosts that read it).
        if (!stream.sample_rate_edit_rate) {
            stream.mpeg_audio_frame_samples = mpeg_audio_frame_samples_of(stream.edit_rate, sampling);
        }
        if (const uint32_t frame = stream.mpeg_audio_frame_samples) {
            stream.unit_duration_27mhz = edit_unit_ticks(stream.edit_rate);
            const int64_t frames = stream.format.duration;
            stream.duration_in_samples = frames < 0 ? frames : mul_saturated<int64_t>(frames, frame);
        } else if (!valid_code(code)) {
            // Taken for a frame rate of MPEG audio, which the sampling rate
            // of the descriptor denies.
            report_error(inst, "demux_mxf - Unable to determine stream edit rate\n");
            return result::failure;
        }
    } else {
        set_cadence(stream);
    }

    const header_metadata* metadata = metadata_of(stream.file);
    if (metadata && metadata->structural.writer_flavours.writer_flavour_7 && stream.essence_code == essence_aes3_0b) {
        stream.wave_0b_audio = 1;
    }

    ++inst.audio_stream_count;
    return result::ok;
}

void setup_other_sound(instance& inst, stream_record& stream, const sound_descriptor_record& descriptor) {
    mxfdmux_audio_params& audio = stream.audio_block;
    stream.format.parameters = &audio;
    audio.bits_per_sample = descriptor.quantization_bits;
    const rational sampling = descriptor.audio_sampling_rate;
    const int64_t samples_per_second = sampling.denominator ? int64_t(sampling.numerator) / sampling.denominator : 0;
    audio.samples_per_second =
        samples_per_second > 0 && samples_per_second <= INT32_MAX ? uint32_t(samples_per_second) : 0;
    audio.channels = descriptor.channel_count <= 0xffff ? uint16_t(descriptor.channel_count) : 0;
    const double rate = rate_value(rate_of(stream));
    stream.samples_per_unit = rate > 0 ? audio.samples_per_second / rate : 0;
    if (audio.bits_per_sample != 0) {
        audio.bytes_per_second =
            uint32_t(uint64_t(audio.channels) * audio.samples_per_second * bytes_per_sample(audio.bits_per_sample));
    }
    set_cadence(stream);
    // What times the units when the descriptor gives no sample rate.
    stream.unit_duration_27mhz = unit_duration_27mhz_of(stream);
    ++inst.audio_stream_count;
}

// ---- Durations ---------------------------------------------------------------------

int64_t samples_for_units(const stream_record& stream, int64_t units) {
    if (units < 1) return 0;
    if (stream.mpeg_audio_frame_samples) return mul_saturated<int64_t>(units, stream.mpeg_audio_frame_samples);
    if (!stream.is_audio) {
        if (!stream.is_mpeg_audio) return 0;
        const uint32_t type = stream.format.stream_type;
        if (type != stream_type_mpeg_audio_1 && type != stream_type_mpeg_audio_2) return units;
        // Samples per frame of MPEG-1 audio: 384 for Layer I, 1152 for Layers II and III.
        return mul_saturated<int64_t>(units, stream.audio_block.layer == 1 ? 384 : 1152);
    }
    if (stream.format.frame_rate_code == 0) return units;
    if (const cadence_cycle* cycle = cycle_of(stream)) {
        int64_t count = mul_saturated(units / 5, cycle->samples);
        for (int64_t i = 0; i < units % 5; ++i) count = add_saturated<int64_t>(count, stream.audio_cadence[i]);
        return count;
    }
    const rational rate = sample_edit_rate(stream);
    if (rate.numerator <= 0 || rate.denominator <= 0) return 0;
    int64_t count = 0;
    if (exact_sample_count(stream.audio_block.samples_per_second, rate, units, count)) return count;
    const double edit_rate = double(rate.numerator) / rate.denominator;
    return truncate_to_int64(double(stream.audio_block.samples_per_second) / edit_rate * double(units));
}

namespace {

// MPEG audio on its own clock: the index counts frames, and the duration is
// given in units of the frame rate code, as for sound timed in samples, so
// that it compares with the other streams' and the code gives its length.
void update_mpeg_audio_durations(stream_record& stream) {
    mxfdmux_stream_format_tt& format = stream.format;
    const int64_t samples = stream.duration_in_samples;
    if (samples < 0) return;
    const int64_t frames = samples / stream.mpeg_audio_frame_samples;
    int64_t indexed = 0;
    if (const int64_t n = stream.index.unit_count; n > 0) indexed = std::min(n, frames);
    format.indexed_unit_count = indexed;
    format.sample_count = uint64_t(samples);
    format.indexed_sample_count = uint64_t(samples_for_units(stream, indexed));
    if (stream.samples_per_unit > 0) {
        format.duration = truncate_to_int64(double(samples) / stream.samples_per_unit + 0.5);
    }
}

}  // namespace

void update_durations(stream_record& stream) {
    mxfdmux_stream_format_tt& format = stream.format;
    format.indexed_unit_count = 0;
    format.indexed_sample_count = 0;
    format.sample_count = 0;
    if (stream.mpeg_audio_frame_samples) {
        update_mpeg_audio_durations(stream);
        return;
    }
    const int64_t duration = format.duration;
    if (duration < 0) return;

    int64_t indexed = 0;
    // The unit count is -1 while it is not known.
    if (const int64_t n = stream.index.unit_count; n > 0) {
        indexed = n > duration && !stream.sample_rate_edit_rate ? duration : n;
    }
    format.indexed_unit_count = indexed;

    if (!stream.is_audio && !stream.is_mpeg_audio) {
        format.sample_count = uint64_t(duration);
        format.indexed_sample_count = uint64_t(indexed);
        return;
    }
    if (stream.sample_rate_edit_rate) {
        format.sample_count = uint64_t(stream.duration_in_samples);
        if (stream.samples_per_unit > 0) {
            const double units = double(stream.duration_in_samples) / stream.samples_per_unit;
            format.duration = truncate_to_int64(stream.cut_into_units ? std::ceil(units) : units + 0.5);
        }
        // samples_per_unit is samples per second / the code's rate; counted
        // exactly for the same reason as in samples_for_units.
        const rational rate = rate_of(stream);
        const uint32_t sample_rate = stream.audio_block.samples_per_second;
        int64_t indexed_samples = 0;
        const bool exact = rate.numerator > 0 && exact_sample_count(sample_rate, rate, indexed, indexed_samples);
        if (!exact) {
            indexed_samples = truncate_to_int64(double(indexed) * stream.samples_per_unit);
        }
        format.indexed_sample_count = uint64_t(indexed_samples);
        return;
    }
    format.sample_count = uint64_t(samples_for_units(stream, duration));
    format.indexed_sample_count = uint64_t(samples_for_units(stream, indexed));
}

uint64_t timecode_count_of_unit(const stream_record& stream, uint64_t unit) {
    const uint32_t frame = stream.mpeg_audio_frame_samples;
    const uint8_t code = stream.format.frame_rate_code;
    const uint32_t sample_rate = stream.audio_block.samples_per_second;
    if (frame == 0 || !valid_code(code) || sample_rate == 0) return unit;
    // unit x frame x rate numerator / (sample rate x rate denominator), in
    // 128 bits: every factor is below 2^64 and the divisor is not 0.
    const rational rate = frame_rates[code - 1].rate;
    const unsigned __int128 samples = (unsigned __int128)unit * frame;
    const unsigned __int128 count =
        samples * uint64_t(rate.numerator) / ((unsigned __int128)sample_rate * uint64_t(rate.denominator));
    return count > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(count);
}

}  // namespace mxf
