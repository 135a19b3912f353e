// The files of the open clip, for mxfdemux info.
#pragma once

#include <string>
#include <vector>

#include "vx_demux_mxf.h"

namespace mxfdemux {

// The main file first, then the further files of the clip.
std::vector<std::string> clip_files(mxfdmux_tt demux);

// Text: the clip's files when there is more than one.
void print_files_text(mxfdmux_tt demux);
// JSON: `, "files": [...]`, a member after others of the open object.
void print_files_json(mxfdmux_tt demux);

}  // namespace mxfdemux
