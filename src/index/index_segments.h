// Index table segments (SMPTE ST 377-1 clause 11): reading a segment at the
// parser's position, keeping it with the body it indexes, deciding when a
// body's index is complete, and relating the kept segments to the partitions
// that hold the essence they index.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/memory.h"
#include "core/result.h"
#include "index/stream_index.h"

namespace mxf {

struct file_reader;
struct file_structure;
struct body_info;
struct partition_info;

// ---- Stream offsets in the file ---------------------------------------------------

// The partition of body `body_sid` that holds the body-relative Stream Offset
// `stream_offset`: among the partitions with that BodySID, in file order, the
// last whose BodyOffset is not above it (the search stops at the first that
// begins beyond it, BodyOffsets growing along a body). Null when there is
// none. Needs the
// partitions' fields as the walks read them (a partition known only from the
// random index pack has BodyOffset 0).
//
// `hint`, when given, is a partition returned by an earlier call for the same
// body: the search starts there when it can, so that mapping the increasing
// offsets of a segment costs little per entry.
const partition_info* partition_holding(const file_structure& file, uint32_t body_sid, uint64_t stream_offset,
                                        const partition_info* hint = nullptr);

// The file offset of `stream_offset` inside `partition`: the partition's
// essence start plus (stream_offset - BodyOffset). While the partition's
// essence start is not known yet (0), its own file offset stands in for it.
// Saturates instead of wrapping on damaged values.
uint64_t file_offset_in_partition(const partition_info& partition, uint64_t stream_offset);

// The BodyOffset of the partition of the same body that follows `partition`
// in the file's list: partition_holding gives `partition` for the stream
// offsets from its own BodyOffset up to this one (UINT64_MAX when it is the
// body's last).
uint64_t next_body_offset(const file_structure& file, const partition_info& partition);

// Both steps; false (and `file_offset` untouched) when no partition holds the
// offset. `hint` as for partition_holding, updated to the partition used.
bool map_stream_offset(const file_structure& file, uint32_t body_sid, uint64_t stream_offset, uint64_t& file_offset,
                       const partition_info** hint = nullptr);

// ---- The per-body index data ------------------------------------------------------

// The body's index data, created on first use (from the instance's
// allocator, like the body record it belongs to) and released through
// `file.release_body_index`, which this sets. A new record gets the body's
// expected unit counts from the file's streams (record_expected_units), so
// that they survive the index data being cleared and built again. Null after
// the body's allocation message when the record cannot be obtained.
body_index* ensure_body_index(instance& inst, file_structure& file, body_info& body);

// The expected unit counts of every body of `file`, from the essence
// references of the file's streams: the largest and the smallest duration
// over the references with the body's BodySID (-1 when there is none), and
// the extra count, the `origin_offset` of the file's last stream for the
// first body and 0 for the others. Run when streams are linked to bodies;
// 1 when a body's index data cannot be obtained.
result record_expected_units(instance& inst, file_structure& file);

// ---- Segments ---------------------------------------------------------------------

// Reads the segment whose value (of `value_length` bytes) starts at the
// parser's position, found in the partition of the file's list with index
// `partition_index`. Null when the segment names no body (after the warning)
// or cannot be read (after its message). The parser always ends at the end of
// the value.
//
// Of the segment's Index Entry Array only the entries not yet indexed by the
// body's earlier segments are kept: `first_entry_read` is the index of the
// first kept entry within the segment and `entries_read` their number, which
// always equals index_entries.size() / index_entry_length. Slice count and
// PosTableCount never claim more than an entry holds (11 bytes, then 4 per
// slice and 8 per pos-table entry): larger values are lowered to what fits.
owned<index_segment> read_index_segment(instance& inst, file_reader& reader, file_structure& file, uint64_t value_length,
                                        uint32_t partition_index);

// The partition's index bytes as the caller counts them (IndexByteCount less
// the segments and fill read so far) are not known.
inline constexpr int64_t index_bytes_not_counted = INT64_MIN;

// Reads the segment and adds it to its body under the consistency rules of
// index tables: ok (kept), unusable (dropped: a start already seen, no units
// and no byte count, out of order, of zero duration after others, negative
// start or duration, or naming no body), failure (after its message).
// `body_sid` receives the segment's BodySID (0 until it is read). A kept
// segment that does not meet the previous one cuts or stretches that one to
// the new start (its `correction`; its entries never exceed those it holds).
// The body's completeness is tested after every kept segment.
//
// `index_bytes_left` is what the caller's walk counts of the partition's
// index bytes once this segment is taken off; without it the count is kept
// here from IndexByteCount and the segments' sizes. It serves the test of
// completeness (a negative count ends the body's index when no unit count is
// expected).
result add_index_segment(instance& inst, file_reader& reader, file_structure& file, uint64_t value_length,
                         uint32_t partition_index, uint32_t& body_sid,
                         int64_t index_bytes_left = index_bytes_not_counted);

// Frees a kept segment's entries once the stream indexes hold what they
// tell (a segment read while a growing file is followed): its counts, its
// stream offsets and its place among the body's segments stay, so that the
// segments after it are still checked against it. A long recording would
// otherwise keep every entry twice.
void release_segment_entries(index_segment& segment);

// Tests whether the body's index is complete and sets `body.index_complete`
// when it is (it is never cleared here). `partition` is the partition whose
// index is being read, or null. Returns the flag.
bool test_body_index_complete(instance& inst, file_structure& file, body_info& body, const partition_info* partition);

// Relates every kept segment of every body to the partition holding the
// essence it indexes (`essence_partition`), and marks in each body the first
// segment whose essence cannot be located in the file (`ends_indexed_range`).
// A segment that no partition holds is reported once, as "demux_mxf - %s"
// with "Index segment points to the non existent partition", and gives
// failure; the other segments are related all the same.
result relate_segments_to_partitions(instance& inst, file_structure& file);

// The constant edit unit byte count of the file's first body, 0 when it has
// none (variable-size units, or no body).
uint32_t first_body_edit_unit_byte_count(const file_structure& file);

}  // namespace mxf
