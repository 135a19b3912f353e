#include "streams/essence_refs.h"

#include <algorithm>

#include "core/arith.h"
#include "io/file_reader.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "streams/other_essence.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// The category of a stream picks a track by its sequence's DataDefinition:
// bytes 11 and 12 of the label are 02 and the category (SMPTE RP 224:
// 01 picture, 02 sound, 03 data).
uint8_t essence_category(const stream_record& stream) {
    if (stream.is_video) return 1;
    if (stream.is_audio) return 2;
    if (stream.is_anc || stream.is_vbi || stream.is_other_data) return 3;
    return 0;
}

// A track without a sequence matches no category, so a track found by category is known to have
// one. A track found by id is not, and its sequence must be checked before use.
bool sequence_matches(const track_record& track, uint8_t category) {
    const sequence_record* seq = track.sequence;
    return seq && seq->data_definition[11] == 0x02 && seq->data_definition[12] == category;
}

template <class F>
track_record* first_track(package_record* package, F&& predicate) {
    // A null package or track list counts as "not found". Only timeline tracks are considered and
    // the first match in list order wins, so a package with two sound tracks gives the first one
    // for category 2.
    if (!package || !package->child_tracks) return nullptr;
    for (track_record* track : package->child_tracks->items) {
        if (track && track->track_kind == track_timeline && predicate(*track)) return track;
    }
    return nullptr;
}

track_record* track_by_category(package_record* package, uint8_t category) {
    return first_track(package, [category](const track_record& t) { return sequence_matches(t, category); });
}

track_record* track_by_id(package_record* package, uint32_t track_id) {
    return first_track(package, [track_id](const track_record& t) { return t.track_id == track_id; });
}

// Gives 0 for a missing sequence or a missing component list, which lets callers loop or test
// without null checks of their own.
std::size_t component_count(const sequence_record* seq) {
    return seq && seq->components ? seq->components->items.size() : 0;
}

// Needs i below component_count(seq), because neither the sequence nor the index is checked here.
// The kind has to be tested before the cast, so any component that is not a source clip comes back
// as null and callers must skip or reject it.
source_clip_record* clip_at(const sequence_record* seq, std::size_t i) {
    const component_ref& ref = *seq->components->items[i];
    return ref.component_kind == component_source_clip ? static_cast<source_clip_record*>(ref.component) : nullptr;
}

bool has_source_clip(const sequence_record* seq) {
    for (std::size_t i = 0; i < component_count(seq); ++i) {
        if (clip_at(seq, i)) return true;
    }
    return false;
}

package_record* first_material_package(file_structure& file) {
    const auto& list = file.metadata->structural.material_packages;
    return list && !list->items.empty() ? list->items.front().get() : nullptr;
}

// Climbs from the clip through its sequence and track to the package and compares by pointer. A
// break anywhere in that chain counts as "not in the package".
bool in_material_package(const source_clip_record& clip, const package_record* material) {
    const sequence_record* seq = clip.parent_sequence;
    const track_record* track = seq ? seq->parent_track : nullptr;
    return material && track && track->parent_package == material;
}

// The first source clip of the file, in a track of the first material
// package, that takes its essence from `package`'s track `track_id`.
source_clip_record* material_clip_for(file_structure& file, package_record* package, uint32_t track_id) {
    const auto& clips = file.metadata->structural.source_clips;
    package_record* material = first_material_package(file);
    if (!clips || !material) return nullptr;
    for (const auto& clip : clips->items) {
        if (clip->source_package == package && clip->source_track_id == track_id &&
            in_material_package(*clip, material)) {
            return clip.get();
        }
    }
    return nullptr;
}

// The first container data record linked to this very package object wins; null means the package
// has none.
essence_container_data_record* container_data_for(file_structure& file, const package_record* package) {
    const auto& list = file.metadata->structural.essence_container_data;
    if (!list) return nullptr;
    for (const auto& ecd : list->items) {
        if (ecd->file_package == package) return ecd.get();
    }
    return nullptr;
}

uint32_t first_body_sid(file_structure& file) {
    const auto& list = file.metadata->structural.essence_container_data;
    return list && !list->items.empty() ? list->items.front()->body_sid : 0;
}

// Origin - StartPosition, for a clip that starts at or before the origin. A
// difference beyond the signed 64-bit range can only come from a damaged
// position or origin; the clip is then taken as one that starts after its
// origin, and the offset stays unset.
void set_origin_offset(stream_record& stream, const track_record& track, int64_t start_position) {
    int64_t offset = 0;
    // With origin 10 and start 4 the offset becomes 6; with start 12 it is left as it was. The
    // first test keeps the difference from being negative, so the cast to unsigned does not change
    // its value.
    if (start_position <= track.origin && checked_sub(track.origin, start_position, offset)) {
        stream.format.origin_offset = uint64_t(offset);
    }
}

// Adds one zeroed entry to the stream's list, creating the list first.
essence_ref* add_entry(instance& inst, file_reader& reader, stream_record& stream, const char* list_message) {
    if (!stream.essence_refs) {
        stream.essence_refs = make_record<record_list<essence_ref>>(inst);
        if (!stream.essence_refs) {
            report_error(inst, list_message);
            reader.read_error = 1;
            return nullptr;
        }
    }
    owned<essence_ref> entry = make_record<essence_ref>(inst);
    if (!entry) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for source clip", sizeof(essence_ref));
        reader.read_error = 1;
        return nullptr;
    }
    // The list owns the entry. The caller gets a borrowed pointer to fill in.
    stream.essence_refs->items.push_back(std::move(entry));
    return stream.essence_refs->items.back().get();
}

constexpr char list_message[] = "demux_mxf - Unable to allocate vector for source clips";
// The single-item pattern reports the same failure without the prefix.
constexpr char single_item_list_message[] = "Unable to allocate vector for source clips";

// The file package track of variants A to C.
track_record* find_file_track(package_record* package, const stream_record& stream, uint32_t linked_track_id,
                              bool& no_category) {
    // Tells two null results apart: a stream without a category, which callers reject, and a track
    // that was simply not found, which they handle in their own way. With a linked track id the
    // category is not consulted at all.
    no_category = false;
    if (linked_track_id != 0) return track_by_id(package, linked_track_id);
    uint8_t category = essence_category(stream);
    if (category == 0) {
        no_category = true;
        return nullptr;
    }
    return track_by_category(package, category);
}

result collect_atom(instance& inst, file_reader& reader, file_structure& file, stream_record& stream,
                    package_record* package) {
    uint8_t category = essence_category(stream);
    if (category == 0) return result::failure;
    track_record* track = track_by_category(package, category);
    // Essence outside the tables may have a data definition of its own
    // (timed text): its track is the first one with a source clip, not a
    // timecode track that comes before it.
    const bool other = is_other_essence(stream.essence_code);
    if (!track) {
        track = first_track(package, [other](const track_record& t) {
            return t.sequence != nullptr && (!other || has_source_clip(t.sequence));
        });
    }
    if (!track) return result::failure;
    const sequence_record* seq = track->sequence;
    std::size_t n = component_count(seq);
    for (std::size_t i = 0; i < n; ++i) {
        source_clip_record* clip = clip_at(seq, i);
        if (i == 0 && clip) set_origin_offset(stream, *track, clip->start_position);
        if (!clip) continue;
        essence_ref* entry = add_entry(inst, reader, stream, list_message);
        if (!entry) return result::failure;
        entry->body_sid = first_body_sid(file);
        entry->start_position = uint64_t(clip->start_position);
        entry->duration = uint64_t(clip->duration);
        entry->track_number = track->track_number;
        stream.format.duration = add_saturated(stream.format.duration, clip->duration);
        stream.edit_rate = track->edit_rate;
        stream.format.order_key = std::max(track->track_id, clip->source_track_id);
    }
    return result::ok;
}

result collect_single_item(instance& inst, file_reader& reader, file_structure& file, stream_record& stream,
                           package_record* package, uint32_t linked_track_id) {
    bool no_category = false;
    track_record* track = find_file_track(package, stream, linked_track_id, no_category);
    if (no_category) return result::failure;
    // A missing track or an empty sequence is no failure here: no entry is added, but the material
    // clip below can still supply the duration.
    if (track && component_count(track->sequence) != 0) {
        source_clip_record* clip = clip_at(track->sequence, 0);
        if (!clip) return result::failure;
        essence_ref* entry = add_entry(inst, reader, stream, single_item_list_message);
        if (!entry) return result::failure;
        entry->body_sid = first_body_sid(file);
        entry->start_position = uint64_t(clip->start_position);
        entry->duration = uint64_t(clip->duration);
        entry->package = clip->source_package;
        entry->source_track_id = clip->source_track_id;
        entry->track_number = track->track_number;
        stream.format.duration = clip->duration;
        stream.edit_rate = track->edit_rate;
        stream.format.order_key = track->track_id;
        set_origin_offset(stream, *track, clip->start_position);
    }
    // The material package's clip, when there is one, tells how much of the
    // essence is played.
    uint32_t wanted = linked_track_id != 0 ? linked_track_id : track ? track->track_id : 0;
    if (source_clip_record* material = material_clip_for(file, package, wanted)) {
        // Only the stream's duration changes. With a file clip of 250 units and a material clip of
        // 200, the stream shows 200 while its entry keeps 250.
        stream.format.duration = material->duration;
    }
    return result::ok;
}

result collect_ganged(instance& inst, file_reader& reader, file_structure& file, stream_record& stream,
                      package_record* package, uint32_t linked_track_id) {
    bool no_category = false;
    track_record* track = find_file_track(package, stream, linked_track_id, no_category);
    if (no_category) return result::failure;
    if (!track || !track->sequence) return result::ok;
    const sequence_record* seq = track->sequence;
    int64_t total = 0;
    for (std::size_t i = 0; i < component_count(seq); ++i) {
        // The clips are merged into one piece: lengths of 100 and 150 give a single entry of 250
        // starting at 0. Components of other kinds add nothing.
        if (const source_clip_record* clip = clip_at(seq, i)) total = add_saturated(total, clip->duration);
    }
    stream.format.duration = total;
    stream.edit_rate = track->edit_rate;
    stream.format.order_key = track->track_id;
    // clip_at does not check its index, so an empty sequence must be kept away from it.
    if (component_count(seq) != 0) {
        if (const source_clip_record* first = clip_at(seq, 0)) set_origin_offset(stream, *track, first->start_position);
    }
    essence_container_data_record* ecd = container_data_for(file, package);
    // The format fields are already set at this point, so a package without container data still
    // has its duration and edit rate, but no entry.
    if (!ecd) return result::ok;
    essence_ref* entry = add_entry(inst, reader, stream, list_message);
    if (!entry) return result::failure;
    entry->body_sid = ecd->body_sid;
    entry->start_position = 0;
    entry->duration = uint64_t(total);
    entry->package = track->parent_package;
    entry->source_track_id = track->track_id;
    entry->track_number = track->track_number;
    return result::ok;
}

// Variants D and E: every source clip of the material track that plays the
// file package's track gives one piece, in the body of its own package.
result collect_from_material(instance& inst, file_reader& reader, file_structure& file, stream_record& stream,
                             package_record* package, uint32_t linked_track_id, bool clamp_to_file_track) {
    source_clip_record* material_clip = material_clip_for(file, package, linked_track_id);
    track_record* file_track = track_by_id(package, linked_track_id);
    if (!material_clip || !file_track || !material_clip->parent_sequence) return result::ok;
    // The clamp in the loop reads the file track's sequence unchecked, so its absence has to end
    // the work here.
    if (clamp_to_file_track && !file_track->sequence) return result::ok;
    // All clips of this sequence are taken, including those that play other packages. The matched
    // clip only serves to find the sequence.
    const sequence_record* seq = material_clip->parent_sequence;
    bool first = true;
    for (std::size_t i = 0; i < component_count(seq); ++i) {
        source_clip_record* clip = clip_at(seq, i);
        if (!clip) continue;
        essence_container_data_record* ecd = container_data_for(file, clip->source_package);
        // A clip whose package has no container data is left out completely: it gives no entry and
        // its length is not added to the stream's duration.
        if (!ecd) continue;
        essence_ref* entry = add_entry(inst, reader, stream, list_message);
        if (!entry) return result::failure;
        entry->body_sid = ecd->body_sid;
        entry->start_position = uint64_t(clip->start_position);
        int64_t piece = clip->duration;
        // The clamp shortens the entry but not the stream's total. A clip of 200 over a file track
        // of 120 gives an entry of 120 and still adds 200 to the stream's duration.
        if (clamp_to_file_track) piece = std::min(piece, file_track->sequence->duration);
        entry->duration = uint64_t(piece);
        entry->package = clip->source_package;
        entry->source_track_id = clip->source_track_id;
        entry->track_number = file_track->track_number;
        stream.format.duration = add_saturated(stream.format.duration, clip->duration);
        stream.edit_rate = file_track->edit_rate;
        stream.format.order_key = file_track->track_id;
        // Here the first clip that gave an entry sets the origin offset, whatever its place in the
        // sequence, unlike in collect_atom, where only component 0 can.
        if (first) set_origin_offset(stream, *file_track, clip->start_position);
        first = false;
    }
    return result::ok;
}

}  // namespace

result add_container_ref(instance& inst, file_reader& reader, file_structure& file, stream_record& stream,
                         package_record* file_package, uint32_t linked_track_id, int64_t container_duration) {
    const track_record* track = linked_track_id != 0 ? track_by_id(file_package, linked_track_id) : nullptr;
    essence_ref* entry = add_entry(inst, reader, stream, list_message);
    if (!entry) return result::failure;
    const int64_t duration = std::max<int64_t>(container_duration, 0);
    entry->body_sid = first_body_sid(file);
    entry->duration = uint64_t(duration);
    entry->track_number = track ? track->track_number : 0;
    entry->package = file_package;
    entry->source_track_id = linked_track_id;
    stream.format.duration = duration;
    if (track) {
        stream.edit_rate = track->edit_rate;
        stream.format.order_key = track->track_id;
    }
    return result::ok;
}

essence_ref_variant variant_for_pattern(uint8_t operational_pattern) {
    switch (operational_pattern) {
    case op_atom:
        return essence_ref_variant::atom;
    case op_1a:
    case op_private:
        return essence_ref_variant::single_item;
    case op_1b:
        return essence_ref_variant::ganged;
    case op_1c:
        return essence_ref_variant::alternate;
    // Any pattern value not named above ends up here, unknown ones included.
    default:
        return essence_ref_variant::generalised;
    }
}

result collect_essence_refs(essence_ref_variant variant, instance& inst, file_reader& reader, file_structure& file,
                            stream_record& stream, package_record* package, uint32_t linked_track_id) {
    switch (variant) {
    case essence_ref_variant::atom:
        // This variant takes no linked track id; it finds its track by category alone.
        return collect_atom(inst, reader, file, stream, package);
    case essence_ref_variant::single_item:
        return collect_single_item(inst, reader, file, stream, package, linked_track_id);
    case essence_ref_variant::ganged:
        return collect_ganged(inst, reader, file, stream, package, linked_track_id);
    case essence_ref_variant::alternate:
        return collect_from_material(inst, reader, file, stream, package, linked_track_id, false);
    case essence_ref_variant::generalised:
        return collect_from_material(inst, reader, file, stream, package, linked_track_id, true);
    }
    // Reached only when the variant holds a value outside its enumerators.
    return result::failure;
}

}  // namespace mxf
