// Descriptive metadata records (DM segments, DM source clips, DM frameworks) and their lists.
#pragma once

#include "metadata/local_set.h"

namespace mxf {

struct dm_store {};

}  // namespace mxf
