#include "streams/stream_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "klv/labels.h"
#include "klv/partitions.h"
#include "metadata/structural_records.h"
#include "streams/other_essence.h"
#include "streams/stream_record.h"

namespace mxf {
namespace {

using flag_member = bool essence_container_flags::*;
using f = essence_container_flags;

constexpr uint32_t ul_prefix_word = 0x060e2b34;
constexpr uint32_t all_bits = 0xffffffff;
constexpr uint32_t all_but_last_byte = 0xffffff00;

// ---- Descriptor kinds as sets ----

constexpr uint32_t kind_bit(uint32_t kind) { return kind < 32 ? uint32_t(1) << kind : 0; }
constexpr uint32_t any_kind = all_bits;
constexpr uint32_t cdci = kind_bit(descriptor_cdci);

bool has_kind(uint32_t kinds, uint32_t kind) { return kinds == any_kind || (kinds & kind_bit(kind)) != 0; }

// ---- Essence codes of generic container labels (SMPTE ST 379-1) ----

// Bytes 4 to 6 (byte 7 is the version) and bytes 8 to 11 of a generic container label.
constexpr uint32_t generic_container_w1 = 0x04010100;
constexpr uint32_t generic_container_w2 = 0x0d010301;

bool is_generic_container(const mxf_ul& label) {
    return ul_word(label, 0) == ul_prefix_word && (ul_word(label, 1) & all_but_last_byte) == generic_container_w1 &&
           ul_word(label, 2) == generic_container_w2;
}

// Two AVC mappings tell their essence apart by the PictureEssenceCoding label: byte 13 names the family of
// codings and byte 14 the coding within it.
struct coding_choice {
    uint8_t byte13;
    uint8_t byte14[3];
    uint8_t byte14_count;  // 0: byte 14 is not compared
    uint32_t code_on_match;
    uint32_t code_otherwise;
    bool marks_system_item;  // a match also sets the file's system-item mark
};

constexpr coding_choice avc_frame_choice = {0x32, {0x21, 0x31}, 2, 10, 7, false};
// Some writers label frame-wrapped intra essence as clip-wrapped. The mark makes the partition walk look for
// the system items of frame wrapping; the first one turns code 9 into 10.
constexpr coding_choice avc_clip_choice = {0x32, {0x21, 0x31, 0x32}, 3, 9, 8, true};
constexpr coding_choice mpeg_es_61_07_choice = {0x20, {}, 0, 48, 0, false};

enum class w3_test : uint8_t {
    each_byte,  // every byte of bytes 12 to 15 lies between the matching bytes of lo and hi
    whole_word  // bytes 12 to 15 as one big-endian number lie between lo and hi
};

struct generic_row {
    w3_test test;
    uint32_t lo;
    uint32_t hi;
    uint32_t kinds;  // descriptor kinds the row applies to
    uint32_t code;
    const coding_choice* choice;  // non-null: the PictureEssenceCoding decides the code
};

constexpr generic_row each_byte(uint32_t lo, uint32_t hi, uint32_t code) {
    return {w3_test::each_byte, lo, hi, any_kind, code, nullptr};
}
constexpr generic_row word_range(uint32_t lo, uint32_t hi, uint32_t kinds, uint32_t code) {
    return {w3_test::whole_word, lo, hi, kinds, code, nullptr};
}
constexpr generic_row exactly(uint32_t w3, uint32_t code) { return word_range(w3, w3, any_kind, code); }
constexpr generic_row each_byte_by_coding(uint32_t lo, uint32_t hi, const coding_choice& choice) {
    return {w3_test::each_byte, lo, hi, any_kind, 0, &choice};
}
constexpr generic_row exactly_by_coding(uint32_t w3, const coding_choice& choice) {
    return {w3_test::whole_word, w3, w3, any_kind, 0, &choice};
}

// Tried in order, the first matching row gives the code (0 included). In the MPEG ES rows byte 14 is the
// stream id, which keeps audio streams (40-5f) apart from video ones.
constexpr generic_row generic_rows[] = {
    // MPEG elementary streams (ST 381)
    each_byte(0x02040001, 0x02043b01, 1),
    each_byte(0x02046001, 0x02046f01, 1),
    each_byte(0x02048001, 0x0204ff01, 1),
    each_byte(0x02046002, 0x02046f02, 2),
    each_byte(0x02048002, 0x0204ff02, 2),
    each_byte(0x02044001, 0x02045f01, 46),
    each_byte(0x02044002, 0x02045f02, 47),
    // D-10 (ST 386): the picture of a CDCI descriptor by its bit rate and line count; its sound is AES3 in
    // the same element, taken from a sound or AES3 descriptor. Any other descriptor gives no stream.
    word_range(0x02010000, 0x020101ff, cdci, 16),
    word_range(0x02010200, 0x020102ff, cdci, 15),
    word_range(0x02010300, 0x020103ff, cdci, 14),
    word_range(0x02010400, 0x020104ff, cdci, 13),
    word_range(0x02010500, 0x020105ff, cdci, 12),
    word_range(0x02010600, 0x0201067f, cdci, 11),
    word_range(0x02010000, 0x0201067f, kind_bit(descriptor_generic_sound) | kind_bit(descriptor_aes3_audio), 43),
    // DV (ST 383): IEC DV and DV-based 25 Mb/s, by line count and wrapping
    exactly(0x02020101, 17),
    exactly(0x02020301, 17),
    exactly(0x02023f01, 17),
    exactly(0x02024001, 17),
    exactly(0x02027f01, 17),
    exactly(0x02020102, 18),
    exactly(0x02020302, 18),
    exactly(0x02023f02, 18),
    exactly(0x02024002, 18),
    exactly(0x02027f02, 18),
    exactly(0x02020201, 19),
    exactly(0x02020401, 19),
    exactly(0x02024101, 19),
    exactly(0x02020202, 20),
    exactly(0x02020402, 20),
    exactly(0x02024102, 20),
    // DV-based 50 Mb/s
    exactly(0x02025001, 21),
    exactly(0x02025002, 22),
    exactly(0x02025101, 23),
    exactly(0x02025102, 24),
    // DV-based 100 Mb/s
    exactly(0x02026001, 25),
    exactly(0x02026002, 26),
    exactly(0x02026101, 27),
    exactly(0x02026102, 28),
    exactly(0x02026201, 29),
    exactly(0x02026202, 30),
    exactly(0x02026301, 31),
    exactly(0x02026302, 32),
    // AVC (ST 381-3)
    each_byte(0x020f0001, 0x020fff01, 5),
    each_byte(0x020f0002, 0x020fff02, 6),
    each_byte_by_coding(0x02100001, 0x0210ff01, avc_frame_choice),
    each_byte_by_coding(0x02100002, 0x0210ff02, avc_clip_choice),
    // Further mappings, by the wrapping in byte 15
    each_byte(0x02200001, 0x0220ff01, 56),
    each_byte(0x021f0001, 0x021fff01, 54),
    each_byte(0x02200002, 0x0220ff02, 57),
    each_byte(0x021f0002, 0x021fff02, 55),
    // JPEG 2000 (ST 422)
    exactly(0x020c0100, 33),
    exactly(0x020c0600, 33),
    exactly(0x020c0200, 34),
    // Mapping 21: clip-wrapped 60 apart from the others
    exactly(0x02210200, 59),
    exactly(0x02210100, 58),
    exactly(0x02210300, 60),
    // VC-3 (ST 2019-4)
    exactly(0x02110100, 35),
    exactly(0x02110200, 36),
    // Sound (ST 382): BWF and AES3
    exactly(0x02060100, 41),
    exactly(0x02060200, 42),
    exactly(0x02060300, 38),
    exactly(0x02060400, 39),
    exactly(0x02060b00, 40),
    // 48 and 49 are also the essence of XDCAM proxy files
    exactly(0x01040100, 44),
    exactly_by_coding(0x02046107, mpeg_es_61_07_choice),
    exactly(0x020a0300, 49),
    // ANC and VBI data (ST 436)
    exactly(0x020e0000, 50),
    exactly(0x020d0000, 51),
    // Only with bytes 8 to 11 = 0d 01 03 01, which is all this table sees; the version does not matter.
    exactly(0x021c0100, 52),
};

constexpr uint8_t byte_of(uint32_t word, unsigned i) { return uint8_t(word >> (24 - 8 * i)); }

bool matches(const generic_row& row, uint32_t w3, uint32_t kind) {
    if (!has_kind(row.kinds, kind)) return false;
    if (row.test == w3_test::whole_word) return row.lo <= w3 && w3 <= row.hi;
    for (unsigned i = 0; i < 4; ++i)
        if (byte_of(w3, i) < byte_of(row.lo, i) || byte_of(w3, i) > byte_of(row.hi, i)) return false;
    return true;
}

uint32_t choose(const coding_choice& choice, const mxf_ul* coding, uint8_t& system_item_mark) {
    if (!coding) return 0;
    bool match = (*coding)[13] == choice.byte13;
    if (match && choice.byte14_count != 0)
        match = std::find(choice.byte14, choice.byte14 + choice.byte14_count, (*coding)[14]) !=
                choice.byte14 + choice.byte14_count;
    if (!match) return choice.code_otherwise;
    if (choice.marks_system_item) system_item_mark = 1;
    return choice.code_on_match;
}

uint32_t generic_container_code(const mxf_ul& label, uint32_t kind, const mxf_ul* coding, uint8_t& system_item_mark) {
    const uint32_t w3 = ul_word(label, 3);
    for (const generic_row& row : generic_rows) {
        if (!matches(row, w3, kind)) continue;
        return row.choice ? choose(*row.choice, coding, system_item_mark) : row.code;
    }
    return 0;
}

// ---- Essence codes from the file's essence container flags ----

// The first row of the descriptor's kind whose flag is set gives the code.
struct flag_row {
    uint32_t kinds;
    flag_member flag;  // null: the file's system-item mark
    uint32_t code;
};

constexpr flag_row on(uint32_t kinds, flag_member flag, uint32_t code) { return {kinds, flag, code}; }
constexpr flag_row on_system_item_mark(uint32_t kinds, uint32_t code) { return {kinds, nullptr, code}; }

constexpr uint32_t mpeg_video = kind_bit(descriptor_mpeg_video);
constexpr uint32_t rgba = kind_bit(descriptor_rgba);
constexpr uint32_t sound_or_wave = kind_bit(descriptor_generic_sound) | kind_bit(descriptor_wave_audio);
constexpr uint32_t wave = kind_bit(descriptor_wave_audio);
constexpr uint32_t aes3 = kind_bit(descriptor_aes3_audio);

// A descriptor whose EssenceContainer is not a generic container label (writers put private or partial
// labels there) is identified by what the partition pack says the file holds.
constexpr flag_row flag_rows[] = {
    on(cdci, &f::ec_d10, 15),
    on(cdci, &f::ec_dv_frame, 17),
    on(cdci, &f::ec_dv_iec_525_frame, 17),
    on(cdci, &f::ec_dv_iec_frame, 17),
    on(cdci, &f::ec_dv25_525_frame, 17),
    on(cdci, &f::ec_dv_iec_625_frame, 19),
    on(cdci, &f::ec_dv25_625_frame, 19),
    on(cdci, &f::ec_dv_clip, 18),
    on(cdci, &f::ec_dv_iec_clip, 18),
    on(cdci, &f::ec_dv_iec_525_clip, 18),
    on(cdci, &f::ec_dv25_525_clip, 18),
    on(cdci, &f::ec_dv_iec_625_clip, 20),
    on(cdci, &f::ec_dv25_625_clip, 20),
    on(cdci, &f::ec_dv50_525_frame, 21),
    on(cdci, &f::ec_dv50_625_frame, 23),
    on(cdci, &f::ec_dv50_525_clip, 22),
    on(cdci, &f::ec_dv50_625_clip, 24),
    on(cdci, &f::ec_dv100_60_frame, 25),
    on(cdci, &f::ec_dv100_60_clip, 26),
    on(cdci, &f::ec_dv100_61_frame, 27),
    on(cdci, &f::ec_dv100_61_clip, 28),
    on(cdci, &f::ec_dv100_62_frame, 29),
    on(cdci, &f::ec_dv100_62_clip, 30),
    on(cdci, &f::ec_dv100_63_frame, 31),
    on(cdci, &f::ec_dv100_63_clip, 32),
    on(cdci, &f::ec_mapping_10_clip, 8),
    on(cdci, &f::ec_vc3_frame, 35),
    on(cdci, &f::ec_vc3_clip, 36),
    on(mpeg_video, &f::ec_mpeg_es_video_frame, 1),
    on(mpeg_video, &f::ec_mpeg_es_video_clip, 2),
    on_system_item_mark(mpeg_video, 9),
    on(rgba, &f::ec_jpeg2000_frame, 33),
    on(rgba, &f::ec_jpeg2000_clip, 34),
    on(sound_or_wave, &f::ec_bwf_frame, 41),
    on(sound_or_wave, &f::ec_bwf_clip, 42),
    on(sound_or_wave, &f::ec_mapping_0104, 44),
    on(sound_or_wave, &f::ec_mpeg_es_audio_frame, 46),
    on(sound_or_wave, &f::ec_mpeg_es_audio_clip, 47),
    on(aes3, &f::ec_aes3_frame, 38),
    on(aes3, &f::ec_aes3_clip, 39),
    on(aes3, &f::ec_audio_0b, 40),
};

// Sound of files with the second private container: only wave and AES3 descriptors are read.
constexpr flag_row private_sound_rows[] = {
    on(wave, &f::ec_bwf_frame, 41), on(wave, &f::ec_bwf_clip, 42), on(aes3, &f::ec_aes3_frame, 38),
    on(aes3, &f::ec_aes3_clip, 39), on(aes3, &f::ec_audio_0b, 39),
};

// Pictures of files with the second private container, by their short picture coding code.
struct coding_to_essence {
    uint32_t picture_coding;
    uint32_t code;
};
constexpr coding_to_essence private_picture_rows[] = {
    {1280, 37},
    {513, 2},
};

template <std::size_t n>
uint32_t first_flag(const flag_row (&rows)[n], const essence_container_flags& containers, uint8_t system_item_mark,
                    uint32_t kind) {
    for (const flag_row& row : rows) {
        if (!has_kind(row.kinds, kind)) continue;
        if (row.flag ? containers.*row.flag : system_item_mark != 0) return row.code;
    }
    return 0;
}

uint32_t private_picture_code(const essence_container_flags& containers, const mxf_ul& coding) {
    const uint32_t picture_coding = picture_coding_code(containers, coding);
    for (const coding_to_essence& row : private_picture_rows)
        if (row.picture_coding == picture_coding) return row.code;
    return 0;
}

// ---- Stream types ----

enum category : uint8_t { no_category = 0, mpeg_audio = 1, anc = 2, vbi = 4 };

struct stream_type_row {
    uint32_t stream_type;  // 0: the essence code is not typed
    uint8_t clip_wrapped;
    uint8_t categories;  // category bits beyond video and sound, which follow from the type
};

// Indexed by essence code.
constexpr stream_type_row stream_type_rows[] = {
    /* 0 */ {0, 0, no_category},
    /* 1 */ {3, 0, no_category},
    /* 2 */ {3, 1, no_category},
    /* 3 */ {0, 0, no_category},
    /* 4 */ {0, 0, no_category},
    /* 5 */ {10, 0, no_category},
    /* 6 */ {10, 1, no_category},
    /* 7 */ {10, 0, no_category},
    /* 8 */ {10, 1, no_category},
    /* 9 */ {10, 1, no_category},
    /* 10 */ {10, 0, no_category},
    /* 11 */ {3, 0, no_category},
    /* 12 */ {3, 0, no_category},
    /* 13 */ {3, 0, no_category},
    /* 14 */ {3, 0, no_category},
    /* 15 */ {3, 0, no_category},
    /* 16 */ {3, 0, no_category},
    /* 17 */ {20, 0, no_category},
    /* 18 */ {20, 1, no_category},
    /* 19 */ {20, 0, no_category},
    /* 20 */ {20, 1, no_category},
    /* 21 */ {20, 0, no_category},
    /* 22 */ {20, 1, no_category},
    /* 23 */ {20, 0, no_category},
    /* 24 */ {20, 1, no_category},
    /* 25 */ {20, 0, no_category},
    /* 26 */ {20, 1, no_category},
    /* 27 */ {20, 0, no_category},
    /* 28 */ {20, 1, no_category},
    /* 29 */ {20, 0, no_category},
    /* 30 */ {20, 1, no_category},
    /* 31 */ {20, 0, no_category},
    /* 32 */ {20, 1, no_category},
    /* 33 */ {25, 0, no_category},
    /* 34 */ {25, 1, no_category},
    /* 35 */ {30, 0, no_category},
    /* 36 */ {30, 1, no_category},
    /* 37 */ {30, 1, no_category},
    /* 38 */ {212, 0, no_category},
    /* 39 */ {212, 1, no_category},
    /* 40 */ {212, 0, no_category},
    /* 41 */ {201, 0, no_category},
    /* 42 */ {201, 1, no_category},
    /* 43 */ {213, 0, no_category},
    /* 44 */ {240, 0, no_category},
    /* 45 */ {0, 0, no_category},
    /* 46 */ {131, 0, mpeg_audio},
    /* 47 */ {131, 0, mpeg_audio},
    /* 48 */ {4, 0, no_category},
    /* 49 */ {241, 0, no_category},
    /* 50 */ {301, 0, anc},
    /* 51 */ {300, 0, vbi},
    /* 52 */ {14, 0, no_category},
    /* 53 */ {13, 0, no_category},
    /* 54 */ {13, 0, no_category},
    /* 55 */ {13, 0, no_category},
    /* 56 */ {13, 0, no_category},
    /* 57 */ {13, 0, no_category},
    /* 58 */ {44, 0, no_category},
    /* 59 */ {44, 0, no_category},
    /* 60 */ {44, 1, no_category},
};
static_assert(std::size(stream_type_rows) == 61, "one row per essence code 0 to 60");

constexpr uint32_t first_video_type = 2;
constexpr uint32_t last_video_type = 127;
constexpr uint32_t first_sound_type = 201;
constexpr uint32_t last_sound_type = 258;

// ---- Picture coding codes ----

// Any of a few essence container flags.
struct flag_group {
    flag_member members[6];
    std::size_t count;
};

constexpr flag_group dv_iec_flags = {{&f::ec_dv_iec_625_frame, &f::ec_dv_iec_625_clip, &f::ec_dv_iec_525_frame,
                                      &f::ec_dv_iec_525_clip, &f::ec_dv_iec_frame, &f::ec_dv_iec_clip},
                                     6};
constexpr flag_group dv25_flags = {
    {&f::ec_dv25_525_frame, &f::ec_dv25_625_frame, &f::ec_dv25_525_clip, &f::ec_dv25_625_clip}, 4};
constexpr flag_group dv50_flags = {
    {&f::ec_dv50_525_frame, &f::ec_dv50_625_frame, &f::ec_dv50_525_clip, &f::ec_dv50_625_clip}, 4};
constexpr flag_group dv100_1080_flags = {
    {&f::ec_dv100_60_frame, &f::ec_dv100_60_clip, &f::ec_dv100_61_frame, &f::ec_dv100_61_clip}, 4};
constexpr flag_group dv100_720_flags = {
    {&f::ec_dv100_62_frame, &f::ec_dv100_62_clip, &f::ec_dv100_63_frame, &f::ec_dv100_63_clip}, 4};

bool any_set(const flag_group& group, const essence_container_flags& containers) {
    for (std::size_t i = 0; i < group.count; ++i)
        if (containers.*group.members[i]) return true;
    return false;
}

// A row matches when the label's four big-endian words equal `value` under `mask` and, with a flag group,
// one of its flags is set.
struct coding_row {
    uint32_t value[4];
    uint32_t mask[4];
    const flag_group* flags;
    uint32_t code;
};

// Bytes 4 to 15 as they stand, the version included; bytes 0 to 3 are not read.
constexpr coding_row words(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t code) {
    return {{0, w1, w2, w3}, {0, all_bits, all_bits, all_bits}, nullptr, code};
}
// The whole label.
constexpr coding_row whole(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t code) {
    return {{ul_prefix_word, w1, w2, w3}, {all_bits, all_bits, all_bits, all_bits}, nullptr, code};
}
// 06 0e 2b 34 04 01 01 vv and bytes 8 to 15, any version vv.
constexpr coding_row listed(uint32_t w2, uint32_t w3, uint32_t code, uint32_t w3_mask = all_bits) {
    return {{ul_prefix_word, 0x04010100, w2, w3}, {all_bits, all_but_last_byte, all_bits, w3_mask}, nullptr, code};
}
// The same with byte 15 not compared.
constexpr coding_row listed_any_byte15(uint32_t w2, uint32_t w3, uint32_t code) {
    return listed(w2, w3, code, all_but_last_byte);
}
constexpr coding_row any_flag(const flag_group& flags, uint32_t code) {
    return {{0, 0, 0, 0}, {0, 0, 0, 0}, &flags, code};
}
// Bytes 4 to 11 as given, and a flag of the group.
constexpr coding_row words_and_flag(uint32_t w1, uint32_t w2, const flag_group& flags, uint32_t code) {
    return {{0, w1, w2, 0}, {0, all_bits, all_bits, 0}, &flags, code};
}

constexpr uint32_t picture_coding_w2 = 0x04010202;
constexpr uint32_t dv_w1 = 0x04010101;

// Whole labels. These files give one short code to several MPEG-2 codings.
constexpr coding_row private_coding_rows[] = {
    whole(0x04010101, 0x0e040201, 0x02040100, 1280),
    whole(0x04010103, 0x04010202, 0x01011100, 513),
    whole(0x04010103, 0x04010202, 0x01040300, 513),
    whole(0x04010103, 0x04010202, 0x01030300, 513),
};

// Tried in order, the first match gives the code. Where a DV descriptor's coding label names no particular DV
// coding, the file's essence container flags decide.
constexpr coding_row coding_rows[] = {
    // MPEG-2 (ST 381)
    words(0x04010103, picture_coding_w2, 0x01040300, 512),
    words(0x04010103, picture_coding_w2, 0x01030300, 513),
    words(0x04010108, picture_coding_w2, 0x01050300, 514),
    words(0x04010108, 0x0e064102, 0x01040301, 515),
    words(0x04010108, 0x0e064102, 0x01030301, 516),
    words(0x04010108, 0x0e064102, 0x01050301, 517),
    // DV (ST 383): IEC DV, then DV-based 25, 50 and 100 Mb/s by label, else by the file's flags
    words(dv_w1, picture_coding_w2, 0x02010100, 16),
    words(dv_w1, picture_coding_w2, 0x02010200, 16),
    any_flag(dv_iec_flags, 16),
    words(dv_w1, picture_coding_w2, 0x02020100, 17),
    words(dv_w1, picture_coding_w2, 0x02020200, 17),
    words_and_flag(dv_w1, picture_coding_w2, dv25_flags, 17),
    words(dv_w1, picture_coding_w2, 0x02020300, 18),
    words(dv_w1, picture_coding_w2, 0x02020400, 18),
    words_and_flag(dv_w1, picture_coding_w2, dv50_flags, 18),
    words(dv_w1, picture_coding_w2, 0x02020500, 20),
    words(dv_w1, picture_coding_w2, 0x02020600, 20),
    words_and_flag(dv_w1, picture_coding_w2, dv100_1080_flags, 20),
    words(dv_w1, picture_coding_w2, 0x02020700, 19),
    words(dv_w1, picture_coding_w2, 0x02020800, 19),
    words_and_flag(dv_w1, picture_coding_w2, dv100_720_flags, 19),
    // AVC (ST 381-3)
    listed(picture_coding_w2, 0x01322101, 769),
    listed(picture_coding_w2, 0x01322102, 769),
    listed(picture_coding_w2, 0x01322103, 769),
    listed(picture_coding_w2, 0x01322104, 769),
    listed(picture_coding_w2, 0x01322108, 768),
    listed(picture_coding_w2, 0x01322109, 768),
    listed(picture_coding_w2, 0x01323101, 771),
    listed(picture_coding_w2, 0x01323102, 771),
    listed(picture_coding_w2, 0x01323103, 771),
    listed(picture_coding_w2, 0x01323104, 771),
    listed(picture_coding_w2, 0x01323108, 770),
    listed(picture_coding_w2, 0x01323109, 770),
    listed(picture_coding_w2, 0x01323201, 773),
    listed(picture_coding_w2, 0x01323202, 773),
    listed(picture_coding_w2, 0x01323203, 773),
    listed(picture_coding_w2, 0x01323204, 773),
    listed(picture_coding_w2, 0x01323208, 772),
    listed(picture_coding_w2, 0x01323209, 772),
    listed(picture_coding_w2, 0x01322001, 832),
    listed(picture_coding_w2, 0x01323001, 833),
    listed(picture_coding_w2, 0x01314001, 848),
    listed(picture_coding_w2, 0x01316001, 849),
    listed_any_byte15(picture_coding_w2, 0x01300000, 864),
    listed_any_byte15(picture_coding_w2, 0x01310000, 865),
    listed_any_byte15(picture_coding_w2, 0x01320000, 866),
    // D-10 codings of MPEG-2 (ST 356)
    listed(picture_coding_w2, 0x01020101, 520),
    listed(picture_coding_w2, 0x01020102, 520),
    listed(picture_coding_w2, 0x01020103, 519),
    listed(picture_coding_w2, 0x01020104, 519),
    listed(picture_coding_w2, 0x01020105, 518),
    listed(picture_coding_w2, 0x01020106, 518),
    // JPEG 2000 (ST 422)
    listed(picture_coding_w2, 0x03010103, 257),
    listed(picture_coding_w2, 0x03010104, 258),
    listed(picture_coding_w2, 0x03010100, 256),
    listed(picture_coding_w2, 0x03010000, 256),
    listed(picture_coding_w2, 0x03010101, 256),
    listed(picture_coding_w2, 0x0301017f, 256),
    // VC-3 (ST 2019-4): 0x500 and the last three digits of the compression ID
    listed(picture_coding_w2, 0x71010000, 1333),
    listed(picture_coding_w2, 0x71030000, 1335),
    listed(picture_coding_w2, 0x71040000, 1336),
    listed(picture_coding_w2, 0x71070000, 1345),
    listed(picture_coding_w2, 0x71080000, 1346),
    listed(picture_coding_w2, 0x71090000, 1347),
    listed(picture_coding_w2, 0x710a0000, 1348),
    listed(picture_coding_w2, 0x71100000, 1360),
    listed(picture_coding_w2, 0x71110000, 1361),
    listed(picture_coding_w2, 0x71120000, 1362),
    listed(picture_coding_w2, 0x71130000, 1363),
    listed(picture_coding_w2, 0x71160000, 1366),
    listed(picture_coding_w2, 0x71180000, 1368),
    listed(picture_coding_w2, 0x71190000, 1369),
    listed(picture_coding_w2, 0x711a0000, 1376),
    listed(picture_coding_w2, 0x71240000, 1392),
    listed(picture_coding_w2, 0x71250000, 1393),
    listed(picture_coding_w2, 0x71260000, 1394),
    listed(picture_coding_w2, 0x71270000, 1395),
    listed(picture_coding_w2, 0x71280000, 1396),
    listed(picture_coding_w2, 0x03060100, 1536),
    listed(picture_coding_w2, 0x03060200, 1537),
    listed(picture_coding_w2, 0x03060300, 1538),
    listed(picture_coding_w2, 0x03060400, 1539),
    listed(picture_coding_w2, 0x03060500, 1540),
    listed(picture_coding_w2, 0x03060600, 1541),
    // Read together with the HEVC sub-descriptor
    listed(0x0e150005, 0x00011000, 1792),
    listed(0x0e150005, 0x00012000, 1793),
    listed(0x0e150005, 0x00013000, 1794),
    listed(0x0e150005, 0x00014000, 1795),
    listed(0x0e150005, 0x00025000, 1796),
    listed(0x0e150005, 0x00026000, 1797),
    listed(0x0e150005, 0x00027000, 1798),
    listed(0x0e150005, 0x00028000, 1799),
    listed(picture_coding_w2, 0x03080100, 32768),
    listed(picture_coding_w2, 0x03080200, 32769),
    listed(picture_coding_w2, 0x03080300, 32770),
    listed(picture_coding_w2, 0x03080400, 32771),
    listed(picture_coding_w2, 0x03080500, 32772),
    listed(picture_coding_w2, 0x03080600, 32773),
    listed(picture_coding_w2, 0x03080700, 32774),
    listed(picture_coding_w2, 0x03080800, 32775),
    listed(picture_coding_w2, 0x03080900, 32776),
    words(0x04010103, picture_coding_w2, 0x01200204, 1024),
};

bool matches(const coding_row& row, const mxf_ul& label, const essence_container_flags& containers) {
    for (unsigned w = 0; w < 4; ++w)
        if ((ul_word(label, w) & row.mask[w]) != row.value[w]) return false;
    return !row.flags || any_set(*row.flags, containers);
}

template <std::size_t n>
uint32_t first_coding(const coding_row (&rows)[n], const mxf_ul& label, const essence_container_flags& containers) {
    for (const coding_row& row : rows)
        if (matches(row, label, containers)) return row.code;
    return 0;
}

// ---- Colour maps (ISO/IEC 23091-2 code points of SMPTE colour labels) ----

constexpr uint32_t colour_unspecified = 2;

struct colour_row {
    uint32_t code;
    mxf_ul label;
};

// 06 0e 2b 34 04 01 01 vv 04 01 01 01 and bytes 12 to 15.
constexpr mxf_ul colour_label(uint8_t version, uint32_t w3) {
    mxf_ul ul{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, version, 0x04, 0x01, 0x01, 0x01}};
    for (unsigned i = 0; i < 4; ++i) ul.bytes[12 + i] = byte_of(w3, i);
    return ul;
}

// By code, as H.273 lists them. Where one label stands for several codes, the lowest code wins.
constexpr colour_row colour_primaries_rows[] = {
    {1, colour_label(0x06, 0x03030000)},  {4, colour_label(0x06, 0x03000000)}, {5, colour_label(0x06, 0x03020000)},
    {6, colour_label(0x06, 0x03010000)},  {7, colour_label(0x06, 0x03010000)}, {9, colour_label(0x0d, 0x03040000)},
    {10, colour_label(0x0d, 0x03050000)},
};
constexpr colour_row matrix_coefficients_rows[] = {
    {1, colour_label(0x01, 0x02020000)},  {5, colour_label(0x01, 0x02000000)}, {6, colour_label(0x01, 0x02010000)},
    {7, colour_label(0x06, 0x02030000)},  {8, colour_label(0x0d, 0x02040000)}, {9, colour_label(0x0d, 0x02060000)},
    {10, colour_label(0x0d, 0x02060000)},
};
constexpr colour_row transfer_characteristic_rows[] = {
    {1, colour_label(0x01, 0x01020000)},  {4, colour_label(0x01, 0x01000000)},  {5, colour_label(0x01, 0x01010000)},
    {6, colour_label(0x01, 0x01020000)},  {7, colour_label(0x01, 0x01030000)},  {8, colour_label(0x06, 0x01060000)},
    {11, colour_label(0x0d, 0x01080000)}, {12, colour_label(0x06, 0x01050000)}, {13, colour_label(0x0d, 0x010d0000)},
    {14, colour_label(0x0e, 0x01090000)}, {15, colour_label(0x0e, 0x01090000)}, {16, colour_label(0x0d, 0x010a0000)},
    {17, colour_label(0x08, 0x01070000)}, {18, colour_label(0x0d, 0x010b0000)},
};

bool label_less(const mxf_ul& a, const mxf_ul& b) { return std::memcmp(a.bytes, b.bytes, 16) < 0; }

// One row per label, sorted by label for a binary search.
template <std::size_t n>
struct colour_map {
    std::array<colour_row, n> rows;
    std::size_t count;

    uint32_t find(const mxf_ul& label) const {
        const colour_row* end = rows.data() + count;
        const colour_row* it = std::lower_bound(rows.data(), end, label, [](const colour_row& row, const mxf_ul& key) {
            return label_less(row.label, key);
        });
        return it != end && it->label == label ? it->code : colour_unspecified;
    }
};

template <std::size_t n>
colour_map<n> build_colour_map(const colour_row (&source)[n]) {
    colour_map<n> map{};
    std::copy(source, source + n, map.rows.begin());
    std::sort(map.rows.begin(), map.rows.end(), [](const colour_row& a, const colour_row& b) {
        return label_less(a.label, b.label) || (a.label == b.label && a.code < b.code);
    });
    const auto last = std::unique(map.rows.begin(), map.rows.end(),
                                  [](const colour_row& a, const colour_row& b) { return a.label == b.label; });
    map.count = std::size_t(last - map.rows.begin());
    return map;
}

// Built on first use; the initialisation of a function-local static is thread-safe (C++11).
const auto& colour_primaries_map() {
    static const auto map = build_colour_map(colour_primaries_rows);
    return map;
}
const auto& matrix_coefficients_map() {
    static const auto map = build_colour_map(matrix_coefficients_rows);
    return map;
}
const auto& transfer_characteristic_map() {
    static const auto map = build_colour_map(transfer_characteristic_rows);
    return map;
}

const mxf_ul& non_null(const mxf_ul* label) {
    if (!label) throw std::invalid_argument("nullptr for UL is not allowed");
    return *label;
}

}  // namespace

uint32_t identify_essence(const essence_container_flags& containers, uint8_t& system_item_mark,
                          const mxf_ul& essence_container, uint32_t descriptor_kind, const mxf_ul* picture_coding) {
    if (is_generic_container(essence_container))
        return generic_container_code(essence_container, descriptor_kind, picture_coding, system_item_mark);
    if (containers.ec_private_1) return 53;
    if (containers.ec_private_2) {
        if (picture_coding) return private_picture_code(containers, *picture_coding);
        return first_flag(private_sound_rows, containers, system_item_mark, descriptor_kind);
    }
    return first_flag(flag_rows, containers, system_item_mark, descriptor_kind);
}

uint32_t identify_essence(file_structure& file, const mxf_ul& essence_container, uint32_t descriptor_kind,
                          const mxf_ul* picture_coding) {
    return identify_essence(file.containers, file.system_item_mark, essence_container, descriptor_kind, picture_coding);
}

int set_stream_type(stream_record& stream) {
    if (is_other_essence(stream.essence_code)) return set_other_stream_type(stream);
    const stream_type_row& row =
        stream.essence_code < std::size(stream_type_rows) ? stream_type_rows[stream.essence_code] : stream_type_rows[0];
    stream.format.cleared = 0;
    stream.format.stream_type = row.stream_type;
    stream.clip_wrapped = row.clip_wrapped;
    stream.is_mpeg_audio = (row.categories & mpeg_audio) != 0;
    stream.is_anc = (row.categories & anc) != 0;
    stream.is_vbi = (row.categories & vbi) != 0;
    stream.is_audio = row.stream_type >= first_sound_type && row.stream_type <= last_sound_type;
    stream.is_video = row.stream_type >= first_video_type && row.stream_type <= last_video_type;
    return row.stream_type == 0 ? 1 : 0;
}

uint32_t picture_coding_code(const essence_container_flags& containers, const mxf_ul& picture_essence_coding) {
    if (containers.ec_private_2) return first_coding(private_coding_rows, picture_essence_coding, containers);
    return first_coding(coding_rows, picture_essence_coding, containers);
}

uint32_t picture_coding_code(const file_structure& file, const mxf_ul& picture_essence_coding) {
    return picture_coding_code(file.containers, picture_essence_coding);
}

uint32_t colour_primaries_code(const mxf_ul& label) { return colour_primaries_map().find(label); }
uint32_t matrix_coefficients_code(const mxf_ul& label) { return matrix_coefficients_map().find(label); }
uint32_t transfer_characteristic_code(const mxf_ul& label) { return transfer_characteristic_map().find(label); }

uint32_t colour_primaries_code(const mxf_ul* label) { return colour_primaries_code(non_null(label)); }
uint32_t matrix_coefficients_code(const mxf_ul* label) { return matrix_coefficients_code(non_null(label)); }
uint32_t transfer_characteristic_code(const mxf_ul* label) { return transfer_characteristic_code(non_null(label)); }

}  // namespace mxf
