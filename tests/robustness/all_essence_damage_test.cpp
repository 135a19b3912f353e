// Damaged files of essence outside the library's tables, read through every
// export with open_all_essence: the descriptors of other kinds, the private
// and encrypted element keys, the sound cut into 1/25 s units and the timed
// text read as its whole container are new ways through the open and the
// engine. Every cut at a structural boundary and a set of single-byte
// corruptions must give the exports' documented results; reads outside a
// buffer and leaks are the sanitizer build's to catch.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "conformance/corpus_support.h"
#include "robustness/klv_layout.h"
#include "robustness/whole_api.h"

namespace mxf::test::robustness {
namespace {

struct damaged_input {
    const char* name;
    const char* path;  // in the corpus
    std::size_t corruptions;
};

const damaged_input inputs[] = {
    {"iab_clip", "real/regmxflib/iab.mxf", 120},
    {"sound_in_samples", "real/regxmllib/audio1.mxf", 120},
    {"dcp_timed_text", "real/libdcp/subs.mxf", 120},
    {"imf_timed_text", "real/photon/Image-IMP1_01_tt.mxf", 80},
    {"encrypted_pictures", "real/mxf-reader/encrypted-key-00000000000000000000000000000000.mxf", 120},
    {"atmos_data", "real/regxmllib/class14.mxf", 120},
};

bytes read_file(const corpus::fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mxfdmux_settings all_essence() {
    mxfdmux_settings s{};
    s.open_all_essence = 1;
    return s;
}

std::string problems_of(const run_report& r) {
    std::string text;
    for (const std::string& p : r.problems) text += "\n  " + p;
    return text;
}

class AllEssenceDamage : public ::testing::TestWithParam<damaged_input> {
protected:
    void SetUp() override {
        if (!corpus::present()) GTEST_SKIP() << "no corpus at " << corpus::root();
        file_ = read_file(corpus::root() / GetParam().path);
        if (file_.empty()) GTEST_SKIP() << GetParam().path << " is not there";
        layout_ = walk(file_);
    }

    bytes file_;
    klv_layout layout_;
};

TEST_P(AllEssenceDamage, IntactFileReadsToTheEnd) {
    const run_report r = run_whole_api(file_.data(), file_.size(), all_essence(), {});
    EXPECT_EQ(r.open_result, 0) << r.messages;
    EXPECT_TRUE(r.problems.empty()) << problems_of(r);
    EXPECT_TRUE(r.push_ended);
    EXPECT_GT(r.units_pushed, 0u);
}

TEST_P(AllEssenceDamage, CutsAndCorruptionsKeepTheExportsResults) {
    for (std::size_t size : cut_points(layout_, file_.size(), 16)) {
        const bytes cut(file_.begin(), file_.begin() + std::ptrdiff_t(size));
        const run_report r = run_whole_api(cut.data(), cut.size(), all_essence(), {});
        EXPECT_TRUE(r.problems.empty()) << "cut to " << size << " bytes" << problems_of(r);
    }
    std::mt19937 rng(0x21u);
    bytes damaged = file_;
    for (const corruption& c : corruptions(file_, layout_, rng, GetParam().corruptions)) {
        damaged[c.offset] = c.value;
        const run_report r = run_whole_api(damaged.data(), damaged.size(), all_essence(), {});
        EXPECT_TRUE(r.problems.empty()) << describe(c, file_[c.offset]) << problems_of(r);
        damaged[c.offset] = file_[c.offset];
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, AllEssenceDamage, ::testing::ValuesIn(inputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mxf::test::robustness
