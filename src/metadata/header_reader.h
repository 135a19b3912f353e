// Reading the header metadata of one partition (SMPTE ST 377-1 clause 9):
// the partition pack, the primer pack and every set up to the first essence
// element, into the header metadata store of the file.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"
#include "io/file_reader.h"
#include "klv/partitions.h"
#include "metadata/store.h"

namespace mxf {

struct header_read_options {
    // An open and incomplete partition may still be the best there is (no
    // RIP, or the footer is no better); the open sequence decides.
    bool accept_incomplete_header = false;
};

// The file's store, created (zeroed) on first use and released by the
// close sequence through the file's release hook. Null after an allocation
// failure, which is reported.
header_metadata* ensure_metadata(instance& inst, file_structure& file);

// Reads the header metadata of partition `partition_number` of the file's
// partition list (file position 0 for partition 0 when no RIP was read).
// ok: stopped at the first essence element, the end of the data, or a read
// error left on the reader; failure; need_data: a key or length ran past the
// data available now; unusable: the partition is open and incomplete (and
// that is not accepted) or has no header metadata.
result read_partition_metadata(instance& inst, file_reader& reader, file_structure& file, uint32_t partition_number,
                               const header_read_options& options = {});

}  // namespace mxf
