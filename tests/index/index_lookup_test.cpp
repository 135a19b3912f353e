// Lookups over a stream index built entry by entry in the test.
#include "index/index_lookup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mxf {
namespace {

// The members stand in the order of the braces in the tables below: {200, 5, 2, -1, 2, 10, 10} is
// a unit 5 bytes into the element at 200, with temporal offset 2, its key frame one unit back,
// kind 2, starting at 10 and lasting 10.
struct entry_spec {
    uint64_t offset;
    uint32_t in_element;
    int8_t temporal_offset;
    int8_t key_frame_offset;
    uint8_t frame_kind;
    int64_t timestamp;
    int64_t duration;
};

// Fills the entries and nothing else. The reordered and resorted flags stay 0, so time lookups
// take the units in stored order unless a test sets one of them.
stream_index make_index(const std::vector<entry_spec>& specs) {
    stream_index index{};
    for (const entry_spec& s : specs) {
        index_entry e{};
        e.offset = s.offset;
        e.in_element_offset = s.in_element;
        e.temporal_offset = s.temporal_offset;
        e.key_frame_offset = s.key_frame_offset;
        e.frame_kind = s.frame_kind;
        e.timestamp = s.timestamp;
        e.duration = s.duration;
        index.entries.push_back(e);
    }
    return index;
}

// Four units: an I frame, a P frame, a B frame that is marked as its own
// key frame (Key-Frame Offset 0, kind 3) and a second I frame.
const std::vector<entry_spec> four_units = {
    {100, 0, 0, 0, 1, 0, 10},
    {200, 5, 2, -1, 2, 10, 10},
    {300, 0, -1, 0, 3, 20, 10},
    {400, 7, 0, 0, 1, 30, 12},
};

using lookup = std::function<int64_t(const stream_index&, int64_t)>;

struct lookup_case {
    const char* name;
    lookup fn;
    int64_t n;
    int64_t expected;
};

// The casts give these three the common signature that lets one table mix them with the other
// lookups.
const lookup offset_of = [](const stream_index& i, int64_t n) { return int64_t(unit_offset(i, n)); };
const lookup in_element_of = [](const stream_index& i, int64_t n) { return int64_t(unit_in_element_offset(i, n)); };
const lookup position_of = [](const stream_index& i, int64_t n) { return int64_t(unit_position(i, n)); };
const lookup duration_of = unit_duration;
const lookup timestamp_of = unit_timestamp;
const lookup extended_of = unit_timestamp_extended;
const lookup clamp_of = clamp_unit;
const lookup stored_of = stored_unit_of_presentation_unit;
const lookup next_key_of = next_key_frame;
const lookup previous_key_of = previous_key_frame;

TEST(IndexLookup, LookupsOverFourUnits) {
    const stream_index index = make_index(four_units);
    // Position adds both offsets, 200 + 5 = 205 for unit 1. Past the end, the extended timestamp
    // adds the last duration per step: unit 5 gives 30 + 2 * 12. The stored unit is n plus the
    // temporal offset, then clamped: 1 + 2 = 3, and 6 + 0 becomes 3. The two key frame searches
    // differ on unit 2: its Key-Frame Offset 0 satisfies the backward search, but its kind 3 makes
    // the forward one go on to unit 3.
    const std::vector<lookup_case> cases = {
        {"offset below 0 clamps", offset_of, -3, 100},
        {"offset", offset_of, 2, 300},
        {"offset past the end clamps", offset_of, 9, 400},
        {"in-element offset", in_element_of, 1, 5},
        {"in-element offset past the end clamps", in_element_of, 4, 7},
        {"position adds the in-element offset", position_of, 1, 205},
        {"position clamps", position_of, 10, 407},
        {"duration", duration_of, 3, 12},
        {"duration outside", duration_of, 4, 0},
        {"duration below 0", duration_of, -1, 0},
        {"timestamp", timestamp_of, 2, 20},
        {"timestamp outside", timestamp_of, 4, -1},
        {"timestamp below 0", timestamp_of, -1, -1},
        {"extended below 0 is the first", extended_of, -5, 0},
        {"extended inside", extended_of, 3, 30},
        {"extended one past the end", extended_of, 4, 30 + 12},
        {"extended two past the end", extended_of, 5, 30 + 2 * 12},
        {"clamp below", clamp_of, -7, 0},
        {"clamp above", clamp_of, 70, 3},
        {"clamp inside", clamp_of, 1, 1},
        {"stored unit moves by the temporal offset", stored_of, 1, 3},
        {"stored unit moves back", stored_of, 2, 1},
        {"stored unit of a unit past the end uses the last offset", stored_of, 6, 3},
        {"stored unit clamps the sum", stored_of, -4, 0},
        {"next key frame skips predicted units", next_key_of, 1, 3},
        {"next key frame needs an I frame", next_key_of, 2, 3},
        {"next key frame at n", next_key_of, 0, 0},
        {"next key frame from below 0", next_key_of, -2, 0},
        {"next key frame from past the end clamps", next_key_of, 8, 3},
        {"previous key frame takes Key-Frame Offset 0 only", previous_key_of, 2, 2},
        {"previous key frame skips back", previous_key_of, 1, 0},
        {"previous key frame from past the end", previous_key_of, 8, 3},
    };
    for (const lookup_case& c : cases) EXPECT_EQ(c.fn(index, c.n), c.expected) << c.name;
}

TEST(IndexLookup, EmptyIndex) {
    const stream_index index{};
    // With no entry to clamp to, offsets and durations fall back to 0 and unit numbers to -1. The
    // two timestamps part here: the plain one answers -1, the extended one 0 however far n lies.
    const std::vector<lookup_case> cases = {
        {"offset", offset_of, 0, 0},
        {"in-element offset", in_element_of, 0, 0},
        {"position", position_of, 0, 0},
        {"duration", duration_of, 0, 0},
        {"timestamp", timestamp_of, 0, -1},
        {"extended", extended_of, 5, 0},
        {"clamp", clamp_of, 3, -1},
        {"stored unit", stored_of, 0, -1},
        {"next key frame", next_key_of, 0, -1},
        {"previous key frame", previous_key_of, 0, -1},
    };
    for (const lookup_case& c : cases) EXPECT_EQ(c.fn(index, c.n), c.expected) << c.name;
    // Starts as true so that the check below proves the call clears it even without entries.
    bool beyond = true;
    EXPECT_EQ(unit_at_offset(index, 10, &beyond), -1);
    EXPECT_FALSE(beyond);
    EXPECT_EQ(unit_at_position(index, 10), -1);
    EXPECT_EQ(unit_at_time(index, 10), -1);
}

TEST(IndexLookup, ExtendedTimestampPastTheEndGrowsByTheLastDuration) {
    // T = 3600, D = 1080000: unit count + 9 lies ten durations after T.
    const stream_index index = make_index({{0, 0, 0, 0, 1, 0, 1080000}, {10, 0, 0, 0, 1, 3600, 1080000}});
    const int64_t count = 2;
    // Unit 11 is ten steps after unit 1, the last one. Its timestamp of 3600 does not follow from
    // the first unit's duration, so a result computed as n * D, 11 * 1080000, would fail here.
    EXPECT_EQ(unit_timestamp_extended(index, count + 9), 3600 + 10 * 1080000);
}

TEST(IndexLookup, NextKeyFrameWithoutKeyFramesIsNone) {
    // Key-Frame Offset 0 but not independently decodable, or I frames that
    // point back to a key frame: neither is a key frame to seek to.
    const stream_index index =
        make_index({{0, 0, 0, 0, 2, 0, 1}, {10, 0, 0, -1, 1, 1, 1}, {20, 0, 0, 0, 0, 2, 1}, {30, 0, 0, -3, 3, 3, 1}});
    // Runs from below the first unit to past the fourth, since clamping n must not turn an
    // unsuitable unit into a result.
    for (int64_t n = -2; n < 7; ++n) EXPECT_EQ(next_key_frame(index, n), -1) << n;
}

TEST(IndexLookup, UnitAtOffset) {
    const stream_index index = make_index(four_units);
    struct offset_case {
        uint64_t x;
        int64_t unit;
        bool beyond;
    };
    // The result is the first unit whose offset is not below x: 101 gives unit 1 at 200. An x past
    // the last offset gives the last unit. The beyond flag is already raised at 400, the last
    // unit's own offset, because no later unit bounds it.
    const std::vector<offset_case> cases = {
        {0, 0, false},   {100, 0, false}, {101, 1, false}, {250, 2, false},  {300, 2, false},
        {399, 3, false}, {400, 3, true},  {401, 3, true},  {~0ull, 3, true},
    };
    for (const offset_case& c : cases) {
        // Preset to the opposite of the expected value, so a call that fails to write it is
        // noticed.
        bool beyond = !c.beyond;
        EXPECT_EQ(unit_at_offset(index, c.x, &beyond), c.unit) << c.x;
        EXPECT_EQ(beyond, c.beyond) << c.x;
        EXPECT_EQ(unit_at_offset(index, c.x), c.unit) << c.x;
    }
}

TEST(IndexLookup, UnitAtPositionCountsTheInElementOffset) {
    // Three units in one element and one in the next, as an XDCAM proxy lays them out.
    const stream_index index = make_index(
        {{1000, 0, 0, 0, 1, 0, 1}, {1000, 40, 0, 0, 1, 1, 1}, {1000, 90, 0, 0, 1, 2, 1}, {2000, 0, 0, 0, 1, 3, 1}});
    // The units lie at 1000, 1040, 1090 and 2000. Position 1041 is past unit 1 and gives unit 2;
    // by element offset alone the first three would tie at 1000.
    const std::vector<std::pair<uint64_t, int64_t>> cases = {{0, 0},    {1000, 0}, {1001, 1}, {1040, 1}, {1041, 2},
                                                             {1090, 2}, {1500, 3}, {2000, 3}, {5000, 3}};
    for (const auto& [x, unit] : cases) EXPECT_EQ(unit_at_position(index, x), unit) << x;
}

TEST(IndexLookup, UnitAtTimeInStoredOrder) {
    const stream_index index = make_index(four_units);
    // The first unit starting at or after t is taken, so 11 gives unit 2 at 20, not unit 1 that
    // covers it. Times before the first unit give 0 and times after the last give 3.
    const std::vector<std::pair<int64_t, int64_t>> cases = {{-5, 0}, {0, 0},  {1, 1},  {10, 1},
                                                            {11, 2}, {30, 3}, {31, 3}, {1000, 3}};
    for (const auto& [t, unit] : cases) EXPECT_EQ(unit_at_time(index, t), unit) << t;

    // A last unit that ends at 0 has no time at all to offer.
    const stream_index untimed = make_index({{0, 0, 0, 0, 1, 0, 0}});
    EXPECT_EQ(unit_at_time(untimed, 5), -1);
    EXPECT_EQ(unit_at_time(untimed, 0), 0);
}

TEST(IndexLookup, UnitAtTimeOfReorderedAndResortedStreams) {
    // Stored I P B B with presentation times 0, 30, 10, 20: each unit spans
    // [timestamp - 1, timestamp - 1 + duration).
    for (int flag = 0; flag < 2; ++flag) {
        stream_index index = make_index(
            {{0, 0, 0, 0, 1, 0, 10}, {10, 0, 0, 0, 2, 30, 10}, {20, 0, 0, 0, 3, 10, 10}, {30, 0, 0, 0, 3, 20, 10}});
        (flag ? index.resorted : index.reordered) = 1;
        // Unit 2 has timestamp 10 and covers 9 to 18, so 8 still belongs to unit 0 and 19 to unit
        // 3. Past every span the answer is the last stored unit, 3, although unit 1 is presented
        // last. A time before every span gives -1, where stored order would give 0.
        const std::vector<std::pair<int64_t, int64_t>> cases = {{-1, 0}, {0, 0},  {8, 0},  {9, 2},   {18, 2}, {19, 3},
                                                                {29, 1}, {38, 1}, {39, 3}, {500, 3}, {-2, -1}};
        for (const auto& [t, unit] : cases) EXPECT_EQ(unit_at_time(index, t), unit) << t << " flag " << flag;
    }
}

TEST(IndexLookup, FrameKindByEssenceCode) {
    struct kind_case {
        uint32_t code;
        uint8_t kinds[4];  // for Flags with low bits 0, 1, 2, 3
    };
    // The first group takes its kind from the low two bits: 0 gives 1, 2 gives 2, and 1 or 3 gives
    // 3. The second group is kind 1 whatever the flags say. Other codes give 0; 38, 51, 53, 57 and
    // 61 sit right beside accepted codes to show that no range reaches too far.
    const std::vector<kind_case> cases = {
        {1, {1, 3, 2, 3}},  {2, {1, 3, 2, 3}},  {5, {1, 3, 2, 3}},          {6, {1, 3, 2, 3}},  {7, {1, 3, 2, 3}},
        {8, {1, 3, 2, 3}},  {9, {1, 1, 1, 1}},  {20, {1, 1, 1, 1}},         {37, {1, 1, 1, 1}}, {52, {1, 1, 1, 1}},
        {58, {1, 1, 1, 1}}, {59, {1, 1, 1, 1}}, {60, {1, 1, 1, 1}},         {0, {0, 0, 0, 0}},  {3, {0, 0, 0, 0}},
        {4, {0, 0, 0, 0}},  {38, {0, 0, 0, 0}}, {48, {0, 0, 0, 0}},         {51, {0, 0, 0, 0}}, {53, {0, 0, 0, 0}},
        {57, {0, 0, 0, 0}}, {61, {0, 0, 0, 0}}, {0xffffffff, {0, 0, 0, 0}},
    };
    for (const kind_case& c : cases) {
        for (uint8_t low = 0; low < 4; ++low) {
            // The upper bits of Flags (random access, sequence header, prediction) do not matter.
            EXPECT_EQ(frame_kind_of(c.code, low), c.kinds[low]) << c.code << " flags " << int(low);
            EXPECT_EQ(frame_kind_of(c.code, uint8_t(0xc0 | low)), c.kinds[low]) << c.code << " flags " << int(low);
        }
    }
}

}  // namespace
}  // namespace mxf
