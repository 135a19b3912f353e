#include "demux/pull_handler.h"

namespace mxf {

// Until pull-mode delivery is in place every request is refused, as an
// unknown request is.
uint32_t pull_info_handler(bufstream_tt*, uint32_t, uint32_t, void*, uint32_t) { return pull_request_refused; }

}  // namespace mxf
