#include "api/complete_open.h"

#include <algorithm>
#include <cstring>

#include "api/open.h"
#include "clips/further_files.h"
#include "demux/parser.h"
#include "demux/probe.h"
#include "dm/dm_lists.h"
#include "index/external_index.h"
#include "index/index_build.h"
#include "index/index_segments.h"
#include "index/partition_walks.h"
#include "index/scanning.h"
#include "klv/labels.h"
#include "klv/partitions.h"
#include "metadata/store.h"
#include "streams/stream_info.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

// A file still being written (no footer yet) is indexed by scanning as it
// grows; the clip's other files are indexed now all the same.
bool any_marked_for_scanning(const instance& inst, const file_structure& file) {
    return std::any_of(inst.streams.begin(), inst.streams.end(),
                       [&](const stream_record* s) { return s->file == &file && s->marked_for_scanning != 0; });
}

result prepare_indexes(instance& inst, mxf_parser& parser, file_structure& file) {
    // The index file holds the main file's streams only: a clip's further
    // files are indexed from themselves.
    if ((inst.index_loaded && file.index == 0) || any_marked_for_scanning(inst, file)) return result::ok;
    if (index_state_incomplete(inst, file)) {
        result r = sequential_scan_pass(inst, parser.reader, file);
        if (r != result::ok) return r;
    }
    if (relate_segments_to_partitions(inst, file) != result::ok) return result::failure;
    if (index_streams_at_open(inst, parser.reader, file) != result::ok) return result::failure;
    // The index file only saves a later open its indexing: failing to write
    // it is reported, writing stops, and the open goes on.
    if (inst.index_write && write_external_index(inst, parser.reader) != 0) inst.index_write = false;
    // The stream indexes keep what they need of the segments; the file
    // information keeps the first body's edit unit byte count.
    file.first_body_edit_unit_byte_count = first_body_edit_unit_byte_count(file);
    return set_aside_body_indexes(inst, file);
}

result prepare_further_indexes(instance& inst, mxf_parser& parser, file_structure& file) {
    return prepare_indexes(inst, parser, file);
}

// A file without a package list holds nothing, so the answer is then false for each id.
bool package_in_file(const structural_store& store, const umid& id) {
    if (!store.file_packages) return false;
    return std::any_of(store.file_packages->items.begin(), store.file_packages->items.end(),
                       [&](const owned<package_record>& p) { return p->package_uid == id; });
}

// The source packages the first material package plays that the file does
// not hold: their essence lies in further files of the clip.
result collect_external_refs(instance& inst, file_structure& file) {
    const structural_store& store = file.metadata->structural;
    // No material package is no error: the reference list stays empty and complete_open goes on
    // without further files.
    if (!store.material_packages || store.material_packages->items.empty()) return result::ok;
    const package_record& material = *store.material_packages->items.front();
    if (!material.child_tracks) return result::ok;
    for (const track_record* track : material.child_tracks->items) {
        if (!track || track->track_kind != track_timeline || !track->sequence) continue;
        const sequence_record& seq = *track->sequence;
        if (!seq.components) continue;
        for (const auto& component : seq.components->items) {
            if (component->component_kind != component_source_clip) continue;
            const auto* clip = static_cast<const source_clip_record*>(component->component);
            // A clip is skipped when its package is already linked, or when a file package here
            // carries the same id.
            if (clip->source_package || package_in_file(store, clip->source_package_id)) continue;
            owned<external_essence_ref> ref = make_record<external_essence_ref>(inst);
            if (!ref) {
                report_error(inst, "demux_mxf - Unable to allocate %zu bytes for external essence reference",
                             sizeof(external_essence_ref));
                return result::failure;
            }
            std::memcpy(ref->package_id, clip->source_package_id.bytes, sizeof ref->package_id);
            // The list takes ownership; release_external_refs later frees the references by
            // clearing it.
            inst.external_refs.push_back(std::move(ref));
        }
    }
    return result::ok;
}

// Streams of a clip are listed by their ordering key; the number of each
// is its place in that order.
void sort_streams(instance& inst) {
    // The sort is stable, so equal keys keep their list order. Keys 30, 10, 10 end as 10, 10, 30
    // and are numbered 0, 1, 2.
    std::stable_sort(inst.streams.begin(), inst.streams.end(), [](const stream_record* a, const stream_record* b) {
        return a->format.order_key < b->format.order_key;
    });
    for (std::size_t i = 0; i < inst.streams.size(); ++i) {
        inst.streams[i]->format.number = uint32_t(i);
        inst.streams[i]->info.stream_number = uint32_t(i);
    }
}

}  // namespace

result complete_open(instance& inst, mxf_parser& parser) {
    // The caller must have added the first file already, as front() on an empty list is undefined.
    file_structure& file = *inst.files.front();
    result r = walk_file_partitions(inst, parser.reader, file);
    if (r != result::ok) return r;
    r = prepare_indexes(inst, parser, file);
    if (r != result::ok) return r;

    if (inst.operational_pattern == op_atom && inst.settings.open_external_files) {
        if (collect_external_refs(inst, file) != result::ok) return result::failure;
        r = inst.external_refs.empty() ? result::ok
                                       : open_further_files(inst, {read_file_metadata, prepare_further_indexes});
        if (r != result::ok) return r;
        // Renumbering waits until the further files are open and happens only on this branch;
        // otherwise streams keep the numbers they had.
        sort_streams(inst);
    }

    if (build_dm_lists(inst, parser) != result::ok) return result::failure;
    r = complete_file_info(inst, file);
    if (r != result::ok) return r;
    return probe_streams(inst, parser);
}

void release_external_refs(instance& inst) {
    inst.external_refs.clear();
    // The count goes back to zero together with the list it counts into.
    inst.external_refs_located = 0;
}

}  // namespace mxf
