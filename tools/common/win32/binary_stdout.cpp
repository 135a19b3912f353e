// The Windows C runtime opens stdout and stderr in text mode, which writes
// "\r\n" for every "\n" and would alter essence written to stdout. Messages
// on stderr end in "\n" alone too, as on every other platform.
#include "../binary_stdout.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace mxfdemux {

void use_binary_stdout() {
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace mxfdemux
