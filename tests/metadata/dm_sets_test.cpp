// DM segments, DM source clips and DM framework sets read from fixture bytes
// into a file's header metadata store.
#include "metadata/dm_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "klv/klv.h"
#include "klv/partitions.h"
#include "library_fixture.h"
#include "metadata/store.h"

namespace mxf::test {
namespace {

// ---- Labels and values ------------------------------------------------------------

constexpr ul dm_plugin_id_ul = ul_hex("06 0e 2b 34 01 01 01 0c 05 20 07 01 0e 00 00 00");
constexpr ul dm_scheme_ul = ul_hex("06 0e 2b 34 01 01 01 0c 04 06 08 04 00 00 00 00");
constexpr ul application_environment_ul = ul_hex("06 0e 2b 34 01 01 01 0c 05 20 07 01 10 00 00 00");
constexpr ul linked_framework_plugin_ul = ul_hex("06 0e 2b 34 01 01 01 0c 05 20 07 01 0c 00 00 00");
// Two DMS-1 strong reference properties (they differ after byte 11).
constexpr ul dms1_reference_a = ul_hex("06 0e 2b 34 01 01 01 05 06 01 01 04 05 40 13 00");
// The two labels first differ at the byte after the compared ones, 05 against 06, so a test that
// uses both shows that a strong reference is recognised by its leading bytes and not by one full
// label.
constexpr ul dms1_reference_b = ul_hex("06 0e 2b 34 01 01 01 05 06 01 01 04 06 10 10 00");
// Byte 11 differs: not a DMS-1 strong reference.
constexpr ul not_dms1_reference = ul_hex("06 0e 2b 34 01 01 01 05 06 01 01 05 05 40 13 00");
constexpr ul other_ul = ul_hex("06 0e 2b 34 01 01 01 02 03 02 01 02 0c 00 00 00");

// The three UIDs share no byte value, so a field that received another item's value, or a value
// shifted by a byte, cannot compare equal by chance.
constexpr ul uid_a = ul_hex("a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af");
constexpr ul uid_b = ul_hex("b0 b1 b2 b3 b4 b5 b6 b7 b8 b9 ba bb bc bd be bf");
constexpr ul uid_c = ul_hex("c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf");
constexpr ul data_def = ul_hex("06 0e 2b 34 04 01 01 01 01 03 02 01 10 00 00 00");
// A key of no known kind.
constexpr ul unknown_key = ul_hex("06 0e 2b 34 02 53 01 01 0d 0f 0f 0f 0f 0f 0f 00");

// The most significant byte goes first, as MXF stores its integers: 0x01020304 becomes 01 02 03
// 04.
bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
bytes concat(std::vector<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
bytes of_ul(const ul& l) { return bytes(l.begin(), l.end()); }
// An array of 32-bit values with its count and element size as given.
bytes array32(uint32_t count, const std::vector<uint32_t>& values) {
    // The count is written as given and is never derived from the values, so a test can declare
    // more or fewer than follow. array32(3, {11, 12}) gives 16 bytes: count 3, element size 4,
    // then only two values.
    bytes out = concat({be32(count), be32(4)});
    for (uint32_t v : values) out = concat({out, be32(v)});
    return out;
}
// Works like array32 with 16-byte entries: the header is 8 bytes, and a count that disagrees with
// the entries is written unchanged.
bytes ul_batch_bytes(uint32_t count, const std::vector<ul>& entries) {
    bytes out = concat({be32(count), be32(16)});
    for (const ul& e : entries) out = concat({out, of_ul(e)});
    return out;
}

bool same(const mxf_ul& a, const ul& b) { return std::equal(b.begin(), b.end(), a.bytes); }
// The length is passed explicitly because UTF-16 text holds zero bytes: building the string from
// the pointer alone would stop at the first byte of "\0h\0i".
std::string text(const raw_string& s) { return std::string(reinterpret_cast<const char*>(s.bytes.get()), s.length); }
// A list that was never created and an empty one both come back as an empty vector. A test that
// must tell them apart has to look at a.list itself.
std::vector<uint32_t> values(const u32_array& a) { return a.list ? a.list->items : std::vector<uint32_t>{}; }
// Copies the kept references out in list order, so tests can compare them with a plain vector. As
// with values(), a null list and an empty list give the same result.
std::vector<ul> references(const dm_framework_record& f) {
    std::vector<ul> out;
    if (!f.referenced_sets) return out;
    for (const owned<mxf_ul>& r : f.referenced_sets->items) {
        ul l{};
        std::copy(r->bytes, r->bytes + 16, l.begin());
        out.push_back(l);
    }
    return out;
}

// ---- The fixture ------------------------------------------------------------------

// A file structure with an empty header metadata store, and a reader over
// the triplets a test writes.
class dm_fixture {
public:
    // The file structure gets only a raw pointer to the metadata, which stays owned by metadata_.
    // What the parser stores through the file is therefore what dm() shows to the tests.
    dm_fixture() {
        metadata_ = make_record<header_metadata>(fx.inst());
        file_ = create_file_structure(fx.inst(), 0, "x");
        file_->metadata = metadata_.get();
    }

    instance& inst() { return fx.inst(); }
    dm_store& dm() { return metadata_->dm; }
    file_structure& file() { return *file_; }

    // Replaces the whole primer table. Entries keep their order and a tag may occur more than
    // once, which the tests on duplicate tags depend on. The count has to be set together with the
    // array, since the array is filled and walked by that count.
    void set_primer(const std::vector<std::pair<uint16_t, ul>>& entries) {
        metadata_->primer = make_array<primer_entry>(fx.inst(), entries.size());
        metadata_->primer_count = uint32_t(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            metadata_->primer[i].local_tag = entries[i].first;
            std::copy(entries[i].second.begin(), entries[i].second.end(), metadata_->primer[i].ul.bytes);
        }
    }

    // Writes the sets, then fill so that no read meets the end of the file.
    file_reader& open(const std::vector<local_set>& sets, ber_form form = ber_shortest) {
        writer w;
        // offsets gets one entry per set in file order, so offsets[1] describes the second set
        // written. The entries are appended and not cleared, so these indexes hold for a single
        // open() on a fixture.
        for (const local_set& s : sets) offsets.push_back(w.set(s, form));
        w.fill(64);
        // reader_ stays null until this assignment, so open() has to run before next_key(),
        // context(), skip_rest() or reader().
        return *(reader_ = &fx.open_bytes(w.data()));
    }

    // Reads the next key; `remaining` is then its value length.
    klv_key next_key() {
        klv_key key{};
        EXPECT_EQ(read_klv_key(fx.inst(), *reader_, key), result::ok);
        remaining = key.length;
        return key;
    }

    // The context refers to this fixture's `remaining` and does not copy it, so what the parser
    // subtracts shows up here. It also means a later next_key() resets the count for a context
    // that was made earlier.
    set_context context() { return set_context{fx.inst(), *reader_, *file_, remaining}; }

    // What the reader took from the value equals what `remaining` lost.
    void expect_consistent(const klv_key& key) {
        // For example, a 20-byte value starting at offset 17 with 12 bytes remaining must have
        // left the reader at 17 + (20 - 12) = 25. If the two drift apart, the caller's skip of the
        // rest lands in the middle of another set.
        EXPECT_EQ(logical_position(*reader_), key.value_offset + int64_t(key.length - remaining));
    }

    // The whole value of the next set read with read_dm_set.
    result read_next() {
        // next_key() must come first because it loads `remaining` with this set's length. The
        // position is checked whatever the result is, so a failing read has to keep its byte count
        // right as well.
        klv_key key = next_key();
        set_context ctx = context();
        result r = read_dm_set(ctx, key);
        expect_consistent(key);
        return r;
    }
    // Opens a file holding just this set and reads it, so its record is at index 0 and its place
    // in the file is offsets[0].
    result read_one(const local_set& set, ber_form form = ber_shortest) {
        open({set}, form);
        return read_next();
    }

    // Skips what the parser left of the value, as the header metadata reader does.
    void skip_rest() { skip_bytes(fx.inst(), *reader_, int64_t(remaining)); }

    // at() throws on an index past the end, but the list pointer is dereferenced unchecked. The
    // list exists only once a set of that kind has been read, so tests assert a successful read
    // before they call these accessors.
    const dm_segment_record& segment(std::size_t i = 0) { return *dm().segments->items.at(i); }
    const dm_source_clip_record& source_clip(std::size_t i = 0) { return *dm().source_clips->items.at(i); }
    const dm_framework_record& framework(std::size_t i = 0) { return *dm().frameworks->items.at(i); }
    file_reader& reader() { return *reader_; }

    // Declared ahead of metadata_ and file_, so it is destroyed after them. Both were made with
    // the instance it hands out. file_ in turn goes before metadata_, so its raw pointer never
    // outlives the metadata.
    library_fixture fx;
    uint64_t remaining = 0;
    std::vector<klv_offsets> offsets;

private:
    owned<header_metadata> metadata_;
    owned<file_structure> file_;
    file_reader* reader_ = nullptr;
};

// ---- DM segment -------------------------------------------------------------------

struct segment_item_case {
    // One item of a set together with the check of the field it fills. The check takes the record
    // as an argument, so the same case serves a set with this item alone and a set with all the
    // items.
    const char* name;
    uint16_t tag;
    bytes value;
    std::function<void(const dm_segment_record&)> check;
};

// Values that would land in fields of the same type differ from each other, so swapped fields fail
// in the combined test. The integers are picked to show width and sign: ff..fe must read as -2,
// and 00000001 00000002 as 0x100000002, which a 32-bit read would lose. Text is expected as the
// raw stored bytes, without conversion.
std::vector<segment_item_case> segment_item_cases() {
    return {
        {"InstanceUID", 0x3c0a, of_ul(uid_a), [](auto& s) { EXPECT_TRUE(same(s.instance_uid, uid_a)); }},
        {"DataDefinition", 0x0201, of_ul(data_def), [](auto& s) { EXPECT_TRUE(same(s.data_definition, data_def)); }},
        {"Duration", 0x0202, hex_bytes("ff ff ff ff ff ff ff fe"), [](auto& s) { EXPECT_EQ(s.duration, -2); }},
        {"EventStartPosition", 0x0601, hex_bytes("00 00 00 01 00 00 00 02"),
         [](auto& s) { EXPECT_EQ(s.event_start_position, 0x100000002); }},
        {"EventComment", 0x0602, utf16be(u"hi"),
         [](auto& s) { EXPECT_EQ(text(s.event_comment), std::string("\0h\0i", 4)); }},
        {"TrackIDs", 0x6102, array32(2, {7, 9}),
         [](auto& s) {
             // The count and the list are separate fields of the record and are checked
             // separately. Other tests here show that they need not agree.
             EXPECT_EQ(s.track_ids.count, 2u);
             EXPECT_EQ(values(s.track_ids), (std::vector<uint32_t>{7, 9}));
         }},
        {"DMFramework", 0x6101, of_ul(uid_b), [](auto& s) { EXPECT_TRUE(same(s.dm_framework_ref, uid_b)); }},
        {"DescriptiveMetadataPlugInID", 0x8001, of_ul(uid_c),
         [](auto& s) { EXPECT_TRUE(same(s.dm_plugin_id, uid_c)); }},
        {"DescriptiveMetadataScheme", 0x8002, of_ul(other_ul),
         [](auto& s) { EXPECT_TRUE(same(s.dm_scheme, other_ul)); }},
        {"ApplicationEnvironmentID", 0x8003, hex_bytes("00 61 00 62 00 63"),
         [](auto& s) { EXPECT_EQ(text(s.application_environment_id), std::string("\0a\0b\0c", 6)); }},
    };
}

// Maps the tags that the last three segment cases use. Without these entries the items at 0x8001
// to 0x8003 would be passed over and their checks would fail.
const std::vector<std::pair<uint16_t, ul>> segment_primer = {
    {0x8001, dm_plugin_id_ul}, {0x8002, dm_scheme_ul}, {0x8003, application_environment_ul}};

TEST(DmSegmentSet, ReadsEachItemAlone) {
    for (const segment_item_case& c : segment_item_cases()) {
        SCOPED_TRACE(c.name);
        dm_fixture f;
        f.set_primer(segment_primer);
        // Each case gets a fresh fixture, so the field under test cannot have been filled by an
        // earlier case.
        ASSERT_EQ(f.read_one(local_set(keys::dm_segment).add(c.tag, c.value)), result::ok);
        ASSERT_EQ(f.dm().segments->items.size(), 1u);
        c.check(f.segment());
        // Nothing remaining means the item was consumed to the last byte of the value, and an
        // empty error list means that it was not reported as damaged on the way.
        EXPECT_EQ(f.remaining, 0u);
        EXPECT_TRUE(f.fx.messages.errors.empty()) << f.fx.messages.all();
    }
}

TEST(DmSegmentSet, ReadsAllItemsOfOneSetAndAppendsInOrder) {
    dm_fixture f;
    f.set_primer(segment_primer);
    local_set all(keys::dm_segment);
    for (const segment_item_case& c : segment_item_cases()) all.add(c.tag, c.value);
    f.open({all, local_set(keys::dm_segment).add_ul(0x3c0a, uid_c)});
    ASSERT_EQ(f.read_next(), result::ok);
    f.skip_rest();
    ASSERT_EQ(f.read_next(), result::ok);
    ASSERT_EQ(f.dm().segments->items.size(), 2u);
    // The first record is checked only after the second set has been read, so this also shows that
    // adding a record leaves the earlier ones untouched.
    for (const segment_item_case& c : segment_item_cases()) {
        SCOPED_TRACE(c.name);
        c.check(f.segment(0));
    }
    EXPECT_TRUE(same(f.segment(1).instance_uid, uid_c));
    EXPECT_TRUE(has_dm_segments(f.dm()));
    // Set only after reading, by reference resolution and DM access.
    EXPECT_EQ(f.segment(0).parent_sequence, nullptr);
    EXPECT_EQ(f.segment(0).dm_scheme_code, 0u);
}

TEST(DmSegmentSet, DynamicItemsNeedTheirUlInThePrimerAndATagFrom8001ToFffe) {
    struct dynamic_case {
        const char* name;
        std::vector<std::pair<uint16_t, ul>> primer;
        uint16_t tag;
        // Whether the item must end up in dm_scheme. When false, the item has to be stepped over
        // without storing its value.
        bool read;
    };
    const dynamic_case cases[] = {
        {"lowest tag", {{0x8001, dm_scheme_ul}}, 0x8001, true},
        {"highest tag", {{0xfffe, dm_scheme_ul}}, 0xfffe, true},
        {"0x8000 is left alone", {{0x8000, dm_scheme_ul}}, 0x8000, false},
        {"0xffff is left alone", {{0xffff, dm_scheme_ul}}, 0xffff, false},
        {"no primer", {}, 0x8001, false},
        {"the tag maps another UL", {{0x8001, other_ul}}, 0x8001, false},
        {"the UL is under another tag", {{0x8002, dm_scheme_ul}}, 0x8001, false},
        {"a later entry of the same tag maps it", {{0x8001, other_ul}, {0x8001, dm_scheme_ul}}, 0x8001, true},
        {"a static tag is never looked up", {{0x4401, dm_scheme_ul}}, 0x4401, false},
    };
    for (const dynamic_case& c : cases) {
        SCOPED_TRACE(c.name);
        dm_fixture f;
        // A case without entries leaves the metadata with no primer table at all, which is not the
        // same as installing a table of zero entries.
        if (!c.primer.empty()) f.set_primer(c.primer);
        // The InstanceUID follows the dynamic item on purpose. If an unread dynamic item were not
        // skipped by its exact length, the UID after it would be lost.
        ASSERT_EQ(f.read_one(local_set(keys::dm_segment).add_ul(c.tag, uid_a).add_ul(0x3c0a, uid_b)), result::ok);
        EXPECT_EQ(same(f.segment().dm_scheme, uid_a), c.read);
        EXPECT_TRUE(same(f.segment().instance_uid, uid_b));
    }
}

TEST(DmSegmentSet, ADynamicTagMappedToSeveralDmUlsIsReadAsTheFirstInPlugInSchemeEnvironmentOrder) {
    dm_fixture f;
    // The primer lists the three labels in the reverse of the expected preference. Taking the
    // first matching primer entry would fill application_environment_id, so the choice must come
    // from the order in which the parser tries the labels.
    f.set_primer({{0x8005, application_environment_ul}, {0x8005, dm_scheme_ul}, {0x8005, dm_plugin_id_ul}});
    ASSERT_EQ(f.read_one(local_set(keys::dm_segment).add_ul(0x8005, uid_a)), result::ok);
    EXPECT_TRUE(same(f.segment().dm_plugin_id, uid_a));
    EXPECT_TRUE(same(f.segment().dm_scheme, ul{}));
    // The same item must not fill a second field: the text keeps its null pointer even though the
    // tag maps its label too.
    EXPECT_FALSE(f.segment().application_environment_id.bytes);
}

TEST(DmSegmentSet, TrackIdCountsThatTheItemDoesNotHold) {
    struct track_ids_case {
        const char* name;
        bytes value;
        // The count expected in the record, which can be lower than the one declared in the item.
        uint32_t count;
        std::vector<uint32_t> ids;
    };
    // The declared count is limited by the number of bytes after the 8-byte header, not by the
    // number of whole values. Three declared with 8 bytes present stays 3, and the missing value
    // becomes 0. In the last case 6 bytes are present, so 2 stands and the cut value becomes 0. An
    // item too short for the header gives count 0.
    const track_ids_case cases[] = {
        {"count 3, two values: padded with 0", array32(3, {11, 12}), 3, {11, 12, 0}},
        {"count 1 of 2 values", array32(1, {11, 12}), 1, {11}},
        {"count 0", array32(0, {11}), 0, {}},
        // Bounded by the item's 12 value bytes: nothing near 4 billion is allocated.
        {"count 4 billion in a 20-byte item",
         array32(0xffffffffu, {1, 2, 3}),
         12,
         {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"only the count", be32(2), 0, {}},
        {"three bytes", hex_bytes("00 00 05"), 0, {}},
        {"empty item", {}, 0, {}},
        {"a partial value", concat({array32(2, {5}), hex_bytes("00 01")}), 2, {5, 0}},
    };
    for (const track_ids_case& c : cases) {
        SCOPED_TRACE(c.name);
        dm_fixture f;
        ASSERT_EQ(f.read_one(local_set(keys::dm_segment).add(0x6102, c.value).add_ul(0x6101, uid_b)), result::ok);
        const dm_segment_record& s = f.segment();
        EXPECT_EQ(s.track_ids.count, c.count);
        ASSERT_TRUE(s.track_ids.list);  // created by the item, whatever it holds
        EXPECT_EQ(s.track_ids.list->items, c.ids);
        // The reference after the array is still read, so a wrong count must not change how many
        // bytes of the item are consumed.
        EXPECT_TRUE(same(s.dm_framework_ref, uid_b));
    }
}

TEST(DmSegmentSet, ASecondTrackIdsItemAppendsToTheList) {
    dm_fixture f;
    ASSERT_EQ(f.read_one(local_set(keys::dm_segment).add(0x6102, array32(2, {1, 2})).add(0x6102, array32(1, {3}))),
              result::ok);
    // Each item overwrites the count but adds to the list. After counts of 2 and 1 the record
    // holds count 1 beside three values, so the count must not be used as the size of the list.
    EXPECT_EQ(f.segment().track_ids.count, 1u);
    EXPECT_EQ(values(f.segment().track_ids), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(DmSegmentSet, DamagedItems) {
    struct damaged_case {
        const char* name;
        local_set set;
        std::function<void(const dm_segment_record&)> check;
    };
    // These cases fix what survives damage. An item with a wrong size costs only itself, because
    // its declared length still leads to the next item. An item whose declared length exceeds the
    // set costs everything after it, since the next item can no longer be found. In both
    // situations the set is still read successfully.
    const damaged_case cases[] = {
        {"a short Duration becomes 0",
         local_set(keys::dm_segment).add(0x0202, hex_bytes("00 00 00 05")).add_u64(0x0601, 9),
         [](auto& s) {
             // An integer of the wrong size is stored as 0, whereas a short UID leaves the field
             // as it was. The 9 shows that reading went on at the right place after the 4-byte
             // item.
             EXPECT_EQ(s.duration, 0);
             EXPECT_EQ(s.event_start_position, 9);
         }},
        {"a short InstanceUID keeps the value before",
         local_set(keys::dm_segment).add_ul(0x3c0a, uid_a).add(0x3c0a, bytes(8, 0xee)),
         [](auto& s) { EXPECT_TRUE(same(s.instance_uid, uid_a)); }},
        {"an item longer than the set ends it",
         local_set(keys::dm_segment)
             .add_u64(0x0202, 4)
             .add_with_declared_length(0x6101, of_ul(uid_b), 200)
             .add_ul(0x3c0a, uid_a),
         [](auto& s) {
             // Fields read before the damaged item are kept. The InstanceUID behind it stays unset
             // although its bytes are intact.
             EXPECT_EQ(s.duration, 4);
             EXPECT_TRUE(same(s.dm_framework_ref, ul{}));
             EXPECT_TRUE(same(s.instance_uid, ul{}));
         }},
        {"unknown static tags are skipped", local_set(keys::dm_segment).add(0x4444, bytes(5, 1)).add_u64(0x0202, 6),
         [](auto& s) { EXPECT_EQ(s.duration, 6); }},
        {"an EventComment longer than its value is not read past the set",
         local_set(keys::dm_segment).add_u64(0x0202, 3).add_with_declared_length(0x0602, utf16be(u"ab"), 5000),
         [](auto& s) {
             // The comment's buffer is never created, so a declared length of 5000 leads neither
             // to a read beyond the set nor to a partly filled text.
             EXPECT_EQ(s.duration, 3);
             EXPECT_FALSE(s.event_comment.bytes);
         }},
    };
    for (const damaged_case& c : cases) {
        SCOPED_TRACE(c.name);
        dm_fixture f;
        ASSERT_EQ(f.read_one(c.set), result::ok);
        c.check(f.segment());
        // After damage the set also counts as used up, so a caller that skips `remaining` bytes
        // does not skip a second time.
        EXPECT_EQ(f.remaining, 0u);
    }
}

// Fewer than 4 bytes cannot hold an item: the set ends there, and the caller
// skips to the end of the value.
TEST(DmSegmentSet, StrayBytesAtTheEndEndTheSet) {
    dm_fixture f;
    local_set s(keys::dm_segment);
    s.add_u64(0x0202, 5);
    writer w;
    // A 64-bit item takes 2 bytes of tag, 2 of length and 8 of value, so the whole value is 12 + 2
    // = 14 bytes. Two bytes are too few for another tag and length.
    bytes value = concat({s.value(), hex_bytes("01 02")});
    klv_offsets at = w.klv(keys::dm_segment, value);
    w.klv(keys::dm_segment, local_set(keys::dm_segment).add_u64(0x0202, 8).value());
    w.fill(64);
    // This reader does not go through open(), so the fixture's reader_ is still null. The key, the
    // context and `remaining` are therefore handled by hand below.
    file_reader& r = f.fx.open_bytes(w.data());
    klv_key key{};
    ASSERT_EQ(read_klv_key(f.inst(), r, key), result::ok);
    f.remaining = key.length;
    set_context ctx{f.inst(), r, f.file(), f.remaining};
    ASSERT_EQ(read_dm_set(ctx, key), result::ok);
    // Here `remaining` drops to 0 although 2 of the 14 bytes were not read, so the reader stands 2
    // bytes before the end of the value. The rule in expect_consistent does not hold in this case,
    // which is why it is not called.
    EXPECT_EQ(f.remaining, 0u);
    EXPECT_EQ(logical_position(r), int64_t(at.end) - 2);
    // The skip goes to an absolute position because `remaining` no longer tells how far the end
    // is. Skipping 0 bytes would leave the stray bytes to be read as the next key.
    ASSERT_EQ(skip_to(f.inst(), r, int64_t(at.end)), result::ok);
    ASSERT_EQ(read_klv_key(f.inst(), r, key), result::ok);
    // The context refers to f.remaining, so storing the new length is enough to use it again for
    // the second set.
    f.remaining = key.length;
    ASSERT_EQ(read_dm_set(ctx, key), result::ok);
    EXPECT_EQ(f.segment(0).duration, 5);
    EXPECT_EQ(f.segment(1).duration, 8);
}

// ---- DM source clip ---------------------------------------------------------------

struct source_clip_item_case {
    const char* name;
    uint16_t tag;
    bytes value;
    std::function<void(const dm_source_clip_record&)> check;
};

std::vector<source_clip_item_case> source_clip_item_cases() {
    bytes umid(32);
    // Gives 32 different bytes, 0x40 to 0x5f, so a UMID that is truncated, shifted or has its
    // halves swapped does not match. The check captures the array by value because it runs after
    // this function has returned.
    for (std::size_t i = 0; i < 32; ++i) umid[i] = uint8_t(0x40 + i);
    return {
        {"InstanceUID", 0x3c0a, of_ul(uid_a), [](auto& c) { EXPECT_TRUE(same(c.instance_uid, uid_a)); }},
        {"DataDefinition", 0x0201, of_ul(data_def), [](auto& c) { EXPECT_TRUE(same(c.data_definition, data_def)); }},
        {"StartPosition", 0x1201, hex_bytes("80 00 00 00 00 00 00 00"),
         [](auto& c) { EXPECT_EQ(c.start_position, INT64_MIN); }},
        {"Duration", 0x0202, hex_bytes("00 00 00 00 00 00 01 00"), [](auto& c) { EXPECT_EQ(c.duration, 256); }},
        {"SourcePackageID", 0x1101, umid,
         [umid](auto& c) { EXPECT_TRUE(std::equal(umid.begin(), umid.end(), c.source_package_id.bytes)); }},
        {"SourceTrackID", 0x1102, be32(0x01020304), [](auto& c) { EXPECT_EQ(c.source_track_id, 0x01020304u); }},
        {"DMSourceClipTrackIDs", 0x6103, array32(3, {4, 5}),
         [](auto& c) {
             // Three are declared but only two values follow, so the list is padded with a 0, the
             // same rule as for the segment's track IDs.
             EXPECT_EQ(c.dm_source_track_ids.count, 3u);
             EXPECT_EQ(values(c.dm_source_track_ids), (std::vector<uint32_t>{4, 5, 0}));
         }},
    };
}

TEST(DmSourceClipSet, ReadsEachItemAloneAndAllTogether) {
    local_set all(keys::dm_source_clip);
    for (const source_clip_item_case& c : source_clip_item_cases()) {
        SCOPED_TRACE(c.name);
        // The combined set grows while each item is tested alone, and is read in one go after the
        // loop.
        all.add(c.tag, c.value);
        dm_fixture f;
        ASSERT_EQ(f.read_one(local_set(keys::dm_source_clip).add(c.tag, c.value)), result::ok);
        ASSERT_EQ(f.dm().source_clips->items.size(), 1u);
        c.check(f.source_clip());
        // Reading a source clip must not create the segment list, because a segment list that
        // exists is what marks a file as having DM segments.
        EXPECT_FALSE(f.dm().segments);
    }
    dm_fixture f;
    ASSERT_EQ(f.read_one(all), result::ok);
    for (const source_clip_item_case& c : source_clip_item_cases()) c.check(f.source_clip());
}

TEST(DmSourceClipSet, ReadsNoDynamicItemsAndBoundsItsTrackIdCount) {
    dm_fixture f;
    f.set_primer(segment_primer);
    ASSERT_EQ(f.read_one(local_set(keys::dm_source_clip)
                             .add_ul(0x8001, uid_a)
                             .add(0x6103, array32(0x80000000u, {6}))
                             .add_u32(0x1102, 2)),
              result::ok);
    // Only 4 bytes follow the array header, so the declared 0x80000000 is cut to 4. One value is
    // present and the other three entries become 0.
    EXPECT_EQ(f.source_clip().dm_source_track_ids.count, 4u);
    EXPECT_EQ(values(f.source_clip().dm_source_track_ids), (std::vector<uint32_t>{6, 0, 0, 0}));
    // This item comes last, so it is found only if both the unread dynamic item and the overlong
    // array were stepped over correctly.
    EXPECT_EQ(f.source_clip().source_track_id, 2u);
    EXPECT_FALSE(has_dm_segments(f.dm()));
}

// ---- DM framework -----------------------------------------------------------------

TEST(DmSchemeCode, EveryRowOfTheTable) {
    struct code_case {
        // Kept as text so that the same string can label a failing case.
        const char* key;
        uint32_t code;
    };
    // The rows show how much of a key counts. Codes 10, 11 and 12 need all 16 bytes: changing the
    // last one turns 10 into 13. Code 13 is given to the other keys that share the first 13 bytes,
    // and 20 likewise ignores the last three. For 40 a different last byte gives 0, so there is no
    // fallback. A change in byte 7 also gives 0, so the version byte is compared.
    const code_case cases[] = {
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 01 00", 10},
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 02 00", 11},
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 03 00", 12},
        // DMS-1 sets other than the three frameworks.
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 04 00", 13},
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 01 02 01 00", 13},
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 01 01", 13},
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 01 ff ff ff", 13},
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 04 00 00 00", 20},
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 04 ab cd ef", 20},
        {"06 0e 2b 34 02 53 01 01 0d 01 07 01 0b 01 01 00", 40},
        {"06 0e 2b 34 02 53 01 01 0d 01 07 01 0b 02 01 00", 41},
        {"06 0e 2b 34 02 53 01 01 0d 0c 01 01 01 01 00 00", 42},
        {"06 0e 2b 34 01 01 01 09 0e 0e 01 01 11 01 01 00", 50},
        {"06 0e 2b 34 01 01 01 09 0e 0e 01 01 11 01 02 00", 51},
        // Other DM sets, and near misses.
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 02 01 01 00", 0},
        {"06 0e 2b 34 02 53 01 01 0d 01 04 01 05 01 01 00", 0},
        {"06 0e 2b 34 02 53 01 02 0d 01 04 01 01 01 01 00", 0},
        {"06 0e 2b 34 02 53 01 01 0d 01 07 01 0b 01 01 01", 0},
        {"06 0e 2b 34 01 01 01 09 0e 0e 01 01 11 01 03 00", 0},
        {"06 0e 2b 34 02 53 01 01 0d 0f 0f 0f 0f 0f 0f 00", 0},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.key);
        ul key = ul_hex(c.key);
        mxf_ul k{};
        std::copy(key.begin(), key.end(), k.bytes);
        EXPECT_EQ(dm_scheme_code(k), c.code);
    }
}

TEST(DmFrameworkSet, EachFrameworkKeyIsRecordedWithItsCodePositionKeyAndLength) {
    struct key_case {
        ul key;
        uint32_t code;
    };
    const key_case cases[] = {
        {keys::dm_set, 10},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 02 00"), 11},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 03 00"), 12},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 02 01 00"), 13},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 04 01 01 00"), 20},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 02 01 01 00"), 0},
        {keys::dm_framework_1, 40},
        {keys::dm_framework_2, 41},
        {keys::dm_framework_3, 42},
        {keys::dm_private_1, 50},
        {keys::dm_private_2, 51},
    };
    // The same set is written with length fields of different sizes. This moves the start of the
    // value but not its length, so a position computed from a fixed header size would fail for
    // some of them.
    const ber_form forms[] = {ber_short, ber_4_bytes, ber_8_bytes, ber_long(1)};
    for (const key_case& c : cases) {
        for (const ber_form& form : forms) {
            SCOPED_TRACE(hex_string(bytes(c.key.begin(), c.key.end())) + " length bytes " +
                         std::to_string(form.length_bytes));
            dm_fixture f;
            local_set s(c.key);
            // The item at 0x7777 is of no use to the parser, but it still counts in the recorded
            // length: 4 + 16 for the UID and 4 + 3 for this one make 27.
            s.add_ul(0x3c0a, uid_a).add(0x7777, bytes(3, 7));
            ASSERT_EQ(f.read_one(s, form), result::ok);
            ASSERT_EQ(f.dm().frameworks->items.size(), 1u);
            const dm_framework_record& fw = f.framework();
            EXPECT_EQ(fw.dm_scheme_code, c.code);
            // The position is where the value starts, after the key and the length field, so
            // position and length together delimit the set's items for a later read.
            EXPECT_EQ(fw.position, int64_t(f.offsets[0].value));
            EXPECT_EQ(fw.length, s.value().size());
            EXPECT_TRUE(same(fw.key, c.key));
            EXPECT_TRUE(same(fw.instance_uid, uid_a));
            // Reading a framework leaves its links to segments and other sets empty. They depend
            // on sets that may come later in the file.
            EXPECT_EQ(fw.referenced_by_segment, 0);
            EXPECT_EQ(fw.referencing_segment, nullptr);
            EXPECT_FALSE(fw.referencing_sets);
        }
    }
}

TEST(DmFrameworkSet, LinkedFrameworkPlugInIdIsReadForEveryScheme) {
    // The three keys have codes 10, 42 and 50. The plug-in ID is read for each of them, unlike
    // strong references, which are kept for DMS-1 sets only.
    for (const ul& key : {keys::dm_set, keys::dm_framework_3, keys::dm_private_1}) {
        dm_fixture f;
        f.set_primer({{0x8010, linked_framework_plugin_ul}, {0xffff, linked_framework_plugin_ul}});
        ASSERT_EQ(f.read_one(local_set(key).add_ul(0xffff, uid_b).add_ul(0x8010, uid_c)), result::ok);
        EXPECT_TRUE(same(f.framework().linked_framework_plugin_id, uid_c));
    }
}

TEST(DmFrameworkSet, Dms1StrongReferences) {
    struct reference_case {
        const char* name;
        std::vector<std::pair<uint16_t, bytes>> items;
        std::vector<ul> kept;
    };
    // The item's length decides its form: 16 bytes are one reference, otherwise a batch with an
    // 8-byte header is assumed. The 20-byte item thus loses 8 bytes to the header, and the 12 left
    // hold no whole entry. Batches are not padded as track IDs are: with 2 declared and 16 + 15
    // bytes present, one reference is kept.
    const reference_case cases[] = {
        {"a single reference", {{0x8020, of_ul(uid_a)}}, {uid_a}},
        {"a batch", {{0x8021, ul_batch_bytes(2, {uid_b, uid_c})}}, {uid_b, uid_c}},
        {"single and batch items append to one list",
         {{0x8021, ul_batch_bytes(1, {uid_b})}, {0x8020, of_ul(uid_a)}, {0x8021, ul_batch_bytes(1, {uid_c})}},
         {uid_b, uid_a, uid_c}},
        {"a count above what the item holds", {{0x8021, ul_batch_bytes(0xffffffffu, {uid_a, uid_b})}}, {uid_a, uid_b}},
        {"a count below what the item holds", {{0x8021, ul_batch_bytes(1, {uid_a, uid_b})}}, {uid_a}},
        {"a partial entry is not kept", {{0x8021, concat({ul_batch_bytes(2, {uid_a}), bytes(15, 1)})}}, {uid_a}},
        {"an empty batch", {{0x8021, ul_batch_bytes(0, {})}}, {}},
        {"a 20-byte item is a batch", {{0x8020, concat({be32(1), of_ul(uid_a)})}}, {}},
        {"a 15-byte item", {{0x8020, bytes(15, 1)}}, {}},
        {"the UL is not a DMS-1 strong reference", {{0x8022, of_ul(uid_a)}}, {}},
        {"0xffff is left alone", {{0xffff, of_ul(uid_a)}}, {}},
        {"a static tag is never looked up", {{0x4401, of_ul(uid_a)}}, {}},
    };
    // The entries for 0xffff and 0x4401 map a valid strong reference label, so those two cases can
    // only be refused because of the tag's range and not because the lookup found nothing.
    const std::vector<std::pair<uint16_t, ul>> primer = {{0x8020, dms1_reference_a},
                                                         {0x8021, dms1_reference_b},
                                                         {0x8022, not_dms1_reference},
                                                         {0xffff, dms1_reference_a},
                                                         {0x4401, dms1_reference_a}};
    for (const reference_case& c : cases) {
        SCOPED_TRACE(c.name);
        dm_fixture f;
        f.set_primer(primer);
        local_set s(keys::dm_set);
        for (const auto& [tag, value] : c.items) s.add(tag, value);
        // Added last, so the InstanceUID is read correctly only if every reference item before it
        // was consumed to its exact end.
        s.add_ul(0x3c0a, uid_c);
        ASSERT_EQ(f.read_one(s), result::ok);
        EXPECT_EQ(references(f.framework()), c.kept);
        EXPECT_TRUE(same(f.framework().instance_uid, uid_c));
        EXPECT_EQ(f.remaining, 0u);
    }
}

TEST(DmFrameworkSet, OnlyDms1SetsKeepTheirReferences) {
    struct scheme_case {
        ul key;
        bool kept;
    };
    // References are kept for codes 10 to 13. The keys that must not keep them have codes 20, 0,
    // 40 and 51, and they use the same primer and the same item, so the set's key alone makes the
    // difference.
    const scheme_case cases[] = {
        {keys::dm_set, true},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 03 00"), true},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 05 02 00"), true},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 04 01 01 00"), false},
        {ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 02 01 01 00"), false},
        {keys::dm_framework_1, false},
        {keys::dm_private_2, false},
    };
    for (const scheme_case& c : cases) {
        SCOPED_TRACE(hex_string(bytes(c.key.begin(), c.key.end())));
        dm_fixture f;
        f.set_primer({{0x8020, dms1_reference_a}});
        ASSERT_EQ(f.read_one(local_set(c.key).add_ul(0x8020, uid_a)), result::ok);
        // For the other schemes the list is not even created, which references() alone could not
        // show because it treats null and empty alike.
        EXPECT_EQ(f.framework().referenced_sets != nullptr, c.kept);
        EXPECT_EQ(references(f.framework()).size(), c.kept ? 1u : 0u);
    }
}

TEST(DmSets, OtherKindsAreNotReadHere) {
    dm_fixture f;
    f.open({local_set(keys::sequence).add_ul(0x3c0a, uid_a), local_set(keys::dm_set).add_ul(0x3c0a, uid_a)});
    klv_key key = f.next_key();
    set_context ctx = f.context();
    EXPECT_EQ(read_dm_set(ctx, key), result::failure);
    EXPECT_EQ(read_dm_set(ctx, key_dm_set), result::failure);
    f.expect_consistent(key);
    // A set of another kind is refused before any of its value is read. The call reports failure
    // without an error message and without creating a list, so the caller can still read or skip
    // the whole set.
    EXPECT_EQ(f.remaining, key.length);
    EXPECT_FALSE(f.dm().frameworks);
    EXPECT_TRUE(f.fx.messages.errors.empty());
}

// ---- The unknown-set rule ---------------------------------------------------------

TEST(ReferencedDmSet, AnswersFromTheFirstItemAndConsumesIt) {
    struct first_item_case {
        const char* name;
        bytes value;
        // The answer is 0 when the first item is an InstanceUID equal to the reference and 1 in
        // every other case, so it reads like a comparison result and not like a boolean.
        int answer;
        uint64_t consumed;  // bytes of the value read
        ul uid = uid_a;     // the DMFramework reference compared
    };
    // The first item is consumed whole whatever the answer: 4 bytes of tag and length plus its
    // value, so 20 for a UID and 8 for a 32-bit number. When the declared length does not fit, as
    // with 17 where 16 bytes are left, only the 4 header bytes are gone. With fewer than 4 bytes
    // nothing is read. A longer UID is compared by its first 16 bytes.
    const first_item_case cases[] = {
        {"InstanceUID equal", local_set(unknown_key).add_ul(0x3c0a, uid_a).add_u32(0x1102, 1).value(), 0, 20},
        {"InstanceUID different", local_set(unknown_key).add_ul(0x3c0a, uid_b).add_u32(0x1102, 1).value(), 1, 20},
        {"an InstanceUID longer than 16 bytes starting with it",
         local_set(unknown_key).add(0x3c0a, concat({of_ul(uid_a), bytes(4, 0)})).value(), 0, 24},
        {"an InstanceUID of 15 bytes", local_set(unknown_key).add(0x3c0a, bytes(15, 0xa0)).value(), 1, 19},
        // Too short to be read, it is not taken for 16 zero bytes either.
        {"a zero InstanceUID of 15 bytes", local_set(unknown_key).add(0x3c0a, bytes(15, 0)).value(), 1, 19, ul{}},
        {"another item first", local_set(unknown_key).add_u32(0x1102, 1).add_ul(0x3c0a, uid_a).value(), 1, 8},
        {"a dynamic first item", local_set(unknown_key).add_ul(0x8001, uid_a).add_ul(0x3c0a, uid_a).value(), 1, 20},
        {"a first item running past the set",
         local_set(unknown_key).add_with_declared_length(0x3c0a, of_ul(uid_a), 17).value(), 1, 4},
        {"fewer than 4 bytes", hex_bytes("3c 0a 00"), 1, 0},
        {"an empty value", {}, 1, 0},
    };
    for (const first_item_case& c : cases) {
        SCOPED_TRACE(c.name);
        dm_fixture f;
        writer w;
        // The value is written as raw bytes because some cases, such as the three-byte one, are
        // not a sequence of whole items.
        w.klv(unknown_key, c.value);
        w.fill(64);
        file_reader& r = f.fx.open_bytes(w.data());
        klv_key key{};
        ASSERT_EQ(read_klv_key(f.inst(), r, key), result::ok);
        f.remaining = key.length;
        set_context ctx{f.inst(), r, f.file(), f.remaining};
        mxf_ul uid{};
        std::copy(c.uid.begin(), c.uid.end(), uid.bytes);
        EXPECT_EQ(is_referenced_dm_set(ctx, uid), c.answer);
        EXPECT_EQ(key.length - f.remaining, c.consumed);
        EXPECT_EQ(logical_position(r), key.value_offset + int64_t(c.consumed));
    }
}

// A DM segment referencing uid_a, then the set offered.
class offer_fixture : public dm_fixture {
public:
    // Writes both sets, reads the segment so that its reference is in the store, then offers the
    // second set. The segment has to be read first because the offer is judged against the latest
    // segment. Afterwards `remaining` and the reader are as the offer left them.
    result offer(const local_set& unknown, bool& taken, const ul& reference = uid_a) {
        open({local_set(keys::dm_segment).add_ul(0x6101, reference), unknown});
        EXPECT_EQ(read_next(), result::ok);
        skip_rest();
        key = next_key();
        set_context ctx = context();
        result r = offer_dm_framework(ctx, key, taken);
        expect_consistent(key);
        return r;
    }
    // The key of the offered set, kept after offer() returns so that tests can compare positions
    // and work out how many bytes were consumed.
    klv_key key{};
};

TEST(OfferDmFramework, ASetFollowingItsSegmentAndStartingWithItsInstanceUidIsTaken) {
    offer_fixture f;
    f.set_primer({{0x8010, linked_framework_plugin_ul}, {0x8020, dms1_reference_a}});
    local_set unknown(unknown_key);
    unknown.add_ul(0x3c0a, uid_a).add_ul(0x8010, uid_b).add_ul(0x8020, uid_c).add_u32(0x1234, 5);
    // Starts as the opposite of what is expected, so the test passes only if the call sets it.
    bool taken = false;
    ASSERT_EQ(f.offer(unknown, taken), result::ok);
    EXPECT_TRUE(taken);
    EXPECT_EQ(f.remaining, 0u);
    ASSERT_EQ(f.dm().frameworks->items.size(), 1u);
    const dm_framework_record& fw = f.framework();
    EXPECT_EQ(fw.dm_scheme_code, 0u);
    // Recognising the set has already consumed its first item, yet the recorded position is the
    // start of the whole value and the length covers all 20 + 20 + 20 + 8 = 68 bytes. The
    // InstanceUID is in the record too, although its item was read before the remaining items were
    // parsed.
    EXPECT_EQ(fw.position, f.key.value_offset);
    EXPECT_EQ(fw.position, int64_t(f.offsets[1].value));
    EXPECT_EQ(fw.length, unknown.value().size());
    EXPECT_TRUE(same(fw.key, unknown_key));
    EXPECT_TRUE(same(fw.instance_uid, uid_a));
    EXPECT_TRUE(same(fw.linked_framework_plugin_id, uid_b));
    // Code 0: its strong references are not kept.
    EXPECT_FALSE(fw.referenced_sets);
}

TEST(OfferDmFramework, OtherSetsAreLeftForTheCallerToSkip) {
    struct refused_case {
        const char* name;
        local_set set;
        uint64_t consumed;
    };
    const refused_case cases[] = {
        {"another InstanceUID", local_set(unknown_key).add_ul(0x3c0a, uid_b).add_u32(0x1102, 1), 20},
        {"InstanceUID not first", local_set(unknown_key).add_u32(0x1102, 1).add_ul(0x3c0a, uid_a), 8},
        {"a damaged first item", local_set(unknown_key).add_with_declared_length(0x3c0a, of_ul(uid_a), 300), 4},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        offer_fixture f;
        // Starts as true, so a refusal has to write false and cannot simply leave the flag alone.
        bool taken = true;
        ASSERT_EQ(f.offer(c.set, taken), result::ok);
        EXPECT_FALSE(taken);
        EXPECT_EQ(f.key.length - f.remaining, c.consumed);
        EXPECT_FALSE(f.dm().frameworks);
        // The caller's skip of what is left ends exactly at the value's end.
        f.skip_rest();
        // In the first case the value has 28 bytes, 20 of which were consumed by the comparison.
        // The caller must skip the 8 in `remaining`; skipping the full value length would run into
        // the next set.
        EXPECT_EQ(logical_position(f.reader()), int64_t(f.offsets[1].end));
    }
}

TEST(OfferDmFramework, NothingIsReadBeforeTheFirstDmSegment) {
    dm_fixture f;
    // A source clip is read first to show that it does not count: only a DM segment gives the
    // offer something to compare with.
    f.open({local_set(keys::dm_source_clip).add_u32(0x1102, 1), local_set(unknown_key).add_ul(0x3c0a, ul{})});
    ASSERT_EQ(f.read_next(), result::ok);
    f.skip_rest();
    klv_key key = f.next_key();
    set_context ctx = f.context();
    bool taken = true;
    ASSERT_EQ(offer_dm_framework(ctx, key, taken), result::ok);
    EXPECT_FALSE(taken);
    // In contrast to a refusal after comparing, the first item is still unread here and the whole
    // value is left to skip.
    EXPECT_EQ(f.remaining, key.length);
    f.expect_consistent(key);
    EXPECT_FALSE(f.dm().frameworks);
}

TEST(OfferDmFramework, TheMostRecentSegmentDecides) {
    dm_fixture f;
    f.open({local_set(keys::dm_segment).add_ul(0x6101, uid_a), local_set(keys::dm_segment).add_ul(0x6101, uid_b),
            local_set(unknown_key).add_ul(0x3c0a, uid_a), local_set(unknown_key).add_ul(0x3c0a, uid_b)});
    // Both segments are read before anything is offered, so their order alone decides which
    // reference counts.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(f.read_next(), result::ok);
        f.skip_rest();
    }
    bool taken[2] = {};
    for (bool& t : taken) {
        klv_key key = f.next_key();
        set_context ctx = f.context();
        ASSERT_EQ(offer_dm_framework(ctx, key, t), result::ok);
        // The skip is needed after the refused set in particular: only its first item was
        // consumed, and the next key starts at the end of its value.
        f.skip_rest();
    }
    // uid_a is still referenced by the first segment, but a later segment has replaced it as the
    // one to compare with, so the set is refused.
    EXPECT_FALSE(taken[0]);
    EXPECT_TRUE(taken[1]);
    ASSERT_EQ(f.dm().frameworks->items.size(), 1u);
    EXPECT_TRUE(same(f.framework().instance_uid, uid_b));
}

// ---- Allocation failures ----------------------------------------------------------

struct allocation_case {
    const char* name;
    local_set set;
    unsigned long failing;  // allocation of the read that fails, 1 = the first
    std::string message;
    // Whether the failure must also set the reader's error field. The cases expect it for lists
    // and records, but not for the buffers of the two text items.
    bool read_error;
};

// Each read allocates in a fixed order: the list for that kind of set, then the record, then
// whatever an item needs. Failing number 1, 2 or 3 thus hits one of these in a store that is still
// empty. Record sizes in the messages come from sizeof because they depend on the platform, while
// the comment's 10 bytes are five UTF-16 units of 2 bytes.
std::vector<allocation_case> allocation_cases() {
    return {
        {"DM segment list", local_set(keys::dm_segment).add_u64(0x0202, 1), 1,
         "demux_mxf - Unable to allocate vector for DM segments", true},
        {"DM segment record", local_set(keys::dm_segment).add_u64(0x0202, 1), 2,
         "demux_mxf - Unable to allocate " + std::to_string(sizeof(dm_segment_record)) + " bytes for DM segment", true},
        {"event comment", local_set(keys::dm_segment).add(0x0602, utf16be(u"abcde")), 3,
         "demux_mxf - Unable to allocate 10 bytes for Descriptive Metadata Segment Event comment", false},
        {"segment track IDs", local_set(keys::dm_segment).add(0x6102, array32(1, {1})), 3,
         "demux_mxf - Unable to allocate vector for DM segment track IDs", true},
        {"application environment ID", local_set(keys::dm_segment).add(0x8003, bytes(7, 0x41)), 3,
         "demux_mxf - Unable to allocate 7 bytes for Descriptive Metadata Application Environment ID", false},
        {"DM source clip list", local_set(keys::dm_source_clip).add_u32(0x1102, 1), 1,
         "demux_mxf - Unable to allocate vector for DM source clips", true},
        {"DM source clip record", local_set(keys::dm_source_clip).add_u32(0x1102, 1), 2,
         "demux_mxf - Unable to allocate " + std::to_string(sizeof(dm_source_clip_record)) +
             " bytes for source clip set info",
         true},
        {"source clip track IDs", local_set(keys::dm_source_clip).add(0x6103, array32(1, {1})), 3,
         "demux_mxf - Unable to allocate vector for DM segment track IDs", true},
        {"DM framework list", local_set(keys::dm_set).add_ul(0x3c0a, uid_a), 1,
         "demux_mxf - Unable to allocate vector for DM frameworks", true},
        {"DM framework record", local_set(keys::dm_framework_2).add_ul(0x3c0a, uid_a), 2,
         "demux_mxf - Unable to allocate " + std::to_string(sizeof(dm_framework_record)) + " bytes for DM framework",
         true},
        {"referenced DM sets list", local_set(keys::dm_set).add_ul(0x8020, uid_a), 3,
         "demux_mxf - Unable to allocate vector for References DM Framework Sets", true},
    };
}

TEST(DmSetAllocation, EachFailureIsReportedAndFailsTheSet) {
    for (const allocation_case& c : allocation_cases()) {
        SCOPED_TRACE(c.name);
        dm_fixture f;
        // Both dynamic items in the table need their labels here. Without the entries they would
        // be skipped, and the third allocation would never be requested.
        f.set_primer({{0x8003, application_environment_ul}, {0x8020, dms1_reference_a}});
        f.open({c.set});
        klv_key key = f.next_key();
        set_context ctx = f.context();
        // The failure is set up only after the file is open and the key is read, so that
        // allocations made there are not counted. It is switched off again before the checks,
        // which may allocate themselves.
        mxf::testing::fail_allocation(c.failing);
        result r = read_dm_set(ctx, key);
        mxf::testing::fail_allocation(0);
        EXPECT_EQ(r, result::failure);
        // Comparing the whole list also shows that a failure is reported once, with no second
        // message from a caller further up.
        EXPECT_EQ(f.fx.messages.errors, std::vector<std::string>{c.message});
        EXPECT_EQ(f.reader().read_error != 0, c.read_error);
    }
}

TEST(DmSetAllocation, TheSameFailuresWithTheListsAlreadyThere) {
    // With its list in place a set's record is the first allocation.
    dm_fixture f;
    f.open({local_set(keys::dm_segment).add_u64(0x0202, 1), local_set(keys::dm_segment).add_u64(0x0202, 2)});
    ASSERT_EQ(f.read_next(), result::ok);
    f.skip_rest();
    klv_key key = f.next_key();
    set_context ctx = f.context();
    // The list was created by the first set, so the record is now allocation 1; in an empty store
    // it is allocation 2.
    mxf::testing::fail_allocation(1);
    EXPECT_EQ(read_dm_set(ctx, key), result::failure);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(f.fx.messages.errors,
              std::vector<std::string>{"demux_mxf - Unable to allocate " + std::to_string(sizeof(dm_segment_record)) +
                                       " bytes for DM segment"});
    // The failed set adds no entry, neither an empty nor a null one, so the list can still be
    // walked without checks.
    EXPECT_EQ(f.dm().segments->items.size(), 1u);
}

TEST(DmSetAllocation, AReferenceThatCannotBeAllocatedIsPassedOverSilently) {
    dm_fixture f;
    f.set_primer({{0x8021, dms1_reference_b}});
    f.open({local_set(keys::dm_set).add(0x8021, ul_batch_bytes(3, {uid_a, uid_b, uid_c})).add_ul(0x3c0a, uid_c)});
    klv_key key = f.next_key();
    set_context ctx = f.context();
    // List, record, references list, then the first reference.
    mxf::testing::fail_allocation(4);
    result r = read_dm_set(ctx, key);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(r, result::ok);
    EXPECT_TRUE(f.fx.messages.errors.empty()) << f.fx.messages.all();
    // Only the fourth allocation fails and the later ones succeed, so uid_a is missing while uid_b
    // and uid_c keep their order. The list then holds fewer entries than the item declared, with
    // no gap where the first one would be.
    EXPECT_EQ(references(f.framework()), (std::vector<ul>{uid_b, uid_c}));
    EXPECT_TRUE(same(f.framework().instance_uid, uid_c));
    EXPECT_EQ(f.reader().read_error, 0u);
}

TEST(DmSetAllocation, AFrameworkTakenByTheUnknownSetRuleCanFailToo) {
    dm_fixture f;
    f.open({local_set(keys::dm_segment).add_ul(0x6101, uid_a), local_set(unknown_key).add_ul(0x3c0a, uid_a)});
    ASSERT_EQ(f.read_next(), result::ok);
    f.skip_rest();
    klv_key key = f.next_key();
    set_context ctx = f.context();
    bool taken = false;
    // The segment list already exists and comparing the UID allocates nothing, so the first
    // allocation of the offer is the framework list.
    mxf::testing::fail_allocation(1);
    result r = offer_dm_framework(ctx, key, taken);
    mxf::testing::fail_allocation(0);
    EXPECT_EQ(r, result::failure);
    // The set was recognised before the allocation failed, so `taken` is true although the call
    // fails. A caller therefore has to look at the result as well as the flag.
    EXPECT_TRUE(taken);
    EXPECT_EQ(f.fx.messages.errors,
              std::vector<std::string>{"demux_mxf - Unable to allocate vector for DM frameworks"});
    EXPECT_EQ(f.reader().read_error, 1u);
}

}  // namespace
}  // namespace mxf::test
