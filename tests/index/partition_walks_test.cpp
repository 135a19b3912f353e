/*
 * Builds small MXF files in memory, opens them through walk_fixture and runs the partition walks
 * and the essence scan on them directly. The writer returns the file offsets of what it writes,
 * and these offsets are the expected values for the partition, body and stream records the walks
 * fill. Streams are added by hand after the open and before the walk, because an essence element
 * is matched to a stream by body and track number. Tests of the partition-by-partition walk open
 * the file with its random index pack read, so the partition list exists beforehand, while the
 * sequential walk builds that list itself. The scan continues from partitions and element offsets
 * already recorded, so its tests plant those records first.
 */
#include "index/partition_walks.h"

#include <gtest/gtest.h>

#include "index/index_segments.h"
#include "index/stream_index.h"
#include "klv/partitions.h"
#include "walk_fixture.h"

namespace mxf::test {
namespace {

// Both texts are compared whole, module prefix included, so a change of wording in the walks fails
// these tests.
const char* const no_footer = "demux_mxf - No Footer Partition found. File is truncated.";
const char* const footer_essence = "demux_mxf - Found essence data in footer partition";

// Header partition without essence, a body partition whose content packages
// hold a system item, a picture and a sound element, and a footer.
struct content_package_file {
    bytes data;
    // In each of these, key is the offset of the first key byte and value that of the first byte
    // behind the length. The second system item has no member because no expectation refers to it.
    klv_offsets system_item, picture_1, sound_1, picture_2, sound_2;
};

// The two packages are laid out alike, so the places of the elements within a package can be
// learned from the first, while the streams still collect one offset per package.
content_package_file content_packages() {
    content_package_file f;
    writer w;
    write_partition(w, partition_kind::header, 0);
    write_partition(w, partition_kind::body, 1);
    // The system item comes first, so the start of the essence and the first picture element have
    // different offsets; a walk that took the first stream element as the start would be noticed.
    f.system_item = w.klv(keys::system_item_1, bytes(20, 0));
    f.picture_1 = write_element(w, picture_element);
    f.sound_1 = write_element(w, sound_element);
    w.klv(keys::system_item_1, bytes(20, 0));
    f.picture_2 = write_element(w, picture_element);
    f.sound_2 = write_element(w, sound_element);
    write_partition(w, partition_kind::footer, 0);
    f.data = w.data();
    return f;
}

// Follows one undamaged file through all the records a walk fills: the partition list, the body
// and the two streams.
TEST(SequentialWalk, RecordsPartitionsBodiesAndStreamElements) {
    walk_fixture t;
    content_package_file f = content_packages();
    file_structure& file = t.open(f.data);
    stream_record& picture = t.add_stream(1, picture_track);
    stream_record& sound = t.add_stream(1, sound_track, false);

    // Without a complete index the walk reads to the end of the data.
    EXPECT_EQ(walk_file_sequentially(t.inst(), t.parser().reader, file), result::need_data);
    EXPECT_TRUE(t.messages().warnings.empty()) << t.messages().all();

    // The count and the list are separate state that has to agree; the header, body and footer
    // give three entries in each.
    ASSERT_EQ(file.partition_count, 3u);
    ASSERT_EQ(file.partitions->items.size(), 3u);
    // Partition numbers count from zero in file order, and the error and warning texts use the
    // same numbers.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(file.partitions->items[i]->partition_number, i);
    EXPECT_TRUE(file.footer_found);
    const partition_info& body_partition = *file.partitions->items[1];
    // A system item belongs to no stream, yet it marks where the essence of the partition starts.
    EXPECT_EQ(body_partition.essence_start, f.system_item.key);
    EXPECT_EQ(body_partition.has_essence, 1u);

    const body_info& body = *find_body(file, 1);
    EXPECT_EQ(body.essence_offset, f.system_item.key);
    // This is the distance from the start of the content package to its first stream element, here
    // the size of the whole system item with key and length.
    EXPECT_EQ(body.element_offset_in_cp, f.picture_1.key - f.system_item.key);
    // The body's offsets are relative to the content package and taken from the first package
    // only: the file has four stream elements, the list two entries.
    EXPECT_EQ(body.element_offsets,
              (std::vector<uint64_t>{f.picture_1.key - f.system_item.key, f.sound_1.key - f.system_item.key}));

    EXPECT_TRUE(picture.essence_found);
    EXPECT_EQ(picture.element_index, 0u);
    // Unlike the body's list, a stream's offsets are absolute file positions and grow by one with
    // every content package.
    EXPECT_EQ(picture.element_offsets, (std::vector<uint64_t>{f.picture_1.key, f.picture_2.key}));
    EXPECT_TRUE(sound.essence_found);
    EXPECT_EQ(sound.element_index, 1u);
    EXPECT_EQ(sound.element_offsets, (std::vector<uint64_t>{f.sound_1.key, f.sound_2.key}));

    // The open's walk step takes the end of the data as the normal end.
    EXPECT_EQ(walk_file_partitions(t.inst(), t.parser().reader, file), result::ok);
}

// An element without a stream still takes up a place. The data element has place 0, so the sound
// stream gets element index 1 although it is the only stream.
TEST(SequentialWalk, ElementsOfUnknownTracksCountForThePlaceInTheContentPackage) {
    walk_fixture t;
    writer w;
    write_partition(w, partition_kind::header, 1);
    klv_offsets data = write_element(w, keys::essence_element(0x17, 0x01, 0x01, 0x01));  // no stream reads it
    klv_offsets sound = write_element(w, sound_element);
    file_structure& file = t.open(w.data());
    stream_record& stream = t.add_stream(1, sound_track, false);

    walk_file_sequentially(t.inst(), t.parser().reader, file);
    EXPECT_EQ(stream.element_index, 1u);
    EXPECT_EQ(stream.element_offsets, (std::vector<uint64_t>{sound.key}));
    // The essence of the body starts at the first element found, even though no stream reads that
    // element.
    EXPECT_EQ(find_body(file, 1)->essence_offset, data.key);
    // The body's list has the data element's place too, so that the stream's
    // place indexes it.
    EXPECT_EQ(find_body(file, 1)->element_offsets, (std::vector<uint64_t>{0, sound.key - data.key}));
}

TEST(SequentialWalk, ClipWrappedBodyIsAddressedByTheFirstByteOfTheValue) {
    walk_fixture t;
    writer w;
    write_partition(w, partition_kind::header, 1);
    klv_offsets clip = write_element(w, sound_element, 400);
    write_partition(w, partition_kind::footer, 0);
    file_structure& file = t.open(w.data());
    stream_record& stream = t.add_stream(1, sound_track, false);
    // The clip-wrapped mark is held by the stream and by the body, and both are set before the
    // walk: the stream's element offset and the body's essence offset are each expected at the
    // value.
    stream.clip_wrapped = 1;
    find_body(file, 1)->clip_wrapped = 1;

    walk_file_sequentially(t.inst(), t.parser().reader, file);
    EXPECT_EQ(find_body(file, 1)->essence_offset, clip.value);
    // The partition's essence start remains the key even for clip wrapping; only the body's and
    // the stream's offsets move to the value.
    EXPECT_EQ(file.partitions->items[0]->essence_start, clip.key);
    EXPECT_EQ(stream.element_offsets, (std::vector<uint64_t>{clip.value}));
}

// The last element of a file without footer and RIP is cut off.
TEST(SequentialWalk, CutLastElementEndsTheWalkAtTheEndOfTheData) {
    // Both rows walk the same bytes. Only the growing setting decides whether the missing end
    // counts as truncation, with a warning and the truncated mark, or as data still to come.
    struct row {
        uint8_t growing;
        bool warned;
    };
    for (row r : {row{0, true}, row{1, false}}) {
        SCOPED_TRACE(int(r.growing));
        walk_fixture t(settings_with(r.growing));
        writer w;
        write_partition(w, partition_kind::header, 1);
        klv_offsets whole = write_element(w, picture_element);
        // The length field promises 64 bytes but only 10 follow, so the value would end 54 bytes
        // behind the end of the data.
        w.klv_with_declared_length(picture_element, bytes(10, 0), 64);
        file_structure& file = t.open(w.data());
        stream_record& stream = t.add_stream(1, picture_track);

        EXPECT_EQ(walk_file_sequentially(t.inst(), t.parser().reader, file), result::need_data);
        // The cut element leaves no offset, so the stream lists only elements that are present in
        // full.
        EXPECT_EQ(stream.element_offsets, (std::vector<uint64_t>{whole.key}));
        EXPECT_EQ(file.truncated, r.warned ? 1 : 0);
        if (r.warned) {
            EXPECT_EQ(t.messages().warnings, (std::vector<std::string>{no_footer}));
        } else {
            EXPECT_TRUE(t.messages().warnings.empty());
        }
    }
}

// HeaderByteCount counts from the primer pack's key; a partition pack hidden
// in the header metadata shows whether the walk read the metadata.
TEST(SequentialWalk, JumpsOverHeaderMetadataOfHeaderWithoutBodyAndIndex) {
    // The partitions column counts the header, the footer and, where the metadata was read
    // through, the hidden body pack: 2 when the walk jumps, 3 when it does not.
    struct row {
        uint32_t body_sid, index_sid;
        uint32_t partitions;
    };
    // The jump is taken only if the header has neither a BodySID nor an IndexSID. Either one alone
    // is enough to make the walk read on, as the rows 0/1 and 1/0 show.
    for (row r : {row{0, 0, 2}, row{0, 1, 3}, row{1, 0, 3}}) {
        SCOPED_TRACE(::testing::Message() << r.body_sid << "/" << r.index_sid);
        walk_fixture t;
        writer w;
        partition_pack header;
        header.body_sid = r.body_sid;
        header.index_sid = r.index_sid;
        klv_offsets pack = w.partition(header);
        klv_offsets primer = w.primer(primer_pack{});
        write_partition(w, partition_kind::body, 0);
        w.fill(40);
        // Taken after the fill and before the footer, so the count spans the primer pack, the
        // hidden partition pack and the fill, and a jump by it lands exactly on the footer.
        uint64_t header_bytes = w.offset() - primer.key;
        // The count is known only once the metadata is written, so it is patched into the header
        // pack afterwards, at its place within the pack's value.
        w.patch_u64(pack.value + partition_pack::header_byte_count_at, header_bytes);
        write_partition(w, partition_kind::footer, 0);
        file_structure& file = t.open(w.data());
        add_body(t.inst(), file, 1);
        t.add_stream(1, picture_track);

        walk_file_sequentially(t.inst(), t.parser().reader, file);
        EXPECT_EQ(file.partition_count, r.partitions);
        EXPECT_TRUE(file.footer_found);
    }
}

// The only stream belongs to body 1, so BodySID 5 has no body record. The walk gives up there with
// a failure instead of passing over the partition.
TEST(SequentialWalk, PartitionOfUnknownBodyFailsTheWalk) {
    walk_fixture t;
    writer w;
    write_partition(w, partition_kind::header, 0);
    write_partition(w, partition_kind::body, 5);
    file_structure& file = t.open(w.data());
    t.add_stream(1, picture_track);

    EXPECT_EQ(walk_file_sequentially(t.inst(), t.parser().reader, file), result::failure);
    EXPECT_EQ(
        t.messages().errors,
        (std::vector<std::string>{"demux_mxf - Unable to find body by body SID = 5 from header of partition #1"}));
}

// BodySID 9 is just as unknown here as 5 is in the test before, but the kind of the partition
// exempts it from the body lookup. It is still counted.
TEST(SequentialWalk, GenericStreamPartitionNeedsNoBody) {
    walk_fixture t;
    writer w;
    write_partition(w, partition_kind::header, 0);
    write_partition(w, partition_kind::generic_stream, 9);
    write_partition(w, partition_kind::footer, 0);
    file_structure& file = t.open(w.data());
    t.add_stream(1, picture_track);

    EXPECT_EQ(walk_file_sequentially(t.inst(), t.parser().reader, file), result::need_data);
    EXPECT_TRUE(t.messages().errors.empty()) << t.messages().all();
    EXPECT_EQ(file.partition_count, 3u);
}

TEST(SequentialWalk, FirstSystemItemTurnsMarkedClipWrappedD10IntoFrameWrapped) {
    walk_fixture t;
    writer w;
    write_partition(w, partition_kind::header, 1);
    // The system element has to precede the picture element: the change to frame wrapping must
    // have happened before the first offset is recorded, or that offset would point to the value.
    w.klv(keys::system_element, bytes(20, 0));
    klv_offsets element = write_element(w, picture_element);
    file_structure& file = t.open(w.data());
    stream_record& stream = t.add_stream(1, picture_track);
    // The essence code is kept in the stream and again in its index. Both start at 9 and must both
    // reach 10, as must the stream type of the format record.
    stream.essence_code = 9;
    stream.index.essence_code = 9;
    stream.clip_wrapped = 1;
    find_body(file, 1)->clip_wrapped = 1;
    // The mark makes the walk reconsider the wrapping at the first system item. It is cleared
    // there, so the change happens once.
    file.system_item_mark = 1;

    walk_file_sequentially(t.inst(), t.parser().reader, file);
    EXPECT_EQ(file.system_item_mark, 0);
    EXPECT_TRUE(file.containers.ec_mapping_10_frame);
    EXPECT_EQ(stream.essence_code, 10u);
    EXPECT_EQ(stream.index.essence_code, 10u);
    EXPECT_EQ(stream.format.stream_type, 10u);
    EXPECT_EQ(stream.clip_wrapped, 0);
    EXPECT_EQ(find_body(file, 1)->clip_wrapped, 0);
    // Frame-wrapped elements are addressed by their keys.
    EXPECT_EQ(stream.element_offsets, (std::vector<uint64_t>{element.key}));
}

// ---- Walks over the partitions of a random index pack -------------------------

// Header, body partition with one picture element, footer (with the given
// BodySID and optional contents) and RIP.
struct rip_file {
    bytes data;
    klv_offsets header, body, footer, element;
};

// The footer's BodySID goes into both its pack and its entry in the random index pack, so the two
// agree. A triplet, if given, is written behind the footer pack to put essence into the footer.
rip_file with_rip(uint32_t footer_body_sid, const ul* footer_triplet = nullptr) {
    rip_file f;
    writer w;
    f.header = write_partition(w, partition_kind::header, 0);
    f.body = write_partition(w, partition_kind::body, 1);
    f.element = write_element(w, picture_element);
    f.footer = write_partition(w, partition_kind::footer, footer_body_sid);
    if (footer_triplet) w.klv(*footer_triplet, bytes(24, 0));
    random_index_pack rip;
    // The entries are in file order, so after the open items[0] is the header, items[1] the body
    // partition and items[2] the footer, which the tests below rely on.
    rip.entries = {{0, f.header.key}, {1, f.body.key}, {footer_body_sid, f.footer.key}};
    w.rip(rip);
    f.data = w.data();
    return f;
}

// The non-zero BodySID does not fail the partition: it is warned about and set to zero in the
// record, so the footer is not tied to body 1.
TEST(ProcessPartition, FooterWithBodySidIsTakenAsBodySidZero) {
    walk_fixture t;
    rip_file f = with_rip(1);
    file_structure& file = t.open(f.data, true);
    ASSERT_TRUE(file.rip_read);
    t.add_stream(1, picture_track);
    partition_info& footer = *file.partitions->items[2];

    // The last argument restricts the call to footers. With true, the footer is processed and any
    // other partition is turned away.
    EXPECT_EQ(process_partition(t.inst(), t.parser().reader, file, footer, true), result::ok);
    EXPECT_EQ(
        t.messages().warnings,
        (std::vector<std::string>{"demux_mxf - partition #2 is a footer partition but it has non-zero BodySID = 1"}));
    EXPECT_EQ(footer.fields.body_sid, 0u);
    EXPECT_TRUE(file.footer_found);
}

// A stream element and both kinds of system item must count as essence. Each gives exactly one
// warning, and neither the stream nor the partition keeps a trace of it.
TEST(ProcessPartition, EssenceInFooterIsReportedAndNotRecorded) {
    for (const ul& key : {picture_element, keys::system_item_1, keys::system_element}) {
        walk_fixture t;
        rip_file f = with_rip(0, &key);
        file_structure& file = t.open(f.data, true);
        stream_record& stream = t.add_stream(1, picture_track);
        partition_info& footer = *file.partitions->items[2];

        EXPECT_EQ(process_partition(t.inst(), t.parser().reader, file, footer, false), result::ok);
        EXPECT_EQ(t.messages().warnings, (std::vector<std::string>{footer_essence}));
        EXPECT_FALSE(stream.essence_found);
        EXPECT_TRUE(stream.element_offsets.empty());
        EXPECT_EQ(footer.essence_start, 0u);
        EXPECT_EQ(footer.has_essence, 0u);
    }
}

TEST(ProcessPartition, BodyPartitionRecordsItsEssenceAndStopsWhenEveryStreamIsFound) {
    walk_fixture t;
    rip_file f = with_rip(0);
    file_structure& file = t.open(f.data, true);
    stream_record& stream = t.add_stream(1, picture_track);
    partition_info& body = *file.partitions->items[1];
    // The 7 is planted so that the zero expected afterwards cannot be a value that was there
    // before the call and merely left alone.
    body.fields.index_sid = 7;

    EXPECT_EQ(process_partition(t.inst(), t.parser().reader, file, body, false), result::ok);
    EXPECT_EQ(body.essence_start, f.element.key);
    EXPECT_EQ(stream.element_offsets, (std::vector<uint64_t>{f.element.key}));
    // Read from the pack, then dropped: the walk stopped before the index.
    EXPECT_EQ(body.fields.index_sid, 0u);
    EXPECT_EQ(body.fields.body_sid, 1u);
}

TEST(ProcessPartition, OffsetWithoutPartitionPackFails) {
    struct row {
        // A row with a null message expects exactly one error but leaves its text open.
        uint64_t offset;
        const char* message;
    };
    // One file serves all rows, since each row opens it in a fixture of its own and alters only
    // the records made from it.
    rip_file f = with_rip(0);
    const row rows[] = {
        {17, "demux_mxf - Unable to find partition at offset = 0x0000000000000011"},  // inside the header pack
        {f.element.key, nullptr},                                                     // an essence element key
        {0x123456789aull, "demux_mxf - Unable to find partition at offset = 0x000000123456789A"},
    };
    for (const row& r : rows) {
        walk_fixture t;
        file_structure& file = t.open(f.data, true);
        partition_info& partition = *file.partitions->items[1];
        // The partition is looked up by this offset in its record, so overwriting it sends the
        // call elsewhere. Offset 17 is printed as 0x11, padded to sixteen digits, and the last row
        // lies far behind the end of the file.
        partition.fields.this_partition = r.offset;
        EXPECT_EQ(process_partition(t.inst(), t.parser().reader, file, partition, false), result::failure);
        ASSERT_EQ(t.messages().errors.size(), 1u);
        if (r.message) {
            EXPECT_EQ(t.messages().errors[0], r.message);
        }
    }
}

TEST(ProcessPartition, FooterOnlyPassesOverOtherPartitions) {
    walk_fixture t;
    rip_file f = with_rip(0);
    file_structure& file = t.open(f.data, true);
    t.add_stream(1, picture_track);
    // Being passed over has a result of its own, unusable, which callers can tell from the failure
    // of a damaged partition.
    EXPECT_EQ(process_partition(t.inst(), t.parser().reader, file, *file.partitions->items[1], true), result::unusable);
    EXPECT_FALSE(file.footer_found);
}

TEST(ProcessPartition, BodySidWithoutBodyFails) {
    walk_fixture t;
    rip_file f = with_rip(0);
    file_structure& file = t.open(f.data, true);
    // The body the RIP named is gone, as if the pack named another.
    file.bodies->items.clear();
    // The body is looked up when the partition is processed, not just at the open, so removing it
    // in between leads to the same error text as in the sequential walk.
    EXPECT_EQ(process_partition(t.inst(), t.parser().reader, file, *file.partitions->items[1], false), result::failure);
    EXPECT_EQ(
        t.messages().errors,
        (std::vector<std::string>{"demux_mxf - Unable to find body by body SID = 1 from header of partition #1"}));
}

// The footer's BodySID warning is sent once per reading of the footer: by
// the footer pass and by the walk over all partitions.
TEST(WalkPartitions, ReadOnlyExternalIndexSkipsTheFooterPass) {
    // The index mode is the second argument of settings_with. Modes 0 and 1 read the footer twice,
    // once in each pass, and mode 2 once.
    struct row {
        uint8_t index_mode;
        std::size_t footer_readings;
    };
    for (row r : {row{0, 2}, row{1, 2}, row{2, 1}}) {
        SCOPED_TRACE(int(r.index_mode));
        walk_fixture t(settings_with(0, r.index_mode));
        // BodySID 1 in the footer makes its readings countable. The first reading sets the field
        // in the record to zero, so a second warning shows that the pack itself was read again.
        rip_file f = with_rip(1);
        file_structure& file = t.open(f.data, true);
        stream_record& stream = t.add_stream(1, picture_track);
        // There is no index file to read: only the footer pass depends on the mode here.
        t.inst().index_read = false;

        EXPECT_EQ(walk_partitions(t.inst(), t.parser().reader, file), result::ok);
        // The number of warnings differs, but the recorded essence must not: all three modes end
        // with the same element offset and essence start.
        EXPECT_EQ(t.messages().warnings.size(), r.footer_readings) << t.messages().all();
        EXPECT_EQ(stream.element_offsets, (std::vector<uint64_t>{f.element.key}));
        EXPECT_EQ(file.partitions->items[1]->essence_start, f.element.key);
    }
}

// A constant-rate segment (edit unit byte count, no duration) completes its
// body's index at once.
index_table_segment constant_rate_segment() {
    index_table_segment segment;
    segment.edit_unit_byte_count = 49;
    segment.index_duration = 0;
    return segment;
}

// When the footer's index is complete and one partition holds all the
// essence, reading that partition is all the walk does; with essence in
// several partitions every partition is read for where its essence starts.
TEST(WalkPartitions, CompleteFooterIndexEndsTheWalkAfterTheOnlyBodyPartition) {
    for (bool second_body_partition : {false, true}) {
        SCOPED_TRACE(second_body_partition);
        walk_fixture t;
        writer w;
        klv_offsets header = write_partition(w, partition_kind::header, 0);
        klv_offsets body = write_partition(w, partition_kind::body, 1);
        klv_offsets element = write_element(w, picture_element);
        random_index_pack rip;
        rip.entries = {{0, header.key}, {1, body.key}};
        if (second_body_partition) {
            klv_offsets more = write_partition(w, partition_kind::body, 1);
            write_element(w, picture_element);
            rip.entries.push_back({1, more.key});
        }
        // The pack is filled by hand because it needs an IndexSID, which ties the segment behind
        // it to the index of body 1.
        partition_pack footer_pack;
        footer_pack.kind = partition_kind::footer;
        // The offset has to be taken directly before the pack is written, while the writer still
        // stands at the place where the pack will begin.
        footer_pack.this_partition = w.offset();
        footer_pack.index_sid = 1;
        klv_offsets footer = w.partition(footer_pack);
        klv_offsets segment = w.index_segment(constant_rate_segment());
        // The byte count covers the whole segment from key to end and is known only after writing.
        // It tells the walk how much index data follows the footer pack.
        w.patch_u64(footer.value + partition_pack::index_byte_count_at, segment.end - segment.key);
        // The footer entry is added last, behind the optional second body partition, which keeps
        // the entries in file order.
        rip.entries.push_back({0, footer.key});
        w.rip(rip);
        file_structure& file = t.open(w.data(), true);
        stream_record& stream = t.add_stream(1, picture_track);

        EXPECT_EQ(walk_partitions(t.inst(), t.parser().reader, file), result::ok);
        EXPECT_TRUE(t.messages().errors.empty()) << t.messages().all();
        EXPECT_TRUE(find_body(file, 1)->index_complete);
        // The same single offset is expected in both rounds. Even when the second body partition
        // is read, its element is not added, because the complete index makes further offsets
        // unnecessary.
        EXPECT_EQ(stream.element_offsets, (std::vector<uint64_t>{element.key}));
        EXPECT_EQ(find_body(file, 1)->essence_offset, element.key);
        // Partition 0 keeps the zeroed fields of its RIP entry unless it was read.
        EXPECT_EQ(file.partitions->items[0]->fields.major_version, second_body_partition ? 1 : 0);
    }
}

TEST(WalkPartitions, IncompleteFooterIndexIsDropped) {
    walk_fixture t;
    rip_file f = with_rip(0);
    file_structure& file = t.open(f.data, true);
    t.add_stream(1, picture_track);
    // As if the footer had left index data for the body.
    find_body(file, 1)->element_offsets = {7};
    EXPECT_EQ(walk_partitions(t.inst(), t.parser().reader, file), result::ok);
    EXPECT_FALSE(find_body(file, 1)->index_complete);
    // The planted 7 is gone. The picture element opens the content package, so reading the body
    // partition afresh puts 0 in the list; had the old entry stayed, it would still be at the
    // front.
    EXPECT_EQ(find_body(file, 1)->element_offsets, (std::vector<uint64_t>{0}));
}

// Once its body's index is complete, the rest of a partition's index is not
// read: a partition pack hidden in it stays unseen.
TEST(SequentialWalk, CompleteIndexSkipsTheRestOfThePartitionIndex) {
    for (bool complete : {true, false}) {
        SCOPED_TRACE(complete);
        walk_fixture t;
        writer w;
        partition_pack header;
        header.index_sid = 1;
        klv_offsets pack = w.partition(header);
        index_table_segment segment = constant_rate_segment();
        // Without a byte count and without entries, a duration of 5 describes units that nothing
        // locates, so the index stays incomplete and the walk has to read on.
        if (!complete) segment.edit_unit_byte_count = 0, segment.index_duration = 5;
        klv_offsets written = w.index_segment(segment);
        // This pack sits directly behind the segment. It is not a real partition of the layout but
        // a probe that shows up in the partition count if the index is read through.
        write_partition(w, partition_kind::body, 0);
        // The byte count includes the hidden pack, so a walk that skips the index lands on the
        // body partition behind it.
        w.patch_u64(pack.value + partition_pack::index_byte_count_at, w.offset() - written.key);
        write_partition(w, partition_kind::body, 1);
        write_element(w, picture_element);
        write_partition(w, partition_kind::footer, 0);
        file_structure& file = t.open(w.data());
        t.add_stream(1, picture_track);

        result r = walk_file_sequentially(t.inst(), t.parser().reader, file);
        // A complete index ends the walk as soon as every stream has essence.
        EXPECT_EQ(r, complete ? result::ok : result::need_data);
        // A complete index gives the header and body 1, with the walk ending before the footer. An
        // incomplete one gives the header, the hidden pack, body 1 and the footer.
        EXPECT_EQ(file.partition_count, complete ? 2u : 4u);
    }
}

// Reaching the end of the data is no obstacle here because the only stream already has essence.
// The walk hands over to the scan: it marks the stream and drops the partition records it
// gathered.
TEST(WalkFilePartitions, GrowingFileWithoutFooterIsIndexedByScanning) {
    walk_fixture t(settings_with(1));
    writer w;
    write_partition(w, partition_kind::header, 1);
    write_element(w, picture_element);
    file_structure& file = t.open(w.data());
    stream_record& found = t.add_stream(1, picture_track);

    EXPECT_EQ(walk_file_partitions(t.inst(), t.parser().reader, file), result::ok);
    EXPECT_TRUE(found.marked_for_scanning);
    EXPECT_EQ(file.partition_count, 0u);
    EXPECT_TRUE(file.partitions->items.empty());
    EXPECT_TRUE(t.messages().warnings.empty());
}

// The sound stream has no element yet, so the open cannot finish. The stream is marked for
// scanning all the same, but the result asks for more data.
TEST(WalkFilePartitions, GrowingFileWithoutEssenceOfEveryStreamNeedsMoreData) {
    walk_fixture t(settings_with(1));
    writer w;
    write_partition(w, partition_kind::header, 1);
    write_element(w, picture_element);
    file_structure& file = t.open(w.data());
    t.add_stream(1, picture_track);
    stream_record& missing = t.add_stream(1, sound_track, false);

    EXPECT_EQ(walk_file_partitions(t.inst(), t.parser().reader, file), result::need_data);
    EXPECT_TRUE(missing.marked_for_scanning);
}

// Scanning is not chosen once a stream is clip-wrapped. The mark stays off and the header's
// partition record survives, in contrast to the frame-wrapped file above.
TEST(WalkFilePartitions, GrowingFileWithClipWrappedStreamIsLeftAsWalked) {
    walk_fixture t(settings_with(1));
    writer w;
    write_partition(w, partition_kind::header, 1);
    write_element(w, picture_element);
    file_structure& file = t.open(w.data());
    stream_record& stream = t.add_stream(1, picture_track);
    stream.clip_wrapped = 1;

    EXPECT_EQ(walk_file_partitions(t.inst(), t.parser().reader, file), result::ok);
    EXPECT_FALSE(stream.marked_for_scanning);
    EXPECT_EQ(file.partition_count, 1u);
}

TEST(WalkFilePartitions, ReadOnlyIndexOfGrowingFileKeepsTheEndOfTheData) {
    // The arguments are growing and index mode 2. In this mode the end of the data is passed on to
    // the caller, where the same bytes in mode 0 give ok.
    walk_fixture t(settings_with(1, 2));
    writer w;
    write_partition(w, partition_kind::header, 1);
    write_element(w, picture_element);
    file_structure& file = t.open(w.data());
    t.add_stream(1, picture_track);
    EXPECT_EQ(walk_file_partitions(t.inst(), t.parser().reader, file), result::need_data);
}

// ---- scan_essence ------------------------------------------------------------

TEST(ScanEssence, FileWithoutPartitionsFails) {
    // Opening without the random index pack leaves the partition list empty, and no walk runs
    // before the scan. The scan needs at least one partition record to start from.
    walk_fixture t;
    writer w;
    write_partition(w, partition_kind::header, 1);
    file_structure& file = t.open(w.data());
    EXPECT_EQ(scan_essence(t.inst(), t.parser().reader, file), result::failure);
}

// Two bodies in turn; the scan follows the BodySID of each partition pack.
struct two_body_file {
    bytes data;
    klv_offsets header, picture_1, picture_2, second_body, sound_1, picture_3;
};

// Body 1 is interrupted by body 2 and then resumed, so a scan that kept the BodySID of its start
// would miss the sound element and one that never returned to body 1 would miss the third picture.
two_body_file two_bodies() {
    two_body_file f;
    writer w;
    f.header = write_partition(w, partition_kind::header, 1);
    f.picture_1 = write_element(w, picture_element);
    f.picture_2 = write_element(w, picture_element);
    f.second_body = write_partition(w, partition_kind::body, 2);
    f.sound_1 = write_element(w, sound_element);
    write_partition(w, partition_kind::body, 1);
    f.picture_3 = write_element(w, picture_element);
    write_partition(w, partition_kind::footer, 0);
    f.data = w.data();
    return f;
}

TEST(ScanEssence, RecordsElementsByTheBodyOfTheirPartition) {
    walk_fixture t;
    two_body_file f = two_bodies();
    file_structure& file = t.open(f.data);
    stream_record& picture = t.add_stream(1, picture_track);
    stream_record& sound = t.add_stream(2, sound_track, false);
    // The sound track number in body 1 belongs to no stream.
    file.partitions->items.push_back(make_record<partition_info>(t.inst()));
    // This one record takes the place of a finished walk. BodySID 1 is that of the header, so
    // elements are assigned to the right body from the start of the scan.
    file.partitions->items[0]->fields.body_sid = 1;

    EXPECT_EQ(scan_essence(t.inst(), t.parser().reader, file), result::need_data);
    EXPECT_TRUE(file.footer_found);
    EXPECT_EQ(picture.element_offsets, (std::vector<uint64_t>{f.picture_1.key, f.picture_2.key, f.picture_3.key}));
    EXPECT_EQ(sound.element_offsets, (std::vector<uint64_t>{f.sound_1.key}));
    EXPECT_TRUE(picture.essence_found);
    EXPECT_EQ(picture.element_index, 0u);
    EXPECT_TRUE(sound.essence_found);
}

TEST(ScanEssence, ContinuesAfterTheElementsAlreadyRecorded) {
    walk_fixture t;
    two_body_file f = two_bodies();
    file_structure& file = t.open(f.data);
    stream_record& picture = t.add_stream(1, picture_track);
    t.add_stream(2, sound_track, false);
    file.partitions->items.push_back(make_record<partition_info>(t.inst()));
    file.partitions->items[0]->fields.body_sid = 1;
    // The walk is pretended to have recorded the first picture. The scan must go on behind it,
    // since starting at the element again would list it twice.
    picture.element_offsets = {uint64_t(f.picture_1.key)};
    picture.essence_found = 1;

    EXPECT_EQ(scan_essence(t.inst(), t.parser().reader, file), result::need_data);
    EXPECT_EQ(picture.element_offsets, (std::vector<uint64_t>{f.picture_1.key, f.picture_2.key, f.picture_3.key}));
}

TEST(ScanEssence, StopsOnceTheScanLimitIsPassed) {
    // The third argument is the scan limit. A limit of 2 does not cut the list to two offsets: the
    // third picture is still recorded, and the scan then ends with ok before it reaches the
    // footer.
    walk_fixture t(settings_with(0, 0, 2));
    two_body_file f = two_bodies();
    file_structure& file = t.open(f.data);
    stream_record& picture = t.add_stream(1, picture_track);
    file.partitions->items.push_back(make_record<partition_info>(t.inst()));
    file.partitions->items[0]->fields.body_sid = 1;
    picture.element_offsets = {uint64_t(f.picture_1.key)};

    EXPECT_EQ(scan_essence(t.inst(), t.parser().reader, file), result::ok);
    EXPECT_EQ(picture.element_offsets, (std::vector<uint64_t>{f.picture_1.key, f.picture_2.key, f.picture_3.key}));
    EXPECT_FALSE(file.footer_found);
}

// A clip-wrapped stream has its essence in one element, so there is nothing more to look for once
// it is found. The scan returns ok at the sound element, well before the footer.
TEST(ScanEssence, ClipWrappedElementEndsTheScan) {
    walk_fixture t;
    two_body_file f = two_bodies();
    file_structure& file = t.open(f.data);
    stream_record& sound = t.add_stream(2, sound_track, false);
    sound.clip_wrapped = 1;
    file.partitions->items.push_back(make_record<partition_info>(t.inst()));

    EXPECT_EQ(scan_essence(t.inst(), t.parser().reader, file), result::ok);
    EXPECT_EQ(sound.element_offsets, (std::vector<uint64_t>{f.sound_1.value}));
    EXPECT_FALSE(file.footer_found);
}

TEST(ScanEssence, NothingToScanPastTheEndOfTheFile) {
    walk_fixture t;
    two_body_file f = two_bodies();
    file_structure& file = t.open(f.data);
    stream_record& picture = t.add_stream(1, picture_track);
    file.partitions->items.push_back(make_record<partition_info>(t.inst()));
    // Recorded beyond the file: does not move the start.
    picture.element_offsets = {f.data.size() + 100};
    EXPECT_EQ(scan_essence(t.inst(), t.parser().reader, file), result::need_data);
    // Four is the planted offset plus the three pictures of body 1, which shows that the scan
    // began at the front of the file and kept the entry it could not use.
    EXPECT_EQ(picture.element_offsets.size(), 4u);
}

// Adds the record a walk would have made for a partition. The list holds owning pointers, so the
// returned reference stays valid when further records are added.
partition_info& add_partition_record(walk_fixture& t, const klv_offsets& pack, uint32_t body_sid,
                                     uint64_t essence_start) {
    owned<partition_info> p = make_record<partition_info>(t.inst());
    p->fields.this_partition = pack.key;
    p->fields.body_sid = body_sid;
    p->essence_start = essence_start;
    // Taken before the push, so the number equals the index the record is about to get.
    p->partition_number = uint32_t(t.file().partitions->items.size());
    t.file().partitions->items.push_back(std::move(p));
    return *t.file().partitions->items.back();
}

// Adds an index segment as a walk would have kept it. The body must already exist, so the stream
// has to be added first, and the partition must outlive the segment, which holds only a plain
// pointer to it.
index_segment& add_kept_segment(walk_fixture& t, uint32_t body_sid, partition_info& found_in) {
    body_info& body = *find_body(t.file(), body_sid);
    owned<index_segment> segment = make_record<index_segment>(t.inst());
    segment->body_sid = body_sid;
    segment->body = &body;
    segment->partition = &found_in;
    // The duration alone indexes nothing. A caller that wants the segment to cover units has to
    // add entries.
    segment->duration = 2;
    body_index& bi = *ensure_body_index(t.inst(), t.file(), body);
    bi.segments.push_back(std::move(segment));
    return *bi.segments.back();
}

// Each stream needs the elements its index will not get elsewhere: a stream
// whose body has no index data all of them after those the walk recorded,
// however far the index tables of another body reach; a stream whose index
// tables give its first units only those beyond them.
TEST(ScanEssence, EachStreamRecordsWhatItsIndexNeeds) {
    walk_fixture t;
    writer w;
    // The sound of body 2 lies in front of the picture essence. That order matters: a common start
    // behind the indexed pictures would skip the second sound element.
    klv_offsets header = write_partition(w, partition_kind::header, 2);
    klv_offsets sound_1 = write_element(w, sound_element);
    klv_offsets sound_2 = write_element(w, sound_element);
    klv_offsets body = write_partition(w, partition_kind::body, 1);
    klv_offsets picture_1 = write_element(w, picture_element);
    klv_offsets picture_2 = write_element(w, picture_element);
    klv_offsets picture_3 = write_element(w, picture_element);
    klv_offsets footer = write_partition(w, partition_kind::footer, 0);
    file_structure& file = t.open(w.data());
    stream_record& sound = t.add_stream(2, sound_track, false);
    stream_record& picture = t.add_stream(1, picture_track);
    add_partition_record(t, header, 2, sound_1.key);
    partition_info& picture_partition = add_partition_record(t, body, 1, picture_1.key);
    partition_info& footer_partition = add_partition_record(t, footer, 0, 0);
    // What a walk that stopped once every stream had its essence left.
    for (stream_record* s : {&sound, &picture}) s->essence_found = 1;
    // The walk had found one element of each stream when it stopped, so the scan has to supply the
    // rest.
    sound.element_offsets = {uint64_t(sound_1.key)};
    picture.element_offsets = {uint64_t(picture_1.key)};

    // The picture segment indexes the first two units of body 1.
    index_segment& indexed = add_kept_segment(t, 1, picture_partition);
    indexed.essence_partition = &picture_partition;
    indexed.index_entry_length = 11;
    // Two entries of 11 bytes each, matching the entry length and the number of entries read.
    // Their contents stay zero, so the extent of the segment comes from the fields set around
    // them.
    indexed.index_entries = bytes(2 * 11, 0);
    indexed.entries_read = 2;
    // Stream offsets count from the start of the body's essence. The first picture is at 0, so the
    // last indexed unit, the second picture, is at the distance between the two keys.
    indexed.last_stream_offset = picture_2.key - picture_1.key;
    // Body 2 kept a segment from the footer without entries or a byte count.
    add_kept_segment(t, 2, footer_partition);

    EXPECT_EQ(scan_essence(t.inst(), t.parser().reader, file), result::need_data);
    EXPECT_EQ(sound.element_offsets, (std::vector<uint64_t>{sound_1.key, sound_2.key}));
    // The second picture is left out because the segment already gives units 0 and 1. The first is
    // there from the walk, and the third is unit 2, the first one beyond the segment.
    EXPECT_EQ(picture.element_offsets, (std::vector<uint64_t>{picture_1.key, picture_3.key}));
}

}  // namespace
}  // namespace mxf::test

namespace mxf::test {
namespace {

// Every prefix of a file, and every byte of it overwritten, is walked and
// scanned without a failure other than a result.
TEST(DamagedWalks, CutAndDamagedFilesGiveResults) {
    content_package_file packages = content_packages();
    rip_file ripped = with_rip(1);
    for (const bytes* whole : {&packages.data, &ripped.data}) {
        std::vector<bytes> variants;
        // Starts at zero, so the empty file is among the variants, and stops one byte short of the
        // whole file.
        for (std::size_t cut = 0; cut < whole->size(); ++cut)
            variants.emplace_back(whole->begin(), whole->begin() + cut);
        for (std::size_t at = 0; at < whole->size(); ++at) {
            bytes damaged = *whole;
            damaged[at] = 0xff;
            variants.push_back(damaged);
        }
        for (const bytes& data : variants) {
            // Each variant gets a fresh fixture, so no records or messages of one damaged file
            // reach the next.
            walk_fixture t;
            file_structure& file = t.open(data, true);
            t.add_stream(1, picture_track);
            t.add_stream(1, sound_track, false);
            result walked = walk_file_partitions(t.inst(), t.parser().reader, file);
            // The result unusable is not accepted: it may come from a single partition but must
            // not leave the walk over the file.
            EXPECT_TRUE(walked == result::ok || walked == result::failure || walked == result::need_data);
            // The scan refuses a file without partitions, so it runs only when the walk left some.
            // Its result is not compared, since it is enough that it returns on damaged data.
            if (!file.partitions->items.empty()) scan_essence(t.inst(), t.parser().reader, file);
        }
    }
}

}  // namespace
}  // namespace mxf::test
