// Opening a file: from a name to the derived streams and the file
// information.
#pragma once

#include <string>

#include "api/instance.h"
#include "api/result.h"

namespace mxf {

// The name used for opening: every '/' or '\' becomes the platform's
// separator, doubled separators are dropped, and a leading pair of
// separators (a network share) is kept.
std::string normalise_file_name(const std::string& name);
std::wstring normalise_file_name(const std::wstring& name);

// The whole open, after the argument checks; waits for growing files.
result open_instance_file(instance& inst, const char* narrow_name, const wchar_t* wide_name);

}  // namespace mxf
