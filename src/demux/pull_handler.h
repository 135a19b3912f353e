// The info handler installed into a bufstream that works in pull mode (its
// chunk limit is 0): the bufstream's owner asks through it for the next unit,
// its timing record and its colorimetry.
#pragma once

#include <cstdint>

#include "vx_demux_mxf.h"

namespace mxf {

inline constexpr uint32_t pull_request_refused = 0xFFFFFFFF;

// The bufstream's `info_context` is the stream's parser_stream entry.
uint32_t pull_info_handler(bufstream_tt* bufstream, uint32_t offset, uint32_t info_id, void* record,
                           uint32_t record_size);

}  // namespace mxf
