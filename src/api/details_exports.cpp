// mxfDemuxGetStreamDetails and mxfDemuxGetIdentification: description read
// from the header metadata for hosts to show.
#include "api/export_frame.h"
#include "streams/stream_details.h"
#include "streams/stream_record.h"

using namespace mxf;

namespace {

int32_t get_stream_details(mxfdmux_tt demux, mxfdmux_stream_details* details, int32_t stream_number) {
    export_frame frame(demux, "mxfDemuxGetStreamDetails");
    if (!frame) return 1;
    if (!frame.check(details != nullptr, "mxfDemuxGetStreamDetails - Invalid mxfdmux_stream_details parameter")) {
        return 1;
    }
    if (!frame.require_open()) return 1;
    const instance& inst = frame.inst();
    const int32_t count = int32_t(inst.file_info.stream_count);
    if (!frame.check(stream_number >= 0 && stream_number < count,
                     "mxfDemuxGetStreamDetails - Invalid stream number %d, range is 0 .. %d", stream_number,
                     count - 1)) {
        return 1;
    }
    *details = stream_details(*inst.streams[std::size_t(stream_number)]);
    return 0;
}

int32_t get_identification(mxfdmux_tt demux, mxfdmux_identification* identification) {
    export_frame frame(demux, "mxfDemuxGetIdentification");
    if (!frame) return 1;
    if (!frame.check(identification != nullptr,
                     "mxfDemuxGetIdentification - Invalid mxfdmux_identification parameter")) {
        return 1;
    }
    if (!frame.require_open()) return 1;
    const instance& inst = frame.inst();
    *identification =
        inst.files.empty() || !inst.files.front() ? mxfdmux_identification{} : file_identification(*inst.files.front());
    return 0;
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxGetStreamDetails(mxfdmux_tt demux, mxfdmux_stream_details* details,
                                                        int32_t stream_number) {
    return guarded(1, [&] { return get_stream_details(demux, details, stream_number); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxGetIdentification(mxfdmux_tt demux, mxfdmux_identification* identification) {
    return guarded(1, [&] { return get_identification(demux, identification); });
}
