// Pull mode through a mapping of the file: the same pieces, bytes,
// positions and times as the reading into the parser's buffer, with seeks
// and buffers of every size; one mapping for all the parsers of a file; no
// mapping for pushed streams, growing files or external I/O; and a file
// cut under a mapped parser ends as a file cut there before the open.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "demux/engine_fixture.h"
#include "demux_host.h"
#include "io/file_reader.h"

namespace mxf::test {
namespace {

namespace fs = std::filesystem;
namespace dh = demux_host;

// Mapping refused for the scope, as if every mapping call failed.
class mappings_refused {
public:
    mappings_refused() { mxf::testing::refuse_mappings(true); }
    ~mappings_refused() { mxf::testing::refuse_mappings(false); }
    mappings_refused(const mappings_refused&) = delete;
    mappings_refused& operator=(const mappings_refused&) = delete;
};

bytes picture_and_sound(int64_t units, uint32_t element_size) {
    fb::file_layout layout = fb::op1a_picture_and_sound();
    fb::set_clip_durations(layout, units);
    layout.element_size = element_size;
    return fb::build(layout);
}

// What one pull run of every stream delivered, unit by unit, after a seek
// by unit number to `seek_to` when it is not negative; and the mappings it
// made.
struct pull_run {
    std::vector<dh::stream_log> logs;
    int32_t seek_result = 0;
    dh::run_result run;
    unsigned long mappings = 0;
    std::string messages;
};

mxfdmux_settings mapping_settings() {
    mxfdmux_settings settings{};
    settings.map_pulled_files = 1;
    return settings;
}

pull_run pull_file(const std::string& name, uint32_t buffer_size, int64_t seek_to) {
    pull_run out;
    const unsigned long before = mxf::testing::mappings_made();
    dh::host h(mapping_settings());
    if (h.open(name) != 0) return out;
    dh::options o;
    o.mode = dh::delivery::pull;
    o.file_buffer_size = buffer_size;
    o.keep_bytes = false;
    if (!h.attach({}, o)) return out;
    if (seek_to >= 0) {
        // A few units first, so that the seek moves a reader that has read.
        h.run(6);
        mxfdmux_seek_info seek{};
        seek.start_pos = seek_to;
        seek.seek_flags = MXFDMUX_SEEK_UNITS;
        out.seek_result = h.set_positions(seek);
    }
    out.run = h.run(1000000);
    out.logs = h.logs();
    out.messages = h.sent().all();
    out.mappings = mxf::testing::mappings_made() - before;
    return out;
}

void expect_same_units(const pull_run& mapped, const pull_run& read) {
    EXPECT_EQ(mapped.seek_result, read.seek_result);
    EXPECT_EQ(mapped.run.ended, read.run.ended);
    EXPECT_EQ(mapped.run.failed, read.run.failed);
    EXPECT_EQ(mapped.run.calls, read.run.calls) << "the pieces are the buffered reading's";
    EXPECT_EQ(mapped.messages, read.messages);
    ASSERT_EQ(mapped.logs.size(), read.logs.size());
    for (std::size_t s = 0; s < mapped.logs.size(); ++s) {
        const std::vector<dh::unit>& a = mapped.logs[s].units;
        const std::vector<dh::unit>& b = read.logs[s].units;
        SCOPED_TRACE("stream " + std::to_string(mapped.logs[s].number));
        EXPECT_EQ(mapped.logs[s].ended, read.logs[s].ended);
        EXPECT_TRUE(mapped.logs[s].faults.empty()) << mapped.logs[s].faults.front();
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t u = 0; u < a.size(); ++u) {
            SCOPED_TRACE("unit " + std::to_string(u));
            EXPECT_EQ(a[u].size, b[u].size);
            EXPECT_EQ(a[u].pieces, b[u].pieces);
            EXPECT_EQ(a[u].key_offset, b[u].key_offset);
            EXPECT_EQ(a[u].value_offset, b[u].value_offset);
            EXPECT_EQ(a[u].timestamp, b[u].timestamp);
            EXPECT_EQ(a[u].duration, b[u].duration);
            EXPECT_EQ(a[u].flags, b[u].flags);
            EXPECT_EQ(a[u].complete, b[u].complete);
            EXPECT_EQ(a[u].md5, b[u].md5);
            if (a[u].md5 != b[u].md5) return;
        }
    }
}

// Each case once through the mapping and once with every mapping failing.
void compare_mapped_and_read(const std::string& name) {
    for (uint32_t buffer_size : {0u, 1024u, 65536u}) {
        for (int64_t seek_to : {int64_t(-1), int64_t(3)}) {
            SCOPED_TRACE("buffer " + std::to_string(buffer_size) + ", seek " + std::to_string(seek_to));
            const pull_run mapped = pull_file(name, buffer_size, seek_to);
            pull_run read;
            {
                mappings_refused refused;
                read = pull_file(name, buffer_size, seek_to);
            }
            EXPECT_EQ(read.mappings, 0u);
            EXPECT_EQ(mapped.mappings, 1u) << "the parsers of one file share one mapping";
            ASSERT_FALSE(mapped.logs.empty());
            expect_same_units(mapped, read);
        }
    }
}

TEST(MappedPull, DeliversWhatTheBufferedReadingDelivers) {
    // Elements smaller and larger than the small buffers, the file's end
    // inside the last window.
    for (uint32_t element_size : {300u, 5000u}) {
        SCOPED_TRACE("elements of " + std::to_string(element_size));
        temp_file file;
        file.write(picture_and_sound(40, element_size));
        compare_mapped_and_read(file.name());
    }
}

TEST(MappedPull, CorpusFilesArriveAsTheBufferedReadingGivesThem) {
    if (!corpus::present()) GTEST_SKIP() << "no corpus at " << corpus::root();
    int compared = 0;
    for (const std::string& f : corpus::manifest_files()) {
        const std::string name = (corpus::root() / f).string();
        dh::host probe;
        if (probe.open(name) != 0 || probe.stream_count() == 0) continue;
        SCOPED_TRACE(f);
        for (int64_t seek_to : {int64_t(-1), int64_t(3)}) {
            const pull_run mapped = pull_file(name, 0, seek_to);
            pull_run read;
            {
                mappings_refused refused;
                read = pull_file(name, 0, seek_to);
            }
            EXPECT_EQ(read.mappings, 0u);
            expect_same_units(mapped, read);
        }
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

// Pushed streams, growing files and files read through the caller's
// functions are read into the buffer as always.
TEST(MappedPull, OnlyPulledCompleteFilesTheLibraryOpensAreMapped) {
    const bytes contents = picture_and_sound(12, 800);
    temp_file file;
    file.write(contents);
    struct mapping_case {
        const char* what;
        bool asked;  // map_pulled_files
        bool growing;
        bool external_io;
        dh::delivery mode;
        unsigned long mappings;
    };
    const mapping_case cases[] = {
        {"pull", true, false, false, dh::delivery::pull, 1},
        {"pull without map_pulled_files", false, false, false, dh::delivery::pull, 0},
        {"push", true, false, false, dh::delivery::push, 0},
        {"pull of a growing file", true, true, false, dh::delivery::pull, 0},
        {"pull through external I/O", true, false, true, dh::delivery::pull, 0},
    };
    for (const mapping_case& c : cases) {
        SCOPED_TRACE(c.what);
        mxfdmux_settings settings{};
        settings.map_pulled_files = c.asked ? 1 : 0;
        settings.growing_files = c.growing ? 1 : 0;
        settings.growing_files_open_timeout = 1;
        const unsigned long before = mxf::testing::mappings_made();
        dh::host h(settings);
        ASSERT_EQ(c.external_io ? h.open_bytes(contents.data(), contents.size()) : h.open(file.name()), 0)
            << h.sent().all();
        dh::options o;
        o.mode = c.mode;
        ASSERT_TRUE(h.attach({}, o));
        const dh::run_result r = h.run(100000);
        EXPECT_TRUE(r.ended && !r.failed) << h.sent().all();
        EXPECT_EQ(h.logs().front().complete_units(), 12u);
        EXPECT_EQ(mxf::testing::mappings_made() - before, c.mappings);
    }
}

#if defined(_WIN32)
constexpr bool cuts_refused_while_mapped = true;
#else
constexpr bool cuts_refused_while_mapped = false;
#endif

// A file cut while a mapped parser pulls from it: no byte past the cut is
// touched, the cut is told, and the stream ends as it would on a file cut
// there before the open. The cuts fall in and between units of 5,000
// bytes, inside the window the parser reads through. Windows refuses to
// cut a file while a view of it is mapped: there the stream goes on whole.
TEST(MappedPull, ACutUnderTheMappedReaderEndsAsACutBeforeTheOpen) {
    const bytes file = picture_and_sound(40, 5000);
    for (uint64_t cut = file.size() / 2; cut < file.size() / 2 + 10000; cut += 1237) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const unsigned long before = mxf::testing::mappings_made();
        opened_file f(file, mapping_settings());
        ASSERT_EQ(f.open_result, 0) << f.messages().all();
        recording_bufstream sink(0);
        f.parser_for({{0, &sink}});
        std::vector<delivered_unit> got = pull_units(sink.bs, 8);
        ASSERT_EQ(mxf::testing::mappings_made() - before, 1u);
        std::error_code refused;
        fs::resize_file(f.file.path(), cut, refused);
        if (cuts_refused_while_mapped) {
            EXPECT_TRUE(refused) << "cut under a mapped view";
            const std::vector<delivered_unit> whole = pull_units(sink.bs, 1000);
            got.insert(got.end(), whole.begin(), whole.end());
            EXPECT_EQ(got.size(), 40u);
            EXPECT_TRUE(f.messages().errors.empty()) << f.messages().all();
            continue;
        }
        ASSERT_FALSE(refused) << refused.message();
        const std::vector<delivered_unit> rest = pull_units(sink.bs, 1000);
        got.insert(got.end(), rest.begin(), rest.end());
        bool told = false;
        for (const std::string& e : f.messages().errors) {
            told = told || e.rfind("demux_mxf - The file became shorter while it was read: " + f.file.name(), 0) == 0;
        }
        EXPECT_TRUE(told) << f.messages().all();

        opened_file cut_before(bytes(file.begin(), file.begin() + long(cut)));
        ASSERT_EQ(cut_before.open_result, 0) << cut_before.messages().all();
        recording_bufstream cut_sink(0);
        cut_before.parser_for({{0, &cut_sink}});
        const std::vector<delivered_unit> want = pull_units(cut_sink.bs, 1000);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        for (const delivered_unit& u : got) {
            EXPECT_TRUE(u.complete) << "unit at " << u.key_offset;
            EXPECT_LE(u.key_offset + u.data.size(), cut);
        }
    }
}

}  // namespace
}  // namespace mxf::test
