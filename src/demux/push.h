// The push loop: one resumable read step per call. A parser reads its file
// from where it stands, picks out the essence elements of the streams
// attached to it and hands each unit to delivery; a unit larger than what a
// bufstream takes at once goes out in pieces over several steps. The same
// step serves pull-mode requests and, in scanning mode, the indexing of
// streams whose index may still grow.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct mxf_parser;
struct pull_request;

// Results of a read step: a byte count (>= 1), `step_end` for the end of the
// parser's data, `step_failed`, or `step_retry` when the file may have grown
// and the step should be tried again.
inline constexpr int32_t step_end = 0;
inline constexpr int32_t step_failed = -1;
inline constexpr int32_t step_retry = -2;

// Status of a parser turn and of delivery: a unit (or a piece of one) went
// out; a failure; the end of this parser's data; nothing went out but the
// walk goes on (one parser or stream of several at its end).
enum class turn_status { delivered = 0, failed = 1, end = 2, go_on = 3 };

// One read step on `parser`. `pull_record`, when not null, is the pull-mode
// request the step serves.
int32_t read_step(instance& inst, mxf_parser& parser, pull_request* pull_record);

// mxfDemuxPush after its argument checks: a byte count, 1 when nothing was
// delivered yet, 0 at the end, -1 on failure. Waits for a growing file
// within the parse time-out.
int32_t push_parser(instance& inst, mxf_parser& parser);

// A read step with the growing-file wait of a push; what a pull-mode
// request runs. Never `step_retry`: once the wait is over (or when there is
// none) a file that may still grow is at its end.
int32_t read_step_waiting(instance& inst, mxf_parser& parser, pull_request* pull_record);

// Carries the indexes of the parser's streams on over what the file holds
// beyond them: first what a recorder added to the external index file the
// indexes came from, then, when every stream is indexed by scanning and the
// file reaches past `reach` (or nothing was scanned yet), a scan from the
// furthest unit indexed so far. The reader goes back to where it stood.
// 0, or 1 when the index file or the MXF file cannot be read.
result extend_index(instance& inst, mxf_parser& parser, int64_t reach);

// The KLV walk in scanning mode for the parser's first attached stream, from
// the parser's position to the end of its data: every element of a stream
// being indexed by scanning is appended to its index; nothing is delivered.
result scan_klv_walk(instance& inst, mxf_parser& parser);

// True when the parser has nothing more to read: the reader reached the end
// of its data and no unit or handed-out piece is pending.
bool parser_at_end(const mxf_parser& parser);

}  // namespace mxf
