// Essence descriptor records and their lists.
#pragma once

#include "metadata/local_set.h"

namespace mxf {

struct descriptor_store {};

}  // namespace mxf
