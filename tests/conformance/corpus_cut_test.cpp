// The corpus files cut under the reader. A copy of each file is pushed a
// little through a small buffer, cut to a part of its size, and pushed to
// the end: every unit the push started must be completed, as on a file cut
// there before the open (what the reader had read before the cut is
// delivered; what it had not is not started). Finished and growing reads
// alike.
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
        double part;  // of the file's size
    };
    const cut_case cases[] = {{"finished, cut at 30 %", false, 0.3}, {"growing, cut at 70 %", true, 0.7}};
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
            ASSERT_TRUE(h.attach({}, o)) << h.sent().all();
            h.run(5);
            const uint64_t cut = uint64_t(double(size) * c.part);
            fs::resize_file(copy.path(), cut);
            const dh::run_result r = h.run(1000000);
            EXPECT_FALSE(r.bound_reached);
            for (const dh::stream_log& log : h.logs()) {
                EXPECT_TRUE(log.faults.empty()) << "stream " << log.number << ": " << log.faults.front();
                for (const dh::unit& u : log.units) {
                    EXPECT_TRUE(u.complete) << "stream " << log.number << ", unit at " << u.key_offset;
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
