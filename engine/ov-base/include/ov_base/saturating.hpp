#pragma once
// Sums and products of counters that stop at the top instead of wrapping.

#include <concepts>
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

}  // namespace ov_base
