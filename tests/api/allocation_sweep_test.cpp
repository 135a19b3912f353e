// Every allocation the library makes can fail. The sweep runs a list of
// steps over the public API (open, the information exports, a parser with
// every stream attached and detached, close) once for each n, with the n-th
// allocation made inside the library refused, until a run ends without
// reaching the refused one. Two kinds of allocation are refused: the global
// operator new behind the standard containers (replaced in this test binary,
// disarmed unless a sweep arms it) and the instance's malloc wrapper. Each
// call must return success or its export's failure value and let no
// exception out; afterwards the same instance opens the file again exactly
// as a fresh one does, and closes. The sanitizer build adds that nothing
// leaks and nothing is read outside a buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/memory.h"
#include "api/sweep_files.h"
#include "api_sequence.h"
#include "mxf_writer.h"
#include "vx_demux_mxf.h"

// ---- The replaceable allocation functions of the test binary -----------------------

namespace {

struct new_injection {
    std::atomic<bool> inside_library{false};  // only allocations of the calls under test count
    std::atomic<unsigned long> countdown{0};  // 0: disarmed; 1: refuse the next one
    std::atomic<bool> refused{false};
};

new_injection injection;

bool refuse_allocation() {
    if (!injection.inside_library.load(std::memory_order_relaxed)) return false;
    const unsigned long left = injection.countdown.load(std::memory_order_relaxed);
    if (left == 0) return false;
    injection.countdown.store(left - 1, std::memory_order_relaxed);
    if (left != 1) return false;
    injection.refused.store(true, std::memory_order_relaxed);
    return true;
}

void* plain_block(std::size_t size) { return refuse_allocation() ? nullptr : std::malloc(size ? size : 1); }

// Over-aligned blocks are carved from malloc by hand, the original pointer
// kept just before the block: std::aligned_alloc is missing from the Windows
// C runtime, whose own aligned blocks cannot be released with free.
void* aligned_block(std::size_t size, std::align_val_t alignment) {
    if (refuse_allocation()) return nullptr;
    const std::size_t align = std::max(std::size_t(alignment), sizeof(void*));
    void* raw = std::malloc(std::max<std::size_t>(size, 1) + align + sizeof(void*));
    if (!raw) return nullptr;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
    void** block = reinterpret_cast<void**>((first + align - 1) / align * align);
    block[-1] = raw;
    return block;
}

void aligned_release(void* p) {
    if (p) std::free(static_cast<void**>(p)[-1]);
}

void* or_throw(void* block) {
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(std::size_t size) { return or_throw(plain_block(size)); }
void* operator new[](std::size_t size) { return or_throw(plain_block(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return plain_block(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return plain_block(size); }
void* operator new(std::size_t size, std::align_val_t a) { return or_throw(aligned_block(size, a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return or_throw(aligned_block(size, a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned_block(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned_block(size, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { aligned_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { aligned_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { aligned_release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { aligned_release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { aligned_release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { aligned_release(p); }

namespace mxf::test {
namespace {

// ---- Which allocation is refused ---------------------------------------------------

enum class refused_kind { operator_new, instance_malloc };

const char* name_of(refused_kind kind) {
    return kind == refused_kind::operator_new ? "operator new" : "instance malloc";
}

// Arms the n-th allocation of the kind, counted from here (0: none), and
// tells afterwards whether the run reached it.
class armed_allocation {
public:
    armed_allocation(refused_kind kind, unsigned long n) : kind_(kind), n_(n) {
        if (n == 0) return;
        if (kind == refused_kind::operator_new) {
            injection.refused = false;
            injection.countdown = n;
        } else {
            start_ = mxf::testing::allocation_count();
            mxf::testing::fail_allocation(n);
        }
    }
    ~armed_allocation() { disarm(); }

    // Disarms; true when the refused allocation was reached.
    bool disarm() {
        if (n_ == 0) return false;
        if (kind_ == refused_kind::operator_new) {
            injection.countdown = 0;
            reached_ = reached_ || injection.refused.load();
        } else {
            mxf::testing::fail_allocation(0);
            reached_ = reached_ || mxf::testing::allocation_count() >= start_ + n_;
        }
        n_ = 0;
        return reached_;
    }

private:
    refused_kind kind_;
    unsigned long n_;
    unsigned long start_ = 0;
    bool reached_ = false;
};

// ---- The steps over the public API -------------------------------------------------

// The last error message, kept without allocating: the callback runs inside
// the library, where an allocation of the test's own could be refused.
struct last_error {
    char text[512] = "";
};

void keep_error(void* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(static_cast<last_error*>(context)->text, sizeof(last_error::text), format, args);
    va_end(args);
}

struct session {
    mxfdmux_tt demux = nullptr;
    std::string path;
    std::string where;  // file, kind and n, for failure messages
    int32_t open_result = -1;
    uint32_t stream_count = 0;
    uint32_t parser = 0;
    std::vector<bufstream_tt> sinks;
    api_sequence::outcome bytes_read;  // every byte the records point to passes through here
    last_error error;
};

// Runs one exported call with the injection counting; an exception that
// leaves it is a failure of the test, and the call's value is then `thrown`.
template <class Call, class Result>
Result library_call(session& s, const char* name, Call call, Result thrown) {
    injection.inside_library = true;
    try {
        Result r = call();
        injection.inside_library = false;
        return r;
    } catch (...) {
        injection.inside_library = false;
        ADD_FAILURE() << name << " let an exception out (" << s.where << ")";
        return thrown;
    }
}

template <class Call>
void library_call(session& s, const char* name, Call call) {
    library_call(
        s, name, [&] { return call(), 0; }, 0);
}

template <class Result>
void expect_one_of(const session& s, const char* name, Result r, std::initializer_list<Result> allowed) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), r), allowed.end())
        << name << " returned " << r << " (" << s.where << "; last error: " << s.error.text << ")";
}

int32_t checked(session& s, const char* name, int32_t r) {
    expect_one_of(s, name, r, {0, 1});
    return r;
}

void open_file(session& s) {
    s.open_result = library_call(
        s, "mxfDemuxOpen", [&] { return mxfDemuxOpen(s.demux, nullptr, s.path.c_str()); }, 1);
    expect_one_of(s, "mxfDemuxOpen", s.open_result, {0, 1});
}

void read_stream_records(session& s, int32_t number) {
    mxfdmux_stream_info info{};
    if (checked(s, "mxfDemuxGetStreamInfo",
                library_call(
                    s, "mxfDemuxGetStreamInfo", [&] { return mxfDemuxGetStreamInfo(s.demux, &info, number); }, 1)) ==
        0) {
        api_sequence::sum_bytes(s.bytes_read, &info, sizeof info);
    }
    mxfdmux_stream_format_tt format{};
    if (checked(s, "mxfDemuxGetStreamFormat",
                library_call(
                    s, "mxfDemuxGetStreamFormat", [&] { return mxfDemuxGetStreamFormat(s.demux, &format, number); },
                    1)) != 0) {
        return;
    }
    api_sequence::outcome& out = s.bytes_read;
    api_sequence::sum_bytes(out, format.parameters, api_sequence::parameter_block_size(format.stream_type));
    api_sequence::sum_bytes(out, format.decoder_config, format.decoder_config_length);
    api_sequence::sum_bytes(out, format.index_entries, std::size_t(format.index_entry_count) * format.index_entry_size);
    api_sequence::sum_bytes(out, format.picture_descriptor,
                            std::size_t(format.picture_descriptor_count) * sizeof(mxfdmux_picture_descriptor));
}

void read_information(session& s) {
    mxfdmux_file_info file_info{};
    s.stream_count = 0;
    if (checked(s, "mxfDemuxGetFileInfo",
                library_call(
                    s, "mxfDemuxGetFileInfo", [&] { return mxfDemuxGetFileInfo(s.demux, &file_info); }, 1)) == 0) {
        s.stream_count = file_info.stream_count;
        api_sequence::sum_bytes(s.bytes_read, file_info.dm_schemes, std::size_t(file_info.dm_scheme_count) * 16);
        api_sequence::sum_bytes(s.bytes_read, file_info.dm_frameworks, std::size_t(file_info.dm_framework_count) * 16);
    }
    for (uint32_t n = 0; n < s.stream_count; ++n) read_stream_records(s, int32_t(n));
    vx_time_code_t time_code{};
    checked(s, "mxfDemuxGetStartTimecode",
            library_call(
                s, "mxfDemuxGetStartTimecode", [&] { return mxfDemuxGetStartTimecode(s.demux, &time_code); }, 1));
    for (uint16_t tag : {uint16_t(0x3c0a), uint16_t(0x3f0a), uint16_t(0x8000)}) {
        uint8_t identifier[16];
        checked(s, "mxfDemuxTranslateLocalTag",
                library_call(
                    s, "mxfDemuxTranslateLocalTag", [&] { return mxfDemuxTranslateLocalTag(s.demux, tag, identifier); },
                    1));
    }
}

void new_parser(session& s) {
    const mxfdmux_parser_settings settings{};
    s.parser = library_call(
        s, "mxfDemuxNewParser", [&] { return mxfDemuxNewParser(s.demux, &settings); }, 0u);
    // Sinks in pull mode that take whatever they are given.
    s.sinks.assign(s.stream_count, bufstream_tt{});
    for (bufstream_tt& sink : s.sinks) {
        sink.put_bytes = api_sequence::accept_bytes;
        sink.chunk_limit = api_sequence::no_chunk_limit;
    }
}

// All streams at once: where the pattern keeps each stream's essence apart,
// the second and later go to child parsers.
void attach_streams(session& s) {
    for (uint32_t n = 0; n < s.stream_count; ++n) {
        const mxfdmux_stream_settings settings{int32_t(n), &s.sinks[n]};
        checked(s, "mxfDemuxAddStream",
                library_call(
                    s, "mxfDemuxAddStream", [&] { return mxfDemuxAddStream(s.demux, s.parser, &settings); }, 1));
    }
}

void detach_streams(session& s) {
    for (uint32_t n = 0; n < s.stream_count; ++n) {
        const mxfdmux_stream_settings settings{int32_t(n), &s.sinks[n]};
        checked(s, "mxfDemuxRemoveStream",
                library_call(
                    s, "mxfDemuxRemoveStream", [&] { return mxfDemuxRemoveStream(s.demux, s.parser, &settings); }, 1));
    }
}

// Push results: a byte count or 1 while units come, 0 at the end, -1 on
// failure. The bound ends a push loop that never ends.
void push_to_end(session& s) {
    constexpr int max_pushes = 100000;
    for (int i = 0; i < max_pushes; ++i) {
        const int32_t r = library_call(
            s, "mxfDemuxPush", [&] { return mxfDemuxPush(s.demux, s.parser); }, -1);
        EXPECT_GE(r, -1) << "mxfDemuxPush (" << s.where << ")";
        if (r <= 0) return;
    }
    ADD_FAILURE() << "mxfDemuxPush did not reach the end (" << s.where << ")";
}

void seek_to_start(session& s) {
    checked(s, "mxfDemuxSeek",
            library_call(
                s, "mxfDemuxSeek", [&] { return mxfDemuxSeek(s.demux, s.parser, 0); }, 1));
}

void free_parser(session& s) {
    library_call(s, "mxfDemuxFreeParser", [&] { mxfDemuxFreeParser(s.demux, s.parser); });
}

void close_file(session& s) {
    library_call(s, "mxfDemuxClose", [&] { mxfDemuxClose(s.demux); });
}

struct step {
    const char* name;
    void (*run)(session&);
};

const step steps[] = {
    {"open", open_file},
    {"information", read_information},
    {"new parser", new_parser},
    {"attach", attach_streams},
    {"push to the end", push_to_end},
    {"seek", seek_to_start},
    {"push again", push_to_end},
    {"detach", detach_streams},
    {"free parser", free_parser},
    {"close", close_file},
};

// ---- The sweep -----------------------------------------------------------------------

struct reference {
    int32_t open_result;
    uint32_t stream_count;
};

// A run of every step on a new instance with the n-th allocation of the
// kind refused (0: none); afterwards the same instance opens the file again
// as `expected` says. True when the run reached the refused allocation.
bool run_steps(const std::string& path, const mxfdmux_settings& settings, refused_kind kind, unsigned long n,
               const reference* expected, reference* seen = nullptr) {
    session s;
    s.path = path;
    s.where = path + ", " + name_of(kind) + " " + std::to_string(n);
    vx_callbacks_t callbacks{};
    callbacks.context = &s.error;
    callbacks.error_message = keep_error;
    s.demux = mxfDemuxNew(&callbacks, nullptr, &settings);
    if (!s.demux) {
        ADD_FAILURE() << "mxfDemuxNew failed";
        return false;
    }
    bool reached;
    {
        armed_allocation armed(kind, n);
        for (const step& st : steps) st.run(s);
        reached = armed.disarm();
    }
    if (seen) *seen = {s.open_result, s.stream_count};
    if (expected) {
        // The instance is as good as new.
        const int32_t again = mxfDemuxOpen(s.demux, nullptr, s.path.c_str());
        mxfdmux_file_info info{};
        const uint32_t streams = again == 0 && mxfDemuxGetFileInfo(s.demux, &info) == 0 ? info.stream_count : 0;
        EXPECT_EQ(again, expected->open_result) << s.where << "; last error: " << s.error.text;
        EXPECT_EQ(streams, expected->stream_count) << s.where;
        mxfDemuxClose(s.demux);
    }
    mxfDemuxFree(s.demux);
    return reached;
}

struct sweep_figures {
    unsigned long runs = 0;  // runs with an allocation refused
};

// Every n from 1 until a run no longer reaches the n-th allocation.
sweep_figures sweep(const std::string& path, const mxfdmux_settings& settings, refused_kind kind) {
    reference expected{};
    run_steps(path, settings, kind, 0, nullptr, &expected);
    sweep_figures figures;
    // A run makes a few thousand allocations at most; the cap only stops a
    // sweep that would never end.
    constexpr unsigned long max_runs = 200000;
    for (unsigned long n = 1; n <= max_runs; ++n) {
        const bool reached = run_steps(path, settings, kind, n, &expected);
        if (!reached) return figures;
        ++figures.runs;
        if (::testing::Test::HasFailure()) return figures;  // the first faults say enough
    }
    ADD_FAILURE() << path << ": more than " << max_runs << " allocations";
    return figures;
}

// With `also_growing`, the file is also opened as one that may still grow,
// whose scanning stops early: the open takes other ways through partitions
// and indexes.
void sweep_file(const std::string& path, const std::string& label, bool also_growing) {
    std::vector<mxfdmux_settings> variants = {mxfdmux_settings{}};
    if (also_growing) variants.push_back(api_sequence::growing_file_settings());
    for (const mxfdmux_settings& settings : variants) {
        const std::string variant = label + (settings.growing_files ? ", growing" : "");
        for (refused_kind kind : {refused_kind::operator_new, refused_kind::instance_malloc}) {
            SCOPED_TRACE(variant + ", " + name_of(kind));
            const sweep_figures figures = sweep(path, settings, kind);
            EXPECT_GT(figures.runs, 0u) << "no allocation was refused";
            ::testing::Test::RecordProperty(variant + ", " + name_of(kind), int(figures.runs));
        }
    }
}

TEST(AllocationSweep, FixtureFiles) {
    for (const sweep_files::fixture& f : sweep_files::fixtures()) {
        temp_file file;
        file.write(f.data);
        sweep_file(file.name(), f.name, true);
        if (HasFailure()) return;
    }
}

TEST(AllocationSweep, SmallCorpusFiles) {
    const std::vector<std::string> files = sweep_files::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus";
    for (const std::string& path : files) {
        sweep_file(path, path.substr(path.find_last_of('/') + 1), false);
        if (HasFailure()) return;
    }
}

// The injection itself: armed, it refuses exactly the n-th allocation made
// inside a call under test, whatever its form, and nothing once disarmed.
// The allocation functions are called directly: new-expressions may be
// elided.
TEST(AllocationSweep, TheReplacedOperatorNewRefusesTheArmedAllocationOnly) {
    constexpr std::align_val_t wide{64};
    armed_allocation armed(refused_kind::operator_new, 3);
    void* outside = ::operator new(8);  // not inside a call: not counted
    injection.inside_library = true;
    void* first = ::operator new(8);
    void* second = ::operator new(64, wide);
    bool refused = false;
    try {
        ::operator delete(::operator new(8));
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    void* fourth = ::operator new(8, std::nothrow);
    injection.inside_library = false;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second) % std::size_t(wide), 0u);
    EXPECT_TRUE(refused);
    EXPECT_NE(fourth, nullptr);
    EXPECT_TRUE(armed.disarm());
    ::operator delete(fourth, std::nothrow);
    ::operator delete(second, wide);
    ::operator delete(first);
    ::operator delete(outside);
}

}  // namespace
}  // namespace mxf::test
