// The corpus files cut under the reader. A copy of each file is pushed (or
// pulled) a little through a small buffer, cut to a part of its size, and
// read to the end: every unit begun after the cut must be completed, as on
// a file cut there before the open (what the reader had read before the
// cut is delivered; what it had not is not started). Finished and growing
// reads alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "demux_host.h"
#include "mxf_writer.h"

namespace mxf::test {
namespace {

using namespace corpus;
namespace dh = demux_host;

TEST(CorpusCuts, ACutUnderTheReaderLeavesNoUnitUncompleted) {
    if (!present()) GTEST_SKIP() << "no corpus at " << root();
    struct cut_case {
        const char* name;
        bool growing;
        dh::delivery mode;
        double part;  // of the file's size
    };
    const cut_case cases[] = {{"finished, cut at 30 %", false, dh::delivery::push, 0.3},
                              {"growing, cut at 70 %", true, dh::delivery::push, 0.7},
                              {"pulled, cut at 50 %", false, dh::delivery::pull, 0.5}};
    std::size_t cut_files = 0;
    for (const std::string& name : manifest_files()) {
        const fs::path original = root() / name;
        const auto size = fs::file_size(original);
        for (const cut_case& c : cases) {
            SCOPED_TRACE(name + ", " + c.name);
            temp_file copy;
            fs::copy_file(original, copy.path(), fs::copy_options::overwrite_existing);
            mxfdmux_settings settings{};
            settings.open_all_essence = 1;
            settings.growing_files = c.growing ? 1 : 0;
            dh::host h(settings);
            if (h.open(copy.name()) != 0) continue;  // a clip's file without the rest of the clip
            dh::options o;
            o.digests = false;
            o.file_buffer_size = 4096;
            o.mode = c.mode;
            ASSERT_TRUE(h.attach({}, o)) << h.sent().all();
            h.run(5);
            // A unit under way at the cut may end short: what was read of it
            // went out. Every unit begun after the cut must be whole.
            std::vector<std::size_t> begun;
            for (const dh::stream_log& log : h.logs()) begun.push_back(log.units.size());
            fs::resize_file(copy.path(), uint64_t(double(size) * c.part));
            const dh::run_result r = h.run(1000000);
            EXPECT_FALSE(r.bound_reached);
            for (std::size_t s = 0; s < h.logs().size(); ++s) {
                const dh::stream_log& log = h.logs()[s];
                EXPECT_TRUE(log.faults.empty()) << "stream " << log.number << ": " << log.faults.front();
                for (std::size_t k = begun[s]; k < log.units.size(); ++k) {
                    EXPECT_TRUE(log.units[k].complete) << "stream " << log.number << ", unit at " << log.units[k].key_offset;
                }
            }
            ++cut_files;
        }
    }
    // The manifest's files that open on their own are most of it.
    EXPECT_GE(cut_files, 100u);
}

}  // namespace
}  // namespace mxf::test
