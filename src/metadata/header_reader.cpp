#include "metadata/header_reader.h"

#include <algorithm>
#include <new>

#include "core/arith.h"
#include "klv/klv.h"
#include "metadata/crypto_context.h"
#include "metadata/descriptor_sets.h"
#include "metadata/dm_sets.h"
#include "metadata/structural_sets.h"

namespace mxf {

namespace {

// ---- What each kind of triplet is handed to ----------------------------------------

using set_parser = result (*)(set_context& ctx, const klv_key& key);

result structural_set(set_context& ctx, const klv_key& key) { return read_structural_set(ctx, key.kind); }
result descriptor_set(set_context& ctx, const klv_key& key) { return read_descriptor_set(ctx, key.kind); }
// Framework records keep their key and place, hence the key form.
constexpr set_parser dm_set = static_cast<set_parser>(read_dm_set);

struct set_parser_row {
    key_kind kind;
    set_parser parse;
};

// Content storage and the reserved set have no parser: like every other
// triplet without one they are offered to descriptive metadata and skipped.
constexpr set_parser_row set_parsers[] = {
    {key_preface, structural_set},
    {key_identification, structural_set},
    {key_essence_container_data, structural_set},
    {key_material_package, structural_set},
    {key_source_package, structural_set},
    {key_timeline_track, structural_set},
    {key_event_track, structural_set},
    {key_static_track, structural_set},
    {key_sequence, structural_set},
    {key_source_clip, structural_set},
    {key_filler, structural_set},
    {key_timecode_component, structural_set},
    {key_dm_segment, dm_set},
    {key_dm_source_clip, dm_set},
    {key_dm_set, dm_set},
    {key_dm_framework_1, dm_set},
    {key_dm_framework_2, dm_set},
    {key_dm_framework_3, dm_set},
    {key_dm_private, dm_set},
    {key_multiple_descriptor, descriptor_set},
    {key_generic_picture_descriptor, descriptor_set},
    {key_cdci_descriptor, descriptor_set},
    {key_rgba_descriptor, descriptor_set},
    {key_mpeg_video_descriptor, descriptor_set},
    {key_jpeg2000_sub_descriptor, descriptor_set},
    {key_avc_sub_descriptor, descriptor_set},
    {key_hevc_sub_descriptor, descriptor_set},
    {key_generic_sound_descriptor, descriptor_set},
    {key_wave_descriptor, descriptor_set},
    {key_aes3_descriptor, descriptor_set},
    {key_vbi_descriptor, descriptor_set},
    {key_anc_descriptor, descriptor_set},
};

set_parser parser_for(key_kind kind) {
    for (const set_parser_row& row : set_parsers) {
        if (row.kind == kind) return row.parse;
    }
    return nullptr;
}

bool is_partition_pack(key_kind kind) {
    return kind == key_header_partition || kind == key_body_partition || kind == key_footer_partition ||
           kind == key_generic_stream_partition;
}

// Essence elements whose (item type, element type), key bytes 12 and 14,
// name a clip-wrapped mapping: MPEG, DV, JPEG 2000, VC-3, AVC and the
// clip-wrapped sound of the generic container. The whole essence is one
// value, whose place the streams of the file need.
struct element_pair {
    uint8_t item_type;
    uint8_t element_type;
};

constexpr element_pair clip_wrapped_elements[] = {
    {0x18, 0x02}, {0x18, 0x06}, {0x15, 0x01}, {0x15, 0x03}, {0x15, 0x05}, {0x15, 0x06},
    {0x15, 0x09}, {0x15, 0x0d}, {0x16, 0x02}, {0x16, 0x04}, {0x15, 0x1a}, {0x15, 0x1b},
};

bool is_clip_wrapped(const mxf_ul& key) {
    return std::any_of(std::begin(clip_wrapped_elements), std::end(clip_wrapped_elements),
                       [&](const element_pair& p) { return key[12] == p.item_type && key[14] == p.element_type; });
}

// A local set without a parser of its own: a descriptor of essence outside
// the library's tables when the instance opens all essence, and a DM
// framework when a DM segment refers to it. The set is read from its start
// for each.
bool is_local_set_key(const mxf_ul& key) { return key[4] == 0x02 && key[5] == 0x53; }

result read_unparsed_set(set_context& ctx, const klv_key& key) {
    if (ctx.inst.settings.open_all_essence && key.kind == key_unknown && is_local_set_key(key.key)) {
        if (read_other_descriptor_set(ctx) != result::ok) return result::failure;
        if (!has_dm_segments(ctx.file.metadata->dm)) return result::ok;
        set_position(ctx.inst, ctx.reader, key.value_offset);
        ctx.remaining = key.length;
    }
    if (!has_dm_segments(ctx.file.metadata->dm)) return result::ok;
    bool taken = false;
    return offer_dm_framework(ctx, key, taken);
}

// ---- Primer pack (SMPTE ST 377-1 clause 9.2) ---------------------------------------

constexpr uint32_t primer_entry_size = 18;

result read_primer_pack(instance& inst, file_reader& reader, header_metadata& store, uint64_t length) {
    if (length < batch_header_size) return result::ok;
    uint32_t count = read_bits(inst, reader, 32);
    uint32_t item_length = read_bits(inst, reader, 32);
    // A batch that does not describe its value exactly is not trusted; the
    // primer read before it stays in force.
    if (count == 0 || item_length != primer_entry_size ||
        uint64_t(count) * primer_entry_size != length - batch_header_size) {
        return result::ok;
    }
    owned_array<primer_entry> table = make_array<primer_entry>(inst, count);
    if (!table) {
        report_error(inst, "demux_mxf - Unable to allocate %d bytes for local tags",
                     int(uint64_t(count) * primer_entry_size));
        reader.read_error = 1;
        return result::failure;
    }
    for (uint32_t i = 0; i < count; ++i) {
        table[i].local_tag = uint16_t(read_bits(inst, reader, 16));
        for (uint8_t& byte : table[i].ul.bytes) byte = uint8_t(read_bits(inst, reader, 8));
    }
    store.primer = std::move(table);
    store.primer_count = count;
    store.primer_item_length = item_length;
    return result::ok;
}

// ---- Partition pack ------------------------------------------------------------------

constexpr uint8_t status_open_incomplete = 1;  // key byte 14

result read_pack(instance& inst, file_reader& reader, file_structure& file, const klv_key& key, uint32_t number,
                 const header_read_options& options) {
    owned<partition_pack> pack = read_partition_pack(inst, reader, number, key.length);
    if (!pack) return result::failure;
    if (!file.packs.push_back(inst, std::move(pack))) {
        report_error(inst, "demux_mxf - Unable to allocate vector for partition packs");
        reader.read_error = 1;
        return result::failure;
    }
    const partition_pack& last = *file.packs.back();
    if (key.key[14] == status_open_incomplete && !options.accept_incomplete_header) return result::unusable;
    if (last.fields.header_byte_count == 0) return result::unusable;
    return identify_pattern_and_containers(inst, file);
}

// Moves to the end of the value unless a parser already stands there. A read
// error is left for the caller to see, although repositioning clears it.
void skip_rest(instance& inst, file_reader& reader, int64_t value_end) {
    uint32_t read_error = reader.read_error;
    if (logical_position(reader) < value_end) skip_to(inst, reader, value_end);
    reader.read_error |= read_error;
}

void release_store(instance& inst, file_structure& file) {
    record_deleter<header_metadata>{&inst}(file.metadata);
    file.metadata = nullptr;
}

}  // namespace

header_metadata* ensure_metadata(instance& inst, file_structure& file) {
    if (file.metadata) return file.metadata;
    owned<header_metadata> store = make_record<header_metadata>(inst);
    if (!store) {
        // The store is part of the file's structure record.
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for file info data", sizeof(header_metadata));
        return nullptr;
    }
    file.metadata = store.release();
    file.release_metadata = release_store;
    return file.metadata;
}

result read_partition_metadata(instance& inst, file_reader& reader, file_structure& file, uint32_t partition_number,
                               const header_read_options& options) {
    header_metadata* store = ensure_metadata(inst, file);
    if (!store) return result::failure;

    int64_t start = 0;
    if (file.rip_read || partition_number != 0) {
        if (!file.partitions || partition_number >= file.partitions->items.size()) return result::failure;
        start = int64_t(file.partitions->items[partition_number]->fields.this_partition);
    }
    set_position(inst, reader, start);
    if (reader.read_error) return result::ok;

    bool pack_read = false;
    bool essence_met = false;
    // Where the pack says the header metadata ends (its HeaderByteCount
    // counts from the end of the pack); -1 until the pack is read.
    int64_t header_end = -1;
    while (!reader.read_error && !reader.end_of_data && !essence_met) {
        klv_key key{};
        result r = read_klv_key(inst, reader, key);
        if (r != result::ok) return r;
        // The value lies within the file: read_klv_key checked it.
        int64_t value_end = key.value_offset + int64_t(key.length);
        uint64_t remaining = key.length;
        set_context ctx{inst, reader, file, remaining};

        if (is_partition_pack(key.kind)) {
            // Only the pack that opens this partition counts; reading may run
            // on into the next partition when this one holds no essence.
            if (!pack_read) {
                pack_read = true;
                r = read_pack(inst, reader, file, key, partition_number, options);
                if (!file.packs.empty()) {
                    header_end = add_saturated(value_end, clamp_to_int64(file.packs.back()->fields.header_byte_count));
                }
            }
        } else if (key.kind == key_primer_pack) {
            r = read_primer_pack(inst, reader, *store, key.length);
        } else if (key.kind == key_essence_element) {
            essence_met = true;
            if (!store->first_element_met) {
                store->first_element_met = 1;
                store->first_element_track_number = key.track_number;
            }
            if (is_clip_wrapped(key.key)) {
                store->clip_wrapped_essence_start = key.value_offset;
                store->clip_wrapped_essence_length = key.length;
            }
        } else if (set_parser parse = parser_for(key.kind)) {
            // The cryptographic context is a DM set: its source essence
            // container is taken first, then the set is read again as DM.
            if (inst.settings.open_all_essence && is_crypto_context_key(key.key)) {
                if (read_crypto_context(ctx) != result::ok) r = result::failure;
                set_position(inst, reader, key.value_offset);
                remaining = key.length;
            }
            if (r == result::ok && parse(ctx, key) != result::ok) r = result::failure;
        } else {
            r = read_unparsed_set(ctx, key);
        }
        skip_rest(inst, reader, value_end);
        if (r != result::ok) return r;
    }
    // A file that is still being written can end inside its header
    // metadata: the sets read so far are not all there is.
    if (inst.settings.growing_files && !essence_met && !reader.read_error &&
        logical_position(reader) < header_end) {
        return result::need_data;
    }
    return result::ok;
}

}  // namespace mxf
