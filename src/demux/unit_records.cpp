#include "demux/unit_records.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/arith.h"
#include "index/index_lookup.h"
#include "index/stream_index.h"
#include "streams/stream_format.h"
#include "streams/stream_info.h"
#include "streams/stream_record.h"
#include "streams/unit_samples.h"

namespace mxf {

namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();

// ---- Stream-type fields of the unit information record -----------------------------------------------------

struct sound_type_row {
    uint32_t stream_type;
    uint32_t flag;
    bool rate_byte;  // carries the 96 kHz byte
};
constexpr sound_type_row sound_types[] = {
    {201, unit_flag_pcm, true},
    {212, 0, true},  // the flag depends on the channel count
    {240, unit_flag_big_endian_pcm, true},
    {241, unit_flag_alaw, false},
};

constexpr uint32_t stream_type_aes3 = 212;
constexpr uint32_t stream_type_d10_aes3 = 213;
constexpr uint32_t sample_rate_96k = 96000;

// ---- Timestamps ------------------------------------------------------------------------------------------------

// The index's timestamp of unit n; -1 when the index has none for it.
int64_t index_timestamp(const stream_index& index, uint64_t n) {
    const uint64_t count = index.entries.size();
    if (n < count) return index.entries[std::size_t(n)].timestamp;
    if (count == 0) return -1;
    const index_entry& last = index.entries.back();
    if (last.timestamp < 0) return -1;
    // Past the end the last entry's duration is repeated; a duration that is
    // not positive gives nothing to repeat.
    if (last.duration <= 0) return last.timestamp;
    const uint64_t steps = n - count + 1;
    const uint64_t room = uint64_t(int64_max - last.timestamp);
    if (steps > room / uint64_t(last.duration)) return int64_max;
    if (n <= uint64_t(int64_max)) return unit_timestamp_extended(index, int64_t(n));
    return last.timestamp + int64_t(steps * uint64_t(last.duration));
}

}  // namespace

void fill_unit_type_fields(unit_info_record& record, uint32_t stream_type, const mxfdmux_audio_params& audio,
                           uint64_t value_length, bool first_piece, const uint8_t* captured_header) {
    if (stream_type == stream_type_d10_aes3) {
        record.flags |= unit_flag_d10_aes3;
        if (!first_piece) return;
        if (captured_header) {
            std::memcpy(record.unit_header, captured_header, d10_aes3_header_size);
            record.header_captured = d10_aes3_header_size;
            value_length = value_length > d10_aes3_header_size ? value_length - d10_aes3_header_size : 0;
        }
        record.value_length = narrow_saturated<uint32_t>(value_length);
        return;
    }
    const auto row = std::find_if(std::begin(sound_types), std::end(sound_types),
                                  [&](const sound_type_row& r) { return r.stream_type == stream_type; });
    if (row == std::end(sound_types)) return;
    uint32_t flag = row->flag;
    if (stream_type == stream_type_aes3) {
        if (audio.channels == 1) flag = unit_flag_aes3_mono;
        if (audio.channels >= 2) flag = unit_flag_aes3_multichannel;
    }
    record.flags |= flag;
    record.audio.bits_per_sample = narrow_saturated<uint8_t>(audio.bits_per_sample);
    record.audio.channels = narrow_saturated<uint8_t>(audio.channels);
    if (row->rate_byte) record.audio.sample_rate_96k = audio.samples_per_second == sample_rate_96k ? 1 : 0;
    record.value_length = narrow_saturated<uint32_t>(value_length);
}

timing_record make_timing_record(int64_t start, int64_t duration, uint64_t value_length) {
    timing_record t{};
    t.start = start;
    if (duration > 0) t.end = start > int64_max - duration ? int64_max : start + duration;
    t.value_length = narrow_saturated<uint32_t>(value_length);
    t.start_valid = start >= 0 ? 1 : 0;
    return t;
}

int64_t delivery_timestamp(const stream_index& index, uint64_t unit_number, const timestamp_fallback& fallback) {
    const int64_t t = index_timestamp(index, unit_number);
    if (t != -1) return t;
    // A sound stream without a sample rate has no samples to count; it is
    // timed by its unit duration like any other stream.
    if (fallback.audio && fallback.sample_rate != 0) {
        const unit_sample_rule rule{fallback.cadence, fallback.samples_per_unit};
        return samples_to_ticks(samples_before_unit(rule, unit_number), fallback.sample_rate);
    }
    return units_to_ticks(fallback.unit_duration, unit_number);
}

int64_t delivery_timestamp(const stream_record& stream, uint64_t unit_number) {
    const timestamp_fallback fallback{stream.is_audio != 0, stream.audio_cadence, stream.audio_block.samples_per_second,
                                      stream.unit_duration_27mhz, stream.samples_per_unit};
    return delivery_timestamp(stream.index, unit_number, fallback);
}

void fill_colour_codes(const mxf_ul* colour_primaries, const mxf_ul* transfer_characteristic,
                       const mxf_ul* coding_equations, colorimetry_record& record) {
    // An all-zero label is in no map and gives 2 as well.
    constexpr uint32_t unspecified = 2;
    record.colour_primaries = colour_primaries ? colour_primaries_code(*colour_primaries) : unspecified;
    record.transfer_characteristic =
        transfer_characteristic ? transfer_characteristic_code(*transfer_characteristic) : unspecified;
    record.matrix_coefficients = coding_equations ? matrix_coefficients_code(*coding_equations) : unspecified;
}

void fill_colour_codes(const stream_record& stream, colorimetry_record& record) {
    fill_colour_codes(&stream.colour_primaries, &stream.transfer_characteristic, &stream.coding_equations, record);
}

colorimetry_record make_colorimetry_record(const stream_record& stream) {
    colorimetry_record record{};
    fill_colour_codes(stream, record);
    return record;
}

namespace {

// Stamp types whose data starts with an SMPTE 12M time address (SMPTE ST
// 331): 12M timecode, and 309M date and timecode.
constexpr uint8_t stamp_smpte_12m = 0x81;
constexpr uint8_t stamp_smpte_309m = 0x82;

uint32_t bcd(uint8_t byte, uint8_t tens_mask) { return (byte & 0x0F) + ((byte >> 4) & tens_mask) * 10u; }

// The four bytes of an SMPTE 12M time address: frames, seconds, minutes,
// hours, units in the low nibble, tens and flags above.
vx_time_code_t time_address(const uint8_t* b) {
    vx_time_code_t tc{};
    tc.frames = bcd(b[0], 0x03);
    tc.drop_frame = (b[0] >> 6) & 1;
    tc.seconds = bcd(b[1], 0x07);
    tc.field = (b[1] >> 7) & 1;
    tc.minutes = bcd(b[2], 0x07);
    tc.hours = bcd(b[3], 0x03);
    return tc;
}

}  // namespace

result fill_unit_timecode(const instance& inst, const uint8_t* user_stamp, uint8_t frame_rate_code,
                          uint64_t unit_number, unit_timecode_record& out) {
    out = unit_timecode_record{};
    if (user_stamp && (user_stamp[0] == stamp_smpte_12m || user_stamp[0] == stamp_smpte_309m)) {
        out.timecode = time_address(user_stamp + 1);
        return result::ok;
    }
    // The count runs in 32 bits, as the start timecode's arithmetic does.
    return timecode_from_count(inst, out.timecode, frame_rate_code, uint32_t(unit_number));
}

}  // namespace mxf
