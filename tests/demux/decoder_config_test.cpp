// Decoder configurations in essence units: where each stream type's
// configuration starts and ends, the checks for a unit's own configuration,
// and the configurations the library supplies for intra AVC and sound.
#include "demux/decoder_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace mxf::test {
namespace {

using bytes = std::vector<uint8_t>;

// Bytes put together from parts, so that a case reads as its NAL units or
// start codes.
bytes join(std::initializer_list<bytes> parts) {
    // The parts are laid end to end with nothing between them, so every expected offset is the sum
    // of the sizes before it, and zero bytes at the end of one part run into the start code of the
    // next.
    bytes b;
    for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The outcome of one search. The second number is a length and not an end: {true, 6, 18} covers
// bytes 6 to 23 and prints as [6, +18).
struct found {
    bool ok;
    std::size_t start, length;
    // Two failed searches are equal whatever their start and length hold; the offsets count only
    // when both succeeded.
    bool operator==(const found& o) const { return ok == o.ok && (!ok || (start == o.start && length == o.length)); }
};
// GoogleTest picks this operator up for its failure messages, so a mismatch reads as two ranges
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const found& f) {
    return f.ok ? os << "[" << f.start << ", +" << f.length << ")" : os << "none";
}

// Wraps the two output references of find_decoder_config into one value, so that a case can be
// checked with a single comparison.
found find(uint32_t type, const bytes& b) {
    found f{false, 0, 0};
    f.ok = find_decoder_config(type, b.data(), b.size(), f.start, f.length);
    return f;
}

constexpr found none{false, 0, 0};
found at(std::size_t start, std::size_t length) { return {true, start, length}; }

struct config_case {
    const char* what;
    uint32_t stream_type;
    bytes unit;
    found expected;
};

// A failed case does not stop the loop: the expectation is non-fatal and the trace names the case,
// so one run shows every row that is wrong.
void check(const std::vector<config_case>& cases) {
    for (const config_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(find(c.stream_type, c.unit), c.expected);
    }
}

// ---- MPEG-2 video ----------------------------------------------------------------------------------------------

const bytes sequence_header = {0x00, 0x00, 0x01, 0xB3, 0x2D, 0x02, 0x40, 0x33, 0x24, 0x9F, 0x23, 0x81};  // 12
const bytes sequence_extension = {0x00, 0x00, 0x01, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};           // 10
// Carries the same B5 start code as the sequence extension; in MPEG-2 the upper four bits of the
// next byte tell them apart, 1 there and 2 here.
const bytes display_extension = {0x00, 0x00, 0x01, 0xB5, 0x23, 0x05, 0x05, 0x05, 0x16, 0x84};            // 10
const bytes gop_header = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00};                               // 8
const bytes picture_header = {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F, 0xFF, 0xF8};                           // 8

// The offsets follow from the sizes noted beside the constants: header and extension give 12 + 10
// = 22, and a picture header plus two stray bytes put the start at 8 + 2 = 10. A second extension
// ends the configuration just as a GOP header does, which is why the display extension is not
// counted in the 22.
TEST(DecoderConfig, Mpeg2SequenceHeaderAndItsExtension) {
    check({
        {"header and extension, up to the GOP header", 3,
         join({sequence_header, sequence_extension, gop_header, picture_header}), at(0, 22)},
        {"header alone, up to the GOP header", 3, join({sequence_header, gop_header, picture_header}), at(0, 12)},
        {"only the first extension", 3, join({sequence_header, sequence_extension, display_extension, gop_header}),
         at(0, 22)},
        {"after other bytes", 3, join({picture_header, {0xAA, 0xBB}, sequence_header, sequence_extension, gop_header}),
         at(10, 22)},
        // Nothing follows: the configuration is the rest of the unit.
        {"header at the end", 3, join({picture_header, sequence_header}), at(8, 12)},
        {"extension at the end", 3, join({sequence_header, sequence_extension}), at(0, 22)},
        {"no sequence header", 3, join({gop_header, picture_header}), none},
        {"a B3 code byte without its prefix", 3, bytes{0x00, 0x01, 0xB3, 0x00, 0x00, 0x00}, none},
    });
}

// ---- MPEG-4 visual ---------------------------------------------------------------------------------------------

const bytes visual_object_sequence = {0x00, 0x00, 0x01, 0xB0, 0xF5};                // 5
const bytes visual_object = {0x00, 0x00, 0x01, 0xB5, 0x09};                         // 5
// The same four bytes open a picture header in the MPEG-2 cases above, so what a start code means
// depends on the stream type passed along with the unit.
const bytes video_object = {0x00, 0x00, 0x01, 0x00};                                // 4
const bytes video_object_layer = {0x00, 0x00, 0x01, 0x20, 0x00, 0x84, 0x5D, 0x4C};  // 8
const bytes vop = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x60};                             // 6

// The search may start at any of three headers (codes B0, 00 and 20 here) and runs to the next
// VOP. All four headers make 5 + 5 + 4 + 8 = 22 bytes; a leading VOP of 6 bytes is passed over, so
// the 5-byte header after it is found at 6. The code 30 lies just past the last one that may start
// a configuration.
TEST(DecoderConfig, Mpeg4VisualHeadersUpToTheFirstVop) {
    check({
        {"from the visual object sequence", 4,
         join({visual_object_sequence, visual_object, video_object, video_object_layer, vop}), at(0, 22)},
        {"from a video object", 4, join({{0x12}, video_object, video_object_layer, vop}), at(1, 12)},
        {"from a video object layer", 4, join({video_object_layer, vop}), at(0, 8)},
        {"a VOP before the headers", 4, join({vop, visual_object_sequence, vop}), at(6, 5)},
        {"no VOP: to the end", 4, join({visual_object_sequence, video_object_layer}), at(0, 13)},
        {"codes above 2F do not start it", 4, join({{0x00, 0x00, 0x01, 0x30}, vop}), none},
        {"only VOPs", 4, join({vop, vop}), none},
    });
}

// ---- AVC -------------------------------------------------------------------------------------------------------

bytes nal4(std::initializer_list<uint8_t> payload) { return join({{0x00, 0x00, 0x00, 0x01}, bytes(payload)}); }
// Only the length of the start code differs from nal4, which moves every later offset by one byte
// per unit.
bytes nal3(std::initializer_list<uint8_t> payload) { return join({{0x00, 0x00, 0x01}, bytes(payload)}); }

// The range runs from the start code of the SPS to the last byte of the PPS. With the 6-byte
// delimiter in front, that is start 6 and length 10 + 8 = 18; an SEI of 8 bytes in between makes
// it 26. The NAL type is the low five bits of the header byte, so 0x67 and 0x27 are both type 7,
// and 0x68 and 0x28 both type 8.
TEST(DecoderConfig, AvcParameterSets) {
    const bytes aud = nal4({0x09, 0x10});
    const bytes sps = nal4({0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9});  // 10
    const bytes pps = nal4({0x68, 0xEB, 0xE3, 0xCB});              // 8
    const bytes sei = nal4({0x06, 0x05, 0x01, 0x80});              // 8
    const bytes idr = nal4({0x65, 0x88, 0x84, 0x00});
    check({
        // The zero byte of the SPS's start code is part of it; the next
        // start code's is not.
        {"4-byte start codes", 10, join({aud, sps, pps, idr}), at(6, 18)},
        {"3-byte start codes", 10, join({nal3({0x67, 0x42, 0x00}), nal3({0x68, 0xCE}), nal3({0x65, 0x88})}), at(0, 11)},
        {"an SEI between them belongs to it", 10, join({sps, sei, pps, idr}), at(0, 26)},
        {"trailing zero bytes after the PPS are left out", 10, join({sps, pps, {0x00, 0x00}, idr}), at(0, 18)},
        {"PPS at the end", 10, join({aud, sps, pps}), at(6, 18)},
        {"nal_ref_idc does not matter", 10, join({nal3({0x27, 0x42}), nal3({0x28, 0xCE}), idr}), at(0, 10)},
        {"SPS without PPS", 10, join({sps, idr}), none},
        {"PPS before the SPS only", 10, join({pps, sps, idr}), none},
        {"no parameter sets", 10, join({aud, idr}), none},
    });
}

// ---- HEVC ------------------------------------------------------------------------------------------------------

// A two-byte HEVC NAL unit header of type t, then one payload byte.
bytes hevc_nal(uint8_t type) { return nal4({uint8_t(type << 1), 0x01, 0xAB}); }

// Each unit from hevc_nal is 4 + 2 + 1 = 7 bytes, so three parameter sets make 21 and a delimiter
// in front makes 28. A delimiter may start the configuration but an SEI may not: the leading one
// is skipped, giving start 7, and the one after the PPS is not counted.
TEST(DecoderConfig, HevcParameterSets) {
    const bytes vps = hevc_nal(32), sps = hevc_nal(33), pps = hevc_nal(34), aud = hevc_nal(35), idr = hevc_nal(19),
                sei = hevc_nal(39);
    check({
        {"VPS, SPS, PPS", 13, join({vps, sps, pps, idr}), at(0, 21)},
        {"from the access unit delimiter", 13, join({aud, vps, sps, pps, idr}), at(0, 28)},
        {"after a prefix SEI", 13, join({sei, vps, sps, pps, sei, idr}), at(7, 21)},
        {"PPS at the end", 13, join({vps, sps, pps}), at(0, 21)},
        {"no VPS or delimiter", 13, join({sps, pps, idr}), none},
        {"no PPS", 13, join({vps, sps, idr}), none},
    });
}

// ---- Fixed-size headers ----------------------------------------------------------------------------------------

TEST(DecoderConfig, FixedSizeHeaders) {
    // These types are decided by size alone: the first 640 bytes for VC-3 and the first 4 for MPEG
    // audio, with a unit one byte shorter giving nothing. The remaining rows use units long enough
    // for either, so their refusal comes from the type and not from the length.
    check({
        {"VC-3 frame of 640 bytes", 30, bytes(640, 0x5A), at(0, 640)},
        {"VC-3 frame of more", 30, bytes(5000, 0x5A), at(0, 640)},
        {"VC-3 unit too short", 30, bytes(639, 0x5A), none},
        {"MPEG audio", 131, bytes{0xFF, 0xFD, 0x94, 0x04, 0x11}, at(0, 4)},
        {"MPEG audio of 4 bytes", 132, bytes{0xFF, 0xFD, 0x94, 0x04}, at(0, 4)},
        {"MPEG audio too short", 131, bytes{0xFF, 0xFD, 0x94}, none},
        {"DV has no configuration to find", 20, bytes(1000, 0), none},
        {"JPEG 2000 neither", 25, bytes(1000, 0), none},
        {"nor sound", 212, bytes(1000, 0), none},
    });
}

// ---- Bounds ----------------------------------------------------------------------------------------------------

// Every search over every prefix of units that hold configurations, each in
// a heap block of exactly its size, so that a read past the end is caught
// by the sanitizer build; a configuration found lies within the bytes.
TEST(DecoderConfig, SearchesStayWithinTheBytes) {
    // The short units cut start codes and headers at every possible byte. The 700 zero bytes are a
    // long run that never becomes a start code, and they also cross the 640-byte limit of VC-3.
    const std::vector<bytes> units = {
        join({sequence_header, sequence_extension, gop_header}),
        join({visual_object_sequence, video_object_layer, vop}),
        join({nal4({0x67, 0x42}), nal4({0x68, 0xCE}), nal4({0x65})}),
        join({hevc_nal(32), hevc_nal(34), hevc_nal(19)}),
        bytes(700, 0x00),
        bytes{0x00, 0x00, 0x01},
        bytes{0x00, 0x00, 0x00, 0x01},
    };
    // Types without a search are included too, and each type meets units made for the others.
    const uint32_t types[] = {3, 4, 10, 13, 20, 25, 30, 131, 132, 201, 0};
    for (const bytes& unit : units) {
        // The upper bound is inclusive, so both the empty prefix and the whole unit are tried.
        for (std::size_t n = 0; n <= unit.size(); ++n) {
            // The empty prefix gets a block of one byte; the searches are still told that its size
            // is 0.
            std::unique_ptr<uint8_t[]> block(new uint8_t[n == 0 ? 1 : n]);
            if (n > 0) std::memcpy(block.get(), unit.data(), n);
            for (uint32_t type : types) {
                SCOPED_TRACE(::testing::Message() << "type " << type << ", " << n << " bytes");
                std::size_t start = 0, length = 0;
                if (find_decoder_config(type, block.get(), n, start, length)) {
                    EXPECT_LE(start, n);
                    // This relies on the check of start before it: the subtraction is unsigned, so
                    // a start beyond n would wrap to a huge limit and let any length pass.
                    // Comparing this way also avoids a sum of start and length that could
                    // overflow.
                    EXPECT_LE(length, n - start);
                    // Success means that there is something to copy; an empty configuration has to
                    // be reported as not found.
                    EXPECT_GT(length, 0u);
                }
                // The answer is of no interest here, only which bytes are read to reach it.
                has_own_config(type, block.get(), n);
            }
        }
    }
    // Neither 7 is a value the search would produce, so the checks at the end show that a refused
    // call leaves both outputs as they were. A null pointer is refused even though the size given
    // with it is 100.
    std::size_t start = 7, length = 7;
    EXPECT_FALSE(find_decoder_config(3, nullptr, 100, start, length));
    EXPECT_FALSE(has_own_config(10, nullptr, 100));
    EXPECT_EQ(start, 7u);
    EXPECT_EQ(length, 7u);
}

// ---- A unit's own configuration --------------------------------------------------------------------------------

TEST(DecoderConfig, WhetherAUnitBringsItsOwn) {
    const bytes sps = nal4({0x67, 0x42}), pps = nal4({0x68, 0xCE}), idr = nal4({0x65, 0x88});
    struct row {
        const char* what;
        uint32_t stream_type;
        bytes unit;
        bool own;
    };
    // A false answer has two meanings: the unit was checked and lacks a configuration, or its type
    // has no check at all. The MPEG-4 and HEVC rows hold headers and still answer false for the
    // second reason.
    const row rows[] = {
        {"MPEG-2 with a sequence header", 3, join({picture_header, sequence_header, gop_header}), true},
        {"MPEG-2 without", 3, join({gop_header, picture_header}), false},
        {"AVC with SPS and PPS", 10, join({sps, pps, idr}), true},
        {"AVC with an SPS only", 10, join({sps, idr}), false},
        {"AVC with the PPS first", 10, join({pps, sps, idr}), false},
        {"VC-3 of 640 bytes", 30, bytes(640, 0), true},
        {"VC-3 of fewer", 30, bytes(639, 0), false},
        // JPEG 2000 never gets a configuration inserted.
        {"JPEG 2000", 25, bytes(1000, 0), false},
        // Types without a check.
        {"MPEG-4 visual", 4, join({visual_object_sequence, vop}), false},
        {"HEVC", 13, join({hevc_nal(32), hevc_nal(34)}), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(has_own_config(r.stream_type, r.unit.data(), r.unit.size()), r.own);
    }
    // checks_own_config tells the two kinds of false apart. JPEG 2000 (25) counts as checked
    // although its units answer false, while 4 and 13 are not checked although find_decoder_config
    // can search them.
    for (uint32_t type : {3u, 10u, 25u, 30u}) EXPECT_TRUE(checks_own_config(type)) << type;
    for (uint32_t type : {0u, 4u, 13u, 14u, 20u, 131u, 212u}) EXPECT_FALSE(checks_own_config(type)) << type;
}

// ---- Built-in configurations -----------------------------------------------------------------------------------

std::size_t count_start_codes(byte_span s) {
    std::size_t count = 0;
    // Written as i + 3 <= size because size - 3 would wrap for spans shorter than three bytes. A
    // four-byte start code counts once: in 00 00 00 01 only the position of the second zero
    // matches.
    for (std::size_t i = 0; i + 3 <= s.size; ++i) {
        if (s.data[i] == 0 && s.data[i + 1] == 0 && s.data[i + 2] == 1) ++count;
    }
    return count;
}

// Each table is checked twice, by its fixed bytes and by running it through the same search that
// is used on essence units, so the built-in data and the AVC parser have to agree.
TEST(DecoderConfig, BuiltInIntraAvcConfigurations) {
    struct row {
        uint32_t picture_coding_code;
        bool progressive;
        std::size_t size;
        uint8_t profile_idc;  // 110 High 10 Intra (class 50), 122 High 4:2:2 Intra (class 100)
    };
    const row rows[] = {
        {768, true, 81, 110}, {768, false, 81, 110}, {769, true, 81, 110}, {769, false, 97, 110},
        {770, true, 89, 122}, {770, false, 89, 122}, {771, true, 81, 122}, {771, false, 97, 122},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.picture_coding_code << (r.progressive ? " progressive" : " interlaced"));
        const byte_span config = builtin_avc_config(r.picture_coding_code, r.progressive);
        // This check and the one on the size are fatal because the lines below read the first
        // seven bytes directly.
        ASSERT_NE(config.data, nullptr);
        ASSERT_EQ(config.size, r.size);
        // An SPS then a PPS, each after 00 00 00 01, and nothing else.
        EXPECT_EQ(bytes(config.data, config.data + 5), (bytes{0x00, 0x00, 0x00, 0x01, 0x67}));
        // Bytes 0 to 3 are the start code and byte 4 is the SPS header 0x67, so the profile is at
        // 5 and the constraint flags are at 6, with set3 as the fourth bit from the top.
        EXPECT_EQ(config.data[5], r.profile_idc);
        EXPECT_EQ(config.data[6] & 0x10, 0x10) << "constraint_set3_flag: intra";
        EXPECT_EQ(count_start_codes(config), 2u);
        // Starts at 99 so that the 0 expected below must have been written by the search. A range
        // that covers the whole table leaves no room for bytes before the SPS or after the PPS.
        std::size_t start = 99, length = 0;
        ASSERT_TRUE(find_decoder_config(10, config.data, config.size, start, length));
        EXPECT_EQ(start, 0u);
        EXPECT_EQ(length, config.size);
        EXPECT_TRUE(has_own_config(10, config.data, config.size));
    }
    // The two scans of 769 and of 771 differ.
    EXPECT_NE(builtin_avc_config(769, true).data, builtin_avc_config(769, false).data);
    // Addresses are compared, not contents. The pairs for 768 and 770 are not compared, so the
    // test lets their two scans share one table.
    EXPECT_NE(builtin_avc_config(771, true).data, builtin_avc_config(771, false).data);
    // 767 and 772 are the direct neighbours of the supported range 768 to 771. An unknown code has
    // to give a null pointer and a zero size together.
    for (uint32_t code : {0u, 767u, 772u, 773u, 832u, 1024u}) {
        const byte_span none_here = builtin_avc_config(code, true);
        EXPECT_EQ(none_here.data, nullptr) << code;
        EXPECT_EQ(none_here.size, 0u) << code;
    }
}

// The configuration depends on the stream type alone; no unit is passed in. MPEG audio (131) has
// none here, since its four bytes are taken from the unit itself, as FixedSizeHeaders shows.
TEST(DecoderConfig, FixedSoundConfigurations) {
    struct row {
        uint32_t stream_type;
        bytes config;
    };
    const row rows[] = {
        {201, {0x00, 0x00, 0x00, 0x04}},
        {212, {0x00, 0x00, 0x00, 0x04}},
        {241, {0x00, 0x00, 0x00, 0x04}},
        {213, {0x00, 0x00, 0x00, 0x06}},
        {240, {0x00, 0x00, 0x00, 0x06}},
        {131, {}},
        {3, {}},
        {0, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.stream_type);
        const byte_span s = sound_decoder_config(r.stream_type);
        // A null span is turned into an empty vector before comparing, so no range is built from a
        // null pointer. The size is checked separately because a null pointer with a non-zero size
        // would pass this line.
        EXPECT_EQ(s.data ? bytes(s.data, s.data + s.size) : bytes{}, r.config);
        EXPECT_EQ(s.size, r.config.size());
    }
}

}  // namespace
}  // namespace mxf::test
