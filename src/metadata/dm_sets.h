// Parsers of the descriptive metadata sets: DM segments, DM source clips and
// DM framework sets.
#pragma once

#include "klv/key_kind.h"
#include "klv/klv.h"
#include "metadata/local_set.h"

namespace mxf {

// Reads a DM segment, DM source clip or DM framework set (kinds
// key_dm_segment to key_dm_private) whose value the reader stands at, with
// `ctx.remaining` its value length. Framework records keep the key, the
// value's position and length, so this is the form the header metadata
// reader calls.
result read_dm_set(set_context& ctx, const klv_key& key);

// Reads a DM segment or DM source clip. A framework set needs its key and
// cannot be read through this form: it fails without reading anything.
result read_dm_set(set_context& ctx, key_kind kind);

// A DM framework set or DM set with this key, value position and length.
result read_dm_framework(set_context& ctx, const klv_key& key);

// 0 when the set's first local item is an InstanceUID (3c0a, at least 16
// bytes) equal to `uid`, 1 otherwise. Reads that first item's tag, length
// and, for an InstanceUID, its 16 bytes, and takes them from `remaining`.
int is_referenced_dm_set(set_context& ctx, const mxf_ul& uid);

// A set of no known kind met in header metadata that already holds DM
// segments: read as a DM framework when its first item is an InstanceUID
// equal to the framework reference of the last DM segment read. `taken`
// tells whether it was. When it was not, the first item has been read and
// `ctx.remaining` holds what is left of the value, for the caller to skip.
result offer_dm_framework(set_context& ctx, const klv_key& key, bool& taken);

// The scheme code of a DM set key (0 for keys of no listed scheme).
uint32_t dm_scheme_code(const mxf_ul& key);

}  // namespace mxf
