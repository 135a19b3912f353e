// A parser whose delivery fails is stopped for good, whichever way the
// delivery failed: every later push and pull request fails, and so does a
// seek, which does not revive it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "demux/pull_handler.h"
#include "engine_fixture.h"

namespace mxf::test {
namespace {

constexpr uint32_t sound_track = fb::wave_track_number;

struct failure_case {
    const char* name;
    ul essence_container;
    ul descriptor_key;
    uint32_t bits;
    bytes first_unit;  // the unit whose delivery fails
    bool convert;
    uint32_t short_by;  // put_bytes takes this many bytes fewer than offered
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

const ul d10_sound = labels::d10_625_50;

const failure_case failure_cases[] = {
    {"bufstream_takes_fewer_bytes", labels::bwf_frame, keys::wave_descriptor, 24, bytes(12, 1), false, 1},
    // 12-bit samples cannot be turned into PCM.
    {"conversion_fails", labels::bwf_frame, keys::wave_descriptor, 12, bytes(12, 1), true, 0},
    // A D-10 AES3 element too short for its 4-byte header.
    {"d10_aes3_unit_too_short", d10_sound, keys::aes3_descriptor, 24, bytes(2, 1), false, 0},
};

class StoppedParser : public ::testing::TestWithParam<failure_case> {
protected:
    bytes file_bytes() const {
        const failure_case& c = GetParam();
        fb::descriptor d = fb::sound(c.essence_container, 1, c.descriptor_key);
        d.quantization_bits = c.bits;
        d.channel_count = 1;
        return fb::build(one_track_layout(fb::track_kind::sound, sound_track, d,
                                          elements_of(sound_track, {c.first_unit, bytes(12, 2), bytes(12, 3)})));
    }
    mxfdmux_settings settings() const {
        mxfdmux_settings s{};
        s.convert_units = GetParam().convert ? 1 : 0;
        return s;
    }
};

TEST_P(StoppedParser, PushesAndSeeksFailForGood) {
    opened_file f(file_bytes(), settings());
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(4096);
    sink.short_by = GetParam().short_by;
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1);
    sink.short_by = 0;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1) << "push " << k;
    for (int64_t unit : {0, 1}) {
        mxfdmux_seek_info seek{};
        seek.start_pos = unit;
        seek.seek_flags = MXFDMUX_SEEK_UNITS;
        EXPECT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 1) << "seek to unit " << unit;
        EXPECT_EQ(mxfDemuxPush(&f.inst(), p), -1) << "after the seek to unit " << unit;
    }
    EXPECT_TRUE(sink.pieces.empty()) << "no unit went out";
}

// A pull-mode bufstream takes no bytes: the failures of the library's own.
class StoppedPullParser : public StoppedParser {};

TEST_P(StoppedPullParser, PullRequestsFailForGood) {
    opened_file f(file_bytes(), settings());
    ASSERT_EQ(f.open_result, 0) << f.messages().all();
    recording_bufstream sink(0);
    const uint32_t p = f.parser_for({{0, &sink}});
    EXPECT_EQ(pull(sink.bs).result, pull_request_refused);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(pull(sink.bs).result, pull_request_refused) << "request " << k;
    mxfdmux_seek_info seek{};
    seek.seek_flags = MXFDMUX_SEEK_UNITS;
    EXPECT_EQ(mxfDemuxSetPositions(&f.inst(), p, &seek), 1);
    EXPECT_EQ(pull(sink.bs).result, pull_request_refused);
}

INSTANTIATE_TEST_SUITE_P(Delivery, StoppedParser, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Delivery, StoppedPullParser, ::testing::ValuesIn(failure_cases + 1, std::end(failure_cases)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mxf::test
