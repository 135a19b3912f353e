// The fixture writer checked against hand-written bytes: every other test trusts these layouts.
#include "mxf_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace mxf::test {
namespace {

// Compares bytes with hex text by bringing both sides to hex_string form, so a mismatch prints as
// readable hex and the spacing of the expected text does not matter. Adjacent string literals join
// without a space ("ee" "06 0e" becomes "ee06 0e"), so hex_bytes has to accept pairs that touch.
// The tests that use it build a structure or call a writer, then compare the output with literals
// worked out by hand. Deriving the expected bytes from the writer's own helpers would let an error
// there cancel itself out.
#define EXPECT_BYTES(actual, expected_hex) EXPECT_EQ(hex_string(actual), hex_string(hex_bytes(expected_hex)))

// Copies n bytes starting at `at`. There is no bounds check: at + n must not exceed b.size(),
// which is why several tests assert the size before slicing.
bytes slice(const bytes& b, std::size_t at, std::size_t n) {
    return bytes(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
}

// Reads through istreambuf_iterator, which does not skip whitespace bytes as formatted input
// would; binary mode keeps Windows from translating line ends. A file that cannot be opened gives
// an empty result, not an error.
bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Labels are usable as constants.
static_assert(ul_hex("06.0e.2b.34.01.01.01.01.03.01.02.10.01.00.00.ff")[15] == 0xff);

TEST(mxf_writer_hex, rejects_malformed_text) {
    // In order: too few bytes, 17 bytes instead of 16, a byte with a single digit, and a character
    // that is not a hex digit.
    for (const char* text :
         {"06 0e 2b", "06 0e 2b 34 01 01 01 01 03 01 02 10 01 00 00 00 00",
          "6 0e 2b 34 01 01 01 01 03 01 02 10 01 00 00 00", "06 0e 2b 34 01 01 01 01 03 01 02 10 01 00 00 0g"})
        EXPECT_THROW(ul_hex(text), std::invalid_argument) << text;
    // hex_bytes takes text of other lengths than 16 bytes, but half a byte is still refused.
    EXPECT_THROW(hex_bytes("0"), std::invalid_argument);
}

// Keys and labels that are computed rather than spelled out.
TEST(mxf_writer_keys, builders_place_their_bytes) {
    struct row {
        ul key;
        const char* expected;
    };
    // Counting from zero, the partition kind sets byte 13 and the status byte 14. A generic stream
    // partition shares 03 with the body kind and is told apart by 11 in byte 14. The four
    // arguments of essence_element become the last four bytes in the order given.
    const row rows[] = {
        {keys::partition(partition_kind::header, partition_status::open_incomplete),
         "06 0e 2b 34 02 05 01 01 0d 01 02 01 01 02 01 00"},
        {keys::partition(partition_kind::body, partition_status::closed_incomplete),
         "06 0e 2b 34 02 05 01 01 0d 01 02 01 01 03 02 00"},
        {keys::partition(partition_kind::footer), "06 0e 2b 34 02 05 01 01 0d 01 02 01 01 04 04 00"},
        {keys::partition(partition_kind::generic_stream, partition_status::open_incomplete),
         "06 0e 2b 34 02 05 01 01 0d 01 02 01 01 03 11 00"},
        {keys::essence_element(0x15, 0x01, 0x05, 0x02), "06 0e 2b 34 01 02 01 01 0d 01 03 01 15 01 05 02"},
        {keys::preface, "06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 2f 00"},
        {labels::jpeg2000_frame, "06 0e 2b 34 04 01 01 07 0d 01 03 01 02 0c 01 00"},
    };
    for (const row& r : rows) EXPECT_BYTES(bytes(r.key.begin(), r.key.end()), r.expected);
}

TEST(mxf_writer_ber, forms) {
    struct row {
        uint64_t length;
        ber_form form;
        const char* expected;
    };
    // In the long forms the first byte is 0x80 plus the number of length bytes that follow, so 128
    // becomes 81 80. ber_long(n) counts only those following bytes, while ber_4_bytes, ber_8_bytes
    // and ber_9_bytes name the size of the whole field: ber_4_bytes is 83 and three more. The
    // indefinite rows hold 80, the length in as few bytes as it needs, then 00 00.
    const row rows[] = {
        {0, ber_shortest, "00"},
        {127, ber_shortest, "7f"},
        {128, ber_shortest, "81 80"},
        {256, ber_shortest, "82 01 00"},
        {0x12345678, ber_shortest, "84 12 34 56 78"},
        {~uint64_t(0), ber_shortest, "88 ff ff ff ff ff ff ff ff"},
        {5, ber_short, "05"},
        {5, ber_long(1), "81 05"},
        {5, ber_4_bytes, "83 00 00 05"},
        {5, ber_8_bytes, "87 00 00 00 00 00 00 05"},
        {5, ber_9_bytes, "88 00 00 00 00 00 00 00 05"},
        // Nine length bytes: more than a 64-bit length, for readers that must cope with damaged files.
        {0x0102030405060708, ber_long(9), "89 00 01 02 03 04 05 06 07 08"},
        {0x1234, ber_indefinite, "80 12 34 00 00"},
        {0x010002, ber_indefinite, "80 01 00 02 00 00"},  // a single zero byte is not the end
        {0, ber_indefinite, "80 00 00"},
    };
    for (const row& r : rows) EXPECT_BYTES(ber_bytes(r.length, r.form), r.expected) << r.length;
}

TEST(mxf_writer_ber, unrepresentable_lengths_throw) {
    // One past the limit of each form: the short form has seven bits for the length, and one
    // length byte ends at 255.
    EXPECT_THROW(ber_bytes(128, ber_short), std::invalid_argument);
    EXPECT_THROW(ber_bytes(256, ber_long(1)), std::invalid_argument);
    EXPECT_THROW(ber_bytes(1, ber_long(0)), std::invalid_argument);  // 0x80 would be the indefinite form
    // The count of length bytes has seven bits in the first byte, so 127 is the highest it can
    // hold.
    EXPECT_THROW(ber_bytes(1, ber_long(128)), std::invalid_argument);
    // 01 00 followed by the 00 00 terminator reads back as 1.
    EXPECT_THROW(ber_bytes(0x0100, ber_indefinite), std::invalid_argument);
    // The bytes 01 00 00 02 contain 00 00 themselves, so a reader would take the middle of the
    // length for its end.
    EXPECT_THROW(ber_bytes(0x01000002, ber_indefinite), std::invalid_argument);
}

TEST(mxf_writer_klv, declared_length_and_offsets) {
    writer w;
    // A leading byte moves the KLV away from position 0, so offsets counted from the KLV instead
    // of from the start of the writer would fail below.
    w.u8(0xee);
    const klv_offsets at = w.klv(keys::fill, {1, 2, 3}, ber_4_bytes);
    // The declared length goes out as given and the value is neither padded nor cut: first 10 is
    // declared for three bytes, then 1 for three bytes.
    w.klv_with_declared_length(keys::fill, {4, 5, 6}, 10);
    w.klv_with_declared_length(keys::fill, {7, 8, 9}, 1, ber_long(2));
    EXPECT_BYTES(w.data(),
                 "ee"
                 "06 0e 2b 34 01 01 01 01 03 01 02 10 01 00 00 00 83 00 00 03 01 02 03"
                 "06 0e 2b 34 01 01 01 01 03 01 02 10 01 00 00 00 0a 04 05 06"
                 "06 0e 2b 34 01 01 01 01 03 01 02 10 01 00 00 00 82 00 01 07 08 09");
    // Key at 1, value at 1 + 16 + 4 = 21, end at 21 + 3 = 24; the end is one past the last value
    // byte.
    EXPECT_EQ(at.key, 1u);
    EXPECT_EQ(at.value, 21u);
    EXPECT_EQ(at.end, 24u);
}

TEST(mxf_writer_partition, every_field_at_its_offset) {
    // Nearly all fields get a value of their own, so two swapped fields would show. Major version
    // and operational pattern are left at their defaults, which the expected bytes therefore pin
    // down as well.
    partition_pack p;
    p.kind = partition_kind::body;
    p.status = partition_status::closed_incomplete;
    p.minor_version = 2;
    p.kag_size = 0x200;
    p.this_partition = 0x1000;
    p.previous_partition = 0x800;
    // Needs more than 32 bits, so a field cut to four bytes would be noticed.
    p.footer_partition = 0x123456789a;
    p.header_byte_count = 0x2000;
    p.index_byte_count = 0x300;
    p.index_sid = 2;
    p.body_offset = 0x40;
    p.body_sid = 1;
    p.essence_containers = {labels::d10_625_50, labels::bwf_frame};

    writer w;
    const klv_offsets at = w.partition(p);
    EXPECT_BYTES(w.data(),
                 "06 0e 2b 34 02 05 01 01 0d 01 02 01 01 03 02 00"  // body partition, closed incomplete
                 "78"                                               // 88 + 2 x 16
                 "00 01 00 02 00 00 02 00"                          // MajorVersion, MinorVersion, KAGSize
                 "00 00 00 00 00 00 10 00"                          // ThisPartition
                 "00 00 00 00 00 00 08 00"                          // PreviousPartition
                 "00 00 00 12 34 56 78 9a"                          // FooterPartition
                 "00 00 00 00 00 00 20 00"                          // HeaderByteCount
                 "00 00 00 00 00 00 03 00"                          // IndexByteCount
                 "00 00 00 02"                                      // IndexSID
                 "00 00 00 00 00 00 00 40"                          // BodyOffset
                 "00 00 00 01"                                      // BodySID
                 "06 0e 2b 34 04 01 01 01 0d 01 02 01 01 01 09 00"  // OP1a
                 "00 00 00 02 00 00 00 10"                          // two labels of 16 bytes
                 "06 0e 2b 34 04 01 01 01 0d 01 03 01 02 01 01 01"
                 "06 0e 2b 34 04 01 01 01 0d 01 03 01 02 06 01 00");
    // 16 key bytes and one length byte, as 120 still fits the short form.
    EXPECT_EQ(at.value, 17u);
    EXPECT_EQ(at.end, w.size());

    const bytes& d = w.data();
    // The *_at constants count from the start of the value, not of the key. Adding at.value gives
    // a position in the writer, the kind of position that patch_u64 takes.
    EXPECT_BYTES(slice(d, at.value + partition_pack::this_partition_at, 8), "00 00 00 00 00 00 10 00");
    EXPECT_BYTES(slice(d, at.value + partition_pack::previous_partition_at, 8), "00 00 00 00 00 00 08 00");
    EXPECT_BYTES(slice(d, at.value + partition_pack::footer_partition_at, 8), "00 00 00 12 34 56 78 9a");
    EXPECT_BYTES(slice(d, at.value + partition_pack::header_byte_count_at, 8), "00 00 00 00 00 00 20 00");
    EXPECT_BYTES(slice(d, at.value + partition_pack::index_byte_count_at, 8), "00 00 00 00 00 00 03 00");
    EXPECT_BYTES(slice(d, at.value + partition_pack::body_offset_at, 8), "00 00 00 00 00 00 00 40");
}

TEST(mxf_writer_partition, label_batch_overrides_change_only_the_header) {
    partition_pack p;
    p.essence_containers = {labels::mpeg_es_frame};
    // Count and size are written as set here, although the pack still holds one label of 16 bytes.
    p.label_count = 5;
    p.label_size = 20;
    const bytes v = p.value();
    ASSERT_EQ(v.size(), 88u + 16u);
    // The batch header is the last 8 of the 88 fixed bytes, so it starts at 80.
    EXPECT_BYTES(slice(v, 80, 8), "00 00 00 05 00 00 00 14");
}

TEST(mxf_writer_primer, batch_of_tag_and_label) {
    primer_pack p;
    p.entries = {{0x3c0a, ul_hex("06 0e 2b 34 01 01 01 01 01 01 15 02 00 00 00 00")},
                 {0x8001, ul_hex("06 0e 2b 34 01 01 01 05 0e 09 06 07 01 01 01 03")}};
    writer w;
    w.primer(p);
    // An entry is a two-byte tag and a 16-byte label, 18 (0x12) in all. The length 0x2c is 8 for
    // the batch header plus 2 x 18.
    EXPECT_BYTES(w.data(),
                 "06 0e 2b 34 02 05 01 01 0d 01 02 01 01 05 01 00 2c"
                 "00 00 00 02 00 00 00 12"
                 "3c 0a 06 0e 2b 34 01 01 01 01 01 01 15 02 00 00 00 00"
                 "80 01 06 0e 2b 34 01 01 01 05 0e 09 06 07 01 01 01 03");

    // Overriding count and entry size changes the eight header bytes alone; the two real entries
    // keep their 18 bytes each.
    p.count = 3;
    p.entry_size = 20;
    const bytes damaged = p.value();
    ASSERT_EQ(damaged.size(), 8u + 2 * 18u);
    EXPECT_BYTES(slice(damaged, 0, 8), "00 00 00 03 00 00 00 14");
}

TEST(mxf_writer_local_set, item_helpers) {
    local_set s(keys::sequence);
    // Items come out in the order they were added, not sorted by tag. Text is written as
    // big-endian UTF-16 without a terminator, and a rational as two 32-bit numbers, numerator
    // first.
    s.add_u8(0x3f08, 0x01)
        .add_u16(0x3d0d, 0x1234)
        .add_u32(0x4801, 0x01020304)
        .add_u64(0x0202, 0x0102030405060708)
        .add_rational(0x4b01, {30000, 1001})
        .add_utf16(0x4402, u"V\u00e9")
        .add_batch(0x1001, {ul_hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10")})
        .add_with_declared_length(0x3c0a, {0xaa, 0xbb}, 0x10);
    writer w;
    w.set(s);
    // The set's length 0x55 (85) counts the bytes really present: the last item adds 4 + 2, not 4
    // + 16, whatever it declares.
    EXPECT_BYTES(w.data(),
                 "06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 0f 00 55"
                 "3f 08 00 01 01"
                 "3d 0d 00 02 12 34"
                 "48 01 00 04 01 02 03 04"
                 "02 02 00 08 01 02 03 04 05 06 07 08"
                 "4b 01 00 08 00 00 75 30 00 00 03 e9"
                 "44 02 00 04 00 56 00 e9"
                 "10 01 00 18 00 00 00 01 00 00 00 10 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"
                 "3c 0a 00 10 aa bb");  // declares 16 bytes, holds 2
}

TEST(mxf_writer_local_set, items_can_be_edited_and_long_items_need_a_declared_length) {
    local_set s(keys::filler);
    s.add_u32(0x0202, 7);
    // item() gives access to the stored item, so this edit shows up in the next value(). An absent
    // tag throws and is not created.
    s.item(0x0202).declared_length = 9;
    EXPECT_BYTES(s.value(), "02 02 00 09 00 00 00 07");
    EXPECT_THROW(s.item(0x0201), std::out_of_range);

    // An item's length field has 16 bits, so 0x10000 bytes are one too many. add() accepts them,
    // and the error comes from value(), which leaves room to set a declared length in between.
    s.add(0x0203, bytes(0x10000, 0));
    EXPECT_THROW(s.value(), std::length_error);
    s.item(0x0203).declared_length = 0xffff;
    // All the bytes are still written despite the smaller declared length: 8 for the first item, 4
    // for tag and length, then 0x10000.
    EXPECT_EQ(s.value().size(), 8u + 4u + 0x10000u);
}

// A consistent segment shared by the index tests. slice_count and pos_table_count fix how many
// slice offsets and position table pairs an index entry must hold, one of each here, so an entry
// takes 11 + 4 + 8 = 23 bytes. Change the counts and the entries together, or set() throws.
index_table_segment two_entry_segment() {
    index_table_segment seg;
    seg.instance_uid = ul_hex("a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af");
    seg.index_duration = 2;
    seg.index_sid = 2;
    seg.body_sid = 1;
    seg.slice_count = 1;
    seg.pos_table_count = 1;
    // The -1 values here and in the index entries check signed fields: they come out as ff, or ff
    // ff ff ff in the position table.
    seg.delta_entries = {{0, 0, 0}, {-1, 1, 0x1000}};
    seg.index_entries = {{0, 0, 0xc0, 0, {0x100}, {{1, 2}}}, {-1, -1, 0x22, 0x0123456789, {0x200}, {{-1, 3}}}};
    return seg;
}

TEST(mxf_writer_index, segment_items_and_entry_layout) {
    writer w;
    w.index_segment(two_entry_segment());
    // The value is 172 (0xac) bytes long, past the 127 of the short form, hence 81 ac. The edit
    // rate and start position are not set by the helper, so their defaults are checked too.
    EXPECT_BYTES(w.data(),
                 "06 0e 2b 34 02 53 01 01 0d 01 02 01 01 10 01 00 81 ac"
                 "3c 0a 00 10 a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"  // InstanceUID
                 "3f 0b 00 08 00 00 00 19 00 00 00 01"                          // IndexEditRate 25/1
                 "3f 0c 00 08 00 00 00 00 00 00 00 00"                          // IndexStartPosition
                 "3f 0d 00 08 00 00 00 00 00 00 00 02"                          // IndexDuration
                 "3f 05 00 04 00 00 00 00"                                      // EditUnitByteCount
                 "3f 06 00 04 00 00 00 02"                                      // IndexSID
                 "3f 07 00 04 00 00 00 01"                                      // BodySID
                 "3f 08 00 01 01"                                               // SliceCount
                 "3f 0e 00 01 01"                                               // PosTableCount
                 "3f 09 00 14 00 00 00 02 00 00 00 06"                          // Delta Entry Array: 2 x 6
                 "00 00 00 00 00 00"
                 "ff 01 00 00 10 00"
                 "3f 0a 00 36 00 00 00 02 00 00 00 17"  // Index Entry Array: 2 x (11 + 4 + 8)
                 "00 00 c0 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 01 00 00 00 02"
                 "ff ff 22 00 00 00 01 23 45 67 89 00 00 02 00 ff ff ff ff 00 00 00 03");
}

TEST(mxf_writer_index, overrides_and_inconsistent_entries) {
    index_table_segment seg = two_entry_segment();
    // These four overrides replace the numbers in the two array headers; the entries behind them
    // stay two of 23 bytes, as the size check below shows.
    seg.delta_count = 9;
    seg.delta_entry_size = 5;
    seg.index_count = 7;
    seg.index_entry_size = 30;
    local_set s = seg.set();
    EXPECT_BYTES(slice(s.item(index_tags::delta_entry_array).value, 0, 8), "00 00 00 09 00 00 00 05");
    EXPECT_BYTES(slice(s.item(index_tags::index_entry_array).value, 0, 8), "00 00 00 07 00 00 00 1e");
    EXPECT_EQ(s.item(index_tags::index_entry_array).value.size(), 8u + 2 * 23u);

    // A forgotten slice offset is an error of the fixture unless the entry size is overridden on purpose.
    seg = two_entry_segment();
    // The second entry would now take 19 bytes while slice_count still calls for 23.
    seg.index_entries[1].slice_offsets.clear();
    EXPECT_THROW(seg.set(), std::invalid_argument);

    // Without entries the arrays are left out.
    index_table_segment cbr;
    cbr.edit_unit_byte_count = 0x1000;
    // Binding the loop to the `items` member of the returned set keeps that temporary alive until
    // the loop ends. An accessor function returning a reference would not do so before C++23.
    for (const local_item& i : cbr.set().items)
        EXPECT_TRUE(i.tag != index_tags::delta_entry_array && i.tag != index_tags::index_entry_array);
}

TEST(mxf_writer_rip, entries_and_overall_length) {
    random_index_pack rip;
    rip.entries = {{0, 0}, {1, 0x1000}, {0, 0x5000}};
    writer w;
    w.rip(rip);
    EXPECT_BYTES(w.data(),
                 "06 0e 2b 34 02 05 01 01 0d 01 02 01 01 11 01 00 28"
                 "00 00 00 00 00 00 00 00 00 00 00 00"
                 "00 00 00 01 00 00 00 00 00 00 10 00"
                 "00 00 00 00 00 00 00 00 00 00 50 00"
                 "00 00 00 39");  // 57: key, length field and value

    struct row {
        ber_form form;
        std::optional<uint32_t> overall;
        uint32_t expected;
    };
    // The overall length depends on the form of the length field: 16 + 4 + 40 = 60 for both
    // four-byte fields (the indefinite one is 80 28 00 00) and 16 + 9 + 40 = 65 for nine bytes. An
    // explicit value, 99, is written unchanged.
    const row rows[] = {{ber_4_bytes, {}, 60}, {ber_indefinite, {}, 60}, {ber_9_bytes, {}, 65}, {ber_shortest, 99, 99}};
    for (const row& r : rows) {
        rip.overall_length = r.overall;
        writer x;
        x.rip(rip, r.form);
        const bytes& d = x.data();
        // Compares the low byte alone against three zeros, so the expected values in the rows must
        // stay below 256.
        EXPECT_BYTES(slice(d, d.size() - 4, 4), hex_string({0, 0, 0, uint8_t(r.expected)}));
        if (!r.overall) {
            EXPECT_EQ(d.size(), r.expected);
        }
    }
}

TEST(mxf_writer_fill, total_size_includes_key_and_length) {
    struct row {
        std::size_t total;
        ber_form form;
        const char* length_field;
    };
    // The awkward totals lie where the length field grows. 144 is 16 + 1 + 127, but 145 cannot be
    // 16 + 1 + 128, because 128 needs two length bytes; it becomes 16 + 2 + 127 with the longer
    // field 81 7f. In the same way 274 is 16 + 3 + 255, written 82 00 ff.
    const row rows[] = {
        {17, ber_shortest, "00"},
        {144, ber_shortest, "7f"},
        {145, ber_shortest, "81 7f"},
        {146, ber_shortest, "81 80"},
        {273, ber_shortest, "81 ff"},
        {274, ber_shortest, "82 00 ff"},
        {70000, ber_shortest, "83 01 11 5c"},
        {100, ber_4_bytes, "83 00 00 50"},
    };
    for (const row& r : rows) {
        writer w;
        w.fill(r.total, r.form);
        const std::size_t field = hex_bytes(r.length_field).size();
        ASSERT_EQ(w.size(), r.total);
        EXPECT_BYTES(slice(w.data(), 0, 16), "06 0e 2b 34 01 01 01 01 03 01 02 10 01 00 00 00");
        EXPECT_BYTES(slice(w.data(), 16, field), r.length_field) << r.total;
    }
    writer w;
    // The smallest fill is the key plus an empty value's length field: 17 bytes with the shortest
    // form, 20 with four length bytes.
    EXPECT_THROW(w.fill(16), std::invalid_argument);
    EXPECT_THROW(w.fill(19, ber_4_bytes), std::invalid_argument);
    w.fill(17, ber_shortest, keys::fill_v2);
    // Byte 7 is where the two fill keys are told apart. It belongs to this fill only if the
    // refused calls above left nothing in the writer.
    EXPECT_EQ(w.data()[7], 0x02);
}

TEST(mxf_writer_fill, kag_alignment) {
    struct row {
        std::size_t before, origin;
        uint32_t kag;
        std::size_t after;
    };
    // A gap under 17 bytes cannot hold a fill item, so the fill runs on to the next boundary: 495
    // has exactly 17 left and stops at 512, 496 goes on to 1024. Boundaries count from origin: 100
    // is 50 past origin 50, the gap of 14 to 64 is too small, so it ends at 50 + 128 = 178.
    const row rows[] = {
        {0, 0, 512, 0},     {10, 0, 512, 512}, {495, 0, 512, 512}, {496, 0, 512, 1024},  // 16 bytes: too small
        {512, 0, 512, 512}, {33, 0, 1, 33},    {100, 50, 64, 178},
    };
    for (const row& r : rows) {
        writer w;
        w.raw(bytes(r.before, 0xee));
        w.kag_align(r.kag, r.origin);
        EXPECT_EQ(w.size(), r.after) << r.before << " " << r.kag;
    }
}

TEST(mxf_writer_patch, overwrites_in_place_and_checks_bounds) {
    writer w;
    // The 0xee bytes at both ends show a patch that spills over its field.
    w.u8(0xee).u64(0).u32(0).u8(0xee);
    w.patch_u64(1, 0x0102030405060708);
    w.patch_u32(9, 0x0a0b0c0d);
    EXPECT_BYTES(w.data(), "ee 01 02 03 04 05 06 07 08 0a 0b 0c 0d ee");
    // The writer holds 14 bytes. Four bytes from 11 would end at 15, so the whole field has to
    // fit, not just its start.
    EXPECT_THROW(w.patch_u32(11, 0), std::out_of_range);
    EXPECT_THROW(w.patch_u64(100, 0), std::out_of_range);
}

TEST(mxf_writer_files, temp_file_holds_the_bytes_and_goes_away) {
    // Declared outside the block so the path can still be checked once the temp_file is destroyed.
    std::filesystem::path path;
    {
        temp_file f;
        path = f.path();
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        writer w;
        w.u32(0x01020304);
        // Writes through the path while f still exists; append() then has to add to those bytes,
        // and write() has to replace them all.
        w.write_file(path);
        f.append({5, 6});
        EXPECT_EQ(read_file(path), bytes({1, 2, 3, 4, 5, 6}));
        f.write({7});
        EXPECT_EQ(read_file(path), bytes({7}));
        // Created while f is still alive, so the two names must differ at the same time.
        temp_file other;
        EXPECT_NE(other.path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(mxf_writer_files, temp_dir_is_removed_with_its_contents) {
    std::filesystem::path dir;
    {
        temp_dir d;
        dir = d.path();
        EXPECT_TRUE(std::filesystem::is_directory(dir));
        // file() yields a path inside the directory; the subdirectory has to be created here
        // before a file can go into it. The nested file means that removal must be recursive,
        // since a directory that is not empty cannot be removed by itself.
        std::filesystem::create_directory(d.file("CONTENTS"));
        writer().u8(1).write_file(d.file("CONTENTS") / "clip.mxf");
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace mxf::test
