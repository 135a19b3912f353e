// Memory while following a growing file: copies an MXF file into a new file
// a piece at a time, as a recorder writes it, while a parser with
// growing_files pushes every stream; reports the heap the library holds
// per edit unit followed (the heap in use after the follow, less what it
// was once the open was done, over the units delivered).
//
//     follow_bench FILE.mxf [PIECE_BYTES]
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vx_demux_mxf.h"

namespace {

uint64_t units_delivered = 0;

uint32_t take(bufstream_tt*, const uint8_t*, uint32_t n) { return n; }
uint32_t chunk(bufstream_tt*) { return 1 << 20; }
uint32_t info(bufstream_tt*, uint32_t, uint32_t id, void* record, uint32_t size) {
    if (id == 0xD1000 && size == 82) {
        uint32_t flags;
        std::memcpy(&flags, static_cast<uint8_t*>(record) + 12, 4);
        if (flags & 0x4) ++units_delivered;
    }
    return 0;
}

// In use in the heap and in blocks mapped on their own (glibc maps large
// blocks, such as a long index, outside the heap).
size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: follow_bench FILE.mxf [PIECE_BYTES]\n");
        return 1;
    }
    const std::size_t piece = argc > 2 ? std::size_t(std::atoll(argv[2])) : 256 * 1024;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string growing = std::string(argv[1]) + ".growing";
    std::ofstream out(growing, std::ios::binary | std::ios::trunc);
    std::size_t written = std::min(all.size(), std::size_t(1) << 20);
    out.write(all.data(), std::streamsize(written));
    out.flush();

    // What the bench holds itself (the file's copy above all) is not the library's.
    const size_t own = heap_in_use();
    mxfdmux_settings settings{};
    settings.growing_files = 1;
    mxfdmux_tt demux = mxfDemuxNew(nullptr, nullptr, &settings);
    if (mxfDemuxOpen(demux, nullptr, growing.c_str()) != 0) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    mxfdmux_file_info file_info{};
    mxfDemuxGetFileInfo(demux, &file_info);
    mxfdmux_parser_settings ps{};
    const uint32_t parser = mxfDemuxNewParser(demux, &ps);
    std::vector<bufstream_tt> sinks(file_info.stream_count);
    for (uint32_t s = 0; s < file_info.stream_count; ++s) {
        sinks[s] = bufstream_tt{};
        sinks[s].put_bytes = take;
        sinks[s].chunk_limit = chunk;
        sinks[s].info_call = info;
        mxfdmux_stream_settings ss{int32_t(s), &sinks[s]};
        mxfDemuxAddStream(demux, parser, &ss);
    }
    const size_t start = heap_in_use();
    uint64_t first_units = 0;
    size_t after_first = 0;
    for (;;) {
        while (mxfDemuxPush(demux, parser) > 0) {
        }
        if (first_units == 0 && units_delivered > 1000) {
            first_units = units_delivered;
            after_first = heap_in_use();
        }
        if (written >= all.size()) break;
        const std::size_t n = std::min(piece, all.size() - written);
        out.write(all.data() + written, std::streamsize(n));
        out.flush();
        written += n;
        mxfDemuxUpdateFilesize(demux, parser, 0);
    }
    const size_t end = heap_in_use();
    std::printf("units %llu, library heap after open %zu, at unit %llu %zu, at end %zu bytes\n",
                (unsigned long long)units_delivered, start - own, (unsigned long long)first_units,
                after_first - own, end - own);
    if (units_delivered > first_units) {
        std::printf("bytes per unit followed: %.1f (from unit %llu on)\n",
                    double(end - after_first) / double(units_delivered - first_units),
                    (unsigned long long)first_units);
    }
    mxfDemuxFree(demux);
    std::remove(growing.c_str());
    return 0;
}
