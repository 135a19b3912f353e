// The samples of each unit of a sound stream: the one count that delivery
// (timestamps without an index), seeking (sample positions) and the index
// (unit durations) share.
#pragma once

#include <cstdint>

namespace mxf {

struct stream_record;

// A sound stream's units: the five-unit cadence of its rate (all 0 when the
// rate has no cadence table) and its mean samples per unit.
struct unit_sample_rule {
    const int32_t* cadence;  // 5 entries
    double samples_per_unit;
};

unit_sample_rule sample_rule_of(const stream_record& stream);

// Samples in unit k: its cadence entry, or, for rates without a cadence
// table, the mean samples per unit rounded; at least 1, so that a count of
// units always moves on.
int64_t samples_in_unit(const unit_sample_rule& rule, uint64_t k);
int64_t samples_in_unit(const stream_record& stream, uint64_t k);

// The number of the first sample of unit n (the samples of units 0 to
// n - 1), saturated.
uint64_t samples_before_unit(const unit_sample_rule& rule, uint64_t n);
uint64_t samples_before_unit(const stream_record& stream, uint64_t n);

// The unit that holds sample x; the cadence goes on past any index.
uint64_t unit_holding_sample(const unit_sample_rule& rule, uint64_t x);
uint64_t unit_holding_sample(const stream_record& stream, uint64_t x);

}  // namespace mxf
