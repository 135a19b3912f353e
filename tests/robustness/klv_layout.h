// Where the structure of an MXF file lies, found by a walk of its top-level
// KLV triplets that knows nothing of the library: each triplet's key, BER
// length and value, what kind of triplet it is, and inside local sets (header
// metadata, index table segments) where each item's tag and length lie. The
// robustness sweeps cut files at these boundaries and damage single bytes
// chosen among them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mxf_writer.h"

namespace mxf::test::robustness {

enum class triplet_kind : uint8_t {
    partition_pack,
    primer_pack,
    header_metadata,  // a local set other than an index table segment
    index_segment,
    random_index_pack,
    fill,
    essence,  // essence elements and system items
    other
};

const char* name_of(triplet_kind kind);

struct triplet {
    std::size_t key = 0, length_field = 0, value = 0;
    uint64_t length = 0;
    triplet_kind kind = triplet_kind::other;
    // Local sets: the offsets of each item's tag (its 2-byte length follows).
    std::vector<std::size_t> item_headers;
};

struct klv_layout {
    std::vector<triplet> triplets;
    // Where the walk stopped: the file size when every byte belongs to a triplet.
    std::size_t end = 0;
};

// Walks from offset 0 until the bytes are no KLV triplet or the file ends.
klv_layout walk(const bytes& file);

// File sizes to cut the file at: each key's first byte, each value's first
// byte, and the bytes just before and after both, with the whole file minus
// its last byte; every size below the file's, in increasing order. In a run
// of essence elements (with the fill items and system items among them)
// only the first and last `run_edge` triplets are cut around: the triplets
// between them lie alike, and each cut there costs a read of most of the file.
std::vector<std::size_t> cut_points(const klv_layout& layout, std::size_t file_size, std::size_t run_edge = SIZE_MAX);

// The parts of a file a damaged byte is chosen from.
enum class region : uint8_t {
    key,
    ber_length,
    partition_pack,
    item_header,  // the tag and length of a local set item (header metadata and index segments)
    header_metadata,
    index_segment,
    random_index_pack,
    essence_head,  // the first bytes of an essence element's value, where the codecs' headers lie
    essence
};

const char* name_of(region r);

struct corruption {
    std::size_t offset = 0;
    uint8_t value = 0;
    region where = region::key;
};

// `count` single-byte corruptions drawn from `rng`, biased toward the bytes
// a reader trusts: keys, lengths, partition packs, local set items, index
// segments; essence bytes less often, mostly their first ones. Only the
// generator's raw output is used, so that the choice is the same with every
// standard library; the first n of a longer list are the n of a shorter one.
std::vector<corruption> corruptions(const bytes& file, const klv_layout& layout, std::mt19937& rng, std::size_t count);

std::string describe(const corruption& c, uint8_t original);

}  // namespace mxf::test::robustness
