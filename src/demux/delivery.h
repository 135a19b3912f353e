// Downstream delivery: one essence unit, or the next piece of it, handed to
// the stream's bufstream with its decoder configuration when one must go
// first, and the records that describe it (colorimetry, timing, timecode,
// unit information). Push mode copies at most the bufstream's chunk limit per
// call; pull mode hands out the unit's place in the parser's buffer through
// the info handler the library installs in the bufstream.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "demux/push.h"
#include "vx_demux_mxf.h"

namespace mxf {

struct mxf_parser;
struct parser_stream;

// A pull-mode request: the stream that asks and its 82-byte unit
// information record.
struct pull_request {
    parser_stream* entry;
    uint8_t* record;
};

// Delivers the next piece of the parser's current unit to `entry`.
// `first_piece`: the unit starts with this piece. `pull`: the request the
// unit is delivered for (pull mode), else null. `delivered`: the bytes of
// the piece, an inserted configuration included (for converted sound, the
// element's value length).
turn_status send_downstream(instance& inst, mxf_parser& parser, parser_stream& entry, bool first_piece,
                            pull_request* pull, int64_t& delivered);

}  // namespace mxf
