// The instance record behind an mxfdmux_tt handle: the caller's callbacks
// and settings, and everything built for the one open file. Every layer of
// the library receives it; it includes no header of a higher layer, only
// forward declarations of the records the instance lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/memory.h"
#include "core/result.h"
#include "vx_demux_mxf.h"

namespace mxf {
struct file_structure;
struct mxf_parser;
struct stream_record;
struct dm_track;
struct dm_framework_record;

// A DM framework set of the clip and the file whose header metadata holds
// it (an index of the instance's file structures).
struct dm_framework_entry {
    dm_framework_record* record;
    uint32_t file_index;
};

// A source package an OP-Atom material package plays from another file:
// its UMID and room for the name of the file that holds it (a wide name,
// when the main file was named by one, is allocated when it is found).
struct external_essence_ref {
    uint8_t package_id[32];
    char file_name[65536];
    owned_array<wchar_t> file_name_w;
};
}  // namespace mxf

struct mxfdmux_instance {
    // The caller's records are byte-packed; keeping the pointer-sized ones
    // first keeps their fields aligned.
    vx_callbacks_t callbacks;  // defaults applied, allocation fields replaced
    mxfdmux_external_io external_io;
    mxfdmux_settings settings;
    bool external_io_used;

    uint32_t file_open;  // 1 from a successful open until close
    uint32_t wide_name;  // the open file was named by a wide string
    std::string file_name;
    std::wstring file_name_w;
    int64_t file_size;

    // One per MXF file of the open clip, the main file first.
    std::vector<mxf::file_structure*> files;  // owned; released by the close sequence
    uint32_t current_file_index;              // the file structure being read
    uint32_t opened_file_count;
    // Streams in stream-number order; owned, released by the close sequence.
    std::vector<mxf::stream_record*> streams;
    uint32_t video_stream_count;
    uint32_t audio_stream_count;
    uint32_t data_stream_count;
    // Main parsers and child parsers alike, in creation order; owned.
    std::vector<mxf::mxf_parser*> parsers;
    bool accept_incomplete_header;  // read an open, incomplete header partition
    std::vector<mxf::owned<mxf::external_essence_ref>> external_refs;
    uint8_t external_refs_located;  // the folder scan for the clip's files has run

    // Descriptive metadata, built at open: one record per track with DM
    // segments, and the DM framework sets of the clip's files in reading
    // order (records of their header metadata). The DM parser reads the
    // framework values; it is not one of the numbered parsers.
    std::vector<mxf::dm_track*> dm_tracks;               // owned; released by the close sequence
    std::vector<mxf::dm_framework_entry> dm_frameworks;  // the entries point into header metadata
    mxf::mxf_parser* dm_parser;                          // owned; released by the close sequence

    // File information (filled when an open completes) and its arrays.
    mxfdmux_file_info file_info;
    mxf::owned_array<uint8_t> file_info_dm_schemes;
    mxf::owned_array<uint8_t> file_info_dm_frameworks;

    // Start timecode of the file's first timecode component; rate 0: none.
    uint64_t start_timecode;
    uint16_t timecode_rate;
    uint8_t timecode_drop_frame;

    uint8_t operational_pattern;  // op_* code
    uint8_t op_needs_reposition;  // refills must position the file first

    // External index file.
    bool index_read;
    bool index_write;
    bool index_loaded;
    bool index_passed_over;  // this open tried the file and goes on without it
    bool index_written;              // this open wrote the index file
    uint64_t index_entries_written;  // the entries of all streams it held then

    // The host's callbacks of this instance now running (messages,
    // put_bytes, info_call): a call of the library made while one runs comes
    // from the callback.
    mutable uint32_t callbacks_running;
    mutable bool reporting_refusal;  // a call refused there is being reported
};

namespace mxf {

using instance = mxfdmux_instance;

// Counts one running callback of the instance for its lifetime.
class host_callback {
public:
    explicit host_callback(const instance& inst) : inst_(inst) { ++inst_.callbacks_running; }
    ~host_callback() { --inst_.callbacks_running; }
    host_callback(const host_callback&) = delete;
    host_callback& operator=(const host_callback&) = delete;

private:
    const instance& inst_;
};

// Messages go to the caller's callbacks with the format and its arguments;
// the library never formats them itself.
template <class... Args>
void report_error(const instance& inst, const char* format, Args... args) {
    const host_callback running(inst);
    inst.callbacks.error_message(inst.callbacks.context, format, args...);
}
template <class... Args>
void report_warning(const instance& inst, const char* format, Args... args) {
    const host_callback running(inst);
    inst.callbacks.warning_message(inst.callbacks.context, format, args...);
}
template <class... Args>
void report_info(const instance& inst, const char* format, Args... args) {
    const host_callback running(inst);
    inst.callbacks.info_message(inst.callbacks.context, format, args...);
}
template <class... Args>
void report_progress(const instance& inst, int32_t percent, const char* format, Args... args) {
    const host_callback running(inst);
    inst.callbacks.progress_message(inst.callbacks.context, percent, format, args...);
}

}  // namespace mxf
