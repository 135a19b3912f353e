// The byte-packed records delivery exchanges with a bufstream through its
// info call (unit information, timing, colorimetry, unit timecode), and the
// functions that fill them from plain values. Every layout is pinned by
// static_asserts on its size and offsets, so a record can be handed to a
// bufstream, or copied into a caller's record, as it stands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/instance.h"
#include "core/result.h"
#include "klv/ul.h"
#include "vx_demux_mxf.h"

namespace mxf {

struct stream_index;
struct stream_record;

// ---- Info ids -------------------------------------------------------------------------------------------------

inline constexpr uint32_t unit_info_id = 0xD1000;
inline constexpr uint32_t timing_info_id = 0xF001000;
inline constexpr uint32_t unit_timecode_info_id = 0xF000005;
inline constexpr uint32_t colorimetry_info_id = 0x300009;
// A pull-mode caller asking for the colorimetry codes.
inline constexpr uint32_t colorimetry_request_id = 0x300008;
// What the library's info handler answers to a request it does not serve.
inline constexpr uint32_t info_not_served = 0xFFFFFFFF;

// ---- Unit information flags -----------------------------------------------------------------------------------

inline constexpr uint32_t unit_flag_first_piece = 0x1;
inline constexpr uint32_t unit_flag_complete = 0x4;
inline constexpr uint32_t unit_flag_pcm = 0x1000;                   // type 201
inline constexpr uint32_t unit_flag_aes3_mono = 0x100000;           // type 212, one channel
inline constexpr uint32_t unit_flag_aes3_multichannel = 0x1000000;  // type 212, two or more
inline constexpr uint32_t unit_flag_d10_aes3 = 0x80000;             // type 213
inline constexpr uint32_t unit_flag_big_endian_pcm = 0x2000000;     // type 240
inline constexpr uint32_t unit_flag_alaw = 0x4000000;               // type 241

// The 4 header bytes of a D-10 AES3 element (SMPTE ST 331): element header,
// sample count and channel valid flags, before the 8 channel words per sample.
inline constexpr uint32_t d10_aes3_header_size = 4;

#pragma pack(push, 1)

// One piece of a unit, sent after the piece (push mode) or filled into the
// caller's record (pull mode).
struct unit_info_record {
    uint64_t address;       // pull mode: the piece's bytes, valid until the next request; push mode 0
    uint32_t piece_size;    // including an inserted decoder configuration
    uint32_t flags;         // unit_flag_*
    uint64_t key_offset;    // the unit's KLV key (clip-wrapped: the clip's value)
    uint64_t value_offset;  // the unit's first value byte
    int64_t timestamp;      // 27 MHz ticks
    struct audio_fields {
        uint8_t bits_per_sample;
        uint8_t channels;
        uint8_t sample_rate_96k;  // 1 at 96,000 Hz
        uint8_t reserved;
    };
    union {
        audio_fields audio;      // types 201, 212, 240, 241
        uint8_t unit_header[4];  // type 213, first piece, header captured
    };
    uint8_t reserved_44[28];
    uint8_t header_captured;  // type 213, first piece: 4
    uint8_t end_of_stream;    // set by the pull-mode handler after the last unit
    uint32_t value_length;    // audio types; type 213 first piece (less a captured header)
    uint16_t reserved_78;     // 78 to 81: always 0
    uint16_t reserved_80;
};

// After the first piece of every unit.
struct timing_record {
    int64_t start;  // 27 MHz ticks
    int64_t end;    // start + duration when the duration is positive, else 0
    uint32_t value_length;
    uint8_t reserved_20;
    uint8_t start_valid;  // 1 when start is not negative
    uint8_t reserved_22[50];
};

// Colour code points (ISO/IEC 23091-2) of a picture stream.
struct colorimetry_record {
    uint32_t colour_primaries;
    uint8_t reserved_4[32];
    uint32_t transfer_characteristic;
    uint32_t matrix_coefficients;
    uint8_t reserved_44[108];
};

// The timecode of a unit; the first 28 bytes are a vx_time_code_t.
struct unit_timecode_record {
    vx_time_code_t timecode;
    uint8_t reserved_28[36];
};

#pragma pack(pop)

static_assert(sizeof(unit_info_record) == 82, "unit information record is 82 bytes");
static_assert(offsetof(unit_info_record, piece_size) == 8);
static_assert(offsetof(unit_info_record, flags) == 12);
static_assert(offsetof(unit_info_record, key_offset) == 16);
static_assert(offsetof(unit_info_record, value_offset) == 24);
static_assert(offsetof(unit_info_record, timestamp) == 32);
static_assert(offsetof(unit_info_record, audio) == 40);
static_assert(offsetof(unit_info_record, unit_header) == 40);
static_assert(offsetof(unit_info_record, audio) + offsetof(unit_info_record::audio_fields, channels) == 41);
static_assert(offsetof(unit_info_record, audio) + offsetof(unit_info_record::audio_fields, sample_rate_96k) == 42);
static_assert(offsetof(unit_info_record, header_captured) == 72);
static_assert(offsetof(unit_info_record, end_of_stream) == 73);
static_assert(offsetof(unit_info_record, value_length) == 74);
static_assert(offsetof(unit_info_record, reserved_78) == 78);
static_assert(offsetof(unit_info_record, reserved_80) == 80);

static_assert(sizeof(timing_record) == 72, "timing record is 72 bytes");
static_assert(offsetof(timing_record, end) == 8);
static_assert(offsetof(timing_record, value_length) == 16);
static_assert(offsetof(timing_record, start_valid) == 21);

static_assert(sizeof(colorimetry_record) == 152, "colorimetry record is 152 bytes");
static_assert(offsetof(colorimetry_record, colour_primaries) == 0);
static_assert(offsetof(colorimetry_record, transfer_characteristic) == 36);
static_assert(offsetof(colorimetry_record, matrix_coefficients) == 40);

static_assert(sizeof(vx_time_code_t) == 28, "the timecode record starts with a vx_time_code_t");
static_assert(sizeof(unit_timecode_record) == 64, "unit timecode record is 64 bytes");

// ---- Unit information -----------------------------------------------------------------------------------------

// The stream-type fields of a piece's record: the type flag, and for sound
// the sample size, channels, the 96 kHz byte and the unit's value length.
// `first_piece` and `captured_header` matter for type 213 only: on the first
// piece the value length is given, less the 4 header bytes when they were
// captured (`captured_header` points to them, null when the header stays in
// the unit's bytes). Other fields of the record are left as they are.
void fill_unit_type_fields(unit_info_record& record, uint32_t stream_type, const mxfdmux_audio_params& audio,
                           uint64_t value_length, bool first_piece, const uint8_t* captured_header);

// ---- Timing ---------------------------------------------------------------------------------------------------

timing_record make_timing_record(int64_t start, int64_t duration, uint64_t value_length);

// The timestamp of unit n for delivery: the index's, extrapolated past its
// last entry; when the index has none, the samples before the unit
// (samples_before_unit: the cadence, or the mean samples per unit of a rate
// without a cadence table) over the sample rate (sound) or the stream's unit
// duration times n (other streams). Saturates instead of overflowing,
// whatever n is.
struct timestamp_fallback {
    bool audio;
    const int32_t* cadence;       // 5 sample counts, sound only
    uint32_t sample_rate;         // sound only
    int64_t unit_duration;        // 27 MHz ticks, other streams
    double samples_per_unit = 0;  // sound only: the mean, for rates without a cadence table
};
int64_t delivery_timestamp(const stream_index& index, uint64_t unit_number, const timestamp_fallback& fallback);
int64_t delivery_timestamp(const stream_record& stream, uint64_t unit_number);

// ---- Colorimetry ----------------------------------------------------------------------------------------------

// Sets only the three code fields (offsets 0, 36, 40), as the pull-mode
// request wants; a null label gives 2 (unspecified).
void fill_colour_codes(const mxf_ul* colour_primaries, const mxf_ul* transfer_characteristic,
                       const mxf_ul* coding_equations, colorimetry_record& record);
void fill_colour_codes(const stream_record& stream, colorimetry_record& record);
// A zeroed record with the stream's three codes, as sent before a unit.
colorimetry_record make_colorimetry_record(const stream_record& stream);

// ---- Unit timecode --------------------------------------------------------------------------------------------

// Size of a time stamp of an SDTI-CP system metadata pack (SMPTE ST 385,
// with the stamp types of SMPTE ST 331): a type byte and 16 bytes of data.
inline constexpr std::size_t time_stamp_size = 17;

// The unit's timecode record: from the user date/time stamp of the system
// item that came with the unit (17 bytes; null when the parser met no system
// item), else from the start timecode plus the unit number. A stamp that
// holds no SMPTE 12M time address (type other than 0x81 or 0x82) is not
// used. Failure when neither gives a timecode (the file has none).
result fill_unit_timecode(const instance& inst, const uint8_t* user_stamp, uint8_t frame_rate_code,
                          uint64_t unit_number, unit_timecode_record& out);

}  // namespace mxf
