// POSIX streams never translate line ends.
#include "../binary_stdout.h"

namespace mxfdemux {

void use_binary_stdout() {}

}  // namespace mxfdemux
