// Descriptive metadata records (DM segments, DM source clips, DM framework
// sets) and their lists, in reading order. The sets' own properties are not
// interpreted: a framework record says where its set lies in the file, so
// that the raw value can be handed out later.
#pragma once

#include <cstdint>
#include <vector>

#include "core/memory.h"
#include "klv/ul.h"
#include "metadata/local_set.h"

namespace mxf {

struct sequence_record;
struct dm_framework_record;

// SMPTE ST 377-1 DM Segment (set key ...01 01 41 00).
struct dm_segment_record {
    mxf_ul instance_uid;                    // 3c0a
    mxf_ul data_definition;                 // 0201
    int64_t duration;                       // 0202
    int64_t event_start_position;           // 0601
    raw_string event_comment;               // 0602, raw UTF-16BE bytes
    u32_array track_ids;                    // 6102 TrackIDs
    mxf_ul dm_framework_ref;                // 6101 DMFramework strong reference
    mxf_ul dm_plugin_id;                    // dynamic: DescriptiveMetadataPlugInID
    mxf_ul dm_scheme;                       // dynamic: DescriptiveMetadataScheme
    raw_string application_environment_id;  // dynamic: DescriptiveMetadataApplicationEnvironmentID

    // Set after reading: the sequence listing the segment (reference
    // resolution), and the scheme code of the framework it references
    // (DM access; 0 when none matches).
    sequence_record* parent_sequence;
    uint32_t dm_scheme_code;
};

// SMPTE ST 377-1 DM Source Clip (set key ...01 01 45 00).
struct dm_source_clip_record {
    mxf_ul instance_uid;            // 3c0a
    mxf_ul data_definition;         // 0201
    int64_t start_position;         // 1201
    int64_t duration;               // 0202
    umid source_package_id;         // 1101
    uint32_t source_track_id;       // 1102
    u32_array dm_source_track_ids;  // 6103 DMSourceClipTrackIDs
};

// The framework sets that list a framework among their referenced DM sets.
struct dm_framework_links {
    std::vector<const dm_framework_record*> items;
};

// One DM framework set or DM set. `dm_scheme_code` comes from the key:
// 10, 11, 12 DMS-1 production, clip and scene frameworks, 13 other DMS-1
// sets, 20 the 0d 01 04 01 04 family, 40, 41, 42 the other framework keys
// of the header metadata reader, 50, 51 the two private ones, 0 any other
// set (also those taken in because a DM segment references them).
struct dm_framework_record {
    uint32_t dm_scheme_code;
    int64_t position;  // file offset of the value's first byte
    mxf_ul key;
    uint64_t length;  // value length

    mxf_ul instance_uid;                // 3c0a
    mxf_ul linked_framework_plugin_id;  // dynamic: LinkedDescriptiveFrameworkPlugInID
    // DMS-1 strong references to other DM sets (codes 10 to 13 only), single
    // references and batch entries alike, in reading order.
    owned<record_list<mxf_ul>> referenced_sets;

    // Set after reading by DM access: whether a DM segment references the
    // set, the first that does, and the framework sets that reference it.
    uint8_t referenced_by_segment;
    const dm_segment_record* referencing_segment;
    owned<dm_framework_links> referencing_sets;
};

struct dm_store {
    owned<record_list<dm_segment_record>> segments;
    owned<record_list<dm_source_clip_record>> source_clips;
    owned<record_list<dm_framework_record>> frameworks;
};

// Whether at least one DM segment was read: from then on sets of no known
// kind may be DM sets that a segment references.
inline bool has_dm_segments(const dm_store& dm) { return dm.segments && !dm.segments->items.empty(); }

}  // namespace mxf
