// Reading the header metadata of a partition: where reading starts, the
// partition pack rules, the primer pack, the dispatch of every set kind,
// damaged and unknown sets, the end at the first essence element, and the
// allocation failures of the reader itself.
#include "metadata/header_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "header_test_support.h"
#include "metadata/local_set.h"

namespace mxf::test {
namespace {

// Lists in the store are created when the first record of their kind arrives, so a null list means
// that no such set was read. Counting it as zero lets a test check for absent kinds without
// testing the pointer first.
template <class R>
std::size_t size_of(const owned<record_list<R>>& list) {
    return list ? list->items.size() : 0;
}

// A header partition pack that the reader accepts: closed and complete,
// OP1a, one recognised essence container, some header metadata.
partition_pack header_pack(partition_status status = partition_status::closed_complete) {
    partition_pack pack;
    pack.status = status;
    // Not measured from what a test writes. The tests built on this pack only need the count to be
    // non-zero, because a count of 0 makes the partition unusable.
    pack.header_byte_count = 1000;
    pack.operational_pattern = labels::op_1a;
    pack.essence_containers = {labels::mpeg_es_frame};
    return pack;
}

// Fills in the entries only and leaves `entry_size` and `count` alone, so a test can override
// either one to make the batch header disagree with the entries that follow it.
primer_pack primer_of(std::vector<primer_pack::entry> entries) {
    primer_pack p;
    p.entries = std::move(entries);
    return p;
}

// The smallest set that can be told apart from others: its one item, tag 0x3c0a, ends up in the
// record's `instance_uid`. A test can then compare that field with `uid(n)` to see which of
// several sets was read.
local_set set_with_uid(const ul& key, uint8_t n) {
    local_set set(key);
    set.add_ul(0x3c0a, uid(n));
    return set;
}

// A frame-wrapped sound element (BWF), which ends the header metadata.
const ul frame_wrapped_element = keys::essence_element(0x16, 0x01, 0x01, 0x01);

class HeaderReader : public ::testing::Test {
protected:
    HeaderReader() : file(fx.inst()) {}

    // Opens the parser on `content`; the file's structure starts empty.
    void open(const bytes& content) { parser = std::make_unique<parser_holder>(fx, content); }

    // Needs an earlier `open()`, since `parser` is null until then. Repeated calls work on the
    // same `file`, so packs and sets from one call are still there in the next. Tests that loop
    // over rows therefore build their own structure and parser instead of calling this.
    result read(uint32_t partition = 0, header_read_options options = {}) {
        return read_partition_metadata(fx.inst(), parser->reader(), *file, partition, options);
    }

    file_reader& reader() { return parser->reader(); }
    // Only valid once a read or `ensure_metadata` has created the store. When creating it fails,
    // `file->metadata` stays null and this must not be used.
    header_metadata& store() { return *file->metadata; }
    // Gives the label that the current primer maps `tag` to, as hex text comparable with `hex()`.
    // An unmapped tag yields "none", so a failed expectation prints something readable instead of
    // dereferencing null.
    std::string translate(uint16_t tag) {
        const mxf_ul* found = primer_lookup(*file, tag);
        return found ? hex_string(bytes(std::begin(found->bytes), std::end(found->bytes))) : "none";
    }
    static std::string hex(const ul& u) { return hex_string(bytes(u.begin(), u.end())); }

    // The order of these members matters. `file` is constructed from `fx.inst()`, so `fx` has to
    // come first, and destruction in reverse order releases the parser and the file while the
    // library instance still exists.
    library_fixture fx;
    structure_holder file;
    std::unique_ptr<parser_holder> parser;
};

TEST_F(HeaderReader, ReadsTheSetsUpToTheFirstEssenceElement) {
    writer w;
    w.partition(header_pack());
    w.primer(primer_of({{0x3c0a, uid(0xf0)}}));
    w.set(set_with_uid(keys::material_package, 1));
    w.fill(40);
    w.set(set_with_uid(keys::timeline_track, 2));
    klv_offsets element = w.klv(frame_wrapped_element, bytes(100, 0xee));
    w.set(set_with_uid(keys::material_package, 3));  // essence first: not header metadata
    w.fill(40);
    open(w.data());

    ASSERT_EQ(read(), result::ok) << fx.messages.all();
    ASSERT_TRUE(file->metadata);
    // Two material packages were written, but the one with uid 3 lies behind the essence element,
    // so only the one with uid 1 counts.
    EXPECT_EQ(size_of(store().structural.material_packages), 1u);
    EXPECT_EQ(size_of(store().structural.tracks), 1u);
    ASSERT_EQ(file->packs.size(), 1u);
    EXPECT_EQ(file->packs[0]->fields.header_byte_count, 1000u);
    EXPECT_EQ(translate(0x3c0a), hex(uid(0xf0)));
    // A frame-wrapped element is no clip.
    EXPECT_EQ(store().clip_wrapped_essence_start, 0);
    EXPECT_EQ(store().clip_wrapped_essence_length, 0u);
    // The element is consumed as a whole, key, length and 100-byte value, so the reader stands on
    // the key of the set that follows and not at the start of the element.
    EXPECT_EQ(logical_position(reader()), int64_t(element.end));
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// ---- Partition packs ---------------------------------------------------------------------

TEST_F(HeaderReader, PartitionStatusAndHeaderByteCount) {
    struct row {
        partition_status status;
        bool accept_incomplete;
        uint64_t header_byte_count;
        result expected;
    };
    // Two separate rules are crossed here. An open incomplete partition is refused unless the
    // option accepts it, while the other three statuses pass without the option. A HeaderByteCount
    // of 0 is refused even for a closed complete partition, and the option does not help. Both
    // refusals give `unusable`, not `failure`, and report no error.
    const row rows[] = {
        {partition_status::open_incomplete, false, 1000, result::unusable},
        {partition_status::open_incomplete, true, 1000, result::ok},
        {partition_status::closed_incomplete, false, 1000, result::ok},
        {partition_status::open_complete, false, 1000, result::ok},
        {partition_status::closed_complete, false, 1000, result::ok},
        {partition_status::closed_complete, true, 0, result::unusable},
        {partition_status::open_incomplete, true, 0, result::unusable},
    };
    for (const row& r : rows) {
        // A fresh structure for each row, because packs accumulate over calls on one file and the
        // check for exactly one pack would fail from the second row on.
        structure_holder own_file(fx.inst());
        partition_pack pack = header_pack(r.status);
        pack.header_byte_count = r.header_byte_count;
        writer w;
        w.partition(pack);
        w.set(set_with_uid(keys::material_package, 1));
        w.klv(frame_wrapped_element, bytes(20, 0));
        parser_holder p(fx, w.data());
        header_read_options options;
        options.accept_incomplete_header = r.accept_incomplete;
        SCOPED_TRACE(::testing::Message() << "status " << int(r.status) << " accept " << r.accept_incomplete
                                          << " HeaderByteCount " << r.header_byte_count);
        EXPECT_EQ(read_partition_metadata(fx.inst(), p->reader, *own_file, 0, options), r.expected);
        // The pack is kept whatever the partition's fate: the open sequence
        // looks at the last one read.
        ASSERT_EQ(own_file->packs.size(), 1u);
        EXPECT_EQ(own_file->packs[0]->fields.header_byte_count, r.header_byte_count);
        // Tests the store before looking inside it, then relies on the list being null until a
        // package arrives. A refused partition must leave no package behind, even though a valid
        // set follows its pack.
        bool sets_read = own_file->metadata && own_file->metadata->structural.material_packages;
        EXPECT_EQ(sets_read, r.expected == result::ok);
    }
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// An operational pattern that is not recognised is a hard error with a message, unlike an
// incomplete or empty partition, which is quietly reported as `unusable`.
TEST_F(HeaderReader, UnknownOperationalPatternFails) {
    partition_pack pack = header_pack();
    pack.operational_pattern = uid(0x20);
    writer w;
    w.partition(pack);
    w.set(set_with_uid(keys::material_package, 1));
    open(w.data());
    EXPECT_EQ(read(), result::failure);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Unknown operational pattern"});
}

// The store, the pack record, its label list and its one label come first;
// the list of packs read with header metadata is created with the first pack.
TEST_F(HeaderReader, PartitionPackListAllocationFailure) {
    writer w;
    w.partition(header_pack());
    w.set(set_with_uid(keys::material_package, 1));
    open(w.data());
    // Armed after `open()`, directly before the read, so that the count starts with the reader's
    // own allocations. Four succeed and the fifth, the list of packs, fails. An allocation added
    // earlier in the read shifts this number.
    testing::fail_allocation(5);
    EXPECT_EQ(read(), result::failure);
    testing::fail_allocation(0);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Unable to allocate vector for partition packs"});
    // The failure is recorded on the reader as well as returned, and the pack that was already
    // parsed does not appear in the file's list.
    EXPECT_EQ(reader().read_error, 1u);
    EXPECT_TRUE(file->packs.empty());
}

// A pack that cannot be parsed is a failure and is not recorded. This differs from a pack that
// parses but is refused, which stays in `packs`.
TEST_F(HeaderReader, UnreadablePartitionPackFails) {
    writer w;
    w.klv(keys::header_partition, bytes(50, 0));  // shorter than the fixed fields
    w.set(set_with_uid(keys::material_package, 1));
    open(w.data());
    EXPECT_EQ(read(), result::failure);
    EXPECT_TRUE(file->packs.empty());
}

// A header partition without essence runs on into the next partition; that
// partition's pack is skipped, whatever it says.
TEST_F(HeaderReader, OnlyTheFirstPartitionPackIsRead) {
    writer w;
    w.partition(header_pack());
    w.set(set_with_uid(keys::material_package, 1));
    // This pack breaks each of the rules applied to the first one: open and incomplete, a
    // HeaderByteCount of 0, and an unknown operational pattern. If it were evaluated, the read
    // would end as `unusable` or `failure`. Instead the read succeeds, records one pack and also
    // collects the package behind this one, which makes two.
    partition_pack body = header_pack(partition_status::open_incomplete);
    body.kind = partition_kind::body;
    body.header_byte_count = 0;
    body.operational_pattern = uid(0x20);
    w.partition(body);
    w.set(set_with_uid(keys::material_package, 2));
    w.klv(frame_wrapped_element, bytes(20, 0));
    open(w.data());
    EXPECT_EQ(read(), result::ok) << fx.messages.all();
    EXPECT_EQ(file->packs.size(), 1u);
    EXPECT_EQ(size_of(store().structural.material_packages), 2u);
}

// ---- Where reading starts ------------------------------------------------------------------

// Header partition (primer A, clip-wrapped element A), body partition
// (primer B, clip-wrapped element B), footer, RIP.
class HeaderReaderPartitions : public HeaderReader {
protected:
    void SetUp() override {
        const ul clip = keys::essence_element(0x15, 0x01, 0x06, 0x01);
        writer w;
        w.partition(header_pack());
        w.primer(primer_of({{0x8001, uid(0xa0)}}));
        w.set(set_with_uid(keys::material_package, 1));
        element_a = w.klv(clip, bytes(64, 0xaa));
        // Taken before the body pack is written, so it is the offset of that pack's key. The same
        // value goes into the pack itself and into the RIP entry, and the two must agree with the
        // real position for the lookup to land on the pack.
        body_offset = w.size();
        partition_pack body = header_pack();
        body.kind = partition_kind::body;
        body.this_partition = body_offset;
        w.partition(body);
        w.primer(primer_of({{0x8001, uid(0xb0)}}));
        w.set(set_with_uid(keys::source_package, 2));
        element_b = w.klv(clip, bytes(32, 0xbb));
        std::size_t footer_offset = w.size();
        partition_pack footer = header_pack();
        footer.kind = partition_kind::footer;
        footer.this_partition = footer_offset;
        footer.header_byte_count = 0;
        w.partition(footer);
        random_index_pack rip;
        // The partition argument of a read is an index into this list: 0 is the file start, 1 the
        // body partition and 2 the footer. Index 3 is therefore the first one outside it.
        rip.entries = {{0, 0}, {1, body_offset}, {0, footer_offset}};
        w.rip(rip);
        open(w.data());
    }

    klv_offsets element_a, element_b;
    std::size_t body_offset = 0;
};

TEST_F(HeaderReaderPartitions, ReadsThePartitionOfTheRipEntry) {
    // The RIP has to be read before partition 1 can be asked for. Without it the list is empty and
    // the same call fails.
    ASSERT_EQ(read_random_index_pack(fx.inst(), reader(), *file), result::ok);
    ASSERT_EQ(file->rip_read, 1);

    ASSERT_EQ(read(1), result::ok) << fx.messages.all();
    EXPECT_EQ(translate(0x8001), hex(uid(0xb0)));
    // The read went straight to the body partition: the material package written in the header
    // partition is absent and only the source package behind the body pack was collected.
    EXPECT_EQ(size_of(store().structural.material_packages), 0u);
    EXPECT_EQ(size_of(store().structural.file_packages), 1u);
    EXPECT_EQ(store().clip_wrapped_essence_start, int64_t(element_b.value));
    EXPECT_EQ(store().clip_wrapped_essence_length, 32u);

    // A second call adds to the same store; the newer primer and clip win.
    ASSERT_EQ(read(0), result::ok) << fx.messages.all();
    EXPECT_EQ(translate(0x8001), hex(uid(0xa0)));
    EXPECT_EQ(size_of(store().structural.material_packages), 1u);
    EXPECT_EQ(size_of(store().structural.file_packages), 1u);
    EXPECT_EQ(store().clip_wrapped_essence_start, int64_t(element_a.value));
    EXPECT_EQ(store().clip_wrapped_essence_length, 64u);
    ASSERT_EQ(file->packs.size(), 2u);
    // Packs are kept in the order they were read, not in file order. Partition 1 was read first,
    // so it sits at index 0, and its `number` still tells which partition was asked for.
    EXPECT_EQ(file->packs[0]->fields.this_partition, body_offset);
    EXPECT_EQ(file->packs[1]->fields.this_partition, 0u);
    EXPECT_EQ(file->packs[0]->number, 1u);
}

TEST_F(HeaderReaderPartitions, WithoutRipPartitionZeroIsTheFileStart) {
    ASSERT_EQ(read(0), result::ok) << fx.messages.all();
    EXPECT_EQ(translate(0x8001), hex(uid(0xa0)));
    // Stopping at the end of element A also means that the primer of the body partition, which
    // maps the same tag to another label, was never reached.
    EXPECT_EQ(logical_position(reader()), int64_t(element_a.end));
}

TEST_F(HeaderReaderPartitions, PartitionOutsideTheListFails) {
    EXPECT_EQ(read(1), result::failure);  // no RIP: the list is empty
    ASSERT_EQ(read_random_index_pack(fx.inst(), reader(), *file), result::ok);
    EXPECT_EQ(read(3), result::failure);
    // The largest possible index. A bounds check that first adds one would wrap around to 0 and
    // let it through.
    EXPECT_EQ(read(0xffffffff), result::failure);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

// ---- Primer packs ---------------------------------------------------------------------------

// A valid primer, then a second one that may be damaged, then a set.
TEST_F(HeaderReader, PrimerIsAcceptedOnlyWhenItsBatchDescribesItsValue) {
    // Both primers map tag 0x8001, the first to `uid(0x10)` and the second to `uid(0x20)`, so
    // looking up that one tag shows which table is in force. A rejected primer does not fail the
    // read; the earlier table simply stays.
    struct row {
        const char* name;
        bytes second_value;
        bool accepted;
    };
    primer_pack second = primer_of({{0x8001, uid(0x20)}, {0x8002, uid(0x30)}});
    primer_pack wrong_size = second;
    wrong_size.entry_size = 20;
    primer_pack wrong_count = second;
    wrong_count.count = 3;
    primer_pack no_entries = primer_of({});
    bytes extra_byte = second.value();
    extra_byte.push_back(0);
    // A valid value is an 8-byte batch header followed by count times 18 bytes, a 2-byte tag and a
    // 16-byte label for each entry. Two entries give 36 bytes. A count of 3 would need 54, the
    // extra byte leaves 37, and an item length of 20 would need 40. The last row has only 7 bytes,
    // one short of the batch header itself.
    const row rows[] = {
        {"valid", second.value(), true},
        {"item length 20", wrong_size.value(), false},
        {"count beyond the value", wrong_count.value(), false},
        {"count 0", no_entries.value(), false},
        {"a byte after the entries", extra_byte, false},
        {"shorter than a batch header", hex_bytes("00 00 00 01 00 00 00"), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        structure_holder own_file(fx.inst());
        writer w;
        w.partition(header_pack());
        w.primer(primer_of({{0x8001, uid(0x10)}}));
        w.klv(keys::primer_pack, r.second_value);
        w.set(set_with_uid(keys::material_package, 1));
        w.klv(frame_wrapped_element, bytes(20, 0));
        parser_holder p(fx, w.data());
        ASSERT_EQ(read_partition_metadata(fx.inst(), p->reader, *own_file, 0), result::ok);
        const header_metadata& s = *own_file->metadata;
        const mxf_ul* found = primer_lookup(*own_file, 0x8001);
        ASSERT_TRUE(found);
        EXPECT_EQ(as_ul(*found), r.accepted ? uid(0x20) : uid(0x10));
        // Count and table change together. After a rejected second primer the count is still the 1
        // of the first, not the 2, 3 or 0 that the rejected one declared.
        EXPECT_EQ(s.primer_count, r.accepted ? 2u : 1u);
        EXPECT_EQ(s.primer_item_length, 18u);
        // The set behind the primer is found in each row, so a rejected primer is skipped by its
        // full length and the reader stays aligned on the next key.
        EXPECT_EQ(size_of(s.structural.material_packages), 1u);
    }
}

TEST_F(HeaderReader, PrimerTableAllocationFailure) {
    writer w;
    w.primer(primer_of({{0x8001, uid(1)}, {0x8002, uid(2)}}));
    w.set(set_with_uid(keys::material_package, 1));
    open(w.data());
    // Creating the store beforehand, and writing no partition pack, makes the tag table the first
    // allocation of the read, which is the one that fails. Its size in the message is 2 entries of
    // 18 bytes, 36 in all.
    ASSERT_TRUE(ensure_metadata(fx.inst(), *file));
    testing::fail_allocation(1);
    EXPECT_EQ(read(), result::failure);
    testing::fail_allocation(0);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"demux_mxf - Unable to allocate 36 bytes for local tags"});
    EXPECT_EQ(reader().read_error, 1u);
    // The store itself survives the failure but holds no half-built table, so a later lookup
    // cannot run into one.
    EXPECT_FALSE(store().primer);
}

// ---- Sets ------------------------------------------------------------------------------------

// Every set kind reaches its parser; content storage and the reserved set
// have none.
TEST_F(HeaderReader, EverySetKindReachesItsParser) {
    using counter = std::size_t (*)(const header_metadata&);
    struct row {
        const char* name;
        ul key;
        counter count;
    };
    // Most counters give the length of a list. Preface and identification are single records
    // inside the store, so theirs compare the uid with the 9 written below and return 1 or 0.
    // Several keys share a list: the three track kinds go to `tracks`, and the DM set, framework
    // and private keys all go to `frameworks`. Each row must add exactly one record.
    const row rows[] = {
        {"preface", keys::preface,
         [](const header_metadata& s) { return std::size_t(as_ul(s.structural.preface.instance_uid) == uid(9)); }},
        {"identification", keys::identification,
         [](const header_metadata& s) {
             return std::size_t(as_ul(s.structural.identification.instance_uid) == uid(9));
         }},
        {"essence container data", keys::essence_container_data,
         [](const header_metadata& s) { return size_of(s.structural.essence_container_data); }},
        {"material package", keys::material_package,
         [](const header_metadata& s) { return size_of(s.structural.material_packages); }},
        {"source package", keys::source_package,
         [](const header_metadata& s) { return size_of(s.structural.file_packages); }},
        {"timeline track", keys::timeline_track, [](const header_metadata& s) { return size_of(s.structural.tracks); }},
        {"event track", keys::event_track, [](const header_metadata& s) { return size_of(s.structural.tracks); }},
        {"static track", keys::static_track, [](const header_metadata& s) { return size_of(s.structural.tracks); }},
        {"sequence", keys::sequence, [](const header_metadata& s) { return size_of(s.structural.sequences); }},
        {"source clip", keys::source_clip, [](const header_metadata& s) { return size_of(s.structural.source_clips); }},
        {"filler", keys::filler, [](const header_metadata& s) { return size_of(s.structural.fillers); }},
        {"timecode component", keys::timecode_component,
         [](const header_metadata& s) { return size_of(s.structural.timecode_components); }},
        {"DM segment", keys::dm_segment, [](const header_metadata& s) { return size_of(s.dm.segments); }},
        {"DM source clip", keys::dm_source_clip, [](const header_metadata& s) { return size_of(s.dm.source_clips); }},
        {"DM set", keys::dm_set, [](const header_metadata& s) { return size_of(s.dm.frameworks); }},
        {"DM framework 1", keys::dm_framework_1, [](const header_metadata& s) { return size_of(s.dm.frameworks); }},
        {"DM framework 2", keys::dm_framework_2, [](const header_metadata& s) { return size_of(s.dm.frameworks); }},
        {"DM framework 3", keys::dm_framework_3, [](const header_metadata& s) { return size_of(s.dm.frameworks); }},
        {"DM private 1", keys::dm_private_1, [](const header_metadata& s) { return size_of(s.dm.frameworks); }},
        {"DM private 2", keys::dm_private_2, [](const header_metadata& s) { return size_of(s.dm.frameworks); }},
        {"multiple descriptor", keys::multiple_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.multiple_descriptors); }},
        {"generic picture", keys::generic_picture_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.generic_picture_descriptors); }},
        {"CDCI", keys::cdci_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.cdci_descriptors); }},
        {"RGBA", keys::rgba_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.rgba_descriptors); }},
        {"MPEG video", keys::mpeg_video_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.mpeg_descriptors); }},
        {"JPEG 2000 sub-descriptor", keys::jpeg2000_sub_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.jpeg2000_subdescriptors); }},
        {"AVC sub-descriptor", keys::avc_sub_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.avc_subdescriptors); }},
        {"HEVC sub-descriptor", keys::hevc_sub_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.hevc_subdescriptors); }},
        {"generic sound", keys::generic_sound_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.generic_sound_descriptors); }},
        {"wave", keys::wave_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.wave_descriptors); }},
        {"AES3", keys::aes3_descriptor,
         [](const header_metadata& s) { return size_of(s.descriptors.aes3_descriptors); }},
        {"VBI", keys::vbi_descriptor, [](const header_metadata& s) { return size_of(s.descriptors.vbi_descriptors); }},
        {"ANC", keys::anc_descriptor, [](const header_metadata& s) { return size_of(s.descriptors.anc_descriptors); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        structure_holder own_file(fx.inst());
        writer w;
        w.partition(header_pack());
        w.set(set_with_uid(r.key, 9));
        w.set(set_with_uid(keys::material_package, 1));
        w.klv(frame_wrapped_element, bytes(20, 0));
        parser_holder p(fx, w.data());
        ASSERT_EQ(read_partition_metadata(fx.inst(), p->reader, *own_file, 0), result::ok) << fx.messages.all();
        const header_metadata& s = *own_file->metadata;
        // The set after it is read too: the parser took exactly its value.
        bool is_package = r.key == keys::material_package;
        // In the material package row the set under test and the one behind it land in the same
        // list, hence 2. In the other rows they are counted apart.
        EXPECT_EQ(r.count(s), is_package ? 2u : 1u);
        EXPECT_EQ(size_of(s.structural.material_packages), is_package ? 2u : 1u);
    }
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

TEST_F(HeaderReader, SetsWithoutParserAreSkipped) {
    // The key under test stands between two ordinary sets, so the track behind it is only found if
    // its value is skipped exactly. The system item also shows that such a key does not end the
    // header metadata the way an essence element does. No DM segment is present, so the unknown
    // set is not offered to descriptive metadata.
    for (const ul& key : {keys::content_storage, keys::reserved_set, keys::set(0x7e), keys::index_segment,
                          keys::system_item_1, keys::fill_v2}) {
        SCOPED_TRACE(hex(key));
        structure_holder own_file(fx.inst());
        writer w;
        w.partition(header_pack());
        w.set(set_with_uid(keys::material_package, 1));
        w.set(set_with_uid(key, 9));
        w.set(set_with_uid(keys::timeline_track, 2));
        w.klv(frame_wrapped_element, bytes(20, 0));
        parser_holder p(fx, w.data());
        ASSERT_EQ(read_partition_metadata(fx.inst(), p->reader, *own_file, 0), result::ok);
        const header_metadata& s = *own_file->metadata;
        EXPECT_EQ(size_of(s.structural.material_packages), 1u);
        ASSERT_EQ(size_of(s.structural.tracks), 1u);
        EXPECT_EQ(as_ul(s.structural.tracks->items[0]->instance_uid), uid(2));
    }
}

TEST_F(HeaderReader, ItemRunningPastItsSetEndsThatSetOnly) {
    // The second item declares 200 bytes but holds two, and the third would set the package UID.
    // Trusting the declared length would carry the reader out of this set and into the track
    // behind it.
    local_set package(keys::material_package);
    package.add_ul(0x3c0a, uid(1)).add_with_declared_length(0x4402, hex_bytes("00 41"), 200);
    package.add(0x4401, umid_bytes(0x40));
    writer w;
    w.partition(header_pack());
    w.set(package);
    w.set(set_with_uid(keys::timeline_track, 2));
    w.klv(frame_wrapped_element, bytes(20, 0));
    open(w.data());
    ASSERT_EQ(read(), result::ok);
    ASSERT_EQ(size_of(store().structural.material_packages), 1u);
    const package_record& p = *store().structural.material_packages->items[0];
    EXPECT_EQ(as_ul(p.instance_uid), uid(1));
    // The item after the damaged one was not parsed, so the package UID keeps its empty value,
    // while the uid read before the damage is retained. The record stays in the list as far as it
    // was filled.
    EXPECT_TRUE(p.package_uid == umid{});
    ASSERT_EQ(size_of(store().structural.tracks), 1u);
    EXPECT_EQ(as_ul(store().structural.tracks->items[0]->instance_uid), uid(2));
}

TEST_F(HeaderReader, StrayBytesEndOnlyTheirSet) {
    bytes package = set_with_uid(keys::material_package, 1).value();
    package.insert(package.end(), {0x06, 0x0e, 0x2b});  // a key's first bytes: not a key
    writer w;
    w.partition(header_pack());
    // The length written here covers the three stray bytes. They are too few for an item's 4-byte
    // tag and length, so parsing stops there and the rest is skipped up to the key of the track.
    w.klv(keys::material_package, package);
    w.set(set_with_uid(keys::timeline_track, 2));
    w.klv(frame_wrapped_element, bytes(20, 0));
    open(w.data());
    ASSERT_EQ(read(), result::ok);
    EXPECT_EQ(size_of(store().structural.material_packages), 1u);
    ASSERT_EQ(size_of(store().structural.tracks), 1u);
    EXPECT_EQ(as_ul(store().structural.tracks->items[0]->instance_uid), uid(2));
}

// The Preface is stricter than the other sets: leftover bytes that merely end a material package
// make the whole read fail here, and the package behind it is not read.
TEST_F(HeaderReader, PrefaceEndingWithStrayBytesFails) {
    bytes preface = set_with_uid(keys::preface, 1).value();
    preface.push_back(0);
    preface.push_back(0);
    writer w;
    w.partition(header_pack());
    w.klv(keys::preface, preface);
    klv_offsets after = w.set(set_with_uid(keys::material_package, 1));
    open(w.data());
    EXPECT_EQ(read(), result::failure);
    EXPECT_EQ(size_of(store().structural.material_packages), 0u);
    // The rest of the Preface was skipped before the read ended.
    EXPECT_EQ(logical_position(reader()), int64_t(after.key));
}

TEST_F(HeaderReader, SetParserFailureEndsTheReadAfterItsValue) {
    writer w;
    klv_offsets package = w.set(set_with_uid(keys::material_package, 1));
    w.set(set_with_uid(keys::timeline_track, 2));
    open(w.data());
    // With the store already there and no partition pack in the data, the first allocation of the
    // read is the list that the material package needs.
    ASSERT_TRUE(ensure_metadata(fx.inst(), *file));
    testing::fail_allocation(1);  // the material package list
    EXPECT_EQ(read(), result::failure);
    testing::fail_allocation(0);
    EXPECT_EQ(fx.messages.errors,
              std::vector<std::string>{"demux_mxf - Unable to allocate vector for material packages"});
    EXPECT_EQ(size_of(store().structural.tracks), 0u);
    // Even when the set's parser fails, the rest of its value is skipped before the read returns.
    // The reader is left on a triplet boundary, at the key of the track, which was not read.
    EXPECT_EQ(logical_position(reader()), int64_t(package.end));
}

// Once a DM segment has been read, a set of no known kind that starts with
// the InstanceUID the segment references is taken as a DM framework.
TEST_F(HeaderReader, UnknownSetsAreOfferedToDescriptiveMetadataAfterADmSegment) {
    local_set segment(keys::dm_segment);
    // The segment has uid 1 and refers through tag 0x6101 to `uid(0x50)`, the uid that the set of
    // the unlisted scheme starts with. The match on that value makes the set a framework, since
    // its key is not recognised.
    segment.add_ul(0x3c0a, uid(1)).add_ul(0x6101, uid(0x50));
    const ul unlisted_scheme = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 05 01 01 01 01 00");
    // The order in the file decides the outcome. When the set comes first, no reference to it is
    // known yet; it is skipped and not looked at again once the segment arrives, so no framework
    // results.
    for (bool segment_first : {true, false}) {
        SCOPED_TRACE(segment_first ? "after the segment" : "before the segment");
        structure_holder own_file(fx.inst());
        writer w;
        w.partition(header_pack());
        if (segment_first) w.set(segment);
        w.set(set_with_uid(unlisted_scheme, 0x50));
        if (!segment_first) w.set(segment);
        w.set(set_with_uid(keys::material_package, 1));
        w.klv(frame_wrapped_element, bytes(20, 0));
        parser_holder p(fx, w.data());
        ASSERT_EQ(read_partition_metadata(fx.inst(), p->reader, *own_file, 0), result::ok);
        const header_metadata& s = *own_file->metadata;
        ASSERT_EQ(size_of(s.dm.frameworks), segment_first ? 1u : 0u);
        if (segment_first) {
            // The set was accepted through the reference and not through its key, so the scheme
            // code is 0.
            EXPECT_EQ(s.dm.frameworks->items[0]->dm_scheme_code, 0u);
            EXPECT_EQ(as_ul(s.dm.frameworks->items[0]->instance_uid), uid(0x50));
        }
        EXPECT_EQ(size_of(s.structural.material_packages), 1u);
    }
}

// ---- Essence elements -----------------------------------------------------------------------

TEST_F(HeaderReader, ClipWrappedElementsRecordTheirValue) {
    struct row {
        uint8_t item_type;
        uint8_t element_type;
        bool clip_wrapped;
    };
    // Neither byte decides on its own. Element type 0x06 counts with item types 0x18 and 0x15 but
    // not with 0x05, and item type 0x15 counts with 0x01 but not with 0x02. A change to the rule
    // needs a row on both sides of the boundary it moves.
    const row rows[] = {
        {0x18, 0x02, true},  {0x18, 0x06, true},  {0x15, 0x01, true},  {0x15, 0x03, true},  {0x15, 0x05, true},
        {0x15, 0x06, true},  {0x15, 0x09, true},  {0x15, 0x0d, true},  {0x16, 0x02, true},  {0x16, 0x04, true},
        {0x15, 0x1a, true},  {0x15, 0x1b, true},  {0x16, 0x01, false}, {0x16, 0x03, false}, {0x15, 0x08, false},
        {0x18, 0x01, false}, {0x05, 0x06, false}, {0x17, 0x02, false}, {0x15, 0x02, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << int(r.item_type) << " " << int(r.element_type));
        structure_holder own_file(fx.inst());
        writer w;
        w.partition(header_pack());
        w.set(set_with_uid(keys::material_package, 1));
        klv_offsets element =
            w.klv(keys::essence_element(r.item_type, 0x01, r.element_type, 0x01), bytes(300, 0x11), ber_4_bytes);
        w.set(set_with_uid(keys::timeline_track, 2));
        w.fill(40);
        parser_holder p(fx, w.data());
        ASSERT_EQ(read_partition_metadata(fx.inst(), p->reader, *own_file, 0), result::ok);
        const header_metadata& s = *own_file->metadata;
        // The start is the position of the value, behind the key and the length field, not of the
        // element. A real value can never start at 0, because its own key comes before it, so 0
        // serves as the sign that no clip-wrapped element was seen.
        EXPECT_EQ(s.clip_wrapped_essence_start, r.clip_wrapped ? int64_t(element.value) : 0);
        EXPECT_EQ(s.clip_wrapped_essence_length, r.clip_wrapped ? 300u : 0u);
        // Clip-wrapped or not, the element ends the read and is skipped completely. The track
        // written after it stays unread in both cases.
        EXPECT_EQ(logical_position(p.reader()), int64_t(element.end));
        EXPECT_EQ(size_of(s.structural.tracks), 0u);
    }
}

// ---- End of the data ------------------------------------------------------------------------

TEST_F(HeaderReader, EndOfDataAfterWholeTripletsIsNoFailure) {
    writer w;
    w.partition(header_pack());
    w.set(set_with_uid(keys::material_package, 1));
    open(w.data());
    // No essence element was needed to end the read: data that stops exactly between two triplets
    // counts as a normal end.
    EXPECT_EQ(read(), result::ok);
    EXPECT_EQ(size_of(store().structural.material_packages), 1u);
}

TEST_F(HeaderReader, TripletCutShortNeedsMoreData) {
    writer whole;
    whole.partition(header_pack());
    whole.set(set_with_uid(keys::material_package, 1));
    klv_offsets track = whole.set(set_with_uid(keys::timeline_track, 2));
    struct row {
        const char* name;
        std::size_t size;
    };
    // The first row leaves 10 of the 16 key bytes, the second lacks the last 3 bytes of the value.
    // Both give `need_data`, which keeps a truncated file distinct from a damaged one.
    const row rows[] = {
        {"in the key", track.key + 10},
        {"in the value", track.end - 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        structure_holder own_file(fx.inst());
        parser_holder p(fx, bytes(whole.data().begin(), whole.data().begin() + std::ptrdiff_t(r.size)));
        EXPECT_EQ(read_partition_metadata(fx.inst(), p->reader, *own_file, 0), result::need_data);
        // The package that was complete before the cut stays in the store, while the track that
        // was cut leaves no record.
        EXPECT_EQ(size_of(own_file->metadata->structural.material_packages), 1u);
        EXPECT_EQ(size_of(own_file->metadata->structural.tracks), 0u);
    }
}

// ---- The store -------------------------------------------------------------------------------

TEST_F(HeaderReader, StoreIsCreatedOnceAndReleasedWithTheFile) {
    header_metadata* created = ensure_metadata(fx.inst(), *file);
    ASSERT_TRUE(created);
    EXPECT_EQ(ensure_metadata(fx.inst(), *file), created);
    EXPECT_EQ(file->metadata, created);
    EXPECT_TRUE(file->release_metadata);
    unsigned long before = testing::allocation_count();
    // The array is hung on the store so that the release below has something owned to free. The
    // count rising by one shows that it went through the counted allocator.
    created->primer = make_array<primer_entry>(fx.inst(), 4);
    EXPECT_EQ(testing::allocation_count(), before + 1);
    // Released (with what the store owns) by the close sequence's release of
    // the file; a leak checker sees the rest.
    file->release_metadata(fx.inst(), *file);
    EXPECT_EQ(file->metadata, nullptr);
}

TEST_F(HeaderReader, StoreAllocationFailure) {
    writer w;
    w.set(set_with_uid(keys::material_package, 1));
    open(w.data());
    // The store is the first thing a read allocates, before anything from the data, so failing
    // allocation 1 hits it. The expected message is built with `sizeof` because the size depends
    // on the platform and on the fields of the structure.
    testing::fail_allocation(1);
    EXPECT_EQ(read(), result::failure);
    testing::fail_allocation(0);
    std::string expected =
        "demux_mxf - Unable to allocate " + std::to_string(sizeof(header_metadata)) + " bytes for file info data";
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{expected});
    EXPECT_EQ(file->metadata, nullptr);
}

}  // namespace
}  // namespace mxf::test
