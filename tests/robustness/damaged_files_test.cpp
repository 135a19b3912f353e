// Damaged files through the whole API: for each input, the file cut at every
// structural boundary (each KLV key and value start and the bytes around
// them) and a fixed, seeded set of single-byte corruptions biased toward the
// structure, each opened, described, attached, pushed and pulled to the end,
// sought and closed (whole_api.h). Every case must end with the exports'
// documented results, without a fault of the delivery protocol and within
// the bound on calls; the sanitizer build catches reads outside a buffer and
// leaks.
//
// A default run cuts only around the first and last triplets of each run of
// essence elements. VX_SWEEP_CASES=N makes a longer run: N corruptions per
// input (the default run's cases come first) and cuts around every triplet;
// VX_SWEEP_SEED=S draws another set of corruptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>

#include "robustness/klv_layout.h"
#include "robustness/sweep_inputs.h"
#include "robustness/whole_api.h"

namespace mxf::test::robustness {

// Found by ADL for the names of the parameterised tests.
void PrintTo(const sweep_input& input, std::ostream* os) { *os << input.name; }

namespace {

constexpr uint32_t default_seed = 0x6d786631;
// Triplets cut around at each end of a run of essence elements in a default
// run: two or more content packages.
constexpr std::size_t default_run_edge = 16;
// Above this size the bufstreams of a default run read only the first bytes
// of each piece instead of all of them, which would double the time.
constexpr std::size_t digest_limit = std::size_t(1) << 20;
// Cases whose problems are printed in full; the rest are counted.
constexpr std::size_t cases_shown = 12;

const char* long_run() {
    const char* text = std::getenv("VX_SWEEP_CASES");
    return text && *text ? text : nullptr;
}

std::size_t corruptions_per_input(std::size_t default_count) {
    return long_run() ? std::size_t(std::strtoull(long_run(), nullptr, 10)) : default_count;
}

run_limits limits_for(std::size_t size) {
    run_limits limits;
    limits.digests = long_run() || size <= digest_limit;
    return limits;
}

// Cases alternate between two ways of reading: a finished file with the
// default settings, and a file that may still grow, whose scanning stops
// early and whose sound is converted, which takes other ways through the
// partitions, the indexes and delivery.
struct reading {
    const char* name;
    mxfdmux_settings settings;
};

reading reading_for(std::size_t case_number) {
    if (case_number % 2 == 0) return {"finished file", {}};
    mxfdmux_settings growing{};
    growing.growing_files = 1;
    growing.scan_limit = 2;
    growing.convert_units = 1;
    return {"growing file", growing};
}

uint32_t sweep_seed() {
    const char* text = std::getenv("VX_SWEEP_SEED");
    return text && *text ? uint32_t(std::strtoul(text, nullptr, 0)) : default_seed;
}

// FNV-1a, so that each input draws its own corruptions.
uint32_t name_hash(const char* name) {
    uint32_t h = 2166136261u;
    for (; *name; ++name) h = (h ^ uint8_t(*name)) * 16777619u;
    return h;
}

std::string first_lines(const std::string& text, std::size_t lines) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < lines && at != std::string::npos; ++n) {
        at = text.find('\n', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? text : text.substr(0, at) + "...\n";
}

// The cases of one sweep: the problems of the first few are printed in
// full, the rest counted; how far the cases got is recorded with the test's
// properties (and printed with VX_SWEEP_VERBOSE=1) to show what the sweep
// reached.
class case_tally {
public:
    explicit case_tally(std::string input) : input_(std::move(input)) {}
    ~case_tally() {
        if (failed_ > cases_shown) ADD_FAILURE() << failed_ - cases_shown << " more cases of " << input_ << " failed";
        ::testing::Test::RecordProperty("cases", std::to_string(cases_));
        ::testing::Test::RecordProperty("opened", std::to_string(opened_));
        ::testing::Test::RecordProperty("pushed_to_the_end", std::to_string(pushed_));
        ::testing::Test::RecordProperty("units_pushed", std::to_string(units_));
        const char* verbose = std::getenv("VX_SWEEP_VERBOSE");
        if (verbose && *verbose == '1') {
            std::printf("%s: %zu cases, %zu opened, %zu pushed to the end, %llu units\n", input_.c_str(), cases_,
                        opened_, pushed_, static_cast<unsigned long long>(units_));
        }
    }

    void check(const std::string& what, const run_report& r) {
        ++cases_;
        opened_ += r.open_result == 0 ? 1 : 0;
        pushed_ += r.push_ended ? 1 : 0;
        units_ += r.units_pushed;
        if (r.problems.empty()) return;
        if (++failed_ > cases_shown) return;
        std::string text;
        for (const std::string& p : r.problems) text += "  " + p + "\n";
        ADD_FAILURE() << input_ << ", " << what << " (open result " << r.open_result << "):\n"
                      << text << "library messages:\n"
                      << first_lines(r.messages, 10);
    }

private:
    std::string input_;
    std::size_t cases_ = 0, opened_ = 0, pushed_ = 0, failed_ = 0;
    uint64_t units_ = 0;
};

class DamagedFiles : public ::testing::TestWithParam<sweep_input> {
protected:
    void SetUp() override {
        file_ = GetParam().load();
        if (file_.empty()) GTEST_SKIP() << GetParam().name << " is not there";
        layout_ = walk(file_);
    }

    bytes file_;
    klv_layout layout_;
};

// The sweeps mean something only when the intact file reads to its end.
TEST_P(DamagedFiles, IntactFileIsReadToTheEnd) {
    EXPECT_EQ(layout_.end, file_.size()) << "the KLV walk stopped early";
    for (std::size_t n : {0, 1}) {
        const reading way = reading_for(n);
        SCOPED_TRACE(way.name);
        set_case_label(std::string(GetParam().name) + ", intact, " + way.name);
        const run_report r = run_whole_api(file_.data(), file_.size(), way.settings, limits_for(file_.size()));
        case_tally(GetParam().name).check(std::string("intact, ") + way.name, r);
        EXPECT_EQ(r.open_result, 0) << r.messages;
        EXPECT_GT(r.attached, 0u);
        EXPECT_TRUE(r.push_ended);
        EXPECT_TRUE(r.pull_ended);
        EXPECT_GT(r.units_pushed, 0u);
        EXPECT_EQ(r.units_pulled, r.units_pushed);
    }
}

TEST_P(DamagedFiles, EveryCutAtAStructuralBoundary) {
    case_tally seen(GetParam().name);
    const run_limits limits = limits_for(file_.size());
    std::size_t n = 0;
    for (std::size_t size : cut_points(layout_, file_.size(), long_run() ? SIZE_MAX : default_run_edge)) {
        const reading way = reading_for(n++);
        const std::string what = "cut to " + std::to_string(size) + " bytes, " + way.name;
        set_case_label(std::string(GetParam().name) + ", " + what);
        // A buffer of its own, so that a read past the cut is outside it.
        const bytes cut(file_.begin(), file_.begin() + std::ptrdiff_t(size));
        seen.check(what, run_whole_api(cut.data(), cut.size(), way.settings, limits));
    }
}

TEST_P(DamagedFiles, SeededSingleByteCorruptions) {
    case_tally seen(GetParam().name);
    std::mt19937 rng(sweep_seed() ^ name_hash(GetParam().name));
    const run_limits limits = limits_for(file_.size());
    bytes damaged = file_;
    std::size_t n = 0;
    for (const corruption& c : corruptions(file_, layout_, rng, corruptions_per_input(GetParam().corruptions))) {
        const reading way = reading_for(n++);
        const std::string what = describe(c, file_[c.offset]) + ", " + way.name;
        set_case_label(std::string(GetParam().name) + ", " + what);
        damaged[c.offset] = c.value;
        seen.check(what, run_whole_api(damaged.data(), damaged.size(), way.settings, limits));
        damaged[c.offset] = file_[c.offset];
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, DamagedFiles, ::testing::ValuesIn(sweep_inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mxf::test::robustness
