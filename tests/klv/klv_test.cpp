// Key classification, and reading keys and BER lengths from files that are
// whole, cut short, damaged or still growing.
#include "klv/klv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "klv/key_kind.h"
#include "klv/ul.h"
#include "library_fixture.h"

namespace mxf::test {
namespace {

// Copies a test label into the library's own 16-byte type byte for byte, so expected values can
// come from the test constants while the code under test receives the type it takes.
mxf_ul to_mxf(const ul& l) {
    mxf_ul out{};
    for (std::size_t i = 0; i < 16; ++i) out.bytes[i] = l[i];
    return out;
}

// The label is taken by value, so the shared constants in keys stay unchanged and only the
// returned copy differs. The index counts from 0 and must stay below 16: 7 is the version byte, 14
// and 15 are the last two.
ul with_byte(ul l, std::size_t at, uint8_t v) {
    l[at] = v;
    return l;
}

// Parts are joined in order with nothing between them, so every offset the tests expect is a sum
// of part lengths. Three stray bytes, a 16-byte key and a one-byte length, for example, put the
// value at 20.
bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes key_bytes(const ul& l) { return bytes(l.begin(), l.end()); }

// ---- Classification ----

struct kind_case {
    // Printed when a row fails, so it should tell the row apart from its neighbours.
    const char* what;
    ul key;
    key_kind kind;
};

// Both KeyKind tests run over this table. Its first block gives each kind its plain key. The later
// blocks change bytes of good keys: where the kind stays the same the byte is ignored, and where
// it turns into key_unknown the byte takes part in the comparison. A new kind needs a row here, or
// TheTableCoversEveryKind has nothing to find for it.
const kind_case kind_cases[] = {
    // One row per kind, in the order of the key table.
    {"fill", keys::fill, key_fill},
    {"fill, version 2", keys::fill_v2, key_fill},
    {"header partition", keys::header_partition, key_header_partition},
    {"generic stream partition", keys::generic_stream_partition, key_generic_stream_partition},
    {"body partition", keys::body_partition, key_body_partition},
    {"footer partition", keys::footer_partition, key_footer_partition},
    {"system item 1", keys::system_item_1, key_system_item_1},
    {"system item 2", keys::system_item_2, key_system_item_2},
    {"system item 3", keys::system_item_3, key_system_item_3},
    {"system item 4", keys::system_item_4, key_system_item_4},
    {"system item 5", keys::system_item_5, key_system_item_5},
    {"system item 6", keys::system_item_6, key_system_item_6},
    {"system element", keys::system_element, key_system_element},
    {"essence element", keys::essence_element(0x15, 0x01, 0x05, 0x01), key_essence_element},
    {"index table segment", keys::index_segment, key_index_segment},
    {"random index pack", keys::random_index_pack, key_random_index_pack},
    {"primer pack", keys::primer_pack, key_primer_pack},
    {"preface", keys::preface, key_preface},
    {"identification", keys::identification, key_identification},
    {"content storage", keys::content_storage, key_content_storage},
    {"essence container data", keys::essence_container_data, key_essence_container_data},
    {"material package", keys::material_package, key_material_package},
    {"source package", keys::source_package, key_source_package},
    {"timeline track", keys::timeline_track, key_timeline_track},
    {"event track", keys::event_track, key_event_track},
    {"static track", keys::static_track, key_static_track},
    {"sequence", keys::sequence, key_sequence},
    {"source clip", keys::source_clip, key_source_clip},
    {"DM segment", keys::dm_segment, key_dm_segment},
    {"DM source clip", keys::dm_source_clip, key_dm_source_clip},
    {"DM set", keys::dm_set, key_dm_set},
    {"DM framework 1", keys::dm_framework_1, key_dm_framework_1},
    {"DM framework 2", keys::dm_framework_2, key_dm_framework_2},
    {"DM framework 3", keys::dm_framework_3, key_dm_framework_3},
    {"DM private, byte 14 = 01", keys::dm_private_1, key_dm_private},
    {"DM private, byte 14 = 02", keys::dm_private_2, key_dm_private},
    {"timecode component", keys::timecode_component, key_timecode_component},
    {"filler", keys::filler, key_filler},
    {"multiple descriptor", keys::multiple_descriptor, key_multiple_descriptor},
    {"generic picture descriptor", keys::generic_picture_descriptor, key_generic_picture_descriptor},
    {"CDCI descriptor", keys::cdci_descriptor, key_cdci_descriptor},
    {"RGBA descriptor", keys::rgba_descriptor, key_rgba_descriptor},
    {"MPEG video descriptor", keys::mpeg_video_descriptor, key_mpeg_video_descriptor},
    {"JPEG 2000 sub-descriptor", keys::jpeg2000_sub_descriptor, key_jpeg2000_sub_descriptor},
    {"AVC sub-descriptor", keys::avc_sub_descriptor, key_avc_sub_descriptor},
    {"generic sound descriptor", keys::generic_sound_descriptor, key_generic_sound_descriptor},
    {"AES3 descriptor", keys::aes3_descriptor, key_aes3_descriptor},
    {"wave descriptor", keys::wave_descriptor, key_wave_descriptor},
    {"VBI descriptor", keys::vbi_descriptor, key_vbi_descriptor},
    {"ANC descriptor", keys::anc_descriptor, key_anc_descriptor},
    {"HEVC sub-descriptor", keys::hevc_sub_descriptor, key_hevc_sub_descriptor},
    {"reserved set", keys::reserved_set, key_reserved_set},

    // Partition packs: byte 14 (the status) and byte 15 are not compared.
    {"header, closed complete", keys::partition(partition_kind::header, partition_status::closed_complete),
     key_header_partition},
    {"header, open incomplete", keys::partition(partition_kind::header, partition_status::open_incomplete),
     key_header_partition},
    {"header, byte 15 set", with_byte(keys::header_partition, 15, 0x7f), key_header_partition},
    {"body, open complete", keys::partition(partition_kind::body, partition_status::open_complete), key_body_partition},
    {"generic stream partition, byte 15 set", with_byte(keys::generic_stream_partition, 15, 0x01),
     key_generic_stream_partition},
    {"body with byte 14 = 10", with_byte(keys::body_partition, 14, 0x10), key_body_partition},
    {"footer, byte 14 = 02", keys::partition(partition_kind::footer, partition_status::closed_incomplete),
     key_footer_partition},
    {"partition byte 13 = 06", with_byte(keys::header_partition, 13, 0x06), key_unknown},
    {"partition with version 02", with_byte(keys::header_partition, 7, 0x02), key_unknown},

    // Essence elements.
    {"essence element, version 0a", with_byte(keys::essence_element(0x16, 0x02, 0x03, 0x02), 7, 0x0a),
     key_essence_element},
    {"essence element, private mapping 0e 04 03 01", ul_hex("06 0e 2b 34 01 02 01 01 0e 04 03 01 15 01 05 01"),
     key_essence_element},
    {"essence element, bytes 8-11 = 0d 01 03 02", ul_hex("06 0e 2b 34 01 02 01 01 0d 01 03 02 15 01 05 01"),
     key_unknown},
    {"essence element, byte 6 = 02", ul_hex("06 0e 2b 34 01 02 02 01 0d 01 03 01 15 01 05 01"), key_unknown},
    {"essence element without the SMPTE prefix", ul_hex("06 0e 2b 35 01 02 01 01 0d 01 03 01 15 01 05 01"),
     key_unknown},

    // System items: byte 15 is not compared.
    {"system item 1, byte 15 = 7f", with_byte(keys::system_item_1, 15, 0x7f), key_system_item_1},
    {"system item 7", with_byte(keys::system_item_2, 14, 0x07), key_unknown},
    {"system item 1 with byte 5 = 43", with_byte(keys::system_item_1, 5, 0x43), key_unknown},

    // Whole-label comparisons.
    {"fill, version 3", with_byte(keys::fill, 7, 0x03), key_unknown},
    {"primer pack, byte 15 = 01", with_byte(keys::primer_pack, 15, 0x01), key_unknown},
    {"index segment, byte 15 = 01", with_byte(keys::index_segment, 15, 0x01), key_unknown},
    {"set key, byte 14 unknown", keys::set(0x3c), key_unknown},
    {"set key, byte 15 = 01", with_byte(keys::preface, 15, 0x01), key_unknown},
    {"DM set, any tail", ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 02 02 01 01"), key_dm_set},
    {"DM private, byte 14 = 03", with_byte(keys::dm_private_1, 14, 0x03), key_unknown},
    {"reserved set, byte 15 = 01", with_byte(keys::reserved_set, 15, 0x01), key_unknown},
    {"all zero", ul{}, key_unknown},
};

TEST(KeyKind, EveryRowOfTheKeyTable) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row.
    for (const auto& c : kind_cases) EXPECT_EQ(classify_key(to_mxf(c.key)), c.kind) << c.what;
}

TEST(KeyKind, TheTableCoversEveryKind) {
    // The kind's numeric value is the index, so the 51 entries stand for the values 0 to 50. When
    // a kind is added, this size and the loop bound below must grow together, since a larger value
    // would index past the array.
    bool seen[51] = {};
    for (const auto& c : kind_cases) seen[c.kind] = true;
    // Starts at 0 and leaves no gaps, so key_unknown has to turn up in the table as well as the
    // real kinds.
    for (int k = 0; k <= 50; ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
}

TEST(UlCompare, LeadingBytesAndVersion) {
    // The two labels differ in exactly two places, index 7 (01 against 02) and index 15 (01
    // against 02). The counts passed below fall on either side of those two bytes.
    const mxf_ul a = to_mxf(ul_hex("06 0e 2b 34 04 01 01 01 0d 01 03 01 02 04 60 01"));
    const mxf_ul b = to_mxf(ul_hex("06 0e 2b 34 04 01 01 02 0d 01 03 01 02 04 60 02"));
    // The count covers leading bytes: 7 compares indexes 0 to 6 and misses the first difference,
    // while 8 takes in index 7 and finds it.
    EXPECT_TRUE(ul_equal(a, b, 7));
    EXPECT_FALSE(ul_equal(a, b, 8));
    // With the version skipped, 15 bytes end at index 14 and match, while 16 reach the difference
    // at index 15. The skipped byte still counts towards the length, or 15 would already fail.
    EXPECT_TRUE(ul_equal_except_version(a, b, 15));
    EXPECT_FALSE(ul_equal_except_version(a, b, 16));
    EXPECT_TRUE(ul_equal_except_version(a, b, 8));
    EXPECT_TRUE(ul_equal(a, a, 16));
    // A count of zero compares nothing and so reports equality, even for labels that differ.
    EXPECT_TRUE(ul_equal(a, b, 0));
    EXPECT_FALSE(a == b);
}

// ---- Reading keys ----

TEST(ReadKlvKey, StrayBytesBeforeAKeyAreSkipped) {
    // The fill key starts at 3, its length byte is at 19 and its value covers 20 and 21. The
    // primer key follows at 22 with its length byte at 38. A capacity of 16 is just one key long,
    // so neither triplet fits in it whole.
    library_fixture fx;
    const bytes file = concat({hex_bytes("aa bb cc"), key_bytes(keys::fill), hex_bytes("02 11 22"),
                               key_bytes(keys::primer_pack), hex_bytes("00")});
    file_reader& reader = fx.open_bytes(file, 16);
    klv_key key{};
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    EXPECT_EQ(key.kind, key_fill);
    EXPECT_EQ(key.key_offset, 3);
    EXPECT_EQ(key.value_offset, 20);
    EXPECT_EQ(key.length, 2u);
    // A short-form length reports a field size of 0, not 1; only the long form reports the bytes
    // it occupies.
    EXPECT_EQ(key.length_field_size, 0u);
    EXPECT_EQ(key.key, to_mxf(keys::fill));
    // The track number is filled in for a fill key too, not just for essence elements.
    EXPECT_EQ(key.track_number, 0x01000000u);
    EXPECT_EQ(logical_position(reader), 20);
    // Taking the two value bytes leaves the reader at 22, exactly on the next key, so the second
    // call has no garbage to skip.
    EXPECT_EQ(read_bits(fx.inst(), reader, 16), 0x1122u);

    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    EXPECT_EQ(key.kind, key_primer_pack);
    EXPECT_EQ(key.value_offset, 39);
    EXPECT_EQ(key.length, 0u);
    EXPECT_TRUE(fx.messages.all().empty()) << "garbage is skipped silently";
}

TEST(ReadKlvKey, TheTrackNumberIsTheLastFourKeyBytes) {
    library_fixture fx;
    // The four arguments become key bytes 12 to 15, and read as one big-endian number they give
    // 0x15020503. The single ff is the value that the length 01 promises; without it the triplet
    // would not be whole.
    const bytes file = concat({key_bytes(keys::essence_element(0x15, 0x02, 0x05, 0x03)), hex_bytes("01 ff")});
    file_reader& reader = fx.open_bytes(file);
    klv_key key{};
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    EXPECT_EQ(key.kind, key_essence_element);
    EXPECT_EQ(key.track_number, 0x15020503u);
}

struct ber_case {
    const char* what;
    bytes length_field;
    uint64_t length;
    // Zero for the short form and for a lead byte of 80. Otherwise it is the lead byte plus the
    // bytes it announces, so 83 gives 4 and 89 gives 10.
    uint32_t length_field_size;
    int64_t value_offset;  // from the key
};

// The value starts after the 16 key bytes and the length field: 83 01 00 00 gives 16 + 4 = 20. A
// lead byte of 80 is followed by length bytes up to a pair of zeros, and the value offset points
// at that pair: 80 12 34 00 00 gives 16 + 1 + 2 = 19. In the nine-byte row the leading ff drops
// out and 6 remains.
const ber_case ber_cases[] = {
    {"short", hex_bytes("05"), 5, 0, 17},
    {"short, zero", hex_bytes("00"), 0, 0, 17},
    {"short, 127", hex_bytes("7f"), 127, 0, 17},
    {"long, one byte", hex_bytes("81 05"), 5, 2, 18},
    {"long, 83 01 00 00", hex_bytes("83 01 00 00"), 65536, 4, 20},
    {"long, 8 bytes", hex_bytes("88 00 00 00 00 00 00 01 02"), 0x102, 9, 25},
    {"long, 9 bytes: only the last 8 count", hex_bytes("89 ff 00 00 00 00 00 00 00 06"), 6, 10, 26},
    {"long, no bytes", hex_bytes("80 00 00"), 0, 0, 17},
    {"indefinite, 80 12 34 00 00", hex_bytes("80 12 34 00 00"), 0x1234, 0, 19},
};

TEST(ReadKlvKey, BerLengthForms) {
    for (const auto& c : ber_cases) {
        SCOPED_TRACE(c.what);
        library_fixture fx;
        // Two stray bytes move the key to 2, so offsets counted from the key and from the file
        // start cannot be confused. The 0x10010 trailing bytes outnumber the largest length in the
        // table, 65536, so every value is whole and the call can succeed.
        const bytes file = concat({hex_bytes("00 00"), key_bytes(keys::fill), c.length_field, bytes(0x10010, 0x5a)});
        file_reader& reader = fx.open_bytes(file, 64);
        klv_key key{};
        // A value no row expects, so a row expecting 0 passes only if the call really writes the
        // field.
        key.length_field_size = 99;
        ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
        EXPECT_EQ(key.length, c.length);
        EXPECT_EQ(key.length_field_size, c.length_field_size);
        EXPECT_EQ(key.key_offset, 2);
        EXPECT_EQ(key.value_offset, 2 + c.value_offset);
        EXPECT_EQ(logical_position(reader), 2 + c.value_offset);
    }
}

TEST(ReadKlvKey, IndefiniteLengthLeavesTheReaderAtTheZeroBytes) {
    library_fixture fx;
    const bytes file = concat({key_bytes(keys::fill), hex_bytes("80 12 34 00 00"), bytes(0x1234, 0x5a)});
    file_reader& reader = fx.open_bytes(file);
    klv_key key{};
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    EXPECT_EQ(key.length, 0x1234u);
    // 16 key bytes, the lead byte 80 and the two length bytes 12 34 end at 19. The closing zeros
    // are not consumed, although they do not belong to the length.
    EXPECT_EQ(logical_position(reader), 19);
    EXPECT_EQ(read_bits(fx.inst(), reader, 16), 0u);
    // The real data starts at 21, after the two zeros, so a caller has to step over them itself
    // before using the value.
    EXPECT_EQ(read_bits(fx.inst(), reader, 8), 0x5au);
}

TEST(ReadKlvKey, IndefiniteLengthWithoutItsEndStopsAtTheFileEnd) {
    library_fixture fx;
    // None of the 40 bytes after the lead byte is zero, so the search for the closing pair runs
    // into the end of the file.
    const bytes file = concat({key_bytes(keys::fill), hex_bytes("80"), bytes(40, 0x11)});
    file_reader& reader = fx.open_bytes(file, 16);
    klv_key key{};
    // The length bytes run to the end; the value cannot be whole.
    EXPECT_EQ(read_klv_key(fx.inst(), reader, key), result::need_data);
}

// A value that ends exactly at the file's end, or within its last four bytes,
// is whole: positions decide, not the window's look-ahead.
TEST(ReadKlvKey, AValueEndingAtTheFileEndIsWhole) {
    // The sizes lie on both sides of four bytes, and 40 is well beyond the capacity of 16, so the
    // result cannot depend on the value being in memory.
    for (std::size_t value : {0u, 1u, 3u, 4u, 5u, 40u}) {
        SCOPED_TRACE(value);
        library_fixture fx;
        // The braces make a vector holding one length byte; parentheses would make one of that
        // many zeros. All sizes are below 128, so the byte is a valid short-form length.
        const bytes file = concat({key_bytes(keys::fill), bytes{uint8_t(value)}, bytes(value, 0x77)});
        file_reader& reader = fx.open_bytes(file, 16);
        klv_key key{};
        ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
        EXPECT_EQ(key.length, value);
        EXPECT_EQ(key.value_offset, 17);
        // Reaching the last byte of the file is not the same as running out of data, so the flag
        // stays clear.
        EXPECT_FALSE(reader.end_of_data);
    }
}

TEST(ReadKlvKey, AValueOneBytePastTheFileIsReadOnceTheFileHasGrown) {
    // Growth has to be handled the same way with either capacity.
    for (uint32_t capacity : {16u, 0u}) {
        SCOPED_TRACE(capacity);
        library_fixture fx;
        temp_file file;
        // The fill triplet covers 0 to 18, the body partition key starts at 19 and its value at
        // 39. The value needs ten bytes and only nine are there: the file is 48 bytes long where
        // 49 are needed.
        const bytes head = concat({key_bytes(keys::fill), hex_bytes("02 00 00"), key_bytes(keys::body_partition),
                                   hex_bytes("83 00 00 0a"), bytes(9, 0x33)});
        file.write(head);
        file_reader& reader = fx.open_path(file.name(), capacity);
        klv_key key{};
        ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
        // A successful read leaves the reader at the start of the value, so the caller has to skip
        // the value to get to the next key.
        ASSERT_EQ(skip_bytes(fx.inst(), reader, int64_t(key.length)), result::ok);

        EXPECT_EQ(read_klv_key(fx.inst(), reader, key), result::need_data);
        EXPECT_EQ(logical_position(reader), 19) << "put back at the key";
        EXPECT_TRUE(reader.reread_key);
        // The second attempt without new data must end in the same place, so polling a growing
        // file does not drift.
        EXPECT_EQ(read_klv_key(fx.inst(), reader, key), result::need_data) << "still not whole";
        EXPECT_EQ(logical_position(reader), 19);

        file.append(hex_bytes("34"));
        // The reader works from its stored size, so the test raises that by the one byte appended.
        // The value from 39 to 48 now ends exactly at the new end, 49.
        reader.file_size += 1;
        ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
        EXPECT_EQ(key.kind, key_body_partition);
        EXPECT_EQ(key.key_offset, 19);
        EXPECT_EQ(key.length, 10u);
        EXPECT_EQ(key.length_field_size, 4u);
        // Success clears the mark that the two short reads left behind.
        EXPECT_FALSE(reader.reread_key);
        bytes value(10);
        // Reading the whole value checks that the end of the file was fetched again, not taken
        // from what was held before the append.
        EXPECT_EQ(read_bytes_aligned(fx.inst(), reader, value.data(), 10), 10u);
        EXPECT_EQ(value.back(), 0x34u) << "the new byte comes from the file";
    }
}

struct cut_case {
    const char* what;
    bytes file;
};

// Each file stops at a different step: before or inside the key, inside the length, or inside the
// value. In "a value cut" the length says 16 and 15 bytes follow. The huge length does not fit a
// signed 64-bit offset, so adding it to a position must not make the value look whole. In the
// stray rows, 06 is the first byte of a key prefix that never completes.
const cut_case cut_cases[] = {
    {"empty file", {}},
    {"half a key", bytes(keys::fill.begin(), keys::fill.begin() + 10)},
    {"a key without its length", key_bytes(keys::fill)},
    {"a long length cut", concat({key_bytes(keys::fill), hex_bytes("83 01")})},
    {"a long length without its bytes", concat({key_bytes(keys::fill), hex_bytes("84")})},
    {"a value cut", concat({key_bytes(keys::fill), hex_bytes("10"), bytes(15, 0)})},
    {"a huge length", concat({key_bytes(keys::fill), hex_bytes("88 ff ff ff ff ff ff ff ff"), bytes(8, 0)})},
    {"stray bytes only", bytes(40, 0x06)},
    {"a prefix at the end", concat({bytes(30, 0), hex_bytes("06 0e 2b 34 02")})},
};

TEST(ReadKlvKey, CutTripletsNeedMoreData) {
    for (const auto& c : cut_cases) {
        SCOPED_TRACE(c.what);
        library_fixture fx;
        file_reader& reader = fx.open_bytes(c.file, 16);
        klv_key key{};
        EXPECT_EQ(read_klv_key(fx.inst(), reader, key), result::need_data);
        // The reader goes back to where the call began, even after passing 30 stray bytes, so a
        // later call sees the same bytes again.
        EXPECT_EQ(logical_position(reader), 0);
        EXPECT_TRUE(reader.reread_key);
        // A triplet that was not delivered must not move this mark.
        EXPECT_EQ(reader.furthest_value_start, 0);
    }
}

TEST(ReadKlvKey, AReadErrorFails) {
    library_fixture fx;
    file_reader& reader = fx.open_bytes(concat({key_bytes(keys::fill), hex_bytes("00")}));
    // The file holds a complete fill of length zero, so the error set here is the only reason for
    // the call to fail. The result must be failure and not need_data, which would invite another
    // try.
    reader.read_error = 1;
    klv_key key{};
    EXPECT_EQ(read_klv_key(fx.inst(), reader, key), result::failure);
}

struct limit_case {
    const char* what;
    std::size_t garbage;  // bytes before the key
    result expected;
};

TEST(ReadKlvKey, ResynchronisationStopsAtTheEndLimit) {
    // With the limit at 100, both the key and its length byte must lie below it. After 83 bytes of
    // garbage the key covers 83 to 98 and the length byte is at 99, the last one allowed. One more
    // byte of garbage puts the length at 100 and the search stops.
    const limit_case cases[] = {
        {"key well inside", 50, result::ok},
        {"key and length just inside", 83, result::ok},
        {"length at the limit", 84, result::need_data},
        {"key crossing the limit", 90, result::need_data},
        {"key at the limit", 100, result::need_data},
        {"key beyond the limit", 150, result::need_data},
    };
    for (uint32_t capacity : {16u, 32u, 0u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << ", capacity " << capacity);
            library_fixture fx;
            // The 40 trailing bytes carry every file past offset 100; the shortest is 50 + 16 + 1
            // + 40 = 107 bytes long. A need_data result therefore comes from the limit and not
            // from the end of the file.
            const bytes file =
                concat({bytes(c.garbage, 0xee), key_bytes(keys::fill), hex_bytes("00"), bytes(40, 0xee)});
            file_reader& reader = fx.open_bytes(file, capacity);
            reader.end_limit = 100;
            klv_key key{};
            EXPECT_EQ(read_klv_key(fx.inst(), reader, key), c.expected);
            if (c.expected == result::ok) {
                EXPECT_EQ(key.key_offset, int64_t(c.garbage));
                continue;
            }
            // Unlike a cut file, the limit sets end_of_data, which is how a caller can tell the
            // two need_data results apart.
            EXPECT_TRUE(reader.end_of_data);
            EXPECT_FALSE(reader.reread_key) << "stopping at the limit does not put the reader back";
        }
    }
}

// The fill's value covers 17 to 21 and the primer key starts at 22. The value bytes are 06, the
// first byte of a key, so they are not plain filler to a key search.
TEST(ReadKlvKey, APendingValueIsSkippedFirst) {
    library_fixture fx;
    const bytes file =
        concat({key_bytes(keys::fill), hex_bytes("05"), bytes(5, 0x06), key_bytes(keys::primer_pack), hex_bytes("00")});
    file_reader& reader = fx.open_bytes(file, 16);
    klv_key key{};
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    read_bits(fx.inst(), reader, 8);  // a delivery took a byte and left the rest pending
    // Start and length describe the whole value, not what is left of it: 17 + 5 = 22 is the target
    // even though the reader already stands at 18.
    reader.pending_value_start = key.value_offset;
    reader.pending_value_length = key.length;
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    EXPECT_EQ(key.kind, key_primer_pack);
    EXPECT_EQ(key.key_offset, 22);
    // Cleared once skipped, so the next call does not act on the old value again.
    EXPECT_EQ(reader.pending_value_length, 0u);
}

// The fill's value starts at 17. The primer key starts at 18, and its two-byte length 81 01 puts
// the second value at 36.
TEST(ReadKlvKey, FurthestValueStartOnlyGrows) {
    library_fixture fx;
    const bytes file =
        concat({key_bytes(keys::fill), hex_bytes("01 00"), key_bytes(keys::primer_pack), hex_bytes("81 01 00")});
    file_reader& reader = fx.open_bytes(file, 16);
    klv_key key{};
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    EXPECT_EQ(reader.furthest_value_start, 17);
    ASSERT_EQ(skip_bytes(fx.inst(), reader, 1), result::ok);
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    EXPECT_EQ(reader.furthest_value_start, 36);
    // Going back to the start reads the fill again, with its value at 17, and the mark must stay
    // at 36.
    ASSERT_EQ(set_position(fx.inst(), reader, 0), result::ok);
    ASSERT_EQ(read_klv_key(fx.inst(), reader, key), result::ok);
    EXPECT_EQ(reader.furthest_value_start, 36);
}

// ---- Labels ----

TEST(ReadUl, ReadsSixteenBytesAndFailsAtTheEnd) {
    library_fixture fx;
    const bytes file = concat({key_bytes(keys::primer_pack), hex_bytes("01 02 03 04 05 06 07 08 09 0a")});
    file_reader& reader = fx.open_bytes(file, 16);
    mxf_ul label{};
    ASSERT_EQ(read_ul(fx.inst(), reader, label), result::ok);
    EXPECT_EQ(label, to_mxf(keys::primer_pack));
    // A short label is a plain failure here, whereas read_klv_key answers need_data when the file
    // ends early.
    EXPECT_EQ(read_ul(fx.inst(), reader, label), result::failure) << "only 10 bytes are left";
}

TEST(ReadUl, TheLastLabelOfAFileIsRead) {
    library_fixture fx;
    // The label covers 2 to 17 and the file ends at 18, so it must be read without a single byte
    // to spare behind it.
    file_reader& reader = fx.open_bytes(concat({hex_bytes("00 00"), key_bytes(keys::fill)}), 16);
    skip_bytes(fx.inst(), reader, 2);
    mxf_ul label{};
    ASSERT_EQ(read_ul(fx.inst(), reader, label), result::ok);
    EXPECT_EQ(label, to_mxf(keys::fill));
}

TEST(ReadUl, AllocatedLabels) {
    library_fixture fx;
    const bytes file = concat({key_bytes(keys::primer_pack), key_bytes(keys::fill), hex_bytes("01 02 03")});
    file_reader& reader = fx.open_bytes(file, 16);
    owned<mxf_ul> label = read_ul_alloc(fx.inst(), reader);
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, to_mxf(keys::primer_pack));

    // The failure setting stays in force until it is put back to 0, which has to happen before the
    // read that should succeed.
    mxf::testing::fail_allocation(1);
    EXPECT_FALSE(read_ul_alloc(fx.inst(), reader));
    mxf::testing::fail_allocation(0);
    // The allocation comes before the read, so the second label, starting at 16, is still there
    // for the next attempt.
    EXPECT_EQ(logical_position(reader), 16) << "nothing is read without the record";

    // The assignment hands the new record to the same owner, and the first one is no longer
    // needed.
    label = read_ul_alloc(fx.inst(), reader);
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, to_mxf(keys::fill));
    EXPECT_FALSE(read_ul_alloc(fx.inst(), reader)) << "3 bytes are left";
    // An empty result is the only sign of trouble: neither the failed allocation nor the short
    // read adds an error message.
    EXPECT_TRUE(fx.messages.errors.empty());
}

}  // namespace
}  // namespace mxf::test
