// The records delivery hands to a bufstream: where their fields lie in the
// bytes, the stream-type fields of the unit information record, the timing
// record, the delivery timestamp, the colorimetry codes and the unit timecode.
#include "demux/unit_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "index/index_build.h"
#include "index/stream_index.h"
#include "library_fixture.h"
#include "streams/stream_record.h"
#include "streams/unit_samples.h"

namespace mxf::test {
namespace {

constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr uint64_t uint64_max = std::numeric_limits<uint64_t>::max();

// Copies the record's own memory, padding and reserved bytes included, so that a test can check
// offsets and the total size. The memcpy needs a trivially copyable record.
template <class record>
std::vector<uint8_t> bytes_of(const record& r) {
    std::vector<uint8_t> b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

// Packed fields are compared through a copy: the comparison macros bind
// references, which a packed field's address may not be aligned for.
template <class T>
T value(T v) {
    return v;
}

// Copying into a local makes odd offsets such as 74 legal to read; the value comes back in the
// host's byte order. Nothing checks the range here: offset plus the size of T must stay within the
// vector, so the layout test asserts the size before it reads.
template <class T>
T read_at(const std::vector<uint8_t>& bytes, std::size_t offset) {
    T v{};
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// ---- Layouts -----------------------------------------------------------------------------------------------

TEST(UnitRecords, FieldsLieAtTheirOffsetsInTheBytesHandedOver) {
    // The braces zero the record. The check of bytes 78 to 81 relies on that, since no assignment
    // below touches them.
    unit_info_record u{};
    u.address = 0x1122334455667788;
    u.piece_size = 1000;
    u.flags = unit_flag_first_piece | unit_flag_complete;
    u.key_offset = 0x1234;
    u.value_offset = 0x1245;
    u.timestamp = -5;
    u.audio.bits_per_sample = 24;
    u.audio.channels = 8;
    u.audio.sample_rate_96k = 1;
    u.header_captured = 4;
    u.end_of_stream = 1;
    u.value_length = 0xA1B2C3D4;
    std::vector<uint8_t> b = bytes_of(u);
    ASSERT_EQ(b.size(), 82u);
    EXPECT_EQ(read_at<uint64_t>(b, 0), 0x1122334455667788u);
    EXPECT_EQ(read_at<uint32_t>(b, 8), 1000u);
    EXPECT_EQ(read_at<uint32_t>(b, 12), 5u);
    EXPECT_EQ(read_at<uint64_t>(b, 16), 0x1234u);
    EXPECT_EQ(read_at<uint64_t>(b, 24), 0x1245u);
    EXPECT_EQ(read_at<int64_t>(b, 32), -5);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.begin() + 43), (std::vector<uint8_t>{24, 8, 1}));
    EXPECT_EQ(b[72], 4);
    EXPECT_EQ(b[73], 1);
    EXPECT_EQ(read_at<uint32_t>(b, 74), 0xA1B2C3D4u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 78, b.end()), std::vector<uint8_t>(4, 0));

    // The D-10 AES3 element header takes the place of the sound fields.
    const uint8_t header[4] = {0x9A, 0x80, 0x07, 0xFF};
    // unit_header shares its bytes with u.audio, so this write replaces 24, 8, 1. It also reaches
    // byte 43, which the three sound fields leave alone.
    std::memcpy(u.unit_header, header, 4);
    b = bytes_of(u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.begin() + 44), std::vector<uint8_t>(header, header + 4));

    timing_record t = make_timing_record(100, 50, 7);
    b = bytes_of(t);
    ASSERT_EQ(b.size(), 72u);
    EXPECT_EQ(read_at<int64_t>(b, 0), 100);
    EXPECT_EQ(read_at<int64_t>(b, 8), 150);
    EXPECT_EQ(read_at<uint32_t>(b, 16), 7u);
    EXPECT_EQ(b[21], 1);

    colorimetry_record c{};
    c.colour_primaries = 1;
    c.transfer_characteristic = 14;
    c.matrix_coefficients = 9;
    b = bytes_of(c);
    ASSERT_EQ(b.size(), 152u);
    EXPECT_EQ(read_at<uint32_t>(b, 0), 1u);
    EXPECT_EQ(read_at<uint32_t>(b, 36), 14u);
    EXPECT_EQ(read_at<uint32_t>(b, 40), 9u);

    // Seven 32-bit fields fill bytes 0 to 27, with the hours second and the frame rate last; 36
    // reserved bytes bring the record to 64.
    unit_timecode_record tc{};
    tc.timecode.frame_rate = 25;
    tc.timecode.hours = 10;
    b = bytes_of(tc);
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(read_at<uint32_t>(b, 4), 10u);
    EXPECT_EQ(read_at<uint32_t>(b, 24), 25u);
}

// ---- Unit information: stream-type fields -------------------------------------------------------------------

TEST(UnitTypeFields, ByStreamType) {
    const uint8_t header[4] = {0x11, 0x22, 0x33, 0x44};
    // One case: the inputs of fill_unit_type_fields, then the bytes it must leave. flags holds the
    // stream type's own bits, without the first-piece bit that the loop sets beforehand.
    struct row {
        const char* what;
        uint32_t stream_type;
        uint16_t channels;
        uint32_t bits;
        uint32_t rate;
        uint64_t value_length;
        bool first_piece;
        bool header_captured;
        uint32_t flags;
        std::vector<uint8_t> bytes_40_to_43;
        uint8_t byte_72;
        uint32_t length_at_74;
    };
    // For D-10 AES3 the length at byte 74 depends on the piece: 7684 less the 4 captured header
    // bytes gives 7680, an uncaptured header leaves 7684, and a later piece gets 0. A value of 3
    // bytes, shorter than the header, gives 0 and not a wrapped difference. Stereo and
    // eight-channel AES3 share one flag, while mono has its own.
    const row rows[] = {
        {"BWF", 201, 2, 24, 48000, 5760, true, false, 0x1000, {24, 2, 0, 0}, 0, 5760},
        {"BWF at 96 kHz, a later piece", 201, 2, 24, 96000, 11520, false, false, 0x1000, {24, 2, 1, 0}, 0, 11520},
        {"AES3 mono", 212, 1, 16, 48000, 3840, true, false, 0x100000, {16, 1, 0, 0}, 0, 3840},
        {"AES3 stereo", 212, 2, 24, 96000, 100, true, false, 0x1000000, {24, 2, 1, 0}, 0, 100},
        {"AES3 eight channels", 212, 8, 24, 48000, 100, true, false, 0x1000000, {24, 8, 0, 0}, 0, 100},
        {"big-endian PCM", 240, 4, 16, 96000, 64, true, false, 0x2000000, {16, 4, 1, 0}, 0, 64},
        // A-law has no 96 kHz byte.
        {"A-law", 241, 1, 8, 96000, 1920, true, false, 0x4000000, {8, 1, 0, 0}, 0, 1920},
        {"D-10 AES3, first piece, header captured",
         213,
         4,
         24,
         48000,
         7684,
         true,
         true,
         0x80000,
         {0x11, 0x22, 0x33, 0x44},
         4,
         7680},
        {"D-10 AES3, first piece, header kept in the bytes",
         213,
         4,
         24,
         48000,
         7684,
         true,
         false,
         0x80000,
         {0, 0, 0, 0},
         0,
         7684},
        {"D-10 AES3, a later piece", 213, 4, 24, 48000, 7684, false, false, 0x80000, {0, 0, 0, 0}, 0, 0},
        {"D-10 AES3 shorter than its header",
         213,
         4,
         24,
         48000,
         3,
         true,
         true,
         0x80000,
         {0x11, 0x22, 0x33, 0x44},
         4,
         0},
        {"sound length beyond 32 bits saturates",
         201,
         2,
         16,
         48000,
         uint64_t(1) << 33,
         true,
         false,
         0x1000,
         {16, 2, 0, 0},
         0,
         0xFFFFFFFF},
        {"picture streams have none", 3, 0, 0, 0, 150000, true, false, 0, {0, 0, 0, 0}, 0, 0},
        {"MPEG audio has none", 131, 2, 16, 48000, 576, true, false, 0, {0, 0, 0, 0}, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mxfdmux_audio_params audio{};
        audio.channels = r.channels;
        audio.bits_per_sample = r.bits;
        audio.samples_per_second = r.rate;
        unit_info_record u{};
        // Set before the call to show that the type bits are added with OR and that a flag already
        // there survives.
        u.flags = unit_flag_first_piece;
        // A null header pointer means that the header was not captured; bytes 40 to 43 of a D-10
        // record and byte 72 are then zero.
        fill_unit_type_fields(u, r.stream_type, audio, r.value_length, r.first_piece,
                              r.header_captured ? header : nullptr);
        const std::vector<uint8_t> b = bytes_of(u);
        EXPECT_EQ(value(u.flags), unit_flag_first_piece | r.flags);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.begin() + 44), r.bytes_40_to_43);
        EXPECT_EQ(b[72], r.byte_72);
        EXPECT_EQ(value(u.value_length), r.length_at_74);
        EXPECT_EQ(b[73], 0);
    }
}

// Plain narrowing to a byte would turn 300 channels into 44 and 1000 bits into 232, false values
// that look possible. Both have to stop at 255.
TEST(UnitTypeFields, LargeCountsSaturateInTheirByte) {
    mxfdmux_audio_params audio{};
    audio.channels = 300;
    audio.bits_per_sample = 1000;
    unit_info_record u{};
    fill_unit_type_fields(u, 201, audio, 0, true, nullptr);
    EXPECT_EQ(u.audio.channels, 255);
    EXPECT_EQ(u.audio.bits_per_sample, 255);
}

// ---- Timing --------------------------------------------------------------------------------------------------

TEST(TimingRecord, EndOnlyForAPositiveDuration) {
    struct row {
        const char* what;
        int64_t start, duration;
        uint64_t value_length;
        int64_t end;
        uint32_t length;
        uint8_t start_valid;
    };
    // A start of 1080000 and a duration of 1080000 give the end 2160000. Without a positive
    // duration the end is 0, as 500 with duration 0 or -3 shows. int64_max - 5 plus 100 would
    // overflow and stops at int64_max, and a length of 2^40 becomes 0xFFFFFFFF because the field
    // has 32 bits.
    const row rows[] = {
        {"a unit", 1080000, 1080000, 150000, 2160000, 150000, 1},
        {"unit at time 0", 0, 1080000, 10, 1080000, 10, 1},
        {"no duration", 500, 0, 10, 0, 10, 1},
        {"negative duration", 500, -3, 10, 0, 10, 1},
        {"negative start", -1080000, 1080000, 10, 0, 10, 0},
        {"the end saturates", int64_max - 5, 100, 10, int64_max, 10, 1},
        {"length beyond 32 bits saturates", 0, 1, uint64_t(1) << 40, 1, 0xFFFFFFFF, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const timing_record t = make_timing_record(r.start, r.duration, r.value_length);
        // A negative start is stored unchanged; start_valid is what tells a usable start, 0
        // included, from a negative one.
        EXPECT_EQ(value(t.start), r.start);
        EXPECT_EQ(value(t.end), r.end);
        EXPECT_EQ(value(t.value_length), r.length);
        EXPECT_EQ(t.start_valid, r.start_valid);
        EXPECT_EQ(t.reserved_20, 0);
    }
}

// ---- Delivery timestamp --------------------------------------------------------------------------------------

stream_index index_of(std::vector<std::pair<int64_t, int64_t>> times) {
    // The position in entries is the unit number, so the pairs must be given in unit order. Fields
    // other than timestamp and duration keep their defaults.
    stream_index index{};
    for (auto [timestamp, duration] : times) {
        index_entry e{};
        e.timestamp = timestamp;
        e.duration = duration;
        index.entries.push_back(e);
    }
    return index;
}

// Samples per unit over a cycle of five units, at 48 kHz and 30000/1001 units a second: 3 * 1602 +
// 2 * 1601 = 8008.
constexpr int32_t cadence_2997[5] = {1602, 1601, 1602, 1601, 1602};
constexpr int64_t frame_25 = 1080000;  // 27 MHz ticks

TEST(DeliveryTimestamp, FromTheIndexAndPastItsEnd) {
    const stream_index index = index_of({{0, frame_25}, {frame_25, frame_25}, {2 * frame_25, frame_25}});
    // The fallback holds the sound switch, the cadence, the sample rate and a unit duration. The
    // duration 999 fits none of the expected times, so it would show if the fallback were used
    // although the index has times.
    const timestamp_fallback video{false, nullptr, 0, 999};
    EXPECT_EQ(delivery_timestamp(index, 0, video), 0);
    EXPECT_EQ(delivery_timestamp(index, 2, video), 2 * frame_25);
    EXPECT_EQ(delivery_timestamp(index, 3, video), 3 * frame_25);
    EXPECT_EQ(delivery_timestamp(index, 1000, video), 1000 * frame_25);
    // Far out the extrapolation saturates instead of wrapping.
    EXPECT_EQ(delivery_timestamp(index, uint64_t(1) << 50, video), int64_max);
    EXPECT_EQ(delivery_timestamp(index, uint64_max, video), int64_max);
    // Just below the limit it is still exact.
    const stream_index ticks = index_of({{0, 1}});
    // Start 0 and duration 1 make the time equal to the unit number, so the limit is reached
    // exactly and the unit before it must not saturate early.
    EXPECT_EQ(delivery_timestamp(ticks, uint64_t(int64_max), video), int64_max);
    EXPECT_EQ(delivery_timestamp(ticks, uint64_t(int64_max) - 1, video), int64_max - 1);
    // The last entry's duration, repeated from the last entry on.
    const stream_index uneven = index_of({{0, 10}, {10, 30}});
    // Unit 1 is the last entry, at 10 with duration 30. Unit 4 lies three units further on, which
    // gives 100; the first entry's duration plays no part.
    EXPECT_EQ(delivery_timestamp(uneven, 4, video), 10 + 3 * 30);
}

TEST(DeliveryTimestamp, WithoutAnIndexTimeSoundCountsItsCadence) {
    const timestamp_fallback sound{true, cadence_2997, 48000, 0};
    const stream_index empty{};
    struct row {
        uint64_t unit;
        uint64_t samples;
    };
    // Whole cycles of 8008 samples and the first entries of the partial one.
    const row rows[] = {{0, 0}, {1, 1602}, {2, 3203}, {5, 8008}, {7, 8008 + 1602 + 1601}, {1000000, 200000 * 8008}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.unit);
        // The division comes last and drops the fraction: unit 7 starts after 11211 samples, which
        // is 6306187.5 ticks, and 6306187 is expected. Dividing 27,000,000 by 48000 first would
        // lose half a tick per sample.
        EXPECT_EQ(delivery_timestamp(empty, r.unit, sound), int64_t(r.samples * 27000000 / 48000));
    }
    // Unknown timestamps in the index count the same way.
    const stream_index unknown = index_of({{-1, 0}, {-1, 0}, {-1, 0}});
    // Unit 2 has an entry, but its timestamp of -1 means unknown, so the cadence is counted. Unit
    // 7 lies past the three entries and must not be extrapolated from the last one's -1 either.
    EXPECT_EQ(delivery_timestamp(unknown, 2, sound), int64_t(3203) * 27000000 / 48000);
    EXPECT_EQ(delivery_timestamp(unknown, 7, sound), int64_t(8008 + 1602 + 1601) * 27000000 / 48000);
    // No unit number overflows: the count saturates.
    EXPECT_EQ(delivery_timestamp(empty, uint64_max, sound), int64_max);
    EXPECT_EQ(delivery_timestamp(empty, uint64_t(1) << 50, sound), int64_max);
    // The product of a large count and 27,000,000 would overflow 64 bits;
    // the result is the exact quotient.
    const uint64_t units = uint64_t(1) << 40;  // 1099511627776 units of 1920 samples at 48 kHz
    // A unit of 1920 samples is 1,080,000 ticks, so the result, about 1.2e18, fits. The sample
    // count times 27,000,000 is about 5.7e22 and does not, so the quotient has to be found without
    // forming that product in 64 bits.
    constexpr int32_t cadence_25[5] = {1920, 1920, 1920, 1920, 1920};
    const timestamp_fallback flat{true, cadence_25, 48000, 0};
    EXPECT_EQ(delivery_timestamp(empty, units, flat), int64_t(units * 1080000));
}

TEST(DeliveryTimestamp, WithoutAnIndexTimeOtherStreamsCountUnitDurations) {
    const stream_index empty{};
    const timestamp_fallback video{false, nullptr, 0, frame_25};
    EXPECT_EQ(delivery_timestamp(empty, 0, video), 0);
    EXPECT_EQ(delivery_timestamp(empty, 7, video), 7 * frame_25);
    EXPECT_EQ(delivery_timestamp(empty, uint64_max, video), int64_max);
    // A sound stream without a sample rate has no cadence to count.
    const timestamp_fallback no_rate{true, cadence_2997, 0, 900900};
    EXPECT_EQ(delivery_timestamp(empty, 3, no_rate), 3 * 900900);
    // Nor is a negative duration counted.
    EXPECT_EQ(delivery_timestamp(empty, 3, timestamp_fallback{false, nullptr, 0, -5}), 0);
}

// This overload takes the same inputs from the record's own fields. One record is changed step by
// step, so the order of the blocks matters.
TEST(DeliveryTimestamp, OfAStreamRecord) {
    auto s = std::make_unique<stream_record>();
    s->is_audio = 1;
    std::copy(std::begin(cadence_2997), std::end(cadence_2997), s->audio_cadence);
    s->audio_block.samples_per_second = 48000;
    EXPECT_EQ(delivery_timestamp(*s, 2), int64_t(3203) * 27000000 / 48000);
    // Cadence and sample rate stay in place, which shows that is_audio makes the choice and not
    // the presence of a cadence.
    s->is_audio = 0;
    s->unit_duration_27mhz = 900900;
    EXPECT_EQ(delivery_timestamp(*s, 2), 2 * 900900);
    // An index time wins over the unit duration: unit 2 is 40 + 2 * 5 = 50, not 1801800.
    s->index = index_of({{40, 5}});
    EXPECT_EQ(delivery_timestamp(*s, 0), 40);
    EXPECT_EQ(delivery_timestamp(*s, 2), 50);
}

// A sample rate without a cadence table (22,050 Hz at 25 units a second:
// 882 samples a unit) once gave every unit delivered without an index time
// the timestamp 0, while seeking counted the mean samples per unit. Delivery,
// seeking and the index now count them the same way.
TEST(DeliveryTimestamp, ARateWithoutACadenceTableCountsTheMeanAsSeeksAndTheIndexDo) {
    library_fixture fx;
    auto s = std::make_unique<stream_record>();
    s->is_audio = 1;
    s->format.stream_type = 201;
    s->audio_block.samples_per_second = 22050;
    s->samples_per_unit = 882;
    const int64_t unit_ticks = int64_t(882) * 27000000 / 22050;
    for (uint64_t n : {uint64_t(1), uint64_t(2), uint64_t(7), uint64_t(1000)}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(samples_before_unit(*s, n), 882 * n);
        EXPECT_EQ(delivery_timestamp(*s, n), int64_t(n) * unit_ticks);
    }
    EXPECT_EQ(unit_holding_sample(*s, 882 * 7 + 881), 7u);
    EXPECT_EQ(unit_holding_sample(*s, 882 * 7 + 882), 8u);

    // The index built for such a stream gives its units the same times.
    s->index.mode = index_mode::variable;
    for (int i = 0; i < 8; ++i) {
        index_entry e{};
        e.offset = uint64_t(i) * 4096;
        e.timestamp = -1;
        s->index.entries.push_back(e);
    }
    ASSERT_EQ(complete_stream_index(fx.inst(), *s), result::ok);
    std::vector<int64_t> built;
    for (const index_entry& e : s->index.entries) built.push_back(e.timestamp);
    s->index.entries.clear();
    for (uint64_t n = 0; n < built.size(); ++n) EXPECT_EQ(built[n], delivery_timestamp(*s, n)) << n;

    // 16 kHz at 30000/1001 units a second: 533.87 samples a unit, counted
    // as 534 by every user.
    s->audio_block.samples_per_second = 16000;
    s->samples_per_unit = 16000.0 * 1001 / 30000;
    EXPECT_EQ(samples_in_unit(*s, 3), 534);
    EXPECT_EQ(delivery_timestamp(*s, 3), int64_t(3 * 534) * 27000000 / 16000);
}

// ---- Colorimetry ---------------------------------------------------------------------------------------------

// 06 0e 2b 34 04 01 01 vv 04 01 01 01 and bytes 12, 13 (14 and 15 zero).
mxf_ul colour_label(uint8_t version, uint8_t b12, uint8_t b13) {
    // In the labels built below, byte 12 tells the kinds apart (3 for primaries, 1 for transfer, 2
    // for coding equations) and byte 13 picks the entry within the kind.
    return mxf_ul{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, version, 0x04, 0x01, 0x01, 0x01, b12, b13, 0, 0}};
}

TEST(Colorimetry, CodesOfTheStreamsLabels) {
    auto s = std::make_unique<stream_record>();
    s->colour_primaries = colour_label(0x0d, 0x03, 0x04);         // BT.2020: 9
    s->transfer_characteristic = colour_label(0x0e, 0x01, 0x09);  // BT.2020: 14
    s->coding_equations = colour_label(0x0d, 0x02, 0x06);         // BT.2020 non-constant: 9
    colorimetry_record c = make_colorimetry_record(*s);
    EXPECT_EQ(value(c.colour_primaries), 9u);
    EXPECT_EQ(value(c.transfer_characteristic), 14u);
    EXPECT_EQ(value(c.matrix_coefficients), 9u);
    const std::vector<uint8_t> b = bytes_of(c);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Skips the three codes, at bytes 0 to 3 and 36 to 43. The other 140 bytes must be zero,
        // since make_colorimetry_record builds a whole record.
        if (i < 4 || (i >= 36 && i < 44)) continue;
        EXPECT_EQ(b[i], 0) << "byte " << i;
    }

    // A stream without colour labels: unspecified in all three.
    auto bare = std::make_unique<stream_record>();
    c = make_colorimetry_record(*bare);
    EXPECT_EQ(value(c.colour_primaries), 2u);
    EXPECT_EQ(value(c.transfer_characteristic), 2u);
    EXPECT_EQ(value(c.matrix_coefficients), 2u);
}

TEST(Colorimetry, ARequestGetsOnlyTheThreeCodesFilledIn) {
    colorimetry_record c;
    std::memset(&c, 0xAB, sizeof c);
    const mxf_ul bt709_primaries = colour_label(0x06, 0x03, 0x03);
    fill_colour_codes(&bt709_primaries, nullptr, nullptr, c);
    EXPECT_EQ(value(c.colour_primaries), 1u);
    EXPECT_EQ(value(c.transfer_characteristic), 2u);  // a missing label
    EXPECT_EQ(value(c.matrix_coefficients), 2u);
    const std::vector<uint8_t> b = bytes_of(c);
    // The rest of the record is the caller's: bytes 4 to 35 and 44 to the end must keep the
    // pattern, unlike the zeros that make_colorimetry_record leaves there.
    for (std::size_t i = 4; i < 36; ++i) EXPECT_EQ(b[i], 0xAB) << "byte " << i;
    for (std::size_t i = 44; i < b.size(); ++i) EXPECT_EQ(b[i], 0xAB) << "byte " << i;
}

// ---- Unit timecode -------------------------------------------------------------------------------------------

std::vector<uint32_t> fields_of(const vx_time_code_t& t) {
    return {t.drop_frame, t.hours, t.minutes, t.seconds, t.frames, t.field, t.frame_rate};
}

// A 17-byte user date/time stamp: the type byte, four SMPTE 12M bytes, zeros.
std::array<uint8_t, time_stamp_size> stamp(uint8_t type, uint8_t frames, uint8_t seconds, uint8_t minutes,
                                           uint8_t hours) {
    // The digits are binary-coded decimal, so hour 23 is passed as 0x23, and flags travel in the
    // spare high bits of the same bytes. Frames come first and hours last, the reverse of how a
    // time is written.
    std::array<uint8_t, time_stamp_size> s{};
    s[0] = type;
    s[1] = frames;
    s[2] = seconds;
    s[3] = minutes;
    s[4] = hours;
    s[5] = 0x5A;  // binary groups: not part of the time address
    return s;
}

TEST(UnitTimecode, FromTheSystemItemsUserStamp) {
    struct row {
        const char* what;
        std::array<uint8_t, time_stamp_size> user_stamp;
        std::vector<uint32_t> expected;  // drop frame, h, m, s, frames, field, rate
    };
    // In the row with flags around the digits, 0xA9 without bit 7 leaves tens 2 and units 9, so 29
    // frames; 0xD9 gives 59 minutes and 0xE3 gives 23 hours. In the row before it, bit 6 of the
    // frames byte is drop frame and bit 7 of the seconds byte is the field.
    const row rows[] = {
        // As bmx and ffmpeg write them (from files of the corpus).
        {"23:58:30:00", stamp(0x81, 0x00, 0x30, 0x58, 0x23), {0, 23, 58, 30, 0, 0, 0}},
        {"20:30:37:04", stamp(0x81, 0x04, 0x37, 0x30, 0x20), {0, 20, 30, 37, 4, 0, 0}},
        {"drop frame and second field", stamp(0x81, 0x40, 0x80, 0x00, 0x01), {1, 1, 0, 0, 0, 1, 0}},
        // Colour frame flag (bit 7 of frames) and binary group flags (bit 7
        // of minutes, bits 6 and 7 of hours) are not part of the time.
        {"flags around the digits", stamp(0x81, 0xA9, 0x59, 0xD9, 0xE3), {0, 23, 59, 59, 29, 0, 0}},
        {"SMPTE 309M date and timecode", stamp(0x82, 0x12, 0x34, 0x56, 0x12), {0, 12, 56, 34, 12, 0, 0}},
    };
    library_fixture fx;
    fx.inst().timecode_rate = 25;  // not used while a stamp holds the time
    fx.inst().start_timecode = 90000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        unit_timecode_record out;
        // Stale bytes in the output show that the function writes the reserved bytes too and does
        // not count on a zeroed record.
        std::memset(&out, 0xCD, sizeof out);
        // The unit number 77 leaves no trace in the expected times: a stamp already gives the
        // time, so nothing is added to it.
        ASSERT_EQ(fill_unit_timecode(fx.inst(), r.user_stamp.data(), 3, 77, out), result::ok);
        EXPECT_EQ(fields_of(out.timecode), r.expected);
        EXPECT_EQ(bytes_of(out.reserved_28), std::vector<uint8_t>(36, 0));
    }
    // Without a timecode component the stamp still gives the time.
    fx.inst().timecode_rate = 0;
    unit_timecode_record out{};
    EXPECT_EQ(fill_unit_timecode(fx.inst(), stamp(0x81, 1, 2, 3, 4).data(), 3, 0, out), result::ok);
    EXPECT_EQ(fields_of(out.timecode), (std::vector<uint32_t>{0, 4, 3, 2, 1, 0, 0}));
    EXPECT_EQ(fx.messages.all(), "");
}

TEST(UnitTimecode, FromTheStartTimecodeAndTheUnitNumber) {
    library_fixture fx;
    fx.inst().timecode_rate = 25;
    fx.inst().start_timecode = 90000;  // 01:00:00:00
    unit_timecode_record out{};
    ASSERT_EQ(fill_unit_timecode(fx.inst(), nullptr, 3, 37, out), result::ok);
    // 90000 + 37 = 90037 frames; at 25 per second that is 3601 seconds and 12 frames, so
    // 01:00:01:12. On this path the rate is filled in, while a time from a stamp leaves it 0.
    EXPECT_EQ(fields_of(out.timecode), (std::vector<uint32_t>{0, 1, 0, 1, 12, 0, 25}));

    // A stamp that holds no time address is not a timecode: a null stamp
    // (type 0, all zeros, as the creation stamp of many files) would give
    // 00:00:00:00 for every unit.
    ASSERT_EQ(fill_unit_timecode(fx.inst(), stamp(0x00, 0, 0, 0, 0).data(), 3, 37, out), result::ok);
    EXPECT_EQ(fields_of(out.timecode), (std::vector<uint32_t>{0, 1, 0, 1, 12, 0, 25}));

    // The count runs in 32 bits like the start timecode's.
    unit_timecode_record wrapped{};
    ASSERT_EQ(fill_unit_timecode(fx.inst(), nullptr, 3, (uint64_t(1) << 32) + 37, wrapped), result::ok);
    EXPECT_EQ(fields_of(wrapped.timecode), fields_of(out.timecode));

    // With rate 0 a frame count cannot be split into a time. If the stamp is missing or holds no
    // time address there is no other source, so the call fails, and it does so without a message.
    fx.inst().timecode_rate = 0;
    EXPECT_EQ(fill_unit_timecode(fx.inst(), nullptr, 3, 37, out), result::failure);
    EXPECT_EQ(fill_unit_timecode(fx.inst(), stamp(0x00, 0, 0, 0, 0).data(), 3, 37, out), result::failure);
    EXPECT_EQ(fx.messages.all(), "");
}

}  // namespace
}  // namespace mxf::test
