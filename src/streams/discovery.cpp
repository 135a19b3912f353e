#include "streams/discovery.h"

#include <algorithm>

#include "io/file_reader.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "streams/descriptor_access.h"
#include "streams/essence_refs.h"
#include "streams/other_essence.h"
#include "streams/stream_format.h"
#include "streams/stream_info.h"
#include "streams/stream_record.h"
#include "streams/stream_timing.h"

namespace mxf {

namespace {

// XDCAM proxy files carry their frame rate in the descriptor's SampleRate.
struct proxy_rate {
    int32_t numerator, denominator;
    // Twice the nominal whole frame rate: 24000/1001 gives 48 and 25/1 gives 50.
    int32_t field_rate;
    int32_t frame_duration;  // 1/27,000,000 s
};
// Each duration is 27,000,000 * denominator / numerator; for 30000/1001 that is 900,900.
constexpr proxy_rate proxy_rates[] = {
    {24000, 1001, 48, 1126125}, {25, 1, 50, 1080000},       {30000, 1001, 60, 900900},
    {50, 1, 100, 540000},       {60000, 1001, 120, 450450},
};

// Bytes of one edit unit for essence of a fixed size per unit.
struct fixed_frame_size {
    // Both ends are included, and the ranges do not overlap, so the order of rows does not matter.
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

// Returns 0 when no fixed size is listed. Codes 35 and 36 are looked up by compression_id, which
// must be set before the call; the others go by code range, so code 18 falls in the row 17 to 18
// and gives 120000.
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

// The data category (SMPTE RP 224: 1 picture, 2 sound, 3 data) of a descriptor's kind; 0 for any.
uint8_t category_of_kind(uint32_t kind) {
    switch (kind) {
    case descriptor_generic_picture:
    case descriptor_cdci:
    case descriptor_mpeg_video:
    case descriptor_rgba:
        return 1;
    case descriptor_generic_sound:
    case descriptor_wave_audio:
    case descriptor_aes3_audio:
        return 2;
    case descriptor_vbi_data:
    case descriptor_anc_data:
        return 3;
    default:
        return 0;
    }
}

// The file package track a descriptor describes: the track its LinkedTrackID names, else the package's
// first timeline track of the descriptor's category (picture, sound or data).
const track_record* described_track(const package_record* package, const descriptor_ref* descriptor) {
    if (!package || !package->child_tracks) return nullptr;
    const file_descriptor_head* head = descriptor && descriptor->descriptor ? descriptor_head(*descriptor) : nullptr;
    const uint32_t linked = head ? head->linked_track_id : 0;
    const uint8_t category = descriptor ? category_of_kind(descriptor->descriptor_kind) : 0;
    for (const track_record* track : package->child_tracks->items) {
        if (!track || track->track_kind != track_timeline) continue;
        if (linked != 0) {
            if (track->track_id == linked) return track;
            continue;
        }
        const sequence_record* seq = track->sequence;
        const uint8_t c = seq && seq->data_definition[11] == 0x02 ? seq->data_definition[12] : 0;
        if (c >= 1 && c <= 3 && (category == 0 || c == category)) return track;
    }
    return nullptr;
}

// The file packages a walk took descriptors of, and their tracks that a descriptor described (whether it
// gave a stream or not).
struct track_marks {
    std::vector<const package_record*> packages;
    std::vector<const track_record*> described;

    bool has(const track_record* track) const {
        return std::find(described.begin(), described.end(), track) != described.end();
    }
};

constexpr char skipped_track[] =
    "demux_mxf - Track %u (TrackNumber 0x%08x) of a file package is not a stream: %s; the stream numbers skip it\n";

// Sets up the stream of a descriptor; a descriptor that yields none is named in an information message, so
// that a caller can tell which track of the file has no stream and why.
void take_descriptor(instance& inst, file_reader& reader, package_record* package, const descriptor_ref* descriptor,
                     track_marks& marks) {
    if (std::find(marks.packages.begin(), marks.packages.end(), package) == marks.packages.end()) {
        marks.packages.push_back(package);
    }
    const track_record* track = described_track(package, descriptor);
    if (track) marks.described.push_back(track);
    const char* reason = nullptr;
    if (setup_stream(inst, reader, package, descriptor, reason) == result::ok || !reason) return;
    report_info(inst, skipped_track, track ? unsigned(track->track_id) : 0u, track ? unsigned(track->track_number) : 0u,
                reason);
}

// Tracks of picture, sound or data in the walked packages that no descriptor described.
void report_undescribed_tracks(const instance& inst, const track_marks& marks) {
    for (const package_record* package : marks.packages) {
        if (!package || !package->child_tracks || !package->descriptor) continue;
        for (const track_record* track : package->child_tracks->items) {
            if (!track || track->track_kind != track_timeline || marks.has(track)) continue;
            const sequence_record* seq = track->sequence;
            if (!seq || seq->data_definition[11] != 0x02 || seq->data_definition[12] < 1 ||
                seq->data_definition[12] > 3) {
                continue;
            }
            report_info(inst, skipped_track, unsigned(track->track_id), unsigned(track->track_number),
                        "no descriptor describes its essence");
        }
    }
}

// Takes a descriptor, or each sub-descriptor of a multiple descriptor.
template <class F>
void for_each_taken(const descriptor_ref* ref, F&& take) {
    // Only one level is opened: a multiple descriptor nested in another is passed on as it is, and
    // setup_stream refuses it. `take` must accept null, because a missing descriptor is passed on
    // too.
    if (ref && ref->descriptor_kind == descriptor_multiple && ref->descriptor) {
        const auto* multiple = static_cast<const multiple_descriptor_record*>(ref->descriptor);
        if (!multiple->subdescriptor_refs) return;
        for (const auto& sub : multiple->subdescriptor_refs->items) take(sub.get());
        return;
    }
    take(ref);
}

void walk_file_packages(instance& inst, file_reader& reader, file_structure& file, track_marks& marks) {
    const auto& packages = file.metadata->structural.file_packages;
    if (!packages) return;
    for (const auto& package : packages->items) {
        for_each_taken(package->descriptor.get(),
                       [&](const descriptor_ref* d) { take_descriptor(inst, reader, package.get(), d, marks); });
    }
}

// A stream counts as known when one of its essence references has the same package record,
// compared by address, and the same source track. Dropped streams have left the list, so their
// descriptors may be tried again.
bool already_discovered(const instance& inst, const package_record* package, uint32_t track_id) {
    for (const stream_record* stream : inst.streams) {
        if (!stream->essence_refs) continue;
        for (const auto& ref : stream->essence_refs->items) {
            if (ref->package == package && ref->source_track_id == track_id) return true;
        }
    }
    return false;
}

void walk_container_data(instance& inst, file_reader& reader, file_structure& file, bool duplicate_test,
                         track_marks& marks) {
    const auto& list = file.metadata->structural.essence_container_data;
    if (!list) return;
    for (const auto& ecd : list->items) {
        package_record* package = ecd->file_package;
        if (!package) continue;
        for_each_taken(package->descriptor.get(), [&](const descriptor_ref* d) {
            const file_descriptor_head* head = d ? descriptor_head(*d) : nullptr;
            if (duplicate_test && head && already_discovered(inst, package, head->linked_track_id)) return;
            take_descriptor(inst, reader, package, d, marks);
        });
    }
}

// The generalised patterns: the tracks of the first material package name
// the file package tracks that hold essence.
result walk_material_package(instance& inst, file_reader& reader, file_structure& file, track_marks& marks) {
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
            take_descriptor(inst, reader, package, d, marks);
        });
    }
    return result::ok;
}

// The sound items of a descriptor, other descriptors included.
const sound_descriptor_record* sound_of_any_kind(const descriptor_ref& ref) {
    if (ref.descriptor_kind == descriptor_other) return static_cast<const other_descriptor_record*>(ref.descriptor);
    return sound_descriptor_of(ref);
}

// Writers of timed text track files leave TrackNumber 0, and the key of an
// encrypted triplet does not end in the track number of its source element:
// in both, the elements of the stream are known by the key of the first
// element after the header metadata (these files hold one stream of essence).
void number_elements_by_first_key(const file_structure& file, stream_record& stream, bool encrypted) {
    if (!file.metadata || !file.metadata->first_element_met || !stream.essence_refs) return;
    bool all_zero = true;
    for (const auto& ref : stream.essence_refs->items) all_zero = all_zero && ref->track_number == 0;
    if (!all_zero && !encrypted) return;
    for (const auto& ref : stream.essence_refs->items) ref->track_number = file.metadata->first_element_track_number;
}

// The coding label of a descriptor: PictureEssenceCoding, SoundEssenceCompression or DataEssenceCoding,
// whichever its kind has and the file gives; null for none.
const mxf_ul* coding_label_of(const descriptor_ref& ref) {
    const mxf_ul* label = nullptr;
    if (const picture_descriptor_record* picture = picture_descriptor_of(ref)) {
        label = &picture->picture_essence_coding;
    } else if (const sound_descriptor_record* sound = sound_descriptor_of(ref)) {
        label = &sound->sound_essence_coding;
    } else if (ref.descriptor_kind == descriptor_vbi_data || ref.descriptor_kind == descriptor_anc_data) {
        label = &static_cast<const data_descriptor_record*>(ref.descriptor)->data_essence_coding;
    } else if (ref.descriptor_kind == descriptor_other) {
        const auto* other = static_cast<const other_descriptor_record*>(ref.descriptor);
        for (const mxf_ul* l :
             {&other->sound_essence_coding, &other->data_essence_coding, &other->picture_essence_coding}) {
            if (*l != mxf_ul{}) return l;
        }
    }
    return label && *label != mxf_ul{} ? label : nullptr;
}

// The edit rate and the labels that name the essence, in the format record.
void describe_essence(stream_record& stream, const mxf_ul& container, const descriptor_ref& descriptor) {
    mxfdmux_stream_format_tt& format = stream.format;
    format.edit_rate_numerator = uint32_t(std::max(stream.edit_rate.numerator, 0));
    format.edit_rate_denominator = uint32_t(std::max(stream.edit_rate.denominator, 0));
    format.essence_container_label = container != mxf_ul{} ? container.bytes : nullptr;
    const mxf_ul* coding = coding_label_of(descriptor);
    format.essence_coding_label = coding ? coding->bytes : nullptr;
}

// Removes the stream just appended and fails the set-up.
result drop(instance& inst, stream_record* stream) {
    // Relies on the stream still being the last in the list, so nothing may be appended between
    // setup_stream's push_back and a call to drop.
    remove_stream(inst, stream, inst.streams.size() - 1);
    return result::failure;
}

}  // namespace

result setup_stream(instance& inst, file_reader& reader, package_record* file_package, const descriptor_ref* descriptor,
                    const char*& reason) {
    essence_ref_variant variant = variant_for_pattern(inst.operational_pattern);
    file_structure& file = current_file(inst);

    uint32_t kind = descriptor ? descriptor->descriptor_kind : descriptor_jpeg2000_sub;
    reason = "no usable descriptor";
    if (descriptor && (kind == 0 || kind == descriptor_multiple)) return result::failure;
    const file_descriptor_head* head = descriptor && descriptor->descriptor ? descriptor_head(*descriptor) : nullptr;
    if (!head) {
        reason = descriptor ? "invalid descriptor" : "the file package has no descriptor";
        report_error(inst, "demux_mxf - Invalid descriptor\n");
        return result::failure;
    }
    const picture_descriptor_record* picture = picture_descriptor_of(*descriptor);
    const sound_descriptor_record* sound = sound_descriptor_of(*descriptor);
    const cdci_descriptor_record* cdci =
        kind == descriptor_cdci ? static_cast<const cdci_descriptor_record*>(descriptor->descriptor) : nullptr;

    // Encrypted essence (opening all essence) is of the kind the cryptographic context's source essence
    // container names, when the file has one; else of the descriptor's, which such writers also give the
    // source essence.
    bool encrypted = inst.settings.open_all_essence && file.containers.ec_encrypted;
    const mxf_ul& container = encrypted && file.metadata->crypto_context_met ? file.metadata->crypto_source_container
                                                                               : head->essence_container;
    uint32_t code = identify_essence(file, container, kind, picture ? &picture->picture_essence_coding : nullptr);
    // A descriptor of another kind is essence only when it names an essence container (physical, import and
    // tape descriptors describe sources outside the file).
    if (code == 0 && inst.settings.open_all_essence && is_registry_label(container)) {
        bool encrypted_label = false;
        code = identify_other_essence(container, kind, encrypted_label);
        encrypted = encrypted || encrypted_label;
    }
    if (code == 0) {
        reason = "essence container not supported";
        report_error(inst, "demux_mxf - Unknown stream essence\n");
        return result::failure;
    }

    owned<stream_record> record = make_record<stream_record>(inst);
    if (!record) {
        reason = "out of memory";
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

    reason = "no stream type for its essence";
    if (set_stream_type(*stream) != 0) return drop(inst, stream);

    result refs = collect_essence_refs(variant, inst, reader, file, *stream, file_package, head->linked_track_id);
    // Essence outside the tables whose track has no source clip (timed text files that describe an empty
    // timeline) is read as the whole container.
    if (is_other_essence(code) && (!stream->essence_refs || stream->essence_refs->items.empty())) {
        refs = add_container_ref(inst, reader, file, *stream, file_package, head->linked_track_id,
                                 head->container_duration);
    }
    if (refs != result::ok) {
        reason = "no source clip or track for its essence";
        report_error(inst, "demux_mxf - Unable to setup stream source clips\n");
        return drop(inst, stream);
    }
    // The elements of encrypted essence are triplets.
    if (is_other_essence(code) || encrypted) number_elements_by_first_key(file, *stream, encrypted);
    if (setup_edit_rate(inst, file, *stream) != result::ok) {
        reason = "edit rate not recognised";
        report_error(inst, "demux_mxf - Unable to setup stream edit rate\n");
        return drop(inst, stream);
    }

    if (file.metadata->structural.writer_flavours.writer_flavour_4 && (code == 48 || code == 49)) {
        const auto* rate = std::find_if(std::begin(proxy_rates), std::end(proxy_rates), [&](const proxy_rate& r) {
            return r.numerator == head->sample_rate.numerator && r.denominator == head->sample_rate.denominator;
        });
        if (rate == std::end(proxy_rates)) {
            reason = "XDCAM proxy frame rate not supported";
            report_error(inst, "demux_mxf - Unsupported frame rate %d/%d in XDCAM proxy file",
                         head->sample_rate.numerator, head->sample_rate.denominator);
            return drop(inst, stream);
        }
        stream->xdcam_proxy = 1;
        stream->proxy_field_rate = rate->field_rate;
        stream->proxy_frame_duration = rate->frame_duration;
    }

    if (is_other_essence(code) && stream->is_audio && sound_of_any_kind(*descriptor)) {
        setup_other_sound(inst, *stream, *sound_of_any_kind(*descriptor));
    } else if (picture) {
        reason = "picture parameters not usable";
        if (setup_video(inst, file, *stream, *picture, cdci) != result::ok) return drop(inst, stream);
        if (code == uncompressed_essence_code) {
            stream->format.picture_coding = uncompressed_coding(kind, cdci ? cdci->component_depth : 0);
        }
        stream->colour_info_present = picture->colour_info_present;
        stream->coding_equations = picture->coding_equations;
        stream->colour_primaries = picture->colour_primaries;
        stream->transfer_characteristic = picture->transfer_characteristic;
    } else if (sound) {
        reason = "sound descriptor incomplete";
        if (setup_sound(inst, *stream, *sound) != result::ok) return drop(inst, stream);
    } else {
        stream->unit_duration_27mhz = unit_duration_27mhz_of(*stream);
        ++inst.data_stream_count;
    }
    describe_essence(*stream, container, *descriptor);

    if (stream->clip_wrapped) {
        stream->clip_start = uint64_t(file.metadata->clip_wrapped_essence_start);
        stream->clip_length = file.metadata->clip_wrapped_essence_length;
        if (stream->clip_start == 0 || stream->clip_length == 0) {
            reason = "clip-wrapped essence element not found";
            report_error(inst, "demux_mxf - Unable to setup clip container info, file is corrupted\n");
            return drop(inst, stream);
        }
    }

    stream->format.number = uint32_t(inst.streams.size() - 1);
    if (stream->sample_rate_edit_rate) stream->duration_in_samples = stream->format.duration;
    update_durations(*stream);
    fill_stream_info(*stream);
    stream->info.encrypted = encrypted ? 1 : 0;
    stream->frame_size = frame_size_for(*stream);
    return result::ok;
}

result setup_stream(instance& inst, file_reader& reader, package_record* file_package,
                    const descriptor_ref* descriptor) {
    const char* reason = nullptr;
    return setup_stream(inst, reader, file_package, descriptor, reason);
}

result discover_streams(instance& inst, file_reader& reader, file_structure& file) {
    result walk = result::ok;
    track_marks marks;
    if (file.containers.recognised_count != 0 && file.metadata) {
        switch (inst.operational_pattern) {
        case op_atom:
            walk_file_packages(inst, reader, file, marks);
            break;
        case op_1a:
        case op_1b:
        case op_1c:
        case op_private:
            walk_container_data(inst, reader, file, false, marks);
            break;
        case op_2a:
        case op_2b:
        case op_3a:
        case op_3b:
            walk = walk_material_package(inst, reader, file, marks);
            break;
        case op_2c:
        case op_3c:
            walk_container_data(inst, reader, file, true, marks);
            break;
        default:
            break;
        }
        report_undescribed_tracks(inst, marks);
    }
    if (inst.streams.empty()) {
        report_error(inst, "demux_mxf - No supported streams found\n");
        return result::failure;
    }
    return walk;
}

// `position` must be the stream's own index, as the two are not checked against each other. A
// position past the end frees the record without touching the list. Later streams move down one
// place but keep their format.number.
void remove_stream(instance& inst, stream_record* stream, std::size_t position) {
    if (!stream) return;
    record_deleter<stream_record>{&inst}(stream);
    if (position < inst.streams.size()) inst.streams.erase(inst.streams.begin() + std::ptrdiff_t(position));
}

// Each pass frees the front record and shortens the list, so the loop ends with it empty.
void release_all_streams(instance& inst) {
    while (!inst.streams.empty()) remove_stream(inst, inst.streams.front(), 0);
}

}  // namespace mxf
