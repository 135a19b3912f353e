// mxfDemuxGetFileInfo, mxfDemuxGetStreamInfo, mxfDemuxGetStreamFormat and
// mxfDemuxGetStartTimecode.
#include "api/export_frame.h"
#include "platform/platform.h"
#include "index/index_build.h"
#include "streams/stream_info.h"
#include "streams/stream_record.h"
#include "streams/stream_timing.h"

using namespace mxf;

namespace {

// The checks the two stream exports share, in their order: the caller's
// record, an open file, the stream number. Null after the failing check's
// message.
stream_record* checked_stream(const export_frame& frame, const void* record, const char* record_message, int32_t number,
                              const char* range_message) {
    if (!frame.check(record != nullptr, record_message)) return nullptr;
    if (!frame.require_open()) return nullptr;
    // The count comes from file_info, which is filled when an open completes, and not from the
    // vector. It must not exceed streams.size(), or the index below would run past the end.
    int32_t count = int32_t(frame.inst().file_info.stream_count);
    // With three streams the numbers 0 to 2 pass, and 3 is reported with the range 0 .. 2. With no
    // streams every number fails.
    if (!frame.check(number >= 0 && number < count, range_message, number, count - 1)) return nullptr;
    // The vector is kept in stream-number order, so the number serves directly as the index.
    return frame.inst().streams[std::size_t(number)];
}

// Brings the changeable fields of the instance's file_info up to date, then copies the whole
// record to the caller. The other fields are as the open left them.
int32_t get_file_info(mxfdmux_tt demux, mxfdmux_file_info* file_info_struct) {
    export_frame frame(demux, "mxfDemuxGetFileInfo");
    if (!frame) return 1;
    if (!frame.check(file_info_struct != nullptr, "mxfDemuxGetFileInfo - Invalid file_info_struct parameter")) return 1;
    if (!frame.require_open()) return 1;
    instance& inst = frame.inst();
    // Both values can change after the open while indexing goes on, so they are worked out again
    // on each call. The scanning flag has to be set first, since the size query below depends on
    // it.
    inst.file_info.scanning = any_stream_scanning(inst) ? 1 : 0;
    inst.file_info.duration = smallest_duration(inst);
    // While streams are still indexed by scanning, the file may grow: learn
    // its current size (a failure leaves the size as it was).
    if (inst.file_info.scanning && !inst.external_io_used) {
        // The size goes to inst.file_size and not into the record being returned. With external
        // I/O the platform is not asked, because there the caller reports sizes through
        // mxfDemuxUpdateFilesize.
        int64_t size = 0;
        // store_name fills only the string that matches the width of the name, so the flag has to
        // select the same one here.
        bool ok = inst.wide_name ? platform::file_size(inst.file_name_w.c_str(), size)
                                 : platform::file_size(inst.file_name.c_str(), size);
        if (ok) inst.file_size = size;
    }
    *file_info_struct = inst.file_info;
    return 0;
}

// Hands out the stored info as it stands. Unlike get_stream_format, it refreshes neither index nor
// durations first.
int32_t get_stream_info(mxfdmux_tt demux, mxfdmux_stream_info* stream_info_struct, int32_t stream_number) {
    export_frame frame(demux, "mxfDemuxGetStreamInfo");
    if (!frame) return 1;
    const stream_record* stream =
        checked_stream(frame, stream_info_struct, "mxfDemuxGetStreamInfo - Invalid stream_info_struct parameter",
                       stream_number, "mxfDemuxGetStreamInfo - Invalid stream number %d, range is 0 .. %d");
    if (!stream) return 1;
    *stream_info_struct = stream->info;
    return 0;
}

int32_t get_stream_format(mxfdmux_tt demux, mxfdmux_stream_format_tt* format, int32_t stream_number) {
    export_frame frame(demux, "mxfDemuxGetStreamFormat");
    if (!frame) return 1;
    stream_record* found =
        checked_stream(frame, format, "mxfDemuxGetStreamFormat - Invalid mxfdmux_stream_format_tt parameter",
                       stream_number, "mxfDemuxGetStreamFormat - Invalid stream number %d, range is 0 .. %d");
    if (!found) return 1;
    stream_record& stream = *found;
    // From a callback the index stays as the running call uses it.
    if (!frame.in_callback()) refresh_index_before_format(frame.inst(), stream);
    update_durations(stream);
    *format = stream.format;
    return 0;
}

// Converts frame count 0 to a timecode, which makes the answer the timecode at the start of the
// file.
int32_t get_start_timecode(mxfdmux_tt demux, vx_time_code_t* time_code) {
    export_frame frame(demux, "mxfDemuxGetStartTimecode");
    if (!frame) return 1;
    if (!frame.check(time_code != nullptr, "mxfDemuxGetStartTimecode - Invalid vx_time_code_t parameter")) return 1;
    if (!frame.require_open()) return 1;
    instance& inst = frame.inst();
    // The rate code is taken from the first stream. A file without streams passes 0, which avoids
    // indexing an empty vector.
    uint8_t code = inst.streams.empty() ? 0 : inst.streams[0]->format.frame_rate_code;
    return to_int(timecode_from_count(inst, *time_code, code, 0));
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxGetFileInfo(mxfdmux_tt demux, mxfdmux_file_info* file_info_struct) {
    return guarded(1, [&] { return get_file_info(demux, file_info_struct); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxGetStreamInfo(mxfdmux_tt demux, mxfdmux_stream_info* stream_info_struct,
                                                     int32_t stream_number) {
    return guarded(1, [&] { return get_stream_info(demux, stream_info_struct, stream_number); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxGetStreamFormat(mxfdmux_tt demux, mxfdmux_stream_format_tt* format,
                                                       int32_t stream_number) {
    return guarded(1, [&] { return get_stream_format(demux, format, stream_number); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxGetStartTimecode(mxfdmux_tt demux, vx_time_code_t* time_code) {
    return guarded(1, [&] { return get_start_timecode(demux, time_code); });
}
