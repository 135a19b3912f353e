// Files whose index tables do not settle the index state at open, opened
// through mxfDemuxOpen: the open scans the essence, and every stream index
// takes the units the index table segment covers from the segment (with its
// flags, key-frame and temporal offsets) and the rest from the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "index/opened_indexes.h"
#include "library_fixture.h"
#include "streams/mxf_file_builder.h"

namespace mxf::test {
namespace {

namespace fb = file_builder;

constexpr uint32_t content_packages = 8;
constexpr std::size_t element_value_size = 16;
// Key, one-byte length and value.
constexpr uint64_t element_size = 16 + 1 + element_value_size;
// A content package: the picture element, then the sound element.
constexpr uint64_t package_size = 2 * element_size;

// A long-GOP picture order (I P B P ...) as the segment gives it: the B
// unit is shown before the P unit stored ahead of it.
struct indexed_unit {
    int8_t temporal_offset;
    int8_t key_frame_offset;
    uint8_t flags;
};
constexpr indexed_unit gop[content_packages] = {
    {0, 0, 0xc0}, {1, -1, 0x22}, {-1, -2, 0x33}, {0, -3, 0x22},
    {0, 0, 0xc0}, {1, -1, 0x22}, {-1, -2, 0x33}, {0, -3, 0x22},
};

// An OP1a file of a picture and a sound track, their elements interleaved
// in `content_packages` content packages of the header partition, preceded
// by one index table segment that indexes the first `indexed_units` of them.
// `sound_duration` is the sound track's length in the metadata.
bytes file_indexing(uint32_t indexed_units, int64_t sound_duration, bool random_index_pack) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    layout.random_index_pack = random_index_pack;
    for (fb::package& p : layout.packages) {
        for (fb::track& t : p.tracks) {
            for (fb::clip& c : t.clips)
                c.duration = t.kind == fb::track_kind::sound ? sound_duration : content_packages;
        }
    }
    layout.containers[0].index_sid = 1;
    layout.content_packages = 0;

    index_table_segment segment;
    segment.index_duration = indexed_units;
    segment.delta_entries = {{0, 0, 0}, {0, 0, uint32_t(element_size)}};
    for (uint32_t k = 0; k < indexed_units; ++k) {
        segment.index_entries.push_back(
            {gop[k].temporal_offset, gop[k].key_frame_offset, gop[k].flags, k * package_size, {}, {}});
    }
    layout.essence.push_back({keys::index_segment, segment.value()});
    for (uint32_t k = 0; k < content_packages; ++k) {
        layout.essence.push_back({fb::element_key(fb::mpeg_picture_track_number), bytes(element_value_size, 0x11)});
        layout.essence.push_back({fb::element_key(fb::wave_track_number), bytes(element_value_size, 0x22)});
    }
    return fb::build(layout);
}

// The file offset of the first picture element: where the body's essence starts.
uint64_t essence_start(const bytes& file) {
    const ul key = fb::element_key(fb::mpeg_picture_track_number);
    auto found = std::search(file.begin(), file.end(), key.begin(), key.end());
    if (found == file.end()) ADD_FAILURE() << "no picture element";
    return uint64_t(found - file.begin());
}

// What every unit of the file should carry: the segment's fields for the
// first `indexed_units` (an index entry describes the whole content
// package), nothing but its offset for the others. The Temporal and
// Key-Frame Offsets are the picture's: the sound units have none.
std::vector<unit> expected_units(uint64_t essence, uint32_t indexed_units, bool picture) {
    std::vector<unit> units;
    for (uint32_t k = 0; k < content_packages; ++k) {
        unit u{essence + k * package_size + (picture ? 0 : element_size), 0, 0, 0};
        if (k < indexed_units && picture) u = {u.offset, gop[k].temporal_offset, gop[k].key_frame_offset, gop[k].flags};
        if (k < indexed_units && !picture) u.flags = gop[k].flags;
        units.push_back(u);
    }
    return units;
}

TEST(PartialIndexOpen, EveryUnitOnceFromTheSegmentThenFromTheScan) {
    constexpr uint32_t half = content_packages / 2;
    struct row {
        const char* name;
        uint32_t indexed_units;
        int64_t sound_duration;
        bool random_index_pack;
    };
    const row rows[] = {
        // Without a random index pack the body's index stays incomplete: the
        // walk reads the whole file and the scan finds nothing more.
        {"first half indexed, no random index pack", half, content_packages, false},
        // The random index pack closes the index, but the sound stream's
        // length is not known: the walk stops at the first content package,
        // the scan starts where the segment ends.
        {"first half indexed, a length not known", half, -1, true},
        {"all indexed, a length not known", content_packages, -1, true},
        // The random index pack closes the index, which covers fewer units
        // than the tracks play: the scan starts where the segment ends.
        {"first half indexed, a random index pack", half, content_packages, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const bytes data = file_indexing(r.indexed_units, r.sound_duration, r.random_index_pack);
        temp_file file;
        file.write(data);
        library_fixture fx;
        ASSERT_EQ(mxfDemuxOpen(&fx.inst(), nullptr, file.name().c_str()), 0) << fx.messages.all();
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
        EXPECT_TRUE(fx.messages.warnings.empty()) << fx.messages.all();

        const std::vector<stream_units> streams = opened_indexes(&fx.inst());
        ASSERT_EQ(streams.size(), 2u);
        for (const stream_units& s : streams) {
            SCOPED_TRACE(s.picture ? "picture" : "sound");
            EXPECT_EQ(s.units, expected_units(essence_start(data), r.indexed_units, s.picture));
        }
        EXPECT_NE(streams[0].picture, streams[1].picture);
    }
}

}  // namespace
}  // namespace mxf::test
