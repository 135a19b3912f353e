// The kinds of KLV keys this library tells apart. The numbers are fixed:
// the metadata, index and engine code rely on them.
#pragma once

#include <cstdint>

#include "klv/ul.h"

namespace mxf {

// Reduces a 16-byte key to a one-byte number that code can branch on without comparing labels.
// read_klv_key stores what classify_key returns in klv_key::kind, next to the raw key, which stays
// available for whole comparisons. Values run from 0 to 50, so a new kind can take 51 without
// renumbering; a zeroed klv_key holds key_unknown.
enum key_kind : uint8_t {
    key_unknown = 0,
    key_fill = 1,
    key_header_partition = 2,
    key_body_partition = 3,
    key_footer_partition = 4,
    key_generic_stream_partition = 5,
    key_system_item_1 = 6,
    key_system_item_2 = 7,
    key_system_item_3 = 8,
    key_system_item_4 = 9,
    key_system_item_5 = 10,
    key_system_item_6 = 11,
    key_system_element = 12,
    key_essence_element = 13,
    key_index_segment = 14,
    key_random_index_pack = 15,
    key_primer_pack = 16,
    key_preface = 17,
    key_identification = 18,
    key_content_storage = 19,
    key_essence_container_data = 20,
    key_material_package = 21,
    key_source_package = 22,
    key_timeline_track = 23,
    key_event_track = 24,
    key_static_track = 25,
    key_sequence = 26,
    key_source_clip = 27,
    key_dm_segment = 28,
    key_dm_source_clip = 29,
    key_dm_set = 30,
    key_dm_framework_1 = 31,
    key_dm_framework_2 = 32,
    key_dm_framework_3 = 33,
    key_dm_private = 34,
    key_timecode_component = 35,
    key_filler = 36,
    key_multiple_descriptor = 37,
    key_generic_picture_descriptor = 38,
    key_cdci_descriptor = 39,
    key_rgba_descriptor = 40,
    key_mpeg_video_descriptor = 41,
    key_jpeg2000_sub_descriptor = 42,
    key_avc_sub_descriptor = 43,
    key_generic_sound_descriptor = 44,
    key_aes3_descriptor = 45,
    key_wave_descriptor = 46,
    key_vbi_descriptor = 47,
    key_anc_descriptor = 48,
    key_hevc_sub_descriptor = 49,
    key_reserved_set = 50,
};

// Needs all 16 bytes in place. The byte-wise path of read_klv_key calls it before reading the
// length, so a kind may be set although that call then returns need_data.
key_kind classify_key(const mxf_ul& key);

// The keys the readers compare whole.
extern const mxf_ul fill_key_v1;
// A whole comparison includes version byte 7, so neither fill key stands in for the other.
extern const mxf_ul fill_key_v2;
extern const mxf_ul primer_pack_key;
extern const mxf_ul random_index_pack_key;

}  // namespace mxf
