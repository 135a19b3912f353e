// Following an external index file that a recorder writes in chunks while
// the MXF file grows.
#pragma once

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct mxf_parser;

// First step of extending a parser's indexes (extend_index). When the parser's
// indexes came from an external index file that is not complete yet, reads
// the file again, updates the indexes of the parser's streams and moves the
// reader's furthest position to the smallest last-entry offset among them.
// `go_on` tells whether the follow-up goes on to scan the MXF file itself
// (the index was not loaded from a file, or every stream is complete now).
// result::failure when the index file cannot be read again.
result follow_external_index(instance& inst, mxf_parser& parser, bool& go_on);

}  // namespace mxf
