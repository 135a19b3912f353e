// mxfDemuxSeek and mxfDemuxSetPositions.
#include "api/export_frame.h"
#include "demux/parser.h"

using namespace mxf;

namespace {

int32_t seek_parser(mxfdmux_tt demux, uint32_t parser_number, int64_t) {
    export_frame frame(demux, "mxfDemuxSeek");
    if (!frame || !frame.require_open()) return 1;
    if (!frame.find_parser(parser_number)) return 1;
    return 1;
}

int32_t set_parser_positions(mxfdmux_tt demux, uint32_t parser_number, mxfdmux_seek_info*) {
    export_frame frame(demux, "mxfDemuxSetPositions");
    if (!frame || !frame.require_open()) return 1;
    if (!frame.find_parser(parser_number)) return 1;
    return 1;
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxSeek(mxfdmux_tt demux, uint32_t parser_number, int64_t position) {
    return guarded(1, [&] { return seek_parser(demux, parser_number, position); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxSetPositions(mxfdmux_tt demux, uint32_t parser_number,
                                                    mxfdmux_seek_info* seek_info) {
    return guarded(1, [&] { return set_parser_positions(demux, parser_number, seek_info); });
}
