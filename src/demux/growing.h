// Growing files and sleeping parsers: the file sizes a push refreshes and a
// caller announces, the scanning that follows a file as it grows, and the
// sleep that lets many parsers exist without holding many open files.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

struct mxf_parser;

// A new size for the parser's file. With external I/O `new_size` is the
// caller's (0 changes nothing; a smaller size is taken too); without, the
// sizes of the parser's file and of its children's are asked of the file
// system and `new_size` is ignored.
result update_file_size(instance& inst, mxf_parser& parser, uint64_t new_size);

// The size of the parser's own file, from the file system, followed with
// growing_files by the scanning of what the file gained.
result refresh_file_size(instance& inst, mxf_parser& parser);

// Closes the files of the parser and of its children and releases their
// buffers' bytes; the readers keep their places. Nothing happens for a
// parser asleep already.
void sleep_parser(instance& inst, mxf_parser& parser);
// Reopens the files and reads the buffered bytes back: 0, 1 when a file
// cannot be opened, read or its buffer allocated, 2 when the file cannot be
// positioned. 0 at once for a parser that is awake.
result wake_parser(instance& inst, mxf_parser& parser);

// The parser or one of its children sleeps: it cannot be pushed or sought.
bool sleep_active(const mxf_parser& parser);

}  // namespace mxf
