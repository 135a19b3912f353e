/*
 * Decodes the items of a local set into the fields of a record. walk_local_set reads each tag and
 * length, offers the item to the handler, then tries the static table, whose rows go through
 * decode_value to one of the take_ helpers. Two byte budgets run through it all: `item_left` for
 * the item and `ctx.remaining` for the set. Whatever reads a value lowers both, so that
 * skip_in_set can drop the unread rest and leave the reader at the next tag. Dynamic tags get
 * their meaning from the file's primer, so a primer pack has to be read before the sets that use
 * them.
 */
#include "metadata/local_set.h"

#include <algorithm>

#include "klv/partitions.h"
#include "metadata/store.h"

namespace mxf {

namespace {


// Reads `bits` when the item still holds them; else gives 0 and takes nothing.
uint32_t take_bits(set_context& ctx, uint64_t& item_left, int bits) {
    uint64_t width = uint64_t(bits) / 8;
    if (item_left < width || ctx.remaining < width) return 0;
    item_left -= width;
    ctx.remaining -= width;
    return read_bits(ctx.inst, ctx.reader, bits);
}

// Checked for all 8 bytes first, so a 6-byte item gives 0 instead of a value made of its first
// half. The high half has its own statement because the operands of | have no fixed evaluation
// order.
uint64_t take_u64(set_context& ctx, uint64_t& item_left) {
    if (item_left < 8 || ctx.remaining < 8) return 0;
    uint64_t high = take_bits(ctx, item_left, 32);
    return high << 32 | take_bits(ctx, item_left, 32);
}

// 16- and 32-byte fields are read whole or not at all.
void take_bytes(set_context& ctx, uint64_t& item_left, uint8_t* out, uint32_t width) {
    // On a short item `out` keeps what it held, unlike the scalars, which become 0.
    if (item_left < width || ctx.remaining < width) return;
    for (uint32_t i = 0; i < width; ++i) out[i] = uint8_t(read_bits(ctx.inst, ctx.reader, 8));
    item_left -= width;
    ctx.remaining -= width;
}

result take_string(set_context& ctx, uint64_t& item_left, raw_string& out, const char* message,
                   bool failure_sets_read_error) {
    // A string has no count of its own: it is all that is left of the item, and no terminator is
    // added.
    uint64_t length = std::min(item_left, ctx.remaining);
    // At least one byte is requested, so an empty item still gives a non-null array, with length
    // 0.
    owned_array<uint8_t> bytes = make_array<uint8_t>(ctx.inst, std::size_t(length ? length : 1));
    if (!bytes) {
        if (message) report_error(ctx.inst, message, int(length));
        if (failure_sets_read_error) ctx.reader.read_error = 1;
        return result::failure;
    }
    for (uint64_t i = 0; i < length; ++i) bytes[i] = uint8_t(read_bits(ctx.inst, ctx.reader, 8));
    item_left -= length;
    ctx.remaining -= length;
    out.bytes = std::move(bytes);
    out.length = uint32_t(length);
    return result::ok;
}

result take_batch(set_context& ctx, uint64_t& item_left, ul_batch& out, const char* message) {
    // A header cut short still makes an (empty) batch: the missing count
    // reads as 0, like every short scalar.
    uint32_t count = take_bits(ctx, item_left, 32);
    take_bits(ctx, item_left, 32);  // the entry size, 16 by definition
    // The count is trusted only as far as the item holds entries.
    uint64_t present = std::min(item_left, ctx.remaining) / 16;
    // A 40-byte item has 32 bytes after the two header words, room for 2 entries, so a count of
    // 1000 becomes 2.
    if (count > present) count = uint32_t(present);
    if (!out.list) {
        out.list = make_record<ul_vector>(ctx.inst);
        if (!out.list) {
            if (message) report_error(ctx.inst, message);
            ctx.reader.read_error = 1;
            return result::failure;
        }
    }
    out.list->items.reserve(out.list->items.size() + count);
    for (uint32_t i = 0; i < count; ++i) {
        mxf_ul ul{};
        take_bytes(ctx, item_left, ul.bytes, 16);
        out.list->items.push_back(ul);
    }
    out.count = count;
    return result::ok;
}

// A 32-bit array: count, element size (ignored), values. A count larger than
// the values present is padded with zeros, as MXF readers have always done,
// but never past one value per byte of the item, so that a damaged count
// cannot make the list grow beyond a few times the item's own size.
result take_array32(set_context& ctx, uint64_t& item_left, u32_array& out, const char* message) {
    // An existing list is kept, so a property that occurs twice in a set appends to it.
    if (!out.list) {
        out.list = make_record<u32_vector>(ctx.inst);
        if (!out.list) {
            if (message) report_error(ctx.inst, message);
            ctx.reader.read_error = 1;
            return result::failure;
        }
    }
    uint32_t count = take_bits(ctx, item_left, 32);
    take_bits(ctx, item_left, 32);
    // For a 16-byte item 8 bytes are left here: a count of 5 stays and gives two values and three
    // zeros, a count of 1000 becomes 8.
    if (count > item_left) count = uint32_t(item_left);
    out.list->items.reserve(out.list->items.size() + count);
    for (uint32_t i = 0; i < count; ++i) out.list->items.push_back(take_bits(ctx, item_left, 32));
    out.count = count;
    return result::ok;
}

}  // namespace

// `field` must point to the type that `type` stands for; the casts check nothing. A short item is
// not an error. Only strings and lists allocate and can fail, and `failure_sets_read_error`
// matters to strings alone, since lists set the flag regardless.
result decode_value(set_context& ctx, field_type type, void* field, uint64_t& item_left, const char* alloc_message,
                    bool failure_sets_read_error) {
    switch (type) {
    case field_type::u8:
        *static_cast<uint8_t*>(field) = uint8_t(take_bits(ctx, item_left, 8));
        break;
    case field_type::u16:
        *static_cast<uint16_t*>(field) = uint16_t(take_bits(ctx, item_left, 16));
        break;
    case field_type::u32:
        *static_cast<uint32_t*>(field) = take_bits(ctx, item_left, 32);
        break;
    case field_type::u64:
        *static_cast<uint64_t*>(field) = take_u64(ctx, item_left);
        break;
    case field_type::rational: {
        auto* r = static_cast<rational*>(field);
        // Each half is read on its own: a 4-byte item gives its numerator and a denominator of 0.
        r->numerator = int32_t(take_bits(ctx, item_left, 32));
        r->denominator = int32_t(take_bits(ctx, item_left, 32));
        break;
    }
    case field_type::bytes16:
        take_bytes(ctx, item_left, static_cast<uint8_t*>(field), 16);  // an mxf_ul or 16 raw bytes
        break;
    case field_type::bytes32:
        take_bytes(ctx, item_left, static_cast<umid*>(field)->bytes, 32);
        break;
    case field_type::timestamp: {
        auto* t = static_cast<timestamp*>(field);
        t->year = take_bits(ctx, item_left, 16);
        t->month = take_bits(ctx, item_left, 8);
        t->day = take_bits(ctx, item_left, 8);
        t->hour = take_bits(ctx, item_left, 8);
        t->minute = take_bits(ctx, item_left, 8);
        t->second = take_bits(ctx, item_left, 8);
        // Stored in units of 4 ms: a byte of 125 gives 500.
        t->milliseconds = take_bits(ctx, item_left, 8) * 4;
        break;
    }
    case field_type::string:
        return take_string(ctx, item_left, *static_cast<raw_string*>(field), alloc_message, failure_sets_read_error);
    case field_type::batch16:
        return take_batch(ctx, item_left, *static_cast<ul_batch*>(field), alloc_message);
    case field_type::array32:
        return take_array32(ctx, item_left, *static_cast<u32_array*>(field), alloc_message);
    }
    return result::ok;
}

void skip_in_set(set_context& ctx, uint64_t n) {
    n = std::min(n, ctx.remaining);
    if (n == 0) return;
    if (skip_bytes(ctx.inst, ctx.reader, int64_t(n)) != result::ok) {
        // After a failed skip the reader's place is not that of an item, so the set is declared
        // used up, which ends the walk.
        ctx.remaining = 0;
        return;
    }
    ctx.remaining -= n;
}

// The reader must stand at an item's tag with `ctx.remaining` counting from there;
// offer_dm_framework relies on this to start at the second item.
result walk_local_set(set_context& ctx, void* record, const item_field* table, std::size_t table_size,
                      item_handler handler) {
    while (ctx.remaining != 0) {
        // One to three trailing bytes cannot hold a tag and length; they stay unread.
        if (ctx.remaining < local_item_header_size) {
            ctx.remaining = 0;
            break;
        }
        uint16_t tag = uint16_t(read_bits(ctx.inst, ctx.reader, 16));
        uint64_t item_left = read_bits(ctx.inst, ctx.reader, 16);
        ctx.remaining -= local_item_header_size;
        if (item_left > ctx.remaining) {
            // A damaged item: the rest of the set goes with it.
            skip_in_set(ctx, ctx.remaining);
            break;
        }
        bool handled = false;
        if (handler) {
            // The handler comes before the table, so it can claim any tag; one it leaves unhandled
            // must still have its value unread.
            result r = handler(ctx, record, tag, item_left, handled);
            if (r != result::ok) return r;
        }
        // Dynamic tag numbers are assigned by each file's primer, so a fixed table cannot match
        // them.
        if (!handled && tag < first_dynamic_tag) {
            const item_field* row = std::find_if(table, table + table_size, [tag](const item_field& f) { return f.tag == tag; });
            if (row != table + table_size) {
                result r = decode_value(ctx, row->type, row->field(record), item_left, row->alloc_message,
                                        row->failure_sets_read_error);
                if (r != result::ok) return r;
            }
        }
        // Covers unknown tags and oversized values alike: a 20-byte item decoded as 16 bytes
        // leaves 4 to pass over.
        skip_in_set(ctx, item_left);
        // A read error still returns ok; callers find it in the reader's flag.
        if (ctx.reader.read_error) return result::ok;
    }
    return result::ok;
}

// The result points into the primer table, so it must not be kept once read_primer_pack installs
// another.
const mxf_ul* primer_lookup(const file_structure& file, uint16_t tag) {
    const header_metadata* store = file.metadata;
    if (!store || !store->primer) return nullptr;
    for (uint32_t i = 0; i < store->primer_count; ++i) {
        if (store->primer[i].local_tag == tag) return &store->primer[i].ul;
    }
    return nullptr;
}

bool primer_maps(const file_structure& file, uint16_t tag, const mxf_ul& ul, unsigned count) {
    const header_metadata* store = file.metadata;
    if (!store || !store->primer) return false;
    for (uint32_t i = 0; i < store->primer_count; ++i) {
        // The search goes on past an entry with the same tag but another UL, where primer_lookup
        // stops at the first. Only `count` leading bytes are compared, such as 12 for the DMS-1
        // strong references.
        if (store->primer[i].local_tag == tag && ul_equal(store->primer[i].ul, ul, count)) return true;
    }
    return false;
}

}  // namespace mxf
