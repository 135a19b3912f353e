// Essence descriptor records (SMPTE ST 377-1 Annex F: file descriptors and
// their picture, sound and data kinds, the multiple descriptor) and the
// sub-descriptors this library reads, with one list per kind.
//
// Every record of the picture, sound and data family starts with the file
// descriptor head, so that a reference resolved to any descriptor can be
// read as a file_descriptor_head first. Picture records build on
// picture_descriptor_record, sound records on sound_descriptor_record.
#pragma once

#include <cstdint>
#include <vector>

#include "core/memory.h"
#include "klv/ul.h"
#include "metadata/local_set.h"
#include "metadata/structural_records.h"  // descriptor_ref

namespace mxf {

// ---- Descriptor records -----------------------------------------------------------

struct file_descriptor_head {
    mxf_ul instance_uid;         // 3c0a
    mxf_ul generation_uid;       // 0102
    uint32_t linked_track_id;    // 3006
    rational sample_rate;        // 3001
    int64_t container_duration;  // 3002
    mxf_ul essence_container;    // 3004
    mxf_ul codec;                // 3005
};

// Generic picture descriptor; also the head of the CDCI, RGBA and MPEG records.
struct picture_descriptor_record : file_descriptor_head {
    uint8_t signal_standard;           // 3215
    uint8_t frame_layout;              // 320c
    uint32_t stored_width;             // 3203
    uint32_t stored_height;            // 3202
    int32_t stored_f2_offset;          // 3216
    uint32_t sampled_width;            // 3205
    uint32_t sampled_height;           // 3204
    int32_t sampled_x_offset;          // 3206
    int32_t sampled_y_offset;          // 3207
    uint32_t display_width;            // 3209
    uint32_t display_height;           // 3208
    int32_t display_x_offset;          // 320a
    int32_t display_y_offset;          // 320b
    int32_t display_f2_offset;         // 3217
    rational aspect_ratio;             // 320e
    uint8_t active_format_descriptor;  // 3218
    // The first 16 bytes of VideoLineMap as in the file: batch count, item
    // length and the first two line numbers, big-endian.
    uint8_t video_line_map[16];       // 320d
    uint8_t alpha_transparency;       // 320f
    mxf_ul transfer_characteristic;   // 3210
    uint32_t image_alignment_offset;  // 3211
    uint32_t image_start_offset;      // 3213
    uint32_t image_end_offset;        // 3214
    uint8_t field_dominance;          // 3212
    // 1 when a CDCI, RGBA or MPEG set carried a 3210, 3219 or 321a item.
    uint8_t colour_info_present;
    mxf_ul picture_essence_coding;  // 3201
    mxf_ul coding_equations;        // 321a
    mxf_ul colour_primaries;        // 3219
};

inline constexpr uint32_t decoder_specific_info_size = 18;

struct cdci_descriptor_record : picture_descriptor_record {
    uint32_t component_depth;         // 3301
    uint32_t horizontal_subsampling;  // 3302
    uint32_t vertical_subsampling;    // 3308
    uint8_t colour_siting;            // 3303
    uint8_t reversed_byte_order;      // 330b
    int16_t padding_bits;             // 3307
    uint32_t alpha_sample_depth;      // 3309
    uint32_t black_reference_level;   // 3304
    uint32_t white_reference_level;   // 3305
    uint32_t colour_range;            // 3306
    // decoder_specific_info_size when decoder_specific_info is present, else 0.
    uint32_t decoder_specific_info_length;
    owned_array<uint8_t> decoder_specific_info;  // dynamic tag, see descriptor_sets.cpp
};

struct rgba_descriptor_record : picture_descriptor_record {
    uint32_t component_max_ref;  // 3406
    uint32_t component_min_ref;  // 3407
    uint32_t alpha_max_ref;      // 3408
    uint32_t alpha_min_ref;      // 3409
    uint8_t scanning_direction;  // 3405
};

// The picture items of an MPEG video descriptor, the sampling items it
// shares with CDCI descriptors and its own MPEG-2 items (SMPTE ST 381-1),
// known by UL only; the comments give the last variable byte of each UL.
struct mpeg_descriptor_record : picture_descriptor_record {
    uint32_t component_depth;         // 3301
    uint32_t horizontal_subsampling;  // 3302
    uint32_t vertical_subsampling;    // 3308
    uint8_t closed_gop;               // 06
    uint8_t identical_gop;            // 07
    uint16_t max_gop;                 // 08
    uint16_t b_picture_count;         // 09
    uint8_t profile_and_level;        // 0a
    uint32_t bit_rate;                // 0b
    uint32_t items_present;           // bit N: the MPEG-2 item of UL byte N was read
};

// Generic sound descriptor; also the head of the wave and AES3 records.
struct sound_descriptor_record : file_descriptor_head {
    rational audio_sampling_rate;         // 3d03
    uint8_t locked;                       // 3d02
    int8_t audio_reference_level;         // 3d04
    uint8_t electro_spatial_formulation;  // 3d05
    uint32_t channel_count;               // 3d07
    uint32_t quantization_bits;           // 3d01
    int8_t dial_norm;                     // 3d0c
    mxf_ul sound_essence_coding;          // 3d06
};

struct wave_descriptor_record : sound_descriptor_record {
    uint16_t block_align;               // 3d0a
    uint8_t sequence_offset;            // 3d0b
    uint32_t average_bytes_per_second;  // 3d09
};

struct aes3_descriptor_record : wave_descriptor_record {
    uint8_t emphasis;             // 3d0d
    uint16_t block_start_offset;  // 3d0f
    uint8_t auxiliary_bits_mode;  // 3d08
};

// VBI and ANC data descriptors.
struct data_descriptor_record : file_descriptor_head {
    mxf_ul data_essence_coding;  // 3e01
};

// A descriptor of another kind (IAB, timed text, ISXD, MGA ...), read with
// the items every descriptor family shares: the sound items, the picture
// size, layout and coding, and DataEssenceCoding.
struct other_descriptor_record : sound_descriptor_record {
    uint8_t frame_layout;           // 320c
    uint32_t stored_width;          // 3203
    uint32_t stored_height;         // 3202
    mxf_ul picture_essence_coding;  // 3201
    mxf_ul data_essence_coding;     // 3e01
};

struct byte_list {
    std::vector<uint8_t> bytes;
};

// Of the file descriptor head only the InstanceUID is read.
struct multiple_descriptor_record : file_descriptor_head {
    uint32_t subdescriptor_count;        // 3f01 batch count
    uint32_t subdescriptor_item_length;  // 3f01 batch item length
    // Every byte of the SubDescriptorUIDs batches after their headers, in
    // file order: 16 per referenced descriptor when the file is sound. The
    // count is kept as written, so a count the bytes do not cover shows up
    // when the references are resolved.
    owned<byte_list> subdescriptor_uid_bytes;
    owned<record_list<descriptor_ref>> subdescriptor_refs;  // filled by resolution
};

// Nothing of a JPEG 2000 sub-descriptor is read; the record only marks that
// the set was present. Its InstanceUID stays zero.
struct jpeg2000_subdescriptor_record {
    mxf_ul instance_uid;
};

// SMPTE ST 381-3 AVC sub-descriptor; its items are known by UL only.
struct avc_subdescriptor_record {
    uint8_t decoding_delay;               // 0e
    uint8_t constant_b_picture_flag;      // 03
    uint8_t coded_content_kind;           // 04
    uint8_t closed_gop_indicator;         // 06
    uint8_t identical_gop_indicator;      // 07
    uint16_t maximum_gop_size;            // 08
    uint16_t maximum_b_picture_count;     // 09
    uint32_t maximum_bit_rate;            // 0b
    uint32_t average_bit_rate;            // 14
    uint8_t profile;                      // 0a
    uint8_t profile_constraint;           // 0c
    uint8_t level;                        // 0d
    uint8_t maximum_reference_frames;     // 0f
    uint8_t sequence_parameter_set_flag;  // 10
    uint8_t picture_parameter_set_flag;   // 11
    uint32_t items_present;               // bit N: the item of UL byte N was read
};

struct u16_list {
    owned_array<uint16_t> values;
    uint32_t count;
};

// HEVC sub-descriptor: the InstanceUID by its static tag, the other items
// by UL only; the comments give the last variable byte of each item's UL.
struct hevc_subdescriptor_record {
    mxf_ul instance_uid;  // 3c0a
    uint8_t item_01, item_02, item_03, item_04;
    uint16_t item_05;
    uint16_t item_06;
    uint32_t bit_rate;  // 07
    uint8_t item_08;
    uint16_t item_09;
    uint8_t item_0a, item_0b, item_0c, item_0d, item_0e, item_0f, item_10, item_11, item_12, item_13;
    u16_list list_14;
    u16_list list_15;
};

// ---- The lists --------------------------------------------------------------------

// One list per kind, created with its first record, in reading order.
// Reference resolution searches them in the order declared here, from
// multiple_descriptors to anc_descriptors; the HEVC and AVC lists are not
// searched.
struct descriptor_store {
    owned<record_list<multiple_descriptor_record>> multiple_descriptors;
    owned<record_list<picture_descriptor_record>> generic_picture_descriptors;
    owned<record_list<cdci_descriptor_record>> cdci_descriptors;
    owned<record_list<mpeg_descriptor_record>> mpeg_descriptors;
    owned<record_list<rgba_descriptor_record>> rgba_descriptors;
    owned<record_list<jpeg2000_subdescriptor_record>> jpeg2000_subdescriptors;
    owned<record_list<sound_descriptor_record>> generic_sound_descriptors;
    owned<record_list<wave_descriptor_record>> wave_descriptors;
    owned<record_list<aes3_descriptor_record>> aes3_descriptors;
    owned<record_list<data_descriptor_record>> vbi_descriptors;
    owned<record_list<data_descriptor_record>> anc_descriptors;
    owned<record_list<hevc_subdescriptor_record>> hevc_subdescriptors;
    owned<record_list<avc_subdescriptor_record>> avc_subdescriptors;
    owned<record_list<other_descriptor_record>> other_descriptors;
};

}  // namespace mxf
