// Parsers of the descriptive metadata sets: DM segments, DM source clips and
// DM framework sets.
#pragma once

#include "klv/key_kind.h"
#include "klv/klv.h"
#include "metadata/local_set.h"

namespace mxf {

// Reads a DM segment, DM source clip or DM framework set of `kind`.
result read_dm_set(set_context& ctx, key_kind kind);

// A set of no known kind met in header metadata that already holds DM
// segments: read as a DM framework when its first item is an InstanceUID
// equal to the framework reference of the last DM segment read. `taken`
// tells whether it was.
result offer_dm_framework(set_context& ctx, const klv_key& key, bool& taken);

}  // namespace mxf
