// Long-GOP pictures in an index built by scanning: each unit's headers are
// read as its element is found, and its entry gets the Temporal Offset,
// Key-Frame Offset and Flags a writer's index table would give it. An entry
// is appended once its place in display order is settled (the next anchor
// picture has been scanned), so that no timestamp given out changes later.
// Intra-only codings (DV, D-10, AVC-Intra, JPEG 2000, VC-3) and sound keep
// every unit its own key frame.
#pragma once

#include <cstdint>

#include "core/instance.h"
#include "essence/picture_header.h"
#include "essence/picture_order.h"

namespace mxf {

struct file_reader;
struct stream_record;

// The coding whose picture headers the stream's scanned units are read for
// (picture_coding::none: the units are indexed as they are found).
picture_coding scanned_picture_coding(const stream_record& stream);

// The headers of the element whose value starts at the reader's position
// (`length` bytes), read from as few of its bytes as they need. The reader
// does not move.
picture_header read_element_headers(instance& inst, file_reader& reader, stream_record& stream, uint64_t length);
// The same for the element whose key is at `key_offset`; the reader is
// left where it was.
picture_header read_headers_at(instance& inst, file_reader& reader, stream_record& stream, uint64_t key_offset);

// Adds a scanned unit of a stream with picture scanning; returns the
// number of entries appended (settled units). Offsets the index or the
// waiting units already reach are ignored.
uint64_t add_scanned_picture(stream_record& stream, uint64_t key_offset, const picture_header& header);
// The essence ends (the open-time pass over a file that does not grow, or
// a growing file that stopped): the waiting units are appended. Returns
// the number appended.
uint64_t finish_scanned_pictures(stream_record& stream);
// Units scanned but not appended yet.
uint64_t waiting_pictures(const stream_record& stream);

}  // namespace mxf
