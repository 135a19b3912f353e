// Structural metadata records (Preface, Identification, packages, tracks, sequences, components) and their lists.
#pragma once

#include "metadata/local_set.h"

namespace mxf {

struct structural_store {};

}  // namespace mxf
