// Structural metadata sets: each set written with the fixture writer, read
// through read_structural_set into a file's store, and every field checked.
#include "metadata/structural_sets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "klv/klv.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "library_fixture.h"
#include "metadata/store.h"

namespace mxf::test {
namespace {

// 16 bytes n, n+1, ..., so that every reference in a test differs.
ul uid(uint8_t n) {
    ul u{};
    // The cast wraps modulo 256, so a start near 0xff is still valid. uid(0x40) and uid(0x41)
    // overlap in value but differ at each of the 16 positions, so a swapped or shifted reference
    // fails the comparison.
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = uint8_t(n + i);
    return u;
}
// Same running pattern over 32 bytes, the size of a UMID. Because the values keep rising past byte
// 16, a read that stops halfway or starts at the wrong offset shows up.
bytes umid_bytes(uint8_t n) {
    bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(n + i);
    return b;
}

// Turns the library's struct with a C array into the fixture's ul, so that expectations can use ==
// against uid() and the label constants. as_mxf goes the other way, for filling library records.
ul as_ul(const mxf_ul& u) {
    ul out{};
    std::copy(std::begin(u.bytes), std::end(u.bytes), out.begin());
    return out;
}
mxf_ul as_mxf(const ul& u) {
    mxf_ul out{};
    std::copy(u.begin(), u.end(), out.bytes);
    return out;
}
bytes as_bytes(const umid& u) { return bytes(std::begin(u.bytes), std::end(u.bytes)); }
// A null pointer gives an empty vector, so a string that was never read and a string of length
// zero look alike here. A test that must tell them apart checks the bytes pointer itself.
bytes as_bytes(const raw_string& s) { return s.bytes ? bytes(s.bytes.get(), s.bytes.get() + s.length) : bytes{}; }
// Reads the list and ignores the batch's count, because the two can differ: after a second Preface
// a batch may hold three UIDs with a count of 1. A missing list and an empty one both give an
// empty vector, so tests check the list pointer where that matters.
std::vector<ul> as_uls(const ul_batch& b) {
    std::vector<ul> out;
    if (b.list) {
        for (const mxf_ul& u : b.list->items) out.push_back(as_ul(u));
    }
    return out;
}

// Goes through the fixture writer so that the byte order is the one used for the rest of a set.
bytes u64_bytes(uint64_t v) { return writer().u64(v).data(); }

// Dynamic tags and the ULs the primer maps them to.
constexpr uint16_t application_schemes_tag = 0x8004;
// MXF leaves tags from 0x8000 up to each file, so the two numbers mean nothing by themselves. Only
// the entries given to set_primer connect them to the ULs below.
constexpr uint16_t plugin_batch_tag = 0x8007;
constexpr ul application_schemes_ul = ul_hex("06 0e 2b 34 01 01 01 0c 01 02 02 10 02 03 00 00");
constexpr ul plugin_batch_ul = ul_hex("06 0e 2b 34 01 01 01 0c 06 01 01 04 02 0e 00 00");

// One file's structure and header metadata store, and a reader over sets.
class StructuralSets : public ::testing::Test {
protected:
    // gtest runs this before each test, and the table-driven tests also call it at the top of each
    // case to get an empty store, no bodies, no partition packs and no primer. fx is not rebuilt,
    // so collected messages and settings on the instance carry over from case to case.
    void SetUp() override {
        file = create_file_structure(fx.inst(), 0, "x");
        metadata = make_record<header_metadata>(fx.inst());
        ASSERT_TRUE(file && metadata);
        // A plain pointer: the fixture keeps ownership through its metadata member. A test that
        // replaces metadata must set this again, or the parsers would write through a stale
        // pointer.
        file->metadata = metadata.get();
    }

    structural_store& store() { return metadata->structural; }

    // Replaces the whole primer table rather than adding to it, and keeps primer_count equal to
    // the array's size. Call it after SetUp, which installs metadata without these entries.
    void set_primer(const std::vector<std::pair<uint16_t, ul>>& entries) {
        metadata->primer = make_array<primer_entry>(fx.inst(), entries.size());
        metadata->primer_count = uint32_t(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            metadata->primer[i].local_tag = entries[i].first;
            metadata->primer[i].ul = as_mxf(entries[i].second);
        }
    }

    // Reads the sets one after the other as the header metadata reader does
    // (the rest of a value is skipped after its parser); stops at the first
    // failure. `fail_at` arms the allocation failure just before the last
    // set's parser runs.
    result read(const std::vector<local_set>& sets, unsigned long fail_at = 0) {
        writer w;
        // All sets go into one buffer back to back, so a parser that consumes too much or too
        // little would put the next key read at the wrong place.
        for (const local_set& s : sets) w.set(s);
        file_reader& reader = fx.open_bytes(w.data());
        result r = result::ok;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            klv_key key{};
            if (read_klv_key(fx.inst(), reader, key) != result::ok) {
                // ADD_FAILURE and a return are used because gtest's ASSERT macros only work in
                // functions returning void.
                ADD_FAILURE() << "no key for set " << i;
                return result::failure;
            }
            // The parser counts this down through the context as it consumes the value. What is
            // left afterwards is the distance to the next key.
            uint64_t remaining = key.length;
            set_context ctx{fx.inst(), reader, *file, remaining};
            // Armed only here, after the writer, the reader and the key are done, so that
            // allocation 1 is the first one the last set's parser makes. Sets before it are read
            // with no failure armed.
            if (i + 1 == sets.size() && fail_at) mxf::testing::fail_allocation(fail_at);
            r = read_structural_set(ctx, key.kind);
            // Disarmed straight away, so that the skip below, gtest's own allocations and the next
            // case are not hit by a count that was not used up.
            mxf::testing::fail_allocation(0);
            // Both values are recorded before the skip, which moves the reader on and could
            // otherwise hide what the parser itself did.
            read_error = reader.read_error;
            left_unread = remaining;
            skip_bytes(fx.inst(), reader, int64_t(remaining));
            if (r != result::ok) break;
        }
        return r;
    }

    // Declared first so that it is destroyed last: members go in reverse order, and the file
    // structure and metadata made from fx's instance are released while that instance still
    // exists.
    library_fixture fx;
    owned<file_structure> file{nullptr, {}};
    owned<header_metadata> metadata{nullptr, {}};
    uint32_t read_error = 0;   // the reader's flag after the last parser
    uint64_t left_unread = 0;  // what the last parser left of its value
};

// ---- Preface -----------------------------------------------------------------------

local_set full_preface() {
    local_set s(keys::preface);
    // Each reference starts from a different byte, so a value stored in the wrong field is caught.
    // In the date, 07 e8 is 2024, followed by month 5, day 6, 07:08:09 and 0a, which is 10
    // quarter-milliseconds units of four, or 40 ms.
    s.add_ul(0x3c0a, uid(0x10))
        .add_ul(0x3c09, uid(0x20))
        .add(0x3b02, hex_bytes("07 e8 05 06 07 08 09 0a"))
        .add_u16(0x3b05, 0x0103)
        .add_u32(0x3b07, 0x00000001)
        .add_ul(0x3b08, uid(0x30))
        .add_batch(0x3b06, {uid(0x40), uid(0x41)})
        .add_ul(0x3b03, uid(0x50))
        .add_ul(0x3b09, labels::op_1a)
        .add_batch(0x3b0a, {labels::mpeg_es_frame, labels::bwf_frame})
        .add_batch(0x3b0b, {uid(0x60)})
        .add_batch(application_schemes_tag, {uid(0x70), uid(0x71)})
        .add_batch(plugin_batch_tag, {uid(0x80)})
        .add_u32(0x3b0c, 0xdeadbeef)   // unknown static tag
        .add_u32(0x8009, 0xdeadbeef);  // dynamic tag the primer does not know
    return s;
}

TEST_F(StructuralSets, PrefaceFillsEveryField) {
    set_primer({{application_schemes_tag, application_schemes_ul}, {plugin_batch_tag, plugin_batch_ul}});
    ASSERT_EQ(read({full_preface()}), result::ok);
    const preface_fields& p = store().preface;
    EXPECT_EQ(as_ul(p.instance_uid), uid(0x10));
    EXPECT_EQ(as_ul(p.generation_uid), uid(0x20));
    EXPECT_EQ(p.last_modified_date.year, 2024u);
    EXPECT_EQ(p.last_modified_date.month, 5u);
    EXPECT_EQ(p.last_modified_date.day, 6u);
    EXPECT_EQ(p.last_modified_date.hour, 7u);
    EXPECT_EQ(p.last_modified_date.minute, 8u);
    EXPECT_EQ(p.last_modified_date.second, 9u);
    EXPECT_EQ(p.last_modified_date.milliseconds, 40u);  // quarter-milliseconds x 4
    EXPECT_EQ(p.version, 0x0103);
    EXPECT_EQ(p.object_model_version, 1u);
    EXPECT_EQ(as_ul(p.primary_package), uid(0x30));
    EXPECT_EQ(p.identifications.count, 2u);
    EXPECT_EQ(as_uls(p.identifications), (std::vector<ul>{uid(0x40), uid(0x41)}));
    EXPECT_EQ(as_ul(p.content_storage), uid(0x50));
    EXPECT_EQ(as_ul(p.operational_pattern), labels::op_1a);
    EXPECT_EQ(p.essence_containers.count, 2u);
    EXPECT_EQ(as_uls(p.essence_containers), (std::vector<ul>{labels::mpeg_es_frame, labels::bwf_frame}));
    EXPECT_EQ(p.dm_schemes.count, 1u);
    EXPECT_EQ(as_uls(p.dm_schemes), (std::vector<ul>{uid(0x60)}));
    EXPECT_EQ(p.application_schemes.count, 2u);
    EXPECT_EQ(as_uls(p.application_schemes), (std::vector<ul>{uid(0x70), uid(0x71)}));
    EXPECT_EQ(p.plugin_batch.count, 1u);
    EXPECT_EQ(as_uls(p.plugin_batch), (std::vector<ul>{uid(0x80)}));
    // The two unknown items stand at the end of the set, so zero here shows that they were stepped
    // over by their declared length. The empty error list shows that an unknown tag is not
    // reported.
    EXPECT_EQ(left_unread, 0u);
    EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
}

TEST_F(StructuralSets, PrefaceDynamicItemsNeedTheirPrimerEntries) {
    // The plug-in UL under the ApplicationSchemes tag: that item is read as
    // the plug-in batch; the other tag is not in the primer at all.
    set_primer({{application_schemes_tag, plugin_batch_ul}});
    // Tag 0x8004 carries 70 and 71 and now maps to the plug-in UL, so those two land in
    // plugin_batch, while the uid(0x80) under 0x8007 is dropped. A parser that went by the tag
    // number instead of the primer would fail here.
    ASSERT_EQ(read({full_preface()}), result::ok);
    EXPECT_EQ(as_uls(store().preface.plugin_batch), (std::vector<ul>{uid(0x70), uid(0x71)}));
    EXPECT_FALSE(store().preface.application_schemes.list);
    EXPECT_EQ(store().preface.application_schemes.count, 0u);
}

// Without set_primer there is nothing to resolve 0x8004 and 0x8007 with, so both items are passed
// over and their lists stay null. The static tag 0x3b0b needs no primer entry and is read as
// usual.
TEST_F(StructuralSets, PrefaceWithoutPrimerSkipsDynamicItems) {
    ASSERT_EQ(read({full_preface()}), result::ok);
    EXPECT_FALSE(store().preface.application_schemes.list);
    EXPECT_FALSE(store().preface.plugin_batch.list);
    EXPECT_EQ(as_uls(store().preface.dm_schemes), (std::vector<ul>{uid(0x60)}));
}

// The store has one preface record, so a second Preface writes into the same one. Lists grow while
// count takes the latest batch's number: Identifications end with 2 + 1 = 3 UIDs and a count of 1,
// and the empty DMSchemes batch leaves one UID with a count of 0. Use the list's size, not count,
// when walking the items.
TEST_F(StructuralSets, SecondPrefaceAppendsBatchesAndOverwritesFields) {
    local_set second(keys::preface);
    second.add_ul(0x3c0a, uid(0x90)).add_u16(0x3b05, 0x0102).add_batch(0x3b06, {uid(0x42)}).add_batch(0x3b0b, {});
    ASSERT_EQ(read({full_preface(), second}), result::ok);
    const preface_fields& p = store().preface;
    EXPECT_EQ(as_ul(p.instance_uid), uid(0x90));
    EXPECT_EQ(p.version, 0x0102);
    EXPECT_EQ(as_ul(p.primary_package), uid(0x30));  // not carried by the second
    EXPECT_EQ(p.identifications.count, 1u);          // its own batch count
    EXPECT_EQ(as_uls(p.identifications), (std::vector<ul>{uid(0x40), uid(0x41), uid(0x42)}));
    EXPECT_EQ(p.dm_schemes.count, 0u);
    EXPECT_EQ(as_uls(p.dm_schemes), (std::vector<ul>{uid(0x60)}));
    // The second set has no EssenceContainers item, so the count from the first one stands.
    EXPECT_EQ(p.essence_containers.count, 2u);
}

TEST_F(StructuralSets, PrefaceEmptyBatchLeavesAnEmptyList) {
    local_set s(keys::preface);
    s.add_batch(0x3b0b, {});
    ASSERT_EQ(read({s}), result::ok);
    // A batch that is present but empty still creates its list. That differs from an absent item,
    // whose list pointer stays null.
    ASSERT_TRUE(store().preface.dm_schemes.list);
    EXPECT_TRUE(store().preface.dm_schemes.list->items.empty());
    EXPECT_EQ(store().preface.dm_schemes.count, 0u);
}

TEST_F(StructuralSets, PrefaceShortDateKeepsWhatItCarries) {
    local_set s(keys::preface);
    // Three bytes cover the year (07 e8 is 2024) and the month (0c is 12). The fields beyond the
    // end of the item keep their zeros, and the short item is not an error.
    s.add(0x3b02, hex_bytes("07 e8 0c"));
    ASSERT_EQ(read({s}), result::ok);
    const timestamp& t = store().preface.last_modified_date;
    EXPECT_EQ(t.year, 2024u);
    EXPECT_EQ(t.month, 12u);
    EXPECT_EQ(t.day, 0u);
    EXPECT_EQ(t.second, 0u);
    EXPECT_EQ(t.milliseconds, 0u);
}

struct strict_preface_case {
    const char* name;
    local_set set;
    std::size_t stray_bytes;  // appended to the set's value
};

// The Preface parser is strict: an oversized UID, an item running past the set's end or a few
// stray bytes make the whole read fail. Package sets are more lenient, as
// ItemLongerThanItsSetEndsOnlyThatSet shows for an overlong item.
TEST_F(StructuralSets, PrefaceFailsOnDamagedItems) {
    // The overlong item declares 40 bytes where 16 follow. The stray-byte cases leave 2 or 3 bytes
    // after a good item, fewer than the 4 that a local tag and its length take.
    std::vector<strict_preface_case> cases = {
        {"InstanceUID of 20 bytes", local_set(keys::preface).add(0x3c0a, bytes(20, 0xaa)), 0},
        {"3c09 of 17 bytes", local_set(keys::preface).add(0x3c09, bytes(17, 0xaa)), 0},
        {"item longer than the set",
         local_set(keys::preface).add_u16(0x3b05, 3).add_with_declared_length(0x3b08, bytes(16, 1), 40), 0},
        {"2 stray bytes", local_set(keys::preface).add_u16(0x3b05, 3), 2},
        {"3 stray bytes", local_set(keys::preface).add_u16(0x3b05, 3), 3},
    };
    for (const strict_preface_case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The KLV is put together by hand because read() writes whole sets and has no way to
        // append bytes that belong to no item. The outer length does include the stray bytes, so
        // only the inside of the value is damaged.
        bytes value = c.set.value();
        value.insert(value.end(), c.stray_bytes, 0x3b);
        writer w;
        w.klv(keys::preface, value);
        file_reader& reader = fx.open_bytes(w.data());
        klv_key key{};
        ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
        uint64_t remaining = key.length;
        set_context ctx{fx.inst(), reader, *file, remaining};
        EXPECT_EQ(read_structural_set(ctx, key.kind), result::failure);
        // Even on failure the value has been consumed to its end, leaving the reader at the next
        // key.
        EXPECT_EQ(remaining, 0u);
        // Damaged items are signalled by the result alone, with no message and no read_error. A
        // failed list allocation in a Preface, by contrast, sets the flag and reports a message.
        EXPECT_EQ(reader.read_error, 0u);
        EXPECT_TRUE(fx.messages.errors.empty()) << fx.messages.all();
    }
}

TEST_F(StructuralSets, PrefaceAcceptsUidsOfSixteenBytesOrFewer) {
    local_set s(keys::preface);
    // The length check has only an upper limit: 17 and 20 bytes fail, 8 bytes pass. The full UID
    // that follows proves that the short item was skipped by its own length.
    s.add(0x3c0a, bytes(8, 0xaa)).add_ul(0x3c09, uid(0x20));
    ASSERT_EQ(read({s}), result::ok);
    EXPECT_EQ(as_ul(store().preface.instance_uid), ul{});  // too short to read: unchanged
    EXPECT_EQ(as_ul(store().preface.generation_uid), uid(0x20));
}

// ---- Identification ------------------------------------------------------------------

local_set identification(std::u16string_view product_name, const ul& product_uid) {
    local_set s(keys::identification);
    // The two items that the parser skips come last and hold real data, so a wrong skip would show
    // in left_unread. The product UID is a parameter because the writer flavour is derived from
    // it.
    s.add_ul(0x3c0a, uid(0x10))
        .add_ul(0x3c09, uid(0x20))
        .add_utf16(0x3c01, u"Acme")
        .add_utf16(0x3c02, product_name)
        .add_utf16(0x3c04, u"1.0")
        .add_ul(0x3c05, product_uid)
        .add(0x3c03, hex_bytes("00 01 00 02 00 03 00 04 00 05"))  // ProductVersion: skipped
        .add(0x3c06, hex_bytes("07 e8 01 02 03 04 05 06"));       // ModificationDate: skipped
    return s;
}

TEST_F(StructuralSets, IdentificationFillsEveryField) {
    ASSERT_EQ(read({identification(u"Muxer", uid(0x30))}), result::ok);
    const identification_fields& id = store().identification;
    EXPECT_EQ(as_ul(id.instance_uid), uid(0x10));
    EXPECT_EQ(as_ul(id.this_generation_uid), uid(0x20));
    // Strings are kept as the UTF-16 big-endian bytes of the file, without conversion or
    // terminator, so the expected value is encoded the same way.
    EXPECT_EQ(as_bytes(id.company_name), utf16be(u"Acme"));
    EXPECT_EQ(as_bytes(id.product_name), utf16be(u"Muxer"));
    EXPECT_EQ(as_bytes(id.version_string), utf16be(u"1.0"));
    EXPECT_EQ(as_ul(id.product_uid), uid(0x30));
    EXPECT_EQ(left_unread, 0u);
}

TEST_F(StructuralSets, SecondIdentificationReplacesStringsAndKeepsFlags) {
    // Must be set before the read, because the flavour is worked out while the Identification set
    // is parsed. uid(0x30) belongs to neither product family, and with this container flag it
    // gives flavour 4.
    file->containers.ec_mpeg_es_61_07 = true;
    local_set second(keys::identification);
    second.add_utf16(0x3c02, u"B");
    ASSERT_EQ(read({identification(u"Alpha", uid(0x30)), second}), result::ok);
    const identification_fields& id = store().identification;
    EXPECT_EQ(as_bytes(id.product_name), utf16be(u"B"));
    // The length counts bytes, not characters: one UTF-16 unit is 2. "Alpha" took 10, so a length
    // left over from the first string would be caught.
    EXPECT_EQ(id.product_name.length, 2u);
    EXPECT_EQ(as_bytes(id.company_name), utf16be(u"Acme"));
    EXPECT_EQ(as_ul(id.product_uid), uid(0x30));
    // The second set has no ProductUID and does not clear what the first one derived.
    EXPECT_EQ(store().writer_flavours.writer_flavour_4, 1);
}

// The cases expect family A's rows for this UID. near_a below differs from it only in the twelfth
// byte, 0x21 instead of 0x20, and is expected to match neither family.
constexpr ul family_a = ul_hex("06 0e 2b 34 04 01 01 03 0e 06 01 20 77 77 77 77");
// The two B values differ in the fifth byte and in the last four, yet the cases expect B's rows
// for both, so those bytes must not decide the match.
constexpr ul family_b1 = ul_hex("06 0e 2b 34 04 01 01 09 0e 0e 01 01 77 77 77 77");
constexpr ul family_b2 = ul_hex("06 0e 2b 34 01 01 01 09 0e 0e 01 01 00 00 00 00");
constexpr ul near_a = ul_hex("06 0e 2b 34 04 01 01 03 0e 06 01 21 77 77 77 77");

using container_flag = bool essence_container_flags::*;

struct flavour_case {
    const char* name;
    ul product_uid;
    std::vector<container_flag> containers;
    // Selects only the operational pattern, op_atom when true and op_1a when false. The KAG size
    // comes from the next field, so a case can combine op_atom with 512.
    bool op_atom_kag_1;
    uint32_t kag_size;
    int flavour;  // 1 to 8, 0 none
};

TEST_F(StructuralSets, IdentificationDerivesWriterFlavour) {
    using f = essence_container_flags;
    // The family picks a group of rows, and the first matching row in it wins: A with both D10 and
    // MPEG frame gives 1, not 2. A family does not fall through to the rows for other products, so
    // audio 0b with an MPEG clip in OP-Atom at KAG 1 gives 8 for uid(1) but 0 for A and B.
    const std::vector<flavour_case> cases = {
        {"A, MPEG frame", family_a, {&f::ec_mpeg_es_video_frame}, false, 1, 1},
        {"A, DV 625 frame", family_a, {&f::ec_dv_iec_625_frame}, false, 1, 3},
        {"A, DV 525 frame", family_a, {&f::ec_dv_iec_525_frame}, false, 1, 3},
        {"A, D10", family_a, {&f::ec_d10}, false, 1, 2},
        {"A, MPEG 61 07", family_a, {&f::ec_mpeg_es_61_07}, false, 1, 4},
        {"A, first row wins", family_a, {&f::ec_d10, &f::ec_mpeg_es_video_frame}, false, 1, 1},
        {"A stops at its own rows", family_a, {&f::ec_audio_0b, &f::ec_mpeg_es_video_clip}, true, 1, 0},
        {"B, MPEG 61 07 before DV", family_b1, {&f::ec_mpeg_es_61_07, &f::ec_dv_clip}, false, 1, 4},
        {"B, DV clip", family_b1, {&f::ec_dv_clip}, false, 1, 5},
        {"B, DV100 63 clip", family_b2, {&f::ec_dv100_63_clip}, false, 1, 5},
        {"B, DV IEC 525 clip", family_b2, {&f::ec_dv_iec_525_clip}, false, 1, 5},
        {"B, mapping 10 clip", family_b1, {&f::ec_mapping_10_clip}, false, 1, 6},
        {"B stops at its own rows", family_b1, {&f::ec_audio_0b, &f::ec_mpeg_es_video_clip}, true, 1, 0},
        {"neither, MPEG 61 07", uid(1), {&f::ec_mpeg_es_61_07}, false, 1, 4},
        {"neither, OP-Atom MPEG clip KAG 1", uid(1), {&f::ec_mpeg_es_video_clip, &f::ec_audio_0b}, true, 1, 8},
        {"neither, OP-Atom MPEG clip KAG 512", uid(1), {&f::ec_mpeg_es_video_clip}, true, 512, 0},
        {"neither, MPEG clip not OP-Atom", uid(1), {&f::ec_mpeg_es_video_clip, &f::ec_audio_0b}, false, 1, 7},
        {"neither, audio 0b", near_a, {&f::ec_audio_0b}, false, 1, 7},
        {"neither, DV clip", uid(1), {&f::ec_dv_clip}, false, 1, 0},
    };
    for (const flavour_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The new file structure drops the container flags and partition pack of the case before,
        // which would otherwise add up and change which row matches first.
        SetUp();
        for (container_flag flag : c.containers) file->containers.*flag = true;
        // The pattern lives on the instance, which SetUp does not renew, so each case has to set
        // it.
        fx.inst().operational_pattern = c.op_atom_kag_1 ? op_atom : op_1a;
        owned<mxf::partition_pack> pack = make_record<mxf::partition_pack>(fx.inst());
        pack->fields.kag_size = c.kag_size;
        // The pack is the source of the KAG size and is moved into the file, which owns it from
        // here on. It has to be in place before the Identification is read.
        file->packs.push_back(fx.inst(), std::move(pack));
        local_set s(keys::identification);
        s.add_ul(0x3c05, c.product_uid);
        ASSERT_EQ(read({s}), result::ok);
        const writer_flavour_flags& w = store().writer_flavours;
        const uint8_t flags[] = {w.writer_flavour_1, w.writer_flavour_2, w.writer_flavour_3, w.writer_flavour_4,
                                 w.writer_flavour_5, w.writer_flavour_6, w.writer_flavour_7, w.writer_flavour_8};
        // Checks all eight flags, so a case fails if a second flavour is set besides the expected
        // one. With flavour 0 no index matches and each flag must be 0.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(flags[i], i + 1 == c.flavour ? 1 : 0) << "writer_flavour_" << i + 1;
    }
}

// OP-Atom and an MPEG clip are set as for flavour 8, but no pack is pushed. Without one there is
// no KAG size to compare with 1, so the flavour must stay off and the read must still succeed.
TEST_F(StructuralSets, WriterFlavourNeedsAPartitionPackForKagSize) {
    file->containers.ec_mpeg_es_video_clip = true;
    fx.inst().operational_pattern = op_atom;
    local_set s(keys::identification);
    s.add_ul(0x3c05, uid(1));
    ASSERT_EQ(read({s}), result::ok);
    EXPECT_EQ(store().writer_flavours.writer_flavour_8, 0);
}

// ---- Essence Container Data ------------------------------------------------------------

local_set essence_container_data(std::optional<uint32_t> body_sid) {
    local_set s(keys::essence_container_data);
    s.add_ul(0x3c0a, uid(0x10)).add(0x2701, umid_bytes(0x40)).add_u32(0x3f06, 2);
    // With nullopt the BodySID item is left out altogether, which is a different input from an
    // item holding 0.
    if (body_sid) s.add_u32(0x3f07, *body_sid);
    return s;
}

TEST_F(StructuralSets, EssenceContainerDataFillsItsRecordAndRegistersItsBody) {
    // Each set gets its own record, but a BodySID is registered as a body only once: 5, 5 and 6
    // give three records and two bodies.
    ASSERT_EQ(read({essence_container_data(5), essence_container_data(5), essence_container_data(6)}), result::ok);
    ASSERT_TRUE(store().essence_container_data);
    ASSERT_EQ(store().essence_container_data->items.size(), 3u);
    const essence_container_data_record& d = *store().essence_container_data->items[0];
    EXPECT_EQ(as_ul(d.instance_uid), uid(0x10));
    EXPECT_EQ(d.body_sid, 5u);
    EXPECT_EQ(d.index_sid, 2u);
    EXPECT_EQ(as_bytes(d.linked_package_uid), umid_bytes(0x40));
    // The read stores only the linked package's UMID. The pointer to the package record is still
    // unset at this point.
    EXPECT_EQ(d.file_package, nullptr);
    ASSERT_EQ(file->bodies->items.size(), 2u);
    EXPECT_EQ(file->bodies->items[0]->body_sid, 5u);
    EXPECT_EQ(file->bodies->items[1]->body_sid, 6u);
}

TEST_F(StructuralSets, EssenceContainerDataWithoutBodySidTakesTheBodyAtItsPlace) {
    // The body is registered before the metadata is read. The only record, at index 0, then takes
    // SID 7 from the body at index 0, and no second body is added.
    ASSERT_EQ(add_body(fx.inst(), *file, 7), result::ok);
    ASSERT_EQ(read({essence_container_data(std::nullopt)}), result::ok);
    EXPECT_EQ(store().essence_container_data->items[0]->body_sid, 7u);
    EXPECT_EQ(file->bodies->items.size(), 1u);
}

TEST_F(StructuralSets, EssenceContainerDataWithoutBodySidStaysZeroWhenBodiesDiffer) {
    ASSERT_EQ(add_body(fx.inst(), *file, 7), result::ok);
    ASSERT_EQ(add_body(fx.inst(), *file, 8), result::ok);
    ASSERT_EQ(read({essence_container_data(std::nullopt)}), result::ok);
    // Here index 0 would offer body 7, but body 8 has a different SID, so the record keeps 0
    // instead of taking one of them. Code using body_sid must therefore cope with 0.
    EXPECT_EQ(store().essence_container_data->items[0]->body_sid, 0u);
}

// ---- Packages ------------------------------------------------------------------------------

local_set package(const ul& key) {
    // Holds only the items common to both package kinds. The descriptor reference, 0x4701, is
    // added by the test that needs it, so the material package can show what a missing one looks
    // like.
    local_set s(key);
    s.add_ul(0x3c0a, uid(0x10))
        .add(0x4401, umid_bytes(0x40))
        .add_utf16(0x4402, u"Pkg")
        .add_batch(0x4403, {uid(0x50), uid(0x51), uid(0x52)})
        .add(0x4404, u64_bytes(0));  // PackageModifiedDate: skipped
    return s;
}

TEST_F(StructuralSets, PackagesFillTheirRecordsAndLists) {
    local_set source = package(keys::source_package);
    source.add_ul(0x4701, uid(0x60));
    ASSERT_EQ(read({package(keys::material_package), source}), result::ok);
    // The set's key alone decides which list a package joins, and is_file_package records the same
    // choice in the record.
    ASSERT_TRUE(store().material_packages && store().file_packages);
    ASSERT_EQ(store().material_packages->items.size(), 1u);
    ASSERT_EQ(store().file_packages->items.size(), 1u);

    const package_record& m = *store().material_packages->items[0];
    EXPECT_EQ(m.is_file_package, 0u);
    EXPECT_EQ(as_ul(m.instance_uid), uid(0x10));
    EXPECT_EQ(as_bytes(m.package_uid), umid_bytes(0x40));
    EXPECT_EQ(as_bytes(m.name), utf16be(u"Pkg"));
    EXPECT_EQ(as_ul(m.descriptor_uid), ul{});
    EXPECT_EQ(m.track_uids.count, 3u);
    EXPECT_EQ(as_uls(m.track_uids), (std::vector<ul>{uid(0x50), uid(0x51), uid(0x52)}));
    // Child tracks and the descriptor are still empty after the read: a set gives only UIDs, and
    // the records they refer to may come later in the file.
    EXPECT_FALSE(m.child_tracks);
    EXPECT_FALSE(m.descriptor);

    const package_record& f = *store().file_packages->items[0];
    EXPECT_EQ(f.is_file_package, 1u);
    EXPECT_EQ(as_ul(f.descriptor_uid), uid(0x60));
    EXPECT_EQ(f.track_uids.count, 3u);
}

TEST_F(StructuralSets, HugeBatchCountIsLimitedToTheItem) {
    local_set s(keys::material_package);
    // The count and item size take 8 of the 20 bytes, leaving 12, too few for one 16-byte UID, so
    // the claimed four billion become 0. The InstanceUID after it shows that the 12 bytes were
    // skipped.
    s.add(0x4403, writer().u32(4000000000u).u32(16).raw(bytes(12, 0xee)).data())  // a 20-byte item
        .add_ul(0x3c0a, uid(0x10));
    local_set seq(keys::sequence);
    // This item has 28 bytes: after the 8-byte batch header 20 remain, which is one whole UID and
    // 4 bytes over, so the count becomes 1. It must be the limited number, not the claimed one,
    // that drives both loop and stored count.
    seq.add(0x1001, writer().u32(4000000000u).u32(16).label(uid(0x70)).raw(bytes(4, 0xee)).data());
    ASSERT_EQ(read({s, seq}), result::ok);
    const package_record& p = *store().material_packages->items[0];
    EXPECT_EQ(p.track_uids.count, 0u);
    EXPECT_EQ(as_uls(p.track_uids), std::vector<ul>{});
    EXPECT_EQ(as_ul(p.instance_uid), uid(0x10));
    const sequence_record& q = *store().sequences->items[0];
    EXPECT_EQ(q.component_uids.count, 1u);
    EXPECT_EQ(as_uls(q.component_uids), (std::vector<ul>{uid(0x70)}));
}

TEST_F(StructuralSets, ItemLongerThanItsSetEndsOnlyThatSet) {
    local_set damaged(keys::material_package);
    // The second item claims 200 bytes, but only 38 are left in the set: its 32-byte UMID and the
    // 6-byte name item. Parsing stops there with result ok, keeping the InstanceUID already read,
    // and the name is not picked up.
    damaged.add_ul(0x3c0a, uid(0x10)).add_with_declared_length(0x4401, umid_bytes(0x40), 200).add_utf16(0x4402, u"X");
    local_set next(keys::source_package);
    next.add_ul(0x3c0a, uid(0x20));
    ASSERT_EQ(read({damaged, next}), result::ok);
    const package_record& m = *store().material_packages->items[0];
    EXPECT_EQ(as_ul(m.instance_uid), uid(0x10));
    EXPECT_EQ(as_bytes(m.package_uid), bytes(32, 0));
    EXPECT_FALSE(m.name.bytes);
    // The next set is still found because the outer KLV length, not the damaged item length, says
    // where it starts.
    EXPECT_EQ(as_ul(store().file_packages->items[0]->instance_uid), uid(0x20));
}

TEST_F(StructuralSets, EmptySetStillListsItsRecord) {
    // With no items at all, the record can only come from the key, so a listed record may have all
    // its fields at zero or null.
    ASSERT_EQ(read({local_set(keys::source_clip), local_set(keys::filler)}), result::ok);
    EXPECT_EQ(store().source_clips->items.size(), 1u);
    EXPECT_EQ(store().fillers->items.size(), 1u);
}

// ---- Tracks ----------------------------------------------------------------------------------

struct track_case {
    ul key;
    // 0 for a timeline track, 1 for a static track and 2 for an event track.
    uint32_t track_kind;
};

TEST_F(StructuralSets, TracksFillEveryFieldAndKeepTheirKind) {
    // All three kinds share one list and one record type and accept the same tags here; only
    // track_kind tells them apart.
    const track_case cases[] = {{keys::timeline_track, 0}, {keys::static_track, 1}, {keys::event_track, 2}};
    for (const track_case& c : cases) {
        SCOPED_TRACE(c.track_kind);
        // Gives each case a fresh track list, so that the size is 1 and items[0] is this case's
        // track.
        SetUp();
        local_set s(c.key);
        s.add_ul(0x3c0a, uid(0x10))
            .add_u32(0x4801, 3)
            .add_u32(0x4804, 0x15010501)
            .add_utf16(0x4802, u"V1")
            .add_rational(0x4b01, {30000, 1001})
            .add_u64(0x4b02, uint64_t(-2))
            .add_ul(0x4803, uid(0x20));
        ASSERT_EQ(read({s}), result::ok);
        ASSERT_EQ(store().tracks->items.size(), 1u);
        const track_record& t = *store().tracks->items[0];
        EXPECT_EQ(t.track_kind, c.track_kind);
        EXPECT_EQ(as_ul(t.instance_uid), uid(0x10));
        EXPECT_EQ(t.track_id, 3u);
        EXPECT_EQ(t.track_number, 0x15010501u);
        EXPECT_EQ(as_bytes(t.name), utf16be(u"V1"));
        EXPECT_EQ(t.edit_rate.numerator, 30000);
        EXPECT_EQ(t.edit_rate.denominator, 1001);
        // Written as the unsigned bit pattern of -2, so this also checks that the origin is stored
        // as a signed value.
        EXPECT_EQ(t.origin, -2);
        EXPECT_EQ(as_ul(t.sequence_uid), uid(0x20));
        EXPECT_EQ(t.parent_package, nullptr);
        EXPECT_EQ(t.sequence, nullptr);
        EXPECT_EQ(t.has_dm_segments, 0);
    }
}

TEST_F(StructuralSets, ShortEditRateKeepsItsNumerator) {
    local_set s(keys::timeline_track);
    // A rational takes 8 bytes, but this item has 4. The numerator is read and the denominator
    // stays 0, so code that divides by it must check first. The TrackID after it shows that
    // reading went on at the right place.
    s.add_u32(0x4b01, 25).add_u32(0x4801, 9);
    ASSERT_EQ(read({s}), result::ok);
    const track_record& t = *store().tracks->items[0];
    EXPECT_EQ(t.edit_rate.numerator, 25);
    EXPECT_EQ(t.edit_rate.denominator, 0);
    EXPECT_EQ(t.track_id, 9u);
}

TEST_F(StructuralSets, EventTrackIgnoresEventEditRateAndOrigin) {
    local_set s(keys::event_track);
    // Tags 0x4901 and 0x4902 do not feed edit_rate and origin; those are filled from 0x4b01 and
    // 0x4b02, on event tracks too. An event track with just these items therefore has a rate of
    // 0/0.
    s.add_rational(0x4901, {25, 1}).add_u64(0x4902, 7).add_u32(0x4801, 4);
    ASSERT_EQ(read({s}), result::ok);
    const track_record& t = *store().tracks->items[0];
    EXPECT_EQ(t.track_kind, 2u);
    EXPECT_EQ(t.edit_rate.numerator, 0);
    EXPECT_EQ(t.edit_rate.denominator, 0);
    EXPECT_EQ(t.origin, 0);
    EXPECT_EQ(t.track_id, 4u);
}

// ---- Sequences and components --------------------------------------------------------------------

TEST_F(StructuralSets, SequenceFillsEveryField) {
    local_set s(keys::sequence);
    s.add_ul(0x3c0a, uid(0x10))
        .add_ul(0x0201, uid(0x20))
        .add_u64(0x0202, 250)
        .add_batch(0x1001, {uid(0x30), uid(0x31)});
    ASSERT_EQ(read({s}), result::ok);
    const sequence_record& q = *store().sequences->items[0];
    EXPECT_EQ(as_ul(q.instance_uid), uid(0x10));
    EXPECT_EQ(as_ul(q.data_definition), uid(0x20));
    EXPECT_EQ(q.duration, 250);
    EXPECT_EQ(q.component_uids.count, 2u);
    EXPECT_EQ(as_uls(q.component_uids), (std::vector<ul>{uid(0x30), uid(0x31)}));
    EXPECT_EQ(q.parent_track, nullptr);
    EXPECT_FALSE(q.components);
    EXPECT_EQ(q.dm_segment_count, 0u);
}

TEST_F(StructuralSets, RepeatedStructuralComponentsReplaceTheList) {
    local_set s(keys::sequence);
    // Within one Sequence set the last batch wins: the list drops to one UID and matches its
    // count. Preface batches behave differently, as a second Preface appends to the lists already
    // there.
    s.add_batch(0x1001, {uid(0x30), uid(0x31)}).add_batch(0x1001, {uid(0x40)});
    ASSERT_EQ(read({s}), result::ok);
    const sequence_record& q = *store().sequences->items[0];
    EXPECT_EQ(q.component_uids.count, 1u);
    EXPECT_EQ(as_uls(q.component_uids), (std::vector<ul>{uid(0x40)}));
}

TEST_F(StructuralSets, SourceClipFillsEveryField) {
    local_set s(keys::source_clip);
    s.add_ul(0x3c0a, uid(0x10))
        .add_ul(0x0201, uid(0x20))
        .add_u64(0x1201, 12)
        .add_u64(0x0202, uint64_t(-1))
        .add(0x1101, umid_bytes(0x40))
        .add_u32(0x1102, 2);
    ASSERT_EQ(read({s}), result::ok);
    const source_clip_record& c = *store().source_clips->items[0];
    EXPECT_EQ(as_ul(c.instance_uid), uid(0x10));
    EXPECT_EQ(as_ul(c.data_definition), uid(0x20));
    EXPECT_EQ(c.start_position, 12);
    EXPECT_EQ(c.duration, -1);
    EXPECT_EQ(as_bytes(c.source_package_id), umid_bytes(0x40));
    EXPECT_EQ(c.source_track_id, 2u);
    EXPECT_EQ(c.parent_sequence, nullptr);
    EXPECT_EQ(c.source_package, nullptr);
}

TEST_F(StructuralSets, FillerFillsEveryField) {
    local_set s(keys::filler);
    s.add_ul(0x3c0a, uid(0x10)).add_ul(0x0201, uid(0x20)).add_u64(0x0202, 5);
    ASSERT_EQ(read({s}), result::ok);
    const filler_record& f = *store().fillers->items[0];
    EXPECT_EQ(as_ul(f.instance_uid), uid(0x10));
    EXPECT_EQ(as_ul(f.data_definition), uid(0x20));
    EXPECT_EQ(f.duration, 5);
    EXPECT_EQ(f.parent_sequence, nullptr);
}

// Only the start varies, which lets the tests tell several components apart by start_timecode.
local_set timecode(uint64_t start) {
    local_set s(keys::timecode_component);
    s.add_ul(0x3c0a, uid(0x10))
        .add_ul(0x0201, uid(0x20))
        .add_u64(0x0202, 100)
        .add_u16(0x1502, 30)
        .add_u64(0x1501, start)
        .add_u8(0x1503, 1);
    return s;
}

TEST_F(StructuralSets, TimecodeComponentFillsEveryField) {
    // 108000 is 30 x 3600 frames. It is also above 65535, so a start value cut to 16 bits would be
    // noticed.
    ASSERT_EQ(read({timecode(108000)}), result::ok);
    const timecode_component_record& t = *store().timecode_components->items[0];
    EXPECT_EQ(as_ul(t.instance_uid), uid(0x10));
    EXPECT_EQ(as_ul(t.data_definition), uid(0x20));
    EXPECT_EQ(t.duration, 100);
    EXPECT_EQ(t.rounded_timecode_base, 30);
    EXPECT_EQ(t.start_timecode, 108000);
    EXPECT_EQ(t.drop_frame, 1);
    EXPECT_EQ(t.parent_sequence, nullptr);
    EXPECT_EQ(store().first_timecode_component, &t);  // no package read yet
}

TEST_F(StructuralSets, FirstTimecodeComponentFollowsAMaterialPackage) {
    // The latest package read decides. Timecode 1 follows a source package and does not count, 2
    // follows the material package and is taken, 3 comes when the first is already set, and 4
    // follows a source package again.
    ASSERT_EQ(read({local_set(keys::source_package), timecode(1), local_set(keys::material_package), timecode(2),
                    timecode(3), local_set(keys::source_package), timecode(4)}),
              result::ok);
    ASSERT_EQ(store().timecode_components->items.size(), 4u);
    ASSERT_NE(store().first_timecode_component, nullptr);
    EXPECT_EQ(store().first_timecode_component->start_timecode, 2);
}

TEST_F(StructuralSets, TimecodeAfterSourcePackageIsNotTheFirst) {
    ASSERT_EQ(read({local_set(keys::source_package), timecode(1)}), result::ok);
    // The pointer stays null although a component was read and listed, so users of
    // first_timecode_component must check it.
    EXPECT_EQ(store().first_timecode_component, nullptr);
}

// ---- Allocation failures --------------------------------------------------------------------------

struct allocation_case {
    std::string message;
    local_set set;
    unsigned long fail_at;  // counted from the set's parser
    // Not the same for all strings: a failed package name sets the reader's flag, while a failed
    // track name or Identification string does not.
    bool sets_read_error;
};

TEST_F(StructuralSets, AllocationFailuresAreReported) {
    // Record sizes depend on the platform, so the expected messages are built from sizeof instead
    // of fixed numbers.
    auto size = [](std::size_t n) { return std::to_string(n); };
    // For sets kept in lists, allocation 1 is the list, 2 the record and 3 the first item's data.
    // Preface and Identification fields sit directly in the store, so their first allocation is
    // already the batch list or string. String sizes are in bytes: "Acme" is 4 x 2 = 8. An extra
    // allocation in a parser shifts these numbers.
    const std::vector<allocation_case> cases = {
        {"demux_mxf - Unable to allocate vector for preface pack Identifications",
         local_set(keys::preface).add_batch(0x3b06, {uid(1)}), 1, true},
        {"demux_mxf - Unable to allocate vector for preface pack EssenceContainers",
         local_set(keys::preface).add_batch(0x3b0a, {uid(1)}), 1, true},
        {"demux_mxf - Unable to allocate vector for preface pack DMSchemes",
         local_set(keys::preface).add_batch(0x3b0b, {uid(1)}), 1, true},
        {"demux_mxf - Unable to allocate vector for preface pack Application Schemes",
         local_set(keys::preface).add_batch(application_schemes_tag, {uid(1)}), 1, true},
        {"demux_mxf - Unable to allocate vector for preface pack Application PlugIn Batch",
         local_set(keys::preface).add_batch(plugin_batch_tag, {uid(1)}), 1, true},
        {"demux_mxf - Unable to allocate 8 bytes for company name",
         local_set(keys::identification).add_utf16(0x3c01, u"Acme"), 1, false},
        {"demux_mxf - Unable to allocate 6 bytes for product name",
         local_set(keys::identification).add_utf16(0x3c02, u"Mux"), 1, false},
        {"demux_mxf - Unable to allocate 2 bytes for version string",
         local_set(keys::identification).add_utf16(0x3c04, u"1"), 1, false},
        {"demux_mxf - Unable to allocate vector for essence container data info",
         local_set(keys::essence_container_data), 1, true},
        {"demux_mxf - Unable to allocate " + size(sizeof(essence_container_data_record)) +
             " bytes for essence container data info",
         local_set(keys::essence_container_data), 2, true},
        {"demux_mxf - Unable to allocate vector for material packages", local_set(keys::material_package), 1, true},
        {"demux_mxf - Unable to allocate vector for file packages", local_set(keys::source_package), 1, true},
        {"demux_mxf - Unable to allocate " + size(sizeof(package_record)) + " bytes for package set info",
         local_set(keys::source_package), 2, true},
        {"demux_mxf - Unable to allocate 4 bytes for name package",
         local_set(keys::material_package).add_utf16(0x4402, u"MP"), 3, true},
        {"demux_mxf - Unable to allocate vector for track uid's",
         local_set(keys::source_package).add_batch(0x4403, {uid(1)}), 3, true},
        {"demux_mxf - Unable to allocate vector for track set info", local_set(keys::static_track), 1, true},
        {"demux_mxf - Unable to allocate " + size(sizeof(track_record)) + " bytes for track set info",
         local_set(keys::timeline_track), 2, true},
        {"demux_mxf - Unable to allocate 4 bytes for Track Name", local_set(keys::event_track).add_utf16(0x4802, u"A1"),
         3, false},
        {"demux_mxf - Unable to allocate vector for sequences", local_set(keys::sequence), 1, true},
        {"demux_mxf - Unable to allocate " + size(sizeof(sequence_record)) + " bytes for sequence set info",
         local_set(keys::sequence), 2, true},
        {"demux_mxf - Unable to allocate vector for structural components",
         local_set(keys::sequence).add_batch(0x1001, {uid(1)}), 3, true},
        {"demux_mxf - Unable to allocate vector for source clips", local_set(keys::source_clip), 1, true},
        {"demux_mxf - Unable to allocate " + size(sizeof(source_clip_record)) + " bytes for source clip set info",
         local_set(keys::source_clip), 2, true},
        {"demux_mxf - Unable to allocate vector for source clip fillers", local_set(keys::filler), 1, true},
        {"Unable to allocate " + size(sizeof(filler_record)) + " bytes for source clip filler", local_set(keys::filler),
         2, true},
        {"demux_mxf - Unable to allocate vector for timecode component info", local_set(keys::timecode_component), 1,
         true},
        {"demux_mxf - Unable to allocate " + size(sizeof(timecode_component_record)) +
             " bytes for timecode component info",
         local_set(keys::timecode_component), 2, true},
    };
    for (const allocation_case& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        // Messages belong to fx and outlive SetUp, so the error of the case before has to be
        // removed by hand.
        fx.messages.clear();
        // The two dynamic-tag cases would otherwise skip their items and allocate nothing, so the
        // armed failure would not fire. It comes after SetUp, which discards the previous primer.
        set_primer({{application_schemes_tag, application_schemes_ul}, {plugin_batch_tag, plugin_batch_ul}});
        EXPECT_EQ(read({c.set}, c.fail_at), result::failure);
        // Compares the whole list, so the text must match exactly and the failure must be reported
        // once, not again by a caller on the way out.
        EXPECT_EQ(fx.messages.errors, std::vector<std::string>{c.message});
        EXPECT_EQ(read_error, c.sets_read_error ? 1u : 0u);
    }
}

}  // namespace
}  // namespace mxf::test
