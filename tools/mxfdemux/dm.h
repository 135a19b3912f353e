// The descriptive metadata part of the tool's output.
#pragma once

#include <cstdint>
#include <string>

#include "vx_demux_mxf.h"

namespace mxfdemux {

// The DM tracks (with their segments) and the DM frameworks, one line each.
void print_dm_text(mxfdmux_tt demux);
// `, "dm_tracks": [...], "dm_frameworks": [...]`, for the members of the
// info command's JSON object; identifiers as 32 lowercase hex digits.
void print_dm_json(mxfdmux_tt demux);

// 32 hex digits to a 16-byte identifier.
bool parse_framework_id(const std::string& text, uint8_t (&id)[16]);

}  // namespace mxfdemux
