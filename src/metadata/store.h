// The header metadata store of one file: the primer and every record read
// from the header metadata sets, in reading order.
#pragma once

#include <cstdint>

#include "core/memory.h"
#include "klv/ul.h"
#include "metadata/descriptor_records.h"
#include "metadata/dm_records.h"
#include "metadata/structural_records.h"

namespace mxf {

#pragma pack(push, 1)
struct primer_entry {
    uint16_t local_tag;
    mxf_ul ul;
};
#pragma pack(pop)
static_assert(sizeof(primer_entry) == 18, "primer entries are 18 bytes");

struct header_metadata {
    uint32_t primer_count;
    uint32_t primer_item_length;
    owned_array<primer_entry> primer;

    int64_t clip_wrapped_essence_start;
    uint64_t clip_wrapped_essence_length;
    // The last four bytes of the first essence element key met after the
    // header metadata, and whether one was met.
    uint32_t first_element_track_number;
    uint8_t first_element_met;
    // The SourceEssenceContainer of a cryptographic context (SMPTE ST
    // 429-6), read when the instance opens all essence.
    mxf_ul crypto_source_container;
    uint8_t crypto_context_met;

    structural_store structural;  // Preface, Identification, packages, tracks, components
    descriptor_store descriptors;
    dm_store dm;
};

}  // namespace mxf
