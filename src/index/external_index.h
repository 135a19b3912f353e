// The external index file: an index written next to a media file so that a
// later open can skip building it again.
#pragma once

#include "api/instance.h"
#include "api/result.h"

namespace mxf {

struct file_structure;

// Tries to load the stream indexes of `file` from its external index file.
// result::unusable means that no index was loaded and the caller goes on
// building the indexes itself; any other result ends the caller's walk.
result try_external_index(instance& inst, file_structure& file);

}  // namespace mxf
