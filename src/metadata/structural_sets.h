// Parsers of the Preface, Identification, Essence Container Data, packages, tracks, sequences, source clips, fillers and timecode components.
#pragma once

#include "klv/key_kind.h"
#include "metadata/local_set.h"

namespace mxf {

// Reads the set of `kind` whose value the context's reader stands at into
// a new record of the file's store. 1 on an allocation failure (reported,
// with the reader's read-error flag set) or a damaged Preface.
result read_structural_set(set_context& ctx, key_kind kind);

}  // namespace mxf
