// Stream probing at the end of an open: the decoder configuration each
// picture and compressed sound stream gets in its format record, found in
// its first units or built in, and the fixed configurations of sound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "streams/stream_record.h"

namespace mxf::test {
namespace {

constexpr uint32_t picture_track = fb::mpeg_picture_track_number;
constexpr uint32_t sound_track = fb::wave_track_number;

bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes first_bytes(bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// Values without any 00 00 01 in them.
bytes filler(std::size_t size, uint8_t first) { return numbered_value(size, first); }

const bytes sequence_header = hex_bytes("00 00 01 b3 16 00 f0 15 ff ff e0 18");
const bytes sequence_extension = hex_bytes("00 00 01 b5 14 8a 00 01 00 00");
const bytes picture_start = hex_bytes("00 00 01 00");
const bytes gop_start = hex_bytes("00 00 01 b8 00 08 00 40");
// An AVC sequence and picture parameter set with 4-byte start codes, then a
// slice.
const bytes avc_sps = hex_bytes("00 00 00 01 67 64 00 28 ac d9 40 78");
const bytes avc_pps = hex_bytes("00 00 00 01 68 eb e3 cb");
const bytes avc_slice = hex_bytes("00 00 00 01 65 88 84 00");

// AVC-Intra 100 1080 (picture coding 769).
const ul avc_intra_769 = ul_hex("06 0e 2b 34 04 01 01 0a 04 01 02 02 01 32 21 01");
const ul vc3_coding = ul_hex("06 0e 2b 34 04 01 01 0a 04 01 02 02 71 01 00 00");
const ul big_endian_pcm = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 03 01 01 04 01 00");

struct probe_case {
    const char* name;
    fb::track_kind kind;
    fb::descriptor descriptor;
    std::vector<bytes> units;
    uint32_t stream_type;
    bytes config;  // empty: none
};

void PrintTo(const probe_case& c, std::ostream* os) { *os << c.name; }

fb::descriptor picture_of(const ul& container, const ul& coding, uint8_t frame_layout = 0) {
    fb::descriptor d = fb::picture(container, 1, keys::cdci_descriptor);
    d.picture_coding = coding;
    d.frame_layout = frame_layout;
    return d;
}
fb::descriptor sound_of(const ul& container, const ul& key = keys::wave_descriptor) {
    return fb::sound(container, 1, key);
}

const probe_case probe_cases[] = {
    // The sequence header with its extension, to the start code after it.
    {"mpeg2_header_and_extension",
     fb::track_kind::picture,
     fb::picture(labels::mpeg_es_frame, 1),
     {joined({sequence_header, sequence_extension, gop_start, picture_start, filler(100, 1)}),
      joined({picture_start, filler(100, 2)})},
     3,
     joined({sequence_header, sequence_extension})},
    {"mpeg2_header_without_extension",
     fb::track_kind::picture,
     fb::picture(labels::mpeg_es_frame, 1),
     {joined({sequence_header, picture_start, filler(100, 1)})},
     3,
     sequence_header},
    {"mpeg2_header_in_a_later_unit",
     fb::track_kind::picture,
     fb::picture(labels::mpeg_es_frame, 1),
     {joined({picture_start, filler(100, 1)}), joined({picture_start, filler(80, 2)}),
      joined({filler(7, 3), sequence_header, sequence_extension, picture_start, filler(60, 3)})},
     3,
     joined({sequence_header, sequence_extension})},
    {"mpeg2_without_any",
     fb::track_kind::picture,
     fb::picture(labels::mpeg_es_frame, 1),
     {joined({picture_start, filler(100, 1)}), joined({picture_start, filler(100, 2)})},
     3,
     {}},
    {"avc_parameter_sets",
     fb::track_kind::picture,
     picture_of(labels::avc_frame, avc_intra_769),
     {joined({avc_sps, avc_pps, avc_slice, filler(50, 1)})},
     10,
     joined({avc_sps, avc_pps})},
    // Intra AVC without parameter sets: the built-in SPS and PPS of the
    // coding and scan.
    {"avc_intra_769_progressive",
     fb::track_kind::picture,
     picture_of(labels::avc_frame, avc_intra_769, 0),
     {joined({avc_slice, filler(50, 1)}), joined({avc_slice, filler(50, 2)})},
     10,
     hex_bytes("00 00 00 01 67 6e 10 28 a6 d4 20 32 33 0c 71 18 88 62 10 19 19 86 38 8c 44 30 21 02 56 4e 6f 37 "
               "cd f9 bf 81 6b f3 7c de 6e 6c d3 3c 05 a0 22 7e 5f fc 00 0c 00 13 8c 04 04 05 00 00 03 00 01 00 "
               "00 03 00 32 84 00 00 00 00 00 00 01 68 ee 31 12 11")},
    {"avc_intra_769_interlaced",
     fb::track_kind::picture,
     picture_of(labels::avc_frame, avc_intra_769, 1),
     {joined({avc_slice, filler(50, 1)})},
     10,
     hex_bytes("00 00 00 01 67 6e 10 28 a6 d4 20 32 33 0c 71 18 88 62 10 19 19 86 38 8c 44 30 21 02 56 4e 6e 61 "
               "87 3e 73 4d 98 0c 03 06 9c 0b 73 e6 c0 b5 18 63 0d 39 e0 5b 02 d4 c6 19 1a 79 8c 32 34 24 f0 16 "
               "81 13 f7 ff 80 02 00 01 f1 80 80 80 a0 00 00 03 00 20 00 00 06 50 80 00 00 00 00 01 68 ee 31 12 "
               "11")},
    // Parameter sets that are not in the first unit: the first bytes of the
    // first unit and of the second (up to 15,360 of each) are searched
    // together, for intra-only streams too, before a built-in configuration
    // is taken.
    {"avc_intra_parameter_sets_in_the_second_unit",
     fb::track_kind::picture,
     picture_of(labels::avc_frame, avc_intra_769, 0),
     {joined({avc_slice, filler(50, 1)}), joined({avc_sps, avc_pps, avc_slice, filler(50, 2)})},
     10,
     joined({avc_sps, avc_pps})},
    {"avc_second_unit_after_a_first_of_15360_bytes",
     fb::track_kind::picture,
     picture_of(labels::avc_frame, avc_intra_769, 0),
     {joined({avc_slice, filler(15360, 1)}), joined({avc_sps, avc_pps, avc_slice, filler(50, 2)})},
     10,
     joined({avc_sps, avc_pps})},
    // The first unit is searched whole, beyond its first 15,360 bytes.
    {"avc_parameter_sets_late_in_a_long_first_unit",
     fb::track_kind::picture,
     picture_of(labels::avc_frame, avc_intra_769, 0),
     {joined({avc_slice, filler(20000, 1), avc_sps, avc_pps, avc_slice, filler(50, 1)}),
      joined({avc_slice, filler(50, 2)})},
     10,
     joined({avc_sps, avc_pps})},
    // A sequence parameter set that ends the first unit, its picture
    // parameter set leading the second.
    {"avc_parameter_sets_split_over_two_units",
     fb::track_kind::picture,
     picture_of(labels::avc_frame, avc_intra_769, 0),
     {joined({avc_slice, filler(100, 1), avc_sps}), joined({avc_pps, avc_slice, filler(50, 2)})},
     10,
     joined({avc_sps, avc_pps})},
    // A VC-3 frame header is the first 640 bytes of a frame: a shorter
    // first unit cannot hold it.
    {"vc3_after_a_short_unit",
     fb::track_kind::picture,
     picture_of(labels::vc3_frame, vc3_coding),
     {filler(300, 1), filler(639, 2), filler(700, 3)},
     30,
     first_bytes(filler(700, 3), 640)},
    // DV: one unit is read, nothing is kept.
    {"dv_none",
     fb::track_kind::picture,
     picture_of(labels::dv_iec_625_frame, labels::dv_iec_625_frame),
     {filler(200, 1), joined({sequence_header, filler(20, 2)})},
     20,
     {}},
    {"d10_aes3",
     fb::track_kind::sound,
     sound_of(labels::d10_625_50, keys::aes3_descriptor),
     {filler(4 + 32 * 4, 1)},
     213,
     hex_bytes("00 00 00 06")},
    {"aes3",
     fb::track_kind::sound,
     sound_of(labels::aes3_frame, keys::aes3_descriptor),
     {filler(24, 1)},
     212,
     hex_bytes("00 00 00 04")},
    {"bwf", fb::track_kind::sound, sound_of(labels::bwf_frame), {filler(24, 1)}, 201, hex_bytes("00 00 00 04")},
    {"big_endian_pcm", fb::track_kind::sound, sound_of(big_endian_pcm), {filler(24, 1)}, 240, hex_bytes("00 00 00 06")},
};

class Probing : public ::testing::TestWithParam<probe_case> {};

TEST_P(Probing, TheFormatRecordCarriesTheConfiguration) {
    const probe_case& c = GetParam();
    const uint32_t track = c.kind == fb::track_kind::picture ? picture_track : sound_track;
    opened_file f(fb::build(one_track_layout(c.kind, track, c.descriptor, elements_of(track, c.units))));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
    const mxfdmux_stream_format_tt format = f.format(0);
    const uint32_t type = format.stream_type;
    ASSERT_EQ(type, c.stream_type);
    const uint16_t length = format.decoder_config_length;
    const uint8_t* config = format.decoder_config;
    EXPECT_EQ(length, c.config.size());
    if (c.config.empty()) {
        EXPECT_EQ(config, nullptr);
    } else {
        ASSERT_NE(config, nullptr);
        EXPECT_EQ(bytes(config, config + length), c.config);
    }
    // Probing leaves nothing attached: the first push starts at unit 0.
    recording_bufstream sink;
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(f.push_to_end(p).back(), 0);
    std::vector<bytes> expected = c.units;
    // D-10 AES3 units go out without their 4 header bytes.
    if (c.stream_type == 213) {
        for (bytes& u : expected) u.erase(u.begin(), u.begin() + 4);
    }
    EXPECT_EQ(sink.units(), expected);
}

INSTANTIATE_TEST_SUITE_P(Open, Probing, ::testing::ValuesIn(probe_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mxf::test

namespace mxf::test {
namespace {

// Long-GOP AVC (its index reorders the pictures) whose first unit is 15,360
// bytes or more and carries no parameter sets: they are found at the start
// of the second unit, which the search of the two units together reaches.
TEST(ProbingLongGop, ParameterSetsOnlyInTheSecondUnitAfterALongFirst) {
    const std::vector<bytes> values = {joined({avc_slice, filler(16000, 1)}),
                                       joined({avc_sps, avc_pps, avc_slice, filler(50, 2)}),
                                       joined({avc_slice, filler(60, 3)})};
    index_table_segment segment;
    segment.delta_entries = {{-1, 0, 0}};  // the pictures are reordered
    segment.index_duration = int64_t(values.size());
    const int8_t temporal_offsets[] = {0, 1, -1};
    uint64_t offset = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        segment.index_entries.push_back(
            {temporal_offsets[k], int8_t(-int(k)), uint8_t(k == 0 ? 0xc0 : 0x22), offset, {}, {}});
        offset += 16 + length_field_size(values[k].size()) + values[k].size();
    }
    opened_file f(
        fb::build(one_track_layout(fb::track_kind::picture, picture_track, picture_of(labels::avc_frame, avc_intra_769),
                                   elements_of(picture_track, values), segment)));
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    ASSERT_TRUE(f.inst().streams[0]->index.reordered);
    const mxfdmux_stream_format_tt format = f.format(0);
    // Packed record fields are read by value.
    const uint16_t length = format.decoder_config_length;
    const uint8_t* config = format.decoder_config;
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(bytes(config, config + length), joined({avc_sps, avc_pps}));
}

}  // namespace
}  // namespace mxf::test
