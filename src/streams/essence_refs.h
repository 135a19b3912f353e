// Collecting the pieces of a stream's essence (its essence references) from
// the file package's tracks and, for the generalised patterns, the material
// package's source clips.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct file_reader;
struct file_structure;
struct package_record;
struct stream_record;

enum class essence_ref_variant : uint8_t {
    atom,         // A: OP-Atom
    single_item,  // B: OP1a and the private pattern
    ganged,       // C: OP1b
    alternate,    // D: OP1c
    generalised,  // E: OP2a to OP3c
};

essence_ref_variant variant_for_pattern(uint8_t operational_pattern);

result collect_essence_refs(essence_ref_variant variant, instance& inst, file_reader& reader, file_structure& file,
                            stream_record& stream, package_record* file_package, uint32_t linked_track_id);

// For essence outside the tables whose file package track has no source clip
// (timed text track files that describe an empty timeline): one piece for the
// whole container, ContainerDuration units long, read from the start of the
// file's first body.
result add_container_ref(instance& inst, file_reader& reader, file_structure& file, stream_record& stream,
                         package_record* file_package, uint32_t linked_track_id, int64_t container_duration);

}  // namespace mxf
