// mxfDemuxGetStreamDetails and mxfDemuxGetIdentification through the public
// interface: what the header metadata says of each stream beyond its format
// record, the writing application, and the checks of both exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "library_fixture.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

std::string bytes_of(const uint8_t* p, uint32_t n) {
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "<null>";
}

// UTF-16BE bytes of an ASCII text, as MXF writes strings.
std::string utf16be(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += '\0';
        out += c;
    }
    return out;
}

local_item u8_item(uint16_t tag, uint8_t v) { return {tag, {v}, std::nullopt}; }
local_item u16_item(uint16_t tag, uint16_t v) { return {tag, {uint8_t(v >> 8), uint8_t(v)}, std::nullopt}; }
local_item u32_item(uint16_t tag, uint32_t v) {
    return {tag, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}, std::nullopt};
}
local_item ul_item(uint16_t tag, const ul& v) { return {tag, bytes(v.begin(), v.end()), std::nullopt}; }

// SMPTE ST 381-1 MPEG-2 video descriptor items, 06 0e 2b 34 01 01 01 05 04 01 06 02 01 NN 00 00.
ul mpeg_item_ul(uint8_t selector) {
    ul u = ul_hex("06 0e 2b 34 01 01 01 05 04 01 06 02 01 00 00 00");
    u[13] = selector;
    return u;
}

// The picture-and-sound file with named tracks and an MPEG video descriptor
// that describes its sampling, colour, bit rate and GOP.
fb::file_layout described_file() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.packages[0].tracks[1].name = u"Main picture";
    layout.packages[1].tracks[0].name = u"V1";
    layout.packages[1].tracks[1].name = u"A1";
    fb::descriptor& picture = layout.packages[1].essence_descriptor->sub_descriptors[0];
    picture.items = {
        u32_item(0x3301, 10), u32_item(0x3302, 2), u32_item(0x3308, 1),
        // BT.709 primaries, transfer characteristic and coding equations.
        ul_item(0x3219, ul_hex("06 0e 2b 34 04 01 01 06 04 01 01 01 03 03 00 00")),
        ul_item(0x3210, ul_hex("06 0e 2b 34 04 01 01 01 04 01 01 01 01 02 00 00")),
        ul_item(0x321a, ul_hex("06 0e 2b 34 04 01 01 01 04 01 01 01 02 02 00 00")),
        u32_item(0x8001, 50000000),  // BitRate
        u16_item(0x8002, 15),        // MaxGOP
        u16_item(0x8003, 2),         // BPictureCount
        u8_item(0x8004, 1),          // ClosedGOP
        u8_item(0x8005, 0x82),       // ProfileAndLevel
    };
    layout.primer_entries = {
        {0x3301, ul_hex("06 0e 2b 34 01 01 01 02 04 01 05 03 0a 00 00 00")},
        {0x3302, ul_hex("06 0e 2b 34 01 01 01 01 04 01 05 01 05 00 00 00")},
        {0x3308, ul_hex("06 0e 2b 34 01 01 01 02 04 01 05 01 10 00 00 00")},
        {0x3219, ul_hex("06 0e 2b 34 01 01 01 09 04 01 02 01 01 06 01 00")},
        {0x3210, ul_hex("06 0e 2b 34 01 01 01 02 04 01 02 01 01 01 02 00")},
        {0x321a, ul_hex("06 0e 2b 34 01 01 01 02 04 01 02 01 01 03 01 00")},
        {0x8001, mpeg_item_ul(0x0b)},
        {0x8002, mpeg_item_ul(0x08)},
        {0x8003, mpeg_item_ul(0x09)},
        {0x8004, mpeg_item_ul(0x06)},
        {0x8005, mpeg_item_ul(0x0a)},
    };
    return layout;
}

TEST(StreamDetails, TracksColourSamplingBitRateAndGop) {
    temp_file file;
    file.write(fb::build(described_file()));
    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();

    mxfdmux_stream_details d{};
    ASSERT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), &d, 0), 0) << fx.messages.all();
    EXPECT_EQ(+d.track_id, 1u);
    EXPECT_EQ(+d.track_number, fb::mpeg_picture_track_number);
    EXPECT_EQ(bytes_of(d.track_name, d.track_name_length), utf16be("V1"));
    EXPECT_EQ(+d.material_track_id, 2u);
    EXPECT_EQ(bytes_of(d.material_track_name, d.material_track_name_length), utf16be("Main picture"));
    EXPECT_EQ(+d.colour_primaries, 1u);
    EXPECT_EQ(+d.transfer_characteristic, 1u);
    EXPECT_EQ(+d.matrix_coefficients, 1u);
    EXPECT_EQ(+d.component_depth, 10u);
    EXPECT_EQ(+d.horizontal_subsampling, 2u);
    EXPECT_EQ(+d.vertical_subsampling, 1u);
    EXPECT_EQ(+d.bit_rate, 50000000u);
    EXPECT_EQ(+d.max_gop, 15);
    EXPECT_EQ(+d.max_b_pictures, 2);
    EXPECT_EQ(+d.closed_gop, 1);
    EXPECT_EQ(+d.identical_gop, 0xff) << "not given";
    EXPECT_EQ(+d.profile_and_level, 0x82);
    EXPECT_EQ(+d.level, 0);
    for (uint8_t b : d.reserved) EXPECT_EQ(b, 0);

    // A sound stream has tracks only; a material track without a name has none.
    ASSERT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), &d, 1), 0);
    EXPECT_EQ(+d.track_id, 2u);
    EXPECT_EQ(bytes_of(d.track_name, d.track_name_length), utf16be("A1"));
    EXPECT_EQ(+d.material_track_id, 3u);
    EXPECT_TRUE(d.material_track_name == nullptr);
    EXPECT_EQ(+d.material_track_name_length, 0u);
    EXPECT_EQ(+d.colour_primaries, 0u);
    EXPECT_EQ(+d.component_depth, 0u);
    EXPECT_EQ(+d.bit_rate, 0u);
    EXPECT_EQ(+d.closed_gop, 0xff);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// Without the items, a picture stream's colour is unspecified (2) and the
// rest not given; the stream set-up reads the same as before.
TEST(StreamDetails, AnUndescribedPictureStream) {
    temp_file file;
    file.write(fb::build(fb::op1a_picture_and_sound()));
    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
    mxfdmux_stream_details d{};
    ASSERT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), &d, 0), 0);
    EXPECT_EQ(+d.track_id, 1u);
    EXPECT_TRUE(d.track_name == nullptr);
    EXPECT_EQ(+d.colour_primaries, 2u);
    EXPECT_EQ(+d.transfer_characteristic, 2u);
    EXPECT_EQ(+d.matrix_coefficients, 2u);
    EXPECT_EQ(+d.component_depth, 0u);
    EXPECT_EQ(+d.max_gop, 0);
    EXPECT_EQ(+d.closed_gop, 0xff);
    EXPECT_EQ(+d.identical_gop, 0xff);

    // The format of the described file is that of the plain one.
    temp_file described;
    described.write(fb::build(described_file()));
    library_fixture fx2;
    ASSERT_EQ(mxfDemuxOpen(&fx2.inst(), nullptr, described.name().c_str()), 0) << fx2.messages.all();
    for (int32_t n : {0, 1}) {
        mxfdmux_stream_format_tt a{}, b{};
        mxfdmux_stream_info ia{}, ib{};
        ASSERT_EQ(mxfDemuxGetStreamFormat(&fx.inst(), &a, n), 0);
        ASSERT_EQ(mxfDemuxGetStreamFormat(&fx2.inst(), &b, n), 0);
        ASSERT_EQ(mxfDemuxGetStreamInfo(&fx.inst(), &ia, n), 0);
        ASSERT_EQ(mxfDemuxGetStreamInfo(&fx2.inst(), &ib, n), 0);
        EXPECT_EQ(+a.stream_type, +b.stream_type);
        EXPECT_EQ(+a.duration, +b.duration);
        EXPECT_EQ(+a.picture_coding, +b.picture_coding);
        EXPECT_EQ(+ia.width, +ib.width);
        EXPECT_EQ(+ia.height, +ib.height);
        EXPECT_EQ(+ia.stream_kind, +ib.stream_kind);
    }
}

TEST(Identification, TheWritingApplication) {
    temp_file file;
    file.write(fb::build(fb::op1a_picture_and_sound()));
    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
    mxfdmux_identification id{};
    ASSERT_EQ(mxfDemuxGetIdentification(&fx.inst(), &id), 0);
    EXPECT_EQ(bytes_of(id.company_name, id.company_name_length), utf16be("vx tests"));
    EXPECT_EQ(bytes_of(id.product_name, id.product_name_length), utf16be("mxf_file_builder"));
    EXPECT_EQ(bytes_of(id.version_string, id.version_string_length), utf16be("1"));
    for (uint8_t b : id.product_uid) EXPECT_EQ(b, 0);
}

// A file ffmpeg wrote: its MPEG-2 descriptor and its Identification.
TEST(StreamDetails, TheSampleWrittenByFfmpeg) {
    const std::filesystem::path sample = std::filesystem::path(__FILE__).parent_path() / "../../samples/sample.mxf";
    std::error_code ec;
    if (!std::filesystem::exists(sample, ec)) GTEST_SKIP() << "no " << sample;
    library_fixture fx;
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, sample.string().c_str()), 0) << fx.messages.all();
    mxfdmux_stream_details d{};
    ASSERT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), &d, 0), 0);
    EXPECT_EQ(+d.track_id, 2u);
    EXPECT_EQ(+d.material_track_id, 2u);
    EXPECT_EQ(+d.component_depth, 8u);
    EXPECT_EQ(+d.horizontal_subsampling, 2u);
    EXPECT_EQ(+d.vertical_subsampling, 2u);
    EXPECT_EQ(+d.bit_rate, 800000u);  // ffmpeg's -b:v of samples/make_sample.sh
    EXPECT_EQ(+d.max_gop, 12);
    EXPECT_EQ(+d.closed_gop, 0);
    mxfdmux_identification id{};
    ASSERT_EQ(mxfDemuxGetIdentification(&fx.inst(), &id), 0);
    // The item's bytes as written, ffmpeg's terminating zero included.
    EXPECT_EQ(bytes_of(id.company_name, id.company_name_length), utf16be("FFmpeg") + std::string(2, '\0'));
}

TEST(StreamDetails, ArgumentsAndState) {
    library_fixture fx;
    mxfdmux_stream_details d{};
    mxfdmux_identification id{};
    EXPECT_EQ(mxfDemuxGetStreamDetails(nullptr, &d, 0), 1);
    EXPECT_EQ(mxfDemuxGetIdentification(nullptr, &id), 1);
    EXPECT_TRUE(fx.messages.errors.empty());
    EXPECT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), nullptr, 0), 1);
    EXPECT_EQ(mxfDemuxGetIdentification(&fx.inst(), nullptr), 1);
    EXPECT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), &d, 0), 1);
    EXPECT_EQ(mxfDemuxGetIdentification(&fx.inst(), &id), 1);
    EXPECT_EQ(fx.messages.errors, (std::vector<std::string>{
                                      "mxfDemuxGetStreamDetails - Invalid mxfdmux_stream_details parameter",
                                      "mxfDemuxGetIdentification - Invalid mxfdmux_identification parameter",
                                      "mxfDemuxGetStreamDetails - A file is not open",
                                      "mxfDemuxGetIdentification - A file is not open",
                                  }));
    temp_file file;
    file.write(fb::build(fb::op1a_picture_and_sound()));
    ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0);
    fx.messages.clear();
    EXPECT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), &d, 2), 1);
    EXPECT_EQ(mxfDemuxGetStreamDetails(&fx.inst(), &d, -1), 1);
    EXPECT_EQ(fx.messages.errors, (std::vector<std::string>{
                                      "mxfDemuxGetStreamDetails - Invalid stream number 2, range is 0 .. 1",
                                      "mxfDemuxGetStreamDetails - Invalid stream number -1, range is 0 .. 1",
                                  }));
}

}  // namespace
}  // namespace mxf::test
