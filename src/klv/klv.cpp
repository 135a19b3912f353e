#include "klv/klv.h"

#include <cstring>

#include "core/arith.h"
#include "klv/labels.h"

namespace mxf {

namespace {

constexpr uint32_t label_prefix = 0x060e2b34u;

// Puts the reader back at `position` so that the next call reads the same
// key again, from the file, which may have grown by then.
result restore(file_reader& reader, int64_t position) {
    reader.position = position;
    reader.window = 0;
    reader.window_bits = 0;
    reader.reread_key = true;
    return result::need_data;
}

// True when bytes up to `end` would pass the reader's end limit.
bool beyond_limit(const file_reader& reader, int64_t end) { return reader.end_limit && end > reader.end_limit; }

// The data ends at the limit; the reader is not put back, so that callers
// can tell this from a file that is still too short.
result stop_at_limit(file_reader& reader) {
    reader.end_of_data = 1;
    return result::need_data;
}

// Key and length read straight from the buffer when it holds them, as every
// key of a file's essence but the few at a buffer's end is: false leaves the
// reader untouched for the byte-wise path, which also handles every case of
// doubt (the end limit, the end of the file, long or indefinite lengths).
constexpr uint32_t longest_fast_triplet_head = 16 + 9;

bool read_buffered_key(instance& inst, file_reader& reader, int64_t start, klv_key& out) {
    const uint8_t* p = buffered_bytes(reader, longest_fast_triplet_head);
    if (!p || (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) != label_prefix) return false;
    const uint8_t first = p[16];
    uint64_t length = first;
    uint32_t field_size = 0;
    int64_t head = 17;
    if (first >= 0x80) {
        const uint32_t n = first - 0x80u;
        if (n == 0 || n > 8) return false;
        length = 0;
        for (uint32_t i = 0; i < n; ++i) length = length << 8 | p[17 + i];
        field_size = n + 1;
        head += n;
    }
    const int64_t value_offset = start + head;
    if (beyond_limit(reader, value_offset) || value_offset > reader.file_size ||
        length > uint64_t(reader.file_size - value_offset)) {
        return false;
    }
    if (skip_to(inst, reader, value_offset) != result::ok) {
        // Moved nowhere the byte-wise path would not: read it again there.
        set_position(inst, reader, start);
        return false;
    }
    std::memcpy(out.key.bytes, p, 16);
    out.key_offset = start;
    out.value_offset = value_offset;
    out.length = length;
    out.length_field_size = field_size;
    out.track_number = ul_word(out.key, 3);
    out.kind = classify_key(out.key);
    if (out.kind == key_unknown && inst.settings.open_all_essence) out.kind = classify_other_essence_key(out.key);
    reader.end_of_data = 0;
    if (value_offset > reader.furthest_value_start) reader.furthest_value_start = value_offset;
    return true;
}

}  // namespace

uint64_t read_ber_length(instance& inst, file_reader& reader, uint32_t& length_field_size) {
    uint32_t first = read_bits(inst, reader, 8);
    if (first < 0x80) return first;
    uint64_t length = 0;
    if (first == 0x80) {
        // Indefinite form: bytes up to (not including) two zero bytes.
        while (peek_bits(reader, 16) != 0 && !reader.read_error) length = length << 8 | read_bits(inst, reader, 8);
        return length;
    }
    uint32_t n = first - 0x80;
    length_field_size = n + 1;
    for (uint32_t i = 0; i < n && !reader.read_error; ++i) length = length << 8 | read_bits(inst, reader, 8);
    return length;
}

result read_klv_key(instance& inst, file_reader& reader, klv_key& out) {
    int64_t start = logical_position(reader);
    if (reader.reread_key) {
        discard_buffer(reader);
        result r = set_position(inst, reader, start);
        if (r != result::ok) {
            restore(reader, start);
            return r;
        }
    }
    reader.reread_key = false;

    if (reader.pending_value_length != 0) {
        uint64_t length = reader.pending_value_length;
        int64_t value_end = add_saturated(reader.pending_value_start, clamp_to_int64(length));
        reader.pending_value_start = 0;
        reader.pending_value_length = 0;
        if (skip_to(inst, reader, value_end) != result::ok) return restore(reader, value_end);
        start = value_end;
    }

    const int64_t last_key_offset = sub_saturated<int64_t>(reader.file_size, 16);
    if (start > last_key_offset) return restore(reader, start);
    if (read_buffered_key(inst, reader, start, out)) return result::ok;

    // Resynchronise on the next label prefix, one byte at a time. A key must
    // lie whole before the end limit, whether or not the buffer already holds
    // the bytes beyond it; the limit is tested first because the refills stop
    // there too and would otherwise look like the end of the file.
    for (;;) {
        if (beyond_limit(reader, logical_position(reader) + 16)) return stop_at_limit(reader);
        if (peek_bits(reader, 32) == label_prefix) break;
        if (reader.read_error) return result::failure;
        if (reader.end_of_data) return restore(reader, start);
        skip_bits(inst, reader, 8);
    }
    if (reader.read_error) return result::failure;

    out.key_offset = logical_position(reader);
    if (out.key_offset > last_key_offset) return restore(reader, start);
    for (unsigned w = 0; w < 4; ++w) {
        uint32_t word = read_bits(inst, reader, 32);
        out.key.bytes[4 * w] = uint8_t(word >> 24);
        out.key.bytes[4 * w + 1] = uint8_t(word >> 16);
        out.key.bytes[4 * w + 2] = uint8_t(word >> 8);
        out.key.bytes[4 * w + 3] = uint8_t(word);
    }
    if (reader.read_error) return result::failure;
    out.track_number = ul_word(out.key, 3);
    out.kind = classify_key(out.key);
    if (out.kind == key_unknown && inst.settings.open_all_essence) out.kind = classify_other_essence_key(out.key);

    out.length_field_size = 0;
    out.length = read_ber_length(inst, reader, out.length_field_size);
    if (reader.read_error) return result::failure;

    // Whether the key and its length lay in the file is told by positions:
    // the window's look-ahead may have hit the end of the file on a short
    // value that is nonetheless whole. A length byte missing from the file
    // leaves the reader short of where its length field ends.
    int64_t length_end = out.key_offset + 16 + (out.length_field_size ? int64_t(out.length_field_size) : 1);
    if (beyond_limit(reader, length_end)) return stop_at_limit(reader);
    out.value_offset = logical_position(reader);
    if (out.value_offset < length_end || out.value_offset > reader.file_size ||
        out.length > uint64_t(reader.file_size - out.value_offset)) {
        reader.end_of_data = 1;
        return restore(reader, start);
    }
    reader.end_of_data = 0;
    if (out.value_offset > reader.furthest_value_start) reader.furthest_value_start = out.value_offset;
    return result::ok;
}

result read_ul(instance& inst, file_reader& reader, mxf_ul& out) {
    for (uint8_t& byte : out.bytes) {
        // At the end of the data the window may still hold the last bytes.
        if (reader.read_error || (reader.end_of_data && reader.window_bits < 8)) return result::failure;
        byte = uint8_t(read_bits(inst, reader, 8));
    }
    return result::ok;
}

owned<mxf_ul> read_ul_alloc(instance& inst, file_reader& reader) {
    owned<mxf_ul> ul = make_record<mxf_ul>(inst);
    if (!ul) return ul;
    if (read_ul(inst, reader, *ul) != result::ok) ul.reset();
    return ul;
}

}  // namespace mxf
