// The start timecode of a clip whose only timecode is its tape's: Avid
// OP-Atom clips, for example, carry a timecode track in the tape's source
// package alone, and their file package references the tape at the
// position where the clip begins.
#pragma once

#include <cstdint>

namespace mxf {

struct structural_store;
struct timecode_component_record;

// Timecode frames from the start of `timecode` to where a file package
// begins on its tape: when the component lies in a source package that
// another source package references through a source clip at a
// StartPosition, that position in the timecode's frames; else 0.
int64_t tape_start_offset(const structural_store& store, const timecode_component_record& timecode);

}  // namespace mxf
