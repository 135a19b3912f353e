// mxfDemuxNewParser, mxfDemuxFreeParser, mxfDemuxAddStream and
// mxfDemuxRemoveStream.
#include "api/export_frame.h"
#include "demux/parser.h"
#include "index/index_build.h"

using namespace mxf;

namespace {

// The stream number check shared by AddStream and RemoveStream; `message`
// names the export and takes the last valid number.
bool check_stream_number(const export_frame& frame, int32_t stream_number, const char* message) {
    // The limit is the current number of streams of the open instance, read anew at each call.
    const instance& inst = frame.inst();
    // The sign is tested before the cast, so only non-negative values are compared as std::size_t.
    // With 3 streams 0 to 2 pass; with none every number is refused and the message gets -1 as its
    // upper bound.
    bool valid = stream_number >= 0 && std::size_t(stream_number) < inst.streams.size();
    return frame.check(valid, message, long(inst.streams.size()) - 1);
}

// Frees the parser whenever the scope is left with `parser` still set, which covers early returns
// and exceptions alike. Setting the pointer to null ends that duty.
struct parser_until_handed_out {
    instance& inst;
    mxf_parser* parser;
    ~parser_until_handed_out() {
        if (parser) free_parser(inst, parser);
    }
};

uint32_t new_parser(mxfdmux_tt demux, const mxfdmux_parser_settings* settings) {
    export_frame frame(demux, "mxfDemuxNewParser");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return 0;
    if (!frame.check(settings != nullptr, "mxfDemuxNewParser - Invalid mxfdmux_parser_settings parameter")) return 0;
    instance& inst = frame.inst();
    // Every parser of an open is made here, and the engine reads whole
    // indexes: those the open left to their first use are built first.
    if (failed(build_deferred_indexes(inst))) return 0;
    mxf_parser* parser = new_parser_record(inst);
    if (!parser) {
        report_error(inst, "mxfDemuxNewParser - Couldn't create parser");
        return 0;
    }
    // The listed record is freed again unless the call hands its number out.
    parser_until_handed_out pending{inst, parser};
    if (init_parser(inst, *parser, *settings) != result::ok) {
        report_error(inst, "mxfDemuxNewParser - Failed to initialize parser");
        return 0;
    }
    pending.parser = nullptr;
    return parser->parser_number;
}

void free_parser_export(mxfdmux_tt demux, uint32_t parser_number) {
    export_frame frame(demux, "mxfDemuxFreeParser");
    if (!frame || frame.refused_in_callback() || !frame.inst().file_open) return;
    if (!frame.check(int32_t(parser_number) >= 1, "mxfDemuxFreeParser - Invalid parser number")) return;
    free_parser(frame.inst(), find_parser_by_number(frame.inst(), parser_number));
}

int32_t add_stream(mxfdmux_tt demux, uint32_t parser_number, const mxfdmux_stream_settings* settings) {
    export_frame frame(demux, "mxfDemuxAddStream");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return 1;
    if (!frame.check(settings != nullptr, "mxfDemuxAddStream - Invalid mxfdmux_stream_settings parameter")) return 1;
    if (!frame.check(settings->bufstream != nullptr, "mxfDemuxAddStream - Invalid info bufstream field")) return 1;
    if (!check_stream_number(frame, settings->stream_number,
                             "mxfDemuxAddStream - Invalid stream number, range is 0 .. %ld")) {
        return 1;
    }
    mxf_parser* parser = frame.find_parser(parser_number);
    if (!parser) return 1;
    return to_int(attach_stream(frame.inst(), *parser, settings->stream_number, settings->bufstream));
}

int32_t remove_stream(mxfdmux_tt demux, uint32_t parser_number, const mxfdmux_stream_settings* settings) {
    export_frame frame(demux, "mxfDemuxRemoveStream");
    if (!frame || frame.refused_in_callback() || !frame.require_open()) return 1;
    if (!frame.check(settings != nullptr, "mxfDemuxRemoveStream - Invalid mxfdmux_stream_settings parameter")) return 1;
    if (!check_stream_number(frame, settings->stream_number,
                             "mxfDemuxRemoveStream - Invalid stream number, range is 0 .. %ld")) {
        return 1;
    }
    mxf_parser* parser = frame.find_parser(parser_number);
    if (!parser) return 1;
    return to_int(detach_stream(frame.inst(), *parser, settings->stream_number));
}

}  // namespace

extern "C" MXFDMUX_API uint32_t mxfDemuxNewParser(mxfdmux_tt demux, const mxfdmux_parser_settings* settings) {
    // The fallback is the same 0 that new_parser gives for its own failures, typed like the
    // lambda's result.
    return guarded(demux, "mxfDemuxNewParser - Couldn't create parser", uint32_t(0),
                   [&] { return new_parser(demux, settings); });
}

extern "C" MXFDMUX_API void mxfDemuxFreeParser(mxfdmux_tt demux, uint32_t parser_number) {
    guarded([&] { free_parser_export(demux, parser_number); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxAddStream(mxfdmux_tt demux, uint32_t parser_number,
                                                 const mxfdmux_stream_settings* settings) {
    return guarded(1, [&] { return add_stream(demux, parser_number, settings); });
}

extern "C" MXFDMUX_API int32_t mxfDemuxRemoveStream(mxfdmux_tt demux, uint32_t parser_number,
                                                    const mxfdmux_stream_settings* settings) {
    return guarded(1, [&] { return remove_stream(demux, parser_number, settings); });
}
