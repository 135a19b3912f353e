// Index following while pushing: the partitions and index table segments a
// parser passes over extend the indexes of the streams still indexed by
// scanning, until the footer's index has been read.
//
// The push loop calls these for the stream it is pushing (the walk's
// stream) when `follows_index` holds for it, with the parser standing at
// the value of `key`.
#pragma once

#include "core/instance.h"
#include "core/result.h"
#include "io/file_reader.h"
#include "klv/klv.h"

namespace mxf {

struct stream_record;

// Index following while pushing: partitions and index table segments met on
// the way extend the indexes of streams still being indexed. Kept per parser.
struct index_following {
    uint8_t following;
    uint8_t expecting_segment;
    uint8_t footer_seen;
    int64_t expected_bytes;  // bytes still expected before the next index segment
};

// The stream is marked for indexing by scanning or in the sequential-scan
// state.
bool follows_index(const stream_record& stream);

// A partition pack (kinds 2 to 5): recorded with the stream's file;
// result::unusable for a partition already known that is not a footer. A
// footer starts following (`footer_followed` is set, so that the caller marks
// the streams it reads as having met the footer): the parser expects the
// footer's index, or, when
// the footer has none, the indexes are completed at once.
result follow_partition_pack(instance& inst, file_reader& reader, index_following& follow, stream_record& stream,
                             const klv_key& key, bool& footer_followed);

// A fill item between the footer's index segments counts against the index
// bytes still expected. Does not move the parser.
void follow_fill(index_following& follow, const klv_key& key);

// An index table segment: read and added to its body, then its entries
// extend the stream indexes (those of every stream of the file for OP1a).
// The parser ends at the end of the segment's value.
result follow_index_segment(instance& inst, file_reader& reader, index_following& follow, stream_record& stream,
                            const klv_key& key);

// At the start of each step of the walk: once the footer's index has been
// read through, the scanning marks are cleared and the completeness of
// every body's index is tested again.
void follow_step_start(instance& inst, index_following& follow, stream_record& stream);

}  // namespace mxf
