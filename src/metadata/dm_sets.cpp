#include "metadata/dm_sets.h"

#include <cstddef>

#include "core/instance.h"
#include "klv/partitions.h"
#include "metadata/store.h"

namespace mxf {

namespace {

// ---- Scheme codes --------------------------------------------------------------

struct scheme_row {
    mxf_ul key;
    uint8_t compared;  // leading bytes of the key compared
    uint32_t code;
};

// The registry designator 06 0e 2b 34, then bytes 4 to 15.
constexpr mxf_ul smpte_label(const uint8_t (&tail)[12]) {
    mxf_ul label{{ul_prefix[0], ul_prefix[1], ul_prefix[2], ul_prefix[3]}};
    for (int i = 0; i < 12; ++i) label.bytes[4 + i] = tail[i];
    return label;
}

// First match wins: the three DMS-1 frameworks come before the DMS-1 prefix
// that also covers them.
constexpr scheme_row scheme_codes[] = {
    {smpte_label({0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x04, 0x01, 0x01, 0x01, 0x01, 0x00}), 16, 10},
    {smpte_label({0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x04, 0x01, 0x01, 0x01, 0x02, 0x00}), 16, 11},
    {smpte_label({0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x04, 0x01, 0x01, 0x01, 0x03, 0x00}), 16, 12},
    {smpte_label({0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x04, 0x01, 0x01, 0x00, 0x00, 0x00}), 13, 13},
    {smpte_label({0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x04, 0x01, 0x04, 0x00, 0x00, 0x00}), 13, 20},
    {smpte_label({0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x07, 0x01, 0x0b, 0x01, 0x01, 0x00}), 16, 40},
    {smpte_label({0x02, 0x53, 0x01, 0x01, 0x0d, 0x01, 0x07, 0x01, 0x0b, 0x02, 0x01, 0x00}), 16, 41},
    {smpte_label({0x02, 0x53, 0x01, 0x01, 0x0d, 0x0c, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00}), 16, 42},
    {smpte_label({0x01, 0x01, 0x01, 0x09, 0x0e, 0x0e, 0x01, 0x01, 0x11, 0x01, 0x01, 0x00}), 16, 50},
    {smpte_label({0x01, 0x01, 0x01, 0x09, 0x0e, 0x0e, 0x01, 0x01, 0x11, 0x01, 0x02, 0x00}), 16, 51},
};

// Codes of the DMS-1 sets, whose strong references to other DM sets are kept.
constexpr uint32_t first_dms1_code = 10;
constexpr uint32_t last_dms1_code = 13;

// ---- Dynamic items ---------------------------------------------------------------

constexpr mxf_ul dm_plugin_id_ul =
    smpte_label({0x01, 0x01, 0x01, 0x0c, 0x05, 0x20, 0x07, 0x01, 0x0e, 0x00, 0x00, 0x00});
constexpr mxf_ul dm_scheme_ul = smpte_label({0x01, 0x01, 0x01, 0x0c, 0x04, 0x06, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00});
constexpr mxf_ul application_environment_ul =
    smpte_label({0x01, 0x01, 0x01, 0x0c, 0x05, 0x20, 0x07, 0x01, 0x10, 0x00, 0x00, 0x00});
constexpr mxf_ul linked_framework_plugin_ul =
    smpte_label({0x01, 0x01, 0x01, 0x0c, 0x05, 0x20, 0x07, 0x01, 0x0c, 0x00, 0x00, 0x00});
// DMS-1 strong reference properties share their first 12 bytes.
constexpr mxf_ul dms1_strong_reference_ul =
    smpte_label({0x01, 0x01, 0x01, 0x05, 0x06, 0x01, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00});
constexpr unsigned dms1_strong_reference_compared = 12;

// The DM parsers leave 0x8000 and 0xffff alone, though both are dynamic.
constexpr uint16_t first_dm_dynamic_tag = 0x8001;
constexpr uint16_t last_dm_dynamic_tag = 0xfffe;

bool is_dm_dynamic_tag(uint16_t tag) { return tag >= first_dm_dynamic_tag && tag <= last_dm_dynamic_tag; }

// A dynamic item: the UL its primer entry must carry, and the field it fills
// (the row's tag is not used).
struct dynamic_item {
    const mxf_ul* ul;
    item_field field;
};

// Decodes the item as the first row whose UL the primer gives its tag.
template <std::size_t N>
result decode_dynamic(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled,
                      const dynamic_item (&rows)[N]) {
    for (const dynamic_item& row : rows) {
        if (!primer_maps(ctx.file, tag, *row.ul)) continue;
        handled = true;
        return decode_value(ctx, row.field.type, row.field.field(record), item_left, row.field.alloc_message,
                            row.field.failure_sets_read_error);
    }
    return result::ok;
}

// ---- Records and their lists ----------------------------------------------------

dm_store& store_of(set_context& ctx) { return ctx.file.metadata->dm; }

constexpr const char* track_ids_message = "demux_mxf - Unable to allocate vector for DM segment track IDs";

// ---- DM segment -----------------------------------------------------------------

constexpr item_field dm_segment_items[] = {
    item<&dm_segment_record::instance_uid>(0x3c0a),
    item<&dm_segment_record::data_definition>(0x0201),
    item<&dm_segment_record::duration>(0x0202),
    item<&dm_segment_record::event_start_position>(0x0601),
    item<&dm_segment_record::event_comment>(
        0x0602, "demux_mxf - Unable to allocate %d bytes for Descriptive Metadata Segment Event comment", false),
    item<&dm_segment_record::track_ids>(0x6102, track_ids_message),
    item<&dm_segment_record::dm_framework_ref>(0x6101),
};

constexpr dynamic_item dm_segment_dynamic_items[] = {
    {&dm_plugin_id_ul, item<&dm_segment_record::dm_plugin_id>(0)},
    {&dm_scheme_ul, item<&dm_segment_record::dm_scheme>(0)},
    {&application_environment_ul,
     item<&dm_segment_record::application_environment_id>(
         0, "demux_mxf - Unable to allocate %d bytes for Descriptive Metadata Application Environment ID", false)},
};

result dm_segment_item(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    if (!is_dm_dynamic_tag(tag)) return result::ok;
    return decode_dynamic(ctx, record, tag, item_left, handled, dm_segment_dynamic_items);
}

result read_dm_segment(set_context& ctx) {
    dm_segment_record* record =
        append_record(ctx, store_of(ctx).segments, "demux_mxf - Unable to allocate vector for DM segments",
                      "demux_mxf - Unable to allocate %zu bytes for DM segment");
    if (!record) return result::failure;
    return walk_local_set(ctx, record, dm_segment_items, dm_segment_item);
}

// ---- DM source clip -------------------------------------------------------------

constexpr item_field dm_source_clip_items[] = {
    item<&dm_source_clip_record::instance_uid>(0x3c0a),
    item<&dm_source_clip_record::data_definition>(0x0201),
    item<&dm_source_clip_record::start_position>(0x1201),
    item<&dm_source_clip_record::duration>(0x0202),
    item<&dm_source_clip_record::source_package_id>(0x1101),
    item<&dm_source_clip_record::source_track_id>(0x1102),
    item<&dm_source_clip_record::dm_source_track_ids>(0x6103, track_ids_message),
};

result read_dm_source_clip(set_context& ctx) {
    dm_source_clip_record* record =
        append_record(ctx, store_of(ctx).source_clips, "demux_mxf - Unable to allocate vector for DM source clips",
                      "demux_mxf - Unable to allocate %zu bytes for source clip set info");
    if (!record) return result::failure;
    return walk_local_set(ctx, record, dm_source_clip_items);
}

// ---- DM framework ---------------------------------------------------------------

constexpr item_field dm_framework_items[] = {
    item<&dm_framework_record::instance_uid>(0x3c0a),
};

constexpr dynamic_item dm_framework_dynamic_items[] = {
    {&linked_framework_plugin_ul, item<&dm_framework_record::linked_framework_plugin_id>(0)},
};

// One 16-byte reference from the item. One that cannot be allocated is
// passed over without a message, like a reference the item does not hold.
void append_reference(set_context& ctx, record_list<mxf_ul>& list, uint64_t& item_left) {
    owned<mxf_ul> reference = make_record<mxf_ul>(ctx.inst);
    if (!reference) {
        mxf_ul ignored{};
        decode_value(ctx, field_type::bytes16, &ignored, item_left);
        return;
    }
    decode_value(ctx, field_type::bytes16, reference.get(), item_left);
    list.items.push_back(std::move(reference));
}

// A DMS-1 strong reference property: one reference when the item is exactly
// 16 bytes, else a batch of them.
result read_references(set_context& ctx, dm_framework_record& record, uint64_t& item_left) {
    if (!record.referenced_sets) {
        record.referenced_sets = make_record<record_list<mxf_ul>>(ctx.inst);
        if (!record.referenced_sets) {
            report_error(ctx.inst, "demux_mxf - Unable to allocate vector for References DM Framework Sets");
            ctx.reader.read_error = 1;
            return result::failure;
        }
    }
    record_list<mxf_ul>& list = *record.referenced_sets;
    if (item_left == sizeof(mxf_ul)) {
        append_reference(ctx, list, item_left);
        return result::ok;
    }
    uint32_t count = 0;
    decode_value(ctx, field_type::u32, &count, item_left);
    uint32_t entry_size = 0;
    decode_value(ctx, field_type::u32, &entry_size, item_left);
    // Each entry is read from the item itself, so a damaged count ends with
    // the item and allocates nothing beyond what the item holds.
    for (uint32_t i = 0; i < count && item_left >= sizeof(mxf_ul); ++i) append_reference(ctx, list, item_left);
    return result::ok;
}

result dm_framework_item(set_context& ctx, void* record, uint16_t tag, uint64_t& item_left, bool& handled) {
    if (!is_dm_dynamic_tag(tag)) return result::ok;
    result r = decode_dynamic(ctx, record, tag, item_left, handled, dm_framework_dynamic_items);
    if (handled || r != result::ok) return r;
    auto& framework = *static_cast<dm_framework_record*>(record);
    if (framework.dm_scheme_code < first_dms1_code || framework.dm_scheme_code > last_dms1_code) return result::ok;
    if (!primer_maps(ctx.file, tag, dms1_strong_reference_ul, dms1_strong_reference_compared)) return result::ok;
    handled = true;
    return read_references(ctx, framework, item_left);
}

dm_framework_record* new_framework(set_context& ctx, const klv_key& key) {
    dm_framework_record* record =
        append_record(ctx, store_of(ctx).frameworks, "demux_mxf - Unable to allocate vector for DM frameworks",
                      "demux_mxf - Unable to allocate %zu bytes for DM framework");
    if (!record) return nullptr;
    record->dm_scheme_code = dm_scheme_code(key.key);
    record->position = key.value_offset;
    record->key = key.key;
    record->length = key.length;
    return record;
}

constexpr uint16_t instance_uid_tag = 0x3c0a;

}  // namespace

uint32_t dm_scheme_code(const mxf_ul& key) {
    for (const scheme_row& row : scheme_codes) {
        if (ul_equal(key, row.key, row.compared)) return row.code;
    }
    return 0;
}

result read_dm_framework(set_context& ctx, const klv_key& key) {
    if (!ctx.file.metadata) return result::failure;
    dm_framework_record* record = new_framework(ctx, key);
    if (!record) return result::failure;
    return walk_local_set(ctx, record, dm_framework_items, dm_framework_item);
}

result read_dm_set(set_context& ctx, key_kind kind) {
    if (!ctx.file.metadata) return result::failure;
    switch (kind) {
    case key_dm_segment:
        return read_dm_segment(ctx);
    case key_dm_source_clip:
        return read_dm_source_clip(ctx);
    default:
        return result::failure;
    }
}

result read_dm_set(set_context& ctx, const klv_key& key) {
    switch (key.kind) {
    case key_dm_segment:
    case key_dm_source_clip:
        return read_dm_set(ctx, key.kind);
    case key_dm_set:
    case key_dm_framework_1:
    case key_dm_framework_2:
    case key_dm_framework_3:
    case key_dm_private:
        return read_dm_framework(ctx, key);
    default:
        return result::failure;
    }
}

int is_referenced_dm_set(set_context& ctx, const mxf_ul& uid) {
    if (ctx.remaining < local_item_header_size) return 1;
    uint16_t tag = uint16_t(read_bits(ctx.inst, ctx.reader, 16));
    uint64_t item_left = read_bits(ctx.inst, ctx.reader, 16);
    ctx.remaining -= local_item_header_size;
    // A first item that runs past the set is left for the caller to skip.
    if (item_left > ctx.remaining) return 1;
    int answer = 1;
    if (tag == instance_uid_tag && item_left >= sizeof(mxf_ul)) {
        mxf_ul instance_uid{};
        decode_value(ctx, field_type::bytes16, &instance_uid, item_left);
        if (instance_uid == uid) answer = 0;
    }
    skip_in_set(ctx, item_left);
    return answer;
}

result offer_dm_framework(set_context& ctx, const klv_key& key, bool& taken) {
    taken = false;
    if (!ctx.file.metadata) return result::ok;
    const dm_store& dm = store_of(ctx);
    if (!has_dm_segments(dm)) return result::ok;
    const mxf_ul reference = dm.segments->items.back()->dm_framework_ref;
    if (is_referenced_dm_set(ctx, reference) != 0) return result::ok;
    taken = true;
    // The InstanceUID just compared is the set's first item: the record takes
    // it as read, and the walk goes on with the second item instead of going
    // back to the start of the value.
    dm_framework_record* record = new_framework(ctx, key);
    if (!record) return result::failure;
    record->instance_uid = reference;
    return walk_local_set(ctx, record, dm_framework_items, dm_framework_item);
}

}  // namespace mxf
