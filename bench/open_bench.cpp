// Time to open an indexed file and the same file with its index table
// segments turned into fill (so that the library indexes it by scanning),
// for a short and a long file; and the index memory per edit unit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/instance.h"
#include "index/stream_index.h"
#include "streams/stream_record.h"
#include "vx_demux_mxf.h"

namespace {

std::string inputs_folder() {
    const char* env = std::getenv("VX_BENCH_INPUTS");
    return env ? env : "bench/inputs";
}

// Copies `from` to `to` with every index table segment key replaced by a
// fill key of the same size, so that every offset stays where it was.
bool write_unindexed_copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const unsigned char segment[16] = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x53, 0x01, 0x01,
                                              0x0d, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00};
    static const unsigned char fill[16] = {0x06, 0x0e, 0x2b, 0x34, 0x01, 0x01, 0x01, 0x02,
                                           0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00};
    std::size_t pos = 0;
    while (pos + 17 <= data.size()) {
        const unsigned char* key = &data[pos];
        if (std::memcmp(key, "\x06\x0e\x2b\x34", 4) != 0) break;
        if (std::memcmp(key, segment, 16) == 0) std::memcpy(&data[pos], fill, 16);
        std::size_t p = pos + 16;
        uint64_t length = data[p];
        if (length & 0x80) {
            unsigned n = length & 0x7f;
            length = 0;
            for (unsigned i = 1; i <= n && p + i < data.size(); ++i) length = length << 8 | data[p + i];
            p += 1 + n;
        } else {
            p += 1;
        }
        pos = p + length;
    }
    std::ofstream out(to, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return bool(out);
}

void open_and_close(benchmark::State& state, const std::string& path) {
    mxfdmux_settings settings{};
    mxfdmux_tt demux = mxfDemuxNew(nullptr, nullptr, &settings);
    int64_t units = 0;
    double index_bytes = 0;
    for (auto _ : state) {
        if (mxfDemuxOpen(demux, nullptr, path.c_str()) != 0) {
            state.SkipWithError(("cannot open " + path).c_str());
            break;
        }
        state.PauseTiming();
        units = 0;
        index_bytes = 0;
        for (const mxf::stream_record* s : demux->streams) {
            units += int64_t(s->index.entries.size());
            index_bytes += double(s->index.entries.capacity() * sizeof(mxf::index_entry)) +
                           double(s->index.compact_capacity) * mxf::compact_entry_size;
        }
        state.ResumeTiming();
        mxfDemuxClose(demux);
    }
    mxfDemuxFree(demux);
    state.counters["index_units"] = double(units);
    state.counters["index_bytes_per_unit"] = units ? index_bytes / double(units) : 0;
}

void register_file(const std::string& name) {
    std::string indexed = inputs_folder() + "/" + name + ".mxf";
    std::string unindexed = inputs_folder() + "/" + name + ".noindex.mxf";
    if (!std::ifstream(indexed)) {
        std::fprintf(stderr, "missing %s: run bench/make_inputs.sh %s\n", indexed.c_str(), inputs_folder().c_str());
        return;
    }
    if (!std::ifstream(unindexed) && !write_unindexed_copy(indexed, unindexed)) return;
    benchmark::RegisterBenchmark(("open/" + name + "/index_tables").c_str(),
                                 [indexed](benchmark::State& s) { open_and_close(s, indexed); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("open/" + name + "/scanning").c_str(),
                                 [unindexed](benchmark::State& s) { open_and_close(s, unindexed); })
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_file("short");
    register_file("long");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
