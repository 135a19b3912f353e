#include "streams/discovery.h"

#include <algorithm>

#include "io/file_reader.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "streams/descriptor_access.h"
#include "streams/essence_refs.h"
#include "streams/stream_format.h"
#include "streams/stream_info.h"
#include "streams/stream_record.h"
#include "streams/stream_timing.h"

namespace mxf {

namespace {

// XDCAM proxy files carry their frame rate in the descriptor's SampleRate.
struct proxy_rate {
    int32_t numerator, denominator;
    int32_t field_rate;
    int32_t frame_duration;  // 1/27,000,000 s
};
constexpr proxy_rate proxy_rates[] = {
    {24000, 1001, 48, 1126125}, {25, 1, 50, 1080000},       {30000, 1001, 60, 900900},
    {50, 1, 100, 540000},       {60000, 1001, 120, 450450},
};

// Bytes of one edit unit for essence of a fixed size per unit.
struct fixed_frame_size {
    uint32_t first_code, last_code;
    uint32_t size;
};
constexpr fixed_frame_size frame_sizes[] = {
    {11, 11, 125125}, {12, 12, 150000}, {13, 13, 166833}, {14, 14, 200000}, {15, 15, 208541},
    {16, 16, 250000}, {17, 18, 120000}, {19, 20, 144000}, {21, 22, 240000}, {23, 24, 288000},
    {25, 26, 480000}, {27, 28, 576000}, {29, 30, 240000}, {31, 32, 288000},
};

// VC-3 frame sizes by compression ID (SMPTE ST 2019-1).
struct vc3_frame_size {
    uint32_t compression_id;
    uint32_t size;
};
constexpr vc3_frame_size vc3_frame_sizes[] = {
    {1235, 917504}, {1238, 917504},  {1241, 917504}, {1243, 917504}, {1237, 606208},
    {1242, 606208}, {1244, 606208},  {1250, 458752}, {1251, 458752}, {1252, 303104},
    {1253, 188416}, {1256, 1835008}, {1258, 212992}, {1259, 417792}, {1260, 417792},
};

uint32_t frame_size_for(const stream_record& stream) {
    if (stream.essence_code == 35 || stream.essence_code == 36) {
        for (const auto& row : vc3_frame_sizes) {
            if (row.compression_id == stream.compression_id) return row.size;
        }
        return 0;
    }
    for (const auto& row : frame_sizes) {
        if (stream.essence_code >= row.first_code && stream.essence_code <= row.last_code) return row.size;
    }
    return 0;
}

file_structure& current_file(instance& inst) { return *inst.files[inst.current_file_index]; }

// Takes a descriptor, or each sub-descriptor of a multiple descriptor.
template <class F>
void for_each_taken(const descriptor_ref* ref, F&& take) {
    if (ref && ref->descriptor_kind == descriptor_multiple && ref->descriptor) {
        const auto* multiple = static_cast<const multiple_descriptor_record*>(ref->descriptor);
        if (!multiple->subdescriptor_refs) return;
        for (const auto& sub : multiple->subdescriptor_refs->items) take(sub.get());
        return;
    }
    take(ref);
}

void walk_file_packages(instance& inst, file_reader& reader, file_structure& file) {
    const auto& packages = file.metadata->structural.file_packages;
    if (!packages) return;
    for (const auto& package : packages->items) {
        for_each_taken(package->descriptor.get(),
                       [&](const descriptor_ref* d) { setup_stream(inst, reader, package.get(), d); });
    }
}

bool already_discovered(const instance& inst, const package_record* package, uint32_t track_id) {
    for (const stream_record* stream : inst.streams) {
        if (!stream->essence_refs) continue;
        for (const auto& ref : stream->essence_refs->items) {
            if (ref->package == package && ref->source_track_id == track_id) return true;
        }
    }
    return false;
}

void walk_container_data(instance& inst, file_reader& reader, file_structure& file, bool duplicate_test) {
    const auto& list = file.metadata->structural.essence_container_data;
    if (!list) return;
    for (const auto& ecd : list->items) {
        package_record* package = ecd->file_package;
        if (!package) continue;
        for_each_taken(package->descriptor.get(), [&](const descriptor_ref* d) {
            const file_descriptor_head* head = d ? descriptor_head(*d) : nullptr;
            if (duplicate_test && head && already_discovered(inst, package, head->linked_track_id)) return;
            setup_stream(inst, reader, package, d);
        });
    }
}

// The generalised patterns: the tracks of the first material package name
// the file package tracks that hold essence.
result walk_material_package(instance& inst, file_reader& reader, file_structure& file) {
    const structural_store& store = file.metadata->structural;
    if (!store.material_packages || store.material_packages->items.empty() || !store.material_packages->items[0]) {
        return result::failure;
    }
    package_record& material = *store.material_packages->items[0];
    if (!material.child_tracks) return result::ok;
    for (track_record* track : material.child_tracks->items) {
        if (!track || track->track_kind != track_timeline) continue;
        source_clip_record* clip = nullptr;
        if (track->sequence) {
            const sequence_record& seq = *track->sequence;
            if (!seq.components || seq.components->items.empty()) continue;
            const component_ref& first = *seq.components->items[0];
            if (first.component_kind != component_source_clip) continue;
            clip = static_cast<source_clip_record*>(first.component);
        } else if (store.source_clips) {
            for (const auto& c : store.source_clips->items) {
                if (c->instance_uid == track->sequence_uid) {
                    clip = c.get();
                    break;
                }
            }
        }
        if (!clip) continue;
        package_record* package = clip->source_package;
        if (!package || !package->descriptor) continue;
        for_each_taken(package->descriptor.get(), [&](const descriptor_ref* d) {
            if (!d || d->descriptor_kind == 0 || d->descriptor_kind == descriptor_multiple) return;
            uint32_t linked = 0;
            if (d->descriptor_kind != descriptor_jpeg2000_sub) {
                const file_descriptor_head* head = descriptor_head(*d);
                linked = head ? head->linked_track_id : 0;
            }
            if (already_discovered(inst, package, linked)) return;
            setup_stream(inst, reader, package, d);
        });
    }
    return result::ok;
}

// Removes the stream just appended and fails the set-up.
result drop(instance& inst, stream_record* stream) {
    remove_stream(inst, stream, inst.streams.size() - 1);
    return result::failure;
}

}  // namespace

result setup_stream(instance& inst, file_reader& reader, package_record* file_package,
                    const descriptor_ref* descriptor) {
    essence_ref_variant variant = variant_for_pattern(inst.operational_pattern);
    file_structure& file = current_file(inst);

    uint32_t kind = descriptor ? descriptor->descriptor_kind : descriptor_jpeg2000_sub;
    if (descriptor && (kind == 0 || kind == descriptor_multiple)) return result::failure;
    const file_descriptor_head* head = descriptor && descriptor->descriptor ? descriptor_head(*descriptor) : nullptr;
    if (!head) {
        report_error(inst, "demux_mxf - Invalid descriptor\n");
        return result::failure;
    }
    const picture_descriptor_record* picture = picture_descriptor_of(*descriptor);
    const sound_descriptor_record* sound = sound_descriptor_of(*descriptor);
    const cdci_descriptor_record* cdci =
        kind == descriptor_cdci ? static_cast<const cdci_descriptor_record*>(descriptor->descriptor) : nullptr;

    uint32_t code =
        identify_essence(file, head->essence_container, kind, picture ? &picture->picture_essence_coding : nullptr);
    if (code == 0) {
        report_error(inst, "demux_mxf - Unknown stream essence\n");
        return result::failure;
    }

    owned<stream_record> record = make_record<stream_record>(inst);
    if (!record) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for stream info", sizeof(stream_record));
        return result::failure;
    }
    stream_record* stream = record.get();
    stream->index.essence_code = code;
    stream->index.unit_count = -1;
    inst.streams.push_back(stream);
    record.release();
    stream->file = &file;
    stream->essence_code = code;
    stream->descriptor = descriptor->descriptor;
    stream->descriptor_kind = kind;
    stream->file_package = file_package;

    if (set_stream_type(*stream) != 0) return drop(inst, stream);

    if (collect_essence_refs(variant, inst, reader, file, *stream, file_package, head->linked_track_id) != result::ok) {
        report_error(inst, "demux_mxf - Unable to setup stream source clips\n");
        return drop(inst, stream);
    }
    if (setup_edit_rate(inst, file, *stream) != result::ok) {
        report_error(inst, "demux_mxf - Unable to setup stream edit rate\n");
        return drop(inst, stream);
    }

    if (file.metadata->structural.writer_flavours.writer_flavour_4 && (code == 48 || code == 49)) {
        const auto* rate = std::find_if(std::begin(proxy_rates), std::end(proxy_rates), [&](const proxy_rate& r) {
            return r.numerator == head->sample_rate.numerator && r.denominator == head->sample_rate.denominator;
        });
        if (rate == std::end(proxy_rates)) {
            report_error(inst, "demux_mxf - Unsupported frame rate %d/%d in XDCAM proxy file",
                         head->sample_rate.numerator, head->sample_rate.denominator);
            return drop(inst, stream);
        }
        stream->xdcam_proxy = 1;
        stream->proxy_field_rate = rate->field_rate;
        stream->proxy_frame_duration = rate->frame_duration;
    }

    if (picture) {
        if (setup_video(inst, file, *stream, *picture, cdci) != result::ok) return drop(inst, stream);
        stream->colour_info_present = picture->colour_info_present;
        stream->coding_equations = picture->coding_equations;
        stream->colour_primaries = picture->colour_primaries;
        stream->transfer_characteristic = picture->transfer_characteristic;
    } else if (sound) {
        if (setup_sound(inst, *stream, *sound) != result::ok) return drop(inst, stream);
    } else {
        stream->unit_duration_27mhz = unit_duration_27mhz_of_code(stream->format.frame_rate_code);
        ++inst.data_stream_count;
    }

    if (stream->clip_wrapped) {
        stream->clip_start = uint64_t(file.metadata->clip_wrapped_essence_start);
        stream->clip_length = file.metadata->clip_wrapped_essence_length;
        if (stream->clip_start == 0 || stream->clip_length == 0) {
            report_error(inst, "demux_mxf - Unable to setup clip container info, file is corrupted\n");
            return drop(inst, stream);
        }
    }

    stream->format.number = uint32_t(inst.streams.size() - 1);
    if (stream->sample_rate_edit_rate) stream->duration_in_samples = stream->format.duration;
    update_durations(*stream);
    fill_stream_info(*stream);
    stream->frame_size = frame_size_for(*stream);
    return result::ok;
}

result discover_streams(instance& inst, file_reader& reader, file_structure& file) {
    result walk = result::ok;
    if (file.containers.recognised_count != 0 && file.metadata) {
        switch (inst.operational_pattern) {
        case op_atom:
            walk_file_packages(inst, reader, file);
            break;
        case op_1a:
        case op_1b:
        case op_1c:
        case op_private:
            walk_container_data(inst, reader, file, false);
            break;
        case op_2a:
        case op_2b:
        case op_3a:
        case op_3b:
            walk = walk_material_package(inst, reader, file);
            break;
        case op_2c:
        case op_3c:
            walk_container_data(inst, reader, file, true);
            break;
        default:
            break;
        }
    }
    if (inst.streams.empty()) {
        report_error(inst, "demux_mxf - No supported streams found\n");
        return result::failure;
    }
    return walk;
}

void remove_stream(instance& inst, stream_record* stream, std::size_t position) {
    if (!stream) return;
    record_deleter<stream_record>{&inst}(stream);
    if (position < inst.streams.size()) inst.streams.erase(inst.streams.begin() + std::ptrdiff_t(position));
}

void release_all_streams(instance& inst) {
    while (!inst.streams.empty()) remove_stream(inst, inst.streams.front(), 0);
}

}  // namespace mxf
