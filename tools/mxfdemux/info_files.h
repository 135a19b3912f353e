// The files of the open clip, for mxfdemux info.
#pragma once

#include <string>
#include <vector>

#include "../common/info_output.h"
#include "vx_demux_mxf.h"

namespace mxfdemux {

// The main file first, then the further files of the clip.
std::vector<std::string> clip_files(mxfdmux_tt demux);

// The clip's files: listed in text when there is more than one, always as
// `"files": [...]` in JSON.
void print_files(mxfdmux_tt demux, info_output& out);

}  // namespace mxfdemux
