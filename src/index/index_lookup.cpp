#include "index/index_lookup.h"

#include <algorithm>
#include <array>

#include "core/arith.h"

namespace mxf {

namespace {

// How the Flags byte tells the picture type, by essence code.
enum class kind_rule : uint8_t { unknown, intra_only, from_flags };

constexpr uint32_t last_essence_code = 60;

// Codes not listed keep the zero value, unknown: 0, 3, 4, 38 to 51 and 53 to 57. A listed code
// above last_essence_code would index past the array, which ends the constant evaluation and so
// the build.
constexpr std::array<kind_rule, last_essence_code + 1> make_kind_rules() {
    std::array<kind_rule, last_essence_code + 1> rules{};
    // MPEG-2 video (elementary stream and system-item mapped) and AVC carry
    // the picture type in the two low bits of Flags.
    for (uint32_t code : {1u, 2u, 5u, 6u, 7u, 8u}) rules[code] = kind_rule::from_flags;
    // D-10, DV, JPEG 2000, VC-3 and the other intra-only codings.
    for (uint32_t code = 9; code <= 37; ++code) rules[code] = kind_rule::intra_only;
    for (uint32_t code : {52u, 58u, 59u, 60u}) rules[code] = kind_rule::intra_only;
    return rules;
}
constexpr auto kind_rules = make_kind_rules();

// Frame kind by the two low bits of Flags: 00 I, 01 and 11 B, 10 P.
constexpr std::array<uint8_t, 4> kind_from_low_bits = {1, 3, 2, 3};

int64_t last_unit(const stream_index& index) { return static_cast<int64_t>(index.entries.size()) - 1; }

bool inside(const stream_index& index, int64_t n) { return n >= 0 && n < static_cast<int64_t>(index.entries.size()); }

// The index must not be empty: clamp_unit would give -1, which turns into a huge subscript.
const index_entry& clamped_entry(const stream_index& index, int64_t n) {
    return index.entries[static_cast<std::size_t>(clamp_unit(index, n))];
}

uint64_t position_of(const index_entry& e) { return e.offset + e.in_element_offset; }

}  // namespace

uint8_t frame_kind_of(uint32_t essence_code, uint8_t flags) {
    if (essence_code > last_essence_code) return 0;
    switch (kind_rules[essence_code]) {
    case kind_rule::intra_only:
        return 1;
    case kind_rule::from_flags:
        // Only the two low bits count: 0x32 has 10 there and gives 2, 0x33 has 11 and gives 3.
        return kind_from_low_bits[flags & 3];
    case kind_rule::unknown:
        break;
    }
    return 0;
}

int64_t clamp_unit(const stream_index& index, int64_t n) {
    if (index.entries.empty()) return -1;
    // last_unit is at least 0 here; std::clamp needs an upper bound that is not below the lower
    // one.
    return std::clamp<int64_t>(n, 0, last_unit(index));
}

uint64_t unit_offset(const stream_index& index, int64_t n) {
    return index.entries.empty() ? 0 : clamped_entry(index, n).offset;
}

uint32_t unit_in_element_offset(const stream_index& index, int64_t n) {
    return index.entries.empty() ? 0 : clamped_entry(index, n).in_element_offset;
}

uint64_t unit_position(const stream_index& index, int64_t n) {
    return index.entries.empty() ? 0 : position_of(clamped_entry(index, n));
}

int64_t unit_duration(const stream_index& index, int64_t n) {
    return inside(index, n) ? index.entries[static_cast<std::size_t>(n)].duration : 0;
}

int64_t unit_timestamp(const stream_index& index, int64_t n) {
    return inside(index, n) ? index.entries[static_cast<std::size_t>(n)].timestamp : -1;
}

int64_t unit_timestamp_extended(const stream_index& index, int64_t n) {
    if (index.entries.empty()) return 0;
    if (n < 0) return index.entries.front().timestamp;
    const int64_t count = static_cast<int64_t>(index.entries.size());
    if (n < count) return index.entries[static_cast<std::size_t>(n)].timestamp;
    const index_entry& last = index.entries.back();
    // Wrapping arithmetic: n comes from the caller and may be far out.
    const uint64_t steps = static_cast<uint64_t>(n - count) + 1;
    // With 10 entries, the last at 900 and lasting 100, unit 12 is 3 steps on and gives 1200.
    return static_cast<int64_t>(static_cast<uint64_t>(last.timestamp) + steps * static_cast<uint64_t>(last.duration));
}

int64_t stored_unit_of_presentation_unit(const stream_index& index, int64_t n) {
    if (index.entries.empty()) return -1;
    // n itself, not clamped, is moved; bounded first so the sum cannot overflow.
    const int64_t bound = static_cast<int64_t>(index.entries.size()) + 128;
    // With 10 entries, n = 12 and a Temporal Offset of -3 in the last entry, the result is 9;
    // clamping n first would give 6.
    const int64_t from = std::clamp<int64_t>(n, -bound, bound);
    return clamp_unit(index, from + clamped_entry(index, n).temporal_offset);
}

int64_t next_key_frame(const stream_index& index, int64_t n) {
    if (index.entries.empty()) return -1;
    const auto begin = index.entries.begin() + clamp_unit(index, n);
    const auto found = std::find_if(begin, index.entries.end(),
                                    [](const index_entry& e) { return e.key_frame_offset == 0 && e.frame_kind == 1; });
    return found == index.entries.end() ? -1 : found - index.entries.begin();
}

int64_t previous_key_frame(const stream_index& index, int64_t n) {
    // For an empty index the loop starts at -1 and does not run. Unlike in next_key_frame, the
    // entry's frame_kind is not tested.
    for (int64_t i = clamp_unit(index, n); i >= 0; --i) {
        if (index.entries[static_cast<std::size_t>(i)].key_frame_offset == 0) return i;
    }
    return -1;
}

int64_t unit_at_offset(const stream_index& index, uint64_t x, bool* beyond) {
    if (beyond) *beyond = false;
    if (index.entries.empty()) return -1;
    // Settled before the search, so that lower_bound finds an entry. With offsets 0, 100 and 200,
    // x = 150 gives unit 2, and x = 200 gives unit 2 with `beyond` set.
    if (x >= index.entries.back().offset) {
        if (beyond) *beyond = true;
        return last_unit(index);
    }
    const auto found = std::lower_bound(index.entries.begin(), index.entries.end(), x,
                                        [](const index_entry& e, uint64_t v) { return e.offset < v; });
    return found - index.entries.begin();
}

int64_t unit_at_position(const stream_index& index, uint64_t x) {
    if (index.entries.empty()) return -1;
    const auto found = std::lower_bound(index.entries.begin(), index.entries.end(), x,
                                        [](const index_entry& e, uint64_t v) { return position_of(e) < v; });
    return found == index.entries.end() ? last_unit(index) : found - index.entries.begin();
}

int64_t unit_at_time(const stream_index& index, int64_t t) {
    if (index.entries.empty()) return -1;
    const index_entry& last = index.entries.back();
    if (!index.reordered && !index.resorted) {
        // Stored order is presentation order: timestamps increase.
        const auto found = std::lower_bound(index.entries.begin(), index.entries.end(), t,
                                            [](const index_entry& e, int64_t v) { return e.timestamp < v; });
        if (found != index.entries.end()) return found - index.entries.begin();
        // t lies past the last timestamp: the last unit answers, unless that unit ends at exactly
        // 0.
        return add_saturated(last.timestamp, last.duration) == 0 ? -1 : last_unit(index);
    }
    // Timestamps follow presentation order, not the stored order: look for
    // the unit whose span [timestamp - 1, timestamp - 1 + duration) holds t.
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const index_entry& e = index.entries[i];
        // A unit with timestamp 101 and duration 100 holds t from 100 to 199.
        const int64_t from = sub_saturated<int64_t>(e.timestamp, 1);
        if (t >= from && t < add_saturated(from, e.duration)) return static_cast<int64_t>(i);
    }
    // No span holds t, so the timestamp of the last stored entry decides between none and the last
    // unit.
    return t < last.timestamp ? -1 : last_unit(index);
}

bool units_inside_value(const stream_index& index, uint64_t value_offset, uint64_t value_length) {
    if (value_length == 0 || index.entries.size() < 2) return false;
    for (const index_entry& e : index.entries) {
        const uint64_t offset = e.offset;  // a packed field: copied, not bound
        if (offset < value_offset || offset - value_offset >= value_length) return false;
    }
    return true;
}

}  // namespace mxf
