// mxfDemuxSeek and mxfDemuxSetPositions.
#include "api/export_frame.h"
#include "demux/parser.h"
#include "demux/seek.h"

using namespace mxf;

namespace {

int32_t seek_by_offset(mxfdmux_tt demux, uint32_t parser_number, int64_t position) {
    export_frame frame(demux, "mxfDemuxSeek");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return 1;
    mxf_parser* parser = frame.find_parser(parser_number);
    if (!parser) return 1;
    mxfdmux_seek_info seek{};
    seek.start_pos = position;
    seek.seek_flags = MXFDMUX_SEEK_BYTES;
    return seek_parser(frame.inst(), *parser, seek);
}

int32_t set_parser_positions(mxfdmux_tt demux, uint32_t parser_number, mxfdmux_seek_info* seek_info) {
    export_frame frame(demux, "mxfDemuxSetPositions");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return 1;
    if (!frame.check(seek_info != nullptr, "mxfDemuxSetPositions - Invalid mxfdmux_seek_info parameter")) return 1;
    mxf_parser* parser = frame.find_parser(parser_number);
    if (!parser) return 1;
    return seek_parser(frame.inst(), *parser, *seek_info);
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxSeek(mxfdmux_tt demux, uint32_t parser_number, int64_t position) {
    return guarded(1, [&] { return seek_by_offset(demux, parser_number, position); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxSetPositions(mxfdmux_tt demux, uint32_t parser_number,
                                                    mxfdmux_seek_info* seek_info) {
    return guarded(1, [&] { return set_parser_positions(demux, parser_number, seek_info); });
}
