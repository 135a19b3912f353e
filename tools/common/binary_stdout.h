// The tool's standard output carries exact bytes on every platform: lines end
// in "\n" alone (on stderr too), and extracted essence written to stdout is
// not altered.
#pragma once

namespace mxfdemux {

// Switches stdout and stderr to binary mode where the C runtime would
// translate "\n"; call it before anything is written.
void use_binary_stdout();

}  // namespace mxfdemux
