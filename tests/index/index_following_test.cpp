/*
 * Checks the steps that take an index from the file while its streams are pushed and scanned:
 * partition packs, the footer's segments, the fill after them and the start of a step. The cases
 * that need a file build one with followed(), open it in a walk_fixture and place the reader with
 * key_at() just before a step. The steps share the parser's index_follow record, which counts down
 * the index bytes the footer announced, so order matters: footer pack first, then segment, then
 * fill, with follow_step_start acting on what is left.
 */
#include "index/index_following.h"

#include <gtest/gtest.h>

#include "index/scanning.h"
#include "klv/klv.h"
#include "walk_fixture.h"

namespace mxf::test {
namespace {

// Reads the key at `offset` with the fixture's parser, which then stands at
// the value as the push loop leaves it.
klv_key key_at(walk_fixture& t, std::size_t offset) {
    klv_key key{};
    set_position(t.inst(), t.parser().reader, int64_t(offset));
    EXPECT_EQ(read_klv_key(t.inst(), t.parser().reader, key), result::ok);
    return key;
}

struct followed_file {
    bytes data;
    klv_offsets header, body, footer, fill, segment;
};

// The argument goes into the footer pack's index byte count alone; the segment and fill written
// after it stay the same whatever it says. A test can therefore announce a size that matches
// nothing, or build once to measure and again with the measured count.
followed_file followed(uint64_t footer_index_bytes) {
    followed_file f;
    writer w;
    f.header = write_partition(w, partition_kind::header, 0);
    f.body = write_partition(w, partition_kind::body, 1);
    write_element(w, picture_element);
    partition_pack footer;
    footer.kind = partition_kind::footer;
    // Has to be taken before the pack is written, while the writer still stands where the footer
    // begins.
    footer.this_partition = w.offset();
    footer.index_byte_count = footer_index_bytes;
    f.footer = w.partition(footer);
    index_table_segment segment;
    segment.edit_unit_byte_count = 49;
    f.segment = w.index_segment(segment);
    f.fill = w.fill(40);
    f.data = w.data();
    return f;
}

// Adds to each call the check that the footer flag is raised for an accepted footer pack and in no
// other case. key_at() runs as an argument, so the reader already stands at the pack's value when
// this body starts.
result follow_pack(walk_fixture& t, stream_record& stream, const klv_key& key) {
    bool footer_followed = false;
    result r =
        follow_partition_pack(t.inst(), t.parser().reader, t.parser().index_follow, stream, key, footer_followed);
    EXPECT_EQ(footer_followed, key.kind == key_footer_partition && r == result::ok);
    return r;
}

TEST(IndexFollowing, FollowsStreamsIndexedByScanning) {
    stream_record stream{};
    EXPECT_FALSE(follows_index(stream));
    // Either sign is enough alone: the mark, or the sequential scan state once the mark is gone.
    stream.marked_for_scanning = 1;
    EXPECT_TRUE(follows_index(stream));
    stream.marked_for_scanning = 0;
    stream.scan_state = scan_state_sequential;
    EXPECT_TRUE(follows_index(stream));
}

TEST(IndexFollowing, NewPartitionIsRecordedAndKnownOneDropped) {
    walk_fixture t;
    followed_file f = followed(0);
    file_structure& file = t.open(f.data);
    stream_record& stream = t.add_stream(1, picture_track);
    stream.marked_for_scanning = 1;

    EXPECT_EQ(follow_pack(t, stream, key_at(t, f.body.key)), result::ok);
    ASSERT_EQ(file.partition_count, 1u);
    EXPECT_EQ(file.partitions->items[0]->fields.this_partition, f.body.key);
    EXPECT_EQ(file.partitions->items[0]->fields.body_sid, 1u);
    EXPECT_FALSE(t.parser().index_follow.following);

    EXPECT_EQ(follow_pack(t, stream, key_at(t, f.body.key)), result::unusable);
    EXPECT_EQ(file.partition_count, 1u);
}

TEST(IndexFollowing, FooterWithIndexIsExpected) {
    walk_fixture t;
    followed_file f = followed(500);
    file_structure& file = t.open(f.data);
    stream_record& stream = t.add_stream(1, picture_track);
    stream.marked_for_scanning = 1;

    EXPECT_EQ(follow_pack(t, stream, key_at(t, f.footer.key)), result::ok);
    EXPECT_TRUE(file.footer_found);
    const index_following& follow = t.parser().index_follow;
    EXPECT_TRUE(follow.following);
    EXPECT_TRUE(follow.expecting_segment);
    // The count is what the pack announces, 500, not the size of the segment and fill behind it.
    // Until those bytes are used up the stream stays marked and the body incomplete.
    EXPECT_EQ(follow.expected_bytes, 500);
    EXPECT_TRUE(stream.marked_for_scanning);
    EXPECT_FALSE(find_body(file, 1)->index_complete);
}

TEST(IndexFollowing, FooterWithoutIndexCompletesWhatWasScanned) {
    walk_fixture t;
    followed_file f = followed(0);
    file_structure& file = t.open(f.data);
    t.inst().operational_pattern = op_1a;
    stream_record& picture = t.add_stream(1, picture_track);
    stream_record& sound = t.add_stream(1, sound_track, false);
    for (stream_record* s : {&picture, &sound}) {
        s->marked_for_scanning = 1;
        s->unit_duration_27mhz = 1080000;
    }
    add_scanned_unit(picture.index, 100, true);
    add_scanned_unit(picture.index, 200, true);

    EXPECT_EQ(follow_pack(t, picture, key_at(t, f.footer.key)), result::ok);
    EXPECT_FALSE(picture.marked_for_scanning);
    EXPECT_FALSE(sound.marked_for_scanning);
    EXPECT_EQ(picture.index.completed_count, 2u);
    // Unit 1 starts one unit duration after unit 0, at 1 * 1080000. The unary plus yields a copy,
    // so EXPECT_EQ binds its reference to that and not to the member.
    EXPECT_EQ(+picture.index.entries[1].timestamp, 1080000);
    EXPECT_TRUE(find_body(file, 1)->index_complete);
    EXPECT_TRUE(t.parser().index_follow.following);
    EXPECT_FALSE(t.parser().index_follow.expecting_segment);
}

TEST(IndexFollowing, OnlyThePushedStreamCompletesWhenStreamsLieApart) {
    walk_fixture t;
    followed_file f = followed(0);
    t.open(f.data);
    // Both streams read body 1, yet this flag keeps the footer from completing the sound along
    // with the picture.
    t.inst().op_needs_reposition = 1;
    stream_record& picture = t.add_stream(1, picture_track);
    stream_record& sound = t.add_stream(1, sound_track, false);
    picture.marked_for_scanning = sound.marked_for_scanning = 1;

    EXPECT_EQ(follow_pack(t, picture, key_at(t, f.footer.key)), result::ok);
    EXPECT_FALSE(picture.marked_for_scanning);
    EXPECT_TRUE(sound.marked_for_scanning);
}

// The footer's segment and the fill after it use up the index bytes; then
// the next step ends the following and tests the bodies again.
TEST(IndexFollowing, FooterIndexReadThroughEndsTheScanning) {
    walk_fixture t;
    followed_file f = followed(0);
    // Both spans run from key to end, so key and length bytes count as index bytes too.
    const uint64_t index_bytes = (f.segment.end - f.segment.key) + (f.fill.end - f.fill.key);
    f = followed(index_bytes);
    file_structure& file = t.open(f.data);
    stream_record& stream = t.add_stream(1, picture_track);
    stream.marked_for_scanning = 1;
    index_following& follow = t.parser().index_follow;

    follow_pack(t, stream, key_at(t, f.footer.key));
    // Fill before any segment of the footer does not count.
    follow_fill(t.parser().index_follow, key_at(t, f.fill.key));
    EXPECT_EQ(follow.expected_bytes, int64_t(index_bytes));

    EXPECT_EQ(
        follow_index_segment(t.inst(), t.parser().reader, t.parser().index_follow, stream, key_at(t, f.segment.key)),
        result::ok);
    EXPECT_EQ(logical_position(t.parser().reader), int64_t(f.segment.end));
    EXPECT_EQ(follow.expected_bytes, int64_t(f.fill.end - f.fill.key));
    // The fill's bytes are still expected here, so this step start must leave the scanning on.
    follow_step_start(t.inst(), t.parser().index_follow, stream);
    EXPECT_TRUE(stream.marked_for_scanning);

    follow_fill(t.parser().index_follow, key_at(t, f.fill.key));
    EXPECT_EQ(follow.expected_bytes, 0);
    follow_step_start(t.inst(), t.parser().index_follow, stream);
    EXPECT_FALSE(stream.marked_for_scanning);
    EXPECT_FALSE(follow.expecting_segment);
    // The constant-rate segment completed the body.
    EXPECT_TRUE(find_body(file, 1)->index_complete);
}

}  // namespace
}  // namespace mxf::test
