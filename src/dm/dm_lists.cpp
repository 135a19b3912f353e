/*
 * Turns the descriptive metadata records of each file structure into the two instance lists that
 * callers read. For each file, framework sets are first matched by InstanceUID to the DM segments
 * or other framework sets that refer to them, then every track with DM segments is copied into a
 * self-contained public record. That order matters, because linking writes the scheme code into a
 * segment and the track copy picks it up from there. Framework entries borrow records from the
 * file's metadata, while track records belong to the instance until the release step destroys
 * them. Failed allocations set the parser's read error and stop the build.
 */
#include "dm/dm_lists.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "demux/parser.h"
#include "klv/partitions.h"
#include "metadata/store.h"

namespace mxf {

namespace {

struct ul_less {
    // Plain byte order over all 16 bytes; it carries no meaning beyond giving the maps a
    // consistent order in which equal labels compare equivalent.
    bool operator()(const mxf_ul& a, const mxf_ul& b) const { return std::memcmp(a.bytes, b.bytes, 16) < 0; }
};

// Header metadata can hold many thousands of DM sets; the links between
// them are looked up by InstanceUID instead of by nested scans.
using first_segment_map = std::map<mxf_ul, dm_segment_record*, ul_less>;
using referencing_map = std::map<mxf_ul, std::vector<const dm_framework_record*>, ul_less>;

// emplace leaves an existing key alone, so when several segments name the same framework the
// earliest in reading order is kept. The map borrows the segment pointers from the list.
first_segment_map first_segment_by_framework(const record_list<dm_segment_record>& segments) {
    first_segment_map first;
    for (const auto& segment : segments.items) first.emplace(segment->dm_framework_ref, segment.get());
    return first;
}

// For every referenced InstanceUID, the framework sets that reference it,
// one entry per reference, in reading order.
referencing_map references_by_target(const record_list<dm_framework_record>& frameworks) {
    referencing_map by_target;
    for (const auto& framework : frameworks.items) {
        if (!framework->referenced_sets) continue;
        for (const auto& reference : framework->referenced_sets->items) {
            by_target[*reference].push_back(framework.get());
        }
    }
    return by_target;
}

// Shared by both ways of running out of memory below: creating the list and growing it.
constexpr const char* referencing_message = "demux_mxf - Unable to allocate vector for Referencing DM Framework Sets";

result add_referencing_sets(instance& inst, mxf_parser& parser, dm_framework_record& framework,
                            const std::vector<const dm_framework_record*>& sets) {
    if (!framework.referencing_sets) framework.referencing_sets = make_record<dm_framework_links>(inst);
    if (!framework.referencing_sets) {
        report_error(inst, referencing_message);
        parser.reader.read_error = 1;
        return result::failure;
    }
    // Caught here rather than in build_dm_lists, whose handler sets the read error but reports no
    // message.
    try {
        auto& items = framework.referencing_sets->items;
        items.insert(items.end(), sets.begin(), sets.end());
    } catch (const std::bad_alloc&) {
        report_error(inst, referencing_message);
        parser.reader.read_error = 1;
        return result::failure;
    }
    return result::ok;
}

// Compares addresses, not contents. A file that is not in the list would give the list's size, so
// callers pass one of the instance's own files.
uint32_t index_of(const instance& inst, const file_structure& file) {
    auto found = std::find(inst.files.begin(), inst.files.end(), &file);
    return uint32_t(found - inst.files.begin());
}

// A copy of a raw string from the file with two zero bytes after it, so
// that a caller can find its end; null when the item was absent.
result terminated_copy(instance& inst, const raw_string& text, owned_array<uint8_t>& copy, const uint8_t*& out) {
    out = nullptr;
    if (!text.bytes) return result::ok;
    // Widened before the addition so that it is done in size_t. A 5-byte text takes 7 bytes; the
    // last two are not written here, so the terminator depends on make_array returning zeroed
    // memory.
    std::size_t bytes = std::size_t(text.length) + 2;
    copy = make_array<uint8_t>(inst, bytes);
    if (!copy) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for DM track info segments", bytes);
        return result::failure;
    }
    std::memcpy(copy.get(), text.bytes.get(), text.length);
    out = copy.get();
    return result::ok;
}

// Copies the plain values only; the three pointer fields need memory owned by the track and are
// set in fill_segments.
void fill_segment(mxfdmux_dm_segment_info_tt& out, const dm_segment_record& segment) {
    out.duration = segment.duration;
    out.event_start = segment.event_start_position;
    out.track_id_count = segment.track_ids.count;
    std::memcpy(out.framework_ref, segment.dm_framework_ref.bytes, 16);
    std::memcpy(out.plugin_id, segment.dm_plugin_id.bytes, 16);
    std::memcpy(out.scheme, segment.dm_scheme.bytes, 16);
    out.scheme_code = segment.dm_scheme_code;
}

// The TrackIDs of the segment: the values of the last TrackIDs item read,
// which are the last `count` of its list.
result copy_track_ids(instance& inst, const dm_segment_record& segment, owned_array<uint32_t>& copy,
                      const uint32_t*& out) {
    out = nullptr;
    const u32_array& ids = segment.track_ids;
    if (ids.count == 0 || !ids.list) return result::ok;
    // The list can hold more or fewer values than the count. With a count of 3 and 5 values
    // listed, the last 3 are copied; with a count of 4 and 2 listed, both are copied into the
    // front of a 4-entry array, so the published count still matches the array's size.
    std::size_t held = std::min<std::size_t>(ids.count, ids.list->items.size());
    std::size_t bytes = std::size_t(ids.count) * sizeof(uint32_t);
    copy = make_array<uint32_t>(inst, ids.count);
    if (!copy) {
        report_error(inst, "demux_mxf - Unable to allocate %zu bytes for DM track info segment's track id's", bytes);
        return result::failure;
    }
    std::copy(ids.list->items.end() - std::ptrdiff_t(held), ids.list->items.end(), copy.get());
    out = copy.get();
    return result::ok;
}

result fill_segments(instance& inst, dm_track& track, const sequence_record& sequence) {
    const uint32_t count = track.info.segment_count;
    track.track_ids.resize(count);
    // Two slots per segment: segment n keeps its event comment at 2n and its environment ID at 2n
    // + 1, so segment 3 uses slots 6 and 7.
    track.strings.resize(std::size_t(count) * 2);
    if (!sequence.components) return result::ok;
    uint32_t next = 0;
    for (const auto& component : sequence.components->items) {
        // The arrays were sized from the sequence's own segment count, so this stops a longer
        // component list from writing past them.
        if (next == count) break;
        // Skipped components do not advance `next`, which keeps the filled entries contiguous. The
        // kind test is also what makes the cast below valid.
        if (component->component_kind != component_dm_segment || !component->component) continue;
        const auto& segment = *static_cast<const dm_segment_record*>(component->component);
        mxfdmux_dm_segment_info_tt& out = track.segments[next];
        fill_segment(out, segment);
        // The public record is packed: its pointer fields are set by value.
        const uint32_t* track_ids = nullptr;
        const uint8_t* comment = nullptr;
        const uint8_t* environment = nullptr;
        if (copy_track_ids(inst, segment, track.track_ids[next], track_ids) != result::ok ||
            terminated_copy(inst, segment.event_comment, track.strings[2 * next], comment) != result::ok ||
            terminated_copy(inst, segment.application_environment_id, track.strings[2 * next + 1], environment) !=
                result::ok) {
            return result::failure;
        }
        out.track_ids = track_ids;
        out.event_comment = comment;
        out.application_environment = environment;
        ++next;
    }
    return result::ok;
}

// The instance's track list holds raw pointers, so the deleter is invoked by hand with the
// instance it needs.
void destroy_track(instance& inst, dm_track* track) { record_deleter<dm_track>{&inst}(track); }

}  // namespace

result link_dm_frameworks(instance& inst, mxf_parser& parser, file_structure& file) {
    if (!file.metadata) return result::ok;
    dm_store& dm = file.metadata->dm;
    if (!dm.segments || !dm.frameworks) return result::ok;
    const first_segment_map first_segment = first_segment_by_framework(*dm.segments);
    const referencing_map referencing = references_by_target(*dm.frameworks);
    const uint32_t file_index = index_of(inst, file);
    for (const auto& owned_framework : dm.frameworks->items) {
        dm_framework_record& framework = *owned_framework;
        auto segment = first_segment.find(framework.instance_uid);
        // A segment reference takes precedence: the framework sets that refer to this one are
        // collected only when no segment does.
        if (segment != first_segment.end()) {
            framework.referenced_by_segment = 1;
            framework.referencing_segment = segment->second;
            // Only the segment found in the map receives the code; later segments naming the same
            // framework keep theirs.
            segment->second->dm_scheme_code = framework.dm_scheme_code;
        } else if (auto sets = referencing.find(framework.instance_uid); sets != referencing.end()) {
            if (add_referencing_sets(inst, parser, framework, sets->second) != result::ok) return result::failure;
        }
        inst.dm_frameworks.push_back({&framework, file_index});
    }
    return result::ok;
}

result build_dm_track_info(instance& inst, mxf_parser& parser, file_structure& file) {
    if (!file.metadata || !file.metadata->structural.tracks) return result::ok;
    for (const auto& owned_track : file.metadata->structural.tracks->items) {
        const track_record& source = *owned_track;
        if (!source.has_dm_segments || !source.sequence) continue;
        const sequence_record& sequence = *source.sequence;

        owned<dm_track> track = make_record<dm_track>(inst);
        if (!track) {
            report_error(inst, "demux_mxf - Unable to allocate %zu bytes for DM track info", sizeof(dm_track));
            parser.reader.read_error = 1;
            return result::failure;
        }
        track->info.track_id = source.track_id;
        track->info.track_kind = source.track_kind;
        track->info.duration = sequence.duration;
        track->info.segment_count = sequence.dm_segment_count;

        if (sequence.dm_segment_count != 0) {
            track->segments = make_array<mxfdmux_dm_segment_info_tt>(inst, sequence.dm_segment_count);
            if (!track->segments) {
                report_error(inst, "demux_mxf - Unable to allocate %zu bytes for DM track info segments",
                             std::size_t(sequence.dm_segment_count) * sizeof(mxfdmux_dm_segment_info_tt));
                parser.reader.read_error = 1;
                return result::failure;
            }
            track->info.segments = track->segments.get();
        }
        if (fill_segments(inst, *track, sequence) != result::ok) {
            // The copy helpers have no access to the parser, so their failures are recorded here.
            parser.reader.read_error = 1;
            return result::failure;
        }
        // Appended before ownership is released: if push_back throws, `track` still owns the
        // record and frees it.
        inst.dm_tracks.push_back(track.get());
        track.release();
    }
    return result::ok;
}

result build_dm_lists(instance& inst, mxf_parser& parser) {
    try {
        for (file_structure* file : inst.files) {
            if (link_dm_frameworks(inst, parser, *file) != result::ok) return result::failure;
            if (build_dm_track_info(inst, parser, *file) != result::ok) return result::failure;
        }
    } catch (const std::bad_alloc&) {
        // A list of the instance or a lookup table could not grow.
        parser.reader.read_error = 1;
        // Tracks appended before the failure stay in the instance's list, where release_dm_lists
        // frees them.
        return result::failure;
    }
    return result::ok;
}

// A linear scan in list order, so with duplicate InstanceUIDs the earliest file's entry wins; null
// when none matches.
const dm_framework_entry* find_dm_framework(const instance& inst, const mxf_ul& instance_uid) {
    for (const dm_framework_entry& entry : inst.dm_frameworks) {
        if (entry.record->instance_uid == instance_uid) return &entry;
    }
    return nullptr;
}

void release_dm_lists(instance& inst) {
    for (dm_track* track : inst.dm_tracks) destroy_track(inst, track);
    inst.dm_tracks.clear();
    inst.dm_tracks.shrink_to_fit();
    inst.dm_frameworks.clear();
    inst.dm_frameworks.shrink_to_fit();
    if (inst.dm_parser) free_parser(inst, inst.dm_parser);
    // Cleared so that a repeated call finds nothing left to free.
    inst.dm_parser = nullptr;
}

}  // namespace mxf
