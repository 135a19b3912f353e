/*
 * Checks how 16-byte labels are turned into an operational pattern code and into essence container
 * flags. Two tables pair labels with expected results, and the tests walk through them one label
 * at a time. The container table has a second use: the flags named in its rows form the list that
 * is checked for stray settings, so its rows decide how much the container tests can see. Further
 * tests pass several labels into one flags object, because its flags and its count build up from
 * call to call.
 */
#include "klv/labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace mxf {
namespace {

// A label written as its four big-endian words, the way the registers print them.
mxf_ul label_of(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    // The words are split by shifting rather than by copying memory, so the result does not depend
    // on the machine's byte order.
    mxf_ul ul{};
    const uint32_t words[4] = {w0, w1, w2, w3};
    // i / 4 picks the word and i % 4 the byte in it, highest first. For i = 7 that is word 1 with
    // a shift of 0, so 0x04010102 puts 02 into byte 7, the version.
    for (unsigned i = 0; i < 16; ++i) ul.bytes[i] = uint8_t(words[i / 4] >> (24 - 8 * (i % 4)));
    return ul;
}

// The first four bytes of every label the classifiers are expected to recognise. The rows for
// another registry designator use a last byte of 35 instead and must find no match.
constexpr uint32_t smpte = 0x060e2b34;

// A generic container label: 06 0e 2b 34 04 01 01 <version> <w2> <w3>.
mxf_ul generic(uint32_t w3, uint8_t version = 0x01, uint32_t w2 = 0x0d010301) {
    // The version fills the empty low byte of the second word, so 0x0a gives 0x0401010a. The last
    // word comes first in the parameter list because nearly every row changes it, while version
    // and third word mostly keep their defaults.
    return label_of(smpte, 0x04010100 | version, w2, w3);
}

// ---- Operational patterns ----

struct op_case {
    const char* what;
    mxf_ul label;
    op_code code;
    // False only for the private pattern and OP1a. An unknown pattern expects true, so a label
    // that is not recognised gets the same answer as the more complex patterns.
    bool needs_reposition;
};

// In the numbered patterns byte 12 gives the digit and byte 13 the letter: 02 03 is OP2c, and a 04
// in either place is unknown. Bytes 14 and 15 may vary for OP1a but are compared for the private
// pattern. A 10 in byte 12 means OP-Atom whether byte 13 is 00, 02 or 03. The version matters
// throughout: OP1a is refused with 02, while OP-Atom is accepted with 01 and 02 but not with 03.
const op_case op_cases[] = {
    {"private pattern", label_of(smpte, 0x04010101, 0x0e060201, 0x40010900), op_private, false},
    {"private pattern compares its qualifier", label_of(smpte, 0x04010101, 0x0e060201, 0x40010901), op_unknown, true},
    {"private pattern compares its version", label_of(smpte, 0x04010102, 0x0e060201, 0x40010900), op_unknown, true},
    {"OP1a, qualifier 09 00", label_of(smpte, 0x04010101, 0x0d010201, 0x01010900), op_1a, false},
    {"OP1a, qualifier 01 00", label_of(smpte, 0x04010101, 0x0d010201, 0x01010100), op_1a, false},
    {"OP1a with version 02", label_of(smpte, 0x04010102, 0x0d010201, 0x01010900), op_unknown, true},
    {"OP1b", label_of(smpte, 0x04010101, 0x0d010201, 0x01020900), op_1b, true},
    {"OP1c", label_of(smpte, 0x04010101, 0x0d010201, 0x01030100), op_1c, true},
    {"OP2a", label_of(smpte, 0x04010101, 0x0d010201, 0x02010900), op_2a, true},
    {"OP2b", label_of(smpte, 0x04010101, 0x0d010201, 0x02021100), op_2b, true},
    {"OP2c", label_of(smpte, 0x04010101, 0x0d010201, 0x02030100), op_2c, true},
    {"OP3a", label_of(smpte, 0x04010101, 0x0d010201, 0x03010900), op_3a, true},
    {"OP3b", label_of(smpte, 0x04010101, 0x0d010201, 0x03020100), op_3b, true},
    {"OP3c", label_of(smpte, 0x04010101, 0x0d010201, 0x03030100), op_3c, true},
    {"OP-Atom, version 2", label_of(smpte, 0x04010102, 0x0d010201, 0x10020000), op_atom, true},
    {"OP-Atom, version 1, byte 13 = 00", label_of(smpte, 0x04010101, 0x0d010201, 0x10000000), op_atom, true},
    {"OP-Atom, version 2, byte 13 = 03", label_of(smpte, 0x04010102, 0x0d010201, 0x10030000), op_atom, true},
    {"OP-Atom with version 03", label_of(smpte, 0x04010103, 0x0d010201, 0x10020000), op_unknown, true},
    {"item complexity 04", label_of(smpte, 0x04010101, 0x0d010201, 0x01040900), op_unknown, true},
    {"package complexity 04", label_of(smpte, 0x04010101, 0x0d010201, 0x04010900), op_unknown, true},
    {"other registry designator", label_of(0x060e2b35, 0x04010101, 0x0d010201, 0x01010900), op_unknown, true},
    {"all zero", label_of(0, 0, 0, 0), op_unknown, true},
};

TEST(identify_operational_pattern, codes_and_reposition_rule) {
    // Every label runs twice, once with the flag starting false and once true. A path that forgot
    // to write the flag would pass one round and fail the other.
    for (const op_case& c : op_cases) {
        SCOPED_TRACE(c.what);
        // The flag is an output: its previous value must not leak into the result.
        for (bool before : {false, true}) {
            bool needs_reposition = before;
            EXPECT_EQ(identify_operational_pattern(c.label, needs_reposition), c.code);
            EXPECT_EQ(needs_reposition, c.needs_reposition);
        }
    }
}

// ---- Essence containers ----

using f = essence_container_flags;
using flag_member = bool essence_container_flags::*;

// The expected flag is a pointer to member, so a row can name a field of the flags structure and
// the tests can read that field from whichever object they hold.
struct ec_case {
    const char* what;
    mxf_ul label;
    flag_member flag;  // null: no flag expected
    // Kept apart from the flag because the two can differ: mappings 0d and 0e are counted although
    // they set no flag.
    uint32_t count;    // 1 recognised, 0 ignored
};

// The last word holds bytes 12 to 15. The MPEG rows sit on the edges of the stream ranges: 00 to
// 3b is video for frame wrapping only, 40 to 5f is audio, and 60 to 6f and 80 to ff are video for
// both wrappings. D-10 is a single numeric range from 02010000 to 0201067f. That is why 05 ff
// belongs to it although ff is above 7f, and 06 80 is the first value outside. Rows with a null
// flag and count 0 are near misses that must change nothing.
const ec_case ec_cases[] = {
    // MPEG elementary streams: byte 14 is the stream, byte 15 the wrapping.
    {"MPEG ES video frame, stream 00", generic(0x02040001), &f::ec_mpeg_es_video_frame, 1},
    {"MPEG ES video frame, stream 3b", generic(0x02043b01), &f::ec_mpeg_es_video_frame, 1},
    {"MPEG ES video frame, stream 60", generic(0x02046001), &f::ec_mpeg_es_video_frame, 1},
    {"MPEG ES video frame, stream 6f", generic(0x02046f01), &f::ec_mpeg_es_video_frame, 1},
    {"MPEG ES video frame, stream 80", generic(0x02048001), &f::ec_mpeg_es_video_frame, 1},
    {"MPEG ES video frame, stream ff", generic(0x0204ff01), &f::ec_mpeg_es_video_frame, 1},
    {"MPEG ES frame, stream 3c", generic(0x02043c01), nullptr, 0},
    {"MPEG ES frame, stream 3f", generic(0x02043f01), nullptr, 0},
    {"MPEG ES frame, stream 70", generic(0x02047001), nullptr, 0},
    {"MPEG ES frame, stream 7f", generic(0x02047f01), nullptr, 0},
    {"MPEG ES video clip, stream 60", generic(0x02046002), &f::ec_mpeg_es_video_clip, 1},
    {"MPEG ES video clip, stream 6f", generic(0x02046f02), &f::ec_mpeg_es_video_clip, 1},
    {"MPEG ES video clip, stream 80", generic(0x02048002), &f::ec_mpeg_es_video_clip, 1},
    {"MPEG ES video clip, stream ff", generic(0x0204ff02), &f::ec_mpeg_es_video_clip, 1},
    {"MPEG ES clip, stream 00", generic(0x02040002), nullptr, 0},
    {"MPEG ES clip, stream 3b", generic(0x02043b02), nullptr, 0},
    {"MPEG ES clip, stream 7f", generic(0x02047f02), nullptr, 0},
    {"MPEG ES audio frame, stream 40", generic(0x02044001), &f::ec_mpeg_es_audio_frame, 1},
    {"MPEG ES audio frame, stream 5f", generic(0x02045f01), &f::ec_mpeg_es_audio_frame, 1},
    {"MPEG ES audio clip, stream 40", generic(0x02044002), &f::ec_mpeg_es_audio_clip, 1},
    {"MPEG ES audio clip, stream 5f", generic(0x02045f02), &f::ec_mpeg_es_audio_clip, 1},
    {"MPEG ES, wrapping 03", generic(0x02046003), nullptr, 0},
    {"MPEG ES 61 07", generic(0x02046107), &f::ec_mpeg_es_61_07, 1},

    // D-10: one range over the whole of bytes 12 to 15.
    {"D-10 lowest", generic(0x02010000), &f::ec_d10, 1},
    {"D-10 50 Mb/s 625 defined template", generic(0x02010101), &f::ec_d10, 1},
    {"D-10 05 ff", generic(0x020105ff), &f::ec_d10, 1},
    {"D-10 highest", generic(0x0201067f), &f::ec_d10, 1},
    {"D-10 06 80", generic(0x02010680), nullptr, 0},
    {"D-10 07 00", generic(0x02010700), nullptr, 0},

    // DV.
    {"DV IEC 525 frame, 01", generic(0x02020101), &f::ec_dv_iec_525_frame, 1},
    {"DV IEC 525 frame, 03", generic(0x02020301), &f::ec_dv_iec_525_frame, 1},
    {"DV IEC 625 frame, 02", generic(0x02020201), &f::ec_dv_iec_625_frame, 1},
    {"DV IEC 625 frame, 04", generic(0x02020401), &f::ec_dv_iec_625_frame, 1},
    {"DV IEC 525 clip, 01", generic(0x02020102), &f::ec_dv_iec_525_clip, 1},
    {"DV IEC 525 clip, 03", generic(0x02020302), &f::ec_dv_iec_525_clip, 1},
    {"DV IEC 625 clip, 02", generic(0x02020202), &f::ec_dv_iec_625_clip, 1},
    {"DV IEC 625 clip, 04", generic(0x02020402), &f::ec_dv_iec_625_clip, 1},
    {"DV IEC 05", generic(0x02020501), nullptr, 0},
    {"DV IEC frame", generic(0x02023f01), &f::ec_dv_iec_frame, 1},
    {"DV IEC clip", generic(0x02023f02), &f::ec_dv_iec_clip, 1},
    {"DV25 525 frame", generic(0x02024001), &f::ec_dv25_525_frame, 1},
    {"DV25 625 frame", generic(0x02024101), &f::ec_dv25_625_frame, 1},
    {"DV25 525 clip", generic(0x02024002), &f::ec_dv25_525_clip, 1},
    {"DV25 625 clip", generic(0x02024102), &f::ec_dv25_625_clip, 1},
    {"DV50 525 frame", generic(0x02025001), &f::ec_dv50_525_frame, 1},
    {"DV50 625 frame", generic(0x02025101), &f::ec_dv50_625_frame, 1},
    {"DV50 525 clip", generic(0x02025002), &f::ec_dv50_525_clip, 1},
    {"DV50 625 clip", generic(0x02025102), &f::ec_dv50_625_clip, 1},
    {"DV100 60 frame", generic(0x02026001), &f::ec_dv100_60_frame, 1},
    {"DV100 60 clip", generic(0x02026002), &f::ec_dv100_60_clip, 1},
    {"DV100 61 frame", generic(0x02026101), &f::ec_dv100_61_frame, 1},
    {"DV100 61 clip", generic(0x02026102), &f::ec_dv100_61_clip, 1},
    {"DV100 62 frame", generic(0x02026201), &f::ec_dv100_62_frame, 1},
    {"DV100 62 clip", generic(0x02026202), &f::ec_dv100_62_clip, 1},
    {"DV100 63 frame", generic(0x02026301), &f::ec_dv100_63_frame, 1},
    {"DV100 63 clip", generic(0x02026302), &f::ec_dv100_63_clip, 1},
    {"DV100 64", generic(0x02026401), nullptr, 0},
    {"DV frame", generic(0x02027f01), &f::ec_dv_frame, 1},
    {"DV clip", generic(0x02027f02), &f::ec_dv_clip, 1},

    // Mappings 0f and 10 take any byte 14.
    {"mapping 0f frame, 00", generic(0x020f0001), &f::ec_mapping_0f_frame, 1},
    {"mapping 0f frame, ff", generic(0x020fff01), &f::ec_mapping_0f_frame, 1},
    {"mapping 0f clip, 00", generic(0x020f0002), &f::ec_mapping_0f_clip, 1},
    {"mapping 0f clip, ff", generic(0x020fff02), &f::ec_mapping_0f_clip, 1},
    {"mapping 0f, wrapping 03", generic(0x020f0103), nullptr, 0},
    {"mapping 10 frame, 00", generic(0x02100001), &f::ec_mapping_10_frame, 1},
    {"mapping 10 frame, ff", generic(0x0210ff01), &f::ec_mapping_10_frame, 1},
    {"mapping 10 clip, 00", generic(0x02100002), &f::ec_mapping_10_clip, 1},
    {"mapping 10 clip, ff", generic(0x0210ff02), &f::ec_mapping_10_clip, 1},

    {"JPEG 2000 frame, 01", generic(0x020c0100), &f::ec_jpeg2000_frame, 1},
    {"JPEG 2000 frame, 06", generic(0x020c0600), &f::ec_jpeg2000_frame, 1},
    {"JPEG 2000 clip", generic(0x020c0200), &f::ec_jpeg2000_clip, 1},
    {"JPEG 2000 03", generic(0x020c0300), nullptr, 0},
    {"VC-3 frame", generic(0x02110100), &f::ec_vc3_frame, 1},
    {"VC-3 clip", generic(0x02110200), &f::ec_vc3_clip, 1},
    {"BWF frame", generic(0x02060100), &f::ec_bwf_frame, 1},
    {"BWF clip", generic(0x02060200), &f::ec_bwf_clip, 1},
    {"AES3 frame", generic(0x02060300), &f::ec_aes3_frame, 1},
    {"AES3 clip", generic(0x02060400), &f::ec_aes3_clip, 1},
    {"audio 0b", generic(0x02060b00), &f::ec_audio_0b, 1},
    {"audio 01 01", generic(0x02060101), nullptr, 0},
    {"mapping 21, 01", generic(0x02210100), &f::ec_mapping_21, 1},
    {"mapping 21, 02", generic(0x02210200), &f::ec_mapping_21, 1},
    {"mapping 21 03", generic(0x02210300), &f::ec_mapping_21_03, 1},
    {"mapping 01 04", generic(0x01040100), &f::ec_mapping_0104, 1},
    {"mapping 0a 03", generic(0x020a0300), &f::ec_mapping_0a03, 1},
    {"mapping 0d, counted only", generic(0x020d0000, 0x0a), nullptr, 1},
    {"mapping 0e, counted only", generic(0x020e0000), nullptr, 1},
    {"mapping 0d 01", generic(0x020d0100), nullptr, 0},
    {"mapping 1c, version 0d", generic(0x021c0100, 0x0d), &f::ec_mapping_1c, 1},
    {"mapping 1c, version 05", generic(0x021c0100, 0x05), &f::ec_mapping_1c, 1},
    {"mapping 1c in the 13 form", generic(0x021c0100, 0x0d, 0x0d011301), nullptr, 0},

    // The generic container: any version, either form of bytes 8 to 11, nothing else.
    {"DV, version 0d", generic(0x02027f01, 0x0d), &f::ec_dv_frame, 1},
    {"D-10 in the 13 form", generic(0x02010101, 0x01, 0x0d011301), &f::ec_d10, 1},
    {"MPEG ES in the 13 form", generic(0x0204ff02, 0x02, 0x0d011301), &f::ec_mpeg_es_video_clip, 1},
    {"bytes 8 to 11 0d 01 03 02", generic(0x02027f01, 0x01, 0x0d010302), nullptr, 0},
    {"bytes 4 to 6 04 01 02", label_of(smpte, 0x04010201, 0x0d010301, 0x02027f01), nullptr, 0},
    {"other registry designator", label_of(0x060e2b35, 0x04010101, 0x0d010301, 0x02027f01), nullptr, 0},
    {"all zero", label_of(0, 0, 0, 0), nullptr, 0},

    // Labels outside the generic container.
    {"private 1", label_of(smpte, 0x0401010c, 0x0e150004, 0x02100001), &f::ec_private_1, 1},
    {"private 1 compares its version", label_of(smpte, 0x0401010d, 0x0e150004, 0x02100001), nullptr, 0},
    {"private 1, byte 15 02", label_of(smpte, 0x0401010c, 0x0e150004, 0x02100002), nullptr, 0},
    {"private 2, 06 01 01", label_of(smpte, 0x04010101, 0x0e040301, 0x02060101), &f::ec_private_2, 1},
    {"private 2, 06 01 04", label_of(smpte, 0x04010107, 0x0e040301, 0x02060104), &f::ec_private_2, 1},
    {"private 2, 06 02 01", label_of(smpte, 0x04010101, 0x0e040301, 0x02060201), &f::ec_private_2, 1},
    {"private 2, 06 02 03", label_of(smpte, 0x04010101, 0x0e040301, 0x02060203), &f::ec_private_2, 1},
    {"private 2, 06 03 01", label_of(smpte, 0x04010101, 0x0e040301, 0x02060301), &f::ec_private_2, 1},
    {"private 2, 06 03 03", label_of(smpte, 0x04010101, 0x0e040301, 0x02060303), &f::ec_private_2, 1},
    {"private 2, 03 00 00", label_of(smpte, 0x04010102, 0x0e040301, 0x02030000), &f::ec_private_2, 1},
    {"private 2, 06 01 00", label_of(smpte, 0x04010101, 0x0e040301, 0x02060100), nullptr, 0},
    {"private 2, 06 01 05", label_of(smpte, 0x04010101, 0x0e040301, 0x02060105), nullptr, 0},
    {"private 2, 06 02 04", label_of(smpte, 0x04010101, 0x0e040301, 0x02060204), nullptr, 0},
    {"private 2, 06 03 04", label_of(smpte, 0x04010101, 0x0e040301, 0x02060304), nullptr, 0},
    {"private 2, 06 04 01", label_of(smpte, 0x04010101, 0x0e040301, 0x02060401), nullptr, 0},
    {"private 2, 03 00 01", label_of(smpte, 0x04010101, 0x0e040301, 0x02030001), nullptr, 0},
    {"private 2, bytes 4 to 6 04 01 02", label_of(smpte, 0x04010201, 0x0e040301, 0x02060101), nullptr, 0},
    {"private 2, 71 08", label_of(smpte, 0x04010101, 0x04010202, 0x71080000), &f::ec_private_2, 1},
    {"private 2, 71 08, version 05", label_of(smpte, 0x04010105, 0x04010202, 0x71080000), &f::ec_private_2, 1},
    {"private 2, 71 08 00 01", label_of(smpte, 0x04010101, 0x04010202, 0x71080001), nullptr, 0},
};

// Every flag some case expects; a case that sets its flag must leave all the others alone.
std::vector<flag_member> expected_flags() {
    // Collects each flag once, in the order of first use; rows without a flag add nothing.
    // Pointers to members can be compared for equality but have no order, so a linear search takes
    // the place of sorting or a set. A flag that no row names is missing from this list and goes
    // unchecked, so a new flag needs a row in ec_cases.
    std::vector<flag_member> all;
    for (const ec_case& c : ec_cases)
        if (c.flag && std::find(all.begin(), all.end(), c.flag) == all.end()) all.push_back(c.flag);
    return all;
}

TEST(classify_essence_container, each_label_sets_at_most_its_own_flag) {
    // Built once before the loop, since the list depends on the table and not on the row being
    // tested.
    const std::vector<flag_member> all = expected_flags();
    for (const ec_case& c : ec_cases) {
        SCOPED_TRACE(c.what);
        // A new object for each row, because classifying only adds to what is already there and an
        // earlier row's flag would show up as a stray one.
        essence_container_flags flags;
        classify_essence_container(flags, c.label);
        EXPECT_EQ(flags.recognised_count, c.count);
        // Checks both directions at once: the row's own flag must be set and each other listed
        // flag must be clear. For a row with a null flag the comparison is false for every member,
        // so none of them may be set.
        for (flag_member m : all) EXPECT_EQ(flags.*m, m == c.flag);
    }
}

TEST(classify_essence_container, labels_of_one_pack_accumulate) {
    const std::vector<flag_member> all = expected_flags();
    essence_container_flags flags;
    // A new object must start with all listed flags clear and a count of zero. Callers rely on
    // that, because the classifier is handed the object as it is.
    for (flag_member m : all) EXPECT_FALSE(flags.*m);
    EXPECT_EQ(flags.recognised_count, 0u);

    // Named because it is passed twice below, which is what separates counting labels from
    // counting kinds.
    const mxf_ul dv = generic(0x02027f01);
    const mxf_ul bwf = generic(0x02060100);
    // In order, the count goes 1 for DV, stays at 1 for MPEG stream 7f, then 2 for BWF, 3 for the
    // repeated DV and 4 for mapping 0d, which is counted without a flag.
    for (const mxf_ul& label : {dv, generic(0x02047f01), bwf, dv, generic(0x020d0000)})
        classify_essence_container(flags, label);

    // Labels are counted, not kinds: the repeated DV label counts twice, the unrecognised one not at all.
    EXPECT_EQ(flags.recognised_count, 4u);
    // Later labels neither clear nor replace earlier flags. DV and BWF are both still set at the
    // end, and the repeated, unrecognised and counted-only labels have added no others.
    for (flag_member m : all) EXPECT_EQ(flags.*m, m == &f::ec_dv_frame || m == &f::ec_bwf_frame);
}

TEST(classify_essence_container, count_does_not_wrap_to_none) {
    essence_container_flags flags;
    // Starts the counter at its highest value so that a single recognised label is enough to test
    // the edge. A plain unsigned increment would wrap to 0, which reads the same as no label
    // recognised.
    flags.recognised_count = std::numeric_limits<uint32_t>::max();
    classify_essence_container(flags, generic(0x02060100));
    // The count stays at its maximum, so from there on it means at least this many and not an
    // exact number.
    EXPECT_EQ(flags.recognised_count, std::numeric_limits<uint32_t>::max());
    // A full counter must not stop the classification itself: the flag is still set for this
    // label.
    EXPECT_TRUE(flags.ec_bwf_frame);
}

}  // namespace
}  // namespace mxf
