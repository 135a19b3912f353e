// Building a stream's index: choosing how (from the index table segments of
// its bodies, from a constant unit size, from the clip-wrapped element, from
// the XDCAM proxy layout, or from scanned element offsets), building it, and
// completing it (ordering by offset, timestamps, the compact copy handed out
// through the stream format record).
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"
#include "index/stream_index.h"

namespace mxf {

struct body_info;
struct file_structure;
struct index_segment;
struct file_reader;
struct stream_record;

// Chooses the stream's index mode and builds its index, then completes it.
// Fails ("demux_mxf - Stream %d, Can't detect index mode.") when no mode
// fits; a stream whose index stays empty is only warned about and left
// without an index.
result setup_stream_index(instance& inst, file_reader& reader, stream_record& stream);

// The index mode that fits the stream now (index_mode::none when none
// does); a preset sequential mode is kept when the stream has source clips.
// Does not change the stream.
index_mode choose_index_mode(const stream_record& stream);

// The body holds index data a stream index can be built from: a kept
// segment with index entries, or a constant edit unit byte count.
bool body_has_index_data(const body_info& body);

// The index tables of the stream's bodies give its units (variable or
// constant size, with the stream's element in their delta entries): an
// index preset to mode 5 is then built from them first, and extended with
// the scanned elements beyond its last entry.
bool tables_index_stream(const stream_record& stream);
// The index tables of the stream's bodies give it a variable-size index,
// but a body without delta entries cannot place the stream's element in
// every unit: the element does not start the content package, and its
// distance from the start changes with the sizes of the elements before it.
// The stream's units have to be found by scanning.
bool tables_miss_stream(const stream_record& stream);

// Builds the entries of the indexes the open left to their first use (the
// engine needs them: mxfDemuxNewParser, which makes every parser of an
// open, calls this first), then releases the index tables kept for them.
// On failure ("demux_mxf - Unable to build index array for stream %d" or a
// completion message) the stream stays left, to be built by the next call.
result build_deferred_indexes(instance& inst);
// After the open has built the indexes of the file's streams: releases the
// bodies' index data as clear_body_indexes does, but keeps it aside
// (body_info::kept_index) while a stream's entries are still to be built.
// Fails only when building entries the open cannot leave fails.
result set_aside_body_indexes(instance& inst, file_structure& file);

// Extends a variable-size index (mode 1) with a segment read after the
// index was built (growing files). Entries whose offset is already indexed
// are not added again. "demux_mxf - Unable to add index segment for stream
// %d" on failure. The caller completes the index afterwards.
result add_segment_to_stream_index(instance& inst, stream_record& stream, const index_segment& segment);
// Extends a constant-size index (mode 2) with the units a constant-rate
// segment read later describes beyond those already indexed.
result add_constant_segment_to_stream_index(instance& inst, stream_record& stream, const index_segment& segment);

// Orders the entries by offset when needed, rebuilds the compact index from
// the first entry not completed before, gives those entries their
// timestamps and durations, and points the stream format record at the
// compact index.
result complete_stream_index(instance& inst, stream_record& stream);

// The duration completion gives unit k of the stream, in 27 MHz ticks: for
// a unit whose entry is not timed yet, or not added yet.
int64_t unit_duration_of(const stream_record& stream, std::size_t k);

// Grows the compact array to hold `count` entries ("demux_mxf - Unable to
// allocate %d bytes for index entries data"); fails without a message when
// the record cannot count them.
result grow_compact_index(instance& inst, stream_index& index, std::size_t count);
// Units addressed inside a shared element (XDCAM proxy, wave_0b sound)
// show their own position in the compact copy: the offset plus the
// in-element offset.
bool exposes_position(const stream_record& stream);

// Before a stream's format is copied out: a stream still indexed by scanning
// whose index (constant-size or sequential) holds entries not completed yet
// is completed first, so that its durations count them.
result refresh_index_before_format(instance& inst, stream_record& stream);

// Makes room for `units` more entries, but never for more than `most`, the
// units the file's bytes can hold (nor than an index can count), so that an
// index is built in one allocation and a count read from a damaged file
// cannot make the library allocate more than the file could fill. May throw
// std::bad_alloc, as appending does.
void reserve_index_entries(stream_index& index, uint64_t units, uint64_t most);

// Empties the entries (keeping their memory) and what was counted of them:
// Pos Table rationals, order, completion, times.
void clear_entries(stream_index& index);

// Frees the compact index (through the instance's free) and empties the
// index. The stream's format record must not be read afterwards.
void release_stream_index(stream_index& index);

}  // namespace mxf
