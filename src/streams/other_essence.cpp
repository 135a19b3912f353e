#include "streams/other_essence.h"

#include <cstring>
#include <iterator>

#include "metadata/structural_records.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

enum other_code : uint32_t {
    uncompressed_picture = 61,
    vc2_picture = 62,
    other_picture = 63,
    iab_sound = 64,
    mga_sound = 65,
    other_sound = 66,
    timed_text = 67,
    isxd_data = 68,
    other_data = 69,
};

enum class category : uint8_t { picture, sound, data };

struct other_type_row {
    uint32_t essence_code;
    uint32_t stream_type;
    category kind;
};

// Picture types lie in 2 to 127 and sound types in 201 to 258 like those of
// the tables; data types follow the VBI and ANC types 300 and 301.
constexpr other_type_row other_types[] = {
    {uncompressed_picture, 100, category::picture},
    {vc2_picture, 101, category::picture},
    {other_picture, 102, category::picture},
    {iab_sound, 250, category::sound},
    {mga_sound, 251, category::sound},
    {other_sound, 252, category::sound},
    {timed_text, 302, category::data},
    {isxd_data, 303, category::data},
    {other_data, 304, category::data},
};

// Bytes 12 and 13 of a generic container label (06 0e 2b 34 04 01 01 vv
// 0d 01 03 01): the mapping.
struct mapping_row {
    uint8_t b12, b13;
    uint32_t essence_code;
};
constexpr mapping_row mappings[] = {
    {0x02, 0x05, uncompressed_picture},  // SMPTE ST 384 uncompressed pictures
    {0x02, 0x1b, vc2_picture},           // SMPTE ST 2047-4 VC-2
    {0x02, 0x1d, iab_sound},             // SMPTE ST 2067-201 IAB
    {0x02, 0x25, mga_sound},             // SMPTE ST 2127-10 MGA, S-ADM
    {0x02, 0x13, timed_text},            // SMPTE ST 2052-1 / ST 429-5 timed text
};

constexpr uint8_t generic_container[] = {0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01};
constexpr uint8_t generic_container_tail[] = {0x0d, 0x01, 0x03, 0x01};
// SMPTE RDD 47 ISXD: 06 0e 2b 34 04 01 01 vv 0e 09 06 07 01 01 01 xx.
constexpr uint8_t isxd_container[] = {0x0e, 0x09, 0x06, 0x07, 0x01, 0x01, 0x01};
// SMPTE ST 429-6 encrypted essence: generic container mapping 02 0b.
constexpr uint8_t encrypted_mapping[] = {0x02, 0x0b};

bool is_generic_container(const mxf_ul& label) {
    return std::memcmp(label.bytes, generic_container, sizeof generic_container) == 0 &&
           std::memcmp(label.bytes + 8, generic_container_tail, sizeof generic_container_tail) == 0;
}

uint32_t code_of_kind(uint32_t descriptor_kind) {
    switch (descriptor_kind) {
    case descriptor_generic_picture:
    case descriptor_cdci:
    case descriptor_mpeg_video:
    case descriptor_rgba:
        return other_picture;
    case descriptor_generic_sound:
    case descriptor_wave_audio:
    case descriptor_aes3_audio:
        return other_sound;
    default:
        return other_data;
    }
}

const other_type_row* row_of(uint32_t essence_code) {
    for (const other_type_row& row : other_types) {
        if (row.essence_code == essence_code) return &row;
    }
    return nullptr;
}

}  // namespace

uint32_t identify_other_essence(const mxf_ul& essence_container, uint32_t descriptor_kind, bool& encrypted) {
    encrypted = false;
    if (is_generic_container(essence_container)) {
        if (std::memcmp(essence_container.bytes + 12, encrypted_mapping, sizeof encrypted_mapping) == 0) {
            encrypted = true;
            return code_of_kind(descriptor_kind);
        }
        for (const mapping_row& row : mappings) {
            if (essence_container[12] == row.b12 && essence_container[13] == row.b13) return row.essence_code;
        }
    } else if (std::memcmp(essence_container.bytes, generic_container, sizeof generic_container) == 0 &&
               std::memcmp(essence_container.bytes + 8, isxd_container, sizeof isxd_container) == 0) {
        return isxd_data;
    }
    return code_of_kind(descriptor_kind);
}

bool is_other_essence(uint32_t essence_code) { return row_of(essence_code) != nullptr; }

bool is_registry_label(const mxf_ul& label) {
    return std::memcmp(label.bytes, generic_container, sizeof generic_container) == 0;
}

uint32_t uncompressed_coding(uint32_t descriptor_kind, uint32_t component_depth) {
    if (descriptor_kind == descriptor_rgba) return coding_uncompressed_rgb;
    if (descriptor_kind != descriptor_cdci) return 0;
    if (component_depth == 8) return coding_uncompressed_yuv;
    if (component_depth == 10) return coding_uncompressed_v210;
    return coding_uncompressed_other;
}

int set_other_stream_type(stream_record& stream) {
    const other_type_row* row = row_of(stream.essence_code);
    if (!row) return 1;
    stream.format.cleared = 0;
    stream.format.stream_type = row->stream_type;
    // Every element is a unit of its own, as stored.
    stream.clip_wrapped = 0;
    stream.is_mpeg_audio = stream.is_anc = stream.is_vbi = 0;
    stream.is_video = row->kind == category::picture;
    stream.is_audio = row->kind == category::sound;
    stream.is_other_data = row->kind == category::data;
    return 0;
}

}  // namespace mxf
