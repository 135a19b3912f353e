// Parsers of the picture, sound, data and multiple descriptors and their sub-descriptors.
#pragma once

#include "klv/key_kind.h"
#include "metadata/local_set.h"

namespace mxf {

// Reads the set of `kind` whose value the context's reader stands at into
// a new record of the file's store. 1 on an allocation failure (reported,
// with the reader's read-error flag set) or a damaged Preface.
result read_descriptor_set(set_context& ctx, key_kind kind);

// Reads a local set of a kind without a parser of its own as an
// other_descriptor_record; only instances that open all essence do, so that
// a file package can refer to descriptors of any essence.
result read_other_descriptor_set(set_context& ctx);

}  // namespace mxf
