// Lookups over a stream's index: where a unit lies, how long it lasts, when
// it is presented, and the units at a file offset, a position or a time.
// Unit numbers are indexes into `stream_index::entries`; "clamped" means a
// number below 0 becomes 0 and one past the last entry becomes the last.
#pragma once

#include <cstdint>

#include "index/stream_index.h"

namespace mxf {

// Frame kind (1 I, 2 P, 3 B, 0 not known) of a unit from the Flags byte of
// its index entry (SMPTE ST 377-1 clause 11.3), by the stream's essence code.
uint8_t frame_kind_of(uint32_t essence_code, uint8_t flags);

// Entry n's file offset, clamped; 0 for an empty index.
uint64_t unit_offset(const stream_index& index, int64_t n);
// Entry n's offset inside the element at its file offset, clamped; 0 for an
// empty index.
uint32_t unit_in_element_offset(const stream_index& index, int64_t n);
// Offset plus in-element offset of entry n, clamped; 0 for an empty index.
uint64_t unit_position(const stream_index& index, int64_t n);

// Entry n's duration in 27 MHz ticks; 0 outside the index.
int64_t unit_duration(const stream_index& index, int64_t n);
// Entry n's timestamp in 27 MHz ticks; -1 outside the index.
int64_t unit_timestamp(const stream_index& index, int64_t n);
// Entry n's timestamp, extrapolated past the last entry by its duration;
// the first entry's timestamp below 0; 0 for an empty index.
int64_t unit_timestamp_extended(const stream_index& index, int64_t n);

// n clamped; -1 for an empty index.
int64_t clamp_unit(const stream_index& index, int64_t n);
// The unit stored at presentation unit n: n plus the Temporal Offset of
// (clamped) entry n, clamped; -1 for an empty index.
int64_t stored_unit_of_presentation_unit(const stream_index& index, int64_t n);

// The first independently decodable key frame at or after clamped n; -1 if none.
int64_t next_key_frame(const stream_index& index, int64_t n);
// The last key frame at or before clamped n; -1 if none.
int64_t previous_key_frame(const stream_index& index, int64_t n);

// The first unit whose offset is not below x. When x is at or beyond the
// last entry's offset this is the last unit and `beyond` (when given) is set:
// the index may have to grow before x is known. -1 for an empty index.
int64_t unit_at_offset(const stream_index& index, uint64_t x, bool* beyond = nullptr);
// The first unit whose position is not below x; the last unit when none is;
// -1 for an empty index.
int64_t unit_at_position(const stream_index& index, uint64_t x);
// The unit presented at time t (27 MHz ticks); -1 when there is none.
int64_t unit_at_time(const stream_index& index, int64_t t);

// Whether the index has at least two units and every one of them lies inside
// the KLV value at `value_offset` of `value_length` bytes: the units are then
// read out of that one value, as clip-wrapped essence is (ffmpeg's OP-Atom
// writer puts all frames of a frame-wrapped track in one element). The one
// test of that layout, for the open and for a parser that meets the element.
bool units_inside_value(const stream_index& index, uint64_t value_offset, uint64_t value_length);

}  // namespace mxf
