// The descriptive metadata part of the tool's output.
#pragma once

#include <cstdint>
#include <string>

#include "../common/info_output.h"
#include "options.h"
#include "vx_demux_mxf.h"

namespace mxfdemux {

// The DM tracks (with their segments) and the DM frameworks: one line each
// in text, `"dm_tracks": [...]` and `"dm_frameworks": [...]` in JSON, with
// identifiers as 32 lowercase hex digits.
void print_dm(mxfdmux_tt demux, info_output& out);

// mxfdemux dm on the open instance (run_dm opens it): the listing, or with
// --framework the framework's value written to a file. The exit status.
int dm_command(mxfdmux_tt demux, const command_line& line);

// 32 hex digits to a 16-byte identifier.
bool parse_framework_id(const std::string& text, uint8_t (&id)[16]);

}  // namespace mxfdemux
