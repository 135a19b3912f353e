// The description of a stream and of the file's writer that hosts show and
// the library itself does not use: track names and IDs, colour, sampling,
// bit rate and GOP, and the Identification set.
#pragma once

#include "vx_demux_mxf.h"

namespace mxf {

struct stream_record;
struct file_structure;

// Read from the stream's descriptor and tracks in its file's header metadata.
mxfdmux_stream_details stream_details(const stream_record& stream);

// The last Identification set of the file's header metadata (all null
// without header metadata).
mxfdmux_identification file_identification(const file_structure& file);

}  // namespace mxf
