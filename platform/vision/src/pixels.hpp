#pragma once
// Decoded rows into the analysis picture as they come: each row is turned
// into 8-bit BGR in sRGB over opaque white and added into its area-averaged
// place in the scaled-down picture, so no full-size copy of a photo is kept.

#include <cstdint>
#include <span>
#include <vector>

#include <lcms2.h>
#include <opencv2/core.hpp>

namespace platform::vision::detail {

// An embedded ICC profile, opened; none when absent or unreadable.
class Profile {
public:
    explicit Profile(std::span<const std::uint8_t> icc);
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    cmsHPROFILE get() const { return handle_; }
    bool is(cmsColorSpaceSignature space) const { return handle_ && cmsGetColorSpace(handle_) == space; }

private:
    cmsHPROFILE handle_;
};

// A transform from `profile` (pixels of `format`) to 8-bit sRGB BGR; null
// when lcms2 cannot build one from this profile.
class SrgbTransform {
public:
    SrgbTransform(cmsHPROFILE profile, cmsUInt32Number format);
    ~SrgbTransform();
    SrgbTransform(const SrgbTransform&) = delete;
    SrgbTransform& operator=(const SrgbTransform&) = delete;
    explicit operator bool() const { return handle_ != nullptr; }
    void apply(const void* in, void* out, int pixels) const;

private:
    cmsHTRANSFORM handle_ = nullptr;
};

// How the samples of a pushed row are laid out, 8 bits each.
enum class Samples {
    grey,             // one channel
    grey_alpha,       // grey and straight alpha
    rgb,
    rgba,             // straight alpha
    rgba_premultiplied,
    bgr,              // colour as a fixed conversion made it; its profile still applies
    bgr_srgb,         // already sRGB: no profile applies
};

class RowSink {
public:
    // Rows of a `width` x `height` picture, scaled down to `target`.
    RowSink(int width, int height, Samples samples, const Profile& profile, cv::Size target);
    // The next row, top to bottom.
    void push(const std::uint8_t* row);
    // The scaled BGR picture once every row came; empty before.
    cv::Mat finish();

private:
    // The row as BGR over white in sRGB: the row itself where it is already.
    const std::uint8_t* composite(const std::uint8_t* row);
    // Adds the row into the one or two target rows it covers, at full width.
    void accumulate(const std::uint8_t* bgr);
    // The finished target row, scaled across into the picture.
    void emit(const float* sums, int row);

    int width_, height_;
    Samples samples_;
    cv::Size target_;
    bool grey_profile_;
    SrgbTransform grey_, rgb_;
    std::vector<std::uint8_t> bgr_;  // this row composited
    std::vector<std::uint8_t> grey_row_;
    // For each target column, the source columns it covers: the first and
    // last in part, by these weights, those between them whole. The units
    // are those where a source column is the target's width wide and a
    // target column the source's.
    struct Span {
        int first, last;
        float first_weight, last_weight;
    };
    std::vector<Span> spans_;
    // The target rows being summed, at the source's width, in units where a
    // source row is the target's height high.
    std::vector<float> upper_, lower_;
    int next_ = 0;
    int upper_row_ = 0;
    cv::Mat out_;
};

// The CMYK inks of one row as BGR by the fixed formula a profile-less CMYK
// JPEG gets; `inverted` for Adobe's storage, where 255 means no ink.
void cmyk_to_bgr(const std::uint8_t* inks, std::uint8_t* bgr, int pixels, bool inverted);

}  // namespace platform::vision::detail
