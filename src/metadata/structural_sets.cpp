/*
 * Turns header metadata sets, one per call, into the plain records and fields of the file's
 * structural_store. read_structural_set picks a reader by key kind; Preface and Identification
 * fill the single structs in the store, while the other readers append a record and let a table of
 * tags and member pointers direct each item to its field. Some state carries over between sets:
 * the kind of the last package decides which timecode component gives the start timecode, and an
 * Essence Container Data set may take its BodySID from its position. Sets therefore have to arrive
 * in file order. References stay as UIDs here, and the link pointers are filled by a later
 * resolution pass.
 */
#include "metadata/structural_sets.h"

#include <algorithm>
#include <cstddef>

#include "klv/labels.h"
#include "klv/partitions.h"
#include "metadata/store.h"

namespace mxf {

namespace {

// Upper limit that read_preface puts on the two UID items it checks by length; a shorter item
// still passes that check.
constexpr uint64_t uid_size = 16;
constexpr uint16_t tag_instance_uid = 0x3c0a;
// One tag serves two fields: generation_uid in the Preface table and this_generation_uid in the
// Identification table.
constexpr uint16_t tag_generation_uid = 0x3c09;
// Named because the sequence table and replace_components must agree on it; if they differed, a
// repeated item would no longer clear the earlier list.
constexpr uint16_t tag_structural_components = 0x1001;

// Dereferences the metadata pointer without a test. read_structural_set checks it before any
// reader runs, so a new caller has to make the same check first.
structural_store& store_of(set_context& ctx) { return ctx.file.metadata->structural; }

// Linear search of a table whose length is deduced from the array. It gives null for an unlisted
// tag, and the first row if a tag were listed twice; the result points into the table, so it lives
// as long as the table does.
template <std::size_t N>
const item_field* find_item(const item_field (&table)[N], uint16_t tag) {
    const item_field* row = std::find_if(table, table + N, [tag](const item_field& f) { return f.tag == tag; });
    return row == table + N ? nullptr : row;
}

// ---- Records and their lists -----------------------------------------------------

template <class T>
struct record_layout {
    // A pointer to member instead of a list address, so one constant layout works for the store of
    // every open file.
    owned<record_list<T>> structural_store::*list;
    const char* list_message;
    const char* record_message;  // given the record's size
    // Has to agree with the conversion written in record_message: %zu goes with the default, %lu
    // needs size_format::lu.
    size_format size_as = size_format::zu;
};

// Binds the layout's list to the current file's store and forwards to the overload that does the
// work. T follows from the layout, so a layout cannot be paired with the wrong record type.
// Callers take null as an allocation failure and give up on the set.
template <class T>
T* append_record(set_context& ctx, const record_layout<T>& layout) {
    return append_record(ctx, store_of(ctx).*layout.list, layout.list_message, layout.record_message, layout.size_as);
}

// ---- Preface ------------------------------------------------------------------------

constexpr item_field preface_items[] = {
    item<&preface_fields::instance_uid>(tag_instance_uid),
    item<&preface_fields::generation_uid>(tag_generation_uid),
    item<&preface_fields::last_modified_date>(0x3b02),
    item<&preface_fields::version>(0x3b05),
    item<&preface_fields::object_model_version>(0x3b07),
    item<&preface_fields::primary_package>(0x3b08),
    item<&preface_fields::identifications>(0x3b06,
                                           "demux_mxf - Unable to allocate vector for preface pack Identifications"),
    item<&preface_fields::content_storage>(0x3b03),
    item<&preface_fields::operational_pattern>(0x3b09),
    item<&preface_fields::essence_containers>(
        0x3b0a, "demux_mxf - Unable to allocate vector for preface pack EssenceContainers"),
    item<&preface_fields::dm_schemes>(0x3b0b, "demux_mxf - Unable to allocate vector for preface pack DMSchemes"),
};

// Dynamically tagged batches, tried in this order against the primer.
struct dynamic_batch {
    // Compared with what the file's primer assigns to a tag, since a dynamic tag number has no
    // fixed meaning between files.
    mxf_ul ul;
    ul_batch preface_fields::*field;
    const char* alloc_message;
};

constexpr dynamic_batch preface_dynamic_items[] = {
    {{{0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x0c, 0x01, 0x02, 0x02, 0x10, 0x02, 0x03, 0x00, 0x00}},
     &preface_fields::application_schemes,
     "demux_mxf - Unable to allocate vector for preface pack Application Schemes"},
    {{{0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x0c, 0x06, 0x01, 0x01, 0x04, 0x02, 0x0e, 0x00, 0x00}},
     &preface_fields::plugin_batch,
     "demux_mxf - Unable to allocate vector for preface pack Application PlugIn Batch"},
};

// Decodes one item into the field its tag selects. Tags from first_dynamic_tag up are looked up
// through the primer, lower ones through preface_items. An unrecognised tag of either sort gives
// ok with item_left untouched, which makes read_preface skip the whole value.
result read_preface_item(set_context& ctx, preface_fields& preface, uint16_t tag, uint64_t& item_left) {
    if (tag >= first_dynamic_tag) {
        for (const dynamic_batch& d : preface_dynamic_items) {
            if (primer_maps(ctx.file, tag, d.ul)) {
                return decode_value(ctx, field_type::batch16, &(preface.*d.field), item_left, d.alloc_message);
            }
        }
        // The dynamic range never falls through to the static table; an item that the primer ties
        // to neither batch is simply passed over.
        return result::ok;
    }
    const item_field* row = find_item(preface_items, tag);
    if (!row) return result::ok;
    return decode_value(ctx, row->type, row->field(&preface), item_left, row->alloc_message,
                        row->failure_sets_read_error);
}

// The Preface is walked strictly: a damaged item fails the whole header
// read instead of only ending the set.
result read_preface(set_context& ctx, key_kind) {
    // There is one Preface per store, so a second Preface set writes over the fields it carries
    // and leaves the others as the first one set them.
    preface_fields& preface = store_of(ctx).preface;
    while (ctx.remaining != 0) {
        // Too few bytes for a tag and a length means the set's length does not fit its items. The
        // tail is skipped before failing.
        if (ctx.remaining < local_item_header_size) {
            skip_in_set(ctx, ctx.remaining);
            return result::failure;
        }
        // The tag comes first, then the length, 16 bits each. Swapping the two reads would
        // exchange their values.
        uint16_t tag = uint16_t(read_bits(ctx.inst, ctx.reader, 16));
        uint64_t item_left = read_bits(ctx.inst, ctx.reader, 16);
        // Taken off by hand because read_bits is given only the reader and knows nothing of the
        // set's byte count. The length check below relies on remaining counting value bytes only.
        ctx.remaining -= local_item_header_size;
        // Only these two tags are held to 16 bytes. An InstanceUID item of length 17 fails the
        // Preface even when the set has room for it, whereas the same length on tag 0x3b08 passes
        // this test.
        bool oversized_uid = (tag == tag_instance_uid || tag == tag_generation_uid) && item_left > uid_size;
        // An item may not reach past its set: with 10 bytes remaining after the item header, a
        // length of 10 is accepted and 11 fails.
        if (item_left > ctx.remaining || oversized_uid) {
            skip_in_set(ctx, item_left);
            return result::failure;
        }
        // item_left goes in by reference, so that the skip below covers just the part of the value
        // that was not decoded.
        result r = read_preface_item(ctx, preface, tag, item_left);
        if (r != result::ok) return r;
        // Brings the reader to the next item header after an unknown tag or a value longer than
        // its field. Without it, leftover value bytes would be read as a tag and a length.
        skip_in_set(ctx, item_left);
        // A read error ends the walk with ok and keeps the fields decoded so far. The flag stays
        // raised on the reader, which is where the error can still be seen.
        if (ctx.reader.read_error) return result::ok;
    }
    return result::ok;
}

// ---- Identification -------------------------------------------------------------

constexpr item_field identification_items[] = {
    item<&identification_fields::instance_uid>(tag_instance_uid),
    item<&identification_fields::this_generation_uid>(tag_generation_uid),
    // A string that cannot be allocated fails the set but leaves the reader
    // usable, so these three do not raise its read-error flag.
    item<&identification_fields::company_name>(0x3c01, "demux_mxf - Unable to allocate %d bytes for company name",
                                               false),
    item<&identification_fields::product_name>(0x3c02, "demux_mxf - Unable to allocate %d bytes for product name",
                                               false),
    item<&identification_fields::version_string>(0x3c04, "demux_mxf - Unable to allocate %d bytes for version string",
                                                 false),
    item<&identification_fields::product_uid>(0x3c05),
};

// Writers recognised by the first 12 bytes of their ProductUID.
constexpr mxf_ul product_family_a = {{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x03, 0x0e, 0x06, 0x01, 0x20}};
// The two prefixes differ only in their fifth byte, 0x04 or 0x01, and either one makes the product
// family b.
constexpr mxf_ul product_family_b[] = {
    {{0x06, 0x0e, 0x2b, 0x34, 0x04, 0x01, 0x01, 0x09, 0x0e, 0x0e, 0x01, 0x01}},
    {{0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x09, 0x0e, 0x0e, 0x01, 0x01}},
};
// Leaves the last four of the 16 bytes out of the comparison, so products that differ only there
// count as one family. The constants above spell out exactly these 12 bytes.
constexpr unsigned product_prefix_size = 12;

// The groups overlap: a family b product also satisfies not_a, while neither excludes both a and
// b.
enum class product_family : uint8_t { a, not_a, b, neither };
using container_flag = bool essence_container_flags::*;

// One row of the decision table. Family, partition condition and containers must all hold, but a
// single container out of any_of is enough.
struct flavour_rule {
    product_family family;
    // Fill from the front: rule_matches looks at the first entry alone to tell whether any
    // container is listed. Unused entries are null.
    container_flag any_of[12];            // none listed: the family alone decides
    bool atom_with_kag_1;                 // also needs OP-Atom and a first partition with KAGSize 1
    uint8_t writer_flavour_flags::*flag;  // null: matching the row sets nothing
};

// The first row that matches decides.
constexpr flavour_rule flavour_rules[] = {
    {product_family::a,
     {&essence_container_flags::ec_mpeg_es_video_frame},
     false,
     &writer_flavour_flags::writer_flavour_1},
    {product_family::a,
     {&essence_container_flags::ec_dv_iec_625_frame, &essence_container_flags::ec_dv_iec_525_frame},
     false,
     &writer_flavour_flags::writer_flavour_3},
    {product_family::a, {&essence_container_flags::ec_d10}, false, &writer_flavour_flags::writer_flavour_2},
    {product_family::a, {&essence_container_flags::ec_mpeg_es_61_07}, false, &writer_flavour_flags::writer_flavour_4},
    {product_family::a, {}, false, nullptr},
    {product_family::not_a,
     {&essence_container_flags::ec_mpeg_es_61_07},
     false,
     &writer_flavour_flags::writer_flavour_4},
    {product_family::b,
     {&essence_container_flags::ec_dv_iec_clip, &essence_container_flags::ec_dv_iec_625_clip,
      &essence_container_flags::ec_dv_iec_525_clip, &essence_container_flags::ec_dv25_625_clip,
      &essence_container_flags::ec_dv25_525_clip, &essence_container_flags::ec_dv50_625_clip,
      &essence_container_flags::ec_dv50_525_clip, &essence_container_flags::ec_dv100_60_clip,
      &essence_container_flags::ec_dv100_61_clip, &essence_container_flags::ec_dv100_62_clip,
      &essence_container_flags::ec_dv100_63_clip, &essence_container_flags::ec_dv_clip},
     false,
     &writer_flavour_flags::writer_flavour_5},
    {product_family::b, {&essence_container_flags::ec_mapping_10_clip}, false, &writer_flavour_flags::writer_flavour_6},
    {product_family::b, {}, false, nullptr},
    {product_family::neither,
     {&essence_container_flags::ec_mpeg_es_video_clip},
     true,
     &writer_flavour_flags::writer_flavour_8},
    {product_family::neither, {&essence_container_flags::ec_audio_0b}, false, &writer_flavour_flags::writer_flavour_7},
};

// Tests one row, cheapest conditions first. is_a and is_b come from the caller so that the
// ProductUID is compared once and not again for each row.
bool rule_matches(const flavour_rule& rule, bool is_a, bool is_b, const essence_container_flags& containers,
                  bool atom_with_kag_1) {
    switch (rule.family) {
    case product_family::a:
        if (!is_a) return false;
        break;
    case product_family::not_a:
        if (is_a) return false;
        break;
    case product_family::b:
        if (!is_b) return false;
        break;
    case product_family::neither:
        if (is_a || is_b) return false;
        break;
    }
    // A row without the requirement ignores the argument, so atom_with_kag_1 being true never
    // rules a row out.
    if (rule.atom_with_kag_1 && !atom_with_kag_1) return false;
    if (!rule.any_of[0]) return true;
    // The null test has to precede the access, because short rows leave the rest of the 12 entries
    // null and applying a null member pointer is undefined.
    return std::any_of(std::begin(rule.any_of), std::end(rule.any_of),
                       [&](container_flag f) { return f && containers.*f; });
}

// Sets at most one flag per call. It depends on the ProductUID just read and on the operational
// pattern, partitions and container flags known at that moment; containers noted later do not
// change the outcome. A further Identification set can raise a second flag beside the first.
void derive_writer_flavour(set_context& ctx) {
    structural_store& store = store_of(ctx);
    const mxf_ul& product = store.identification.product_uid;
    bool is_a = ul_equal(product, product_family_a, product_prefix_size);
    bool is_b = std::any_of(std::begin(product_family_b), std::end(product_family_b),
                            [&](const mxf_ul& p) { return ul_equal(product, p, product_prefix_size); });
    // The order of the tests matters: front() is undefined on an empty list, and the first entry
    // may be null.
    bool atom_with_kag_1 = ctx.inst.operational_pattern == op_atom && !ctx.file.packs.empty() &&
                           ctx.file.packs.front() && ctx.file.packs.front()->fields.kag_size == 1;
    // Row order settles products that fit several rows. A family b product with both
    // ec_mpeg_es_61_07 and ec_dv_clip stops at the not_a row and gets writer_flavour_4, never
    // reaching writer_flavour_5.
    for (const flavour_rule& rule : flavour_rules) {
        if (!rule_matches(rule, is_a, is_b, ctx.file.containers, atom_with_kag_1)) continue;
        // A row without a flag still ends the search: it closes its family once the specific rows
        // above it have failed.
        if (rule.flag) store.writer_flavours.*rule.flag = 1;
        return;
    }
}

result read_identification(set_context& ctx, key_kind) {
    result r = walk_local_set(ctx, &store_of(ctx).identification, identification_items);
    // A failed walk leaves the writer flags as they were, since the ProductUID may not have been
    // read.
    if (r != result::ok) return r;
    derive_writer_flavour(ctx);
    return result::ok;
}

// ---- Essence Container Data ---------------------------------------------------------

constexpr record_layout<essence_container_data_record> essence_container_data_layout{
    &structural_store::essence_container_data, "demux_mxf - Unable to allocate vector for essence container data info",
    "demux_mxf - Unable to allocate %zu bytes for essence container data info"};

constexpr item_field essence_container_data_items[] = {
    item<&essence_container_data_record::instance_uid>(tag_instance_uid),
    item<&essence_container_data_record::body_sid>(0x3f07),
    item<&essence_container_data_record::index_sid>(0x3f06),
    item<&essence_container_data_record::linked_package_uid>(0x2701),
};

// Reads the set, then makes sure of its body: a BodySID that is present is registered through
// add_body, a missing one is inferred from the set's position.
result read_essence_container_data(set_context& ctx, key_kind) {
    // Appended before the items are read, so the list length used further down already includes
    // this record.
    essence_container_data_record* data = append_record(ctx, essence_container_data_layout);
    if (!data) return result::failure;
    result r = walk_local_set(ctx, data, essence_container_data_items);
    if (r != result::ok) return r;
    if (data->body_sid != 0) {
        // A body that cannot be added is reported there; the set itself was read.
        add_body(ctx.inst, ctx.file, data->body_sid);
        return result::ok;
    }
    // Without a BodySID, the n-th Essence Container Data is taken to describe
    // the n-th body, provided both lists are in step.
    std::size_t count = store_of(ctx).essence_container_data->items.size();
    // When the third set lacks a BodySID and three bodies are known, it takes the BodySID of
    // items[2]. With two or four bodies the position proves nothing and body_sid stays 0.
    if (ctx.file.bodies && ctx.file.bodies->items.size() == count) {
        data->body_sid = ctx.file.bodies->items[count - 1]->body_sid;
    }
    return result::ok;
}

// ---- Packages -------------------------------------------------------------------------

constexpr item_field package_items[] = {
    item<&package_record::instance_uid>(tag_instance_uid),
    item<&package_record::package_uid>(0x4401),
    item<&package_record::name>(0x4402, "demux_mxf - Unable to allocate %d bytes for name package"),
    item<&package_record::descriptor_uid>(0x4701),
    item<&package_record::track_uids>(0x4403, "demux_mxf - Unable to allocate vector for track uid's"),
};

// Shared by both package layouts, which differ only in the target list and its message.
constexpr const char* package_record_message = "demux_mxf - Unable to allocate %zu bytes for package set info";
constexpr record_layout<package_record> material_package_layout{
    &structural_store::material_packages, "demux_mxf - Unable to allocate vector for material packages",
    package_record_message};
constexpr record_layout<package_record> file_package_layout{&structural_store::file_packages,
                                                            "demux_mxf - Unable to allocate vector for file packages",
                                                            package_record_message};

// Serves both package keys. The kind selects the list and is_file_package; the items are the same,
// so one table covers both.
result read_package(set_context& ctx, key_kind kind) {
    bool source = kind == key_source_package;
    package_record* package = append_record(ctx, source ? file_package_layout : material_package_layout);
    if (!package) return result::failure;
    package->is_file_package = source ? 1 : 0;
    // Holds until the next package set and is read by read_timecode_component. It is set before
    // the walk, so it is right even if this package's items fail.
    store_of(ctx).last_package_was_source = source ? 1 : 0;
    return walk_local_set(ctx, package, package_items);
}

// ---- Tracks ----------------------------------------------------------------------------

constexpr item_field track_items[] = {
    item<&track_record::instance_uid>(tag_instance_uid),
    item<&track_record::track_id>(0x4801),
    item<&track_record::track_number>(0x4804),
    item<&track_record::name>(0x4802, "demux_mxf - Unable to allocate %d bytes for Track Name", false),
    item<&track_record::edit_rate>(0x4b01),
    item<&track_record::origin>(0x4b02),
    item<&track_record::sequence_uid>(0x4803),
};

constexpr record_layout<track_record> track_layout{&structural_store::tracks,
                                                   "demux_mxf - Unable to allocate vector for track set info",
                                                   "demux_mxf - Unable to allocate %zu bytes for track set info"};

// Pairs a set key with the value stored in track_record::track_kind, keeping the two enumerations
// independent of each other.
struct track_key {
    key_kind kind;
    uint32_t track_kind;
};
constexpr track_key track_keys[] = {
    {key_timeline_track, track_timeline},
    {key_static_track, track_static},
    {key_event_track, track_event},
};

// Three set keys share this reader, one list and one item table; only the stored track_kind tells
// the records apart afterwards.
result read_track(set_context& ctx, key_kind kind) {
    track_record* track = append_record(ctx, track_layout);
    if (!track) return result::failure;
    // No early exit is needed, as the kinds in the table are distinct and at most one row matches.
    for (const track_key& k : track_keys) {
        if (k.kind == kind) track->track_kind = k.track_kind;
    }
    return walk_local_set(ctx, track, track_items);
}

// ---- Sequences and components --------------------------------------------------------------

constexpr item_field sequence_items[] = {
    item<&sequence_record::instance_uid>(tag_instance_uid),
    item<&sequence_record::data_definition>(0x0201),
    item<&sequence_record::duration>(0x0202),
    item<&sequence_record::component_uids>(tag_structural_components,
                                           "demux_mxf - Unable to allocate vector for structural components"),
};

constexpr record_layout<sequence_record> sequence_layout{
    &structural_store::sequences, "demux_mxf - Unable to allocate vector for sequences",
    "demux_mxf - Unable to allocate %zu bytes for sequence set info"};

// A repeated StructuralComponents item replaces the earlier list instead of
// adding to it; the table row then reads the new one.
result replace_components(set_context&, void* record, uint16_t tag, uint64_t&, bool&) {
    // Runs for the items of a sequence set, so other tags must pass through without touching the
    // record.
    if (tag == tag_structural_components) {
        auto* sequence = static_cast<sequence_record*>(record);
        // List and count are cleared together to stay in step. After an item with three references
        // and a second one with two, the sequence holds two, not five.
        sequence->component_uids.list.reset();
        sequence->component_uids.count = 0;
    }
    return result::ok;
}

// Differs from the other record readers by the hook handed to the walk, which clears an earlier
// component list before the table row is applied.
result read_sequence(set_context& ctx, key_kind) {
    sequence_record* sequence = append_record(ctx, sequence_layout);
    if (!sequence) return result::failure;
    return walk_local_set(ctx, sequence, sequence_items, replace_components);
}

constexpr item_field source_clip_items[] = {
    item<&source_clip_record::instance_uid>(tag_instance_uid), item<&source_clip_record::data_definition>(0x0201),
    item<&source_clip_record::start_position>(0x1201),         item<&source_clip_record::duration>(0x0202),
    item<&source_clip_record::source_package_id>(0x1101),      item<&source_clip_record::source_track_id>(0x1102),
};

// The record message uses %lu here, hence the explicit size_format; changing one without the other
// would mismatch the format and its argument.
constexpr record_layout<source_clip_record> source_clip_layout{
    &structural_store::source_clips, "demux_mxf - Unable to allocate vector for source clips",
    "demux_mxf - Unable to allocate %lu bytes for source clip set info", size_format::lu};

// Fills only what the set holds. source_package_id and source_track_id remain plain identifiers,
// and the parent and package pointers wait for resolution.
result read_source_clip(set_context& ctx, key_kind) {
    source_clip_record* clip = append_record(ctx, source_clip_layout);
    if (!clip) return result::failure;
    return walk_local_set(ctx, clip, source_clip_items);
}

constexpr item_field filler_items[] = {
    item<&filler_record::instance_uid>(tag_instance_uid),
    item<&filler_record::data_definition>(0x0201),
    item<&filler_record::duration>(0x0202),
};

constexpr record_layout<filler_record> filler_layout{&structural_store::fillers,
                                                     "demux_mxf - Unable to allocate vector for source clip fillers",
                                                     "Unable to allocate %zu bytes for source clip filler"};

result read_filler(set_context& ctx, key_kind) {
    filler_record* filler = append_record(ctx, filler_layout);
    if (!filler) return result::failure;
    return walk_local_set(ctx, filler, filler_items);
}

constexpr item_field timecode_component_items[] = {
    item<&timecode_component_record::instance_uid>(tag_instance_uid),
    item<&timecode_component_record::data_definition>(0x0201),
    item<&timecode_component_record::duration>(0x0202),
    item<&timecode_component_record::rounded_timecode_base>(0x1502),
    item<&timecode_component_record::start_timecode>(0x1501),
    item<&timecode_component_record::drop_frame>(0x1503),
};

constexpr record_layout<timecode_component_record> timecode_component_layout{
    &structural_store::timecode_components, "demux_mxf - Unable to allocate vector for timecode component info",
    "demux_mxf - Unable to allocate %zu bytes for timecode component info"};

// Also selects the start timecode. For the order source package, timecode B, material package,
// timecode A, B is passed over and A is kept; later components do not replace it.
result read_timecode_component(set_context& ctx, key_kind) {
    timecode_component_record* timecode = append_record(ctx, timecode_component_layout);
    if (!timecode) return result::failure;
    // The pointer stored below stays valid as the list grows, because the list owns its records
    // separately and they do not move. It is set before the walk, so a component whose items then
    // fail still holds the place.
    structural_store& store = store_of(ctx);
    // The start timecode comes from the material side; a source package's
    // timecode track carries the timecode of the original source instead.
    if (!store.first_timecode_component && !store.last_package_was_source) store.first_timecode_component = timecode;
    return walk_local_set(ctx, timecode, timecode_component_items);
}

// ---- Dispatch ---------------------------------------------------------------------------------

struct structural_parser {
    // The kind is also passed on to the reader, since packages and tracks use one function for
    // several keys.
    key_kind kind;
    result (*read)(set_context& ctx, key_kind kind);
};

// A new kind of set needs a row here to be read at all. Each kind appears once, so the order of
// the rows has no effect.
constexpr structural_parser structural_parsers[] = {
    {key_preface, read_preface},
    {key_identification, read_identification},
    {key_essence_container_data, read_essence_container_data},
    {key_material_package, read_package},
    {key_source_package, read_package},
    {key_timeline_track, read_track},
    {key_static_track, read_track},
    {key_event_track, read_track},
    {key_sequence, read_sequence},
    {key_source_clip, read_source_clip},
    {key_filler, read_filler},
    {key_timecode_component, read_timecode_component},
};

}  // namespace

// Entry point for one set. The result is that of the reader chosen; a kind without a row gives ok
// and none of its bytes are consumed here.
result read_structural_set(set_context& ctx, key_kind kind) {
    // The single guard for all readers: store_of would otherwise dereference a null pointer.
    if (!ctx.file.metadata) return result::failure;
    for (const structural_parser& p : structural_parsers) {
        if (p.kind == kind) return p.read(ctx, kind);
    }
    return result::ok;
}

}  // namespace mxf
