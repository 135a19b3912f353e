// Seeking: a parser, its child parsers and their attached streams are moved
// to a unit chosen from the stream indexes, by unit number, time or byte
// offset, optionally at a key frame and with a stop position. The next push
// delivers the chosen unit first, with the stream's decoder configuration
// before it.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"
#include "vx_demux_mxf.h"

namespace mxf {

struct mxf_parser;
struct stream_record;

// Seeks `parser` as `seek` asks and writes the outputs it asks for. 0 on
// success, 1 on failure, 2 when the position lies outside the index or the
// parser ends up at the end of its data.
int seek_parser(instance& inst, mxf_parser& parser, mxfdmux_seek_info& seek);

// Moves the parser to unit `unit` of `indexed_by`'s index: its reader to the
// unit's file offset, with the parser's unit state cleared, and every
// attached stream to that unit number. `start` (when given) receives where
// the unit starts: its offset, or for units addressed inside a shared
// element (XDCAM proxy, wave 0b) its position. need_data when the index has
// no such unit; the parser is then left as it was.
result position_parser_at_unit(instance& inst, mxf_parser& parser, const stream_record& indexed_by, int64_t unit,
                               uint64_t* start = nullptr);
// The same by the index of the parser's first attached stream.
result position_parser_at_unit(instance& inst, mxf_parser& parser, int64_t unit, uint64_t* start = nullptr);

// Moves the parser and each of its children to the start of its file, and
// every attached stream to its first unit (for streams without an index).
result rewind_parser(instance& inst, mxf_parser& parser);

}  // namespace mxf
