// Local sets (SMPTE ST 377-1 clause 9.6): items of a 2-byte local tag, a
// 2-byte length and a value. A set is read by walking a table of the items a
// record knows, each pointing at the record field it fills; only items that
// are not plain fields need code of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <cstring>
#include <vector>

#include "core/instance.h"
#include "core/memory.h"
#include "core/result.h"
#include "io/file_reader.h"
#include "klv/ul.h"

namespace mxf {

struct file_structure;

// Every item of a local set starts with its 2-byte tag and 2-byte length.
inline constexpr uint64_t local_item_header_size = 4;
// Batches and arrays start with an element count and an element length.
inline constexpr uint64_t batch_header_size = 8;

// ---- Value types as records keep them ----------------------------------------

struct rational {
    int32_t numerator;
    int32_t denominator;
};

struct umid {
    uint8_t bytes[32];
    friend bool operator==(const umid& a, const umid& b) { return std::memcmp(a.bytes, b.bytes, 32) == 0; }
};

struct timestamp {
    uint32_t year, month, day, hour, minute, second;
    uint32_t milliseconds;  // quarter-milliseconds x 4
};

// An item's value bytes, copied raw (UTF-16 strings stay big-endian and get
// no terminator).
struct raw_string {
    owned_array<uint8_t> bytes;
    uint32_t length;
};

struct ul_vector {
    std::vector<mxf_ul> items;
};

// A batch or array of 16-byte references or labels; `count` always equals
// the number of entries kept.
struct ul_batch {
    uint32_t count;
    owned<ul_vector> list;
};

struct u32_vector {
    std::vector<uint32_t> items;
};

// An array of 32-bit values (TrackIDs). `count` is the count of the last
// item read; the list holds at least that many values, since every item
// read appends its values.
struct u32_array {
    uint32_t count;
    owned<u32_vector> list;
};

// ---- Item tables ------------------------------------------------------------------

enum class field_type : uint8_t { u8, u16, u32, u64, rational, bytes16, bytes32, timestamp, string, batch16, array32 };

struct item_field {
    uint16_t tag;
    field_type type;
    void* (*field)(void* record);  // the field's address in a record
    const char* alloc_message;     // strings and batches: the allocation failure message
    // Whether that failure also sets the reader's read-error flag; some
    // string items only report theirs.
    bool failure_sets_read_error = true;
};

namespace detail {
template <class T>
struct member_traits;
template <class R, class F>
struct member_traits<F R::*> {
    using record = R;
    using field = F;
};

template <auto Member, class Record = typename member_traits<decltype(Member)>::record>
void* member_address(void* record) {
    return &(static_cast<Record*>(record)->*Member);
}

template <class F>
constexpr field_type type_of() {
    if constexpr (std::is_same_v<F, uint8_t> || std::is_same_v<F, int8_t> || std::is_same_v<F, bool>) {
        return field_type::u8;
    } else if constexpr (std::is_same_v<F, uint16_t> || std::is_same_v<F, int16_t>) {
        return field_type::u16;
    } else if constexpr (std::is_same_v<F, uint32_t> || std::is_same_v<F, int32_t>) {
        return field_type::u32;
    } else if constexpr (std::is_same_v<F, uint64_t> || std::is_same_v<F, int64_t>) {
        return field_type::u64;
    } else if constexpr (std::is_same_v<F, rational>) {
        return field_type::rational;
    } else if constexpr (std::is_same_v<F, mxf_ul> || std::is_same_v<F, uint8_t[16]>) {
        return field_type::bytes16;
    } else if constexpr (std::is_same_v<F, umid>) {
        return field_type::bytes32;
    } else if constexpr (std::is_same_v<F, timestamp>) {
        return field_type::timestamp;
    } else if constexpr (std::is_same_v<F, raw_string>) {
        return field_type::string;
    } else if constexpr (std::is_same_v<F, u32_array>) {
        return field_type::array32;
    } else {
        static_assert(std::is_same_v<F, ul_batch>, "no item decoding for this field type");
        return field_type::batch16;
    }
}
}  // namespace detail

// A table row for the record field `Member`, decoded by the field's type:
// item<&track_record::track_id>(0x4801). A row for a field that `Record`
// inherits names the record too, so that the row is walked with a pointer
// to the derived record: item<&picture_descriptor_record::stored_width,
// cdci_descriptor_record>(0x3203).
template <auto Member, class Record = typename detail::member_traits<decltype(Member)>::record>
constexpr item_field item(uint16_t tag, const char* alloc_message = nullptr, bool failure_sets_read_error = true) {
    using field = typename detail::member_traits<decltype(Member)>::field;
    return item_field{tag, detail::type_of<field>(), &detail::member_address<Member, Record>, alloc_message,
                      failure_sets_read_error};
}

// ---- Walking a set ------------------------------------------------------------------

// What a set parser works with: the reader positioned in the set's value,
// and the bytes left of the value, which every read decrements.
struct set_context {
    instance& inst;
    file_reader& reader;
    file_structure& file;
    uint64_t& remaining;
};

// An item the table does not describe, or that needs more than a plain
// field: `handled` says whether the handler took it; `item_left` is what is
// left of the item's value and must be decremented by what it reads.
using item_handler = result (*)(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled);

// Walks the local set: known items are decoded into `record`, the rest
// skipped; a damaged item (longer than what is left of the set) ends the
// set. 1 only for a failure of the handler or of an allocation.
result walk_local_set(set_context& ctx, void* record, const item_field* table, std::size_t table_size,
                      item_handler handler = nullptr);

template <std::size_t N>
result walk_local_set(set_context& ctx, void* record, const item_field (&table)[N], item_handler handler = nullptr) {
    return walk_local_set(ctx, record, table, N, handler);
}

// Decodes one value of `type` from the item into `field` with the width
// rules of local sets: a scalar with too few bytes left becomes 0, a 16- or
// 32-byte field keeps its value. For handlers that decode items themselves.
result decode_value(set_context& ctx, field_type type, void* field, uint64_t& item_left,
                    const char* alloc_message = nullptr, bool failure_sets_read_error = true);

// Skips `n` bytes of the set (bounded by what is left of it).
void skip_in_set(set_context& ctx, uint64_t n);

// The UL a dynamic tag stands for in the file's primer, or null.
const mxf_ul* primer_lookup(const file_structure& file, uint16_t tag);
// True when the primer maps `tag` to `ul` (first `count` bytes compared).
bool primer_maps(const file_structure& file, uint16_t tag, const mxf_ul& ul, unsigned count = 16);

inline constexpr uint16_t first_dynamic_tag = 0x8000;

// ---- Records of a set -------------------------------------------------------------

// How an allocation message takes a record's size: as %zu, or as %lu for
// the few messages written that way.
enum class size_format : uint8_t { zu, lu };

// Creates the list on first use and appends a zeroed record to it before
// any item is read, so that an empty or damaged set still leaves its record.
// A failed allocation is reported, sets the reader's read-error flag and
// gives null.
template <class T>
T* append_record(set_context& ctx, owned<record_list<T>>& list, const char* list_message, const char* record_message,
                 size_format size_as = size_format::zu) {
    if (!list) {
        list = make_record<record_list<T>>(ctx.inst);
        if (!list) {
            report_error(ctx.inst, list_message);
            ctx.reader.read_error = 1;
            return nullptr;
        }
    }
    owned<T> record = make_record<T>(ctx.inst);
    if (!record) {
        if (size_as == size_format::lu) {
            report_error(ctx.inst, record_message, static_cast<unsigned long>(sizeof(T)));
        } else {
            report_error(ctx.inst, record_message, sizeof(T));
        }
        ctx.reader.read_error = 1;
        return nullptr;
    }
    list->items.push_back(std::move(record));
    return list->items.back().get();
}

}  // namespace mxf
