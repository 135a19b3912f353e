// The DM parser: a parser of the instance's own, with its own reader and
// file handle, that hands out the raw values of DM framework sets. It reads
// the open file independently of the demultiplexing parsers, so framework
// values can be fetched between pushes without moving any of them.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct dm_framework_entry;

// Creates the DM parser over the open file, reporting each step that fails
// with the messages of mxfDemuxOpenDMParser; the instance keeps it only when
// every step succeeded.
result open_dm_parser(instance& inst);

// Releases the DM parser, if any, closing its file.
void close_dm_parser(instance& inst);

// Reads exactly the framework set's value into `buffer`, which holds at
// least the value's length. failure: fewer bytes could be read.
result read_framework_value(instance& inst, const dm_framework_entry& framework, uint8_t* buffer);

}  // namespace mxf
