#include "streams/unit_samples.h"

#include "core/arith.h"
#include "streams/stream_record.h"

namespace mxf {

namespace {

constexpr uint64_t cadence_length = 5;
// Far above any sample rate per edit unit; keeps sample arithmetic in range.
constexpr double largest_mean_samples = 1e9;

uint64_t samples_per_cycle(const unit_sample_rule& rule) {
    uint64_t cycle = 0;
    for (uint64_t k = 0; k < cadence_length; ++k) cycle += uint64_t(samples_in_unit(rule, k));
    return cycle;
}

}  // namespace

unit_sample_rule sample_rule_of(const stream_record& stream) {
    return unit_sample_rule{stream.audio_cadence, stream.samples_per_unit};
}

int64_t samples_in_unit(const unit_sample_rule& rule, uint64_t k) {
    const int64_t n = rule.cadence ? rule.cadence[k % cadence_length] : 0;
    if (n > 0) return n;
    const double mean = rule.samples_per_unit + 0.5;
    return mean >= 1 && mean < largest_mean_samples ? int64_t(mean) : 1;
}

int64_t samples_in_unit(const stream_record& stream, uint64_t k) { return samples_in_unit(sample_rule_of(stream), k); }

uint64_t samples_before_unit(const unit_sample_rule& rule, uint64_t n) {
    uint64_t total = mul_saturated<uint64_t>(n / cadence_length, samples_per_cycle(rule));
    for (uint64_t k = 0; k < n % cadence_length; ++k) {
        total = add_saturated<uint64_t>(total, uint64_t(samples_in_unit(rule, k)));
    }
    return total;
}

uint64_t samples_before_unit(const stream_record& stream, uint64_t n) {
    return samples_before_unit(sample_rule_of(stream), n);
}

uint64_t unit_holding_sample(const unit_sample_rule& rule, uint64_t x) {
    const uint64_t cycle = samples_per_cycle(rule);
    // Every unit holds a sample at least, so the unit number is at most x.
    uint64_t unit = x / cycle * cadence_length;
    uint64_t rest = x % cycle;
    for (uint64_t k = 0; k < cadence_length; ++k) {
        const uint64_t n = uint64_t(samples_in_unit(rule, k));
        if (rest < n) break;
        rest -= n;
        ++unit;
    }
    return unit;
}

uint64_t unit_holding_sample(const stream_record& stream, uint64_t x) {
    return unit_holding_sample(sample_rule_of(stream), x);
}

}  // namespace mxf
