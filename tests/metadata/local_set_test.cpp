// The local-set walker: every value type, the width rules of short items,
// damaged items and sets, batches with lying counts, strings, handlers, and
// the primer lookups of dynamic tags.
#include "metadata/local_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "header_test_support.h"

namespace mxf::test {
namespace {

// A record with one field of every type the walker decodes.
struct probe_record {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    int64_t i64;
    mxf::rational ratio;
    mxf_ul label;
    umid package;
    timestamp when;
    raw_string text;
    ul_batch refs;
    uint32_t dynamic;
};

constexpr uint16_t tag_u8 = 0x0001, tag_u16 = 0x0002, tag_u32 = 0x0003, tag_i64 = 0x0004, tag_ratio = 0x0005,
                   tag_label = 0x0006, tag_package = 0x0007, tag_when = 0x0008, tag_text = 0x0009, tag_refs = 0x000a,
                   tag_dynamic = 0x8001;

constexpr item_field probe_items[] = {
    item<&probe_record::u8>(tag_u8),
    item<&probe_record::u16>(tag_u16),
    item<&probe_record::u32>(tag_u32),
    item<&probe_record::i64>(tag_i64),
    item<&probe_record::ratio>(tag_ratio),
    item<&probe_record::label>(tag_label),
    item<&probe_record::package>(tag_package),
    item<&probe_record::when>(tag_when),
    item<&probe_record::text>(tag_text, "text: %d bytes"),
    item<&probe_record::refs>(tag_refs, "refs: no list"),
    // Rows with dynamic tags are never matched: those need the primer.
    item<&probe_record::dynamic>(tag_dynamic),
};

// The bytes that follow the set in the file, so that a test can see where
// the walk left the reader.
const bytes trailer = hex_bytes("06 0e 2b 34 ff ff ff ff ff ff ff ff ff ff ff ff");

class LocalSetWalker : public ::testing::Test {
protected:
    LocalSetWalker() : file(fx.inst()) { record = make_record<probe_record>(fx.inst()); }

    // Walks `value` as a whole set; the reader then stands where the walk
    // left it, with `trailer` after the set.
    result walk(const bytes& value, item_handler handler = nullptr) {
        bytes content = value;
        content.insert(content.end(), trailer.begin(), trailer.end());
        reader = &fx.open_bytes(content);
        remaining = value.size();
        set_context ctx{fx.inst(), *reader, *file, remaining};
        return walk_local_set(ctx, record.get(), probe_items, handler);
    }

    int64_t position() const { return logical_position(*reader); }
    uint32_t next_word() { return read_bits(fx.inst(), *reader, 32); }

    library_fixture fx;
    structure_holder file;
    owned<probe_record> record;
    file_reader* reader = nullptr;
    uint64_t remaining = 0;
};

TEST_F(LocalSetWalker, DecodesEveryValueTypeAtFullWidth) {
    local_set set(keys::set(0x7e));
    set.add_u8(tag_u8, 0x81)
        .add_u16(tag_u16, 0x8234)
        .add_u32(tag_u32, 0x83456789)
        .add_u64(tag_i64, 0xfffffffffffffffe)
        .add_rational(tag_ratio, {30000, 1001})
        .add_ul(tag_label, uid(0x40))
        .add(tag_package, umid_bytes(0x60))
        .add(tag_when, hex_bytes("07 e8 02 1d 17 3b 3a 7d"))
        .add_utf16(tag_text, u"AB")
        .add_batch(tag_refs, {uid(1), uid(2)});
    ASSERT_EQ(walk(set.value()), result::ok);

    EXPECT_EQ(record->u8, 0x81);
    EXPECT_EQ(record->u16, 0x8234);
    EXPECT_EQ(record->u32, 0x83456789u);
    EXPECT_EQ(record->i64, -2);
    EXPECT_EQ(record->ratio.numerator, 30000);
    EXPECT_EQ(record->ratio.denominator, 1001);
    EXPECT_EQ(as_ul(record->label), uid(0x40));
    EXPECT_TRUE(record->package == umid_of(0x60));
    const timestamp& t = record->when;
    EXPECT_EQ((std::vector<uint32_t>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds}),
              (std::vector<uint32_t>{2024, 2, 29, 23, 59, 58, 125 * 4}));
    ASSERT_TRUE(record->text.bytes);
    EXPECT_EQ(bytes(record->text.bytes.get(), record->text.bytes.get() + record->text.length),
              hex_bytes("00 41 00 42"));  // raw UTF-16BE, no terminator
    ASSERT_TRUE(record->refs.list);
    EXPECT_EQ(record->refs.count, 2u);
    ASSERT_EQ(record->refs.list->items.size(), 2u);
    EXPECT_EQ(as_ul(record->refs.list->items[0]), uid(1));
    EXPECT_EQ(as_ul(record->refs.list->items[1]), uid(2));

    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(next_word(), 0x060e2b34u);
    EXPECT_TRUE(fx.messages.errors.empty());
}

// A scalar whose item is too short is 0, whatever it held before; the short
// item's bytes are skipped and the next item is read normally.
TEST_F(LocalSetWalker, ShortScalarBecomesZero) {
    struct row {
        uint16_t tag;
        bytes value;
        uint64_t (*field)(const probe_record&);
    };
    const row rows[] = {
        {tag_u8, {}, [](const probe_record& r) { return uint64_t(r.u8); }},
        {tag_u16, hex_bytes("12"), [](const probe_record& r) { return uint64_t(r.u16); }},
        {tag_u32, hex_bytes("12 34 56"), [](const probe_record& r) { return uint64_t(r.u32); }},
        {tag_i64, hex_bytes("12 34 56 78 9a bc de"), [](const probe_record& r) { return uint64_t(r.i64); }},
    };
    for (const row& r : rows) {
        record->u8 = 0xaa, record->u16 = 0xaaaa, record->u32 = 0xaaaaaaaa, record->i64 = -1;
        record->ratio = {};
        local_set set(keys::set(0x7e));
        set.add(r.tag, r.value).add_rational(tag_ratio, {1, 2});
        ASSERT_EQ(walk(set.value()), result::ok) << r.tag;
        EXPECT_EQ(r.field(*record), 0u) << r.tag;
        EXPECT_EQ(record->ratio.numerator, 1) << r.tag;
        EXPECT_EQ(remaining, 0u);
        EXPECT_EQ(next_word(), 0x060e2b34u) << r.tag;
    }
}

TEST_F(LocalSetWalker, RationalReadsTheHalvesThatArePresent) {
    record->ratio = {7, 7};
    local_set set(keys::set(0x7e));
    set.add(tag_ratio, hex_bytes("00 00 00 19 00 00"));
    ASSERT_EQ(walk(set.value()), result::ok);
    EXPECT_EQ(record->ratio.numerator, 25);
    EXPECT_EQ(record->ratio.denominator, 0);
}

TEST_F(LocalSetWalker, TimestampReadsThePartsThatArePresent) {
    record->when = {9, 9, 9, 9, 9, 9, 9};
    local_set set(keys::set(0x7e));
    set.add(tag_when, hex_bytes("07 e8 02"));
    ASSERT_EQ(walk(set.value()), result::ok);
    const timestamp& t = record->when;
    EXPECT_EQ((std::vector<uint32_t>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds}),
              (std::vector<uint32_t>{2024, 2, 0, 0, 0, 0, 0}));
}

// 16- and 32-byte fields are read whole or not at all.
TEST_F(LocalSetWalker, ShortWideFieldKeepsItsValue) {
    record->label = as_mxf(uid(0x90));
    record->package = umid_of(0xa0);
    local_set set(keys::set(0x7e));
    set.add(tag_label, bytes(15, 0x01)).add(tag_package, bytes(31, 0x02)).add_u8(tag_u8, 0x33);
    ASSERT_EQ(walk(set.value()), result::ok);
    EXPECT_EQ(as_ul(record->label), uid(0x90));
    EXPECT_TRUE(record->package == umid_of(0xa0));
    EXPECT_EQ(record->u8, 0x33);
}

// A longer item keeps its first bytes in the field; the rest is skipped.
TEST_F(LocalSetWalker, LongItemIsReadForItsFieldAndSkipped) {
    local_set set(keys::set(0x7e));
    set.add(tag_u16, hex_bytes("12 34 56 78")).add_u8(tag_u8, 0x44);
    ASSERT_EQ(walk(set.value()), result::ok);
    EXPECT_EQ(record->u16, 0x1234);
    EXPECT_EQ(record->u8, 0x44);
}

TEST_F(LocalSetWalker, ItemLongerThanTheSetEndsTheSet) {
    local_set set(keys::set(0x7e));
    set.add_u8(tag_u8, 0x55).add_with_declared_length(tag_u16, hex_bytes("12 34"), 100).add_u32(tag_u32, 7);
    ASSERT_EQ(walk(set.value()), result::ok);
    EXPECT_EQ(record->u8, 0x55);
    EXPECT_EQ(record->u16, 0);
    EXPECT_EQ(record->u32, 0u);
    EXPECT_EQ(remaining, 0u);
    // The rest of the set was skipped: what follows the set is next.
    EXPECT_EQ(next_word(), 0x060e2b34u);
}

TEST_F(LocalSetWalker, ItemFillingExactlyTheRestOfTheSetIsUsable) {
    local_set set(keys::set(0x7e));
    set.add_u32(tag_u32, 0x01020304);
    ASSERT_EQ(walk(set.value()), result::ok);
    EXPECT_EQ(record->u32, 0x01020304u);
}

// 1 to 3 bytes after the last item cannot hold an item header: the set ends
// there, and the caller skips them with the rest of the value.
TEST_F(LocalSetWalker, FewerThanFourBytesLeftEndTheSet) {
    for (std::size_t stray : {1, 2, 3}) {
        local_set set(keys::set(0x7e));
        set.add_u8(tag_u8, 0x66);
        bytes value = set.value();
        value.insert(value.end(), stray, 0x00);
        record->u8 = 0;
        ASSERT_EQ(walk(value), result::ok) << stray;
        EXPECT_EQ(record->u8, 0x66);
        EXPECT_EQ(remaining, 0u);
        EXPECT_LE(position(), int64_t(value.size())) << stray;
    }
}

TEST_F(LocalSetWalker, UnknownStaticTagsAndDynamicTagsAreSkipped) {
    local_set set(keys::set(0x7e));
    set.add(0x7777, bytes(9, 0xee)).add_u32(tag_dynamic, 0x12345678).add_u8(tag_u8, 0x77);
    ASSERT_EQ(walk(set.value()), result::ok);
    EXPECT_EQ(record->dynamic, 0u);
    EXPECT_EQ(record->u8, 0x77);
    EXPECT_EQ(remaining, 0u);
}

// A batch header that claims 4 billion entries in a 20-byte item: only the
// entries present are kept, and nothing is sized by the count.
TEST_F(LocalSetWalker, BatchCountIsTrustedOnlyAsFarAsTheItemHoldsEntries) {
    struct row {
        bytes entries;
        uint32_t kept;
    };
    const row rows[] = {
        {bytes(12, 0x01), 0},  // a 20-byte item: no whole entry
        {bytes(16, 0x02), 1},
        {bytes(40, 0x03), 2},
    };
    for (const row& r : rows) {
        record = make_record<probe_record>(fx.inst());
        bytes value = writer().u32(0xffffffff).u32(16).raw(r.entries).data();
        local_set set(keys::set(0x7e));
        set.add(tag_refs, value).add_u8(tag_u8, 0x12);
        ASSERT_EQ(walk(set.value()), result::ok);
        ASSERT_TRUE(record->refs.list);
        EXPECT_EQ(record->refs.count, r.kept);
        EXPECT_EQ(record->refs.list->items.size(), r.kept);
        EXPECT_LE(record->refs.list->items.capacity(), std::size_t(r.kept) + 1);
        EXPECT_EQ(record->u8, 0x12);
    }
}

// A batch item too short for its header still creates the list, with no
// entries and a count of 0, as a batch of count 0 does.
TEST_F(LocalSetWalker, BatchTooShortForItsHeaderIsAnEmptyBatch) {
    for (const bytes& value : {bytes{}, hex_bytes("00 00 00 05"), hex_bytes("00 00 00 05 00 00 00")}) {
        record = make_record<probe_record>(fx.inst());
        record->refs.count = 9;
        local_set set(keys::set(0x7e));
        set.add(tag_refs, value).add_u8(tag_u8, 0x21);
        ASSERT_EQ(walk(set.value()), result::ok);
        ASSERT_TRUE(record->refs.list) << value.size();
        EXPECT_EQ(record->refs.count, 0u) << value.size();
        EXPECT_TRUE(record->refs.list->items.empty());
        EXPECT_EQ(record->u8, 0x21);
    }
}

TEST_F(LocalSetWalker, EmptyStringItemGivesAnEmptyOwnedString) {
    local_set set(keys::set(0x7e));
    set.add(tag_text, {});
    ASSERT_EQ(walk(set.value()), result::ok);
    EXPECT_TRUE(record->text.bytes);
    EXPECT_EQ(record->text.length, 0u);
}

TEST_F(LocalSetWalker, StringAllocationFailureIsReportedWithTheItemLength) {
    local_set set(keys::set(0x7e));
    set.add(tag_text, bytes(6, 0x41));
    bytes value = set.value();
    bytes content = value;
    reader = &fx.open_bytes(content);
    remaining = value.size();
    set_context ctx{fx.inst(), *reader, *file, remaining};
    testing::fail_allocation(1);
    EXPECT_EQ(walk_local_set(ctx, record.get(), probe_items), result::failure);
    testing::fail_allocation(0);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"text: 6 bytes"});
    EXPECT_EQ(reader->read_error, 1u);
}

TEST_F(LocalSetWalker, BatchListAllocationFailureIsReported) {
    local_set set(keys::set(0x7e));
    set.add_batch(tag_refs, {uid(1)});
    bytes value = set.value();
    reader = &fx.open_bytes(value);
    remaining = value.size();
    set_context ctx{fx.inst(), *reader, *file, remaining};
    testing::fail_allocation(1);
    EXPECT_EQ(walk_local_set(ctx, record.get(), probe_items), result::failure);
    testing::fail_allocation(0);
    EXPECT_EQ(fx.messages.errors, std::vector<std::string>{"refs: no list"});
    EXPECT_EQ(reader->read_error, 1u);
}

// A handler takes the items it knows; what it leaves of an item is skipped.
result take_half_of_u32(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    if (tag != tag_u32) return result::ok;
    handled = true;
    auto* probe = static_cast<probe_record*>(record);
    return decode_value(ctx, field_type::u16, &probe->u16, item_left);
}

result fail_on_u8(set_context&, void*, uint16_t tag, uint64_t&, bool& handled) {
    handled = true;
    return tag == tag_u8 ? result::failure : result::ok;
}

TEST_F(LocalSetWalker, HandlerTakesItemsBeforeTheTable) {
    local_set set(keys::set(0x7e));
    set.add_u32(tag_u32, 0xabcd1234).add_u8(tag_u8, 0x31);
    ASSERT_EQ(walk(set.value(), take_half_of_u32), result::ok);
    EXPECT_EQ(record->u32, 0u);
    EXPECT_EQ(record->u16, 0xabcd);
    EXPECT_EQ(record->u8, 0x31);
    EXPECT_EQ(remaining, 0u);
}

TEST_F(LocalSetWalker, HandlerFailureEndsTheWalk) {
    local_set set(keys::set(0x7e));
    set.add_u8(tag_u8, 0x31).add_u16(tag_u16, 0x1111);
    EXPECT_EQ(walk(set.value(), fail_on_u8), result::failure);
    EXPECT_EQ(record->u16, 0);
}

// ---- Primer lookups --------------------------------------------------------------------

class PrimerLookup : public ::testing::Test {
protected:
    PrimerLookup() : file(fx.inst()) {}

    void set_primer(const std::vector<std::pair<uint16_t, ul>>& entries) {
        file->metadata = nullptr;
        store = make_record<header_metadata>(fx.inst());
        store->primer = make_array<primer_entry>(fx.inst(), entries.size());
        store->primer_count = uint32_t(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            store->primer[i] = {entries[i].first, as_mxf(entries[i].second)};
        file->metadata = store.get();
    }

    ~PrimerLookup() override { file->metadata = nullptr; }

    library_fixture fx;
    structure_holder file;
    owned<header_metadata> store;
};

TEST_F(PrimerLookup, FirstEntryWithTheTagAnswers) {
    set_primer({{0x8001, uid(0x10)}, {0x8002, uid(0x20)}, {0x8002, uid(0x30)}, {0x3c0a, uid(0x40)}});
    ASSERT_TRUE(primer_lookup(*file, 0x8002));
    EXPECT_EQ(as_ul(*primer_lookup(*file, 0x8002)), uid(0x20));
    EXPECT_EQ(as_ul(*primer_lookup(*file, 0x3c0a)), uid(0x40));
    EXPECT_EQ(primer_lookup(*file, 0x8003), nullptr);
    // primer_maps looks at every entry with the tag.
    EXPECT_TRUE(primer_maps(*file, 0x8002, as_mxf(uid(0x30))));
    EXPECT_FALSE(primer_maps(*file, 0x8001, as_mxf(uid(0x20))));
}

TEST_F(PrimerLookup, LeadingBytesComparison) {
    ul stored = uid(0x10);
    ul other = stored;
    other[15] ^= 0xff;
    set_primer({{0x8001, stored}});
    EXPECT_TRUE(primer_maps(*file, 0x8001, as_mxf(other), 12));
    EXPECT_FALSE(primer_maps(*file, 0x8001, as_mxf(other)));
}

TEST_F(PrimerLookup, NoStoreOrNoPrimerFindsNothing) {
    EXPECT_EQ(primer_lookup(*file, 0x8001), nullptr);
    set_primer({});
    store->primer.reset();
    EXPECT_EQ(primer_lookup(*file, 0x8001), nullptr);
    EXPECT_FALSE(primer_maps(*file, 0x8001, as_mxf(uid(0))));
}

}  // namespace
}  // namespace mxf::test
