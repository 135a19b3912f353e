// Mode 5: an index of the scanned element offsets, after the units the
// bodies' index tables give.
#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/arith.h"
#include "index/holding_element.h"
#include "index/index_build.h"
#include "index/index_build_parts.h"
#include "index/index_following.h"
#include "index/index_lookup.h"
#include "index/index_segments.h"
#include "index/scanning.h"
#include "io/file_reader.h"
#include "klv/klv.h"
#include "klv/partitions.h"
#include "streams/stream_record.h"

namespace mxf::index_builders {

// Mode 5 after the open-time scan. The scan starts where the bodies' index
// tables stop covering the essence, so the units they cover come from the
// segments, with their key frames and temporal offsets, and the scanned
// elements only extend the index beyond its last entry. Segments that cannot
// place the stream's element leave the scanned elements as all there is.
result build_scanned_index(instance& inst, file_reader& reader, stream_record& stream) {
    if (stream.index.entries.empty() && tables_index_stream(stream)) {
        const result r = layout_index_mode(stream) == index_mode::variable ? build_variable_index(inst, reader, stream)
                                                                           : build_constant_index(inst, reader, stream);
        if (failed(r)) return r;
    }
    return build_index_from_offsets(inst, reader, stream, 0);
}

}  // namespace mxf::index_builders
