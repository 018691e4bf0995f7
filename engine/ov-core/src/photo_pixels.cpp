#include "ov_core/photo_pixels.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

// Built with -ffp-contract=off: every product and sum below is rounded on its
// own, in the order written, so results do not depend on the compiler.

namespace ov_core::photo {
namespace {

constexpr double kDark = 8.0 / 255.0;
constexpr double kBright = 247.0 / 255.0;
constexpr std::size_t kCells = 8;

// BT.709 weights, products added left to right.
inline double luma(const std::uint8_t* p) {
    return ((0.2126 * static_cast<double>(p[0]) + 0.7152 * static_cast<double>(p[1])) +
            0.0722 * static_cast<double>(p[2])) /
           255.0;
}

// Pixel ranges of the 8 cells along one side. For sides shorter than 8 some
// cells repeat a neighbour's pixel; every cell has at least one. side * 8
// cannot overflow: each side is below 2^62 / 3.
struct CellBounds {
    std::array<std::size_t, kCells> begin{};
    std::array<std::size_t, kCells> end{};

    explicit CellBounds(std::size_t side) {
        for (std::size_t i = 0; i < kCells; ++i) {
            begin[i] = std::min(side * i / kCells, side - 1);
            end[i] = std::min(std::max(begin[i] + 1, side * (i + 1) / kCells), side);
        }
    }
};

struct Sums {
    double luma = 0;
    std::uint64_t dark = 0;
    std::uint64_t bright = 0;
    double lap = 0;     // S1
    double lap_sq = 0;  // S2
};

inline void count(Sums& s, double l) {
    s.luma += l;
    s.dark += l < kDark;
    s.bright += l > kBright;
}

// One row: the exposure sums of row `cur` and, when `up`/`mid` are given, the
// Laplacian sums of the row above it (`mid`), whose neighbours are `up` and
// `cur`. One loop, so the three running sums advance side by side while each
// keeps its own order: pixel order for the luma, rows then columns for S1, S2.
template <bool Laplacian>
void row_sums(Sums& s, const double* up, const double* mid, const double* cur, std::size_t width) {
    count(s, cur[0]);
    for (std::size_t x = 1; x + 1 < width; ++x) {
        count(s, cur[x]);
        if constexpr (Laplacian) {
            const double l = (((mid[x - 1] + mid[x + 1]) + up[x]) + cur[x]) + (-4.0 * mid[x]);
            s.lap += l;
            s.lap_sq += l * l;
        }
    }
    count(s, cur[width - 1]);
}

}  // namespace

std::expected<PixelAnalysis, PhotoError> analyze_pixels(std::span<const std::uint8_t> pixels, std::uint64_t width,
                                                        std::uint64_t height) {
    // The size is checked before anything is multiplied by it, so no
    // overflowing product can pass for a small valid one.
    std::uint64_t n = 0;
    if (width < 3 || height < 3 || __builtin_mul_overflow(width, height, &n) || n >= (std::uint64_t{1} << 62) ||
        pixels.size() != n * 4)
        return std::unexpected(PhotoError::InvalidPixels);

    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    const std::uint8_t* bytes = pixels.data();
    const CellBounds cols(w), rows(h);

    // Three rows of luma are all the Laplacian needs; rows rotate through them.
    std::vector<double> ring(3 * w);
    Sums s;
    // Colour sums per cell, at most 255 * n: no overflow for a buffer that exists.
    std::array<std::array<std::uint64_t, 3>, kCells * kCells> cells{};

    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = bytes + y * w * 4;
        double* cur = ring.data() + (y % 3) * w;
        for (std::size_t x = 0; x < w; ++x) cur[x] = luma(row + x * 4);
        if (y >= 2)
            row_sums<true>(s, ring.data() + ((y - 2) % 3) * w, ring.data() + ((y - 1) % 3) * w, cur, w);
        else
            row_sums<false>(s, nullptr, nullptr, cur, w);

        std::array<std::array<std::uint64_t, 3>, kCells> row_cells{};
        for (std::size_t c = 0; c < kCells; ++c) {
            auto& sum = row_cells[c];
            for (std::size_t x = cols.begin[c]; x < cols.end[c]; ++x) {
                sum[0] += row[x * 4];
                sum[1] += row[x * 4 + 1];
                sum[2] += row[x * 4 + 2];
            }
        }
        for (std::size_t r = 0; r < kCells; ++r) {
            if (y < rows.begin[r] || y >= rows.end[r]) continue;
            for (std::size_t c = 0; c < kCells; ++c)
                for (std::size_t k = 0; k < 3; ++k) cells[r * kCells + c][k] += row_cells[c][k];
        }
    }

    PixelAnalysis out;
    const auto total = static_cast<double>(n);
    out.exposure.mean = s.luma / total;
    out.exposure.dark_fraction = static_cast<double>(s.dark) / total;
    out.exposure.bright_fraction = static_cast<double>(s.bright) / total;

    const auto interior = static_cast<double>((w - 2) * (h - 2));
    const double mean_lap = s.lap / interior;
    out.sharpness = std::max(s.lap_sq / interior - mean_lap * mean_lap, 0.0);

    for (std::size_t r = 0; r < kCells; ++r) {
        for (std::size_t c = 0; c < kCells; ++c) {
            const std::uint64_t area =
                static_cast<std::uint64_t>(cols.end[c] - cols.begin[c]) * (rows.end[r] - rows.begin[r]);
            for (std::size_t k = 0; k < 3; ++k)
                out.appearance[(r * kCells + c) * 3 + k] = static_cast<std::uint8_t>(cells[r * kCells + c][k] / area);
        }
    }
    return out;
}

}  // namespace ov_core::photo
