// Opening a file: from a name to the derived streams and the file
// information.
#pragma once

#include <string>

#include "core/instance.h"
#include "core/result.h"

namespace mxf {

// The name used for opening: every '/' or '\' becomes the platform's
// separator, doubled separators are dropped, and a leading pair of
// separators (a network share) is kept.
std::string normalise_file_name(const std::string& name);
std::wstring normalise_file_name(const std::wstring& name);

struct file_structure;
struct mxf_parser;

// Reads a file's header metadata and builds from it: references, streams,
// their bodies. The further files of a clip are read the same way.
result read_file_metadata(instance& inst, mxf_parser& parser, file_structure& file);

// The whole open, after the argument checks; waits for growing files.
result open_instance_file(instance& inst, const char* narrow_name, const wchar_t* wide_name);

}  // namespace mxf
