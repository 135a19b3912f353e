// Indexing by scanning: stream indexes filled from the essence itself, for
// files whose index tables are missing or cover only part of the essence,
// and for growing files. Also the indexing progress sent to the caller.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct file_structure;
struct file_reader;
struct stream_index;
struct stream_record;

// `stream_record::scan_state` while the open-time pass scans the file.
inline constexpr uint32_t scan_state_sequential = 1;

// Appends a unit found at `key_offset` to a scanned index: not when the
// index already reaches that offset. Picture units are taken as
// independently decodable; the timestamp comes with the next completion.
// Calls the index's progress hook for an appended unit.
bool add_scanned_unit(stream_index& index, uint64_t key_offset, bool picture);

// What the progress hook of one stream needs while its index is built.
struct scan_progress {
    instance* inst;
    uint32_t stream_number;
    unsigned long last_stream_number;  // number of streams minus one
    int32_t last_percent;              // -1 before the first report
};
// The hook installed in `stream_index::progress_hook`, `context` a
// scan_progress: reports the share of the instance's file size reached.
void scan_progress_hook(void* context, uint64_t offset);

// The index state check of an open: true when a stream of `file` has no
// essence found, a body's index is not complete, a stream's unit count is
// not known, or the index tables cannot place a stream's units
// (tables_miss_stream).
bool index_state_incomplete(const instance& inst, const file_structure& file);

// The open-time scan when the index state is incomplete: every stream of
// the file in sequential-scan state with index mode 5, `scan_essence`, and
// the check again. Fails with the scan's result when a stream still has no
// essence.
result sequential_scan_pass(instance& inst, file_reader& reader, file_structure& file);

// Builds the index of every stream of `file` with progress messages.
result index_streams_at_open(instance& inst, file_reader& reader, file_structure& file);

// Mode 5: the index from the element offsets the walks recorded, from
// `start_offset` on (0: all of them).
result build_index_from_offsets(instance& inst, file_reader& reader, stream_record& stream, uint64_t start_offset);

}  // namespace mxf
