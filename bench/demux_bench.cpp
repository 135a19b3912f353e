// Demultiplexing speed against plain reading, on a file of large units and
// a file of small units (see make_inputs.sh), in one process with a warm
// cache:
//   read/FILE   the file read sequentially with 1 MiB read calls;
//   push/FILE   every stream attached to one parser and pushed to the end
//               into bufstreams that take and discard the bytes;
//   pull/FILE   every stream on a parser of its own, its units asked for
//               through the library's pull-mode handler;
//   pull_mapped/FILE
//               pull/FILE with map_pulled_files: pieces straight from a
//               read-only mapping of the file;
//   push_reading/FILE, pull_reading/FILE, pull_mapped_reading/FILE
//               the same with a host that reads every piece it is given
//               (a byte of each 64), as a decoder would;
//   seek/FILE   random seeks by unit number on the picture stream, each
//               followed by the delivery of one unit: median and 90th
//               percentile over the seeks.
// Each benchmark reports the process's peak resident size so far. Public
// header only: the benchmark is a host like any other.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vx_demux_mxf.h"

namespace {

constexpr std::size_t read_size = 1u << 20;
constexpr uint32_t unit_information = 0xD1000;
constexpr uint32_t unit_information_size = 82;
constexpr std::size_t end_of_stream_at = 73;
constexpr std::size_t piece_size_at = 8;
constexpr std::size_t flags_at = 12;
constexpr uint32_t completes_unit = 0x4;

std::string inputs_folder() {
    const char* env = std::getenv("VX_BENCH_INPUTS");
    return env ? env : "bench/inputs";
}

// This is a high-water mark for the whole process, so it never falls: a benchmark that runs after
// a hungrier one reports at least that one's peak. A ru_maxrss of 204800 gives 200 MiB.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// ---- A bufstream that takes and discards ------------------------------------------------------------------------

struct discard {
    bufstream_tt bs{};
    uint32_t chunk = 0;
    uint64_t units = 0;  // complete units seen
    bool reads = false;  // the host reads every piece
};

// A host that reads what it is given: a byte of every cache line.
void read_piece(const uint8_t* bytes, std::size_t count) {
    uint8_t sum = 0;
    for (std::size_t i = 0; i < count; i += 64) sum = uint8_t(sum + bytes[i]);
    benchmark::DoNotOptimize(sum);
}

discard& discard_of(bufstream_tt* bs) { return *static_cast<discard*>(bs->private_data); }

uint32_t discard_bytes(bufstream_tt* bs, const uint8_t* bytes, uint32_t count) {
    if (discard_of(bs).reads) read_piece(bytes, count);
    return count;
}
uint32_t discard_chunk_limit(bufstream_tt* bs) { return discard_of(bs).chunk; }
uint32_t discard_info(bufstream_tt* bs, uint32_t, uint32_t id, void* record, uint32_t size) {
    if (id == unit_information && size == unit_information_size && record) {
        uint32_t flags;
        std::memcpy(&flags, static_cast<const uint8_t*>(record) + flags_at, sizeof flags);
        if (flags & completes_unit) ++discard_of(bs).units;
    }
    return 0;
}

// An open file with its streams attached, push mode (one parser) or pull
// mode (a parser per stream).
class session {
public:
    session(const std::string& path, bool pull, const std::vector<int32_t>& only = {}, bool reads = false,
            bool mapped = false)
        : pull_(pull) {
        mxfdmux_settings settings{};
        settings.map_pulled_files = mapped ? 1 : 0;
        demux_ = mxfDemuxNew(nullptr, nullptr, &settings);
        if (!demux_ || mxfDemuxOpen(demux_, nullptr, path.c_str()) != 0) return;
        opened_ = true;
        mxfdmux_file_info info{};
        mxfDemuxGetFileInfo(demux_, &info);
        std::vector<int32_t> streams = only;
        if (streams.empty()) {
            for (uint32_t n = 0; n < info.stream_count; ++n) streams.push_back(int32_t(n));
        }
        mxfdmux_parser_settings parser_settings{};
        for (int32_t n : streams) {
            if (pull_ || parsers_.empty()) parsers_.push_back(mxfDemuxNewParser(demux_, &parser_settings));
            auto d = std::make_unique<discard>();
            d->chunk = pull_ ? 0 : 1u << 20;
            d->reads = reads;
            d->bs.put_bytes = discard_bytes;
            d->bs.chunk_limit = discard_chunk_limit;
            d->bs.info_call = discard_info;
            d->bs.private_data = d.get();
            mxfdmux_stream_settings stream{n, &d->bs};
            if (mxfDemuxAddStream(demux_, parsers_.back(), &stream) != 0) {
                opened_ = false;
                return;
            }
            sinks_.push_back(std::move(d));
        }
    }

    // The destructor body runs before the members are destroyed, so the instance is gone before
    // the bufstreams it points to.
    ~session() {
        if (demux_) {
            mxfDemuxClose(demux_);
            mxfDemuxFree(demux_);
        }
    }

    // Also false when the file has no streams, since no parser was made; parser() calls front()
    // and needs a non-empty list.
    bool ok() const { return opened_ && !parsers_.empty(); }
    mxfdmux_tt demux() const { return demux_; }
    uint32_t parser() const { return parsers_.front(); }
    discard& sink(std::size_t i) { return *sinks_[i]; }
    uint64_t units() const {
        uint64_t n = 0;
        for (const auto& d : sinks_) n += d->units;
        return n;
    }

    // Every stream to its end; false on a failure.
    bool run_to_end() {
        if (!pull_) {
            int32_t r;
            while ((r = mxfDemuxPush(demux_, parsers_.front())) > 0) {
            }
            return r == 0;
        }
        for (auto& d : sinks_) {
            for (;;) {
                uint8_t record[unit_information_size] = {};
                if (d->bs.info_call(&d->bs, 0, unit_information, record, unit_information_size) != 0) return false;
                if (record[end_of_stream_at] == 1) break;
                uint8_t sum = 0;  // touch the piece, as a host would
                uint64_t address;
                std::memcpy(&address, record, sizeof address);
                uint32_t size;
                std::memcpy(&size, record + piece_size_at, sizeof size);
                const auto* piece = reinterpret_cast<const uint8_t*>(address);
                if (piece && d->reads) {
                    read_piece(piece, size);
                } else if (piece) {
                    sum = *piece;
                }
                benchmark::DoNotOptimize(sum);
                uint32_t flags;
                std::memcpy(&flags, record + flags_at, sizeof flags);
                if (flags & completes_unit) ++d->units;
            }
        }
        return true;
    }

private:
    bool pull_;
    bool opened_ = false;
    mxfdmux_tt demux_ = nullptr;
    std::vector<uint32_t> parsers_;
    std::vector<std::unique_ptr<discard>> sinks_;
};

// ---- The benchmarks --------------------------------------------------------------------------------------------

void sequential_read(benchmark::State& state, const std::string& path) {
    // Allocated once outside the timed loop; opening and closing the file are timed with the
    // reads.
    std::vector<char> buffer(read_size);
    int64_t bytes = 0;
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("cannot open the input");
            return;
        }
        ssize_t n;
        while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += n;
        ::close(fd);
    }
    state.SetBytesProcessed(bytes);
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

// Opening at the end makes tellg() the size; a file that cannot be opened gives 0.
int64_t file_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? int64_t(in.tellg()) : 0;
}

void demultiplex(benchmark::State& state, const std::string& path, bool pull, bool reads, bool mapped = false) {
    const int64_t size = file_size(path);
    int64_t bytes = 0;
    uint64_t units = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<session>(path, pull, std::vector<int32_t>{}, reads, mapped);
        state.ResumeTiming();
        if (!s->ok() || !s->run_to_end()) {
            state.SkipWithError("the demultiplexing failed");
            return;
        }
        bytes += size;
        state.PauseTiming();
        units = s->units();
        s.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes);
    state.counters["units"] = double(units);
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

// The first stream whose format has a picture descriptor.
int32_t picture_stream(mxfdmux_tt demux, int64_t& units) {
    mxfdmux_file_info info{};
    mxfDemuxGetFileInfo(demux, &info);
    for (uint32_t n = 0; n < info.stream_count; ++n) {
        mxfdmux_stream_format_tt format{};
        if (mxfDemuxGetStreamFormat(demux, &format, int32_t(n)) == 0 && format.picture_descriptor_count != 0) {
            units = format.index_entry_count;
            return int32_t(n);
        }
    }
    return -1;
}

void seek_and_one_unit(benchmark::State& state, const std::string& path) {
    int64_t units = 0;
    int32_t stream;
    {
        // The probe attaches every stream just to find the picture stream, and its scope closes it
        // before the measured session opens with that stream alone.
        session probe(path, false);
        if (!probe.ok()) {
            state.SkipWithError("cannot open the input");
            return;
        }
        stream = picture_stream(probe.demux(), units);
    }
    session s(path, false, {stream});
    if (stream < 0 || units <= 0 || !s.ok()) {
        state.SkipWithError("no picture stream with an index");
        return;
    }
    // The fixed seed repeats the same sequence of seeks on every run of the same build.
    std::mt19937_64 random(12345);
    // Both bounds are inclusive: 90,000 units give positions 0 to 89,999. The check above rules
    // out an empty range.
    std::uniform_int_distribution<int64_t> pick(0, units - 1);
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        mxfdmux_seek_info seek{};
        seek.start_pos = pick(random);
        seek.seek_flags = MXFDMUX_SEEK_UNITS | MXFDMUX_SEEK_RETURN_KEY_UNIT;
        if (mxfDemuxSetPositions(s.demux(), s.parser(), &seek) != 0) {
            state.SkipWithError("the seek failed");
            return;
        }
        // The sink's count keeps growing across seeks, so arrival is detected as a change from
        // this value. One unit may take several pushes.
        const uint64_t before = s.sink(0).units;
        while (s.sink(0).units == before) {
            if (mxfDemuxPush(s.demux(), s.parser()) <= 0) break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        // With 1000 samples the median is the sorted element 500 and the 90th percentile element
        // 900; the index stays below the size for any non-empty set.
        state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

void register_file(const std::string& name, bool seeks) {
    const std::string path = inputs_folder() + "/" + name + ".mxf";
    if (!std::ifstream(path)) {
        std::fprintf(stderr, "missing %s: run bench/make_inputs.sh %s\n", path.c_str(), inputs_folder().c_str());
        return;
    }
    benchmark::RegisterBenchmark(("read/" + name).c_str(), [path](benchmark::State& s) { sequential_read(s, path); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(5);
    for (bool reads : {false, true}) {
        const std::string suffix = (reads ? "_reading/" : "/") + name;
        benchmark::RegisterBenchmark(("push" + suffix).c_str(),
                                     [path, reads](benchmark::State& s) { demultiplex(s, path, false, reads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("pull" + suffix).c_str(),
                                     [path, reads](benchmark::State& s) { demultiplex(s, path, true, reads); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("pull_mapped" + suffix).c_str(),
                                     [path, reads](benchmark::State& s) { demultiplex(s, path, true, reads, true); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
    }
    if (seeks) {
        benchmark::RegisterBenchmark(("seek/" + name).c_str(),
                                     [path](benchmark::State& s) { seek_and_one_unit(s, path); })
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Iterations(1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Registration must come before RunSpecifiedBenchmarks, which runs only what is registered by
    // then.
    register_file("large_units", false);
    register_file("small_units", true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
