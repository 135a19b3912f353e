// The essence descriptor and sub-descriptor set parsers, each set built
// item by item with the fixture writer and read from a file.
#include "metadata/descriptor_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "klv/klv.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "support/library_fixture.h"
#include "support/mxf_writer.h"

namespace mxf {
namespace {

namespace keys = test::keys;
using test::bytes;
using test::local_set;

// ---- Bytes as the file writes them -----------------------------------------------

bytes be(uint64_t v, std::size_t width) {
    // Big-endian, filled from the last byte backwards: be(0x3c0a, 2) puts 0x0a at index 1, then
    // 0x3c at index 0. The width must not exceed 8, or the shift would reach the full size of `v`.
    bytes out(width);
    for (std::size_t i = 0; i < width; ++i) out[width - 1 - i] = uint8_t(v >> (8 * i));
    return out;
}

// Turns a parsed field back into file bytes, so one byte comparison serves every field type. A
// signed field goes through its unsigned twin: an int8_t of -10 comes out as the single byte f6.
template <class F>
bytes as_file(const F& field) {
    if constexpr (std::is_integral_v<F>) {
        // The length comes from the field's own type, not from the table row. A record field of
        // another size than its item therefore shows up as a mismatch in length.
        return be(uint64_t(std::make_unsigned_t<F>(field)), sizeof(F));
    } else if constexpr (std::is_same_v<F, rational>) {
        bytes out = be(uint32_t(field.numerator), 4);
        bytes den = be(uint32_t(field.denominator), 4);
        out.insert(out.end(), den.begin(), den.end());
        return out;
    } else if constexpr (std::is_same_v<F, mxf_ul>) {
        return bytes(field.bytes, field.bytes + 16);
    } else {
        // Any field type without a branch above stops the build here, so a new type needs its file
        // form written before it can stand in a table.
        static_assert(std::is_same_v<F, uint8_t[16]>);
        return bytes(field, field + 16);
    }
}

mxf_ul to_ul(const test::ul& l) {
    mxf_ul out{};
    for (int i = 0; i < 16; ++i) out.bytes[i] = l[i];
    return out;
}

// A value no other row of a test shares: the row's number, then a ramp.
bytes value_for(std::size_t row, std::size_t width) {
    // Row 0 at width 4 gives 01 a1 a2 a3. The first byte is nonzero for rows below 255, so a
    // filled field can't be mistaken for a zeroed one. Bytes after the first depend on their
    // position alone, which makes a shorter value of a row the beginning of a longer one.
    bytes out(width);
    for (std::size_t k = 0; k < width; ++k) out[k] = uint8_t(k == 0 ? row + 1 : 0xa0 + k);
    return out;
}

// Comparing hex text instead of the byte vectors keeps a failure readable and also shows a
// difference in length.
#define EXPECT_BYTES(actual, expected) EXPECT_EQ(test::hex_string(actual), test::hex_string(expected))

// ---- The items of each kind, independently of the parser's tables ----------------

// How a field takes an item shorter than its width: scalars become 0, a
// rational keeps the numerator it could read, 16-byte fields keep their value.
enum class width_rule { scalar, rational, whole };

// One row of an item table: the tag and width to write, and a function that reads the field back
// out of a parsed record of type R. `read` is a plain function pointer, so the lambdas that fill
// it can't capture anything.
template <class R>
struct field_case {
    const char* name;
    uint16_t tag;
    std::size_t width;
    // Consulted by the short item test alone; an item of full width behaves the same under each
    // rule.
    width_rule rule;
    bytes (*read)(const R&);
};

// Expects a type named R in the scope where it is used: the template parameter in the table
// functions, and the `using R = record` alias in the kinds that add rows of their own. The field
// name becomes both the label in failures and the member that is read.
#define FIELD(field, tag, width, rule)                                                    \
    field_case<R> {                                                                       \
#field, tag, width, width_rule::rule, [](const R& r) { return as_file(r.field); } \
    }

// Joins two tables with the left one first. That order matters: tests address rows by index, and a
// row's index also decides the value written for it.
template <class R>
std::vector<field_case<R>> operator+(std::vector<field_case<R>> a, const std::vector<field_case<R>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rows shared by all the kinds below and placed first in each of their tables. Tests that use
// cases[0] to cases[2] therefore get instance_uid, generation_uid and linked_track_id, whatever
// the kind.
template <class R>
std::vector<field_case<R>> head_cases() {
    return {
        FIELD(instance_uid, 0x3c0a, 16, whole),
        FIELD(generation_uid, 0x0102, 16, whole),
        FIELD(linked_track_id, 0x3006, 4, scalar),
        FIELD(sample_rate, 0x3001, 8, rational),
        FIELD(container_duration, 0x3002, 8, scalar),
        FIELD(essence_container, 0x3004, 16, whole),
        FIELD(codec, 0x3005, 16, whole),
    };
}

template <class R>
std::vector<field_case<R>> picture_cases() {
    // video_line_map stands here with the `whole` rule because the parser keeps it as sixteen raw
    // bytes, like a label, without decoding the numbers in it.
    return head_cases<R>() + std::vector<field_case<R>>{
                                 FIELD(signal_standard, 0x3215, 1, scalar),
                                 FIELD(frame_layout, 0x320c, 1, scalar),
                                 FIELD(stored_width, 0x3203, 4, scalar),
                                 FIELD(stored_height, 0x3202, 4, scalar),
                                 FIELD(stored_f2_offset, 0x3216, 4, scalar),
                                 FIELD(sampled_width, 0x3205, 4, scalar),
                                 FIELD(sampled_height, 0x3204, 4, scalar),
                                 FIELD(sampled_x_offset, 0x3206, 4, scalar),
                                 FIELD(sampled_y_offset, 0x3207, 4, scalar),
                                 FIELD(display_width, 0x3209, 4, scalar),
                                 FIELD(display_height, 0x3208, 4, scalar),
                                 FIELD(display_x_offset, 0x320a, 4, scalar),
                                 FIELD(display_y_offset, 0x320b, 4, scalar),
                                 FIELD(display_f2_offset, 0x3217, 4, scalar),
                                 FIELD(aspect_ratio, 0x320e, 8, rational),
                                 FIELD(active_format_descriptor, 0x3218, 1, scalar),
                                 FIELD(video_line_map, 0x320d, 16, whole),
                                 FIELD(alpha_transparency, 0x320f, 1, scalar),
                                 FIELD(transfer_characteristic, 0x3210, 16, whole),
                                 FIELD(image_alignment_offset, 0x3211, 4, scalar),
                                 FIELD(image_start_offset, 0x3213, 4, scalar),
                                 FIELD(image_end_offset, 0x3214, 4, scalar),
                                 FIELD(field_dominance, 0x3212, 1, scalar),
                                 FIELD(picture_essence_coding, 0x3201, 16, whole),
                                 FIELD(coding_equations, 0x321a, 16, whole),
                                 FIELD(colour_primaries, 0x3219, 16, whole),
                             };
}

// The generic sound descriptor stops at these rows; wave adds to them, and AES3 adds to wave. A
// row added here is thus expected of all three parsers.
template <class R>
std::vector<field_case<R>> sound_cases() {
    return head_cases<R>() + std::vector<field_case<R>>{
                                 FIELD(audio_sampling_rate, 0x3d03, 8, rational),
                                 FIELD(locked, 0x3d02, 1, scalar),
                                 FIELD(audio_reference_level, 0x3d04, 1, scalar),
                                 FIELD(electro_spatial_formulation, 0x3d05, 1, scalar),
                                 FIELD(channel_count, 0x3d07, 4, scalar),
                                 FIELD(quantization_bits, 0x3d01, 4, scalar),
                                 FIELD(dial_norm, 0x3d0c, 1, scalar),
                                 FIELD(sound_essence_coding, 0x3d06, 16, whole),
                             };
}

// These tags belong to wave and AES3 sets. The generic sound parser has no field for 0x3d0a, and a
// later test gives it that item to skip.
template <class R>
std::vector<field_case<R>> wave_cases() {
    return sound_cases<R>() + std::vector<field_case<R>>{
                                  FIELD(block_align, 0x3d0a, 2, scalar),
                                  FIELD(sequence_offset, 0x3d0b, 1, scalar),
                                  FIELD(average_bytes_per_second, 0x3d09, 4, scalar),
                              };
}

// A kind is what the typed tests know of a descriptor: its record type, set key, list in the store
// and item table. Another kind needs the same four members and an entry in descriptor_kinds.
struct generic_picture_kind {
    using record = picture_descriptor_record;
    static constexpr test::ul key = keys::generic_picture_descriptor;
    // Returns the store's owning pointer itself, not the list behind it, so a test can first check
    // that the parser created the list.
    static auto& list(descriptor_store& s) { return s.generic_picture_descriptors; }
    static std::vector<field_case<record>> cases() { return picture_cases<record>(); }
};

struct cdci_kind {
    using record = cdci_descriptor_record;
    using R = record;
    static constexpr test::ul key = keys::cdci_descriptor;
    static auto& list(descriptor_store& s) { return s.cdci_descriptors; }
    static std::vector<field_case<R>> cases() {
        // With 7 head rows, 26 picture rows and 10 of its own this is the longest table, at 43
        // rows. Row numbers thus stay far below the point where the first byte of value_for would
        // wrap.
        return picture_cases<R>() +
               std::vector<field_case<R>>{
                   FIELD(component_depth, 0x3301, 4, scalar),       FIELD(horizontal_subsampling, 0x3302, 4, scalar),
                   FIELD(vertical_subsampling, 0x3308, 4, scalar),  FIELD(colour_siting, 0x3303, 1, scalar),
                   FIELD(reversed_byte_order, 0x330b, 1, scalar),   FIELD(padding_bits, 0x3307, 2, scalar),
                   FIELD(alpha_sample_depth, 0x3309, 4, scalar),    FIELD(black_reference_level, 0x3304, 4, scalar),
                   FIELD(white_reference_level, 0x3305, 4, scalar), FIELD(colour_range, 0x3306, 4, scalar),
               };
    }
};

struct rgba_kind {
    using record = rgba_descriptor_record;
    using R = record;
    static constexpr test::ul key = keys::rgba_descriptor;
    static auto& list(descriptor_store& s) { return s.rgba_descriptors; }
    static std::vector<field_case<R>> cases() {
        return picture_cases<R>() +
               std::vector<field_case<R>>{
                   FIELD(component_max_ref, 0x3406, 4, scalar),  FIELD(component_min_ref, 0x3407, 4, scalar),
                   FIELD(alpha_max_ref, 0x3408, 4, scalar),      FIELD(alpha_min_ref, 0x3409, 4, scalar),
                   FIELD(scanning_direction, 0x3405, 1, scalar),
               };
    }
};

struct mpeg_kind {
    using record = mpeg_descriptor_record;
    static constexpr test::ul key = keys::mpeg_video_descriptor;
    static auto& list(descriptor_store& s) { return s.mpeg_descriptors; }
    // An MPEG set has the same fields as a generic picture set here. What sets the two parsers
    // apart is the colour mark, which has its own test.
    static std::vector<field_case<record>> cases() { return picture_cases<record>(); }
};

struct generic_sound_kind {
    using record = sound_descriptor_record;
    static constexpr test::ul key = keys::generic_sound_descriptor;
    static auto& list(descriptor_store& s) { return s.generic_sound_descriptors; }
    static std::vector<field_case<record>> cases() { return sound_cases<record>(); }
};

struct wave_kind {
    using record = wave_descriptor_record;
    static constexpr test::ul key = keys::wave_descriptor;
    static auto& list(descriptor_store& s) { return s.wave_descriptors; }
    static std::vector<field_case<record>> cases() { return wave_cases<record>(); }
};

struct aes3_kind {
    using record = aes3_descriptor_record;
    using R = record;
    static constexpr test::ul key = keys::aes3_descriptor;
    static auto& list(descriptor_store& s) { return s.aes3_descriptors; }
    static std::vector<field_case<R>> cases() {
        return wave_cases<R>() + std::vector<field_case<R>>{
                                     FIELD(emphasis, 0x3d0d, 1, scalar),
                                     FIELD(block_start_offset, 0x3d0f, 2, scalar),
                                     FIELD(auxiliary_bits_mode, 0x3d08, 1, scalar),
                                 };
    }
};

// VBI and ANC sets share one record type and one table, so only the key and the store member vary.
// Key is a reference parameter and must name an object with static storage; List is a pointer to
// the member that holds the list.
template <const test::ul& Key, owned<record_list<data_descriptor_record>> descriptor_store::*List>
struct data_kind {
    using record = data_descriptor_record;
    using R = record;
    static constexpr test::ul key = Key;
    static auto& list(descriptor_store& s) { return s.*List; }
    static std::vector<field_case<R>> cases() {
        return head_cases<R>() + std::vector<field_case<R>>{FIELD(data_essence_coding, 0x3e01, 16, whole)};
    }
};
using vbi_kind = data_kind<keys::vbi_descriptor, &descriptor_store::vbi_descriptors>;
using anc_kind = data_kind<keys::anc_descriptor, &descriptor_store::anc_descriptors>;

// ---- Reading a set -------------------------------------------------------------------

class descriptor_sets_test : public ::testing::Test {
protected:
    // The metadata and the file structure are allocated by member initialisers, which can't report
    // a failure, so it is checked here. The file structure gets a plain pointer to the metadata,
    // which the fixture goes on owning.
    void SetUp() override {
        ASSERT_TRUE(metadata && file);
        file->metadata = metadata.get();
    }

    // Replaces the whole primer, and must run before the read that should see it. Entries keep
    // their order and may repeat a tag, which the lookup tests depend on: some items take any
    // matching entry, others the first one of the tag.
    void set_primer(const std::vector<std::pair<uint16_t, test::ul>>& entries) {
        metadata->primer = make_array<primer_entry>(fx.inst(), entries.size());
        ASSERT_TRUE(metadata->primer);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            metadata->primer[i].local_tag = entries[i].first;
            metadata->primer[i].ul = to_ul(entries[i].second);
        }
        metadata->primer_count = uint32_t(entries.size());
        // Two bytes of local tag and sixteen bytes of label make one entry.
        metadata->primer_item_length = 18;
    }

    // Reads the set from a file of its own; `fail_at` makes that allocation
    // of the parser fail. Checks that the parser counted every byte it read.
    result read(const local_set& set, unsigned long fail_at = 0) {
        test::writer w;
        w.set(set);
        return read_value(w, fail_at);
    }

    // Header metadata never ends a file; the fill keeps the reader's
    // look-ahead off the end of the file.
    result read_value(test::writer& w, unsigned long fail_at = 0) {
        w.fill(32);
        file_reader& reader = fx.open_bytes(w.data());
        klv_key key{};
        EXPECT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
        // Starts as the full length of the value and is counted down by the parser through the
        // context. Afterwards it tells the test how much of the set was left unread.
        remaining = key.length;
        set_context ctx{fx.inst(), reader, *file, remaining};
        // Armed after the file is open and its key is read, so that allocation 1 is the first one
        // the parser makes itself. Arming it earlier would shift the count by whatever opening the
        // file allocates.
        if (fail_at) mxf::testing::fail_allocation(fail_at);
        result r = read_descriptor_set(ctx, key.kind);
        // Disarmed before the checks, so a failure the parser did not reach can't strike a later
        // allocation.
        mxf::testing::fail_allocation(0);
        if (check_position) {
            // The bytes counted as consumed must equal the distance the reader moved. For a
            // 24-byte value with 4 remaining, the reader has to stand 20 bytes past the start of
            // the value.
            EXPECT_EQ(logical_position(reader), key.value_offset + int64_t(key.length - remaining));
        }
        // The reader is local to this call, so its error is copied for tests that expect a
        // failure. A read that ends in ok must have left it at zero.
        read_error = reader.read_error;
        if (r == result::ok) {
            EXPECT_EQ(read_error, 0u);
        }
        return r;
    }

    descriptor_store& store() { return metadata->descriptors; }

    // Comes before `metadata` and `file` because their initialisers allocate through it. Members
    // are destroyed in reverse, so the library also outlives both.
    test::library_fixture fx;
    owned<header_metadata> metadata = make_record<header_metadata>(fx.inst());
    owned<file_structure> file = create_file_structure(fx.inst(), 0, "x");
    uint64_t remaining = 0;
    uint32_t read_error = 0;
    // Turned off by tests whose sets end in stray bytes: the parser takes those off `remaining`
    // without reading them, so count and position part ways.
    bool check_position = true;
};

// ---- The file descriptor family, kind by kind -------------------------------------

template <class Kind>
class descriptor_items_test : public descriptor_sets_test {
protected:
    using record = typename Kind::record;

    // A function that returns a value can't use the ASSERT macros, hence the EXPECTs. On an empty
    // list at(0) throws, and the test fails there instead of reading past the end.
    const record& only_record() {
        auto& list = Kind::list(store());
        EXPECT_TRUE(list);
        EXPECT_EQ(list->items.size(), 1u);
        return *list->items.at(0);
    }
};

using descriptor_kinds = ::testing::Types<generic_picture_kind, cdci_kind, rgba_kind, mpeg_kind, generic_sound_kind,
                                          wave_kind, aes3_kind, vbi_kind, anc_kind>;
// Each TYPED_TEST below runs once per kind in the list. Their fixture is a dependent base class,
// which is why the bodies reach its members through `this->`.
TYPED_TEST_SUITE(descriptor_items_test, descriptor_kinds);

TYPED_TEST(descriptor_items_test, every_item_fills_its_field) {
    auto cases = TypeParam::cases();
    local_set set(TypeParam::key);
    // All items go into one set with a different value per row, so two tags stored in each other's
    // fields would be noticed, as would one item overwriting another.
    for (std::size_t i = 0; i < cases.size(); ++i) set.add(cases[i].tag, value_for(i, cases[i].width));
    ASSERT_EQ(this->read(set), result::ok);
    EXPECT_EQ(this->remaining, 0u);
    const auto& record = this->only_record();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_BYTES(cases[i].read(record), value_for(i, cases[i].width)) << cases[i].name;
    }
    EXPECT_TRUE(this->fx.messages.errors.empty());
}

// A second, shorter item of the same tag: scalars become 0, a rational keeps
// its numerator, 16-byte fields keep the first item's value.
TYPED_TEST(descriptor_items_test, short_items_follow_the_width_rules) {
    auto cases = TypeParam::cases();
    local_set set(TypeParam::key);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The full item comes first so that the field holds something nonzero. A zero afterwards
        // then proves that the short item cleared it, rather than that nothing was stored. For
        // fields one byte wide the second item is empty.
        set.add(cases[i].tag, value_for(i, cases[i].width));
        // The offset of 100 keeps the second value apart from all the first ones: with at most 43
        // rows, first bytes run to 43 for the full items and from 101 to 143 for the short ones.
        set.add(cases[i].tag, value_for(i + 100, cases[i].width - 1));
    }
    ASSERT_EQ(this->read(set), result::ok);
    const auto& record = this->only_record();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Zero-filled, which is already the expectation for scalars; the two other rules replace
        // all or part of it.
        bytes expected(cases[i].width);
        if (cases[i].rule == width_rule::whole) expected = value_for(i, cases[i].width);
        if (cases[i].rule == width_rule::rational) {
            // A rational's short item has 7 bytes: four make the numerator, and the three left are
            // too few for a denominator, which becomes 0. sample_rate is row 3, so it ends up as
            // 68 a1 a2 a3 00 00 00 00.
            bytes numerator = value_for(i + 100, 4);
            std::copy(numerator.begin(), numerator.end(), expected.begin());
        }
        EXPECT_BYTES(cases[i].read(record), expected) << cases[i].name;
    }
}

TYPED_TEST(descriptor_items_test, a_damaged_item_ends_the_set) {
    auto cases = TypeParam::cases();
    local_set set(TypeParam::key);
    set.add(cases[0].tag, value_for(0, cases[0].width));
    // A declared length of 0xffff runs past the end of the set, so this item can't be stored. The
    // third item is well formed but lies behind it, and where it starts can no longer be told.
    set.add_with_declared_length(cases[1].tag, value_for(1, cases[1].width), 0xffff);
    set.add(cases[2].tag, value_for(2, cases[2].width));
    ASSERT_EQ(this->read(set), result::ok);
    // The damage is not an error: the read ends in ok with the rest of the value consumed. The
    // position check in read_value confirms that the reader really moved to the end of the set.
    EXPECT_EQ(this->remaining, 0u);
    const auto& record = this->only_record();
    EXPECT_BYTES(cases[0].read(record), value_for(0, cases[0].width));
    EXPECT_BYTES(cases[1].read(record), bytes(cases[1].width));
    EXPECT_BYTES(cases[2].read(record), bytes(cases[2].width));
}

TYPED_TEST(descriptor_items_test, sets_append_records_in_reading_order) {
    auto cases = TypeParam::cases();
    for (std::size_t n = 0; n < 3; ++n) {
        // Each read opens a new file but shares the fixture's metadata, so the records gather in
        // one list. The list is created by the first set and extended by the next two.
        ASSERT_EQ(this->read(local_set(TypeParam::key).add(cases[0].tag, value_for(n, cases[0].width))), result::ok);
    }
    auto& list = TypeParam::list(this->store());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) EXPECT_BYTES(cases[0].read(*list->items[n]), value_for(n, cases[0].width));
}

// An empty set still leaves its zeroed record.
TYPED_TEST(descriptor_items_test, an_empty_set_leaves_a_zeroed_record) {
    // The value has no bytes at all, yet the list and its record are created, so a descriptor in
    // the file is counted even when it says nothing.
    ASSERT_EQ(this->read(local_set(TypeParam::key)), result::ok);
    const auto& record = this->only_record();
    for (const auto& c : TypeParam::cases()) EXPECT_BYTES(c.read(record), bytes(c.width)) << c.name;
}

// ---- Picture specifics -------------------------------------------------------------

// CDCI, RGBA and MPEG sets note colour information as soon as they meet its
// tag, however short the item; the generic picture parser does not.
TEST_F(descriptor_sets_test, colour_items_mark_the_record_except_in_generic_picture) {
    struct row {
        test::ul key;
        uint16_t tag;
        uint8_t expected;
    };
    // The last row is the counter-check within CDCI: 0x3201 is also a 16-byte label cut short, but
    // not a colour item, so it must leave the mark at 0.
    const row rows[] = {
        {keys::cdci_descriptor, 0x3210, 1},
        {keys::cdci_descriptor, 0x3219, 1},
        {keys::cdci_descriptor, 0x321a, 1},
        {keys::rgba_descriptor, 0x3210, 1},
        {keys::rgba_descriptor, 0x3219, 1},
        {keys::rgba_descriptor, 0x321a, 1},
        {keys::mpeg_video_descriptor, 0x3210, 1},
        {keys::mpeg_video_descriptor, 0x3219, 1},
        {keys::mpeg_video_descriptor, 0x321a, 1},
        {keys::generic_picture_descriptor, 0x3210, 0},
        {keys::generic_picture_descriptor, 0x3219, 0},
        {keys::generic_picture_descriptor, 0x321a, 0},
        {keys::cdci_descriptor, 0x3201, 0},
    };
    for (const row& r : rows) {
        // Each row starts from an empty store. The choice of `picture` below takes the first list
        // that exists, so a list left from an earlier row would be examined instead of the new
        // one.
        metadata->descriptors = descriptor_store{};
        // Eight bytes are half a label. The mark is set on meeting the tag, while the label itself
        // stays zero because 16-byte fields ignore shorter items.
        ASSERT_EQ(read(local_set(r.key).add(r.tag, value_for(0, 8))), result::ok);
        const descriptor_store& s = store();
        // The records of the specific kinds convert to their common picture base, so one pointer
        // serves all rows. The generic list comes last, as what must exist when the three others
        // don't.
        const picture_descriptor_record* picture = s.cdci_descriptors   ? s.cdci_descriptors->items.at(0).get()
                                                   : s.rgba_descriptors ? s.rgba_descriptors->items.at(0).get()
                                                   : s.mpeg_descriptors
                                                       ? s.mpeg_descriptors->items.at(0).get()
                                                       : s.generic_picture_descriptors->items.at(0).get();
        SCOPED_TRACE(r.tag);
        EXPECT_EQ(picture->colour_info_present, r.expected);
        EXPECT_BYTES(as_file(picture->transfer_characteristic), bytes(16));
        EXPECT_BYTES(as_file(picture->colour_primaries), bytes(16));
        EXPECT_BYTES(as_file(picture->coding_equations), bytes(16));
    }
}

TEST_F(descriptor_sets_test, video_line_map_keeps_its_first_sixteen_bytes_raw) {
    struct row {
        const char* item;
        const char* expected;
    };
    // Items of 12, 16 and 20 bytes. The first is shorter than the field and leaves it zero, the
    // second fits exactly, and the third loses its last four bytes.
    const row rows[] = {
        {"00 00 00 01 00 00 00 04 00 00 00 15", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"00 00 00 02 00 00 00 04 00 00 00 15 00 00 01 50", "00 00 00 02 00 00 00 04 00 00 00 15 00 00 01 50"},
        {"00 00 00 03 00 00 00 04 00 00 00 15 00 00 01 50 00 00 02 00",
         "00 00 00 03 00 00 00 04 00 00 00 15 00 00 01 50"},
    };
    for (const row& r : rows) {
        metadata->descriptors = descriptor_store{};
        // stored_width follows the map to show that the walk resumes at the right place, also
        // after the 20-byte item whose last four bytes the field has no room for.
        ASSERT_EQ(read(local_set(keys::cdci_descriptor).add(0x320d, test::hex_bytes(r.item)).add_u32(0x3203, 1920)),
                  result::ok);
        const cdci_descriptor_record& cdci = *store().cdci_descriptors->items.at(0);
        EXPECT_BYTES(as_file(cdci.video_line_map), test::hex_bytes(r.expected)) << r.item;
        EXPECT_EQ(cdci.stored_width, 1920u);
    }
}

// Items of other kinds in a set are skipped without disturbing the items
// around them: an MPEG video descriptor keeps no component information.
TEST_F(descriptor_sets_test, items_of_other_kinds_are_skipped) {
    // This label belongs to an item that CDCI sets keep. Mapping it in the primer shows that the
    // MPEG parser skips the item although its tag can be resolved.
    set_primer({{0x8001, test::ul_hex("06 0e 2b 34 04 01 01 01 0e 06 06 02 02 01 00 00")}});
    // 0x3301 would fill component_depth in a CDCI set. Both foreign items stand before
    // stored_width, so a skip of the wrong length would spoil the value checked below.
    ASSERT_EQ(read(local_set(keys::mpeg_video_descriptor)
                       .add_u32(0x3301, 10)
                       .add(0x8001, value_for(0, 18))
                       .add_u32(0x3203, 720)),
              result::ok);
    EXPECT_EQ(store().mpeg_descriptors->items.at(0)->stored_width, 720u);
    ASSERT_EQ(
        read(
            local_set(keys::rgba_descriptor).add(0x3401, test::hex_bytes("52 08 47 08 42 08 00 00")).add_u8(0x3405, 3)),
        result::ok);
    EXPECT_EQ(store().rgba_descriptors->items.at(0)->scanning_direction, 3);
    ASSERT_EQ(read(local_set(keys::generic_sound_descriptor).add_u16(0x3d0a, 4).add_u32(0x3d07, 2)), result::ok);
    EXPECT_EQ(store().generic_sound_descriptors->items.at(0)->channel_count, 2u);
}

TEST_F(descriptor_sets_test, signed_sound_fields_keep_their_sign) {
    // Each value has its top bit set, so a field that lost its sign would come out large and
    // positive: f6 is 246 or -10, e5 is 229 or -27, and eight bytes of ff are -1.
    ASSERT_EQ(read(local_set(keys::wave_descriptor).add_u8(0x3d04, 0xf6).add_u8(0x3d0c, 0xe5).add_u64(0x3002, ~0ull)),
              result::ok);
    const wave_descriptor_record& wave = *store().wave_descriptors->items.at(0);
    EXPECT_EQ(wave.audio_reference_level, -10);
    EXPECT_EQ(wave.dial_norm, -27);
    EXPECT_EQ(wave.container_duration, -1);
}

// ---- CDCI decoder-specific information -------------------------------------------

constexpr test::ul decoder_specific_ul = test::ul_hex("06 0e 2b 34 04 01 01 01 0e 06 06 02 02 01 00 00");
// Differs from the decoder-specific label in byte 13 alone, so a lookup that compared just the
// beginning of the label would take one for the other.
constexpr test::ul other_ul = test::ul_hex("06 0e 2b 34 04 01 01 01 0e 06 06 02 02 02 00 00");

TEST_F(descriptor_sets_test, decoder_specific_info_is_found_through_the_primer) {
    struct row {
        const char* name;
        std::vector<std::pair<uint16_t, test::ul>> primer;
        uint16_t tag;
        std::size_t length;
        bool kept;
    };
    // The item is kept when its length is exactly 18 and some primer entry gives its tag this
    // label, even if another entry of the tag comes first. The last row shows that 0x7f01 is not
    // resolved even though the primer maps it, whereas AVC items do accept static tags from the
    // primer.
    const row rows[] = {
        {"mapped, 18 bytes", {{0x8001, decoder_specific_ul}}, 0x8001, 18, true},
        {"any entry of the tag", {{0x8001, other_ul}, {0x8001, decoder_specific_ul}}, 0x8001, 18, true},
        {"20 bytes", {{0x8001, decoder_specific_ul}}, 0x8001, 20, false},
        {"17 bytes", {{0x8001, decoder_specific_ul}}, 0x8001, 17, false},
        {"no primer", {}, 0x8001, 18, false},
        {"another label", {{0x8001, other_ul}}, 0x8001, 18, false},
        {"another tag", {{0x8002, decoder_specific_ul}}, 0x8001, 18, false},
        {"static tag", {{0x7f01, decoder_specific_ul}}, 0x7f01, 18, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        metadata->descriptors = descriptor_store{};
        // set_primer is skipped for the row without entries, so the previous row's primer has to
        // be removed here, together with the count that describes it.
        metadata->primer.reset();
        metadata->primer_count = 0;
        if (!r.primer.empty()) set_primer(r.primer);
        // component_depth comes after the item in each row, so it also proves that the walk steps
        // over the item correctly when it is kept and when its length is wrong.
        ASSERT_EQ(read(local_set(keys::cdci_descriptor).add(r.tag, value_for(0, r.length)).add_u32(0x3301, 10)),
                  result::ok);
        const cdci_descriptor_record& cdci = *store().cdci_descriptors->items.at(0);
        EXPECT_EQ(cdci.component_depth, 10u);
        EXPECT_EQ(remaining, 0u);
        if (r.kept) {
            EXPECT_EQ(cdci.decoder_specific_info_length, 18u);
            ASSERT_TRUE(cdci.decoder_specific_info);
            EXPECT_BYTES(bytes(cdci.decoder_specific_info.get(), cdci.decoder_specific_info.get() + 18),
                         value_for(0, 18));
        } else {
            EXPECT_EQ(cdci.decoder_specific_info_length, 0u);
            EXPECT_FALSE(cdci.decoder_specific_info);
        }
    }
}

// ---- Multiple descriptor --------------------------------------------------------

bytes uid_batch(uint32_t count, uint32_t item_length, std::size_t uids) {
    // The count and item length are written as given and need not agree with `uids`, the number of
    // UIDs that really follow. uid_batch(0xffffffff, 16, 1) is a batch that promises far more than
    // its 16 bytes.
    bytes out = be(count, 4);
    bytes length = be(item_length, 4);
    out.insert(out.end(), length.begin(), length.end());
    for (std::size_t i = 0; i < uids; ++i) {
        bytes uid = value_for(i, 16);
        out.insert(out.end(), uid.begin(), uid.end());
    }
    return out;
}

TEST_F(descriptor_sets_test, multiple_descriptor_keeps_the_sub_descriptor_batch) {
    struct row {
        const char* name;
        std::vector<bytes> items;  // 3f01 items in order
        uint32_t count;
        uint32_t item_length;
        bytes uid_bytes;
    };
    auto cat = [](bytes a, const bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    bytes three = cat(cat(value_for(0, 16), value_for(1, 16)), value_for(2, 16));
    // The declared count is stored as read and says nothing about the bytes held. One row has
    // 0xffffffff with 16 bytes, and when two items append, the second sets the count to 2 while 48
    // bytes are held. Code that walks the UIDs has to bound itself by the bytes.
    const row rows[] = {
        {"three sub-descriptors", {uid_batch(3, 16, 3)}, 3, 16, three},
        {"a count the bytes do not cover", {uid_batch(0xffffffff, 16, 1)}, 0xffffffff, 16, value_for(0, 16)},
        {"a count and no more", {be(2, 4)}, 2, 0, {}},
        {"a count and two stray bytes", {cat(be(2, 4), test::hex_bytes("ab cd"))}, 2, 0, test::hex_bytes("ab cd")},
        {"an empty item", {bytes{}}, 0, 0, {}},
        {"two items append",
         {uid_batch(1, 16, 1), uid_batch(2, 16, 2)},
         2,
         16,
         cat(value_for(0, 16), cat(value_for(0, 16), value_for(1, 16)))},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        metadata->descriptors = descriptor_store{};
        local_set set(keys::multiple_descriptor);
        set.add_ul(0x3c0a, test::ul_hex("aa aa aa aa 00 00 00 00 00 00 00 00 00 00 00 01"));
        set.add_rational(0x3001, {25, 1});
        for (const bytes& item : r.items) set.add(0x3f01, item);
        ASSERT_EQ(read(set), result::ok);
        EXPECT_EQ(remaining, 0u);
        const multiple_descriptor_record& multiple = *store().multiple_descriptors->items.at(0);
        EXPECT_BYTES(as_file(multiple.instance_uid),
                     test::hex_bytes("aa aa aa aa 00 00 00 00 00 00 00 00 00 00 00 01"));
        EXPECT_EQ(multiple.sample_rate.numerator, 0);  // only 3c0a and 3f01 are read
        EXPECT_EQ(multiple.subdescriptor_count, r.count);
        EXPECT_EQ(multiple.subdescriptor_item_length, r.item_length);
        // The byte buffer exists even for the empty item, so it is the buffer's size, not a null
        // pointer, that tells there are no UIDs.
        ASSERT_TRUE(multiple.subdescriptor_uid_bytes);
        EXPECT_BYTES(multiple.subdescriptor_uid_bytes->bytes, r.uid_bytes);
        // Reading stores raw UIDs and leaves the references unset; turning one into the other
        // belongs to a later step.
        EXPECT_FALSE(multiple.subdescriptor_refs);
    }
}

// A multiple descriptor naming itself is read like any other; resolution
// has to cope with the loop.
TEST_F(descriptor_sets_test, multiple_descriptor_may_name_itself) {
    // Asks for the batch header alone, announcing one UID, and then appends the set's own UID in
    // place of a generated one.
    bytes batch = uid_batch(1, 16, 0);
    bytes self = value_for(7, 16);
    batch.insert(batch.end(), self.begin(), self.end());
    ASSERT_EQ(read(local_set(keys::multiple_descriptor).add(0x3c0a, self).add(0x3f01, batch)), result::ok);
    const multiple_descriptor_record& multiple = *store().multiple_descriptors->items.at(0);
    EXPECT_BYTES(multiple.subdescriptor_uid_bytes->bytes, as_file(multiple.instance_uid));
}

// ---- JPEG 2000 sub-descriptor ---------------------------------------------------

TEST_F(descriptor_sets_test, jpeg2000_sub_descriptor_is_listed_and_its_value_left_unread) {
    local_set set(keys::jpeg2000_sub_descriptor);
    set.add(0x3c0a, value_for(0, 16)).add_u16(0x8001, 4);
    ASSERT_EQ(read(set), result::ok);
    // The whole value stays in `remaining`: 20 bytes for the UID item and 6 for the other. The
    // reader still stands at the start of the value, so whoever calls the parser has to skip it.
    EXPECT_EQ(remaining, set.value().size());
    ASSERT_TRUE(store().jpeg2000_subdescriptors);
    ASSERT_EQ(store().jpeg2000_subdescriptors->items.size(), 1u);
    // The set does carry an instance UID, but since nothing is read the record keeps its zeros.
    EXPECT_BYTES(as_file(store().jpeg2000_subdescriptors->items[0]->instance_uid), bytes(16));
}

// ---- AVC sub-descriptor -----------------------------------------------------------

test::ul avc_ul(uint8_t nn) {
    test::ul l = test::ul_hex("06 0e 2b 34 01 01 01 0e 04 01 06 06 01 00 00 00");
    // The AVC item labels used here differ from each other in byte 13, which is the number given
    // in the table.
    l[13] = nn;
    return l;
}

// Has no tag, unlike field_case: these items are identified by label, and the test picks the tags
// and maps them in the primer.
struct avc_case {
    const char* name;
    uint8_t nn;
    std::size_t width;
    bytes (*read)(const avc_subdescriptor_record&);
};

#define AVC(field, nn, width)                                                                 \
    avc_case {                                                                                \
#field, nn, width, [](const avc_subdescriptor_record& r) { return as_file(r.field); } \
    }

// Built on the first call and shared afterwards. The row index serves three purposes in the test:
// it gives the item's tag, its primer entry and its value.
const std::vector<avc_case>& avc_cases() {
    static const std::vector<avc_case> cases = {
        AVC(decoding_delay, 0x0e, 1),
        AVC(constant_b_picture_flag, 0x03, 1),
        AVC(coded_content_kind, 0x04, 1),
        AVC(closed_gop_indicator, 0x06, 1),
        AVC(identical_gop_indicator, 0x07, 1),
        AVC(maximum_gop_size, 0x08, 2),
        AVC(maximum_b_picture_count, 0x09, 2),
        AVC(maximum_bit_rate, 0x0b, 4),
        AVC(average_bit_rate, 0x14, 4),
        AVC(profile, 0x0a, 1),
        AVC(profile_constraint, 0x0c, 1),
        AVC(level, 0x0d, 1),
        AVC(maximum_reference_frames, 0x0f, 1),
        AVC(sequence_parameter_set_flag, 0x10, 1),
        AVC(picture_parameter_set_flag, 0x11, 1),
    };
    return cases;
}

TEST_F(descriptor_sets_test, avc_items_are_known_through_the_primer_only) {
    struct row {
        const char* name;
        bool primer;       // map tag 0x8100 + i (or the static tag) to the item's label
        bool static_tags;  // items written with static tags 0x3300 + i
        bool read;
    };
    // Primer entry and kind of tag are varied independently. The result follows the primer column
    // alone, so it makes no difference whether a tag is static or dynamic.
    const row rows[] = {
        {"dynamic tags in the primer", true, false, true},
        {"static tags in the primer", true, true, true},
        {"tags missing from the primer", false, false, false},
        {"static tags missing from the primer", false, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        metadata->descriptors = descriptor_store{};
        // An unrelated entry is present in each row, so the rows without item entries test a
        // primer that lacks the tags, not the absence of a primer.
        std::vector<std::pair<uint16_t, test::ul>> primer{{0x9999, other_ul}};
        local_set set(keys::avc_sub_descriptor);
        set.add(0x3c0a, value_for(99, 16));
        const auto& cases = avc_cases();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Item 1 gets 0x8101 or 0x3301. The second is component_depth in a CDCI set, which
            // makes it a good probe that no fixed meaning of a tag leaks into AVC sets.
            uint16_t tag = uint16_t((r.static_tags ? 0x3300 : 0x8100) + i);
            if (r.primer) primer.push_back({tag, avc_ul(cases[i].nn)});
            set.add(tag, value_for(i, cases[i].width));
        }
        set_primer(primer);
        ASSERT_EQ(read(set), result::ok);
        EXPECT_EQ(remaining, 0u);
        const avc_subdescriptor_record& avc = *store().avc_subdescriptors->items.at(0);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_BYTES(cases[i].read(avc), r.read ? value_for(i, cases[i].width) : bytes(cases[i].width))
                << cases[i].name;
        }
    }
}

// The first primer entry of a tag decides, and only the exact label counts.
TEST_F(descriptor_sets_test, avc_items_need_the_exact_label_of_the_first_entry) {
    // Two near misses of the label for `profile`: one differs in byte 7 and the other in byte 15.
    // Both must be refused, so no byte of the label may be treated as a wildcard here.
    test::ul version_changed = avc_ul(0x0a);
    version_changed[7] = 0x0d;
    test::ul last_byte_changed = avc_ul(0x0a);
    last_byte_changed[15] = 0x01;
    // The second entry of 0x8001 has the right label but comes too late, as the first one already
    // decided against the item. This differs from the CDCI decoder-specific item, where any entry
    // of the tag will do.
    set_primer({{0x8001, other_ul},
                {0x8001, avc_ul(0x0a)},
                {0x8002, version_changed},
                {0x8003, last_byte_changed},
                {0x8004, avc_ul(0x0d)}});
    ASSERT_EQ(read(local_set(keys::avc_sub_descriptor)
                       .add_u8(0x8001, 0x64)
                       .add_u8(0x8002, 0x6e)
                       .add_u8(0x8003, 0x7a)
                       .add_u8(0x8004, 0x29)),
              result::ok);
    const avc_subdescriptor_record& avc = *store().avc_subdescriptors->items.at(0);
    // Three items aimed at this field and all three were refused. `level`, the last item, is the
    // control that the primer and the walk both worked.
    EXPECT_EQ(avc.profile, 0);
    EXPECT_EQ(avc.level, 0x29);
}

// ---- HEVC sub-descriptor ---------------------------------------------------------

test::ul hevc_ul(uint8_t nn) {
    test::ul l = test::ul_hex("06 0e 2b 34 01 01 01 0d 0e 15 00 00 02 01 00 00");
    // Byte 14 carries the item number here, one place later than in the AVC labels.
    l[14] = nn;
    return l;
}

struct hevc_case {
    uint8_t nn;
    std::size_t width;
    bytes (*read)(const hevc_subdescriptor_record&);
};

// Leaves out the field name, so a failure is reported by the item number `nn` instead.
#define HEVC(field, nn, width)                                                         \
    hevc_case {                                                                        \
        nn, width, [](const hevc_subdescriptor_record& r) { return as_file(r.field); } \
    }

const std::vector<hevc_case>& hevc_cases() {
    // Scalar items only. Numbers 0x14 and 0x15 hold lists of 16-bit values of varying length, so
    // the tests build and compare those separately.
    static const std::vector<hevc_case> cases = {
        HEVC(item_01, 0x01, 1), HEVC(item_02, 0x02, 1), HEVC(item_03, 0x03, 1),  HEVC(item_04, 0x04, 1),
        HEVC(item_05, 0x05, 2), HEVC(item_06, 0x06, 2), HEVC(bit_rate, 0x07, 4), HEVC(item_08, 0x08, 1),
        HEVC(item_09, 0x09, 2), HEVC(item_0a, 0x0a, 1), HEVC(item_0b, 0x0b, 1),  HEVC(item_0c, 0x0c, 1),
        HEVC(item_0d, 0x0d, 1), HEVC(item_0e, 0x0e, 1), HEVC(item_0f, 0x0f, 1),  HEVC(item_10, 0x10, 1),
        HEVC(item_11, 0x11, 1), HEVC(item_12, 0x12, 1), HEVC(item_13, 0x13, 1),
    };
    return cases;
}

std::vector<uint16_t> values_of(const u16_list& list) {
    // A list without values has a null pointer, which becomes an empty vector here, so tests can
    // compare any list in the same way.
    return list.values ? std::vector<uint16_t>(list.values.get(), list.values.get() + list.count)
                       : std::vector<uint16_t>{};
}

TEST_F(descriptor_sets_test, hevc_items_are_known_through_the_primer_and_instance_uid_by_tag) {
    // 3c0a in the primer as an HEVC item: its static meaning wins.
    std::vector<std::pair<uint16_t, test::ul>> primer{
        {0x3c0a, hevc_ul(0x01)}, {0x9001, hevc_ul(0x14)}, {0x9002, hevc_ul(0x15)}};
    local_set set(keys::hevc_sub_descriptor);
    set.add(0x3c0a, value_for(50, 16));
    const auto& cases = hevc_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        primer.push_back({uint16_t(0x8100 + i), hevc_ul(cases[i].nn)});
        set.add(uint16_t(0x8100 + i), value_for(i, cases[i].width));
    }
    // Six bytes make three big-endian values: 1, 2 and 3.
    set.add(0x9001, test::hex_bytes("00 01 00 02 00 03"));
    set.add(0x9002, test::hex_bytes("ff fe 12"));  // the odd byte is not a value
    set_primer(primer);
    ASSERT_EQ(read(set), result::ok);
    EXPECT_EQ(remaining, 0u);
    const hevc_subdescriptor_record& hevc = *store().hevc_subdescriptors->items.at(0);
    EXPECT_BYTES(as_file(hevc.instance_uid), value_for(50, 16));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_BYTES(cases[i].read(hevc), value_for(i, cases[i].width)) << int(cases[i].nn);
    }
    EXPECT_EQ(values_of(hevc.list_14), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(values_of(hevc.list_15), (std::vector<uint16_t>{0xfffe}));
}

TEST_F(descriptor_sets_test, hevc_lists_are_replaced_by_a_later_item) {
    set_primer({{0x8001, hevc_ul(0x14)}, {0x8002, hevc_ul(0x15)}});
    // A later list item takes the place of the earlier one, unlike the multiple descriptor's
    // batch, which grows. List 14 goes from {1, 2} to {9}, and an empty item takes list 15 from
    // one value to none.
    ASSERT_EQ(read(local_set(keys::hevc_sub_descriptor)
                       .add(0x8001, test::hex_bytes("00 01 00 02"))
                       .add(0x8001, test::hex_bytes("00 09"))
                       .add(0x8002, test::hex_bytes("00 01"))
                       .add(0x8002, bytes{})),
              result::ok);
    const hevc_subdescriptor_record& hevc = *store().hevc_subdescriptors->items.at(0);
    EXPECT_EQ(values_of(hevc.list_14), (std::vector<uint16_t>{9}));
    EXPECT_EQ(hevc.list_15.count, 0u);
}

TEST_F(descriptor_sets_test, hevc_items_without_primer_leave_only_the_instance_uid) {
    // The bit rate item has the right width but no primer to identify its tag, so it is skipped
    // and the field stays 0. The instance UID needs no primer because it is known by its fixed
    // tag.
    ASSERT_EQ(read(local_set(keys::hevc_sub_descriptor).add(0x3c0a, value_for(3, 16)).add_u32(0x8001, 5000000)),
              result::ok);
    ASSERT_EQ(read(local_set(keys::hevc_sub_descriptor).add(0x3c0a, value_for(4, 16))), result::ok);
    const auto& list = store().hevc_subdescriptors->items;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_BYTES(as_file(list[0]->instance_uid), value_for(3, 16));
    EXPECT_EQ(list[0]->bit_rate, 0u);
    EXPECT_BYTES(as_file(list[1]->instance_uid), value_for(4, 16));
}

// Sub-descriptor walks follow the bounds of every local set.
TEST_F(descriptor_sets_test, sub_descriptor_walks_stop_at_damaged_items) {
    set_primer({{0x8001, hevc_ul(0x07)}, {0x8002, avc_ul(0x0d)}, {0x8003, hevc_ul(0x14)}});
    local_set hevc(keys::hevc_sub_descriptor);
    // The second item claims 0x8000 bytes and has two. The bit rate read before it must survive,
    // and the list must not take the two bytes that are there.
    hevc.add_u32(0x8001, 7).add_with_declared_length(0x8003, test::hex_bytes("00 01"), 0x8000);
    ASSERT_EQ(read(hevc), result::ok);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(store().hevc_subdescriptors->items.at(0)->bit_rate, 7u);
    EXPECT_EQ(store().hevc_subdescriptors->items.at(0)->list_14.count, 0u);

    local_set avc(keys::avc_sub_descriptor);
    // The item declares two bytes and brings one, so it also takes the 80 of the bytes appended
    // below. `level` is its first byte, 29. What then remains is 02 00, too short for a tag and a
    // length.
    avc.add_with_declared_length(0x8002, test::hex_bytes("29"), 2);
    bytes value = avc.value();
    value.insert(value.end(), {0x80, 0x02, 0x00});  // fewer than 4 bytes: not an item
    test::writer w;
    // Written as a raw value because a local_set is put together from complete items and could not
    // end in a partial one.
    w.klv(keys::avc_sub_descriptor, value);
    // The stray bytes are dropped from the count, not read: the next key
    // read finds its way past them.
    check_position = false;
    ASSERT_EQ(read_value(w), result::ok);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(store().avc_subdescriptors->items.at(0)->level, 0x29);
}

// ---- Allocation failures -----------------------------------------------------------

std::string formatted(const char* format, std::size_t size, bool as_unsigned_long) {
    // A size_t doesn't have to be as wide as an unsigned long, so each format gets the argument
    // type it asks for: %lu takes the cast value and %zu the size itself.
    char text[256];
    if (as_unsigned_long) {
        std::snprintf(text, sizeof text, format, static_cast<unsigned long>(size));
    } else {
        std::snprintf(text, sizeof text, format, size);
    }
    return text;
}

TEST_F(descriptor_sets_test, list_and_record_allocation_failures_are_reported) {
    struct row {
        test::ul key;
        const char* list_message;
        const char* record_format;
        std::size_t record_size;
        bool as_unsigned_long = false;
    };
    // The messages are compared word for word, so they are spelled out even where they are
    // irregular: some lack the prefix, and the RGBA record's format uses %lu, which its last
    // column marks.
    const row rows[] = {
        {keys::generic_picture_descriptor, "demux_mxf - Unable to allocate vector for generic picture descriptor",
         "demux_mxf - Unable to allocate %zu bytes for generic picture descriptor", sizeof(picture_descriptor_record)},
        {keys::cdci_descriptor, "demux_mxf - Unable to allocate vector for cdci picture descriptor",
         "demux_mxf - Unable to allocate %zu bytes for cdci picture descriptor", sizeof(cdci_descriptor_record)},
        {keys::rgba_descriptor, "demux_mxf - Unable to allocate vector for RGBA picture descriptors",
         "Unable to allocate %lu bytes for RGBA picture descriptor", sizeof(rgba_descriptor_record), true},
        {keys::mpeg_video_descriptor, "demux_mxf - Unable to allocate vector for mpeg descriptors",
         "demux_mxf - Unable to allocate %zu bytes for mpeg descriptor", sizeof(mpeg_descriptor_record)},
        {keys::jpeg2000_sub_descriptor, "demux_mxf - Unable to allocate vector for jpeg2000 sub-descriptors",
         "demux_mxf - Unable to allocate %zu bytes for jpeg2000 sub-descriptor", sizeof(jpeg2000_subdescriptor_record)},
        {keys::avc_sub_descriptor, "Unable to allocate vector for avc sub descriptors",
         "Unable to allocate %zu bytes for avc sub descriptor", sizeof(avc_subdescriptor_record)},
        {keys::hevc_sub_descriptor, "Unable to allocate vector for HEVC sub descriptors",
         "Unable to allocate %zu bytes for HEVC sub descriptor", sizeof(hevc_subdescriptor_record)},
        {keys::generic_sound_descriptor, "demux_mxf - Unable to allocate vector for generic sound descriptors",
         "demux_mxf - Unable to allocate %zu bytes for generic sound descriptor", sizeof(sound_descriptor_record)},
        {keys::wave_descriptor, "demux_mxf - Unable to allocate vector for wave audio descriptors",
         "demux_mxf - Unable to allocate %zu bytes for wave audio descriptor", sizeof(wave_descriptor_record)},
        {keys::aes3_descriptor, "demux_mxf - Unable to allocate vector for aes3 audio descriptors",
         "demux_mxf - Unable to allocate %zu bytes for aes3 audio descriptor", sizeof(aes3_descriptor_record)},
        {keys::vbi_descriptor, "demux_mxf - Unable to allocate vector for VBI descriptors",
         "demux_mxf - Unable to allocate %zu bytes for VBI descriptor", sizeof(data_descriptor_record)},
        {keys::anc_descriptor, "Unable to allocate vector for ANC descriptors",
         "Unable to allocate %zu bytes for ANC descriptor", sizeof(data_descriptor_record)},
        {keys::multiple_descriptor, "demux_mxf - Unable to allocate vector for multiple descriptors",
         "demux_mxf - Unable to allocate %zu bytes for multiple descriptor", sizeof(multiple_descriptor_record)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.list_message);
        // The parser first allocates the list and then the record, so 1 makes the list fail and 2
        // the record. This holds only while the store is empty, since an existing list would not
        // be allocated again; hence the reset for each attempt.
        for (unsigned long fail_at : {1ul, 2ul}) {
            metadata->descriptors = descriptor_store{};
            fx.messages.clear();
            EXPECT_EQ(read(local_set(r.key).add(0x3c0a, value_for(0, 16)), fail_at), result::failure);
            EXPECT_EQ(read_error, 1u);
            // One failure gives one message: no outer step may add its own while the error travels
            // up.
            ASSERT_EQ(fx.messages.errors.size(), 1u);
            if (fail_at == 1) {
                EXPECT_EQ(fx.messages.errors[0], r.list_message);
            } else {
                // The format is compared as well as the text, because %zu and %lu print the same
                // digits and the text alone would not tell them apart.
                EXPECT_EQ(fx.messages.error_formats[0], r.record_format);
                EXPECT_EQ(fx.messages.errors[0], formatted(r.record_format, r.record_size, r.as_unsigned_long));
            }
        }
    }
}

// Allocations inside a record: the third allocation of the read, after the
// list and the record.
TEST_F(descriptor_sets_test, item_allocation_failures_are_reported) {
    struct row {
        const char* expected;
        test::ul key;
        uint16_t tag;
        bytes value;
    };
    // Set up before any failure is armed, so the primer's own allocation succeeds and does not
    // enter the count.
    set_primer({{0x8001, decoder_specific_ul}, {0x8002, hevc_ul(0x15)}});
    // Each row holds one item that needs memory of its own. The sizes in the messages follow from
    // the items: 18 bytes of decoder information, and 6 bytes for three HEVC values of two bytes
    // each.
    const row rows[] = {
        {"demux_mxf - Unable to allocate 18 bytes for cdci decoder specific info", keys::cdci_descriptor, 0x8001,
         value_for(0, 18)},
        {"demux_mxf - Unable to allocate vector for sub descriptors", keys::multiple_descriptor, 0x3f01,
         uid_batch(1, 16, 1)},
        {"Unable to allocate 6 bytes for HEVC sub descriptor", keys::hevc_sub_descriptor, 0x8002, value_for(0, 6)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        metadata->descriptors = descriptor_store{};
        fx.messages.clear();
        EXPECT_EQ(read(local_set(r.key).add(r.tag, r.value), 3), result::failure);
        EXPECT_EQ(read_error, 1u);
        ASSERT_EQ(fx.messages.errors.size(), 1u);
        EXPECT_EQ(fx.messages.errors[0], r.expected);
    }
}

// ---- Damaged input -------------------------------------------------------------------

// Arbitrary items, many of them known tags with wrong lengths, never fail a
// set or make it read past its value.
TEST_F(descriptor_sets_test, arbitrary_items_are_read_within_their_set) {
    // Dynamic tags are mapped to items of CDCI, AVC and HEVC sets, so those parsers also meet
    // items they recognise, with lengths that mostly don't fit.
    set_primer(
        {{0x8001, decoder_specific_ul}, {0x8002, avc_ul(0x0b)}, {0x8003, hevc_ul(0x14)}, {0x8004, hevc_ul(0x07)}});
    const test::ul kinds[] = {keys::multiple_descriptor,
                              keys::generic_picture_descriptor,
                              keys::cdci_descriptor,
                              keys::rgba_descriptor,
                              keys::mpeg_video_descriptor,
                              keys::jpeg2000_sub_descriptor,
                              keys::avc_sub_descriptor,
                              keys::hevc_sub_descriptor,
                              keys::generic_sound_descriptor,
                              keys::wave_descriptor,
                              keys::aes3_descriptor,
                              keys::vbi_descriptor,
                              keys::anc_descriptor};
    // Mixes tags known to the various kinds with 0x1234, which stands in none of the item tables.
    // Each kind therefore gets both items it stores and items it has to skip.
    const uint16_t tags[] = {0x3c0a, 0x3f01, 0x3001, 0x3203, 0x320d, 0x3219, 0x3301,
                             0x3d03, 0x3e01, 0x8001, 0x8002, 0x8003, 0x8004, 0x1234};
    // The seed is fixed, so the generated input repeats from run to run and a failure can be
    // reproduced.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of a generator of this kind repeat after few steps, so they are shifted out
        // before the remainder is taken.
        return (seed >> 8) % n;
    };
    check_position = false;  // stray bytes at the end of a set are dropped, not read
    for (const test::ul& key : kinds) {
        for (int round = 0; round < 40; ++round) {
            bytes value;
            // Each pass adds at least the four bytes of tag and length, so the loop ends even when
            // items are empty. The value stays below 243 bytes: at most 199 before the last pass,
            // then 4 and up to 39.
            while (value.size() < 200) {
                uint16_t tag = tags[next(std::size(tags))];
                bytes item = value_for(next(200), next(40));
                // About one item in eight declares an arbitrary length. If it is too large, the
                // set ends there; if it is too small, the walk goes on inside the item's bytes and
                // takes them for a tag and a length.
                uint16_t length = next(8) == 0 ? uint16_t(next(0x10000)) : uint16_t(item.size());
                bytes header = be(tag, 2);
                bytes declared = be(length, 2);
                value.insert(value.end(), header.begin(), header.end());
                value.insert(value.end(), declared.begin(), declared.end());
                value.insert(value.end(), item.begin(), item.end());
            }
            // Cuts off up to three bytes, so the last item may miss part of its data or, if it was
            // empty, part of its header.
            value.resize(value.size() - next(4));
            test::writer w;
            w.klv(key, value);
            ASSERT_EQ(read_value(w), result::ok);
            // `remaining` is unsigned, so counting down past zero would wrap to a huge number and
            // fail here. Equality is allowed because the JPEG 2000 parser leaves the whole value
            // unread.
            EXPECT_LE(remaining, value.size());
        }
    }
    // Damaged items are passed over quietly: not one of the 520 sets, 40 for each of 13 kinds, may
    // report an error.
    EXPECT_TRUE(fx.messages.errors.empty());
}

// ---- Routing ------------------------------------------------------------------------

TEST_F(descriptor_sets_test, other_kinds_are_left_alone) {
    // A sequence set is no descriptor. The reader answers ok without consuming anything, so all 12
    // bytes of the value remain for the caller to hand elsewhere or skip.
    local_set set(keys::sequence);
    set.add_u64(0x0202, 10);
    ASSERT_EQ(read(set), result::ok);
    EXPECT_EQ(remaining, set.value().size());
}

}  // namespace
}  // namespace mxf
