// mxfDemuxPush.
#include "api/export_frame.h"
#include "demux/parser.h"
#include "demux/push.h"

using namespace mxf;

namespace {

int32_t checked_push(mxfdmux_tt demux, uint32_t parser_number) {
    export_frame frame(demux, "mxfDemuxPush");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return -1;
    mxf_parser* parser = frame.find_parser(parser_number);
    if (!parser) return -1;
    return push_parser(frame.inst(), *parser);
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxPush(mxfdmux_tt demux, uint32_t parser_number) {
    return guarded(-1, [&] { return checked_push(demux, parser_number); });
}
