#include "demux/external_follow.h"

#include "demux/parser.h"

namespace mxf {

result follow_external_index(instance&, mxf_parser&, bool& go_on) {
    // Indexes are never loaded from an external index file yet.
    go_on = true;
    return result::ok;
}

}  // namespace mxf
