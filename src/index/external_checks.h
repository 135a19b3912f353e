// What a reading of an external index file can check against the media
// file it is for: an index file of another file, or one with changed bytes,
// must not be used as if it were the file's own. The file format carries no
// checksum, so the checks are on the entries themselves.
#pragma once

#include "core/instance.h"

namespace mxf {

struct stream_record;

// Why the loaded entries cannot be the file's; null when they can.
const char* loaded_index_mismatch(const instance& inst);

// True when a Pos Table value read from an index file can be used: finite
// and within a day of its edit unit.
bool usable_pos_table_value(double value);

}  // namespace mxf
