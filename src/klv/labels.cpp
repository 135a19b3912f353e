#include "klv/labels.h"

#include <cstddef>
#include <cstring>
#include <limits>

namespace mxf {
namespace {

// ---- Operational patterns: the generalised OP1a to OP3c, OP-Atom (SMPTE ST 390), one private pattern ----

// A label matches when its first `count` bytes equal the row's; the rest of the row's label is not used.
struct op_row {
    mxf_ul label;
    unsigned count;
    op_code code;
};

// Tried in order. The version byte (7) is always compared. The generalised patterns stop at byte 13 so that
// their qualifier bytes 14 and 15 (stream, multi-track, essence kind) do not matter.
constexpr op_row op_rows[] = {
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0e, 0x06, 0x02, 0x01, 0x40, 0x01, 0x09, 0x00}},
     16,
     op_private},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x01}}, 14, op_1a},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x02}}, 14, op_1b},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x01, 0x03}}, 14, op_1c},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x02, 0x01}}, 14, op_2a},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x02, 0x02}}, 14, op_2b},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x02, 0x03}}, 14, op_2c},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x03, 0x01}}, 14, op_3a},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x03, 0x02}}, 14, op_3b},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x03, 0x03}}, 14, op_3c},
    // OP-Atom (ST 390), label version 1 or 2; writers differ in bytes 13 to 15, so the last two rows stop at 12.
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0d, 0x01, 0x02, 0x01, 0x10, 0x02}}, 14, op_atom},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0d, 0x01, 0x02, 0x01, 0x10}}, 13, op_atom},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0d, 0x01, 0x02, 0x01, 0x10}}, 13, op_atom},
};

// ---- Essence containers ----

using flag_member = bool essence_container_flags::*;
using f = essence_container_flags;

constexpr uint8_t byte_of(uint32_t word, unsigned i) { return uint8_t(word >> (24 - 8 * i)); }

// Bytes 12 to 15 of a generic container label (SMPTE ST 379-1) name the mapping and its wrapping.
enum class w3_match : uint8_t {
    each_byte,         // every byte lies between the matching bytes of lo and hi
    whole_word,        // the big-endian word lies between lo and hi
    label_but_version  // the whole label equals `label`, byte 7 aside
};

struct generic_row {
    w3_match match;
    uint32_t lo;
    uint32_t hi;
    const mxf_ul* label;
    flag_member flag;  // null: the label is recognised without a flag of its own
};

constexpr generic_row each_byte(uint32_t lo, uint32_t hi, flag_member flag) {
    return {w3_match::each_byte, lo, hi, nullptr, flag};
}
constexpr generic_row exactly(uint32_t w3, flag_member flag) { return each_byte(w3, w3, flag); }
constexpr generic_row whole_word(uint32_t lo, uint32_t hi, flag_member flag) {
    return {w3_match::whole_word, lo, hi, nullptr, flag};
}
constexpr generic_row label_but_version(const mxf_ul& label, flag_member flag) {
    return {w3_match::label_but_version, 0, 0, &label, flag};
}

constexpr mxf_ul mapping_1c_label = {
    {0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x0d, 0x0d, 0x01, 0x03, 0x01, 0x02, 0x1c, 0x01, 0x00}};

// Tried in order, the first match wins. In the MPEG ES rows byte 14 is the stream: the ranges keep audio
// streams (40-5f) apart from video ones.
constexpr generic_row generic_rows[] = {
    each_byte(0x02040001, 0x02043b01, &f::ec_mpeg_es_video_frame),
    each_byte(0x02046001, 0x02046f01, &f::ec_mpeg_es_video_frame),
    each_byte(0x02048001, 0x0204ff01, &f::ec_mpeg_es_video_frame),
    each_byte(0x02046002, 0x02046f02, &f::ec_mpeg_es_video_clip),
    each_byte(0x02048002, 0x0204ff02, &f::ec_mpeg_es_video_clip),
    each_byte(0x02044001, 0x02045f01, &f::ec_mpeg_es_audio_frame),
    each_byte(0x02044002, 0x02045f02, &f::ec_mpeg_es_audio_clip),
    whole_word(0x02010000, 0x0201067f, &f::ec_d10),
    exactly(0x02020101, &f::ec_dv_iec_525_frame),
    exactly(0x02020301, &f::ec_dv_iec_525_frame),
    exactly(0x02020201, &f::ec_dv_iec_625_frame),
    exactly(0x02020401, &f::ec_dv_iec_625_frame),
    exactly(0x02020102, &f::ec_dv_iec_525_clip),
    exactly(0x02020302, &f::ec_dv_iec_525_clip),
    exactly(0x02020202, &f::ec_dv_iec_625_clip),
    exactly(0x02020402, &f::ec_dv_iec_625_clip),
    exactly(0x02023f01, &f::ec_dv_iec_frame),
    exactly(0x02023f02, &f::ec_dv_iec_clip),
    exactly(0x02024001, &f::ec_dv25_525_frame),
    exactly(0x02024101, &f::ec_dv25_625_frame),
    exactly(0x02024002, &f::ec_dv25_525_clip),
    exactly(0x02024102, &f::ec_dv25_625_clip),
    exactly(0x02025001, &f::ec_dv50_525_frame),
    exactly(0x02025101, &f::ec_dv50_625_frame),
    exactly(0x02025002, &f::ec_dv50_525_clip),
    exactly(0x02025102, &f::ec_dv50_625_clip),
    exactly(0x02026001, &f::ec_dv100_60_frame),
    exactly(0x02026002, &f::ec_dv100_60_clip),
    exactly(0x02026101, &f::ec_dv100_61_frame),
    exactly(0x02026102, &f::ec_dv100_61_clip),
    exactly(0x02026201, &f::ec_dv100_62_frame),
    exactly(0x02026202, &f::ec_dv100_62_clip),
    exactly(0x02026301, &f::ec_dv100_63_frame),
    exactly(0x02026302, &f::ec_dv100_63_clip),
    exactly(0x02027f01, &f::ec_dv_frame),
    exactly(0x02027f02, &f::ec_dv_clip),
    each_byte(0x020f0001, 0x020fff01, &f::ec_mapping_0f_frame),
    each_byte(0x020f0002, 0x020fff02, &f::ec_mapping_0f_clip),
    each_byte(0x02100001, 0x0210ff01, &f::ec_mapping_10_frame),
    each_byte(0x02100002, 0x0210ff02, &f::ec_mapping_10_clip),
    exactly(0x020c0100, &f::ec_jpeg2000_frame),
    exactly(0x020c0600, &f::ec_jpeg2000_frame),
    exactly(0x020c0200, &f::ec_jpeg2000_clip),
    exactly(0x02110100, &f::ec_vc3_frame),
    exactly(0x02110200, &f::ec_vc3_clip),
    exactly(0x02060100, &f::ec_bwf_frame),
    exactly(0x02060200, &f::ec_bwf_clip),
    exactly(0x02060300, &f::ec_aes3_frame),
    exactly(0x02060400, &f::ec_aes3_clip),
    exactly(0x02060b00, &f::ec_audio_0b),
    exactly(0x02210100, &f::ec_mapping_21),
    exactly(0x02210200, &f::ec_mapping_21),
    exactly(0x02210300, &f::ec_mapping_21_03),
    exactly(0x01040100, &f::ec_mapping_0104),
    exactly(0x02046107, &f::ec_mpeg_es_61_07),
    exactly(0x020a0300, &f::ec_mapping_0a03),
    exactly(0x020d0000, nullptr),
    exactly(0x020e0000, nullptr),
    // Compared whole, so only the 0d 01 03 01 form of the generic container qualifies.
    label_but_version(mapping_1c_label, &f::ec_mapping_1c),
};

// Labels outside the generic container, matched on words 1 to 3: (W1 & w1_mask) == w1, W2 == w2 and
// lo <= W3 <= hi.
struct other_row {
    uint32_t w1;
    uint32_t w1_mask;
    uint32_t w2;
    uint32_t lo;
    uint32_t hi;
    flag_member flag;
};

constexpr uint32_t any_version = 0xffffff00;
constexpr uint32_t with_version = 0xffffffff;

constexpr other_row other_rows[] = {
    {0x0401010c, with_version, 0x0e150004, 0x02100001, 0x02100001, &f::ec_private_1},
    {0x04010100, any_version, 0x0e040301, 0x02060101, 0x02060104, &f::ec_private_2},
    {0x04010100, any_version, 0x0e040301, 0x02060201, 0x02060203, &f::ec_private_2},
    {0x04010100, any_version, 0x0e040301, 0x02060301, 0x02060303, &f::ec_private_2},
    {0x04010100, any_version, 0x0e040301, 0x02030000, 0x02030000, &f::ec_private_2},
    {0x04010100, any_version, 0x04010202, 0x71080000, 0x71080000, &f::ec_private_2},
};

// Bytes 4 to 6 (byte 7 is the version) and bytes 8 to 11 of the generic container labels.
constexpr uint32_t generic_container_w1 = 0x04010100;
constexpr uint32_t generic_container_w2[] = {0x0d010301, 0x0d011301};

bool is_generic_container(const mxf_ul& label) {
    if ((ul_word(label, 1) & any_version) != generic_container_w1) return false;
    for (uint32_t w2 : generic_container_w2)
        if (ul_word(label, 2) == w2) return true;
    return false;
}

bool matches(const generic_row& row, const mxf_ul& label) {
    const uint32_t w3 = ul_word(label, 3);
    switch (row.match) {
    case w3_match::each_byte:
        for (unsigned i = 0; i < 4; ++i)
            if (byte_of(w3, i) < byte_of(row.lo, i) || byte_of(w3, i) > byte_of(row.hi, i)) return false;
        return true;
    case w3_match::whole_word:
        return row.lo <= w3 && w3 <= row.hi;
    case w3_match::label_but_version:
        return ul_equal_except_version(label, *row.label, 16);
    }
    return false;
}

bool matches(const other_row& row, const mxf_ul& label) {
    const uint32_t w3 = ul_word(label, 3);
    return (ul_word(label, 1) & row.w1_mask) == row.w1 && ul_word(label, 2) == row.w2 && row.lo <= w3 && w3 <= row.hi;
}

void recognise(essence_container_flags& flags, flag_member flag) {
    if (flag) flags.*flag = true;
    // Only "none recognised" matters to the caller, so a count that cannot grow further must not wrap to 0.
    if (flags.recognised_count != std::numeric_limits<uint32_t>::max()) ++flags.recognised_count;
}

template <typename Row, std::size_t n>
void classify_by(const Row (&rows)[n], essence_container_flags& flags, const mxf_ul& label) {
    for (const Row& row : rows) {
        if (matches(row, label)) {
            recognise(flags, row.flag);
            return;
        }
    }
}

}  // namespace

op_code identify_operational_pattern(const mxf_ul& label, bool& needs_reposition) {
    needs_reposition = true;
    op_code code = op_unknown;
    for (const op_row& row : op_rows) {
        if (ul_equal(label, row.label, row.count)) {
            code = row.code;
            break;
        }
    }
    if (code == op_1a || code == op_private) needs_reposition = false;
    return code;
}

void classify_essence_container(essence_container_flags& flags, const mxf_ul& label) {
    if (std::memcmp(label.bytes, ul_prefix, sizeof ul_prefix) != 0) return;
    if (is_generic_container(label))
        classify_by(generic_rows, flags, label);
    else
        classify_by(other_rows, flags, label);
}

key_kind classify_other_essence_key(const mxf_ul& key) {
    constexpr uint8_t isxd_element[] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x02, 0x01};
    constexpr uint8_t isxd_family[] = {0x0e, 0x09};
    constexpr uint8_t triplet[] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x04, 0x01};
    constexpr uint8_t triplet_rest[] = {0x0d, 0x01, 0x03, 0x01, 0x02, 0x7e, 0x01, 0x00};
    if (std::memcmp(key.bytes, isxd_element, sizeof isxd_element) == 0 &&
        std::memcmp(key.bytes + 8, isxd_family, sizeof isxd_family) == 0) {
        return key_essence_element;
    }
    if (std::memcmp(key.bytes, triplet, sizeof triplet) == 0 &&
        std::memcmp(key.bytes + 8, triplet_rest, sizeof triplet_rest) == 0) {
        return key_essence_element;
    }
    return key_unknown;
}

void classify_other_essence_container(essence_container_flags& flags, const mxf_ul& label) {
    constexpr uint8_t labels_registry[] = {0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01};
    if (std::memcmp(label.bytes, labels_registry, sizeof labels_registry) != 0) return;
    recognise(flags, &essence_container_flags::ec_other);
    if (is_generic_container(label) && label[12] == 0x02 && label[13] == 0x0b) flags.ec_encrypted = true;
}

}  // namespace mxf
