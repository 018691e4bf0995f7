// What the engine measures itself in a decoded picture: exposure, sharpness
// and the coarse colour layout that the appearance distance compares.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "ov_core/photo_distance.hpp"
#include "ov_core/photo_signals.hpp"

namespace ov_core::photo {

struct PixelAnalysis {
    // Mean red, green and blue of 8 x 8 cells, cells in row-major order.
    std::array<std::uint8_t, kAppearanceBytes> appearance{};
    // Variance of the luma's 4-neighbour Laplacian over the interior; >= 0.
    double sharpness = 0;
    Exposure exposure;

    friend bool operator==(const PixelAnalysis&, const PixelAnalysis&) = default;
};

// `pixels`: rows top first, 4 bytes per pixel (red, green, blue, alpha; alpha
// is never read). InvalidPixels unless both sides are at least 3, the pixel
// count is below 2^62 and the buffer holds exactly 4 bytes per pixel. The
// luma and the sums follow one fixed order of operations, so a picture always
// gives the same bits.
std::expected<PixelAnalysis, PhotoError> analyze_pixels(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                                        std::uint64_t height);

}  // namespace ov_core::photo
