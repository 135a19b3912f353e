/*
 * Sorts the triplets of an MXF file by kind, then derives from their offsets where to cut the file
 * and which bytes to damage. walk runs first, and its layout feeds both cut_points and
 * corruptions. The offsets are absolute, so corruptions needs the very bytes that walk saw. The
 * choice of damage goes through two tables kept in step by index: the weights of the regions and
 * the spans found for each region.
 */
#include "robustness/klv_layout.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <set>

#include "klv_triplets.h"

namespace mxf::test::robustness {

namespace {

// By the key's bytes (SMPTE ST 377-1 clauses 7, 9.1, 11, 12 and ST 379-1).
triplet_kind kind_of(const uint8_t* key) {
    const bool pack = key[4] == 0x02 && key[5] == 0x05;
    const bool local_set = key[4] == 0x02 && key[5] == 0x53;
    // The prefix shared by partition, primer, index and random index keys; byte 13 then tells them
    // apart. With a pack in bytes 4 and 5, a 0x03 there gives a partition pack and a 0x05 the
    // primer pack.
    const bool structure = key[8] == 0x0d && key[9] == 0x01 && key[10] == 0x02 && key[11] == 0x01 && key[12] == 0x01;
    if (pack && structure && key[13] >= 0x02 && key[13] <= 0x04) return triplet_kind::partition_pack;
    if (pack && structure && key[13] == 0x05) return triplet_kind::primer_pack;
    if (pack && structure && key[13] == 0x11) return triplet_kind::random_index_pack;
    if (local_set && structure && key[13] == 0x10) return triplet_kind::index_segment;
    if (key[8] == 0x03 && key[9] == 0x01 && key[10] == 0x02 && key[11] == 0x10) return triplet_kind::fill;
    // Essence elements (01 02 01) and system items (02 05 or 02 43, 0d 01 03 01 04).
    if (key[4] == 0x01 && key[5] == 0x02 && key[6] == 0x01) return triplet_kind::essence;
    if (key[8] == 0x0d && key[9] == 0x01 && key[10] == 0x03 && key[11] == 0x01) return triplet_kind::essence;
    // Has to come after the index segment and system item tests: it takes whatever local set is
    // left, so placed earlier it would turn index segments into header metadata.
    if (local_set) return triplet_kind::header_metadata;
    return triplet_kind::other;
}

// Local set items: 2-byte tag, 2-byte length, value.
std::vector<std::size_t> item_headers(const bytes& file, std::size_t value, uint64_t length) {
    std::vector<std::size_t> items;
    // The loop is bounded by this end alone, so the value must lie whole within the file.
    const std::size_t end = value + std::size_t(length);
    std::size_t at = value;
    // An item counts once its four header bytes fit, even if its value runs past the end. For a
    // value at 100 of 12 bytes, an item of length 4 leads to 108, whose header ends exactly at 112
    // and is still taken. Each step moves at least 4 bytes, so a zero length can't stall the loop.
    while (at + 4 <= end) {
        items.push_back(at);
        at += 4 + (std::size_t(file[at + 2]) << 8 | file[at + 3]);
    }
    return items;
}

}  // namespace

const char* name_of(triplet_kind kind) {
    switch (kind) {
    case triplet_kind::partition_pack:
        return "partition pack";
    case triplet_kind::primer_pack:
        return "primer pack";
    case triplet_kind::header_metadata:
        return "header metadata set";
    case triplet_kind::index_segment:
        return "index table segment";
    case triplet_kind::random_index_pack:
        return "random index pack";
    case triplet_kind::fill:
        return "fill";
    case triplet_kind::essence:
        return "essence";
    case triplet_kind::other:
        return "other";
    }
    return "?";
}

const char* name_of(region r) {
    switch (r) {
    case region::key:
        return "key";
    case region::ber_length:
        return "BER length";
    case region::partition_pack:
        return "partition pack";
    case region::item_header:
        return "local set item header";
    case region::header_metadata:
        return "header metadata";
    case region::index_segment:
        return "index table segment";
    case region::random_index_pack:
        return "random index pack";
    case region::essence_head:
        return "essence head";
    case region::essence:
        return "essence";
    }
    return "?";
}

klv_layout walk(const bytes& file) {
    klv_layout layout;
    for (const klv_at& at : klv_triplets(file, true)) {
        triplet t;
        t.key = at.key;
        t.length_field = at.length_field;
        t.value = at.value;
        t.length = at.length;
        t.kind = kind_of(&file[at.key]);
        // Only these two kinds are read as tagged items; for the others item_headers stays empty.
        if (t.kind == triplet_kind::header_metadata || t.kind == triplet_kind::index_segment)
            t.item_headers = item_headers(file, at.value, at.length);
        // Overwritten at each triplet, so the last one decides; without triplets it stays 0.
        layout.end = at.value + std::size_t(at.length);
        layout.triplets.push_back(std::move(t));
    }
    return layout;
}

std::vector<std::size_t> cut_points(const klv_layout& layout, std::size_t file_size, std::size_t run_edge) {
    // A set, because neighbouring keys and values can give the same size twice; it also yields the
    // sizes in increasing order.
    std::set<std::size_t> points;
    const auto add_around = [&](std::size_t at) {
        // At offset 0 the subtraction would wrap to a huge size. An empty value at the very end of
        // the file adds only the size one below it.
        if (at > 0) points.insert(at - 1);
        for (std::size_t p : {at, at + 1}) {
            if (p < file_size) points.insert(p);
        }
    };
    const auto in_run = [&](std::size_t i) {
        const triplet_kind k = layout.triplets[i].kind;
        return k == triplet_kind::essence || k == triplet_kind::fill;
    };
    const std::size_t n = layout.triplets.size();
    // Steps from run to run; a triplet that is neither essence nor fill is a run of one.
    for (std::size_t i = 0; i < n;) {
        std::size_t end = i + 1;
        if (in_run(i)) {
            while (end < n && in_run(end)) ++end;
        }
        // A run without an essence element (fill between sets) is cut all through.
        bool essence = false;
        for (std::size_t j = i; j < end; ++j) essence = essence || layout.triplets[j].kind == triplet_kind::essence;
        for (std::size_t j = i; j < end; ++j) {
            // Skips a triplet only when it is far enough from both edges. With run_edge 2 and a
            // run of six, triplets 0, 1, 4 and 5 are cut around, 2 and 3 are not. The default of
            // SIZE_MAX skips none.
            if (essence && j - i >= run_edge && end - j > run_edge) continue;
            add_around(layout.triplets[j].key);
            add_around(layout.triplets[j].value);
        }
        i = end;
    }
    // Added apart from the triplets, so a file in which the walk found nothing still gets one cut.
    if (file_size > 0) points.insert(file_size - 1);
    return {points.begin(), points.end()};
}

namespace {

// A range of file bytes. Its size is never 0, since add drops empty ranges; corruptions relies on
// that when it takes a remainder by the size.
struct span {
    std::size_t start, size;
};

constexpr std::size_t essence_head_size = 64;

// A weight counts relative to the regions present in the file. All nine add up to 100, so they
// read as percentages when every region has a span.
struct weighted_region {
    region where;
    uint32_t weight;
};

// Structure first; essence bytes are mostly payload that no reader checks,
// except for their first bytes, which the probing at open reads.
constexpr weighted_region weights[] = {
    {region::key, 14},
    {region::ber_length, 14},
    {region::partition_pack, 14},
    {region::item_header, 14},
    {region::header_metadata, 14},
    {region::index_segment, 12},
    {region::random_index_pack, 4},
    {region::essence_head, 10},
    {region::essence, 4},
};

// Entry i holds the spans of weights[i]. Spans may overlap: an item header also lies inside its
// set's value, so its bytes can be drawn through either region.
std::array<std::vector<span>, std::size(weights)> spans_of(const klv_layout& layout) {
    std::array<std::vector<span>, std::size(weights)> spans;
    const auto add = [&](region r, std::size_t start, std::size_t size) {
        if (size == 0) return;
        for (std::size_t i = 0; i < std::size(weights); ++i) {
            if (weights[i].where == r) spans[i].push_back({start, size});
        }
    };
    for (const triplet& t : layout.triplets) {
        add(region::key, t.key, 16);
        // The field's width is the distance to the value: a length field at 16 with the value at
        // 20 gives 4 bytes.
        add(region::ber_length, t.length_field, t.value - t.length_field);
        const std::size_t length = std::size_t(t.length);
        switch (t.kind) {
        case triplet_kind::partition_pack:
            add(region::partition_pack, t.value, length);
            break;
        case triplet_kind::primer_pack:
        case triplet_kind::header_metadata:
            add(region::header_metadata, t.value, length);
            break;
        case triplet_kind::index_segment:
            add(region::index_segment, t.value, length);
            break;
        case triplet_kind::random_index_pack:
            add(region::random_index_pack, t.value, length);
            break;
        case triplet_kind::essence:
            // A value of 100 bytes gives a head of 64 and a rest of 36; one of 64 or fewer is all
            // head.
            add(region::essence_head, t.value, std::min(length, essence_head_size));
            if (length > essence_head_size)
                add(region::essence, t.value + essence_head_size, length - essence_head_size);
            break;
        // Their values are never damaged, but their keys and lengths, added above, are.
        case triplet_kind::fill:
        case triplet_kind::other:
            break;
        }
        for (std::size_t item : t.item_headers) add(region::item_header, item, 4);
    }
    return spans;
}

// Values that change what a reader decides: lengths and counts at their
// extremes, the first byte of a key, the long-form BER marks.
constexpr uint8_t telling_values[] = {0x00, 0xff, 0x80, 0x7f, 0x01, 0x06, 0x83, 0x10};

// Half the draws take a telling value, a quarter flip one bit and a quarter take a random byte.
uint8_t damaged_value(std::mt19937& rng, uint8_t original) {
    uint8_t v = 0;
    switch (rng() % 4) {
    case 0:
    case 1:
        v = telling_values[rng() % std::size(telling_values)];
        break;
    case 2:
        v = uint8_t(original ^ (1u << (rng() % 8)));
        break;
    default:
        v = uint8_t(rng());
        break;
    }
    // Guarantees a real change: if 0xff is drawn for a byte that is already 0xff, the result is
    // 0x7f.
    return v == original ? uint8_t(original ^ 0x80) : v;
}

}  // namespace

std::vector<corruption> corruptions(const bytes& file, const klv_layout& layout, std::mt19937& rng, std::size_t count) {
    const auto spans = spans_of(layout);
    uint32_t total = 0;
    // Regions without a span must not count here, as the pick below passes over them; otherwise it
    // could run off the end of the table.
    for (std::size_t i = 0; i < std::size(weights); ++i) total += spans[i].empty() ? 0 : weights[i].weight;
    std::vector<corruption> out;
    // With nothing to damage, the remainder by total below would divide by zero.
    if (total == 0) return out;
    while (out.size() < count) {
        uint32_t pick = rng() % total;
        std::size_t r = 0;
        for (;; ++r) {
            if (spans[r].empty()) continue;
            // Walks down the weights until the pick falls inside one. With all regions present, 30
            // passes key (16 left) and BER length (2 left) and lands in partition pack.
            if (pick < weights[r].weight) break;
            pick -= weights[r].weight;
        }
        // Each span of the region is equally likely whatever its size, so a byte in a short span
        // is hit more often than one in a long span.
        const span& s = spans[r][rng() % spans[r].size()];
        corruption c;
        c.offset = s.start + rng() % s.size;
        c.where = weights[r].where;
        c.value = damaged_value(rng, file[c.offset]);
        out.push_back(c);
    }
    return out;
}

// The caller passes the original byte, since a corruption holds only the new one.
std::string describe(const corruption& c, uint8_t original) {
    char text[128];
    std::snprintf(text, sizeof text, "byte %zu (%s) 0x%02x -> 0x%02x", c.offset, name_of(c.where), original, c.value);
    return text;
}

}  // namespace mxf::test::robustness
