// Time to open an indexed file and the same file with its index table
// segments turned into fill (so that the library indexes it by scanning),
// for a short and a long file; and the index memory per edit unit.
//
// The opens of large files: by scanning a file without index tables, set
// against reading the file in 1 MiB reads (read/NAME); through the index
// tables of a file of an hour; and of each through its external index file
// (index_mode 2), which the open with index_mode 1 writes first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/instance.h"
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

// With `with_parser`, a parser is made after the open: the indexes whose
// entries the open left to their first use are built whole.
void open_and_close(benchmark::State& state, const std::string& path, uint8_t index_mode = 0,
                    bool with_parser = false) {
    mxfdmux_settings settings{};
    settings.index_mode = index_mode;
    mxfdmux_tt demux = mxfDemuxNew(nullptr, nullptr, &settings);
    int64_t units = 0;
    double index_bytes = 0;
    bool externally_loaded = false;
    for (auto _ : state) {
        if (mxfDemuxOpen(demux, nullptr, path.c_str()) != 0) {
            state.SkipWithError(("cannot open " + path).c_str());
            break;
        }
        if (with_parser) {
            mxfdmux_parser_settings parser{};
            if (mxfDemuxNewParser(demux, &parser) == 0) {
                state.SkipWithError(("no parser for " + path).c_str());
                break;
            }
        }
        state.PauseTiming();
        units = 0;
        index_bytes = 0;
        externally_loaded = false;
        for (const mxf::stream_record* s : demux->streams) {
            units += int64_t(s->index.deferred ? s->index.deferred_count : s->index.entries.size());
            index_bytes += double(s->index.entries.capacity() * sizeof(mxf::index_entry)) +
                           double(s->index.pos_table.capacity() * sizeof(mxf::pos_table_entry)) +
                           double(s->index.compact_capacity) * mxf::compact_entry_size;
            externally_loaded = externally_loaded || s->index.externally_loaded;
        }
        state.ResumeTiming();
        mxfDemuxClose(demux);
    }
    mxfDemuxFree(demux);
    state.counters["index_units"] = double(units);
    state.counters["index_bytes_per_unit"] = units ? index_bytes / double(units) : 0;
    if (index_mode == 2) state.counters["index_file_loaded"] = externally_loaded ? 1 : 0;
}

// The file read from start to end in 1 MiB reads: what an open that reads
// the whole file compares with.
void sequential_read(benchmark::State& state, const std::string& path) {
    std::vector<char> buffer(1 << 20);
    int64_t bytes = 0;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            state.SkipWithError(("cannot open " + path).c_str());
            return;
        }
        while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) bytes += in.gcount();
    }
    state.SetBytesProcessed(bytes);
}

// The external index file the open with index_mode 1 writes for `path`
// (none until external index files are written); an old one is removed
// first, so that the file measured is the one this open wrote.
bool write_external_index(const std::string& path, const std::string& index_file) {
    std::error_code ignored;
    std::filesystem::remove(index_file, ignored);
    mxfdmux_settings settings{};
    settings.index_mode = 1;
    mxfdmux_tt demux = mxfDemuxNew(nullptr, nullptr, &settings);
    const bool opened = mxfDemuxOpen(demux, nullptr, path.c_str()) == 0;
    if (opened) mxfDemuxClose(demux);
    mxfDemuxFree(demux);
    return opened && std::filesystem::exists(index_file, ignored);
}

void register_external_index(const std::string& name, const std::string& path) {
    const std::string index_file = path + ".idx";
    const bool written = write_external_index(path, index_file);
    const std::string skipped = "skipped: the open with index_mode 1 wrote no " + index_file;
    if (!written) std::fprintf(stderr, "open/%s/external_index %s\n", name.c_str(), skipped.c_str());
    benchmark::RegisterBenchmark(("open/" + name + "/external_index").c_str(), [path, written,
                                                                                skipped](benchmark::State& s) {
        if (!written) {
            s.SkipWithError(skipped.c_str());
            return;
        }
        open_and_close(s, path, 2);
    })->Unit(benchmark::kMillisecond);
}

void register_file(const std::string& name) {
    std::string indexed = inputs_folder() + "/" + name + ".mxf";
    std::string unindexed = inputs_folder() + "/" + name + ".noindex.mxf";
    if (!std::ifstream(indexed)) {
        std::fprintf(stderr, "missing %s: run bench/make_inputs.sh %s\n", indexed.c_str(), inputs_folder().c_str());
        return;
    }
    if (!std::ifstream(unindexed) && !write_unindexed_copy(indexed, unindexed)) return;
    benchmark::RegisterBenchmark(("open/" + name + "/index_tables").c_str(), [indexed](benchmark::State& s) {
        open_and_close(s, indexed);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("open/" + name + "/scanning").c_str(), [unindexed](benchmark::State& s) {
        open_and_close(s, unindexed);
    })->Unit(benchmark::kMillisecond);
}

// A large file: `name` opened through its index tables, or, with
// `scanning`, its unindexed copy opened by scanning next to reading it; and
// the same open through its external index file.
void register_large_file(const std::string& name, bool scanning) {
    std::string indexed = inputs_folder() + "/" + name + ".mxf";
    if (!std::ifstream(indexed)) {
        std::fprintf(stderr, "missing %s: run bench/make_inputs.sh %s\n", indexed.c_str(), inputs_folder().c_str());
        return;
    }
    std::string path = indexed;
    if (scanning) {
        path = inputs_folder() + "/" + name + ".noindex.mxf";
        if (!std::ifstream(path) && !write_unindexed_copy(indexed, path)) return;
        benchmark::RegisterBenchmark(("read/" + name).c_str(),
                                     [path](benchmark::State& s) { sequential_read(s, path); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    const std::string label = "open/" + name + (scanning ? "/scanning" : "/index_tables");
    benchmark::RegisterBenchmark(label.c_str(), [path](benchmark::State& s) { open_and_close(s, path); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (!scanning) {
        benchmark::RegisterBenchmark((label + "_and_parser").c_str(),
                                     [path](benchmark::State& s) { open_and_close(s, path, 0, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    register_external_index(name, path);
}

}  // namespace

int main(int argc, char** argv) {
    register_file("short");
    register_file("long");
    // About 715 MB of SD pictures of 12 KB on average, and 826 MB of HD
    // pictures of 250 KB: small units and large, without index tables.
    register_large_file("sd_half_hour", true);
    register_large_file("large_units", true);
    // An hour of SD (90,000 edit units) through its index tables.
    register_large_file("small_units", false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
