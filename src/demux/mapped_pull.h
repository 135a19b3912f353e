// Pull mode without copying: a parser that reads only pull-mode streams
// hands out pieces straight from a read-only mapping of its file, which the
// instance's parsers of that file share, so that the file's pages are
// mapped once however many streams are pulled from it.
#pragma once

#include "core/instance.h"

namespace mxf {

struct mxf_parser;

// Before a pull request: maps the parser's file when it may be mapped (the
// host set map_pulled_files, a complete file the library reads itself,
// every stream the parser reads in pull mode) and is not yet. Tried once per parser; a parser that
// cannot map its file reads it as before.
void map_for_pull(instance& inst, mxf_parser& parser);
// Before anything reads through the parser or its children (a push, a pull
// request, a seek): a reader whose file was cut below its mapping goes back
// to reading the file.
void check_mappings(mxf_parser& parser);

}  // namespace mxf
