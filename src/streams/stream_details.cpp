#include "streams/stream_details.h"

#include "klv/partitions.h"
#include "metadata/descriptor_records.h"
#include "metadata/store.h"
#include "metadata/structural_records.h"
#include "streams/stream_format.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

constexpr uint8_t not_given = 0xff;
constexpr uint32_t avc_stream_kind = 6;

// Bits of items_present: the UL byte of each GOP item, in the MPEG-2 and the
// AVC families alike.
constexpr uint32_t closed_gop_bit = 1u << 0x06;
constexpr uint32_t identical_gop_bit = 1u << 0x07;

// The records are packed: their fields are assigned, never bound to references.
struct string_view_of {
    const uint8_t* bytes;
    uint32_t length;
};

string_view_of view_of(const raw_string& s) {
    const uint8_t* bytes = s.length ? s.bytes.get() : nullptr;
    return {bytes, bytes ? s.length : 0};
}

const track_record* track_of(const package_record* package, uint32_t track_id) {
    if (!package || !package->child_tracks) return nullptr;
    for (const track_record* track : package->child_tracks->items) {
        if (track && track->track_id == track_id) return track;
    }
    return nullptr;
}

// The first material package track whose first source clip plays the file
// package's track.
const track_record* material_track_of(const structural_store& store, const package_record* package, uint32_t track_id) {
    if (!store.material_packages) return nullptr;
    for (const auto& material : store.material_packages->items) {
        if (!material || !material->child_tracks) continue;
        for (const track_record* track : material->child_tracks->items) {
            if (!track || !track->sequence || !track->sequence->components) continue;
            for (const auto& component : track->sequence->components->items) {
                if (!component || component->component_kind != component_source_clip) continue;
                const auto* clip = static_cast<const source_clip_record*>(component->component);
                if (clip && clip->source_package == package && clip->source_track_id == track_id) return track;
                break;
            }
        }
    }
    return nullptr;
}

// The file package track is the one whose TrackID the format record's
// order key holds.
void add_tracks(const stream_record& stream, const header_metadata& metadata, mxfdmux_stream_details& d) {
    d.track_id = stream.format.order_key;
    if (const track_record* track = track_of(stream.file_package, d.track_id)) {
        d.track_number = track->track_number;
        const string_view_of name = view_of(track->name);
        d.track_name = name.bytes;
        d.track_name_length = name.length;
    }
    if (const track_record* track = material_track_of(metadata.structural, stream.file_package, d.track_id)) {
        d.material_track_id = track->track_id;
        const string_view_of name = view_of(track->name);
        d.material_track_name = name.bytes;
        d.material_track_name_length = name.length;
    }
}

uint8_t flag_of(uint32_t present, uint32_t bit, uint8_t value) {
    if (!(present & bit)) return not_given;
    return value ? 1 : 0;
}

void add_mpeg(const mpeg_descriptor_record& mpeg, mxfdmux_stream_details& d) {
    d.component_depth = mpeg.component_depth;
    d.horizontal_subsampling = mpeg.horizontal_subsampling;
    d.vertical_subsampling = mpeg.vertical_subsampling;
    d.bit_rate = mpeg.bit_rate;
    d.max_gop = mpeg.max_gop;
    d.max_b_pictures = mpeg.b_picture_count;
    d.closed_gop = flag_of(mpeg.items_present, closed_gop_bit, mpeg.closed_gop);
    d.identical_gop = flag_of(mpeg.items_present, identical_gop_bit, mpeg.identical_gop);
    d.profile_and_level = mpeg.profile_and_level;
}

// Sub-descriptors are not linked to their descriptors: the file's first
// one stands for every AVC stream, as for the bit rate.
void add_avc(const header_metadata& metadata, mxfdmux_stream_details& d) {
    const auto& list = metadata.descriptors.avc_subdescriptors;
    if (!list || list->items.empty() || !list->items.front()) return;
    const avc_subdescriptor_record& avc = *list->items.front();
    d.max_gop = avc.maximum_gop_size;
    d.max_b_pictures = avc.maximum_b_picture_count;
    d.closed_gop = flag_of(avc.items_present, closed_gop_bit, avc.closed_gop_indicator);
    d.identical_gop = flag_of(avc.items_present, identical_gop_bit, avc.identical_gop_indicator);
    d.profile_and_level = avc.profile;
    d.level = avc.level;
}

}  // namespace

mxfdmux_stream_details stream_details(const stream_record& stream) {
    mxfdmux_stream_details d{};
    d.closed_gop = d.identical_gop = not_given;
    const header_metadata* metadata = stream.file ? stream.file->metadata : nullptr;
    if (!metadata) return d;
    add_tracks(stream, *metadata, d);
    if (!stream.is_video) return d;
    d.colour_primaries = colour_primaries_code(stream.colour_primaries);
    d.transfer_characteristic = transfer_characteristic_code(stream.transfer_characteristic);
    d.matrix_coefficients = matrix_coefficients_code(stream.coding_equations);
    d.bit_rate = stream.video_block.bit_rate;
    if (stream.descriptor && stream.descriptor_kind == descriptor_cdci) {
        const auto& cdci = *static_cast<const cdci_descriptor_record*>(stream.descriptor);
        d.component_depth = cdci.component_depth;
        d.horizontal_subsampling = cdci.horizontal_subsampling;
        d.vertical_subsampling = cdci.vertical_subsampling;
    } else if (stream.descriptor && stream.descriptor_kind == descriptor_mpeg_video) {
        add_mpeg(*static_cast<const mpeg_descriptor_record*>(stream.descriptor), d);
    }
    if (stream.info.stream_kind == avc_stream_kind) add_avc(*metadata, d);
    return d;
}

mxfdmux_identification file_identification(const file_structure& file) {
    mxfdmux_identification id{};
    if (!file.metadata) return id;
    const identification_fields& fields = file.metadata->structural.identification;
    const string_view_of company = view_of(fields.company_name);
    const string_view_of product = view_of(fields.product_name);
    const string_view_of version = view_of(fields.version_string);
    id.company_name = company.bytes;
    id.company_name_length = company.length;
    id.product_name = product.bytes;
    id.product_name_length = product.length;
    id.version_string = version.bytes;
    id.version_string_length = version.length;
    for (unsigned i = 0; i < 16; ++i) id.product_uid[i] = fields.product_uid.bytes[i];
    return id;
}

}  // namespace mxf
