// Completing an open: the partition walk, the stream indexes, the further
// files of an OP-Atom clip, the file information and the stream probe.
#pragma once

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct mxf_parser;

result complete_open(instance& inst, mxf_parser& parser);

// Releases the instance's external essence references (close sequence).
void release_external_refs(instance& inst);

}  // namespace mxf
