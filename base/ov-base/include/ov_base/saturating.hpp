#pragma once
// Sums and products of counters that stop at the top instead of wrapping.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace ov_base {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) noexcept {
    T sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) noexcept {
    T product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<T>::max() : product;
}

template <std::signed_integral T>
constexpr T saturating_add(T a, T b) noexcept {
    T sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// floor(x) as a signed 64-bit integer, stopping at the limits (NaN gives 0):
// converting a real outside the range is undefined.
inline std::int64_t saturating_floor(double x) noexcept {
    if (std::isnan(x)) return 0;
    const double f = std::floor(x);
    if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

}  // namespace ov_base
