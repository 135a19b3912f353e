// Builds exact MXF byte sequences for tests: KLV triplets with any BER length form (wrong ones included),
// partition packs, primer packs, local sets, index table segments and random index packs.
// Standard library only, so that fixtures never depend on the code they test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mxf::test {

using bytes = std::vector<uint8_t>;
using ul = std::array<uint8_t, 16>;

namespace detail {
constexpr int hex_value(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}
}  // namespace detail

// "06 0e 2b 34 ..." (bytes as hex pairs, spaces or dots between them) to a label. Malformed text throws,
// which makes a constexpr label a compile error.
constexpr ul ul_hex(std::string_view text) {
    ul out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '.') {
            ++i;
            continue;
        }
        if (n == 16 || i + 1 == text.size() || detail::hex_value(text[i]) < 0 || detail::hex_value(text[i + 1]) < 0)
            throw std::invalid_argument("ul_hex: not 16 hex bytes");
        out[n++] = uint8_t(detail::hex_value(text[i]) * 16 + detail::hex_value(text[i + 1]));
        i += 2;
    }
    if (n != 16) throw std::invalid_argument("ul_hex: not 16 hex bytes");
    return out;
}

// Any number of hex bytes, same syntax as ul_hex (line breaks allowed too); for the expected bytes of a test.
bytes hex_bytes(std::string_view text);
// "06 0e 2b 34", for readable failure messages.
std::string hex_string(const bytes& b);

// ---------------------------------------------------------------------------------------------------------------
// Keys and labels

enum class partition_kind { header, body, footer, generic_stream };
enum class partition_status : uint8_t {
    open_incomplete = 1,
    closed_incomplete = 2,
    open_complete = 3,
    closed_complete = 4
};

namespace keys {
// Partition pack key; byte 14 is the status, except for a generic stream partition whose byte 14 is 11.
constexpr ul partition(partition_kind kind, partition_status status = partition_status::closed_complete) {
    ul k = ul_hex("06 0e 2b 34 02 05 01 01 0d 01 02 01 01 00 00 00");
    k[13] = kind == partition_kind::header ? 0x02 : kind == partition_kind::footer ? 0x04 : 0x03;
    k[14] = kind == partition_kind::generic_stream ? 0x11 : uint8_t(status);
    return k;
}
// Essence element key; the last four bytes (item type, element count, element type, element number) are the
// track number. Item types: 05/06/07 CP picture/sound/data, 15/16/17/18 GC picture/sound/data/compound.
constexpr ul essence_element(uint8_t item_type, uint8_t count, uint8_t element_type, uint8_t number) {
    ul k = ul_hex("06 0e 2b 34 01 02 01 01 0d 01 03 01 00 00 00 00");
    k[12] = item_type, k[13] = count, k[14] = element_type, k[15] = number;
    return k;
}
// Structural metadata and descriptor sets: 06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 xx 00.
constexpr ul set(uint8_t xx) {
    ul k = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 01 01 01 01 00 00");
    k[14] = xx;
    return k;
}

inline constexpr ul fill = ul_hex("06 0e 2b 34 01 01 01 01 03 01 02 10 01 00 00 00");
inline constexpr ul fill_v2 = ul_hex("06 0e 2b 34 01 01 01 02 03 01 02 10 01 00 00 00");
inline constexpr ul header_partition = partition(partition_kind::header);
inline constexpr ul body_partition = partition(partition_kind::body);
inline constexpr ul footer_partition = partition(partition_kind::footer);
inline constexpr ul generic_stream_partition = partition(partition_kind::generic_stream);
inline constexpr ul primer_pack = ul_hex("06 0e 2b 34 02 05 01 01 0d 01 02 01 01 05 01 00");
inline constexpr ul index_segment = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 02 01 01 10 01 00");
inline constexpr ul random_index_pack = ul_hex("06 0e 2b 34 02 05 01 01 0d 01 02 01 01 11 01 00");

// System items; byte 15 is not part of their classification.
inline constexpr ul system_item_1 = ul_hex("06 0e 2b 34 02 05 01 01 0d 01 03 01 04 01 01 00");
inline constexpr ul system_item_2 = ul_hex("06 0e 2b 34 02 43 01 01 0d 01 03 01 04 01 02 00");
inline constexpr ul system_item_3 = ul_hex("06 0e 2b 34 02 43 01 01 0d 01 03 01 04 01 03 00");
inline constexpr ul system_item_4 = ul_hex("06 0e 2b 34 02 43 01 01 0d 01 03 01 04 01 04 00");
inline constexpr ul system_item_5 = ul_hex("06 0e 2b 34 02 43 01 01 0d 01 03 01 04 01 05 00");
inline constexpr ul system_item_6 = ul_hex("06 0e 2b 34 02 43 01 01 0d 01 03 01 04 01 06 00");
inline constexpr ul system_element = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 03 01 14 02 01 00");

inline constexpr ul preface = set(0x2f);
inline constexpr ul identification = set(0x30);
inline constexpr ul content_storage = set(0x18);
inline constexpr ul essence_container_data = set(0x23);
inline constexpr ul material_package = set(0x36);
inline constexpr ul source_package = set(0x37);
inline constexpr ul timeline_track = set(0x3b);
inline constexpr ul event_track = set(0x39);
inline constexpr ul static_track = set(0x3a);
inline constexpr ul sequence = set(0x0f);
inline constexpr ul source_clip = set(0x11);
inline constexpr ul filler = set(0x09);
inline constexpr ul timecode_component = set(0x14);
inline constexpr ul dm_segment = set(0x41);
inline constexpr ul dm_source_clip = set(0x45);
inline constexpr ul multiple_descriptor = set(0x44);
inline constexpr ul generic_picture_descriptor = set(0x27);
inline constexpr ul cdci_descriptor = set(0x28);
inline constexpr ul rgba_descriptor = set(0x29);
inline constexpr ul mpeg_video_descriptor = set(0x51);
inline constexpr ul jpeg2000_sub_descriptor = set(0x5a);
inline constexpr ul avc_sub_descriptor = set(0x6e);
inline constexpr ul generic_sound_descriptor = set(0x42);
inline constexpr ul wave_descriptor = set(0x48);
inline constexpr ul aes3_descriptor = set(0x47);
inline constexpr ul vbi_descriptor = set(0x5b);
inline constexpr ul anc_descriptor = set(0x5c);
inline constexpr ul hevc_sub_descriptor = ul_hex("06 0e 2b 34 02 53 01 0d 0e 15 00 00 02 01 00 00");
inline constexpr ul reserved_set = ul_hex("06 0e 2b 34 02 7f 01 01 0d 01 01 01 01 01 81 02");

// A DMS-1 production framework; any key starting 06 0e 2b 34 02 53 01 01 0d 01 04 01 is a DM set.
inline constexpr ul dm_set = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 04 01 01 01 01 00");
inline constexpr ul dm_framework_1 = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 07 01 0b 01 01 00");
inline constexpr ul dm_framework_2 = ul_hex("06 0e 2b 34 02 53 01 01 0d 01 07 01 0b 02 01 00");
inline constexpr ul dm_framework_3 = ul_hex("06 0e 2b 34 02 53 01 01 0d 0c 01 01 01 01 00 00");
inline constexpr ul dm_private_1 = ul_hex("06 0e 2b 34 01 01 01 09 0e 0e 01 01 11 01 01 00");
inline constexpr ul dm_private_2 = ul_hex("06 0e 2b 34 01 01 01 09 0e 0e 01 01 11 01 02 00");
}  // namespace keys

namespace labels {
// Generic container essence container label 06 0e 2b 34 04 01 01 vv 0d 01 03 01 02 mm b14 b15.
constexpr ul generic_container(uint8_t mapping, uint8_t b14, uint8_t b15, uint8_t version = 0x01) {
    ul l = ul_hex("06 0e 2b 34 04 01 01 00 0d 01 03 01 02 00 00 00");
    l[7] = version, l[13] = mapping, l[14] = b14, l[15] = b15;
    return l;
}

// Operational patterns with qualifier 09 (internal essence, stream file, multi-track).
inline constexpr ul op_1a = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 01 01 09 00");
inline constexpr ul op_1b = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 01 02 09 00");
inline constexpr ul op_1c = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 01 03 09 00");
inline constexpr ul op_2a = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 02 01 09 00");
inline constexpr ul op_2b = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 02 02 09 00");
inline constexpr ul op_2c = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 02 03 09 00");
inline constexpr ul op_3a = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 03 01 09 00");
inline constexpr ul op_3b = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 03 02 09 00");
inline constexpr ul op_3c = ul_hex("06 0e 2b 34 04 01 01 01 0d 01 02 01 03 03 09 00");
inline constexpr ul op_atom = ul_hex("06 0e 2b 34 04 01 01 02 0d 01 02 01 10 00 00 00");

inline constexpr ul mpeg_es_frame = generic_container(0x04, 0x60, 0x01, 0x02);  // video stream 0
inline constexpr ul mpeg_es_clip = generic_container(0x04, 0x60, 0x02, 0x02);
inline constexpr ul d10_625_50 = generic_container(0x01, 0x01, 0x01);  // 625x50I 50 Mbit/s
inline constexpr ul dv_iec_625_frame = generic_container(0x02, 0x02, 0x01);
inline constexpr ul dv25_625_frame = generic_container(0x02, 0x41, 0x01);
inline constexpr ul jpeg2000_frame = generic_container(0x0c, 0x01, 0x00, 0x07);
inline constexpr ul vc3_frame = generic_container(0x11, 0x01, 0x00, 0x0a);
inline constexpr ul avc_frame = generic_container(0x10, 0x60, 0x01, 0x0a);
inline constexpr ul bwf_frame = generic_container(0x06, 0x01, 0x00);
inline constexpr ul bwf_clip = generic_container(0x06, 0x02, 0x00);
inline constexpr ul aes3_frame = generic_container(0x06, 0x03, 0x00);
inline constexpr ul aes3_clip = generic_container(0x06, 0x04, 0x00);
}  // namespace labels

// ---------------------------------------------------------------------------------------------------------------
// BER lengths

struct ber_form {
    enum class style : uint8_t { shortest, short_form, long_form, indefinite };
    style how = style::shortest;
    uint8_t length_bytes = 0;  // long_form: the n of 0x80+n, 1 to 127
};
// 0x80+n then the length in n big-endian bytes, zero-padded on the left; n = 9 (and more) is legal to write
// so that tests can offer lengths the reader has to truncate.
constexpr ber_form ber_long(uint8_t n) { return {ber_form::style::long_form, n}; }
inline constexpr ber_form ber_shortest{};
inline constexpr ber_form ber_short{ber_form::style::short_form, 0};  // one byte, length below 128
// 0x80, the length's significant bytes, then 00 00. The library's reader stops before the two zero bytes,
// so a value written after them is read as starting with them.
inline constexpr ber_form ber_indefinite{ber_form::style::indefinite, 0};
// Named by the size of the whole length field, as MXF writers usually do.
inline constexpr ber_form ber_4_bytes = ber_long(3);
inline constexpr ber_form ber_8_bytes = ber_long(7);
inline constexpr ber_form ber_9_bytes = ber_long(8);

// The length field; throws when the length does not fit the form (or, indefinite, would not read back).
bytes ber_bytes(uint64_t length, ber_form form = ber_shortest);

// ---------------------------------------------------------------------------------------------------------------
// Value builders. Every `value()` is the KLV value only; writer members append the whole triplet.

struct rational {
    int32_t num = 0;
    int32_t den = 1;
};

// Partition pack (SMPTE ST 377-1 clause 7.1); fields in file order.
struct partition_pack {
    partition_kind kind = partition_kind::header;
    partition_status status = partition_status::closed_complete;
    uint16_t major_version = 1;
    uint16_t minor_version = 3;
    uint32_t kag_size = 1;
    uint64_t this_partition = 0;
    uint64_t previous_partition = 0;
    uint64_t footer_partition = 0;
    uint64_t header_byte_count = 0;
    uint64_t index_byte_count = 0;
    uint32_t index_sid = 0;
    uint64_t body_offset = 0;
    uint32_t body_sid = 0;
    ul operational_pattern = labels::op_1a;
    std::vector<ul> essence_containers;
    std::optional<uint32_t> label_count;  // written instead of essence_containers.size()
    std::optional<uint32_t> label_size;   // written instead of 16

    // Offsets of fields within the value, for patching once the file layout is known.
    static constexpr std::size_t this_partition_at = 8;
    static constexpr std::size_t previous_partition_at = 16;
    static constexpr std::size_t footer_partition_at = 24;
    static constexpr std::size_t header_byte_count_at = 32;
    static constexpr std::size_t index_byte_count_at = 40;
    static constexpr std::size_t body_offset_at = 52;

    ul key() const { return keys::partition(kind, status); }
    bytes value() const;
};

// Primer pack: a batch of (local tag, UL) entries. The overrides change only the batch header; the entries
// are always written as 18 bytes each.
struct primer_pack {
    struct entry {
        uint16_t local_tag = 0;
        ul label{};
    };
    std::vector<entry> entries;
    std::optional<uint32_t> count;
    std::optional<uint32_t> entry_size;

    bytes value() const;
};

struct local_item {
    uint16_t tag = 0;
    bytes value;
    std::optional<uint16_t> declared_length;  // written instead of value.size(), for damaged items
};

// A local set: items of 2-byte tag, 2-byte length and value, in the order added.
struct local_set {
    ul key{};
    std::vector<local_item> items;

    explicit local_set(const ul& set_key) : key(set_key) {}

    local_set& add(uint16_t tag, bytes value);
    local_set& add_with_declared_length(uint16_t tag, bytes value, uint16_t declared_length);
    local_set& add_u8(uint16_t tag, uint8_t v);
    local_set& add_u16(uint16_t tag, uint16_t v);
    local_set& add_u32(uint16_t tag, uint32_t v);
    local_set& add_u64(uint16_t tag, uint64_t v);
    local_set& add_rational(uint16_t tag, rational v);
    local_set& add_ul(uint16_t tag, const ul& v);
    local_set& add_utf16(uint16_t tag, std::u16string_view text);  // UTF-16BE, no terminator
    local_set& add_batch(uint16_t tag, const std::vector<ul>& elements);

    // The first item with this tag, to edit or reorder; throws when there is none.
    local_item& item(uint16_t tag);
    // Throws when an item longer than 65535 bytes has no declared length.
    bytes value() const;
};

// UTF-16BE code units of a text, no terminator.
bytes utf16be(std::u16string_view text);
// Batch or array: 4-byte count, 4-byte element size, then the elements.
bytes batch(const std::vector<ul>& elements);
bytes batch(const std::vector<bytes>& elements, uint32_t element_size);

// Local tags of the index table segment (SMPTE ST 377-1 clause 11.2).
namespace index_tags {
inline constexpr uint16_t instance_uid = 0x3c0a;
inline constexpr uint16_t index_edit_rate = 0x3f0b;
inline constexpr uint16_t index_start_position = 0x3f0c;
inline constexpr uint16_t index_duration = 0x3f0d;
inline constexpr uint16_t edit_unit_byte_count = 0x3f05;
inline constexpr uint16_t index_sid = 0x3f06;
inline constexpr uint16_t body_sid = 0x3f07;
inline constexpr uint16_t slice_count = 0x3f08;
inline constexpr uint16_t pos_table_count = 0x3f0e;
inline constexpr uint16_t delta_entry_array = 0x3f09;
inline constexpr uint16_t index_entry_array = 0x3f0a;
}  // namespace index_tags

// Index table segment, written with its items in the order of the index_tags list above. The delta entry
// array is written when it has entries or a count override, the index entry array likewise.
struct index_table_segment {
    struct delta_entry {
        int8_t pos_table_index = 0;
        uint8_t slice = 0;
        uint32_t element_delta = 0;
    };
    struct index_entry {
        int8_t temporal_offset = 0;
        int8_t key_frame_offset = 0;
        uint8_t flags = 0;
        uint64_t stream_offset = 0;
        std::vector<uint32_t> slice_offsets;  // slice_count of them
        std::vector<rational> pos_table;      // pos_table_count of them
    };

    ul instance_uid{};
    rational index_edit_rate{25, 1};
    int64_t index_start_position = 0;
    int64_t index_duration = 0;
    uint32_t edit_unit_byte_count = 0;
    uint32_t index_sid = 1;
    uint32_t body_sid = 1;
    uint8_t slice_count = 0;
    uint8_t pos_table_count = 0;
    std::vector<delta_entry> delta_entries;
    std::vector<index_entry> index_entries;
    // Written instead of the real numbers. Without index_entry_size, every index entry must have
    // slice_count slice offsets and pos_table_count pos table entries (otherwise set() throws).
    std::optional<uint32_t> delta_count;
    std::optional<uint32_t> delta_entry_size;  // instead of 6
    std::optional<uint32_t> index_count;
    std::optional<uint32_t> index_entry_size;  // instead of 11 + 4 * slice_count + 8 * pos_table_count

    // As a local set, for tests that reorder, drop or damage items.
    local_set set() const;
    bytes value() const { return set().value(); }
};

// Random index pack: (BodySID, ByteOffset) entries, then the pack's overall length.
struct random_index_pack {
    struct entry {
        uint32_t body_sid = 0;
        uint64_t byte_offset = 0;
    };
    std::vector<entry> entries;
    std::optional<uint32_t> overall_length;  // written instead of the real key + length + value size

    // The overall length depends on the size of the length field, hence the form.
    bytes value(ber_form form = ber_shortest) const;
};

// ---------------------------------------------------------------------------------------------------------------
// The writer

// Where a written triplet lies in the writer's buffer.
struct klv_offsets {
    std::size_t key = 0;    // first byte of the key (a partition's ThisPartition)
    std::size_t value = 0;  // first byte of the value
    std::size_t end = 0;    // first byte after the value
};

class writer {
public:
    // Big-endian appenders.
    writer& u8(uint8_t v);
    writer& u16(uint16_t v);
    writer& u32(uint32_t v);
    writer& u64(uint64_t v);
    writer& raw(const bytes& b);
    writer& label(const ul& l);
    writer& length(uint64_t length, ber_form form = ber_shortest);

    klv_offsets klv(const ul& key, const bytes& value, ber_form form = ber_shortest);
    // A length that does not match the bytes that follow (a truncated or overlong triplet).
    klv_offsets klv_with_declared_length(const ul& key, const bytes& value, uint64_t declared_length,
                                         ber_form form = ber_shortest);

    // A fill item of exactly total_size bytes, key and length field included (at least 17). With
    // ber_shortest the smallest length field that gives that total is chosen.
    klv_offsets fill(std::size_t total_size, ber_form form = ber_shortest, const ul& key = keys::fill);
    // Fill up to the next multiple of kag counted from origin; a gap smaller than a fill item grows by kag.
    writer& kag_align(uint32_t kag, std::size_t origin = 0);

    klv_offsets partition(const partition_pack& pack, ber_form form = ber_shortest);
    klv_offsets primer(const primer_pack& primer, ber_form form = ber_shortest);
    klv_offsets set(const local_set& set, ber_form form = ber_shortest);
    klv_offsets index_segment(const index_table_segment& segment, ber_form form = ber_shortest);
    klv_offsets rip(const random_index_pack& rip, ber_form form = ber_shortest);

    // Where the next byte goes.
    std::size_t size() const { return buf_.size(); }
    std::size_t offset() const { return buf_.size(); }
    // Overwrite bytes written earlier; throws std::out_of_range past the end.
    void patch_u32(std::size_t at, uint32_t v);
    void patch_u64(std::size_t at, uint64_t v);

    const bytes& data() const { return buf_; }
    // Throws std::runtime_error when the file cannot be written.
    void write_file(const std::filesystem::path& path) const;

private:
    void patch(std::size_t at, uint64_t v, unsigned width);
    bytes buf_;
};

// ---------------------------------------------------------------------------------------------------------------
// Temporary files

// A new empty file with a unique name in the system's temp directory, removed on destruction.
class temp_file {
public:
    explicit temp_file(std::string_view suffix = ".mxf");
    ~temp_file();
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string name() const { return path_.string(); }
    void write(const bytes& contents) const;   // replaces the contents
    void append(const bytes& contents) const;  // for files that grow while they are read

private:
    std::filesystem::path path_;
};

// A new empty directory in the system's temp directory, removed with its contents on destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // `name` is UTF-8 on every platform (Windows would take it in the ANSI code page).
    std::filesystem::path file(std::string_view name) const { return path_ / std::filesystem::u8path(name); }

private:
    std::filesystem::path path_;
};

}  // namespace mxf::test
