// What mxfdemux info prints about an open instance. These functions never
// open a file themselves (run_info does, in open_commands.cpp), so that the
// Python package compiles them too: its File.info is the document of
// mxfdemux info --json, built by the same code.
#pragma once

#include <string>

#include "../common/info_output.h"
#include "vx_demux_mxf.h"

namespace mxfdemux {

// The file's information and every stream: text lines on stdout (`file` is
// the name on the first line), or with out.json the one JSON object of
// info --json, begun and ended in out.j. False when the library cannot
// describe the instance.
bool print_info(mxfdmux_tt demux, const std::string& file, info_output& out);

// The JSON document of info --json for the instance, without the newline
// the tool prints after it. False as above.
bool info_json(mxfdmux_tt demux, std::string& document);

}  // namespace mxfdemux
