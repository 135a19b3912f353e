// A stream's index from edit units to file positions. Its entries are built
// from index table segments or by scanning the essence.
#pragma once

#include <cstdint>

namespace mxf {

struct stream_index {
    uint32_t essence_code;
    uint64_t unit_count;  // units the index counts as indexed
};

}  // namespace mxf
