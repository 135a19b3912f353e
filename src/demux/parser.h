// A parser: one read position in one file, with its own reader and file
// handle. The caller's parsers, the descriptive metadata parser and the
// temporary parsers of an open are all of this kind.
#pragma once

#include <cstdint>

#include "io/file_reader.h"
#include "vx_demux_mxf.h"

namespace mxf {

struct mxf_parser {
    mxfdmux_parser_settings settings;
    uint32_t parser_number;
    file_reader reader;
    mxfdmux_instance* inst;
};

}  // namespace mxf
