#include "ov_core/photo_distance.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ov_core::photo {
namespace {

// Elements are stored little-endian whatever the host.
template <class E, class U>
double element_at(const std::uint8_t* p) {
    static_assert(sizeof(E) == sizeof(U));
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
    return static_cast<double>(std::bit_cast<E>(u));
}

// The count is not 0, its byte size fits in 64 bits and is the size held.
bool well_sized(const FeaturePrint& p) {
    const std::uint64_t width = p.element_type.width();
    if (p.element_count == 0 || p.element_count > std::numeric_limits<std::uint64_t>::max() / width) return false;
    return p.element_count * width == p.bytes.size();
}

template <class E, class U>
void widen(const FeaturePrint& p, std::vector<double>& out) {
    const std::uint8_t* bytes = p.bytes.data();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = element_at<E, U>(bytes + i * sizeof(U));
}

template <class E, class U>
double sum_of_squares(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = element_at<E, U>(a + i * sizeof(U)) - element_at<E, U>(b + i * sizeof(U));
        sum += d * d;
    }
    return sum;
}

}  // namespace

std::optional<double> appearance_distance(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != kAppearanceBytes || b.size() != kAppearanceBytes) return std::nullopt;
    // Whole numbers up to 48960: exact, in any order.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kAppearanceBytes; ++i) {
        const int d = int{a[i]} - int{b[i]};
        sum += static_cast<std::uint32_t>(d < 0 ? -d : d);
    }
    return static_cast<double>(sum) / static_cast<double>(kAppearanceBytes) / 255.0;
}

std::expected<std::vector<double>, PhotoError> FeaturePrint::elements() const {
    if (!well_sized(*this)) return std::unexpected(PhotoError::InvalidFeaturePrint);
    std::vector<double> out(static_cast<std::size_t>(element_count));
    if (element_type == FeatureElementType::float64)
        widen<double, std::uint64_t>(*this, out);
    else
        widen<float, std::uint32_t>(*this, out);
    for (const double e : out)
        if (!std::isfinite(e)) return std::unexpected(PhotoError::InvalidFeaturePrint);
    return out;
}

std::expected<double, PhotoError> feature_print_distance(const FeaturePrint& a, const FeaturePrint& b) noexcept {
    if (a.revision != b.revision || a.element_type != b.element_type || a.element_count != b.element_count)
        return std::unexpected(PhotoError::IncompatibleFeaturePrint);
    if (!well_sized(a) || !well_sized(b)) return std::unexpected(PhotoError::InvalidFeaturePrint);
    // Read straight from the bytes rather than through two element lists: the
    // same values in the same order, without allocating. A NaN or infinite
    // element makes its difference, and so the sum, NaN or infinite (squares
    // are never negative), so the one check below also refuses every
    // non-finite element, as taking the elements would.
    const auto n = static_cast<std::size_t>(a.element_count);
    const double sum = a.element_type == FeatureElementType::float64
                           ? sum_of_squares<double, std::uint64_t>(a.bytes.data(), b.bytes.data(), n)
                           : sum_of_squares<float, std::uint32_t>(a.bytes.data(), b.bytes.data(), n);
    const double distance = std::sqrt(sum);
    if (!std::isfinite(distance)) return std::unexpected(PhotoError::InvalidFeaturePrint);
    return distance;
}

std::optional<double> evidence_feature_distance(const VisionEvidence<FeaturePrint>& a,
                                                const VisionEvidence<FeaturePrint>& b) noexcept {
    if (a.provider != b.provider || a.revision != b.revision) return std::nullopt;
    if (!a.usable() || !b.usable()) return std::nullopt;
    const auto distance = feature_print_distance(*a.value, *b.value);
    if (!distance) return std::nullopt;
    return *distance;
}

}  // namespace ov_core::photo
