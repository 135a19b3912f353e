// The info handler installed into a bufstream that works in pull mode (its
// chunk limit is 0): the bufstream's owner asks through it for the next unit,
// its timing record and its colorimetry.
#pragma once

#include <cstdint>

#include "vx_demux_mxf.h"

namespace mxf {

inline constexpr uint32_t pull_request_refused = 0xFFFFFFFF;

// The bufstream's `info_context` is the stream's parser_stream entry.
struct parser_stream;

// Puts the library's handler into the bufstream of a pull-mode entry,
// keeping the host's own handler and context in the entry (the entry's
// destructor puts them back).
void install_pull_handler(parser_stream& entry, bufstream_tt& bufstream);

uint32_t pull_info_handler(bufstream_tt* bufstream, uint32_t offset, uint32_t info_id, void* record,
                           uint32_t record_size);

}  // namespace mxf
