#include "pixels.hpp"

#include <algorithm>
#include <cmath>

namespace platform::vision::detail {

Profile::Profile(std::span<const std::uint8_t> icc)
    : handle_(icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()))) {}

Profile::~Profile() {
    if (handle_) cmsCloseProfile(handle_);
}

SrgbTransform::SrgbTransform(cmsHPROFILE profile, cmsUInt32Number format) {
    if (!profile) return;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (!srgb) return;
    handle_ = cmsCreateTransform(profile, format, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
    cmsCloseProfile(srgb);
}

SrgbTransform::~SrgbTransform() {
    if (handle_) cmsDeleteTransform(handle_);
}

void SrgbTransform::apply(const void* in, void* out, int pixels) const {
    cmsDoTransform(handle_, in, out, static_cast<cmsUInt32Number>(pixels));
}

namespace {

std::uint8_t over_white(unsigned value, unsigned alpha) {
    return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

std::uint8_t premultiplied_over_white(unsigned value, unsigned alpha) {
    return static_cast<std::uint8_t>(std::min(255u, value + 255 - alpha));
}

// The luma weights of OpenCV's BGR-to-grey conversion, which grey-profiled
// colour pictures have always been reduced with.
std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint8_t>((b * 1868 + g * 9617 + r * 4899 + (1u << 13)) >> 14);
}

int channels_of(Samples s) {
    switch (s) {
    case Samples::grey: return 1;
    case Samples::grey_alpha: return 2;
    case Samples::rgb:
    case Samples::bgr:
    case Samples::bgr_srgb: return 3;
    default: return 4;
    }
}

}  // namespace

RowSink::RowSink(int width, int height, Samples samples, const Profile& profile, cv::Size target)
    : width_(width),
      height_(height),
      samples_(samples),
      target_(target),
      grey_profile_(samples != Samples::bgr_srgb && profile.is(cmsSigGrayData)),
      grey_(grey_profile_ ? profile.get() : nullptr, TYPE_GRAY_8),
      rgb_(samples != Samples::bgr_srgb && profile.is(cmsSigRgbData) ? profile.get() : nullptr, TYPE_BGR_8),
      bgr_(std::size_t(width) * 3),
      columns_(std::size_t(width)),
      line_(std::size_t(target.width) * 3),
      upper_(line_.size()),
      lower_(line_.size()),
      out_(target, CV_8UC3) {
    if (grey_profile_ && !grey_) grey_profile_ = false;
    if (grey_profile_) grey_row_.resize(std::size_t(width));
    alpha_.assign(std::size_t(width), 255);
    const std::uint64_t sw = std::uint64_t(width), tw = std::uint64_t(target.width);
    for (std::uint64_t x = 0; x < sw; ++x) {
        const std::uint64_t lo = x * tw, hi = lo + tw, first = lo / sw, end = (first + 1) * sw;
        columns_[x] = {int(first), std::uint32_t(std::min(hi, end) - lo), std::uint32_t(hi > end ? hi - end : 0)};
    }
}

void RowSink::composite(const std::uint8_t* row) {
    const int n = width_;
    const bool premultiplied = samples_ == Samples::rgba_premultiplied;
    const bool has_alpha = samples_ == Samples::grey_alpha || samples_ == Samples::rgba || premultiplied;
    const int step = channels_of(samples_);
    if (has_alpha)
        for (int x = 0; x < n; ++x) alpha_[x] = row[x * step + step - 1];
    std::uint8_t* out = bgr_.data();
    if (grey_profile_) {
        for (int x = 0; x < n; ++x) {
            const std::uint8_t* p = row + x * step;
            switch (samples_) {
            case Samples::grey:
            case Samples::grey_alpha: grey_row_[x] = p[0]; break;
            case Samples::bgr: grey_row_[x] = luma(p[2], p[1], p[0]); break;
            default: grey_row_[x] = luma(p[0], p[1], p[2]); break;
            }
        }
        grey_.apply(grey_row_.data(), out, n);
    } else {
        for (int x = 0; x < n; ++x) {
            const std::uint8_t* p = row + x * step;
            std::uint8_t* d = out + x * 3;
            switch (samples_) {
            case Samples::grey:
            case Samples::grey_alpha: d[0] = d[1] = d[2] = p[0]; break;
            case Samples::bgr:
            case Samples::bgr_srgb: d[0] = p[0]; d[1] = p[1]; d[2] = p[2]; break;
            default: d[0] = p[2]; d[1] = p[1]; d[2] = p[0]; break;
            }
        }
    }
    if (has_alpha) {
        for (int x = 0; x < n; ++x) {
            std::uint8_t* d = out + x * 3;
            for (int c = 0; c < 3; ++c)
                d[c] = premultiplied ? premultiplied_over_white(d[c], alpha_[x]) : over_white(d[c], alpha_[x]);
        }
    }
    if (!grey_profile_ && rgb_) rgb_.apply(out, out, n);
}

void RowSink::push(const std::uint8_t* row) {
    if (next_ >= height_) return;
    composite(row);
    accumulate();
}

void RowSink::accumulate() {
    std::fill(line_.begin(), line_.end(), 0.0f);
    for (int x = 0; x < width_; ++x) {
        const Cover& c = columns_[x];
        const std::uint8_t* p = bgr_.data() + x * 3;
        float* first = line_.data() + c.first * 3;
        for (int k = 0; k < 3; ++k) first[k] += float(c.first_weight) * p[k];
        if (c.second_weight)
            for (int k = 0; k < 3; ++k) first[3 + k] += float(c.second_weight) * p[k];
    }
    // This row covers [lo, hi) where a target row is height_ units high.
    const std::uint64_t sh = std::uint64_t(height_), th = std::uint64_t(target_.height);
    const std::uint64_t lo = std::uint64_t(next_) * th, hi = lo + th, end = (std::uint64_t(upper_row_) + 1) * sh;
    const double into_upper = double(std::min(hi, end) - lo), into_lower = double(hi > end ? hi - end : 0);
    for (std::size_t i = 0; i < line_.size(); ++i) {
        upper_[i] += into_upper * line_[i];
        lower_[i] += into_lower * line_[i];
    }
    ++next_;
    if (hi >= end) {
        const double total = double(width_) * double(height_);
        std::uint8_t* d = out_.ptr(upper_row_);
        for (std::size_t i = 0; i < upper_.size(); ++i)
            d[i] = static_cast<std::uint8_t>(std::clamp(std::floor(upper_[i] / total + 0.5), 0.0, 255.0));
        std::swap(upper_, lower_);
        std::fill(lower_.begin(), lower_.end(), 0.0);
        ++upper_row_;
    }
}

cv::Mat RowSink::finish() { return next_ == height_ && upper_row_ == target_.height ? out_ : cv::Mat(); }

void cmyk_to_bgr(const std::uint8_t* inks, std::uint8_t* bgr, int pixels, bool inverted) {
    for (int x = 0; x < pixels; ++x, inks += 4, bgr += 3) {
        const unsigned k = inverted ? inks[3] : 255u - inks[3];
        for (int c = 0; c < 3; ++c) {
            const unsigned ink = inverted ? inks[c] : 255u - inks[c];
            bgr[2 - c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
        }
    }
}

}  // namespace platform::vision::detail
