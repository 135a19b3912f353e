// What the partition walks and the essence scan record for one triplet:
// where a body's essence begins, which element of a content package is a
// stream's, and where every element of a stream lies.
#pragma once

#include <cstdint>
#include <vector>

#include "core/instance.h"
#include "core/result.h"
#include "io/file_reader.h"
#include "klv/klv.h"

namespace mxf {

struct file_structure;
struct partition_info;
struct stream_record;

// State that lasts for a whole walk, over all its partitions.
struct walk_state {
    // Key offset of the last system item, -1 before the first.
    int64_t system_item_offset = -1;
    // Per BodySID, the essence elements met so far: a stream's first element
    // takes their count as its place in the content package. Their offsets
    // (relative to the body's essence start) are kept while some stream has
    // no essence found, so that the body's list of first-element offsets has
    // an entry at every place, elements of no stream included.
    struct body_elements {
        uint32_t body_sid;
        uint32_t count;
        std::vector<uint64_t> offsets;
    };
    std::vector<body_elements> bodies;
    // Element offsets are recorded while the walk has seen every element
    // so far, so that a stream's list never has gaps.
    bool record_offsets = true;
    bool external_index_tried = false;
    // How far into its partition the last partition walked was read: the
    // next one, alike in most files, is read that far at once (0: as far
    // as the buffer holds).
    int64_t partition_reach = 0;

    body_elements& elements_of(uint32_t body_sid);
};

// The stream of `file` whose essence lies in body `body_sid` under this
// track number (the element key's last four bytes); null when none.
stream_record* find_stream(const instance& inst, const file_structure& file, uint32_t body_sid, uint32_t track_number);

bool all_essence_found(const instance& inst, const file_structure& file);
bool all_bodies_index_complete(const file_structure& file);
// Every stream of `file` has its essence found and every body it uses has
// a complete index.
bool all_streams_indexed(const instance& inst, const file_structure& file);

// A system item (the first key of a content package) in `partition`.
void record_system_item(instance& inst, file_structure& file, walk_state& state, partition_info& partition,
                        const klv_key& key);
// An essence element in `partition`: the partition's and body's essence
// start, the stream's place in the content package and its element offsets.
void record_essence_element(const instance& inst, file_structure& file, walk_state& state, partition_info& partition,
                            const klv_key& key);

// Moves the reader past the value of `key`. Reaching the end of the data is
// not an error here: the next key read reports it.
result skip_value(instance& inst, file_reader& reader, const klv_key& key);
// The whole triplet: key, length field and value.
int64_t triplet_size(const klv_key& key);

}  // namespace mxf
