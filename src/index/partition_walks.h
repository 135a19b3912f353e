// The walks over a file's partitions at open: where each body's essence
// starts, which element of a content package belongs to which stream, where
// each stream's elements lie, and where the index table segments are.
//
// They live in the index layer, not with the KLV code, because they fill
// stream and index records.
#pragma once

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct file_structure;
struct partition_info;
struct file_reader;

// The walk step of an open: the listed partitions when a random index pack
// was read, else the whole file from its start. 0, 1, 2 when the data ends
// too early (a growing file is opened again later), or the result of the
// external index file.
result walk_file_partitions(instance& inst, file_reader& reader, file_structure& file);

// Without a random index pack: every triplet from position 0, building the
// partition list on the way.
result walk_file_sequentially(instance& inst, file_reader& reader, file_structure& file);
// With a random index pack: the footer first, for its index, then the
// partitions of the list in order.
result walk_partitions(instance& inst, file_reader& reader, file_structure& file);

// One partition of the list, from its pack up to the next partition. With
// `footer_only`, result::unusable when the partition is not a footer.
result process_partition(instance& inst, file_reader& reader, file_structure& file, partition_info& partition,
                         bool footer_only);

// The sequential scan of the essence beyond what the index table segments
// cover, recording every stream's element offsets. 0 when it ended normally,
// otherwise the result of the read that stopped it (2 at the end of the
// data) or of the external index file.
result scan_essence(instance& inst, file_reader& reader, file_structure& file);

}  // namespace mxf
