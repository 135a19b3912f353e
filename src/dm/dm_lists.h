// The descriptive metadata lists callers read: one DM track information
// record per track whose sequence holds DM segments, and the DM framework
// list. Both are built once the header metadata of a file has been read and
// its references resolved, and released by the close sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "core/instance.h"
#include "core/memory.h"
#include "core/result.h"
#include "klv/ul.h"
#include "vx_demux_mxf.h"

namespace mxf {

struct file_structure;
struct mxf_parser;

// A DM track information record with everything its pointers reach.
struct dm_track {
    mxfdmux_dm_track_info_tt info;  // `segments` points to `segments` below
    owned_array<mxfdmux_dm_segment_info_tt> segments;
    // Per segment: its TrackIDs, and its event comment and application
    // environment ID as copies ending in two zero bytes (the public record
    // gives no length for them).
    std::vector<owned_array<uint32_t>> track_ids;
    std::vector<owned_array<uint8_t>> strings;
};

// Marks the framework sets of `file` that a DM segment references (and
// gives that segment the set's scheme code), collects for the others the
// framework sets that reference them, and appends every set to the
// instance's DM framework list. Nothing is done unless the file has both DM
// segments and framework sets.
result link_dm_frameworks(instance& inst, mxf_parser& parser, file_structure& file);

// Appends a DM track information record for every track of `file` whose
// sequence holds DM segments, in reading order.
result build_dm_track_info(instance& inst, mxf_parser& parser, file_structure& file);

// Both steps for every file structure of the instance, in order.
result build_dm_lists(instance& inst, mxf_parser& parser);

// The first entry of the instance's DM framework list with this InstanceUID.
const dm_framework_entry* find_dm_framework(const instance& inst, const mxf_ul& instance_uid);

// Releases the DM track records and the DM parser, and empties the
// framework list (close sequence).
void release_dm_lists(instance& inst);

}  // namespace mxf
