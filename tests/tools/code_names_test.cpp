// The tool's names of the library's codes, checked against the library's own
// tables so that a code the library can give never prints as "unknown", and
// the readable forms of durations, rates and sound.
#include "../../tools/common/code_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/common/readable_text.h"
#include "klv/labels.h"
#include "streams/stream_format.h"
#include "streams/stream_info.h"
#include "streams/stream_record.h"
#include "streams/stream_timing.h"

namespace {

using namespace mxfdemux;

const struct {
    const char* what;
    const code_table* table;
} tables[] = {
    {"operational pattern", &operational_pattern_names},
    {"file kind", &file_kind_names},
    {"stream kind", &stream_kind_names},
    {"stream type", &stream_type_names},
    {"picture coding", &picture_coding_names},
    {"frame rate", &frame_rate_names},
    {"frame layout", &frame_layout_names},
    {"field dominance", &field_dominance_names},
};

TEST(code_names, each_table_lists_a_code_once_and_names_it) {
    for (const auto& t : tables) {
        SCOPED_TRACE(t.what);
        std::set<uint32_t> seen;
        for (uint32_t i = 0; i < t.table->count; ++i) {
            const code_name& row = t.table->rows[i];
            EXPECT_TRUE(seen.insert(row.code).second) << "code " << row.code << " listed twice";
            ASSERT_NE(row.name, nullptr);
            EXPECT_NE(std::string(row.name), "");
            EXPECT_STREQ(name_of(*t.table, row.code), row.name);
        }
        EXPECT_EQ(find_name(*t.table, 0xffffffff), nullptr);
        EXPECT_STREQ(name_of(*t.table, 0xffffffff), "unknown");
    }
}

// Every essence code the library types gives a stream type and a stream kind with names.
TEST(code_names, every_stream_type_and_kind_the_library_gives_is_named) {
    for (uint32_t essence = 0; essence <= 60; ++essence) {
        auto s = std::make_unique<mxf::stream_record>();
        s->essence_code = essence;
        if (mxf::set_stream_type(*s) != 0) continue;
        const uint32_t type = s->format.stream_type;
        SCOPED_TRACE("essence code " + std::to_string(essence) + ", stream type " + std::to_string(type));
        EXPECT_NE(find_name(stream_type_names, type), nullptr);
        EXPECT_NE(find_name(stream_kind_names, mxf::stream_kind_of(type)), nullptr);
    }
}

// Every picture coding code the library gives for the PictureEssenceCoding
// labels of its families (any version byte; bytes 14 and 15 over the ranges
// the families use) has a name.
TEST(code_names, every_picture_coding_the_library_gives_is_named) {
    const mxf::essence_container_flags none{};
    const struct {
        uint8_t version;
        uint32_t w2;  // bytes 8 to 11
    } groups[] = {{0x01, 0x04010202}, {0x03, 0x04010202}, {0x08, 0x04010202}, {0x08, 0x0e064102}, {0x0d, 0x0e150005}};
    // Bytes 12 and 13 of the families: HEVC private labels, MPEG-2, D-10, MPEG-4, AVC, DV, JPEG 2000, ProRes
    // and JPEG XS, with bytes 14 and 15 swept below 80 and 0a; VC-3 by its compression ID in byte 13.
    struct family {
        uint8_t b12, b13;
        unsigned b14_end, b15_end;
    };
    std::vector<family> families;
    for (auto [b12, b13] : std::vector<std::pair<uint8_t, uint8_t>>{{0x00, 0x01},
                                                                    {0x00, 0x02},
                                                                    {0x01, 0x01},
                                                                    {0x01, 0x02},
                                                                    {0x01, 0x03},
                                                                    {0x01, 0x04},
                                                                    {0x01, 0x05},
                                                                    {0x01, 0x20},
                                                                    {0x01, 0x30},
                                                                    {0x01, 0x31},
                                                                    {0x01, 0x32},
                                                                    {0x02, 0x01},
                                                                    {0x02, 0x02},
                                                                    {0x03, 0x01},
                                                                    {0x03, 0x06},
                                                                    {0x03, 0x08}}) {
        families.push_back({b12, b13, 0x80, 0x0a});
    }
    for (unsigned id = 0; id < 0x40; ++id) families.push_back({0x71, uint8_t(id), 1, 1});
    std::set<uint32_t> given;
    for (const auto& g : groups) {
        mxf::mxf_ul label{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, g.version, uint8_t(g.w2 >> 24),
                           uint8_t(g.w2 >> 16), uint8_t(g.w2 >> 8), uint8_t(g.w2)}};
        for (const family& f : families) {
            for (unsigned b14 = 0; b14 < f.b14_end; ++b14) {
                for (unsigned b15 = 0; b15 < f.b15_end; ++b15) {
                    label.bytes[12] = f.b12;
                    label.bytes[13] = f.b13;
                    label.bytes[14] = uint8_t(b14);
                    label.bytes[15] = uint8_t(b15);
                    given.insert(mxf::picture_coding_code(none, label));
                }
            }
        }
    }
    EXPECT_GT(given.size(), 70u);
    for (uint32_t code : given) EXPECT_NE(find_name(picture_coding_names, code), nullptr) << "picture coding " << code;
    EXPECT_NE(find_name(picture_coding_names, 1280), nullptr);  // the short table of private labels
}

// The tool's rates are the library's: each code's fraction gives the code back.
TEST(code_names, frame_rates_are_the_librarys) {
    // 10 to 15 are the rates outside the table that open_all_essence gives; 255 (the stream's own edit rate)
    // has a name but no rate of its own.
    for (uint32_t code = 0; code <= 16; ++code) {
        SCOPED_TRACE("frame rate code " + std::to_string(code));
        frame_rate rate{};
        const bool has_rate = frame_rate_of(code, rate);
        EXPECT_EQ(has_rate, code >= 1 && code <= 15);
        EXPECT_EQ(find_name(frame_rate_names, code) != nullptr, code <= 15);
        if (!has_rate) continue;
        if (code <= 9) {
            EXPECT_EQ(mxf::frame_rate_code_of(int32_t(rate.numerator), int32_t(rate.denominator)), code);
        }
        EXPECT_NEAR(double(rate.numerator) / rate.denominator, mxf::frame_rate_of_code(uint8_t(code)), 1e-9);
        EXPECT_EQ(rate.timecode_base, (rate.numerator + rate.denominator - 1) / rate.denominator);
    }
    frame_rate rate{};
    EXPECT_FALSE(frame_rate_of(255, rate));
    EXPECT_NE(find_name(frame_rate_names, 255), nullptr);
}

TEST(readable_text, durations_as_timecode_and_seconds) {
    const struct {
        int64_t units;
        uint32_t code;
        bool drop_frame;
        std::string text;
    } cases[] = {
        {25, 3, false, "25 edit units (00:00:01:00, 1.000 s)"},
        {1, 2, false, "1 edit unit (00:00:00:01, 0.042 s)"},
        {0, 3, false, "0 edit units (00:00:00:00, 0.000 s)"},
        {90000, 3, false, "90000 edit units (01:00:00:00, 3600.000 s)"},
        {2160000, 3, false, "2160000 edit units (24:00:00:00, 86400.000 s)"},  // no wrap at 24 hours
        // 29.97 drop-frame: the labels 00 and 01 are left out at each minute but every tenth.
        {1799, 4, true, "1799 edit units (00:00:59;29, 60.027 s)"},
        {1800, 4, true, "1800 edit units (00:01:00;02, 60.060 s)"},
        {17982, 4, true, "17982 edit units (00:10:00;00, 599.999 s)"},
        {107892, 4, true, "107892 edit units (01:00:00;00, 3599.996 s)"},
        {1800, 4, false, "1800 edit units (00:01:00:00, 60.060 s)"},
        // 59.94 drops four labels.
        {3600, 7, true, "3600 edit units (00:01:00;04, 60.060 s)"},
        // Drop-frame applies only at 29.97 and 59.94.
        {1800, 5, true, "1800 edit units (00:01:00:00, 60.000 s)"},
        {48, 1, false, "48 edit units (00:00:02:00, 2.002 s)"},
        // No rate: the count alone; a negative count is unknown.
        {25, 0, false, "25 edit units"},
        {-1, 3, false, "unknown (-1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(duration_text(c.units, c.code, c.drop_frame), c.text) << c.units << " at code " << c.code;
    }
    // The largest count a file can hold is still printed, without overflow.
    EXPECT_EQ(duration_seconds(int64_t(1) << 50, 4), "37567526891648.887 s");
    EXPECT_FALSE(duration_seconds(INT64_MAX, 3).empty());
    EXPECT_FALSE(duration_seconds(INT64_MAX, 4).empty());
    EXPECT_FALSE(duration_timecode(INT64_MAX, 4, true).empty());
}

TEST(readable_text, rates_and_sound) {
    EXPECT_EQ(frame_rate_text(3, false), "25 fps");
    EXPECT_EQ(frame_rate_text(4, false), "29.97 fps");
    EXPECT_EQ(frame_rate_text(4, true), "29.97 fps DF");
    EXPECT_EQ(frame_rate_text(7, true), "59.94 fps DF");
    EXPECT_EQ(frame_rate_text(3, true), "25 fps");
    EXPECT_EQ(frame_rate_text(1, true), "23.976 fps");
    EXPECT_EQ(frame_rate_text(0, false), "not recognised");
    EXPECT_EQ(frame_rate_text(42, false), "unknown");

    EXPECT_EQ(sound_text(48000, 24, 2), "48 kHz, 24-bit, 2 channels");
    EXPECT_EQ(sound_text(44100, 16, 1), "44.1 kHz, 16-bit, 1 channel");
    EXPECT_EQ(sound_text(22050, 8, 6), "22.05 kHz, 8-bit, 6 channels");
    EXPECT_EQ(sound_text(48000, 0, 2), "48 kHz, 2 channels");  // MPEG audio has no sample width
    EXPECT_EQ(sample_rate_text(96000), "96 kHz");
    EXPECT_EQ(sample_rate_text(8), "0.008 kHz");
    EXPECT_EQ(sample_rate_text(0), "0 Hz");
}

}  // namespace
