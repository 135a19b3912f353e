/*
 * Turns field values into big-endian byte sequences and appends them to a growing buffer. The
 * value() methods each fill a local writer and return its bytes, which the writer's own members
 * then wrap in a key and a BER length through klv_with_declared_length. Counts, sizes and lengths
 * are computed from the real contents unless an override is set, and an override changes only the
 * number written, not the data after it. Offsets returned for a triplet stay correct because the
 * buffer only grows at its end, so fields can be patched once the layout is known. The temporary
 * file and directory classes put such bytes on disk and remove them again.
 */
#include "mxf_writer.h"

#include <fstream>
#include <random>

namespace mxf::test {

namespace {

// Writes the highest byte first: 0x1234 at width 3 gives 00 12 34. Widths above 8 are padded with
// zeros, since shifting a 64-bit value by 64 or more is undefined. High bytes that do not fit the
// width are dropped, so callers check with fits() where that matters.
void put_be(bytes& out, uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(i >= 8 ? 0 : uint8_t(v >> (8 * i)));
}

void put_ul(bytes& out, const ul& l) { out.insert(out.end(), l.begin(), l.end()); }

bytes be(uint64_t v, unsigned width) {
    bytes out;
    put_be(out, v, width);
    return out;
}

// Gives 1 for 0x80, 2 for 0x100 and 0 for zero, so a zero length adds no bytes in the indefinite
// form.
unsigned significant_bytes(uint64_t v) {
    unsigned n = 0;
    for (; v != 0; v >>= 8) ++n;
    return n;
}

// The width test comes first because a shift by 64 would be undefined. For example, 255 fits one
// byte, but 256 >> 8 leaves 1 and does not.
bool fits(uint64_t v, unsigned width) { return width >= 8 || v >> (8 * width) == 0; }

}  // namespace

bytes hex_bytes(std::string_view text) {
    bytes out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '.' || text[i] == '\n') {
            ++i;
            continue;
        }
        // The end test must come first, as it keeps a lone last digit from reading past the text.
        // Separators may stand only between pairs, so "0 6" throws.
        if (i + 1 == text.size() || detail::hex_value(text[i]) < 0 || detail::hex_value(text[i + 1]) < 0)
            throw std::invalid_argument("hex_bytes: not hex pairs");
        out.push_back(uint8_t(detail::hex_value(text[i]) * 16 + detail::hex_value(text[i + 1])));
        i += 2;
    }
    return out;
}

std::string hex_string(const bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        if (!out.empty()) out += ' ';
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

// A length of 100 gives 64, 200 gives 81 c8, and 300 gives 82 01 2c in the shortest form.
bytes ber_bytes(uint64_t length, ber_form form) {
    using style = ber_form::style;
    // Replaces the shortest style with a concrete one before the switch. Lengths that reach
    // ber_long here are at least 0x80, so they have at least one significant byte.
    if (form.how == style::shortest) form = length < 0x80 ? ber_short : ber_long(uint8_t(significant_bytes(length)));
    bytes out;
    switch (form.how) {
        case style::short_form:
            if (length >= 0x80) throw std::invalid_argument("ber: short form holds lengths below 128 only");
            out.push_back(uint8_t(length));
            break;
        case style::long_form:
            // The count shares its byte with the 0x80 flag, which leaves seven bits and so a limit
            // of 127. A count of 0 would produce 0x80, the indefinite marker.
            if (form.length_bytes == 0 || form.length_bytes > 127 || !fits(length, form.length_bytes))
                throw std::invalid_argument("ber: length does not fit the long form");
            out.push_back(uint8_t(0x80 + form.length_bytes));
            put_be(out, length, form.length_bytes);
            break;
        // Length 0 becomes 80 00 00. Length 256 would be 80 01 00 before the terminator, and its
        // last zero makes it throw, while 0x010001 passes because its zero byte is followed by 01.
        case style::indefinite: {
            out.push_back(0x80);
            put_be(out, length, significant_bytes(length));
            // The reader stops at the first pair of zero bytes, so a zero length byte followed by another
            // zero (or by the terminator) would read back as a different length.
            for (std::size_t i = 1; i < out.size(); ++i)
                if (out[i] == 0 && (i + 1 == out.size() || out[i + 1] == 0))
                    throw std::invalid_argument("ber: length cannot be written in the indefinite form");
            out.push_back(0);
            out.push_back(0);
            break;
        }
        case style::shortest:
            break;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------

bytes partition_pack::value() const {
    writer w;
    // Order and widths here fix the partition_pack offset constants: 2 + 2 + 4 puts this_partition
    // at 8, and body_offset follows the index SID at 52. A change here needs the same change
    // there, or patches hit the wrong field.
    w.u16(major_version).u16(minor_version).u32(kag_size);
    w.u64(this_partition).u64(previous_partition).u64(footer_partition);
    w.u64(header_byte_count).u64(index_byte_count).u32(index_sid).u64(body_offset).u32(body_sid);
    w.label(operational_pattern);
    w.u32(label_count.value_or(uint32_t(essence_containers.size()))).u32(label_size.value_or(16));
    for (const ul& l : essence_containers) w.label(l);
    return w.data();
}

bytes primer_pack::value() const {
    writer w;
    // An entry is a 2-byte tag and a 16-byte label, hence 18.
    w.u32(count.value_or(uint32_t(entries.size()))).u32(entry_size.value_or(18));
    for (const entry& e : entries) w.u16(e.local_tag).label(e.label);
    return w.data();
}

// With no declared length stored, value() writes the item's size at that time, so a value edited
// later through item() still gets a matching length.
local_set& local_set::add(uint16_t tag, bytes value) {
    items.push_back({tag, std::move(value), std::nullopt});
    return *this;
}

local_set& local_set::add_with_declared_length(uint16_t tag, bytes value, uint16_t declared_length) {
    items.push_back({tag, std::move(value), declared_length});
    return *this;
}

local_set& local_set::add_u8(uint16_t tag, uint8_t v) { return add(tag, be(v, 1)); }
local_set& local_set::add_u16(uint16_t tag, uint16_t v) { return add(tag, be(v, 2)); }
local_set& local_set::add_u32(uint16_t tag, uint32_t v) { return add(tag, be(v, 4)); }
local_set& local_set::add_u64(uint16_t tag, uint64_t v) { return add(tag, be(v, 8)); }
local_set& local_set::add_ul(uint16_t tag, const ul& v) { return add(tag, bytes(v.begin(), v.end())); }
local_set& local_set::add_utf16(uint16_t tag, std::u16string_view text) { return add(tag, utf16be(text)); }
local_set& local_set::add_batch(uint16_t tag, const std::vector<ul>& elements) { return add(tag, batch(elements)); }

// The casts keep the two's complement bits, so -1 is written as ff ff ff ff.
local_set& local_set::add_rational(uint16_t tag, rational v) {
    return add(tag, writer().u32(uint32_t(v.num)).u32(uint32_t(v.den)).data());
}

// The reference points into the items vector, so adding another item may invalidate it. With
// duplicate tags the later ones are not reachable here.
local_item& local_set::item(uint16_t tag) {
    for (local_item& i : items)
        if (i.tag == tag) return i;
    throw std::out_of_range("local_set: no item with this tag");
}

bytes local_set::value() const {
    writer w;
    for (const local_item& i : items) {
        // Without this check the cast to 16 bits would wrap, and 65536 bytes would be declared as
        // 0.
        if (!i.declared_length && i.value.size() > 0xffff)
            throw std::length_error("local_set: item too long for a 2-byte length");
        w.u16(i.tag).u16(i.declared_length.value_or(uint16_t(i.value.size()))).raw(i.value);
    }
    return w.data();
}

bytes utf16be(std::u16string_view text) {
    bytes out;
    for (char16_t c : text) put_be(out, c, 2);
    return out;
}

// Two labels give count 2, size 16 and 32 bytes of data. An empty list still gives the 8-byte
// header.
bytes batch(const std::vector<ul>& elements) {
    bytes out = be(elements.size(), 4);
    put_be(out, 16, 4);
    for (const ul& l : elements) put_ul(out, l);
    return out;
}

// The element size is written as given and not compared with the elements, so the caller must keep
// them in agreement when a well-formed batch is wanted.
bytes batch(const std::vector<bytes>& elements, uint32_t element_size) {
    bytes out = be(elements.size(), 4);
    put_be(out, element_size, 4);
    for (const bytes& e : elements) out.insert(out.end(), e.begin(), e.end());
    return out;
}

local_set index_table_segment::set() const {
    local_set s(keys::index_segment);
    s.add_ul(index_tags::instance_uid, instance_uid)
        .add_rational(index_tags::index_edit_rate, index_edit_rate)
        .add_u64(index_tags::index_start_position, uint64_t(index_start_position))
        .add_u64(index_tags::index_duration, uint64_t(index_duration))
        .add_u32(index_tags::edit_unit_byte_count, edit_unit_byte_count)
        .add_u32(index_tags::index_sid, index_sid)
        .add_u32(index_tags::body_sid, body_sid)
        .add_u8(index_tags::slice_count, slice_count)
        .add_u8(index_tags::pos_table_count, pos_table_count);

    // A count override of 0 also counts as set, which writes an array of just its 8-byte header
    // instead of leaving the item out.
    if (!delta_entries.empty() || delta_count) {
        writer w;
        w.u32(delta_count.value_or(uint32_t(delta_entries.size()))).u32(delta_entry_size.value_or(6));
        for (const delta_entry& d : delta_entries) w.u8(uint8_t(d.pos_table_index)).u8(d.slice).u32(d.element_delta);
        s.add(index_tags::delta_entry_array, w.data());
    }

    if (!index_entries.empty() || index_count) {
        writer w;
        w.u32(index_count.value_or(uint32_t(index_entries.size())));
        // The fixed part is three single bytes and an 8-byte stream offset, 11 in all. With two
        // slices and one pos table entry the size is 11 + 8 + 8 = 27.
        w.u32(index_entry_size.value_or(11 + 4 * uint32_t(slice_count) + 8 * uint32_t(pos_table_count)));
        for (const index_entry& e : index_entries) {
            // Entries are checked only while the size is derived from the counts. With an explicit
            // size they are written with whatever offsets they hold.
            if (!index_entry_size && (e.slice_offsets.size() != slice_count || e.pos_table.size() != pos_table_count))
                throw std::invalid_argument("index_table_segment: entry does not match slice/pos table counts");
            w.u8(uint8_t(e.temporal_offset)).u8(uint8_t(e.key_frame_offset)).u8(e.flags).u64(e.stream_offset);
            for (uint32_t o : e.slice_offsets) w.u32(o);
            for (const rational& p : e.pos_table) w.u32(uint32_t(p.num)).u32(uint32_t(p.den));
        }
        s.add(index_tags::index_entry_array, w.data());
    }
    return s;
}

bytes random_index_pack::value(ber_form form) const {
    // Each entry takes 4 + 8 bytes and the closing length field 4. Two entries give a value of 28
    // bytes, and with a one-byte BER length the whole pack is 16 + 1 + 28 = 45. The closing field
    // has a fixed width, so the sum does not depend on its own result.
    const std::size_t value_size = 12 * entries.size() + 4;
    const std::size_t whole = 16 + ber_bytes(value_size, form).size() + value_size;
    writer w;
    for (const entry& e : entries) w.u32(e.body_sid).u64(e.byte_offset);
    w.u32(overall_length.value_or(uint32_t(whole)));
    return w.data();
}

// ---------------------------------------------------------------------------------------------------------------

writer& writer::u8(uint8_t v) {
    buf_.push_back(v);
    return *this;
}
writer& writer::u16(uint16_t v) {
    put_be(buf_, v, 2);
    return *this;
}
writer& writer::u32(uint32_t v) {
    put_be(buf_, v, 4);
    return *this;
}
writer& writer::u64(uint64_t v) {
    put_be(buf_, v, 8);
    return *this;
}
writer& writer::raw(const bytes& b) {
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
}
writer& writer::label(const ul& l) {
    put_ul(buf_, l);
    return *this;
}
writer& writer::length(uint64_t length, ber_form form) { return raw(ber_bytes(length, form)); }

klv_offsets writer::klv(const ul& key, const bytes& value, ber_form form) {
    return klv_with_declared_length(key, value, value.size(), form);
}

// The declared length reaches only the length field, while the returned end follows the bytes
// really written. The two differ for a deliberately damaged triplet.
klv_offsets writer::klv_with_declared_length(const ul& key, const bytes& value, uint64_t declared_length,
                                             ber_form form) {
    klv_offsets at;
    at.key = size();
    label(key).length(declared_length, form);
    at.value = size();
    raw(value);
    at.end = size();
    return at;
}

klv_offsets writer::fill(std::size_t total_size, ber_form form, const ul& key) {
    constexpr std::size_t smallest = 17;  // key and a one-byte length
    if (total_size < smallest) throw std::invalid_argument("fill: an item takes at least 17 bytes");
    if (form.how == ber_form::style::indefinite) throw std::invalid_argument("fill: no indefinite length");
    // The short form reaches totals up to 144, which is 17 + 127.
    if (form.how == ber_form::style::shortest && total_size - smallest < 0x80) {
        form = ber_short;
    } else if (form.how == ber_form::style::shortest) {
        // Each long-form length byte takes one byte from the value; the first n that holds what is left wins.
        uint8_t n = 1;
        while (!fits(total_size - smallest - n, n)) ++n;
        form = ber_long(n);
    }
    const std::size_t field = form.how == ber_form::style::short_form ? 1 : 1 + std::size_t(form.length_bytes);
    // Keeps the unsigned subtraction below from wrapping, as when ber_long(3) needs 20 bytes but
    // the total is 17. A value too long for an explicit form is refused later by ber_bytes.
    if (total_size < 16 + field) throw std::invalid_argument("fill: total smaller than key and length field");
    return klv(key, bytes(total_size - 16 - field, 0), form);
}

writer& writer::kag_align(uint32_t kag, std::size_t origin) {
    if (kag == 0 || origin > size()) throw std::invalid_argument("kag_align: bad grid or origin");
    // The outer modulo turns a gap of a full kag into 0 when the position is already aligned. With
    // kag 512 and 1000 bytes written the gap is 24. At 1020 bytes it is 4, too small for a fill
    // item, so it grows to 516 and ends at 1536.
    std::size_t gap = (kag - (size() - origin) % kag) % kag;
    while (gap != 0 && gap < 17) gap += kag;
    if (gap != 0) fill(gap);
    return *this;
}

klv_offsets writer::partition(const partition_pack& pack, ber_form form) { return klv(pack.key(), pack.value(), form); }
klv_offsets writer::primer(const primer_pack& primer, ber_form form) {
    return klv(keys::primer_pack, primer.value(), form);
}
klv_offsets writer::set(const local_set& set, ber_form form) { return klv(set.key, set.value(), form); }
klv_offsets writer::index_segment(const index_table_segment& segment, ber_form form) {
    return set(segment.set(), form);
}
// The form goes to both calls because the overall length inside the value counts the length field
// that klv writes.
klv_offsets writer::rip(const random_index_pack& rip, ber_form form) {
    return klv(keys::random_index_pack, rip.value(form), form);
}

void writer::patch(std::size_t at, uint64_t v, unsigned width) {
    // The first test must precede the subtraction, which would wrap for a position past the end.
    // Patching never extends the buffer.
    if (at > size() || size() - at < width) throw std::out_of_range("writer: patch beyond the written bytes");
    for (unsigned i = 0; i < width; ++i) buf_[at + i] = uint8_t(v >> (8 * (width - 1 - i)));
}
void writer::patch_u32(std::size_t at, uint32_t v) { patch(at, v, 4); }
void writer::patch_u64(std::size_t at, uint64_t v) { patch(at, v, 8); }

void writer::write_file(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(buf_.data()), std::streamsize(buf_.size()));
    // A failed open or write leaves the stream in a failed state, so this one check covers them
    // too. The flush pushes out buffered bytes first, so that their errors show here and not
    // unseen in the destructor.
    if (!out.flush()) throw std::runtime_error("writer: cannot write " + path.string());
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

std::filesystem::path unique_temp_path(std::string_view suffix) {
    // Seeded once and shared by all calls, so successive names come from one random sequence.
    static std::mt19937_64 random{std::random_device{}()};
    static const char digits[] = "0123456789abcdef";
    std::string name = "vx_mxf_test_";
    // Sixteen digits of four bits each use up the whole 64-bit number.
    for (uint64_t r = random(), i = 0; i < 16; ++i, r >>= 4) name += digits[r & 15];
    return std::filesystem::temp_directory_path() / (name + std::string(suffix));
}

// The mode decides whether old contents go (trunc) or stay in front of the new bytes (app).
void write_contents(const std::filesystem::path& path, const bytes& contents, std::ios::openmode mode) {
    std::ofstream out(path, std::ios::binary | mode);
    out.write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
    if (!out.flush()) throw std::runtime_error("temp_file: cannot write " + path.string());
}

}  // namespace

temp_file::temp_file(std::string_view suffix) {
    // 64 random bits make a clash unlikely; the existence check makes it harmless.
    do path_ = unique_temp_path(suffix);
    while (std::filesystem::exists(path_));
    // Creates the file at once, so it can be opened before anything is written to it.
    write_contents(path_, {}, std::ios::trunc);
}

temp_file::~temp_file() {
    // The overload with an error code does not throw on a failed removal, which would end the
    // program if it left a destructor. A file the test has already deleted is no error.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

void temp_file::write(const bytes& contents) const { write_contents(path_, contents, std::ios::trunc); }
void temp_file::append(const bytes& contents) const { write_contents(path_, contents, std::ios::app); }

// Only an existing directory of that name makes the loop go round again. Other failures, such as a
// missing parent, throw from create_directory.
temp_dir::temp_dir() {
    // create_directory reports whether it made the directory, so a clash is retried, not shared.
    do path_ = unique_temp_path("");
    while (!std::filesystem::create_directory(path_));
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace mxf::test
