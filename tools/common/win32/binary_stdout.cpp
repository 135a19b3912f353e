// The Windows C runtime opens stdout in text mode, which writes "\r\n" for
// every "\n" and would alter essence written there.
#include "../binary_stdout.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace mxfdemux {

void use_binary_stdout() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace mxfdemux
