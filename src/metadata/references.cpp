#include "metadata/references.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace mxf {

namespace {

// ---- Indexes -------------------------------------------------------------------------
//
// Resolution is defined as linear scans in list order, nested over packages,
// references and lists, which is quadratic in the number of sets; the header
// metadata of a hostile file can hold millions of them. The indexes give the
// answers of those scans (the first record with a key, or all of them in
// list order) in one pass over each list. Nothing here follows a link, so a
// set that references itself cannot make resolution loop.

template <class Key>
struct bytes_hash {
    // Hashes the key's raw bytes, so keys that compare equal must be equal byte for byte. That
    // holds for plain byte arrays such as umid; a key type with padding could hash equal keys
    // differently, and lookups would then miss.
    std::size_t operator()(const Key& key) const {
        const auto* p = reinterpret_cast<const uint8_t*>(&key);
        uint64_t h = 14695981039346656037ull;  // FNV-1a
        for (std::size_t i = 0; i < sizeof(Key); ++i) h = (h ^ p[i]) * 1099511628211ull;
        return std::size_t(h);
    }
};

template <class Key, class Value>
using index_map = std::unordered_map<Key, Value, bytes_hash<Key>>;

// The result points into the map's own element. Later insertions leave it valid, since
// unordered_map does not move its elements on a rehash, but it must not outlive the index.
template <class Key, class Value>
const Value* find_in(const index_map<Key, Value>& index, const Key& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
}

// The first record of the list for each value of `field`.
template <class Key, class Record>
index_map<Key, Record*> index_first(const owned<record_list<Record>>& list, Key Record::*field) {
    index_map<Key, Record*> index;
    if (!list) return index;
    index.reserve(list->items.size());
    // emplace does nothing when the key is already present, so the first record in list order
    // wins. With records A1, B, A2, where A1 and A2 share a UID, the index maps that UID to A1.
    for (const auto& record : list->items) index.emplace((*record).*field, record.get());
    return index;
}

// find_in gives a pointer to the stored record pointer; this unwraps it, so that callers see one
// null for "no such key".
template <class Key, class Record>
Record* first_match(const index_map<Key, Record*>& index, const Key& key) {
    Record* const* found = find_in(index, key);
    return found ? *found : nullptr;
}

// The references of a batch that its count covers.
struct uid_range {
    const mxf_ul* first;
    const mxf_ul* last;
    const mxf_ul* begin() const { return first; }
    const mxf_ul* end() const { return last; }
};

// Gives an empty range for a missing list or a zero count, so callers can loop without testing.
// The smaller of the count and the list size bounds the range: a count of 5 over 3 entries gives
// 3. The range points into the vector's storage and holds only while the list is not changed.
uid_range entries(const ul_batch& batch) {
    if (batch.count == 0 || !batch.list) return {nullptr, nullptr};
    const mxf_ul* first = batch.list->items.data();
    return {first, first + std::min<std::size_t>(batch.count, batch.list->items.size())};
}

// ---- Descriptors ---------------------------------------------------------------------

struct descriptor_list {
    uint32_t kind;
    // The i-th record of the list, with its InstanceUID; null past the end.
    void* (*at)(descriptor_store& store, std::size_t i, const mxf_ul*& uid);
};

// Each instantiation has the same signature whatever the record type, which lets one table cover
// all the lists. The type is lost in the void pointer, so the kind from the table row must travel
// with it for a later cast back. `uid` is left untouched past the end.
template <auto List>
void* record_at(descriptor_store& store, std::size_t i, const mxf_ul*& uid) {
    auto& list = store.*List;
    if (!list || i >= list->items.size()) return nullptr;
    auto& record = *list->items[i];
    uid = &record.instance_uid;
    return &record;
}

// In search order. Multiple descriptors are left out of sub-descriptor
// searches, so a multiple descriptor never resolves to one (itself included).
constexpr descriptor_list descriptor_lists[] = {
    {descriptor_multiple, record_at<&descriptor_store::multiple_descriptors>},
    {descriptor_generic_picture, record_at<&descriptor_store::generic_picture_descriptors>},
    {descriptor_cdci, record_at<&descriptor_store::cdci_descriptors>},
    {descriptor_mpeg_video, record_at<&descriptor_store::mpeg_descriptors>},
    {descriptor_rgba, record_at<&descriptor_store::rgba_descriptors>},
    {descriptor_jpeg2000_sub, record_at<&descriptor_store::jpeg2000_subdescriptors>},
    {descriptor_generic_sound, record_at<&descriptor_store::generic_sound_descriptors>},
    {descriptor_wave_audio, record_at<&descriptor_store::wave_descriptors>},
    {descriptor_aes3_audio, record_at<&descriptor_store::aes3_descriptors>},
    {descriptor_vbi_data, record_at<&descriptor_store::vbi_descriptors>},
    {descriptor_anc_data, record_at<&descriptor_store::anc_descriptors>},
    {descriptor_other, record_at<&descriptor_store::other_descriptors>},
};

struct descriptor_match {
    void* record;
    uint32_t kind;
};

// find_descriptor's answers, for every UID at once.
class descriptor_index {
public:
    // Lists are read in the order of descriptor_lists and emplace keeps the first entry, so a UID
    // shared by two kinds goes to the kind listed first, as in find_descriptor. Multiple
    // descriptors get a map of their own so that one index can answer both search modes.
    explicit descriptor_index(descriptor_store& store) {
        for (const descriptor_list& list : descriptor_lists) {
            auto& index = list.kind == descriptor_multiple ? multiple_ : others_;
            const mxf_ul* uid = nullptr;
            for (std::size_t i = 0; void* record = list.at(store, i, uid); ++i) {
                index.emplace(*uid, descriptor_match{record, list.kind});
            }
        }
    }

    // Trying multiple_ first matches the table, where multiple descriptors are the first row. In
    // sub-descriptor mode that map is passed over, so a UID found only there gives null.
    const descriptor_match* find(const mxf_ul& uid, bool subdescriptor_mode) const {
        if (!subdescriptor_mode) {
            if (const descriptor_match* m = find_in(multiple_, uid)) return m;
        }
        return find_in(others_, uid);
    }

private:
    index_map<mxf_ul, descriptor_match> multiple_;
    index_map<mxf_ul, descriptor_match> others_;
};

// The new reference only points at the matched record; the descriptor store keeps ownership.
// `message` must hold one %zu, which receives the size of the reference. On failure `out` is left
// empty.
result make_descriptor_ref(instance& inst, const descriptor_match& match, owned<descriptor_ref>& out,
                           const char* message) {
    out = make_record<descriptor_ref>(inst);
    if (!out) {
        report_error(inst, message, sizeof(descriptor_ref));
        return result::failure;
    }
    out->descriptor = match.record;
    out->descriptor_kind = match.kind;
    return result::ok;
}

// ---- Structural components -----------------------------------------------------------

struct component_match {
    void* record;
    uint32_t kind;
    // Address of the record's own parent_sequence field, so that link_components can set the
    // parent without knowing the record's type.
    sequence_record** parent_sequence;
};

using component_index = index_map<mxf_ul, component_match>;

// The stored addresses stay good because each record is a separate allocation held by the list.
// Duplicate UIDs keep the entry added first, within a list and across calls.
template <class Record>
void add_components(component_index& index, const owned<record_list<Record>>& list, uint32_t kind) {
    if (!list) return;
    for (const auto& record : list->items) {
        index.emplace(record->instance_uid, component_match{record.get(), kind, &record->parent_sequence});
    }
}

// Filled in search order, so that a UID of records of two kinds resolves to
// the kind searched first. DM source clips are not structural components
// that streams or DM tracks follow, and are not searched.
component_index index_components(header_metadata& store) {
    component_index index;
    add_components(index, store.structural.source_clips, component_source_clip);
    add_components(index, store.dm.segments, component_dm_segment);
    add_components(index, store.structural.timecode_components, component_timecode);
    add_components(index, store.structural.fillers, component_filler);
    return index;
}

// ---- Linking -------------------------------------------------------------------------

using track_index = index_map<mxf_ul, std::vector<track_record*>>;

// Every track of each InstanceUID, in list order: duplicated InstanceUIDs
// all become children of a package that lists the UID.
track_index index_tracks(const structural_store& structural) {
    track_index index;
    if (!structural.tracks) return index;
    for (const auto& track : structural.tracks->items) index[track->instance_uid].push_back(track.get());
    return index;
}

// Appends the tracks in the order of the package's UIDs, and within a UID in list order. For UIDs
// A, B and tracks B1, A1, A2 the children are A1, A2, B1. A UID without a track is skipped. The
// list is created at the first match, so a package with no resolved track keeps a null
// child_tracks, which check_package reports.
result link_tracks(instance& inst, file_reader& reader, package_record& package, const track_index& tracks) {
    for (const mxf_ul& uid : entries(package.track_uids)) {
        const std::vector<track_record*>* matches = find_in(tracks, uid);
        if (!matches) continue;
        for (track_record* track : *matches) {
            if (!package.child_tracks) {
                package.child_tracks = make_record<ref_list<track_record>>(inst);
                if (!package.child_tracks) {
                    report_error(inst, "demux_mxf - Unable to allocate vector for child tracks");
                    reader.read_error = 1;
                    return result::failure;
                }
            }
            package.child_tracks->items.push_back(track);
            // A track has room for one parent: when several packages list it, each gets it as a
            // child but the package linked last stays as its parent. File packages are linked
            // after material packages, so they win.
            track->parent_package = &package;
        }
    }
    return result::ok;
}

// One track index serves both kinds of package. Only file packages have their descriptor resolved
// here, with multiple descriptors searched first.
result link_packages(instance& inst, file_reader& reader, structural_store& structural,
                     const descriptor_index& descriptors) {
    track_index tracks = index_tracks(structural);
    if (structural.material_packages) {
        for (auto& package : structural.material_packages->items) {
            if (link_tracks(inst, reader, *package, tracks) != result::ok) return result::failure;
        }
    }
    if (structural.file_packages) {
        for (auto& package : structural.file_packages->items) {
            if (link_tracks(inst, reader, *package, tracks) != result::ok) return result::failure;
            // A package whose descriptor is missing simply has none.
            const descriptor_match* match = descriptors.find(package->descriptor_uid, false);
            if (match && make_descriptor_ref(inst, *match, package->descriptor,
                                             "demux_mxf - Unable to allocate %zu bytes for descriptor structure") !=
                             result::ok) {
                return result::failure;
            }
        }
    }
    return result::ok;
}

// When several tracks name the same sequence, all of them point to it, but its parent_track is the
// last such track in list order. A track whose sequence is not found keeps its pointer unset;
// check_package treats that as an error for timeline tracks only.
void link_sequences_to_tracks(structural_store& structural) {
    if (!structural.tracks || !structural.sequences) return;
    auto sequences = index_first(structural.sequences, &sequence_record::instance_uid);
    for (auto& track : structural.tracks->items) {
        sequence_record* sequence = first_match(sequences, track->sequence_uid);
        if (!sequence) continue;
        track->sequence = sequence;
        sequence->parent_track = track.get();
    }
}

// Needs link_sequences_to_tracks to have run, because it reaches the track through
// sequence.parent_track. For component UIDs X, Y, Z with Y unknown it still makes three entries,
// the second left as make_record created it.
result link_components(instance& inst, sequence_record& sequence, const component_index& components) {
    for (const mxf_ul& uid : entries(sequence.component_uids)) {
        if (!sequence.components) {
            sequence.components = make_record<record_list<component_ref>>(inst);
            if (!sequence.components) {
                report_error(inst, "demux_mxf - Unable to allocate vector for child structural components");
                return result::failure;
            }
        }
        // One entry per UID, resolved or not, so that entries and
        // StructuralComponents stay in step.
        owned<component_ref> ref = make_record<component_ref>(inst);
        if (!ref) {
            report_error(inst, "demux_mxf - Unable to allocate %zu bytes for child structural component",
                         sizeof(component_ref));
            return result::failure;
        }
        // The component's parent is overwritten at each match, so a component listed by two
        // sequences ends with the later one, while both sequences keep an entry for it.
        if (const component_match* match = find_in(components, uid)) {
            ref->component = match->record;
            ref->component_kind = match->kind;
            *match->parent_sequence = &sequence;
            // The count goes up once per resolved entry, so a segment listed twice counts twice.
            // The track is flagged only if the sequence has one; a sequence that no track refers
            // to still gets its count.
            if (match->kind == component_dm_segment) {
                ++sequence.dm_segment_count;
                if (sequence.parent_track) sequence.parent_track->has_dm_segments = 1;
            }
        }
        sequence.components->items.push_back(std::move(ref));
    }
    return result::ok;
}

// Matches by package UID rather than InstanceUID. The pointer is assigned even when nothing is
// found, so a clip or essence container data set without a file package in this file ends up with
// null. For clips that is accepted; check_header_metadata rejects it for essence container data.
void link_file_packages(structural_store& structural) {
    auto packages = index_first(structural.file_packages, &package_record::package_uid);
    if (structural.source_clips) {
        for (auto& clip : structural.source_clips->items) {
            clip->source_package = first_match(packages, clip->source_package_id);
        }
    }
    if (structural.essence_container_data) {
        for (auto& data : structural.essence_container_data->items) {
            data->file_package = first_match(packages, data->linked_package_uid);
        }
    }
}

constexpr const char* subdescriptor_missing = "demux_mxf - Unable to find sub-descriptor for multiple descriptor";

// Unlike a file package's descriptor, a sub-descriptor that cannot be found fails the linking at
// once. References appended before that stay in the list.
result link_subdescriptors(instance& inst, multiple_descriptor_record& multiple, const descriptor_index& descriptors) {
    if (multiple.subdescriptor_count == 0 || !multiple.subdescriptor_uid_bytes) return result::ok;
    const std::vector<uint8_t>& bytes = multiple.subdescriptor_uid_bytes->bytes;
    // The count is the file's; only references whose bytes are there count.
    uint64_t present = bytes.size() / sizeof(mxf_ul);
    // Whole references only: with 16-byte labels, 40 bytes hold 2, so a stated count of 3 links 2.
    // check_header_metadata later compares the list size with the stated count and fails on 2
    // against 3.
    uint64_t count = std::min<uint64_t>(multiple.subdescriptor_count, present);
    for (uint64_t k = 0; k < count; ++k) {
        mxf_ul uid{};
        // The references lie back to back in a plain byte vector, so each is copied out into a
        // real mxf_ul before the lookup.
        std::memcpy(uid.bytes, bytes.data() + k * sizeof(mxf_ul), sizeof(mxf_ul));
        const descriptor_match* match = descriptors.find(uid, true);
        if (!match) {
            report_error(inst, subdescriptor_missing);
            return result::failure;
        }
        owned<descriptor_ref> ref;
        if (make_descriptor_ref(inst, *match, ref,
                                "demux_mxf - Unable to allocate %zu bytes for sub-descriptor structure") !=
            result::ok) {
            return result::failure;
        }
        if (!multiple.subdescriptor_refs) {
            multiple.subdescriptor_refs = make_record<record_list<descriptor_ref>>(inst);
            if (!multiple.subdescriptor_refs) {
                report_error(inst, "demux_mxf - Unable to allocate vector for sub-descriptors");
                return result::failure;
            }
        }
        multiple.subdescriptor_refs->items.push_back(std::move(ref));
    }
    return result::ok;
}

// ---- Checking ------------------------------------------------------------------------

template <class Record>
bool has_parent_sequence(const component_ref& ref) {
    // The cast is valid only if Record is the type the reference's kind stands for;
    // check_components compares the kind before it calls this.
    return ref.component && static_cast<const Record*>(ref.component)->parent_sequence;
}

struct parent_check {
    uint32_t kind;
    bool (*has_parent)(const component_ref& ref);
    const char* message;
};

// DM segments and unresolved entries are not checked.
constexpr parent_check parent_checks[] = {
    {component_source_clip, has_parent_sequence<source_clip_record>,
     "demux_mxf - Unable to find parent sequence for source clip"},
    {component_timecode, has_parent_sequence<timecode_component_record>,
     "demux_mxf - Unable to find parent sequence for timecode component"},
    {component_filler, has_parent_sequence<filler_record>,
     "demux_mxf - Unable to find parent sequence for P2 spanned filler"},
};

// The caller must have made sure that sequence.components is not null. The first component without
// a parent ends the check, with the message of its kind.
result check_components(instance& inst, const sequence_record& sequence) {
    for (const auto& ref : sequence.components->items) {
        for (const parent_check& check : parent_checks) {
            if (ref->component_kind == check.kind && !check.has_parent(*ref)) {
                report_error(inst, check.message);
                return result::failure;
            }
        }
    }
    return result::ok;
}

// A material package may have empty timeline sequences (they are reported
// and skipped); a file package that holds essence may not (`strict`).
result check_package(instance& inst, const package_record& package, bool strict) {
    if (!package.child_tracks || package.child_tracks->items.empty()) {
        report_error(inst, "demux_mxf - Unable to find child tracks for package");
        return result::failure;
    }
    for (const track_record* track : package.child_tracks->items) {
        // Static and event tracks carry no essence timeline.
        if (track->track_kind != track_timeline) continue;
        if (!track->sequence) {
            report_error(inst, "demux_mxf - Unable to find child sequence for track");
            return result::failure;
        }
        // link_tracks sets the parent whenever it adds a track to a package, so this tests that
        // both directions of the link exist, not that the parent is this package.
        if (!track->parent_package) {
            report_error(inst, "demux_mxf - Unable to find parent package for track");
            return result::failure;
        }
        const sequence_record& sequence = *track->sequence;
        if (!sequence.components || sequence.components->items.empty()) {
            report_error(inst, "demux_mxf - Unable to find child source clips or timecode component for sequence");
            if (strict) return result::failure;
            continue;
        }
        if (!sequence.parent_track) {
            report_error(inst, "demux_mxf - Unable to find parent track for sequence");
            if (strict) return result::failure;
            continue;
        }
        if (check_components(inst, sequence) != result::ok) return result::failure;
    }
    return result::ok;
}

}  // namespace

// Scans the lists on each call, so its cost grows with the number of descriptors; linking uses
// descriptor_index for the same answers. `kind` is written only on a match, and callers must test
// the returned pointer before reading it.
void* find_descriptor(file_structure& file, const mxf_ul& uid, uint32_t& kind, bool subdescriptor_mode) {
    if (!file.metadata) return nullptr;
    descriptor_store& store = file.metadata->descriptors;
    for (const descriptor_list& list : descriptor_lists) {
        if (subdescriptor_mode && list.kind == descriptor_multiple) continue;
        const mxf_ul* record_uid = nullptr;
        for (std::size_t i = 0; void* record = list.at(store, i, record_uid); ++i) {
            if (*record_uid == uid) {
                kind = list.kind;
                return record;
            }
        }
    }
    return nullptr;
}

// Meant to run once per file structure: child tracks, components and sub-descriptor references are
// appended and DM segments counted up, so a second run would double them. A file without metadata
// is fine and has nothing to link. After a failure the links made so far remain.
result link_header_metadata(instance& inst, file_reader& reader, file_structure& file) {
    if (!file.metadata) return result::ok;
    header_metadata& store = *file.metadata;
    structural_store& structural = store.structural;

    // Built once and shared by the package and sub-descriptor steps. It holds pointers to the
    // records, which is sound because linking adds no descriptor records to the store.
    descriptor_index descriptors(store.descriptors);

    if (link_packages(inst, reader, structural, descriptors) != result::ok) return result::failure;
    // Must come before link_components, which flags a track with DM segments through the
    // parent_track set here. In the other order the flag would stay unset, without an error.
    link_sequences_to_tracks(structural);
    if (structural.sequences) {
        component_index components = index_components(store);
        for (auto& sequence : structural.sequences->items) {
            if (link_components(inst, *sequence, components) != result::ok) return result::failure;
        }
    }
    link_file_packages(structural);
    if (store.descriptors.multiple_descriptors) {
        for (auto& multiple : store.descriptors.multiple_descriptors->items) {
            if (link_subdescriptors(inst, *multiple, descriptors) != result::ok) return result::failure;
        }
    }
    return result::ok;
}

// Stops at the first error. File packages are checked only through the essence container data that
// refers to them, so one that no such set names is not looked at, and one named twice is checked
// twice.
result check_header_metadata(instance& inst, file_structure& file) {
    if (!file.metadata) return result::ok;
    const header_metadata& store = *file.metadata;
    const structural_store& structural = store.structural;

    if (structural.material_packages) {
        for (const auto& package : structural.material_packages->items) {
            if (check_package(inst, *package, false) != result::ok) return result::failure;
        }
    }
    if (structural.essence_container_data) {
        for (const auto& data : structural.essence_container_data->items) {
            if (!data->file_package) {
                report_error(inst, "demux_mxf - Unable to find referenced file package for essence container data");
                return result::failure;
            }
            if (check_package(inst, *data->file_package, true) != result::ok) return result::failure;
        }
    }
    if (store.descriptors.multiple_descriptors) {
        for (const auto& multiple : store.descriptors.multiple_descriptors->items) {
            // A count of 0 never gets a list, and fails here too.
            if (!multiple->subdescriptor_refs ||
                multiple->subdescriptor_refs->items.size() != multiple->subdescriptor_count) {
                report_error(inst, subdescriptor_missing);
                return result::failure;
            }
        }
    }
    return result::ok;
}

}  // namespace mxf
