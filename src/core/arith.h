// Arithmetic on values read from files. Positions, durations, offsets and
// counts come from untrusted input, so their sums, differences and products
// are either checked (the caller learns that the result does not fit) or
// saturated (the result stops at the limit of its type); neither can reach
// undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace mxf {

// Timestamps and unit durations handed to the index and downstream are in
// 27 MHz ticks.
inline constexpr int64_t ticks_per_second = 27'000'000;

// ---- Checked: false when the exact result does not fit, `out` then unspecified --------

template <class T>
constexpr bool checked_add(T a, T b, T& out) {
    static_assert(std::is_integral_v<T>);
    return !__builtin_add_overflow(a, b, &out);
}

template <class T>
constexpr bool checked_sub(T a, T b, T& out) {
    static_assert(std::is_integral_v<T>);
    return !__builtin_sub_overflow(a, b, &out);
}

template <class T>
constexpr bool checked_mul(T a, T b, T& out) {
    static_assert(std::is_integral_v<T>);
    return !__builtin_mul_overflow(a, b, &out);
}

// ---- Saturated: the exact result, or the limit of T on its side ------------------------

template <class T>
constexpr T add_saturated(T a, T b) {
    T r{};
    if (checked_add(a, b, r)) return r;
    if constexpr (std::is_signed_v<T>) {
        return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return std::numeric_limits<T>::max();
    }
}

template <class T>
constexpr T sub_saturated(T a, T b) {
    T r{};
    if (checked_sub(a, b, r)) return r;
    if constexpr (std::is_signed_v<T>) {
        return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return T(0);
    }
}

template <class T>
constexpr T mul_saturated(T a, T b) {
    T r{};
    if (checked_mul(a, b, r)) return r;
    if constexpr (std::is_signed_v<T>) {
        return (a < 0) == (b < 0) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    } else {
        return std::numeric_limits<T>::max();
    }
}

// ---- Conversions -----------------------------------------------------------------------

// An unsigned 64-bit value from the file where a signed one is wanted.
constexpr int64_t clamp_to_int64(uint64_t v) {
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(v);
}

// A signed value where a count or size is wanted: below 0 is 0.
constexpr uint64_t clamp_to_uint64(int64_t v) { return v < 0 ? 0 : uint64_t(v); }

// An unsigned value where a narrower unsigned field is wanted: above the
// field's range is its largest value.
template <class T>
constexpr T narrow_saturated(uint64_t v) {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>);
    return v > uint64_t(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max() : T(v);
}

// Truncates towards zero; values beyond the 64-bit range saturate, and NaN
// gives 0.
inline int64_t truncate_to_int64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// ---- Ticks -----------------------------------------------------------------------------

// samples x ticks_per_second / rate, truncated, split so that no product
// overflows; saturated at the int64 limit. A rate of 0 gives 0.
constexpr int64_t samples_to_ticks(uint64_t samples, uint32_t rate) {
    if (rate == 0) return 0;
    constexpr uint64_t tps = uint64_t(ticks_per_second);
    const uint64_t whole = mul_saturated<uint64_t>(samples / rate, tps);
    return clamp_to_int64(add_saturated<uint64_t>(whole, (samples % rate) * tps / rate));
}

// n units of `unit_duration` ticks, saturated; a duration that is not
// positive gives 0.
constexpr int64_t units_to_ticks(int64_t unit_duration, uint64_t n) {
    if (unit_duration <= 0) return 0;
    return clamp_to_int64(mul_saturated<uint64_t>(uint64_t(unit_duration), n));
}

}  // namespace mxf
