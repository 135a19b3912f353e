// libFuzzer target: every input is an external index file, read beside a
// fixed small MXF file (a picture and a sound stream, frame-wrapped, no
// index table segments). The file is opened with the input as its index
// file: through the library's own file access in index_mode 2 (read only)
// and 1 (read, and written again when it cannot be used), with each
// index_version_policy, and as a growing file's index; each open that
// succeeds pushes every stream to the end, seeks by unit, time and offset
// and pulls a stream through the pull handler. The same runs through the
// demux_host sweep over external I/O. Every run of calls is bounded.
//
// Set VX_FUZZ_WRITE_FIXED=PATH to write the fixed MXF file to PATH and exit
// (its own index file, written by `mxfdemux --index-mode 1`, is the best
// starting input).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demux_host.h"
#include "mxf_writer.h"
#include "streams/mxf_file_builder.h"
#include "vx_demux_mxf.h"

namespace {

using namespace mxf::test;
namespace fb = file_builder;

bytes fixed_file() {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, 12);
    layout.element_size = 200;
    return fb::build(layout);
}

struct fixture {
    bytes mxf = fixed_file();
    std::string mxf_name;
    std::string index_name;
    fixture() {
        const std::string base = "/tmp/vx_index_fuzzer_" + std::to_string(::getpid());
        mxf_name = base + ".mxf";
        index_name = base + ".idx";
        write(mxf_name, mxf);
    }
    ~fixture() {
        std::remove(mxf_name.c_str());
        std::remove(index_name.c_str());
    }
    static void write(const std::string& name, const bytes& content) {
        std::FILE* f = std::fopen(name.c_str(), "wb");
        if (!f) std::abort();
        if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
};

fixture& the_fixture() {
    static fixture f;
    return f;
}

uint32_t take(bufstream_tt*, const uint8_t*, uint32_t n) { return n; }
uint32_t small_chunks(bufstream_tt*) { return 64; }
uint32_t pull_mode(bufstream_tt*) { return 0; }
uint32_t ignore_info(bufstream_tt*, uint32_t, uint32_t, void*, uint32_t) { return 0; }

bufstream_tt sink(bool pull) {
    bufstream_tt bs{};
    bs.put_bytes = take;
    bs.chunk_limit = pull ? pull_mode : small_chunks;
    bs.info_call = ignore_info;
    return bs;
}

void push_some(mxfdmux_tt demux, uint32_t parser, int limit) {
    for (int i = 0; i < limit && mxfDemuxPush(demux, parser) > 0; ++i) {
    }
}

// One open of the fixed file with the input as its index file, and the
// engine's calls on what it gives.
void open_and_read(const mxfdmux_settings& settings) {
    fixture& f = the_fixture();
    mxfdmux_tt demux = mxfDemuxNew(nullptr, nullptr, &settings);
    if (!demux) return;
    if (mxfDemuxOpen(demux, nullptr, f.mxf_name.c_str()) == 0) {
        mxfdmux_file_info info{};
        mxfDemuxGetFileInfo(demux, &info);
        std::vector<bufstream_tt> pushed(info.stream_count, sink(false));
        mxfdmux_parser_settings ps{};
        const uint32_t parser = mxfDemuxNewParser(demux, &ps);
        for (uint32_t s = 0; s < info.stream_count; ++s) {
            mxfdmux_stream_format_tt format{};
            mxfDemuxGetStreamFormat(demux, &format, int32_t(s));
            mxfdmux_stream_settings ss{int32_t(s), &pushed[s]};
            mxfDemuxAddStream(demux, parser, &ss);
        }
        push_some(demux, parser, 4000);
        auto seek = [](int64_t at, uint32_t flags, bool next_key) {
            mxfdmux_seek_info info{};
            info.start_pos = at;
            info.seek_flags = flags;
            info.next_key_frame = next_key ? 1 : 0;
            return info;
        };
        mxfdmux_seek_info seeks[] = {
            seek(6, MXFDMUX_SEEK_UNITS, false),  seek(6, MXFDMUX_SEEK_UNITS, true),
            seek(27000000 / 5, MXFDMUX_SEEK_TIME, false), seek(1000, MXFDMUX_SEEK_BYTES, false),
            seek(1000000, MXFDMUX_SEEK_UNITS, false),
        };
        for (mxfdmux_seek_info& s : seeks) {
            mxfDemuxSetPositions(demux, parser, &s);
            push_some(demux, parser, 200);
        }
        // Each stream through the pull handler, on a parser of its own.
        for (uint32_t s = 0; s < info.stream_count; ++s) {
            bufstream_tt pulled = sink(true);
            const uint32_t own = mxfDemuxNewParser(demux, &ps);
            mxfdmux_stream_settings ss{int32_t(s), &pulled};
            if (mxfDemuxAddStream(demux, own, &ss) != 0) continue;
            for (int i = 0; i < 200; ++i) {
                uint8_t record[82] = {};
                if (pulled.info_call(&pulled, 0, 0xD1000, record, sizeof record) != 0 || record[73]) break;
            }
            mxfdmux_seek_info again{};
            again.start_pos = 3;
            again.seek_flags = MXFDMUX_SEEK_UNITS;
            mxfDemuxSetPositions(demux, own, &again);
            uint8_t record[82] = {};
            pulled.info_call(&pulled, 0, 0xD1000, record, sizeof record);
            mxfDemuxFreeParser(demux, own);
        }
    }
    mxfDemuxClose(demux);
    mxfDemuxFree(demux);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* out = std::getenv("VX_FUZZ_WRITE_FIXED")) {
        fixture::write(out, fixed_file());
        std::exit(0);
    }
    the_fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fixture& f = the_fixture();
    const bytes input(data, data + size);
    mxfdmux_settings settings{};
    settings.index_file_name = f.index_name.c_str();
    for (uint8_t mode : {2, 1}) {
        for (uint8_t policy : {0, 1, 2}) {
            // index_mode 1 may write the file again: each open reads the input.
            fixture::write(f.index_name, input);
            settings.index_mode = mode;
            settings.index_version_policy = policy;
            open_and_read(settings);
        }
    }
    // A growing file's index, read as a recorder's chunked file may be.
    fixture::write(f.index_name, input);
    settings.index_mode = 2;
    settings.index_version_policy = 0;
    settings.growing_files = 1;
    open_and_read(settings);
    // The sweep serves the MXF file through external I/O.
    settings.growing_files = 0;
    fixture::write(f.index_name, input);
    const demux_host::sweep_outcome out = demux_host::sweep(f.mxf.data(), f.mxf.size(), settings);
    if (out.faults != 0) {
        std::fprintf(stderr, "delivery protocol fault: %s\n", out.first_fault.c_str());
        std::abort();
    }
    return 0;
}
