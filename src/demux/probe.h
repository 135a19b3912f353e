// Stream probing at the end of an open: the first units of each picture and
// compressed sound stream are read in pull mode, through a bufstream of the
// library's own, until the stream's decoder configuration (sequence header,
// parameter sets, frame header) is found; it is kept in the stream's format
// record and inserted before the first unit after a seek.
#pragma once

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct mxf_parser;
struct stream_record;

// Probes every stream of the file with `parser`: 0, 1 on failure, 2 when a
// probed stream of a growing file has no unit yet.
result probe_streams(instance& inst, mxf_parser& parser);

// Probes one stream through `bufstream` (a pull-mode bufstream): 0 when done,
// with or without a configuration, 1 on failure, 2 when the stream ended
// before its first unit.
result probe_stream(instance& inst, mxf_parser& parser, int32_t stream_number, bufstream_tt* bufstream);

}  // namespace mxf
