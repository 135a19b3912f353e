#include "index/index_segments.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/arith.h"
#include "io/file_reader.h"
#include "klv/partitions.h"
#include "metadata/local_set.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// ---- Layout of index table segments (SMPTE ST 377-1 clause 11.2) ------------------

constexpr uint16_t tag_index_edit_rate = 0x3f0b;
constexpr uint16_t tag_index_start_position = 0x3f0c;
constexpr uint16_t tag_index_duration = 0x3f0d;
constexpr uint16_t tag_edit_unit_byte_count = 0x3f05;
constexpr uint16_t tag_index_sid = 0x3f06;
constexpr uint16_t tag_body_sid = 0x3f07;
constexpr uint16_t tag_slice_count = 0x3f08;
constexpr uint16_t tag_pos_table_count = 0x3f0e;
constexpr uint16_t tag_delta_entry_array = 0x3f09;
constexpr uint16_t tag_index_entry_array = 0x3f0a;

// Temporal Offset, Key-Frame Offset, Flags and Stream Offset open every
// index entry (`index_entry_fixed_size` bytes); a Slice Offset per slice and
// a Pos Table rational per PosTableCount follow.
constexpr uint32_t stream_offset_at = 3;
constexpr uint32_t slice_offset_size = 4;
constexpr uint32_t pos_table_entry_size = 8;
// Added to each value's length when the index bytes of a partition are counted down.
constexpr uint64_t key_size = 16;

using field_store = void (*)(index_segment& segment, uint64_t value);

// Takes the field's type from the member pointer, so that one function pointer type serves fields
// of different widths in the table; the 64-bit value is cast to the field's type.
template <auto Member>
struct member_of;
template <class T, T index_segment::*Member>
struct member_of<Member> {
    static void store(index_segment& segment, uint64_t value) { segment.*Member = T(value); }
};

// The rational is read as one 8-byte number with the numerator in the upper half:
// 0x0000001900000001 is stored as 25 over 1.
void store_edit_rate(index_segment& segment, uint64_t value) {
    segment.edit_rate_numerator = uint32_t(value >> 32);
    segment.edit_rate_denominator = uint32_t(value);
}

// The plain fields of a segment: tag, width in the file, where it goes.
struct field_row {
    uint16_t tag;
    // At most 8, since `take` gathers the bytes into 64 bits.
    uint8_t width;
    field_store store;
};

constexpr field_row field_rows[] = {
    {tag_index_edit_rate, 8, store_edit_rate},
    {tag_index_start_position, 8, member_of<&index_segment::start_position>::store},
    {tag_index_duration, 8, member_of<&index_segment::duration>::store},
    {tag_edit_unit_byte_count, 4, member_of<&index_segment::edit_unit_byte_count>::store},
    {tag_index_sid, 4, member_of<&index_segment::index_sid>::store},
    {tag_body_sid, 4, member_of<&index_segment::body_sid>::store},
    {tag_slice_count, 1, member_of<&index_segment::slice_count>::store},
    {tag_pos_table_count, 1, member_of<&index_segment::pos_table_count>::store},
};

// Gives null for the two array tags as well; read_item handles those itself.
const field_row* find_field(uint16_t tag) {
    for (const field_row& row : field_rows) {
        if (row.tag == tag) return &row;
    }
    return nullptr;
}

// ---- Entry arrays obtained from the instance's allocator --------------------------

// An entry array as it is obtained: first its record, then its bytes, both
// from the instance's allocator like every allocation of the library; the
// bytes go to the segment's or the body's vector once they are filled.
struct entry_array {
    uint32_t count;
    uint32_t length;
    owned_array<uint8_t> bytes;
};

// Gives null after reporting, with the message for the record or through `report_bytes` for the
// bytes, so each caller keeps its own wording. The size needs no overflow check here: the arrays
// come from items whose length field has two bytes, and the callers bound count times length by
// what the item holds.
template <class Report>
owned<entry_array> obtain_array(instance& inst, uint32_t count, uint32_t length, const char* record_message,
                                Report report_bytes) {
    owned<entry_array> array = make_record<entry_array>(inst);
    if (!array) {
        report_error(inst, record_message, sizeof(entry_array));
        return array;
    }
    std::size_t size = std::size_t(count) * length;
    array->bytes = make_array<uint8_t>(inst, size);
    if (!array->bytes) {
        report_bytes(size);
        // Frees the record too, so that a caller has only one null pointer to test.
        array.reset();
        return array;
    }
    array->count = count;
    array->length = length;
    return array;
}

// Reads bytes 3 to 10 of the entry, most significant first, so the entry must hold at least 11
// bytes; read_index_entries refuses shorter ones.
uint64_t stream_offset_of(const uint8_t* entry) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) v = v << 8 | entry[stream_offset_at + i];
    return v;
}

// ---- Reading one segment ----------------------------------------------------------

enum class read_status { ok, no_body, failure };

// State for one pass over a segment's local set. Each item reader gets the bytes left in its item
// by reference and subtracts what it consumes, so that read_set can skip the remainder and reach
// the next item whatever the reader did.
struct segment_reader {
    instance& inst;
    file_reader& reader;
    file_structure& file;
    index_segment& segment;

    bool start_known = false;
    bool duration_known = false;
    bool body_sid_read = false;
    // An Index Entry Array met before the body, the start or the duration:
    // read once the whole set is known.
    bool entries_deferred = false;
    int64_t entries_at = 0;
    uint64_t entries_length = 0;

    // Reads a big-endian number. The caller must have checked that the item holds `width` bytes,
    // because the unsigned count would otherwise wrap around to a huge value.
    uint64_t take(uint64_t& item_left, uint32_t width) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < width; ++i) v = v << 8 | read_bits(inst, reader, 8);
        item_left -= width;
        return v;
    }

    void skip(uint64_t& item_left, uint64_t n) {
        skip_bytes(inst, reader, int64_t(n));
        item_left -= n;
    }

    // Reports and gives the status in one step, so that callers can return it directly.
    read_status parse_failure() {
        report_error(inst, "demux_mxf - Unable to parse index segment");
        return read_status::failure;
    }

    // Copies `size` bytes of the item into `destination`; a short read (the
    // file ended or failed under the value) cannot be taken apart.
    bool copy(uint64_t& item_left, uint8_t* destination, uint64_t size) {
        uint32_t copied = read_bytes_aligned(inst, reader, destination, uint32_t(size));
        item_left -= size;
        return copied == size;
    }

    read_status read_delta_entries(uint64_t& item_left) {
        // Without room for the count and the length there is no array to read; the item is skipped
        // and the segment stays usable.
        if (item_left < batch_header_size) return read_status::ok;
        uint32_t count = uint32_t(take(item_left, 4));
        uint32_t length = uint32_t(take(item_left, 4));
        uint64_t size = uint64_t(count) * length;
        // The 64-bit product of two 32-bit numbers cannot overflow. An array that is empty or
        // claims more than the item holds is passed over without an error: 10 entries of 6 bytes
        // in an item with 40 bytes left are not read at all.
        if (size == 0 || size > item_left) return read_status::ok;
        owned<entry_array> array =
            obtain_array(inst, count, length, "demux_mxf - Unable to allocate %zu bytes for delta entry array",
                         [this](std::size_t n) {
                             report_error(inst, "demux_mxf - Unable to allocate %ld bytes for delta data", long(n));
                         });
        if (!array) return read_status::failure;
        // A short read fails the whole segment, so the fields below are set only for a complete
        // array.
        if (!copy(item_left, array->bytes.get(), size)) return parse_failure();
        segment.delta_entry_count = count;
        segment.delta_entry_length = length;
        segment.delta_entries.assign(array->bytes.get(), array->bytes.get() + size);
        return read_status::ok;
    }

    // The entries of the segment that earlier segments of the body have not
    // indexed yet; the others are skipped in the file.
    read_status read_index_entries(uint64_t& item_left) {
        if (item_left < batch_header_size) return read_status::ok;
        uint32_t count = uint32_t(take(item_left, 4));
        uint32_t length = uint32_t(take(item_left, 4));
        if (count == 0) return read_status::ok;
        // Rules out a zero divisor below and entries too short for stream_offset_of.
        if (length < index_entry_fixed_size) return parse_failure();
        segment.index_entry_length = length;

        // The count is trusted only as far as the item holds entries.
        uint64_t present = std::min<uint64_t>(count, item_left / length);
        // The units the body has indexed so far tell how many entries at the head of this segment
        // are already covered. With a running total of 150, a start of 100 and 75 entries for a
        // duration of 75, the first 50 are skipped and 25 are read.
        int64_t total = segment.body && segment.body->index ? segment.body->index->running_total : 0;
        int64_t already = std::max<int64_t>(sub_saturated(total, segment.start_position), 0);
        // Entries beyond the segment's duration are left out even when the item holds them; a
        // negative duration counts as 0.
        uint64_t end = std::min<uint64_t>(present, uint64_t(std::max<int64_t>(segment.duration, 0)));
        // Nothing new to read: the segment stays without entries, which is no failure.
        if (uint64_t(already) >= end) return read_status::ok;
        uint64_t first = uint64_t(already);
        uint64_t n = end - first;

        // The narrowing is harmless: n cannot exceed the entry count, which was read from 32 bits.
        owned<entry_array> array = obtain_array(
            inst, uint32_t(n), length, "demux_mxf - Unable to allocate %zu bytes for index entry array",
            [this](std::size_t size) {
                report_error(inst, "demux_mxf - Unable to allocate %d bytes for index entries data", int(size));
            });
        if (!array) return read_status::failure;
        // Moves past the covered entries, so that the copy starts at the first entry wanted.
        skip(item_left, first * length);
        uint64_t size = n * length;
        if (!copy(item_left, array->bytes.get(), size)) return parse_failure();

        const uint8_t* bytes = array->bytes.get();
        segment.index_entry_count = uint32_t(n);
        segment.index_entries.assign(bytes, bytes + size);
        // Kept because the stored entries may start in the middle of the segment;
        // correct_last_segment needs the distance to cut them at the right place.
        segment.first_entry_read = first;
        segment.entries_read = n;
        segment.first_stream_offset = stream_offset_of(bytes);
        segment.last_stream_offset = stream_offset_of(bytes + (n - 1) * length);
        return read_status::ok;
    }

    read_status find_segment_body() {
        // Needs body_sid already stored. Without a body the walk stops with no_body, which reaches
        // the caller of add_index_segment as unusable and not as a failure.
        segment.body = find_body(file, segment.body_sid);
        if (segment.body) return read_status::ok;
        report_warning(inst,
                       "demux_mxf - Unable to find body (body SID = %d) for index table, the index table will not "
                       "be used",
                       int(segment.body_sid));
        return read_status::no_body;
    }

    read_status read_item(uint16_t tag, uint64_t& item_left, int64_t item_at) {
        if (const field_row* row = find_field(tag)) {
            // A field shorter than its type reads as 0.
            row->store(segment, item_left >= row->width ? take(item_left, row->width) : 0);
            if (tag == tag_index_start_position) start_known = true;
            if (tag == tag_index_duration) duration_known = true;
            // The body is looked up as soon as its number is known, so that an entry array later
            // in the set can be read at once against the body's running total.
            if (tag == tag_body_sid) {
                body_sid_read = true;
                return find_segment_body();
            }
            return read_status::ok;
        }
        if (tag == tag_delta_entry_array) return read_delta_entries(item_left);
        if (tag == tag_index_entry_array) {
            if (segment.body && start_known && duration_known) return read_index_entries(item_left);
            // Nothing of the item has been consumed yet, so position and length still cover the
            // array's count and entry length. If several arrays are deferred, the last one
            // replaces the others.
            entries_deferred = true;
            entries_at = item_at;
            entries_length = item_left;
        }
        return read_status::ok;
    }

    // The local set, item by item; every read stays inside the value.
    read_status read_set(uint64_t value_length) {
        uint64_t remaining = value_length;
        while (remaining > 0) {
            // Trailing bytes too few for a tag and a length end the set without an error.
            if (remaining < local_item_header_size) break;
            uint16_t tag = uint16_t(take(remaining, 2));
            uint64_t length = take(remaining, 2);
            if (length > remaining) break;  // the item cannot be read; nor can anything after it
            // The item's whole length is taken off before it is read; from here on `length` counts
            // what is left of the item. With 20 bytes remaining, a 4-byte header and an item of 10
            // leave 6.
            remaining -= length;
            int64_t item_at = logical_position(reader);
            read_status status = read_item(tag, length, item_at);
            if (status != read_status::ok) return status;
            // Brings the parser to the next item's tag, whether the item was read in full, in part
            // or not at all.
            skip(length, length);
        }
        return read_status::ok;
    }

    read_status read_deferred_entries() {
        if (!entries_deferred) return read_status::ok;
        // Moves the parser back into the set; read_segment takes it to the end of the value
        // afterwards. The entries are read here even if the set never gave a start or a duration.
        set_position(inst, reader, entries_at);
        uint64_t item_left = entries_length;
        return read_index_entries(item_left);
    }

    // Slice Offsets and Pos Table entries beyond what an entry holds would
    // be read outside it: the counts are lowered to what fits.
    void fit_counts_to_entries() {
        uint32_t length = segment.index_entry_length;
        // No entry array was accepted, so there is no entry size to fit the counts to.
        if (length < index_entry_fixed_size) return;
        uint32_t room = length - index_entry_fixed_size;
        // With entries of 19 bytes, 11 of them fixed, 8 remain: a slice count of 3 becomes 2,
        // which uses up the room, and the Pos Table count becomes 0.
        segment.slice_count = uint8_t(std::min<uint32_t>(segment.slice_count, room / slice_offset_size));
        room -= uint32_t(segment.slice_count) * slice_offset_size;
        segment.pos_table_count = uint8_t(std::min<uint32_t>(segment.pos_table_count, room / pos_table_entry_size));
    }

    read_status read(uint64_t value_length) {
        // The order matters: the entries need the body's running total, and the counts can be
        // fitted only when the entry size is known.
        read_status status = read_set(value_length);
        if (status != read_status::ok) return status;
        if (!body_sid_read) {
            // No BodySID item: the segment names BodySID 0, which has no body.
            status = find_segment_body();
            if (status != read_status::ok) return status;
        }
        status = read_deferred_entries();
        if (status != read_status::ok) return status;
        fit_counts_to_entries();
        return read_status::ok;
    }
};

// Gives null for a number outside the list; the segment is then kept without a partition.
partition_info* partition_at(file_structure& file, uint32_t partition_index) {
    if (!file.partitions || partition_index >= file.partitions->items.size()) return nullptr;
    return file.partitions->items[partition_index].get();
}

// For a status other than ok, which would come out as unusable too.
result to_result(read_status status) { return status == read_status::failure ? result::failure : result::unusable; }

// Reads the segment at the parser's position; the parser ends at the end of
// the value in every case.
read_status read_segment(instance& inst, file_reader& reader, file_structure& file, uint64_t value_length,
                         uint32_t partition_index, owned<index_segment>& out, uint32_t& body_sid) {
    // Taken before anything is read, because the walk moves the parser. A length that would pass
    // the largest position is cut to INT64_MAX.
    int64_t value_start = logical_position(reader);
    int64_t value_end =
        value_length > uint64_t(INT64_MAX - value_start) ? INT64_MAX : value_start + int64_t(value_length);
    body_sid = 0;
    owned<index_segment> segment = make_record<index_segment>(inst);
    read_status status;
    if (!segment) {
        report_error(inst, "demux_mxf - Unable to parse index segment");
        status = read_status::failure;
    } else {
        segment_reader walk{inst, reader, file, *segment};
        status = walk.read(value_length);
        // Handed out even when the walk failed, so the caller can tell which body the segment
        // named.
        body_sid = segment->body_sid;
    }
    // Has to run before the status is tested: a failed walk or a deferred entry array leaves the
    // parser somewhere inside the value.
    skip_to(inst, reader, value_end);
    if (status != read_status::ok) return status;

    // The body pointer is set here, since the walk gives ok only after find_segment_body has found
    // one.
    body_index* bi = ensure_body_index(inst, file, *segment->body);
    if (!bi) return read_status::failure;
    // The body holds the counts of the segment read last.
    bi->slice_count = segment->slice_count;
    bi->pos_table_count = segment->pos_table_count;
    segment->partition = partition_at(file, partition_index);
    // Ownership passes on only in this case; on the earlier returns the record is freed here.
    out = std::move(segment);
    return read_status::ok;
}

// ---- Keeping a segment with its body ----------------------------------------------

uint64_t ber_size_at_least(uint64_t length) {
    // A length below 128 takes a single byte. A longer one takes a leading byte and as many bytes
    // as the number needs: 300 needs 2, so the result is 3.
    if (length < 0x80) return 1;
    uint64_t n = 1;
    while (length) {
        ++n;
        length >>= 8;
    }
    return n;
}

// The partition's index bytes left after this segment: the caller's count
// when it keeps one, else IndexByteCount less the segments read from the
// partition (their length fields taken at their shortest).
void count_index_bytes(body_index& bi, const index_segment& segment, int64_t value_start, uint64_t value_length,
                       int64_t index_bytes_left) {
    // The caller's number is taken over as it is; this segment is not subtracted from it.
    if (index_bytes_left != index_bytes_not_counted) {
        bi.index_bytes_partition = segment.partition;
        bi.index_bytes_left = index_bytes_left;
        bi.index_bytes_position = value_start;
        return;
    }
    // A different partition, or a position not beyond the last one counted, starts the count
    // afresh. Otherwise reading a partition again would subtract its segments twice.
    if (bi.index_bytes_partition != segment.partition || value_start <= bi.index_bytes_position) {
        bi.index_bytes_partition = segment.partition;
        bi.index_bytes_left = segment.partition ? clamp_to_int64(segment.partition->fields.index_byte_count) : 0;
    }
    bi.index_bytes_position = value_start;
    // The 9 is the largest result of ber_size_at_least, so the sum cannot wrap. A value of 300
    // bytes counts as 300 + 16 + 3 = 319.
    uint64_t size = value_length > UINT64_MAX - key_size - 9
                        ? UINT64_MAX
                        : value_length + key_size + ber_size_at_least(value_length);
    // May fall below 0, which test_body_index_complete takes as a sign that the index overran its
    // partition's count.
    bi.index_bytes_left = sub_saturated(bi.index_bytes_left, clamp_to_int64(size));
}

// The first unit after the segment, not its last one.
int64_t segment_end(const index_segment& segment) { return add_saturated(segment.start_position, segment.duration); }

// Cuts or stretches the body's last segment so that it ends at `new_start`.
// The entries it keeps never exceed the ones it holds.
void correct_last_segment(index_segment& last, int64_t new_start) {
    int64_t duration = new_start - last.start_position;
    last.correction = add_saturated(last.correction, sub_saturated(duration, last.duration));
    last.duration = duration;
    if (last.entries_read == 0) return;
    uint64_t wanted = uint64_t(std::max<int64_t>(sub_saturated(duration, clamp_to_int64(last.first_entry_read)), 0));
    if (wanted >= last.entries_read) return;
    last.entries_read = wanted;
    last.index_entry_count = uint32_t(wanted);
    if (!wanted) {
        last.first_stream_offset = last.last_stream_offset = 0;
        std::vector<uint8_t>().swap(last.index_entries);
        return;
    }
    // Entries already released (see release_segment_entries) are counted,
    // not held: the last offset they told stands.
    const std::size_t kept = std::size_t(wanted) * last.index_entry_length;
    if (last.index_entries.size() < kept) return;
    last.index_entries.resize(kept);
    last.last_stream_offset = stream_offset_of(last.index_entries.data() + kept - last.index_entry_length);
}

// The body takes the delta entries of its first segment that has some.
result take_delta_entries(instance& inst, body_index& bi, const index_segment& segment) {
    // Delta entries already held are never replaced; those of later segments are ignored.
    if (!bi.delta_entries.empty() || segment.delta_entries.empty()) return result::ok;
    owned<entry_array> array =
        obtain_array(inst, segment.delta_entry_count, segment.delta_entry_length,
                     "demux_mxf - Unable to allocate %zu bytes for delta entry array", [&inst](std::size_t n) {
                         report_error(inst, "demux_mxf - Unable to allocate %d bytes for delta data", int(n));
                     });
    if (!array) return result::failure;
    std::size_t size = segment.delta_entries.size();
    std::memcpy(array->bytes.get(), segment.delta_entries.data(), size);
    bi.delta_entries.assign(array->bytes.get(), array->bytes.get() + size);
    bi.delta_entry_count = segment.delta_entry_count;
    bi.delta_entry_length = segment.delta_entry_length;
    return result::ok;
}

// The stream offset at which a segment's essence begins: its first entry's,
// or for constant-size units the start position's.
uint64_t segment_first_stream_offset(const index_segment& segment) {
    // Units of 5000 bytes with a start position of 10 begin at 50000. The product saturates
    // instead of wrapping.
    if (segment.entries_read) return segment.first_stream_offset;
    return mul_saturated<uint64_t>(clamp_to_uint64(segment.start_position), segment.edit_unit_byte_count);
}

// ---- Completeness -----------------------------------------------------------------

// The first stream of the file that reads the body.
const stream_record* stream_of_body(const instance& inst, const file_structure& file, const body_info& body) {
    for (const stream_record* stream : inst.streams) {
        if (!stream || stream->file != &file || !stream->essence_refs) continue;
        for (const auto& ref : stream->essence_refs->items) {
            if (ref && ref->body_sid == body.body_sid) return stream;
        }
    }
    return nullptr;
}

// Sound streams timed in samples count their index in samples; the limit is
// in edit units of the stream's video rate.
int64_t units_for_scan_limit(const instance& inst, const file_structure& file, const body_info& body, int64_t total) {
    const stream_record* stream = stream_of_body(inst, file, body);
    // Written as a negated comparison so that a NaN also leaves the total unconverted.
    if (!stream || !stream->sample_rate_edit_rate || !(stream->samples_per_unit > 0)) return total;
    // Rounds to the nearest unit: 96000 samples at 1920 per unit are 50 units.
    double units = std::floor(double(total) / stream->samples_per_unit + 0.5);
    // Converting a double outside the range of int64_t is undefined, hence the limit just below 2
    // to the power of 63.
    return units >= 9.2e18 ? INT64_MAX : int64_t(units);
}

void set_expected_units(const instance& inst, const file_structure& file, const body_info& body, body_index& bi) {
    int64_t largest = -1, smallest = -1;
    // Tells the first reference apart, because -1 is also a possible duration. Without it a single
    // reference of 250 would give a smallest value of -1.
    bool any = false;
    const stream_record* last_stream = nullptr;
    for (const stream_record* stream : inst.streams) {
        if (!stream || stream->file != &file) continue;
        // Set before the references are looked at, so it ends as the last stream of the file
        // whether or not that stream reads this body.
        last_stream = stream;
        if (!stream->essence_refs) continue;
        for (const auto& ref : stream->essence_refs->items) {
            if (!ref || ref->body_sid != body.body_sid) continue;
            // A Length of -1 (not known) stays -1.
            int64_t duration = int64_t(ref->duration);
            largest = any ? std::max(largest, duration) : duration;
            smallest = any ? std::min(smallest, duration) : duration;
            any = true;
        }
    }
    // Only the file's first body gets extra units; for the others they are 0.
    bool first_body = file.bodies && !file.bodies->items.empty() && file.bodies->items.front().get() == &body;
    bi.expected_units_max = largest;
    bi.expected_units_min = smallest;
    bi.extra_units = first_body && last_stream ? clamp_to_int64(last_stream->format.origin_offset) : 0;
}

partition_info* find_holding(const file_structure& file, uint32_t body_sid, uint64_t stream_offset,
                             const partition_info* hint) {
    if (!file.partitions || body_sid == 0) return nullptr;
    const auto& items = file.partitions->items;
    std::size_t from = 0;
    partition_info* found = nullptr;
    // A hint saves searching the partitions before it. It counts only if it belongs to the body,
    // begins at or before the offset and still stands in the list at its own number; otherwise the
    // search starts from the first partition.
    if (hint && hint->fields.body_sid == body_sid && hint->fields.body_offset <= stream_offset &&
        hint->partition_number < items.size() && items[hint->partition_number].get() == hint) {
        from = hint->partition_number + 1;
        found = items[hint->partition_number].get();
    }
    // BodyOffsets grow along a body's partitions: the first that begins
    // beyond the offset ends the search.
    for (std::size_t i = from; i < items.size(); ++i) {
        partition_info* p = items[i].get();
        if (!p || p->fields.body_sid != body_sid) continue;
        if (p->fields.body_offset > stream_offset) break;
        // The latest partition beginning at or before the offset wins: with BodyOffsets 0, 1000
        // and 5000, offset 3000 lies in the second. An offset past the end of the essence still
        // gives the last partition.
        found = p;
    }
    return found;
}

// find_holding for many offsets of one body: a binary search over the body's
// partitions while their BodyOffsets do not decrease (as in any file written
// right), the linear search otherwise.
class body_partitions {
public:
    // Collects the body's partitions once. The list holds plain pointers, so the object must not
    // outlive the partitions or be used after the list of the file has changed.
    body_partitions(const file_structure& file, uint32_t body_sid) : file_(file), body_sid_(body_sid) {
        if (!file.partitions || body_sid == 0) return;
        for (const auto& p : file.partitions->items) {
            if (!p || p->fields.body_sid != body_sid) continue;
            if (!list_.empty() && p->fields.body_offset < list_.back()->fields.body_offset) ordered_ = false;
            list_.push_back(p.get());
        }
    }
    partition_info* holding(uint64_t stream_offset) const {
        if (!ordered_) return find_holding(file_, body_sid_, stream_offset, nullptr);
        auto after =
            std::upper_bound(list_.begin(), list_.end(), stream_offset,
                             [](uint64_t offset, const partition_info* p) { return offset < p->fields.body_offset; });
        // Stepping back from the first partition beyond the offset gives the last one that begins
        // at or before it, the same answer as find_holding, also among equal BodyOffsets.
        return after == list_.begin() ? nullptr : *(after - 1);
    }

private:
    const file_structure& file_;
    uint32_t body_sid_;
    std::vector<partition_info*> list_;
    bool ordered_ = true;
};

// body_info holds its index as a plain pointer, so the file is given this function to free it with
// the deleter that matches make_record.
void release_body_index(instance& inst, body_index* index) { record_deleter<body_index>{&inst}(index); }

}  // namespace

// ---- Stream offsets in the file ---------------------------------------------------

const partition_info* partition_holding(const file_structure& file, uint32_t body_sid, uint64_t stream_offset,
                                        const partition_info* hint) {
    return find_holding(file, body_sid, stream_offset, hint);
}

uint64_t file_offset_in_partition(const partition_info& partition, uint64_t stream_offset) {
    // Distances count from the start of the essence when it is known, else from the partition
    // itself. With a base of 4096 and a BodyOffset of 1000, stream offset 1500 gives 4596.
    uint64_t base = partition.essence_start ? partition.essence_start : partition.fields.this_partition;
    uint64_t body_offset = partition.fields.body_offset;
    if (stream_offset >= body_offset) {
        uint64_t distance = stream_offset - body_offset;
        return distance > UINT64_MAX - base ? UINT64_MAX : base + distance;
    }
    // An offset before the partition's own is counted backwards from the base and stops at 0.
    uint64_t distance = body_offset - stream_offset;
    return distance > base ? 0 : base - distance;
}

uint64_t next_body_offset(const file_structure& file, const partition_info& partition) {
    if (!file.partitions) return UINT64_MAX;
    const auto& items = file.partitions->items;
    const std::size_t at = partition.partition_number;
    // A partition that is not in the file's list gets its own BodyOffset back, so the range from
    // it to the next one is empty.
    if (at >= items.size() || items[at].get() != &partition) return partition.fields.body_offset;
    for (std::size_t i = at + 1; i < items.size(); ++i) {
        const partition_info* p = items[i].get();
        if (p && p->fields.body_sid == partition.fields.body_sid) return p->fields.body_offset;
    }
    // No later partition of the body: nothing limits the range from above.
    return UINT64_MAX;
}

bool map_stream_offset(const file_structure& file, uint32_t body_sid, uint64_t stream_offset, uint64_t& file_offset,
                       const partition_info** hint) {
    // When no partition holds the offset, neither `file_offset` nor the hint is changed. When one
    // does, the hint moves to it, so that rising offsets are found without starting over.
    const partition_info* p = partition_holding(file, body_sid, stream_offset, hint ? *hint : nullptr);
    if (!p) return false;
    if (hint) *hint = p;
    file_offset = file_offset_in_partition(*p, stream_offset);
    return true;
}

// ---- The per-body index data ------------------------------------------------------

body_index* ensure_body_index(instance& inst, file_structure& file, body_info& body) {
    // Set before any index is created, so that a file holding an index has the function to release
    // it.
    file.release_body_index = release_body_index;
    if (!body.index) {
        owned<body_index> created = make_record<body_index>(inst);
        if (!created) {
            report_error(inst, "demux_mxf - Unable to allocate %zu bytes for body info", sizeof(body_index));
            return nullptr;
        }
        // The body owns the index from here on through its plain pointer.
        body.index = created.release();
        set_expected_units(inst, file, body, *body.index);
    }
    return body.index;
}

result record_expected_units(instance& inst, file_structure& file) {
    if (!file.bodies) return result::ok;
    for (auto& body : file.bodies->items) {
        if (!body) continue;
        body_index* bi = ensure_body_index(inst, file, *body);
        if (!bi) return result::failure;
        // Renews the numbers of an index that existed before; ensure_body_index computes them only
        // when it creates one.
        set_expected_units(inst, file, *body, *bi);
    }
    return result::ok;
}

// ---- Segments ---------------------------------------------------------------------

owned<index_segment> read_index_segment(instance& inst, file_reader& reader, file_structure& file,
                                        uint64_t value_length, uint32_t partition_index) {
    // Stays null when the segment cannot be used; the status itself is dropped. The segment is not
    // added to the body, though the body's index record may have been created on the way.
    owned<index_segment> segment(nullptr, record_deleter<index_segment>{&inst});
    uint32_t body_sid = 0;
    read_segment(inst, reader, file, value_length, partition_index, segment, body_sid);
    return segment;
}

result add_index_segment(instance& inst, file_reader& reader, file_structure& file, uint64_t value_length,
                         uint32_t partition_index, uint32_t& body_sid, int64_t index_bytes_left) {
    // Must be taken before the read, which leaves the parser at the end of the value.
    int64_t value_start = logical_position(reader);
    owned<index_segment> segment(nullptr, record_deleter<index_segment>{&inst});
    read_status status = read_segment(inst, reader, file, value_length, partition_index, segment, body_sid);
    if (status != read_status::ok) return to_result(status);

    index_segment& s = *segment;
    body_info& body = *s.body;
    body_index& bi = *body.index;  // obtained by read_segment
    // Comes before the checks below, because a segment that is then refused still takes up index
    // bytes in its partition.
    count_index_bytes(bi, s, value_start, value_length, index_bytes_left);

    // Positions and durations below 0 index nothing.
    if (s.start_position < 0 || s.duration < 0) return result::unusable;
    // A segment met a second time, such as one repeated in another partition, is recognised by its
    // start position.
    if (bi.start_positions.count(s.start_position)) return result::unusable;
    // With neither a duration nor a unit size there is nothing to compute an offset from. A
    // duration of 0 with a unit size passes: it stands for constant-size units without a stated
    // end.
    if (s.duration == 0 && s.edit_unit_byte_count == 0) return result::unusable;
    // Segments are taken in increasing start order only.
    if (!bi.segments.empty() && bi.segments.back()->start_position > s.start_position) return result::unusable;

    if (!bi.segments.empty()) {
        index_segment& last = *bi.segments.back();
        int64_t last_end = segment_end(last);
        if (last.duration != 0 && s.start_position != 0 && last_end != s.start_position) {
            report_warning(inst,
                           "demux_mxf - Inconsistent MXF index!\n Previous index segment ends at %lld, this index "
                           "segment starts at %lld",
                           static_cast<long long>(last_end), static_cast<long long>(s.start_position));
            int64_t previous_start = last.start_position;
            correct_last_segment(last, s.start_position);
            bi.running_total = add_saturated(bi.running_total, s.start_position - previous_start - s.duration);
        }
        // After earlier segments, one without a duration closes the index: the body is marked
        // complete and the segment is not stored.
        if (s.start_position > 0 && s.duration == 0) {
            report_warning(inst, "demux_mxf - Inconsistent MXF index!\n Index Segment with duration of 0.");
            body.index_complete = 1;
            return result::unusable;
        }
    }

    // Done before the segment joins the body, so that a failed allocation leaves it out.
    if (take_delta_entries(inst, bi, s) != result::ok) return result::failure;
    // A segment without a constant unit size does not erase the size an earlier one gave.
    if (s.edit_unit_byte_count != 0) bi.edit_unit_byte_count = s.edit_unit_byte_count;

    // Based on the partitions known at this moment.
    s.essence_partition = find_holding(file, body.body_sid, segment_first_stream_offset(s), nullptr);
    bi.start_positions.insert(s.start_position);
    // The entries stored are counted in preference to the duration, since the file may hold fewer
    // than the duration says and those already covered were skipped.
    int64_t counted = s.entries_read ? clamp_to_int64(s.entries_read) : s.duration;
    bi.running_total = add_saturated(bi.running_total, counted);
    // Copied for the completeness test before the segment is handed to the body's list.
    const partition_info* partition = s.partition;
    bi.segments.push_back(std::move(segment));

    test_body_index_complete(inst, file, body, partition);
    return result::ok;
}

// Once set, the complete mark is not cleared here, and later calls return at once. The first rule
// below that applies decides alone, so with a scan limit and some units indexed the expected
// counts are not consulted.
bool test_body_index_complete(instance& inst, file_structure& file, body_info& body, const partition_info* partition) {
    if (body.index_complete || !body.index) return body.index_complete != 0;
    const body_index& bi = *body.index;
    int64_t total = bi.running_total;
    int64_t scan_limit = inst.settings.scan_limit;
    bool complete;
    if (scan_limit > 0 && total > 0) {
        // The limit must be exceeded, not just reached: a limit of 100 is met by 101 units.
        complete = units_for_scan_limit(inst, file, body, total) > scan_limit;
    } else if (bi.pos_table_count != 0) {
        // With Pos Tables the shortest known duration among the body's references is enough.
        complete = bi.expected_units_min > 0 && total >= bi.expected_units_min;
    } else if (total > 0 && bi.expected_units_max > 0) {
        // The units before the origin of the first stream are indexed too.
        complete = total >= add_saturated(bi.expected_units_max, std::max<int64_t>(bi.extra_units, 0));
    } else if (total > 0) {
        // Without a count to reach, an index that overran its partition's
        // IndexByteCount is taken as all there is.
        complete = partition && partition == bi.index_bytes_partition && bi.index_bytes_left < 0;
    } else {
        // Nothing has been counted, but a constant unit size lets offsets be computed without
        // entries.
        complete = total == 0 && bi.edit_unit_byte_count != 0;
    }
    if (complete) body.index_complete = 1;
    return body.index_complete != 0;
}

result relate_segments_to_partitions(instance& inst, file_structure& file) {
    if (!file.bodies) return result::ok;
    bool missing = false;
    for (auto& body : file.bodies->items) {
        if (!body || !body->index) continue;
        // Per body, so that only its first segment that cannot be located is marked as ending the
        // indexed range.
        bool range_ended = false;
        // Built anew for each body from the partitions known now, then used for all of its
        // segments.
        const body_partitions partitions(file, body->body_sid);
        for (auto& segment : body->index->segments) {
            partition_info* p = partitions.holding(segment_first_stream_offset(*segment));
            segment->essence_partition = p;
            segment->ends_indexed_range = 0;
            // A negative file size means it is not known, and having a partition is then enough.
            // Otherwise the segment's essence must also begin before the end of the file.
            bool located =
                p && (file.file_size < 0 ||
                      file_offset_in_partition(*p, segment_first_stream_offset(*segment)) < uint64_t(file.file_size));
            if (!located && !range_ended) {
                segment->ends_indexed_range = 1;
                range_ended = true;
            }
            // Essence beginning past the end of the file only ends the indexed range; the lack of
            // a partition makes the call fail.
            if (!p) missing = true;
        }
    }
    // Tested after the loops, so that the segments of every body are updated even when the call
    // fails.
    if (!missing) return result::ok;
    report_error(inst, "demux_mxf - %s", "Index segment points to the non existent partition");
    return result::failure;
}

uint32_t first_body_edit_unit_byte_count(const file_structure& file) {
    // 0 stands for no bodies as well as for a first body without an index or without a constant
    // unit size.
    if (!file.bodies || file.bodies->items.empty()) return 0;
    const body_info* body = file.bodies->items.front().get();
    return body && body->index ? body->index->edit_unit_byte_count : 0;
}

void release_segment_entries(index_segment& segment) { std::vector<uint8_t>().swap(segment.index_entries); }

}  // namespace mxf
