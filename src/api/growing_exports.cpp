// mxfDemuxUpdateFilesize, mxfDemuxSleepParser and mxfDemuxWakeParser.
#include "api/export_frame.h"
#include "demux/growing.h"
#include "demux/parser.h"

using namespace mxf;

namespace {

int32_t update_filesize(mxfdmux_tt demux, uint32_t parser_number, uint64_t new_size) {
    export_frame frame(demux, "mxfDemuxUpdateFilesize");
    if (!frame || frame.refused_in_callback()) return 1;
    instance& inst = frame.inst();
    // With growing files a size may come before the file can be opened.
    if (!inst.file_open && !inst.settings.growing_files) {
        frame.require_open();
        return 1;
    }
    if (!frame.check(!(inst.external_io_used && new_size == 0), "mxfDemuxUpdateFilesize - Invalid 0 file size")) {
        return 1;
    }
    if (!inst.file_open && inst.external_io_used) {
        // The size the next open takes for the file.
        inst.external_io.file_size = new_size;
        return 0;
    }
    mxf_parser* parser = frame.find_parser(parser_number);
    if (!parser) return 1;
    return to_int(update_file_size(inst, *parser, new_size));
}

int32_t sleep_parser_export(mxfdmux_tt demux, uint32_t parser_number) {
    export_frame frame(demux, "mxfDemuxSleepParser");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return 1;
    mxf_parser* parser = frame.find_parser(parser_number);
    if (!parser) return 1;
    sleep_parser(frame.inst(), *parser);
    return 0;
}

int32_t wake_parser_export(mxfdmux_tt demux, uint32_t parser_number) {
    export_frame frame(demux, "mxfDemuxWakeParser");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return 1;
    mxf_parser* parser = frame.find_parser(parser_number);
    if (!parser) return 1;
    return to_int(wake_parser(frame.inst(), *parser));
}

}  // namespace

extern "C" MXFDMUX_API int32_t mxfDemuxUpdateFilesize(mxfdmux_tt demux, uint32_t parser_number, uint64_t new_size) {
    return guarded(1, [&] { return update_filesize(demux, parser_number, new_size); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxSleepParser(mxfdmux_tt demux, uint32_t parser_number) {
    return guarded(1, [&] { return sleep_parser_export(demux, parser_number); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxWakeParser(mxfdmux_tt demux, uint32_t parser_number) {
    return guarded(1, [&] { return wake_parser_export(demux, parser_number); });
}
