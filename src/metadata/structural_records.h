// Structural metadata records (SMPTE ST 377-1 clauses 9 and B: Preface,
// Identification, Essence Container Data, packages, tracks, sequences and
// their components) and the lists of one file's header metadata that hold
// them. Records never move once listed (the lists hold owned records), so
// the links that reference resolution writes are plain pointers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/memory.h"
#include "klv/ul.h"
#include "metadata/local_set.h"

namespace mxf {

struct package_record;
struct track_record;
struct sequence_record;

// A list of links to records owned elsewhere; like record_list, the list is
// itself a record, so that creating it can fail.
template <class T>
struct ref_list {
    std::vector<T*> items;
};

// ---- Links written by reference resolution --------------------------------------

enum component_kind : uint32_t {
    component_none = 0,
    component_source_clip = 1,
    component_dm_segment = 2,
    component_timecode = 3,
    component_filler = 4,
};

// One entry of a sequence's StructuralComponents, once resolved.
struct component_ref {
    void* component;          // source_clip_record, dm segment, timecode_component_record or filler_record
    uint32_t component_kind;  // component_kind
};

enum descriptor_kind : uint32_t {
    descriptor_generic_picture = 1,
    descriptor_cdci = 2,
    descriptor_mpeg_video = 3,
    descriptor_rgba = 4,
    descriptor_jpeg2000_sub = 5,
    descriptor_generic_sound = 6,
    descriptor_wave_audio = 7,
    descriptor_aes3_audio = 8,
    descriptor_multiple = 9,
    descriptor_vbi_data = 10,
    descriptor_anc_data = 11,
    // A descriptor set of a kind this library has no table for, read only
    // when the instance opens all essence (file descriptor, sound and a few
    // picture items, DataEssenceCoding).
    descriptor_other = 12,
};

// A file package's descriptor or a multiple descriptor's sub-descriptor.
struct descriptor_ref {
    void* descriptor;          // the descriptor record of that kind
    uint32_t descriptor_kind;  // descriptor_kind
};

// ---- Preface and Identification (one of each per file) ---------------------------

struct preface_fields {
    mxf_ul instance_uid;            // 3c0a
    mxf_ul generation_uid;          // 3c09
    ul_batch plugin_batch;          // dynamic: application plug-in objects
    timestamp last_modified_date;   // 3b02
    uint16_t version;               // 3b05
    uint32_t object_model_version;  // 3b07
    mxf_ul primary_package;         // 3b08
    ul_batch identifications;       // 3b06
    mxf_ul content_storage;         // 3b03
    mxf_ul operational_pattern;     // 3b09
    ul_batch essence_containers;    // 3b0a
    ul_batch dm_schemes;            // 3b0b
    ul_batch application_schemes;   // dynamic: ApplicationSchemes
};

struct identification_fields {
    mxf_ul instance_uid;         // 3c0a
    mxf_ul this_generation_uid;  // 3c09
    raw_string company_name;     // 3c01
    raw_string product_name;     // 3c02
    raw_string version_string;   // 3c04
    mxf_ul product_uid;          // 3c05
};

// Writers whose files need special handling, derived from the
// Identification's ProductUID and the file's essence containers. Set, never
// cleared, while a file is opened.
struct writer_flavour_flags {
    uint8_t writer_flavour_1;
    uint8_t writer_flavour_2;
    uint8_t writer_flavour_3;
    uint8_t writer_flavour_4;
    uint8_t writer_flavour_5;
    uint8_t writer_flavour_6;
    uint8_t writer_flavour_7;
    uint8_t writer_flavour_8;
};

// ---- Records, one per set --------------------------------------------------------

struct essence_container_data_record {
    mxf_ul instance_uid;           // 3c0a
    uint32_t body_sid;             // 3f07
    uint32_t index_sid;            // 3f06
    umid linked_package_uid;       // 2701
    package_record* file_package;  // resolution
};

// Material packages and source packages (kept as file packages).
struct package_record {
    uint32_t is_file_package;                    // 1 for a source package
    mxf_ul instance_uid;                         // 3c0a
    umid package_uid;                            // 4401
    raw_string name;                             // 4402
    mxf_ul descriptor_uid;                       // 4701
    ul_batch track_uids;                         // 4403: count and the Tracks references
    owned<ref_list<track_record>> child_tracks;  // resolution
    owned<descriptor_ref> descriptor;            // resolution
};

enum track_kind : uint32_t { track_timeline = 0, track_static = 1, track_event = 2 };

struct track_record {
    uint32_t track_kind;             // track_kind, from the set key
    mxf_ul instance_uid;             // 3c0a
    uint32_t track_id;               // 4801
    uint32_t track_number;           // 4804
    raw_string name;                 // 4802
    rational edit_rate;              // 4b01
    int64_t origin;                  // 4b02
    mxf_ul sequence_uid;             // 4803
    package_record* parent_package;  // resolution
    sequence_record* sequence;       // resolution
    uint8_t has_dm_segments;         // resolution
};

struct sequence_record {
    mxf_ul instance_uid;                           // 3c0a
    mxf_ul data_definition;                        // 0201
    int64_t duration;                              // 0202
    ul_batch component_uids;                       // 1001: count and the StructuralComponents references
    track_record* parent_track;                    // resolution
    owned<record_list<component_ref>> components;  // resolution, one per component UID
    uint32_t dm_segment_count;                     // resolution
};

struct source_clip_record {
    mxf_ul instance_uid;               // 3c0a
    mxf_ul data_definition;            // 0201
    int64_t start_position;            // 1201
    int64_t duration;                  // 0202
    umid source_package_id;            // 1101
    uint32_t source_track_id;          // 1102
    sequence_record* parent_sequence;  // resolution
    package_record* source_package;    // resolution
};

struct filler_record {
    mxf_ul instance_uid;               // 3c0a
    mxf_ul data_definition;            // 0201
    int64_t duration;                  // 0202
    sequence_record* parent_sequence;  // resolution
};

struct timecode_component_record {
    mxf_ul instance_uid;               // 3c0a
    mxf_ul data_definition;            // 0201
    int64_t duration;                  // 0202
    uint16_t rounded_timecode_base;    // 1502
    int64_t start_timecode;            // 1501, in frames
    uint8_t drop_frame;                // 1503
    sequence_record* parent_sequence;  // resolution
};

// ---- The structural part of a file's header metadata -----------------------------

// Each list is created by the first set of its kind and holds the records
// in reading order; a later Preface or Identification updates the fields
// here.
struct structural_store {
    preface_fields preface;
    identification_fields identification;

    owned<record_list<package_record>> material_packages;
    owned<record_list<package_record>> file_packages;
    owned<record_list<track_record>> tracks;
    owned<record_list<sequence_record>> sequences;
    owned<record_list<source_clip_record>> source_clips;
    owned<record_list<filler_record>> fillers;
    owned<record_list<timecode_component_record>> timecode_components;
    owned<record_list<essence_container_data_record>> essence_container_data;

    // The start timecode's source: the first timecode component read that
    // did not follow a source package.
    timecode_component_record* first_timecode_component;
    // The last package set read was a source package (timecode components
    // of source packages do not give the start timecode).
    uint8_t last_package_was_source;

    writer_flavour_flags writer_flavours;
};

}  // namespace mxf
