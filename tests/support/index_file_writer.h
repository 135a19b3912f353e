// External index files written byte by byte for the tests, so that each
// damaged case shows exactly which field is wrong: a 56-byte block header
// (magic, version, entry count, kind flags, stream number) and 48-byte
// entries, all little-endian. Standard library only: the files never depend
// on the code they test.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace mxf::test::index_file {

using bytes = std::vector<uint8_t>;

inline constexpr uint32_t version_1_2 = 0x0102;
inline constexpr uint32_t linear = 0x20;
inline constexpr uint32_t chunked = 0x10;
inline constexpr uint64_t chunk_header = ~uint64_t(0);
inline constexpr std::size_t header_size = 56;
inline constexpr std::size_t entry_size = 48;

struct header {
    const char* magic = "VXIDX_INDX_HDRID";  // 16 characters, no terminator written
    uint32_t version = version_1_2;
    uint64_t entry_count = 0;
    uint32_t kind = linear;
    uint16_t stream_number = 0;
};

// The fields of an entry, in file order.
struct entry {
    int8_t temporal_offset = 0;
    int8_t key_frame_offset = 0;
    uint8_t flags = 0;
    uint64_t offset = 0;
    uint32_t in_element_offset = 0;
    int32_t pos_table_numerator = 0;
    int32_t pos_table_denominator = 0;
    double pos_table_value = 0;
    uint8_t frame_kind = 0;
    int64_t timestamp = -1;
    int64_t duration = 0;
};

// Entries [from, to) of a library's index as the file writes them (the
// Pos Table rationals left out); `Entry` is any record with these fields.
template <class Entry>
std::vector<entry> entries_of(const std::vector<Entry>& entries, std::size_t from, std::size_t to) {
    std::vector<entry> out;
    for (std::size_t i = from; i < to && i < entries.size(); ++i) {
        const Entry& e = entries[i];
        entry f;
        f.temporal_offset = e.temporal_offset;
        f.key_frame_offset = e.key_frame_offset;
        f.flags = e.flags;
        f.offset = e.offset;
        f.in_element_offset = e.in_element_offset;
        f.frame_kind = e.frame_kind;
        f.timestamp = e.timestamp;
        f.duration = e.duration;
        out.push_back(f);
    }
    return out;
}
template <class Entry>
std::vector<entry> entries_of(const std::vector<Entry>& entries) {
    return entries_of(entries, 0, entries.size());
}

inline void put(bytes& out, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

inline void put_header(bytes& out, const header& h) {
    for (int i = 0; i < 16; ++i) out.push_back(uint8_t(h.magic[i]));
    put(out, h.version, 4);
    put(out, 0, 8);
    put(out, h.entry_count, 8);
    put(out, h.kind, 4);
    put(out, 0, 6);
    put(out, h.stream_number, 2);
    put(out, 0, 8);
}

inline void put_entry(bytes& out, const entry& e) {
    put(out, uint8_t(e.temporal_offset), 1);
    put(out, uint8_t(e.key_frame_offset), 1);
    put(out, e.flags, 1);
    put(out, e.offset, 8);
    put(out, e.in_element_offset, 4);
    put(out, uint32_t(e.pos_table_numerator), 4);
    put(out, uint32_t(e.pos_table_denominator), 4);
    uint64_t bits = 0;
    std::memcpy(&bits, &e.pos_table_value, sizeof bits);
    put(out, bits, 8);
    put(out, e.frame_kind, 1);
    put(out, uint64_t(e.timestamp), 8);
    put(out, uint64_t(e.duration), 8);
}

// A whole block: the header with `entries.size()` as its count unless one is given.
inline void put_block(bytes& out, uint16_t stream_number, const std::vector<entry>& entries, uint32_t kind = linear) {
    header h;
    h.entry_count = entries.size();
    h.kind = kind;
    h.stream_number = stream_number;
    put_header(out, h);
    for (const entry& e : entries) put_entry(out, e);
}

// A chunk header of a recorder's chunked file: no entries follow.
inline void put_chunk_header(bytes& out, uint16_t stream_number = 0) {
    header h;
    h.entry_count = chunk_header;
    h.kind = chunked;
    h.stream_number = stream_number;
    put_header(out, h);
}

inline entry entry_at(const uint8_t* p) {
    auto get = [&](int at, int size) {
        uint64_t v = 0;
        for (int i = size; i-- > 0;) v = v << 8 | p[at + i];
        return v;
    };
    entry e;
    e.temporal_offset = int8_t(p[0]);
    e.key_frame_offset = int8_t(p[1]);
    e.flags = p[2];
    e.offset = get(3, 8);
    e.in_element_offset = uint32_t(get(11, 4));
    e.pos_table_numerator = int32_t(uint32_t(get(15, 4)));
    e.pos_table_denominator = int32_t(uint32_t(get(19, 4)));
    const uint64_t bits = get(23, 8);
    std::memcpy(&e.pos_table_value, &bits, sizeof bits);
    e.frame_kind = p[31];
    e.timestamp = int64_t(get(32, 8));
    e.duration = int64_t(get(40, 8));
    return e;
}

inline void write(const std::filesystem::path& path, const bytes& content, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline bytes read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace mxf::test::index_file
