// mxfdemux index: every index entry of each stream, as text or CSV.
#include <algorithm>
#include <cstdio>

#include "../common/code_names.h"
#include "commands.h"
#include "host.h"

namespace mxfdemux {
namespace {

// Most significant byte first: seven zero bytes followed by 0x05 give 5, and a final pair 01 02
// gives 258.
uint64_t big_endian_64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

// An empty `named` selects every stream. Otherwise the given order is kept, so 2 then 0 yields {2,
// 0}. On false, `selected` may already hold the streams accepted before the bad one, so it must
// not be used.
bool select_streams(const std::vector<int32_t>& named, uint32_t stream_count, std::vector<int32_t>& selected) {
    selected.clear();
    if (named.empty()) {
        for (uint32_t i = 0; i < stream_count; ++i) selected.push_back(int32_t(i));
        return true;
    }
    for (int32_t n : named) {
        if (n < 0 || uint32_t(n) >= stream_count) {
            std::fprintf(stderr, "error: stream %ld does not exist (%u streams)\n", long(n), stream_count);
            return false;
        }
        if (std::find(selected.begin(), selected.end(), n) != selected.end()) {
            std::fprintf(stderr, "error: stream %ld is named twice\n", long(n));
            return false;
        }
        selected.push_back(n);
    }
    return true;
}

int run_index(const command_line& o) {
    int status = 0;
    demux_handle handle = open_file(o.global, o.file, o.global.convert_units, status);
    if (!handle) return status;
    mxfdmux_tt demux = handle.get();
    mxfdmux_file_info fi{};
    if (mxfDemuxGetFileInfo(demux, &fi) != 0) return 1;
    std::vector<int32_t> streams;
    if (!select_streams(o.streams, fi.stream_count, streams)) return 1;
    // Output goes by ascending stream number, whatever order the streams were named in.
    std::sort(streams.begin(), streams.end());
    if (o.csv) std::printf("stream,entry,offset,temporal_offset,key_frame_offset,flags\n");
    for (int32_t stream : streams) {
        const uint32_t i = uint32_t(stream);
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(demux, &format, stream) != 0) return 1;
        uint32_t size = format.index_entry_size;
        if (!o.csv) {
            std::printf("stream %u (%s): %u index entries\n", i, name_of(stream_type_names, format.stream_type),
                        format.index_entry_count);
        }
        // The fields read below take 11 bytes: three single bytes and an 8-byte offset. A stream
        // with shorter entries or no table keeps its heading in text mode but lists nothing.
        if (!format.index_entries || size < 11) continue;
        for (uint32_t e = 0; e < format.index_entry_count; ++e) {
            // The step is the size the library reports, which may exceed the 11 bytes read.
            // Widening first keeps the product from wrapping at 32 bits.
            const uint8_t* entry = format.index_entries + std::size_t(e) * size;
            // Both of these bytes are signed: 0xFF prints as -1, not 255.
            int temporal = int8_t(entry[0]);
            int key_frame = int8_t(entry[1]);
            unsigned flags = entry[2];
            unsigned long long offset = big_endian_64(entry + 3);
            if (o.csv) {
                std::printf("%u,%u,%llu,%d,%d,%u\n", i, e, offset, temporal, key_frame, flags);
            } else {
                std::printf("  %8u  offset %12llu  temporal %4d  key frame %4d  flags 0x%02x\n", e, offset, temporal,
                            key_frame, flags);
            }
        }
    }
    return 0;
}

}  // namespace mxfdemux
