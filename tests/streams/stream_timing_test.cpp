// Edit rates, video and sound parameters, cadences and durations: each test
// builds a stream record and the descriptor and track records it reads
// directly, as stream set-up hands them over.
#include "streams/stream_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "klv/partitions.h"
#include "library_fixture.h"
#include "metadata/store.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

// Turns a label written as hex text into the byte array form that the descriptor records hold, by
// way of ul_hex. The copy runs for as many bytes as the parsed label has, so out.bytes must be at
// least that long.
mxf_ul label(std::string_view hex) {
    const ul u = ul_hex(hex);
    mxf_ul out{};
    std::copy(u.begin(), u.end(), out.bytes);
    return out;
}

// PictureEssenceCoding labels and the picture coding codes they give.
const mxf_ul no_coding{};                                                             // 0
const mxf_ul d10_coding = label("06 0e 2b 34 04 01 01 01 04 01 02 02 01 02 01 01");   // 520
const mxf_ul avc_coding = label("06 0e 2b 34 04 01 01 0a 04 01 02 02 01 32 21 01");   // 769
const mxf_ul hevc_coding = label("06 0e 2b 34 04 01 01 0d 0e 15 00 05 00 01 10 00");  // 1792
// Fills in index 13, the fourteenth byte, of a label whose last three bytes are 0.
// Vc3CompressionIdFromTheCodingLabel steps this byte through its whole range to see which
// compression id each value gives.
mxf_ul vc3_coding(uint8_t byte13) {
    mxf_ul l = label("06 0e 2b 34 04 01 01 0a 04 01 02 02 71 00 00 00");
    l.bytes[13] = byte13;
    return l;
}

constexpr uint32_t stream_type_mpeg2 = 3;
constexpr uint32_t stream_type_dv = 20;
constexpr uint32_t stream_type_jpeg2000 = 25;
constexpr uint32_t stream_type_vc3 = 30;
constexpr uint32_t stream_type_pcm = 201;
constexpr uint32_t stream_type_aes3 = 212;
constexpr uint32_t stream_type_mpeg_audio = 131;
// Lies inside the 201 to 258 range that sound() treats as audio, but the proxy cadence depends on
// the separate xdcam_proxy flag, which a test has to set for itself.
constexpr uint32_t stream_type_proxy_audio = 241;

// One file with its header metadata store, and one stream of it.
class StreamTiming : public ::testing::Test {
protected:
    // Links the three records as the code under test expects to find them: the stream points to
    // its file and the file to its metadata. Both links are plain pointers into records that the
    // fixture owns, so neither record may be replaced without setting its link again.
    void SetUp() override {
        file = create_file_structure(fx.inst(), 0, "x");
        metadata = make_record<header_metadata>(fx.inst());
        stream = make_record<stream_record>(fx.inst());
        ASSERT_TRUE(file && metadata && stream);
        file->metadata = metadata.get();
        stream->file = file.get();
    }

    // Appends a track with the given edit rate and makes the list on first use. Tracks pile up
    // over the calls of one test, so a test that needs a fresh set resets structural.tracks first.
    void add_track(int32_t numerator, int32_t denominator) {
        auto& tracks = metadata->structural.tracks;
        if (!tracks) tracks = make_record<record_list<track_record>>(fx.inst());
        owned<track_record> track = make_record<track_record>(fx.inst());
        track->edit_rate = {numerator, denominator};
        tracks->items.push_back(std::move(track));
    }

    // Appends an AVC sub-descriptor behind those already there. The order of calls matters,
    // because the bit rate is expected from the first one in the list.
    void add_avc(uint32_t average, uint32_t maximum) {
        auto& list = metadata->descriptors.avc_subdescriptors;
        if (!list) list = make_record<record_list<avc_subdescriptor_record>>(fx.inst());
        owned<avc_subdescriptor_record> avc = make_record<avc_subdescriptor_record>(fx.inst());
        avc->average_bit_rate = average;
        avc->maximum_bit_rate = maximum;
        list->items.push_back(std::move(avc));
    }

    // Does the same as add_avc for the HEVC list, whose records carry a single bit rate instead of
    // an average and a maximum.
    void add_hevc(uint32_t bit_rate) {
        auto& list = metadata->descriptors.hevc_subdescriptors;
        if (!list) list = make_record<record_list<hevc_subdescriptor_record>>(fx.inst());
        owned<hevc_subdescriptor_record> hevc = make_record<hevc_subdescriptor_record>(fx.inst());
        hevc->bit_rate = bit_rate;
        list->items.push_back(std::move(hevc));
    }

    // Makes the stream a picture stream and clears both sound flags, so that one stream record can
    // change kind within a test. It leaves the frame rate code, compression id, durations and
    // sample_rate_edit_rate as they were; loops that depend on these set them per row.
    void video(uint32_t stream_type, int32_t numerator, int32_t denominator, uint32_t essence_code = 1) {
        stream->format.stream_type = stream_type;
        stream->is_video = 1;
        stream->is_audio = stream->is_mpeg_audio = 0;
        stream->essence_code = essence_code;
        stream->edit_rate = {numerator, denominator};
    }

    // Makes the stream a sound stream. Types 201 to 258 count as plain audio; MPEG audio, type
    // 131, falls outside that range and gets is_mpeg_audio instead, so the two flags are not both
    // set. Like video(), it leaves the frame rate code and the other results of earlier calls
    // alone.
    void sound(uint32_t stream_type, int32_t numerator, int32_t denominator, uint32_t essence_code = 41) {
        stream->format.stream_type = stream_type;
        stream->is_video = 0;
        stream->is_audio = stream_type >= 201 && stream_type <= 258;
        stream->is_mpeg_audio = stream_type == stream_type_mpeg_audio;
        stream->essence_code = essence_code;
        stream->edit_rate = {numerator, denominator};
    }

    // A picture descriptor of a 1920x1080 progressive picture.
    static picture_descriptor_record hd_picture(const mxf_ul& coding = no_coding) {
        // Value-initialised, so fields not set here are 0: the sampled size, the frame layout, the
        // field dominance and the active format. Tests change just the fields they are about.
        picture_descriptor_record d{};
        d.stored_width = d.display_width = 1920;
        d.stored_height = d.display_height = 1080;
        d.aspect_ratio = {16, 9};
        d.picture_essence_coding = coding;
        return d;
    }

    // Gives the sampling rate as a whole number over 1. Tests of malformed rates fill in the sound
    // descriptor themselves, since this helper cannot express a zero or other denominator.
    static sound_descriptor_record pcm(uint32_t rate, uint32_t bits = 24, uint32_t channels = 2) {
        sound_descriptor_record d{};
        d.audio_sampling_rate = {int32_t(rate), 1};
        d.quantization_bits = bits;
        d.channel_count = channels;
        return d;
    }

    // Works out the frame rate code and sample_rate_edit_rate, which the video and sound set-up
    // then rely on. A test therefore calls this first or writes frame_rate_code directly.
    result edit_rate() { return setup_edit_rate(fx.inst(), *file, *stream); }
    // The CDCI descriptor is optional. Passing none and passing one without decoder info are
    // different cases with different results, as DecoderInfoFromTheCdciDescriptor shows.
    result video_setup(const picture_descriptor_record& d, const cdci_descriptor_record* cdci = nullptr) {
        return setup_video(fx.inst(), *file, *stream, d, cdci);
    }
    result sound_setup(const sound_descriptor_record& d) { return setup_sound(fx.inst(), *stream, d); }

    const mxfdmux_video_params& video_params() const { return stream->video_block; }
    uint8_t code() const { return stream->format.frame_rate_code; }

    // Declared first and so destroyed last: the owned records below were made through fx.inst()
    // and must go before it does. Keep this order when adding members.
    library_fixture fx;
    owned<file_structure> file{nullptr, {}};
    owned<header_metadata> metadata{nullptr, {}};
    owned<stream_record> stream{nullptr, {}};
};

// The public records are byte-packed and gtest's comparisons bind
// references, so packed fields are compared through a copy.
template <class T>
T copy_of(T value) {
    return value;
}

// Ends in a newline, unlike the warning about separate fields further down. The messages are
// compared whole, so the newline counts.
const char* const edit_rate_message = "demux_mxf - Unable to determine stream edit rate\n";

// ---- Frame rate codes --------------------------------------------------------------

TEST(FrameRateCode, ExactRatesAndIntegerParts) {
    struct row {
        int32_t numerator, denominator;
        uint8_t code;
    };
    // Two kinds of match show here. 23976/1000, 2997/100 and 5994/100 are accepted by their
    // integer parts 23, 29 and 59, while 24 and 25 need the exact value: 2400/100 gives code 2 but
    // 2401/100 gives 0. 48 is stricter still, as 48/1 gives 9 but 96/2 and 4800/100 give 0. Zero
    // denominators must yield 0 without a division, and the last row is the one 32-bit quotient
    // that overflows.
    const row rows[] = {
        {24000, 1001, 1},
        {23976, 1000, 1},
        {24, 1, 2},
        {2400, 100, 2},
        {2401, 100, 0},
        {25, 1, 3},
        {2500, 100, 3},
        {2550, 100, 0},
        {30000, 1001, 4},
        {2997, 100, 4},
        {30, 1, 5},
        {50, 1, 6},
        {100, 2, 6},
        {60000, 1001, 7},
        {5994, 100, 7},
        {60, 1, 8},
        {48, 1, 9},
        {96, 2, 0},
        {4800, 100, 0},
        {0, 1, 0},
        {25, 0, 0},
        {0, 0, 0},
        {48000, 1, 0},
        {12, 1, 0},
        {std::numeric_limits<int32_t>::min(), -1, 0},
    };
    for (const row& r : rows) {
        EXPECT_EQ(frame_rate_code_of(r.numerator, r.denominator), r.code) << r.numerator << "/" << r.denominator;
    }
}

TEST(FrameRateCode, RateOfEachCode) {
    const double rates[] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60, 48};
    for (uint8_t code = 0; code <= 9; ++code) EXPECT_DOUBLE_EQ(frame_rate_of_code(code), rates[code]) << int(code);
    // The codes of rates outside the table, which instances that open all essence give.
    const double extended[] = {100, 120000.0 / 1001, 120, 96, 72, 48000.0 / 1001};
    for (uint8_t code = 10; code <= 15; ++code)
        EXPECT_DOUBLE_EQ(frame_rate_of_code(code), extended[code - 10]) << int(code);
    EXPECT_EQ(frame_rate_of_code(16), 0);
    // 255 is the stream's own edit rate, which no code alone gives.
    EXPECT_EQ(frame_rate_of_code(255), 0);
}

// ---- Edit rate ---------------------------------------------------------------------

TEST_F(StreamTiming, EditRateOfTheStreamsTrack) {
    // The stream's own rate of 2997/100 has the integer part 29 and is taken as code 4. The track
    // at 25 would give code 3, so the result also shows that tracks are not consulted when the
    // stream's own rate is recognised.
    video(stream_type_mpeg2, 2997, 100);
    add_track(25, 1);
    EXPECT_EQ(edit_rate(), result::ok);
    EXPECT_EQ(code(), 4);
    EXPECT_FALSE(stream->sample_rate_edit_rate);
    EXPECT_TRUE(fx.messages.errors.empty());
}

// 48000/1 is no frame rate, so the code comes from the file's tracks. The track at 48000 gives
// none, 25 gives 3 and 24000/1001 gives 1. The 2997/100 track would give 4 if tracks were matched
// by integer part like the stream's own rate; the expected 3 shows that they are held to the exact
// nominal rates.
TEST_F(StreamTiming, SoundTimedInSamplesTakesTheLargestCodeOfTheFilesTracks) {
    sound(stream_type_pcm, 48000, 1);
    add_track(48000, 1);
    add_track(25, 1);
    add_track(24000, 1001);
    add_track(2997, 100);  // not a nominal rate: ignored
    EXPECT_EQ(edit_rate(), result::ok);
    EXPECT_TRUE(stream->sample_rate_edit_rate);
    EXPECT_EQ(code(), 3);
}

// The tracks give codes 6, 9 and 7. Code 9 wins although its 48 frames per second is the slowest
// of the three, because codes are compared and not rates.
TEST_F(StreamTiming, LargestCodeIsNotLargestRate) {
    sound(stream_type_pcm, 48000, 1);
    add_track(50, 1);
    add_track(48, 1);
    add_track(60000, 1001);
    EXPECT_EQ(edit_rate(), result::ok);
    EXPECT_EQ(code(), 9);
}

// The threshold is tested at 32000 and just below it. 96000/2 equals 48000 but is not written over
// 1, so it does not count, and neither does a picture stream at 48000/1.
TEST_F(StreamTiming, SampleRateEditRateNeedsSoundAndAWholeRateOfAtLeast32000) {
    struct row {
        bool audio;
        int32_t numerator, denominator;
        bool sample_rate_edit_rate;
    };
    const row rows[] = {
        {true, 32000, 1, true},
        {true, 31999, 1, false},
        {true, 96000, 2, false},
        {false, 48000, 1, false},
    };
    for (const row& r : rows) {
        // Cleared for each row, since the same stream record is used throughout and a flag set by
        // the row before would otherwise carry over.
        stream->sample_rate_edit_rate = 0;
        if (r.audio) {
            sound(stream_type_pcm, r.numerator, r.denominator);
        } else {
            video(stream_type_mpeg2, r.numerator, r.denominator);
        }
        // None of the four rates is a frame rate, so each row needs a track to supply a code. The
        // list grows by one track per row, which is harmless here because they are all at 25 and
        // the largest code stays 3.
        add_track(25, 1);
        EXPECT_EQ(edit_rate(), result::ok);
        EXPECT_EQ(bool(stream->sample_rate_edit_rate), r.sample_rate_edit_rate) << r.numerator << "/" << r.denominator;
    }
    // MPEG audio has is_mpeg_audio set and is_audio clear, so this shows that either kind of sound
    // qualifies. The tracks added by the loop still supply the frame rate code.
    stream->sample_rate_edit_rate = 0;
    sound(stream_type_mpeg_audio, 48000, 1, 46);
    EXPECT_EQ(edit_rate(), result::ok);
    EXPECT_TRUE(stream->sample_rate_edit_rate);
}

// Covers two ways to end without a code: tracks that are present but give none, and no track list
// at all with an edit rate of 0/0. Comparing the whole error list also checks that the message
// appears exactly once.
TEST_F(StreamTiming, UnrecognisedEditRateWithoutAVideoRateTrackFails) {
    sound(stream_type_pcm, 48000, 1);
    add_track(48000, 1);
    add_track(2997, 100);
    EXPECT_EQ(edit_rate(), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{edit_rate_message});

    fx.messages.clear();
    metadata->structural.tracks.reset();
    video(stream_type_mpeg2, 0, 0);
    EXPECT_EQ(edit_rate(), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{edit_rate_message});
}

// ---- Video -------------------------------------------------------------------------

TEST_F(StreamTiming, Jpeg2000SeparateFieldsAt25BecomesFieldRate) {
    // The edit rate of 25 gives code 3, which video set-up raises to 6 because a JPEG 2000 stream
    // with frame layout 1 counts fields. The durations must follow the corrected code: 1/50 s is
    // 200000 units of 100 ns and 27000000 / 50 = 540000 ticks.
    video(stream_type_jpeg2000, 25, 1, 33);
    ASSERT_EQ(edit_rate(), result::ok);
    picture_descriptor_record d = hd_picture();
    d.frame_layout = 1;
    ASSERT_EQ(video_setup(d), result::ok);
    EXPECT_EQ(code(), 6);
    EXPECT_EQ(copy_of(video_params().frame_duration), 200000);
    EXPECT_EQ(stream->unit_duration_27mhz, 540000);
    EXPECT_EQ(fx.messages.warnings,
              std::vector<std::string>{"demux_mxf - Invalid edit rate for separate fields detected and corrected"});
}

TEST_F(StreamTiming, SeparateFieldsCorrectionOnlyForJpeg2000At25Or2997) {
    struct row {
        uint32_t stream_type;
        uint8_t layout;
        uint8_t code, corrected;
    };
    // The first and third rows of codes show the limits: 4 becomes 7, while 2 has no counterpart
    // to go to and 6 is already a field rate. The remaining rows change one condition at a time,
    // the layout or the stream type, and must leave code 3 alone.
    const row rows[] = {
        {stream_type_jpeg2000, 1, 4, 7}, {stream_type_jpeg2000, 1, 2, 2}, {stream_type_jpeg2000, 1, 6, 6},
        {stream_type_jpeg2000, 0, 3, 3}, {stream_type_jpeg2000, 2, 3, 3}, {stream_type_mpeg2, 1, 3, 3},
    };
    for (const row& r : rows) {
        fx.messages.clear();
        // The edit rate of 1/1 is a filler. Video set-up works from the frame rate code, which the
        // next line writes directly in place of a call to edit_rate().
        video(r.stream_type, 1, 1);
        stream->format.frame_rate_code = r.code;
        picture_descriptor_record d = hd_picture();
        d.frame_layout = r.layout;
        ASSERT_EQ(video_setup(d), result::ok);
        EXPECT_EQ(code(), r.corrected) << r.stream_type << " layout " << int(r.layout) << " code " << int(r.code);
        // The warning goes with an actual change of the code, so rows that keep their code must
        // stay silent. That is why the messages are cleared for each row.
        EXPECT_EQ(fx.messages.warnings.size(), r.code != r.corrected ? 1u : 0u);
    }
}

TEST_F(StreamTiming, FrameAndUnitDurationsOfEveryCode) {
    struct row {
        uint8_t code;
        int64_t frame_duration, unit_27mhz, field_27mhz;
    };
    // Frame durations are in units of 100 ns, rounded to nearest: 10000000 / 24 = 416666.67 gives
    // 416667. The other two are in 27 MHz ticks, where every unit comes out whole, such as
    // 27000000 * 1001 / 24000 = 1126125 for code 1. Half of that is 563062.5, and the field
    // duration drops the fraction.
    const row rows[] = {
        {1, 417083, 1126125, 563062}, {2, 416667, 1125000, 562500}, {3, 400000, 1080000, 540000},
        {4, 333667, 900900, 450450},  {5, 333333, 900000, 450000},  {6, 200000, 540000, 270000},
        {7, 166833, 450450, 225225},  {8, 166667, 450000, 225000},  {9, 208333, 562500, 281250},
    };
    for (const row& r : rows) {
        video(stream_type_mpeg2, 1, 1);
        stream->format.frame_rate_code = r.code;
        ASSERT_EQ(video_setup(hd_picture()), result::ok);
        EXPECT_EQ(copy_of(video_params().frame_duration), r.frame_duration) << int(r.code);
        EXPECT_EQ(stream->unit_duration_27mhz, r.unit_27mhz) << int(r.code);
        EXPECT_EQ(stream->field_duration_27mhz, r.field_27mhz) << int(r.code);
        // The free function has to agree with what video set-up stored in the stream, so a change
        // to one must be made to the other. Code 0 has no duration and gives 0.
        EXPECT_EQ(unit_duration_27mhz_of_code(r.code), r.unit_27mhz);
    }
    EXPECT_EQ(unit_duration_27mhz_of_code(0), 0);
}

TEST_F(StreamTiming, WidthHeightAndAspectRatio) {
    struct row {
        const char* name;
        const mxf_ul* coding;
        uint32_t display_w, display_h, stored_w, stored_h, sampled_w, sampled_h;
        mxf::rational aspect;
        uint32_t width, height, aspect_num, aspect_den;
    };
    // Width and height are chosen separately, each from the first non-zero value of display,
    // stored and sampled size: display width 1440 with stored height 1080 gives 1440x1080. D-10
    // coding skips this search and takes the stored size, even when that is 0. An aspect ratio
    // with either half 0 is replaced by the picture size itself.
    const row rows[] = {
        {"display first", &no_coding, 720, 576, 720, 608, 720, 612, {4, 3}, 720, 576, 4, 3},
        {"stored without display", &no_coding, 0, 0, 720, 608, 720, 612, {4, 3}, 720, 608, 4, 3},
        {"sampled without stored", &no_coding, 0, 0, 0, 0, 720, 612, {4, 3}, 720, 612, 4, 3},
        {"each dimension alone", &no_coding, 1440, 0, 0, 1080, 0, 0, {16, 9}, 1440, 1080, 16, 9},
        {"D-10 takes the stored size", &d10_coding, 720, 576, 720, 608, 720, 612, {4, 3}, 720, 608, 4, 3},
        {"D-10 stored size even when 0", &d10_coding, 720, 576, 0, 0, 720, 612, {4, 3}, 0, 0, 4, 3},
        {"no aspect ratio: the picture size", &no_coding, 1920, 1080, 0, 0, 0, 0, {0, 0}, 1920, 1080, 1920, 1080},
        {"half an aspect ratio", &no_coding, 1920, 1080, 0, 0, 0, 0, {16, 0}, 1920, 1080, 1920, 1080},
        {"other half", &no_coding, 1920, 1080, 0, 0, 0, 0, {0, 9}, 1920, 1080, 1920, 1080},
    };
    for (const row& r : rows) {
        video(stream_type_mpeg2, 25, 1);
        stream->format.frame_rate_code = 3;
        picture_descriptor_record d{};
        d.picture_essence_coding = *r.coding;
        // The descriptor starts out zeroed and each row writes all three sizes, so a 0 in the
        // table means that the size is absent and the next one should be tried.
        d.display_width = r.display_w, d.display_height = r.display_h;
        d.stored_width = r.stored_w, d.stored_height = r.stored_h;
        d.sampled_width = r.sampled_w, d.sampled_height = r.sampled_h;
        d.aspect_ratio = r.aspect;
        ASSERT_EQ(video_setup(d), result::ok) << r.name;
        EXPECT_EQ(copy_of(video_params().width), r.width) << r.name;
        EXPECT_EQ(copy_of(video_params().height), r.height) << r.name;
        EXPECT_EQ(copy_of(video_params().aspect_ratio_num), r.aspect_num) << r.name;
        EXPECT_EQ(copy_of(video_params().aspect_ratio_den), r.aspect_den) << r.name;
    }
}

TEST_F(StreamTiming, ScanFlagsAndFieldDominance) {
    struct row {
        uint8_t layout, dominance;
        uint32_t scan_flags;
        uint8_t reported_dominance;
    };
    // Layouts 0 and 4 give flags 0x02 whatever the dominance, and the dominance is reported as it
    // stands, even 0. Layouts 1 to 3 give 0x11 for dominance 0 or 1 and 0x21 for 2 and for 5;
    // there an unset dominance of 0 is reported as 1.
    const row rows[] = {
        {0, 0, 0x02, 0}, {4, 0, 0x02, 0}, {0, 2, 0x02, 2}, {1, 0, 0x11, 1}, {1, 1, 0x11, 1},
        {1, 2, 0x21, 2}, {2, 0, 0x11, 1}, {2, 2, 0x21, 2}, {3, 0, 0x11, 1}, {3, 5, 0x21, 5},
    };
    for (const row& r : rows) {
        video(stream_type_mpeg2, 25, 1);
        stream->format.frame_rate_code = 3;
        picture_descriptor_record d = hd_picture();
        d.frame_layout = r.layout;
        d.field_dominance = r.dominance;
        ASSERT_EQ(video_setup(d), result::ok);
        EXPECT_EQ(copy_of(video_params().scan_flags), r.scan_flags) << int(r.layout) << "/" << int(r.dominance);
        EXPECT_EQ(copy_of(stream->format.field_dominance), r.reported_dominance)
            << int(r.layout) << "/" << int(r.dominance);
        EXPECT_EQ(copy_of(stream->format.frame_layout), r.layout);
    }
}

TEST_F(StreamTiming, DvBitRateByEssenceCode) {
    // Runs from one code below the DV range to one above it, so both outer limits are tested as
    // well as the steps between 25, 50 and 100.
    for (uint32_t essence = 16; essence <= 33; ++essence) {
        video(stream_type_dv, 25, 1, essence);
        stream->format.frame_rate_code = 3;
        // Cleared because the stream is reused: without this, the rate from essence code 32 would
        // still be there for 33, where 0 is expected.
        stream->video_block.dv_bit_rate = 0;
        ASSERT_EQ(video_setup(hd_picture()), result::ok);
        const uint16_t expected = essence >= 17 && essence <= 20   ? 25
                                  : essence >= 21 && essence <= 24 ? 50
                                  : essence >= 25 && essence <= 32 ? 100
                                                                   : 0;
        EXPECT_EQ(copy_of(video_params().dv_bit_rate), expected) << essence;
    }
    // A DV essence code on a stream that is not DV.
    video(stream_type_mpeg2, 25, 1, 21);
    stream->video_block.dv_bit_rate = 0;
    ASSERT_EQ(video_setup(hd_picture()), result::ok);
    EXPECT_EQ(copy_of(video_params().dv_bit_rate), 0);
}

TEST_F(StreamTiming, Vc3CompressionIdFromTheCodingLabel) {
    const uint8_t known[] = {0x01, 0x03, 0x04, 0x07, 0x08, 0x09, 0x0a, 0x10, 0x11, 0x12,
                             0x13, 0x16, 0x18, 0x19, 0x1a, 0x24, 0x25, 0x26, 0x27, 0x28};
    // The counter is wider than a byte on purpose. A uint8_t could not exceed 0xff, so the loop
    // would not end.
    for (unsigned byte = 0; byte <= 0xff; ++byte) {
        video(stream_type_vc3, 25, 1, 35);
        stream->format.frame_rate_code = 3;
        stream->compression_id = 0;
        ASSERT_EQ(video_setup(hd_picture(vc3_coding(uint8_t(byte)))), result::ok);
        const bool is_known = std::find(std::begin(known), std::end(known), byte) != std::end(known);
        // A listed byte is added to 1234, so 0x01 gives 1235 and 0x28 gives 1274. A byte missing
        // from the list, such as 0x02, must leave the id at the 0 written before the call.
        EXPECT_EQ(stream->compression_id, is_known ? 1234 + byte : 0) << std::hex << byte;
    }

    // The label alone is not enough: the same known label on a stream of another type must not
    // produce a compression id.
    video(stream_type_mpeg2, 25, 1);
    stream->compression_id = 0;
    ASSERT_EQ(video_setup(hd_picture(vc3_coding(0x01))), result::ok);
    EXPECT_EQ(stream->compression_id, 0u);
}

TEST_F(StreamTiming, BitRateFromTheFirstMatchingSubDescriptor) {
    struct row {
        const char* name;
        const mxf_ul* coding;
        std::vector<std::pair<uint32_t, uint32_t>> avc;  // average, maximum
        std::vector<uint32_t> hevc;
        uint64_t bit_rate;
    };
    // The coding label picks the list to look in, and there is no fallback to the other one: AVC
    // coding with just an HEVC sub-descriptor gives 0. Within the AVC list the first entry counts,
    // by its average or, when that is 0, by its maximum.
    const row rows[] = {
        {"AVC average", &avc_coding, {{40000000, 50000000}}, {}, 40000000},
        {"AVC maximum without average", &avc_coding, {{0, 50000000}}, {}, 50000000},
        {"first AVC sub-descriptor", &avc_coding, {{10, 0}, {20, 0}}, {}, 10},
        {"AVC coding without AVC sub-descriptor", &avc_coding, {}, {7000}, 0},
        {"HEVC", &hevc_coding, {{10, 0}}, {7000, 8000}, 7000},
        {"HEVC coding without HEVC sub-descriptor", &hevc_coding, {{10, 0}}, {}, 0},
        {"other coding", &d10_coding, {{10, 0}}, {7000}, 0},
    };
    for (const row& r : rows) {
        // Both lists start afresh for each row. The stream's bit rate is deliberately not cleared,
        // so a row that expects 0 after a non-zero one, such as the fourth after the third, shows
        // that set-up overwrites the earlier value.
        metadata->descriptors.avc_subdescriptors.reset();
        metadata->descriptors.hevc_subdescriptors.reset();
        for (auto [average, maximum] : r.avc) add_avc(average, maximum);
        for (uint32_t rate : r.hevc) add_hevc(rate);
        video(stream_type_mpeg2, 25, 1);
        stream->format.frame_rate_code = 3;
        ASSERT_EQ(video_setup(hd_picture(*r.coding)), result::ok) << r.name;
        EXPECT_EQ(copy_of(video_params().bit_rate), r.bit_rate) << r.name;
    }
}

TEST_F(StreamTiming, ActiveFormatByPrefaceVersion) {
    struct row {
        uint16_t preface_version;
        uint8_t afd;
        int stored;  // -1: nothing stored
    };
    // From version 0x0103 on, a non-zero value is stored as read. At 0x0102 some values are
    // converted: 0x09 becomes 0x48, its low four bits moved up by three, and 0x1a becomes 0x54,
    // where 0xa moves to 0x50 and bit 0x10 moves to 0x04. There 0x24 and 0x40 are kept and 0x69 is
    // dropped. The value 0 is not stored for either version.
    const row rows[] = {
        {0x0102, 0x24, 0x24}, {0x0102, 0x09, 0x48}, {0x0102, 0x69, -1},   {0x0102, 0x1a, 0x54}, {0x0102, 0x40, 0x40},
        {0x0102, 0x00, -1},   {0x0103, 0x69, 0x69}, {0x0103, 0x09, 0x09}, {0x0104, 0x1a, 0x1a}, {0x0103, 0x00, -1},
    };
    for (const row& r : rows) {
        metadata->structural.preface.version = r.preface_version;
        video(stream_type_mpeg2, 25, 1);
        stream->format.frame_rate_code = 3;
        // A marker that no row expects as a stored value. It separates a field that was left alone
        // from one that was written as 0.
        constexpr uint8_t untouched = 0xee;
        stream->format.active_format = untouched;
        picture_descriptor_record d = hd_picture();
        d.active_format_descriptor = r.afd;
        ASSERT_EQ(video_setup(d), result::ok);
        EXPECT_EQ(copy_of(stream->format.active_format), r.stored < 0 ? untouched : r.stored)
            << std::hex << r.preface_version << " " << int(r.afd);
    }
}

TEST_F(StreamTiming, DecoderInfoFromTheCdciDescriptor) {
    video(stream_type_mpeg2, 25, 1);
    stream->format.frame_rate_code = 3;
    // Without a CDCI descriptor the stream points to its own buffer and reports the buffer's full
    // capacity as the size.
    ASSERT_EQ(video_setup(hd_picture()), result::ok);
    EXPECT_EQ(stream->decoder_info, stream->decoder_info_buffer);
    EXPECT_EQ(stream->decoder_info_size, decoder_info_capacity);

    cdci_descriptor_record cdci{};
    cdci.decoder_specific_info = make_array<uint8_t>(fx.inst(), decoder_specific_info_size);
    cdci.decoder_specific_info_length = decoder_specific_info_size;
    // One record serves as both the picture descriptor and the CDCI descriptor. The expected
    // pointer is the descriptor's own array, so nothing is copied and the stream's decoder_info is
    // valid just as long as that descriptor lives.
    ASSERT_EQ(video_setup(cdci, &cdci), result::ok);
    EXPECT_EQ(stream->decoder_info, cdci.decoder_specific_info.get());
    EXPECT_EQ(stream->decoder_info_size, decoder_specific_info_size);

    // A CDCI descriptor without decoder info gives a null pointer and size 0. It does not fall
    // back to the stream's buffer, and it also replaces the pointer left by the set-up before.
    cdci_descriptor_record without{};
    ASSERT_EQ(video_setup(without, &without), result::ok);
    EXPECT_EQ(stream->decoder_info, nullptr);
    EXPECT_EQ(stream->decoder_info_size, 0u);
}

TEST_F(StreamTiming, PictureDescriptorCopy) {
    video(stream_type_mpeg2, 25, 1);
    stream->format.frame_rate_code = 3;
    picture_descriptor_record d{};
    // Neighbouring fields get different values, so that a copy which swaps or skips one is
    // noticed. When a field is added to the copied descriptor, give it a value here and a check
    // below.
    d.signal_standard = 4;
    d.frame_layout = 1;
    // The offset of -1 is signed here and unsigned in the public record, where the same 32 bits
    // read as 0xffffffff.
    d.stored_width = 1920, d.stored_height = 540, d.stored_f2_offset = -1;
    d.sampled_width = 1921, d.sampled_height = 541, d.sampled_x_offset = 2, d.sampled_y_offset = 3;
    d.display_width = 1922, d.display_height = 542, d.display_x_offset = 4, d.display_y_offset = 5;
    d.display_f2_offset = 6;
    d.aspect_ratio = {16, 9};
    d.active_format_descriptor = 0x24;
    for (uint8_t i = 0; i < 16; ++i) d.video_line_map[i] = uint8_t(0x40 + i);
    d.alpha_transparency = 1;
    d.transfer_characteristic = label("06 0e 2b 34 04 01 01 01 04 01 01 01 01 02 00 00");
    d.image_alignment_offset = 7, d.image_start_offset = 8, d.image_end_offset = 9;
    d.field_dominance = 2;
    d.picture_essence_coding = avc_coding;
    d.coding_equations = label("06 0e 2b 34 04 01 01 01 04 01 01 01 02 02 00 00");
    d.colour_primaries = label("06 0e 2b 34 04 01 01 06 04 01 01 01 03 03 00 00");
    const uint32_t before = fx.inst().video_stream_count;
    ASSERT_EQ(video_setup(d), result::ok);
    EXPECT_EQ(fx.inst().video_stream_count, before + 1);

    ASSERT_EQ(copy_of(stream->format.picture_descriptor_count), 1u);
    // The public format points to the copy that the stream record owns, so that pointer must not
    // be used after the stream has gone or the copy has been replaced.
    ASSERT_EQ(copy_of(stream->format.picture_descriptor), stream->picture_descriptor.get());
    const mxfdmux_picture_descriptor& c = *stream->picture_descriptor;
    EXPECT_EQ(copy_of(c.signal_standard), 4);
    EXPECT_EQ(copy_of(c.frame_layout), 1);
    EXPECT_EQ(copy_of(c.stored_width), 1920u);
    EXPECT_EQ(copy_of(c.stored_height), 540u);
    EXPECT_EQ(copy_of(c.stored_f2_offset), 0xffffffffu);
    EXPECT_EQ(copy_of(c.sampled_width), 1921u);
    EXPECT_EQ(copy_of(c.sampled_height), 541u);
    EXPECT_EQ(copy_of(c.sampled_x_offset), 2u);
    EXPECT_EQ(copy_of(c.sampled_y_offset), 3u);
    EXPECT_EQ(copy_of(c.display_width), 1922u);
    EXPECT_EQ(copy_of(c.display_height), 542u);
    EXPECT_EQ(copy_of(c.display_x_offset), 4u);
    EXPECT_EQ(copy_of(c.display_y_offset), 5u);
    EXPECT_EQ(copy_of(c.display_f2_offset), 6u);
    EXPECT_EQ(copy_of(c.aspect_ratio_num), 16u);
    EXPECT_EQ(copy_of(c.aspect_ratio_den), 9u);
    EXPECT_EQ(copy_of(c.active_format_descriptor), 0x24);
    // copy_of yields a pointer for this field, not a copy of its 16 bytes, so memcmp reads them
    // from the record itself. Bytes need no alignment, which makes this fine in a packed record.
    EXPECT_EQ(0, std::memcmp(copy_of(c.video_line_map), d.video_line_map, 16));
    EXPECT_EQ(copy_of(c.alpha_transparency), 1);
    EXPECT_EQ(0, std::memcmp(copy_of(c.transfer_characteristic), d.transfer_characteristic.bytes, 16));
    EXPECT_EQ(copy_of(c.image_alignment_offset), 7u);
    EXPECT_EQ(copy_of(c.image_start_offset), 8u);
    EXPECT_EQ(copy_of(c.image_end_offset), 9u);
    EXPECT_EQ(copy_of(c.field_dominance), 2);
    EXPECT_EQ(0, std::memcmp(copy_of(c.picture_essence_coding), avc_coding.bytes, 16));
    EXPECT_EQ(0, std::memcmp(copy_of(c.coding_equations), d.coding_equations.bytes, 16));
    EXPECT_EQ(0, std::memcmp(copy_of(c.colour_primaries), d.colour_primaries.bytes, 16));
}

TEST_F(StreamTiming, PictureDescriptorCopyAllocationFailureFailsTheSetUp) {
    video(stream_type_mpeg2, 25, 1);
    stream->format.frame_rate_code = 3;
    const uint32_t before = fx.inst().video_stream_count;
    // The result is kept in a variable so that the failure is switched off again before any check.
    // An ASSERT between the two calls could return early and leave it on for the tests that
    // follow.
    mxf::testing::fail_allocation(1);
    const result r = video_setup(hd_picture());
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(r, result::failure);
    // A failed set-up must leave nothing half done: no owned copy, no public pointer or count that
    // refers to one, and a stream count that has not moved.
    EXPECT_FALSE(stream->picture_descriptor);
    EXPECT_EQ(copy_of(stream->format.picture_descriptor), nullptr);
    EXPECT_EQ(copy_of(stream->format.picture_descriptor_count), 0u);
    EXPECT_EQ(fx.inst().video_stream_count, before);
}

// ---- Sound -------------------------------------------------------------------------

TEST_F(StreamTiming, SoundParameters) {
    sound(stream_type_pcm, 25, 1);
    stream->format.frame_rate_code = 3;
    const uint32_t before = fx.inst().audio_stream_count;
    // 20 bits take three bytes per sample, so 48000 * 3 * 2 = 288000 bytes per second. One unit at
    // code 3 holds 48000 / 25 = 1920 samples.
    ASSERT_EQ(sound_setup(pcm(48000, 20, 2)), result::ok);
    EXPECT_EQ(copy_of(stream->format.parameters), &stream->audio_block);
    EXPECT_EQ(copy_of(stream->audio_block.bytes_per_second), 288000u);
    EXPECT_EQ(copy_of(stream->audio_block.bits_per_sample), 20u);
    EXPECT_EQ(copy_of(stream->audio_block.samples_per_second), 48000u);
    EXPECT_EQ(copy_of(stream->audio_block.channels), 2);
    EXPECT_EQ(copy_of(stream->audio_block.layer), 0);
    EXPECT_DOUBLE_EQ(stream->samples_per_unit, 1920.0);
    // PCM gets no 27 MHz unit duration; MPEG audio does, as the MpegAudio test checks.
    EXPECT_EQ(stream->unit_duration_27mhz, 0);
    EXPECT_EQ(fx.inst().audio_stream_count, before + 1);
}

TEST_F(StreamTiming, BytesPerSecond) {
    struct row {
        uint32_t stream_type, bits, channels, rate, bytes_per_second;
    };
    // The figure is bytes per sample times channels times rate, as in 3 * 8 * 48000 = 1152000. The
    // width is not simply rounded up: 20 bits count as three bytes but 12 bits as one. The proxy
    // type has its own figure, 32000 for one 16-bit channel at 8000, where the plain product would
    // be 16000.
    const row rows[] = {
        {stream_type_pcm, 16, 2, 48000, 192000},       {stream_type_pcm, 20, 2, 48000, 288000},
        {stream_type_pcm, 24, 8, 48000, 1152000},      {stream_type_pcm, 32, 1, 44100, 176400},
        {stream_type_pcm, 8, 1, 32000, 32000},         {stream_type_pcm, 12, 1, 32000, 32000},
        {stream_type_proxy_audio, 16, 1, 8000, 32000}, {stream_type_aes3, 24, 4, 96000, 1152000},
    };
    for (const row& r : rows) {
        sound(r.stream_type, 25, 1, 41);
        stream->format.frame_rate_code = 3;
        ASSERT_EQ(sound_setup(pcm(r.rate, r.bits, r.channels)), result::ok);
        EXPECT_EQ(copy_of(stream->audio_block.bytes_per_second), r.bytes_per_second) << r.bits << " bits";
    }
}

TEST_F(StreamTiming, MpegAudio) {
    sound(stream_type_mpeg_audio, 25, 1, 46);
    stream->format.frame_rate_code = 3;
    // 0 bits per sample is accepted for MPEG audio, whereas UnusableSoundDescriptors has PCM
    // rejected for it. The byte rate then comes out as 0.
    sound_descriptor_record d = pcm(48000, 0, 2);
    ASSERT_EQ(sound_setup(d), result::ok);
    EXPECT_EQ(copy_of(stream->audio_block.layer), 2);
    EXPECT_EQ(copy_of(stream->audio_block.bytes_per_second), 0u);
    // 27000000 / 25 = 1080000 ticks. The sample cadence belongs to the other sound types and stays
    // at 0 here.
    EXPECT_EQ(stream->unit_duration_27mhz, 1080000);
    for (int32_t samples : stream->audio_cadence) EXPECT_EQ(samples, 0);
}

TEST_F(StreamTiming, UnusableSoundDescriptors) {
    const std::string bits =
        "demux_mxf - Incorrect bits per sample value in Generic Sound Descriptor, unable to "
        "setup audio stream\n";
    const std::string rate =
        "demux_mxf - Incorrect samples per second value in Generic Sound Descriptor, unable to "
        "setup audio stream\n";
    const std::string channels =
        "demux_mxf - Incorrect channels value in Generic Sound Descriptor, unable to setup "
        "audio stream\n";
    struct row {
        uint32_t essence_code;
        uint32_t bits;
        mxf::rational sampling;
        uint32_t channels;
        const std::string* message;
    };
    // Rows with two faults fix the order of the checks: bits before rate, and rate before
    // channels. The row with essence code 47 is MPEG audio, which passes the bits check with 0 and
    // fails on the rate. A sampling rate of 1/2 is refused because its whole part is 0, and 65536
    // channels is one more than 16 bits can hold.
    const row rows[] = {
        {41, 0, {48000, 1}, 2, &bits}, {41, 0, {0, 1}, 0, &bits},          {47, 0, {0, 1}, 2, &rate},
        {41, 24, {0, 1}, 0, &rate},    {41, 24, {48000, 0}, 2, &rate},     {41, 24, {-48000, 1}, 2, &rate},
        {41, 24, {1, 2}, 2, &rate},    {41, 24, {48000, 1}, 0, &channels}, {41, 24, {48000, 1}, 65536, &channels},
    };
    for (const row& r : rows) {
        fx.messages.clear();
        sound(r.essence_code == 47 ? stream_type_mpeg_audio : stream_type_pcm, 25, 1, r.essence_code);
        stream->format.frame_rate_code = 3;
        sound_descriptor_record d{};
        d.quantization_bits = r.bits;
        d.audio_sampling_rate = r.sampling;
        d.channel_count = r.channels;
        const uint32_t before = fx.inst().audio_stream_count;
        EXPECT_EQ(sound_setup(d), result::failure);
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{*r.message});
        // Failed streams must not be counted, so the count is taken before each attempt and
        // compared after it.
        EXPECT_EQ(fx.inst().audio_stream_count, before);
    }
}

TEST_F(StreamTiming, Wave0bAudioNeedsTheWriterFlavourAndEssenceCode40) {
    struct row {
        uint8_t flavour_7;
        uint32_t essence_code;
        uint8_t wave_0b_audio;
    };
    // The first row meets both conditions and each of the others breaks one, so neither the
    // flavour nor the essence code is enough by itself.
    const row rows[] = {{1, 40, 1}, {0, 40, 0}, {1, 38, 0}};
    for (const row& r : rows) {
        metadata->structural.writer_flavours.writer_flavour_7 = r.flavour_7;
        sound(stream_type_aes3, 25, 1, r.essence_code);
        stream->format.frame_rate_code = 3;
        stream->wave_0b_audio = 0;
        ASSERT_EQ(sound_setup(pcm(48000)), result::ok);
        EXPECT_EQ(stream->wave_0b_audio, r.wave_0b_audio) << int(r.flavour_7) << " " << r.essence_code;
    }
}

// Samples in five edit units, by frame rate code, for each sample rate.
struct cadence_case {
    uint8_t code;
    int32_t at_48k[5], at_44k1[5], at_32k[5], proxy[5];
};
// clang-format off
const cadence_case cadence_cases[] = {
    //  48 kHz                          44.1 kHz                        32 kHz                          XDCAM proxy
    {1, {2002, 2002, 2002, 2002, 2002}, {1839, 1840, 1839, 1840, 1839}, {1335, 1334, 1335, 1334, 1335}, {334, 333, 334, 333, 334}},
    {2, {2000, 2000, 2000, 2000, 2000}, {1838, 1837, 1838, 1837, 1838}, {1333, 1334, 1333, 1334, 1333}, {}},
    {3, {1920, 1920, 1920, 1920, 1920}, {1764, 1764, 1764, 1764, 1764}, {1280, 1280, 1280, 1280, 1280}, {320, 320, 320, 320, 320}},
    {4, {1602, 1601, 1602, 1601, 1602}, {1471, 1472, 1471, 1472, 1471}, {1068, 1068, 1067, 1068, 1068}, {267, 266, 267, 266, 267}},
    {5, {1600, 1600, 1600, 1600, 1600}, {1470, 1470, 1470, 1470, 1470}, {1067, 1066, 1067, 1066, 1067}, {}},
    {6, { 960,  960,  960,  960,  960}, { 882,  882,  882,  882,  882}, { 640,  640,  640,  640,  640}, {}},
    {7, { 801,  801,  800,  801,  801}, { 736,  736,  735,  736,  736}, { 534,  534,  533,  534,  534}, {801, 801, 800, 801, 801}},
    {8, { 800,  800,  800,  800,  800}, { 735,  735,  735,  735,  735}, { 533,  534,  533,  534,  533}, {}},
    {9, {1000, 1000, 1000, 1000, 1000}, { 919,  919,  918,  919,  919}, { 667,  666,  667,  666,  667}, {}},
};
// clang-format on

std::vector<int32_t> five(const int32_t (&values)[5], int32_t factor = 1) {
    std::vector<int32_t> out;
    for (int32_t v : values) out.push_back(v * factor);
    return out;
}

TEST_F(StreamTiming, CadenceOfEveryCodeAndSampleRate) {
    // Pairs a sample rate with the way to find its expected cadence. The lambdas capture nothing,
    // so they convert to the plain function pointer held here.
    struct column {
        uint32_t rate;
        bool proxy;
        std::vector<int32_t> (*expected)(const cadence_case&);
    };
    // 96 kHz has no column of its own and uses doubled 48 kHz figures. 22050 is a rate without a
    // table and must give zeros. The two proxy entries differ in rate alone and expect the same
    // cadence, since the proxy flag decides and not the rate.
    const column columns[] = {
        {48000, false, [](const cadence_case& c) { return five(c.at_48k); }},
        {96000, false, [](const cadence_case& c) { return five(c.at_48k, 2); }},
        {44100, false, [](const cadence_case& c) { return five(c.at_44k1); }},
        {32000, false, [](const cadence_case& c) { return five(c.at_32k); }},
        {8000, true, [](const cadence_case& c) { return five(c.proxy); }},
        {48000, true, [](const cadence_case& c) { return five(c.proxy); }},  // the proxy table, whatever the rate
        {22050, false, [](const cadence_case&) { return std::vector<int32_t>(5, 0); }},
    };
    for (const cadence_case& c : cadence_cases) {
        for (const column& col : columns) {
            sound(col.proxy ? stream_type_proxy_audio : stream_type_pcm, 1, 1, col.proxy ? 49 : 41);
            stream->xdcam_proxy = col.proxy;
            stream->format.frame_rate_code = c.code;
            // Cleared so that the cadence of the column before cannot pass for the result of this
            // one, above all where zeros are expected.
            std::fill(std::begin(stream->audio_cadence), std::end(stream->audio_cadence), 0);
            ASSERT_EQ(sound_setup(pcm(col.rate)), result::ok);
            EXPECT_EQ(std::vector<int32_t>(std::begin(stream->audio_cadence), std::end(stream->audio_cadence)),
                      col.expected(c))
                << "code " << int(c.code) << " at " << col.rate << (col.proxy ? " proxy" : "");
            // The average per unit is the exact quotient and does not depend on a cadence being
            // found: at 22050 and 25 frames per second it is 882, while the cadence is all zeros.
            EXPECT_DOUBLE_EQ(stream->samples_per_unit, col.rate / frame_rate_of_code(copy_of(c.code)));
        }
    }
}

// Every unit of a cadence is within one sample of the exact rate, and five
// units within one sample of five times it: a typing error in the cadence
// table shows up here.
TEST(Cadences, FollowTheirRates) {
    for (const cadence_case& c : cadence_cases) {
        const double per_unit[] = {48000 / frame_rate_of_code(c.code), 44100 / frame_rate_of_code(c.code),
                                   32000 / frame_rate_of_code(c.code)};
        // Covers the three sample rate columns. The proxy column is not part of this check and is
        // compared in CadenceOfEveryCodeAndSampleRate instead.
        const int32_t* rows[] = {c.at_48k, c.at_44k1, c.at_32k};
        for (int i = 0; i < 3; ++i) {
            int64_t sum = 0;
            for (int u = 0; u < 5; ++u) {
                EXPECT_LT(std::fabs(rows[i][u] - per_unit[i]), 1.0) << int(copy_of(c.code)) << " column " << i;
                sum += rows[i][u];
            }
            // The check on single units is not enough, as five errors of just under one sample
            // could add up to nearly five. For code 9 at 44.1 kHz the units sum to 4594 against 5
            // * 918.75 = 4593.75.
            EXPECT_LT(std::fabs(double(sum) - 5 * per_unit[i]), 1.0) << int(copy_of(c.code)) << " column " << i;
        }
    }
}

// ---- Samples and durations ---------------------------------------------------------

TEST_F(StreamTiming, SamplesForUnits) {
    struct row {
        const char* name;
        uint32_t rate;
        mxf::rational edit_rate;
        bool proxy;
        int64_t units, samples;
    };
    // 48 kHz and its double follow the five-unit cycle: 7 units at 30000/1001 are 8008 for a full
    // cycle plus 1602 + 1601, which is 11211. Other rates are computed directly and cut off: 2
    // units at 44.1 kHz are 2942.94, so 2942, though the cadence entries would sum to 2943. Using
    // 2997/100 as written gives 1471471 for 1000 units, where the nominal rate would give 1471470.
    const row rows[] = {
        {"no units", 48000, {30000, 1001}, false, 0, 0},
        {"negative units", 48000, {30000, 1001}, false, -3, 0},
        {"48 kHz cycle, one unit", 48000, {30000, 1001}, false, 1, 1602},
        {"48 kHz cycle, two units", 48000, {30000, 1001}, false, 2, 3203},
        {"48 kHz cycle, five units", 48000, {30000, 1001}, false, 5, 8008},
        {"48 kHz cycle, seven units", 48000, {30000, 1001}, false, 7, 11211},
        {"96 kHz cycle", 96000, {30000, 1001}, false, 7, 22422},
        {"48 kHz at 60000/1001", 48000, {60000, 1001}, false, 7, 4004 + 801 + 801},
        {"44.1 kHz from the rate", 44100, {30000, 1001}, false, 2, 2942},
        {"32 kHz from the rate", 32000, {30000, 1001}, false, 1, 1067},
        {"48 kHz at 25", 48000, {25, 1}, false, 7, 13440},
        {"edit rate as written, not the nominal rate", 44100, {2997, 100}, false, 1000, 1471471},
        {"proxy 334 cycle", 8000, {24000, 1001}, true, 6, 1668 + 334},
        {"proxy 267 cycle", 8000, {30000, 1001}, true, 5, 1333},
        {"sample rate edit rate", 48000, {48000, 1}, false, 96096, 96096},
        {"saturates",
         48000,
         {30000, 1001},
         false,
         std::numeric_limits<int64_t>::max(),
         std::numeric_limits<int64_t>::max()},
        {"saturates from the rate",
         44100,
         {30000, 1001},
         false,
         std::numeric_limits<int64_t>::max(),
         std::numeric_limits<int64_t>::max()},
    };
    for (const row& r : rows) {
        sound(r.proxy ? stream_type_proxy_audio : stream_type_pcm, r.edit_rate.numerator, r.edit_rate.denominator,
              r.proxy ? 49 : 41);
        stream->xdcam_proxy = r.proxy;
        // Back to 0, so that edit_rate() has to work the code out for this row and cannot lean on
        // the one before.
        stream->format.frame_rate_code = 0;
        // The row timed in samples has an edit rate of 48000/1, which gives no frame rate code, so
        // its track is put at 25. In the other rows the track repeats the stream's own rate.
        add_track(r.edit_rate.numerator == 48000 ? 25 : r.edit_rate.numerator, r.edit_rate.denominator);
        ASSERT_EQ(edit_rate(), result::ok) << r.name;
        ASSERT_EQ(sound_setup(pcm(r.rate)), result::ok) << r.name;
        EXPECT_EQ(samples_for_units(*stream, r.units), r.samples) << r.name;
        // Tracks add up otherwise, and a row timed in samples takes the largest code among
        // whatever tracks are present.
        metadata->structural.tracks.reset();
    }
}

TEST_F(StreamTiming, SamplesForUnitsOfOtherStreams) {
    // Sound set-up is skipped in this test and the fields are written by hand, which reaches
    // states that set-up would not leave behind, such as sound with no samples per unit.
    sound(stream_type_pcm, 25, 1);
    stream->format.frame_rate_code = 0;
    EXPECT_EQ(samples_for_units(*stream, 12), 12);  // sound without a rate: one sample per unit

    sound(stream_type_mpeg_audio, 25, 1, 46);
    stream->audio_block.layer = 2;
    // An MPEG audio unit is one audio frame: 1152 samples in layer 2 and 384 in layer 1, so 10
    // units give 11520 and 3840. Type 132 is treated like 131, while 133 falls back to one sample
    // per unit.
    EXPECT_EQ(samples_for_units(*stream, 10), 11520);
    stream->audio_block.layer = 1;
    EXPECT_EQ(samples_for_units(*stream, 10), 3840);
    stream->format.stream_type = 132;
    EXPECT_EQ(samples_for_units(*stream, 10), 3840);
    stream->format.stream_type = 133;
    EXPECT_EQ(samples_for_units(*stream, 10), 10);

    stream->is_mpeg_audio = 0;
    video(stream_type_mpeg2, 25, 1);
    stream->format.frame_rate_code = 3;
    // A picture stream has no sound samples, so the answer is 0 even with a valid frame rate code.
    EXPECT_EQ(samples_for_units(*stream, 10), 0);
}

// GStreamer gives an MPEG audio track the edit rate 48000/1152: one frame of
// 24 ms per edit unit. Its units were timed at the video's 25 fps, so 125
// frames (3 s) lasted 5 s. They are now timed at their own rate; the frame
// rate code stays the one of the file's video track, and the duration is
// given in its units, as for sound timed in samples.
TEST_F(StreamTiming, MpegAudioFramesAreTimedAtTheirOwnEditRate) {
    struct row {
        const char* name;
        mxf::rational edit_rate;
        uint32_t sample_rate;
        int64_t frames;
        uint32_t frame_samples;  // 0: not on its own clock
        int64_t unit_ticks;
        int64_t duration;  // in units of 25 fps
    };
    const row rows[] = {
        {"48 kHz, layer II", {48000, 1152}, 48000, 125, 1152, 648000, 75},
        {"44.1 kHz, layer II", {44100, 1152}, 44100, 100, 1152, 705306, 65},
        {"32 kHz, layer I", {32000, 384}, 32000, 250, 384, 324000, 75},
        {"24 kHz, MPEG-2 layer III", {24000, 576}, 24000, 50, 576, 648000, 30},
        {"reduced to 125/3", {125, 3}, 48000, 125, 1152, 648000, 75},
        {"at the video rate", {25, 1}, 48000, 75, 0, 1080000, 75},
        {"at an unknown rate", {48000, 1000}, 48000, 75, 0, 1080000, 75},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sound(stream_type_mpeg_audio, r.edit_rate.numerator, r.edit_rate.denominator, 46);
        stream->format.frame_rate_code = 0;
        stream->mpeg_audio_frame_samples = 0;
        metadata->structural.tracks.reset();
        add_track(r.edit_rate.numerator, r.edit_rate.denominator);
        add_track(25, 1);
        ASSERT_EQ(edit_rate(), result::ok);
        EXPECT_EQ(code(), 3);
        stream->format.duration = r.frames;
        ASSERT_EQ(sound_setup(pcm(r.sample_rate, 0)), result::ok);
        EXPECT_EQ(copy_of(stream->audio_block.layer), 2);
        EXPECT_EQ(stream->mpeg_audio_frame_samples, r.frame_samples);
        EXPECT_EQ(stream->unit_duration_27mhz, r.unit_ticks);
        if (r.frame_samples == 0) continue;

        stream->index.unit_count = r.frames - 1;
        update_durations(*stream);
        EXPECT_EQ(copy_of(stream->format.duration), r.duration);
        EXPECT_EQ(copy_of(stream->format.sample_count), uint64_t(r.frames) * r.frame_samples);
        EXPECT_EQ(copy_of(stream->format.indexed_unit_count), r.frames - 1);
        EXPECT_EQ(copy_of(stream->format.indexed_sample_count), uint64_t(r.frames - 1) * r.frame_samples);
        // A second format read gives the same.
        update_durations(*stream);
        EXPECT_EQ(copy_of(stream->format.duration), r.duration);
        // The index never counts more frames than the track holds.
        stream->index.unit_count = r.frames + 10;
        update_durations(*stream);
        EXPECT_EQ(copy_of(stream->format.indexed_unit_count), r.frames);
        EXPECT_EQ(samples_for_units(*stream, 3), int64_t(3) * r.frame_samples);
    }
    // A length not known stays unknown.
    sound(stream_type_mpeg_audio, 48000, 1152, 46);
    stream->mpeg_audio_frame_samples = 0;
    stream->format.frame_rate_code = 3;
    stream->format.duration = -1;
    ASSERT_EQ(sound_setup(pcm(48000, 0)), result::ok);
    update_durations(*stream);
    EXPECT_EQ(copy_of(stream->format.duration), -1);
    EXPECT_EQ(copy_of(stream->format.sample_count), 0u);
}

// The timecode of an MPEG audio frame is the one of the picture it starts
// in: frame 41 of 24 ms starts at 0.984 s, in picture 24 at 25 fps.
TEST_F(StreamTiming, MpegAudioFramesTakeTheTimecodeOfTheirTime) {
    sound(stream_type_mpeg_audio, 48000, 1152, 46);
    add_track(48000, 1152);
    add_track(25, 1);
    ASSERT_EQ(edit_rate(), result::ok);
    stream->format.duration = 125;
    ASSERT_EQ(sound_setup(pcm(48000, 0)), result::ok);
    const std::pair<uint64_t, uint64_t> rows[] = {{0, 0}, {1, 0}, {2, 1}, {41, 24}, {42, 25}, {125, 75}};
    for (const auto& [unit, count] : rows) EXPECT_EQ(timecode_count_of_unit(*stream, unit), count) << unit;
    EXPECT_EQ(timecode_count_of_unit(*stream, UINT64_MAX),
              UINT64_MAX / 1920 * 1152 + (UINT64_MAX % 1920) * 1152 / 1920);

    // Without a frame rate (MPEG audio alone) and for other streams: the unit number.
    stream->format.frame_rate_code = 0;
    EXPECT_EQ(timecode_count_of_unit(*stream, 41), 41u);
    sound(stream_type_pcm, 25, 1);
    stream->mpeg_audio_frame_samples = 0;
    stream->format.frame_rate_code = 3;
    EXPECT_EQ(timecode_count_of_unit(*stream, 41), 41u);
}

// A file of MPEG audio alone has no frame rate to take: its stream keeps the
// code 0 and opens, timed by its frames. An edit rate that is no frame rate
// of MPEG audio still fails, as does one the sampling rate contradicts.
TEST_F(StreamTiming, MpegAudioAloneOpensWithoutAFrameRateCode) {
    sound(stream_type_mpeg_audio, 48000, 1152, 46);
    add_track(48000, 1152);
    ASSERT_EQ(edit_rate(), result::ok);
    EXPECT_EQ(code(), 0);
    stream->format.duration = 89;
    ASSERT_EQ(sound_setup(pcm(48000, 0)), result::ok);
    EXPECT_EQ(stream->unit_duration_27mhz, 648000);
    update_durations(*stream);
    EXPECT_EQ(copy_of(stream->format.duration), 89);
    EXPECT_EQ(copy_of(stream->format.sample_count), 89u * 1152);

    // 44.1 kHz frames with a 48 kHz descriptor.
    sound(stream_type_mpeg_audio, 44100, 1152, 46);
    stream->mpeg_audio_frame_samples = 0;
    ASSERT_EQ(edit_rate(), result::ok);
    EXPECT_EQ(sound_setup(pcm(48000, 0)), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{edit_rate_message});
    fx.messages.clear();

    sound(stream_type_mpeg_audio, 48000, 1000, 46);
    EXPECT_EQ(edit_rate(), result::failure);
    // PCM at such a rate has no frames to be timed by.
    sound(stream_type_pcm, 48000, 1152);
    EXPECT_EQ(edit_rate(), result::failure);
}

TEST_F(StreamTiming, SoundTimedInSamplesGetsVideoUnits) {
    sound(stream_type_pcm, 48000, 1);
    add_track(48000, 1);
    add_track(25, 1);
    ASSERT_EQ(edit_rate(), result::ok);
    ASSERT_EQ(sound_setup(pcm(48000)), result::ok);
    stream->format.duration = 96096;
    // Keeps the sample count apart, because update_durations overwrites format.duration with a
    // number of video units.
    stream->duration_in_samples = stream->format.duration;  // as stream set-up does
    stream->index.unit_count = 10;

    update_durations(*stream);
    // At 48 kHz and 25 frames per second a unit has 1920 samples, so 96096 samples are 50.05
    // units, cut to 50. The sample count keeps the exact 96096. The index already counts video
    // units, so 10 of them are 19200 samples.
    EXPECT_EQ(copy_of(stream->format.duration), 50);
    EXPECT_EQ(copy_of(stream->format.sample_count), 96096u);
    EXPECT_EQ(copy_of(stream->format.indexed_unit_count), 10);
    EXPECT_EQ(copy_of(stream->format.indexed_sample_count), 19200u);

    // The format is worked out again each time it is read.
    update_durations(*stream);
    EXPECT_EQ(copy_of(stream->format.duration), 50);
    EXPECT_EQ(copy_of(stream->format.sample_count), 96096u);
}

TEST_F(StreamTiming, UpdateDurations) {
    // The last kind is sound with an edit rate of 48000/1 in a file whose track runs at 25, so its
    // duration comes in as samples and goes out as video units.
    enum kind { picture, pcm_25, pcm_2997, mpeg_audio, samples_at_25 };
    struct row {
        const char* name;
        kind stream_kind;
        int64_t duration;
        uint64_t index_units;
        int64_t indexed_units;
        uint64_t samples, indexed_samples;
        int64_t duration_after;
    };
    // For pictures the sample count equals the duration and the indexed units are capped by it, so
    // 150 indexed of 100 gives 100. A negative duration is kept and all the counts become 0. Sound
    // timed in samples is not capped: 5000 indexed units stay and give 5000 * 1920 = 9600000
    // samples, though 1920 samples make just one unit.
    const row rows[] = {
        {"picture, nothing indexed", picture, 100, 0, 0, 100, 0, 100},
        {"picture, partly indexed", picture, 100, 60, 60, 100, 60, 100},
        {"picture, index beyond the duration", picture, 100, 150, 100, 100, 100, 100},
        {"negative duration", picture, -1, 60, 0, 0, 0, -1},
        {"sound at 25", pcm_25, 10, 5, 5, 19200, 9600, 10},
        {"sound at 30000/1001", pcm_2997, 7, 2, 2, 11211, 3203, 7},
        {"MPEG audio", mpeg_audio, 10, 4, 4, 11520, 4608, 10},
        {"samples: index beyond the duration is kept", samples_at_25, 1920, 5000, 5000, 1920, 9600000, 1},
    };
    for (const row& r : rows) {
        *stream = stream_record{};
        // Assigning a new record has wiped the link made in SetUp, and edit_rate() as well as
        // sound set-up work on this stream next. The tracks live in the metadata and not in the
        // stream, so they are reset separately.
        stream->file = file.get();
        metadata->structural.tracks.reset();
        switch (r.stream_kind) {
        case picture:
            video(stream_type_mpeg2, 25, 1);
            break;
        case pcm_25:
            sound(stream_type_pcm, 25, 1);
            break;
        case pcm_2997:
            sound(stream_type_pcm, 30000, 1001);
            break;
        case mpeg_audio:
            sound(stream_type_mpeg_audio, 25, 1, 46);
            break;
        case samples_at_25:
            sound(stream_type_pcm, 48000, 1);
            add_track(25, 1);
            break;
        }
        // Comes before sound_setup, which needs the frame rate code to work out the samples per
        // unit. Picture rows need no further set-up, since their durations are taken over without
        // a conversion.
        ASSERT_EQ(edit_rate(), result::ok) << r.name;
        if (r.stream_kind != picture) {
            ASSERT_EQ(sound_setup(pcm(48000)), result::ok) << r.name;
        }
        stream->format.duration = r.duration;
        stream->duration_in_samples = r.duration;
        stream->index.unit_count = r.index_units;
        // Left over from an earlier read of the format.
        stream->format.indexed_unit_count = 99;
        stream->format.sample_count = 99;
        stream->format.indexed_sample_count = 99;

        update_durations(*stream);
        EXPECT_EQ(copy_of(stream->format.indexed_unit_count), r.indexed_units) << r.name;
        EXPECT_EQ(copy_of(stream->format.sample_count), r.samples) << r.name;
        EXPECT_EQ(copy_of(stream->format.indexed_sample_count), r.indexed_samples) << r.name;
        EXPECT_EQ(copy_of(stream->format.duration), r.duration_after) << r.name;
    }
}

// ---- Rates outside the table (open_all_essence) ---------------------------------------

// Each rate times its units exactly from the stream's own edit rate; without
// the setting every one of them is refused as before.
TEST_F(StreamTiming, RatesOutsideTheTableTimeTheirUnitsWithTheSetting) {
    struct row {
        int32_t numerator, denominator;
        uint8_t code;
        int64_t ticks;           // 27 MHz ticks of one unit
        int64_t frame_duration;  // 100 ns
    };
    const row rows[] = {
        {100, 1, 10, 270000, 100000},   {120000, 1001, 11, 225225, 83417}, {120, 1, 12, 225000, 83333},
        {96, 1, 13, 281250, 104167},    {72, 1, 14, 375000, 138889},       {48000, 1001, 15, 563063, 208542},
        {10, 1, 255, 2700000, 1000000}, {1, 1, 255, 27000000, 10000000},   {240, 1, 255, 112500, 41667},
        {192, 2, 255, 281250, 104167},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.numerator) + "/" + std::to_string(r.denominator));
        fx.inst().settings.open_all_essence = 0;
        video(stream_type_jpeg2000, r.numerator, r.denominator, 33);
        fx.messages.clear();
        EXPECT_EQ(edit_rate(), result::failure);
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{edit_rate_message});

        fx.inst().settings.open_all_essence = 1;
        fx.messages.clear();
        ASSERT_EQ(edit_rate(), result::ok);
        EXPECT_EQ(code(), r.code);
        ASSERT_EQ(video_setup(hd_picture()), result::ok);
        EXPECT_EQ(stream->unit_duration_27mhz, r.ticks);
        EXPECT_EQ(copy_of(video_params().frame_duration), r.frame_duration);
        EXPECT_TRUE(fx.messages.errors.empty());
    }
}

// A rate the file's other tracks give still comes first, so that a stream
// that opens without the setting keeps its timing with it.
TEST_F(StreamTiming, TheTracksRateComesBeforeTheStreamsOwnRateOutsideTheTable) {
    fx.inst().settings.open_all_essence = 1;
    sound(stream_type_mpeg_audio, 1152, 48000, 46);
    add_track(25, 1);
    ASSERT_EQ(edit_rate(), result::ok);
    EXPECT_EQ(code(), 3);
}

TEST_F(StreamTiming, SoundAtARateOutsideTheTableHasTheRatesCadence) {
    fx.inst().settings.open_all_essence = 1;
    sound(stream_type_pcm, 120000, 1001);
    ASSERT_EQ(edit_rate(), result::ok);
    ASSERT_EQ(sound_setup(pcm(48000)), result::ok);
    EXPECT_EQ(std::vector<int32_t>(stream->audio_cadence, stream->audio_cadence + 5),
              (std::vector<int32_t>{400, 400, 401, 400, 401}));
    EXPECT_EQ(samples_for_units(*stream, 5), 2002);
    EXPECT_EQ(samples_for_units(*stream, 7), 2802);
    EXPECT_EQ(samples_for_units(*stream, 120000), 48000 * 1001);

    sound(stream_type_pcm, 10, 1);
    ASSERT_EQ(edit_rate(), result::ok);
    EXPECT_EQ(code(), 255);
    ASSERT_EQ(sound_setup(pcm(48000)), result::ok);
    EXPECT_EQ(std::vector<int32_t>(stream->audio_cadence, stream->audio_cadence + 5),
              (std::vector<int32_t>{4800, 4800, 4800, 4800, 4800}));
    EXPECT_EQ(samples_for_units(*stream, 3), 14400);
}

// Sound timed in samples in a file with no frame rate at all: refused
// without the setting; with it cut into units of 1/25 s, the last one
// holding what remains (2002 samples: 1920 + 82).
TEST_F(StreamTiming, SoundTimedInSamplesWithoutAFrameRateIsCutIntoUnitsOf25PerSecond) {
    sound(stream_type_pcm, 48000, 1);
    add_track(48000, 1);
    EXPECT_EQ(edit_rate(), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{edit_rate_message});

    fx.inst().settings.open_all_essence = 1;
    fx.messages.clear();
    ASSERT_EQ(edit_rate(), result::ok);
    EXPECT_EQ(code(), 3);
    EXPECT_TRUE(stream->sample_rate_edit_rate);
    ASSERT_EQ(sound_setup(pcm(48000)), result::ok);
    stream->format.duration = 2002;
    stream->duration_in_samples = 2002;
    update_durations(*stream);
    EXPECT_EQ(copy_of(stream->format.duration), 2);
    EXPECT_EQ(copy_of(stream->format.sample_count), 2002u);

    // With a frame rate in the file the Part's rounding stands: 2002 samples are one unit at 25.
    sound(stream_type_pcm, 48000, 1);
    stream->cut_into_units = 0;
    add_track(25, 1);
    ASSERT_EQ(edit_rate(), result::ok);
    EXPECT_FALSE(stream->cut_into_units);
    ASSERT_EQ(sound_setup(pcm(48000)), result::ok);
    stream->format.duration = 2002;
    stream->duration_in_samples = 2002;
    update_durations(*stream);
    EXPECT_EQ(copy_of(stream->format.duration), 1);
}

}  // namespace
}  // namespace mxf::test
