// mxfDemuxGetDMTrackInfo, mxfDemuxGetDMFrameworkInfo,
// mxfDemuxGetDMFrameworkData, mxfDemuxOpenDMParser and mxfDemuxCloseDMParser.
#include <cstddef>
#include <cstring>

#include "api/export_frame.h"
#include "dm/dm_lists.h"
#include "dm/dm_parser.h"
#include "metadata/dm_records.h"

using namespace mxf;

// The records' layout is part of the interface.
static_assert(offsetof(mxfdmux_dm_track_info_tt, track_kind) == 4, "track kind");
static_assert(offsetof(mxfdmux_dm_track_info_tt, duration) == 8, "duration");
static_assert(offsetof(mxfdmux_dm_track_info_tt, segment_count) == 16, "segment count");
// An eight-byte pointer at offset 20 would move to 24 under natural alignment, so this offset
// depends on the struct being packed.
static_assert(offsetof(mxfdmux_dm_track_info_tt, segments) == 20, "segments");
static_assert(offsetof(mxfdmux_dm_track_info_tt, reserved_1) == 28, "track reserved");
// The reserved area fills the rest: 132 - 28 = 104 bytes. A field added in front of it has to be
// paid for from that space to keep the size.
static_assert(sizeof(mxfdmux_dm_track_info_tt) == 132, "mxfdmux_dm_track_info_tt");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, event_start) == 8, "event start");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, event_comment) == 16, "event comment");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, track_id_count) == 24, "track ID count");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, track_ids) == 28, "track IDs");
// The 16 bytes from here to offset 52 leave room for exactly one identifier, as do those at 52 and
// 68.
static_assert(offsetof(mxfdmux_dm_segment_info_tt, framework_ref) == 36, "framework reference");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, plugin_id) == 52, "plug-in ID");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, scheme) == 68, "scheme");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, application_environment) == 84, "application environment");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, scheme_code) == 92, "scheme code");
static_assert(offsetof(mxfdmux_dm_segment_info_tt, reserved) == 96, "segment reserved");
// Here 352 - 96 leaves 256 reserved bytes.
static_assert(sizeof(mxfdmux_dm_segment_info_tt) == 352, "mxfdmux_dm_segment_info_tt");
static_assert(offsetof(mxfdmux_dm_framework_info_tt, linked_plugin_id) == 16, "linked plug-in ID");
static_assert(offsetof(mxfdmux_dm_framework_info_tt, scheme_code) == 32, "framework scheme code");
static_assert(offsetof(mxfdmux_dm_framework_info_tt, key) == 36, "key");
// The length takes the eight bytes from 52 to 60; 52 is not a multiple of 8, so this record too
// relies on packing.
static_assert(offsetof(mxfdmux_dm_framework_info_tt, length) == 52, "length");
static_assert(offsetof(mxfdmux_dm_framework_info_tt, reserved) == 60, "framework reserved");
static_assert(sizeof(mxfdmux_dm_framework_info_tt) == 256, "mxfdmux_dm_framework_info_tt");

namespace {

// Reads a full identifier from the caller's bytes without a null test, so both callers rule out
// null first.
mxf_ul uid_of(const uint8_t* bytes) {
    mxf_ul uid{};
    std::memcpy(uid.bytes, bytes, sizeof uid.bytes);
    return uid;
}

// The caller's record is cleared before the open-file check. After a failure for a closed file or
// a bad index it therefore holds default values, not leftovers from an earlier call.
int32_t get_dm_track_info(mxfdmux_tt demux, mxfdmux_dm_track_info_tt* track_info, uint32_t track_index) {
    export_frame frame(demux, "mxfDemuxGetDMTrackInfo");
    if (!frame) return 1;
    if (!frame.check(track_info != nullptr, "mxfDemuxGetDMTrackInfo - Invalid mxfdmux_dm_track_info_tt parameter")) {
        return 1;
    }
    *track_info = mxfdmux_dm_track_info_tt{};
    if (!frame.require_open()) return 1;
    const instance& inst = frame.inst();
    const std::size_t count = inst.dm_tracks.size();
    // With 3 tracks the indexes 0 to 2 pass. With none, each index fails and the message gives the
    // range as 0 .. -1. The index is unsigned, so a negative number from the caller arrives as a
    // huge one and fails too.
    if (!frame.check(track_index < count, "mxfDemuxGetDMTrackInfo - Invalid track index %d, range is 0 .. %d",
                     int(track_index), int(count) - 1)) {
        return 1;
    }
    *track_info = inst.dm_tracks[track_index]->info;
    return 0;
}

// Finds the framework by identifier when one is given, and by position otherwise; the index is
// ignored in the first case. Unlike the track query, it leaves the caller's record untouched until
// the open-file and index checks have passed.
int32_t get_dm_framework_info(mxfdmux_tt demux, mxfdmux_dm_framework_info_tt* framework_info,
                              const uint8_t* framework_id, uint32_t framework_index) {
    export_frame frame(demux, "mxfDemuxGetDMFrameworkInfo");
    if (!frame) return 1;
    if (!frame.check(framework_info != nullptr,
                     "mxfDemuxGetDMFrameworkInfo - Invalid mxfdmux_dm_framework_info_tt parameter")) {
        return 1;
    }
    if (!frame.require_open()) return 1;
    const instance& inst = frame.inst();
    // The file information counts the framework sets of the main file; the
    // list holds those of files with DM segments. An index the count allows
    // may therefore still find nothing, which is told as a missing framework.
    const uint32_t records = inst.file_info.dm_framework_count;
    // The test on framework_id comes first, so a lookup by identifier cannot fail on whatever
    // index was passed along with it.
    if (!framework_id && !frame.check(framework_index < records,
                                      "mxfDemuxGetDMFrameworkInfo - Invalid framework set index %d, range is 0 .. %d",
                                      int(framework_index), int(records) - 1)) {
        return 1;
    }
    *framework_info = mxfdmux_dm_framework_info_tt{};
    const dm_framework_entry* entry = nullptr;
    // If the file information counts 5 frameworks and the list holds 3, index 4 passes the check
    // above but sets no entry here, and the call ends with the not-found message. Without the
    // second bound it would read past the list.
    if (framework_id) {
        entry = find_dm_framework(inst, uid_of(framework_id));
    } else if (framework_index < inst.dm_frameworks.size()) {
        entry = &inst.dm_frameworks[framework_index];
    }
    if (!frame.check(entry != nullptr, "mxfDemuxGetDMFrameworkInfo - DM Framework not found")) return 1;
    const dm_framework_record& record = *entry->record;
    // The fixed 16 matches the room the asserts above give these fields: linked_plugin_id starts
    // at 16 and length follows key 16 bytes later.
    std::memcpy(framework_info->instance_uid, record.instance_uid.bytes, 16);
    std::memcpy(framework_info->linked_plugin_id, record.linked_framework_plugin_id.bytes, 16);
    framework_info->scheme_code = record.dm_scheme_code;
    std::memcpy(framework_info->key, record.key.bytes, 16);
    // This is the same length that mxfDemuxGetDMFrameworkData compares with the buffer size, so a
    // caller can query it first and allocate to fit.
    framework_info->length = record.length;
    return 0;
}

int32_t get_dm_framework_data(mxfdmux_tt demux, const uint8_t* framework_id, uint8_t* framework_buffer,
                              uint64_t buffer_size) {
    export_frame frame(demux, "mxfDemuxGetDMFrameworkData");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return 1;
    instance& inst = frame.inst();
    if (!frame.check(inst.dm_parser != nullptr, "mxfDemuxGetDMFrameworkData - A DM parser is not open")) return 1;
    if (!frame.check(framework_id != nullptr, "mxfDemuxGetDMFrameworkData - Invalid framework_id parameter")) return 1;
    if (!frame.check(framework_buffer != nullptr, "mxfDemuxGetDMFrameworkData - Invalid framework_buffer parameter")) {
        return 1;
    }
    const dm_framework_entry* entry = find_dm_framework(inst, uid_of(framework_id));
    if (!frame.check(entry != nullptr, "mxfDemuxGetDMFrameworkData - DM Framework not found")) return 1;
    const uint64_t length = entry->record->length;
    if (!frame.check(length <= buffer_size, "mxfDemuxGetDMFrameworkData - insufficient buffer size %lld, required %lld",
                     static_cast<long long>(buffer_size), static_cast<long long>(length))) {
        return 1;
    }
    if (!frame.check(read_framework_value(inst, *entry, framework_buffer) == result::ok,
                     "mxfDemuxGetDMFrameworkData - Failed to read framework data.")) {
        return 1;
    }
    return 0;
}

int32_t open_dm_parser_export(mxfdmux_tt demux) {
    export_frame frame(demux, "mxfDemuxOpenDMParser");
    if (!frame || frame.refused_in_callback() || !frame.require_open_with_stop()) return 1;
    instance& inst = frame.inst();
    if (inst.dm_parser) {
        report_error(inst, "mxfDemuxOpenDMParser - The parser is already open.");
        return 0;
    }
    return to_int(open_dm_parser(inst));
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxGetDMTrackInfo(mxfdmux_tt demux, mxfdmux_dm_track_info_tt* track_info,
                                                      uint32_t track_index) {
    // Capturing by reference is fine because guarded runs the body before it returns. An exception
    // from the body gives the caller 1, the same value as a failed check.
    return guarded(1, [&] { return get_dm_track_info(demux, track_info, track_index); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxGetDMFrameworkInfo(mxfdmux_tt demux,
                                                          mxfdmux_dm_framework_info_tt* framework_info,
                                                          const uint8_t* framework_id, uint32_t framework_index) {
    return guarded(1, [&] { return get_dm_framework_info(demux, framework_info, framework_id, framework_index); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxGetDMFrameworkData(mxfdmux_tt demux, const uint8_t* framework_id,
                                                          uint8_t* framework_buffer, uint64_t buffer_size) {
    return guarded(1, [&] { return get_dm_framework_data(demux, framework_id, framework_buffer, buffer_size); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxOpenDMParser(mxfdmux_tt demux) {
    return guarded(1, [&] { return open_dm_parser_export(demux); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxCloseDMParser(mxfdmux_tt demux) {
    return guarded(1, [&] {
        export_frame frame(demux, "mxfDemuxCloseDMParser");
        if (!frame || frame.refused_in_callback()) return 1;
        close_dm_parser(*demux);
        return 0;
    });
}
