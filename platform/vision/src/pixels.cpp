/*
 * Reduces a picture row by row while it is being decoded. RowSink::push passes each row through
 * composite, which settles channel order, profile and alpha, then through accumulate, which adds
 * it to two running float rows, and emit turns a completed sum into a row of bytes. Rows carry no
 * index of their own, so they must be pushed in order from the top, and finish gives the picture
 * only after the last one. Profile and SrgbTransform own the lcms2 handles used on the way, and
 * cmyk_to_bgr serves callers whose rows are still inks.
 */
#include "pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::vision::detail {

Profile::Profile(std::span<const std::uint8_t> icc)
    : handle_(icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()))) {}

Profile::~Profile() {
    if (handle_) cmsCloseProfile(handle_);
}

// Each early exit leaves the handle null, which is what the bool operator reports, so callers can
// test the object instead of catching an error.
SrgbTransform::SrgbTransform(cmsHPROFILE profile, cmsUInt32Number format) {
    if (!profile) return;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (!srgb) return;
    handle_ = cmsCreateTransform(profile, format, srgb, TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
    // A finished lcms2 transform no longer needs the profiles it was built from, so this one can
    // be closed at once.
    cmsCloseProfile(srgb);
}

SrgbTransform::~SrgbTransform() {
    if (handle_) cmsDeleteTransform(handle_);
}

// Needs a built transform. The two buffers may be the same when both pixel formats are equally
// wide, as composite relies on.
void SrgbTransform::apply(const void* in, void* out, int pixels) const {
    cmsDoTransform(handle_, in, out, static_cast<cmsUInt32Number>(pixels));
}

namespace {

// Straight alpha: the value is weighted by alpha and white by the rest, and 127 makes the division
// round to nearest. Value 100 at alpha 128 gives (12800 + 32385 + 127) / 255 = 177.
std::uint8_t over_white(unsigned value, unsigned alpha) {
    return static_cast<std::uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

std::uint8_t premultiplied_over_white(unsigned value, unsigned alpha) {
    // The value already carries its alpha, so only the white share is added. The cap catches a
    // value larger than its alpha, which would otherwise wrap round in the byte.
    return static_cast<std::uint8_t>(std::min(255u, value + 255 - alpha));
}

// The luma weights of OpenCV's BGR-to-grey conversion, which grey-profiled
// colour pictures have always been reduced with.
std::uint8_t luma(unsigned r, unsigned g, unsigned b) {
    // The weights add up to 16384, which is 1 << 14, so white stays exactly 255; the added 1 << 13
    // rounds to nearest.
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

// The initialisers follow the order of the members: grey_profile_ must be set before grey_ reads
// it, and upper_ before lower_ takes its size. At most one of the two transforms gets a profile,
// since a profile has a single colour space.
RowSink::RowSink(int width, int height, Samples samples, const Profile& profile, cv::Size target)
    : width_(width),
      height_(height),
      samples_(samples),
      target_(target),
      grey_profile_(samples != Samples::bgr_srgb && profile.is(cmsSigGrayData)),
      grey_(grey_profile_ ? profile.get() : nullptr, TYPE_GRAY_8),
      rgb_(samples != Samples::bgr_srgb && profile.is(cmsSigRgbData) ? profile.get() : nullptr, TYPE_BGR_8),
      bgr_(std::size_t(width) * 3),
      spans_(std::size_t(target.width)),
      upper_(std::size_t(width) * 3),
      lower_(upper_.size()),
      out_(target, CV_8UC3) {
    // A grey profile that gives no transform is dropped here, and the rows are then treated as if
    // they had none.
    if (grey_profile_ && !grey_) grey_profile_ = false;
    if (grey_profile_) grey_row_.resize(std::size_t(width));
    const std::uint64_t sw = std::uint64_t(width), tw = std::uint64_t(target.width);
    // Target column d covers [d * sw, (d + 1) * sw), source column x [x * tw, (x + 1) * tw).
    for (std::uint64_t d = 0; d < tw; ++d) {
        // With 5 source and 2 target columns, target 0 covers [0, 5): source 0 and 1 with weight 2
        // each and source 2 with weight 1. Target 1 takes the other unit of source 2, then 3 and 4
        // whole.
        const std::uint64_t lo = d * sw, hi = lo + sw, first = lo / tw, last = (hi - 1) / tw;
        Span& span = spans_[d];
        span.first = int(first);
        span.last = int(last);
        // When one source column covers the whole target column, it gets all the weight here and
        // none below, so it is not counted twice.
        span.first_weight = float(first == last ? sw : (first + 1) * tw - lo);
        span.last_weight = float(first == last ? 0 : hi - last * tw);
    }
}

// The result points either at the caller's row or at bgr_, which the next call overwrites, so it
// must be used before the next row is composited.
const std::uint8_t* RowSink::composite(const std::uint8_t* row) {
    const int n = width_;
    std::uint8_t* out = bgr_.data();
    const int step = channels_of(samples_);
    // A grey transform reads one channel, so colour samples are first reduced to luma; the
    // transform then writes three channels into the output.
    if (grey_profile_) {
        switch (samples_) {
        case Samples::grey:
        case Samples::grey_alpha:
            for (int x = 0; x < n; ++x) grey_row_[x] = row[x * step];
            break;
        case Samples::bgr:
            for (int x = 0; x < n; ++x) grey_row_[x] = luma(row[x * 3 + 2], row[x * 3 + 1], row[x * 3]);
            break;
        default:
            for (int x = 0; x < n; ++x) grey_row_[x] = luma(row[x * step], row[x * step + 1], row[x * step + 2]);
            break;
        }
        grey_.apply(grey_row_.data(), out, n);
    } else {
        switch (samples_) {
        case Samples::bgr:
        case Samples::bgr_srgb:
            // Without a transform there is nothing to change, and these layouts have no alpha, so
            // the row is passed on uncopied.
            if (!rgb_) return row;
            // The transform below works in place, and the caller's row is const, so it gets a
            // copy.
            std::memcpy(out, row, std::size_t(n) * 3);
            break;
        case Samples::grey:
        case Samples::grey_alpha:
            for (int x = 0; x < n; ++x) out[x * 3] = out[x * 3 + 1] = out[x * 3 + 2] = row[x * step];
            break;
        default:
            for (int x = 0; x < n; ++x) {
                out[x * 3] = row[x * step + 2];
                out[x * 3 + 1] = row[x * step + 1];
                out[x * 3 + 2] = row[x * step];
            }
            break;
        }
    }
    const bool premultiplied = samples_ == Samples::rgba_premultiplied;
    if (samples_ == Samples::grey_alpha || samples_ == Samples::rgba || premultiplied) {
        for (int x = 0; x < n; ++x) {
            // Alpha is the last sample of the pixel, whatever the number of channels.
            const unsigned a = row[x * step + step - 1];
            if (a == 255) continue;
            std::uint8_t* d = out + x * 3;
            for (int c = 0; c < 3; ++c) d[c] = premultiplied ? premultiplied_over_white(d[c], a) : over_white(d[c], a);
        }
    }
    // This comes after the blend, so RGB-profiled pixels meet white in their own colour values,
    // whereas grey-profiled ones were converted before it.
    if (!grey_profile_ && rgb_) rgb_.apply(out, out, n);
    return out;
}

void RowSink::push(const std::uint8_t* row) {
    // Surplus rows are ignored; they would otherwise be emitted beyond the last target row.
    if (next_ >= height_) return;
    accumulate(composite(row));
}

void RowSink::accumulate(const std::uint8_t* bgr) {
    // This row covers [lo, hi) where a target row is height_ units high.
    const std::uint64_t sh = std::uint64_t(height_), th = std::uint64_t(target_.height);
    // With 5 source rows and 2 target rows, source row 2 covers [4, 6) and the first target row
    // ends at 5, so one unit goes to each sum. Two sums are enough only while the target is no
    // taller than the source.
    const std::uint64_t lo = std::uint64_t(next_) * th, hi = lo + th, end = (std::uint64_t(upper_row_) + 1) * sh;
    const float into_upper = float(std::min(hi, end) - lo), into_lower = float(hi > end ? hi - end : 0);
    const std::size_t n = upper_.size();
    const std::uint8_t* __restrict line = bgr;
    float* __restrict upper = upper_.data();
    float* __restrict lower = lower_.data();
    for (std::size_t i = 0; i < n; ++i) upper[i] += into_upper * float(line[i]);
    if (into_lower > 0)
        for (std::size_t i = 0; i < n; ++i) lower[i] += into_lower * float(line[i]);
    ++next_;
    // The last source row ends exactly where the last target row does, so the final push also
    // emits the final row.
    if (hi >= end) {
        emit(upper, upper_row_);
        // The sum begun for the next target row moves up, and the old buffer is cleared to take
        // the one after it.
        std::swap(upper_, lower_);
        std::fill(lower_.begin(), lower_.end(), 0.0f);
        ++upper_row_;
    }
}

void RowSink::emit(const float* sums, int row) {
    const float whole = float(target_.width);
    // The weights of one target pixel add up to the source width across and the source height
    // down, so dividing by their product gives the mean.
    const float scale = float(1.0 / (double(width_) * double(height_)));
    std::uint8_t* out = out_.ptr(row);
    for (std::size_t d = 0; d < spans_.size(); ++d) {
        const Span& span = spans_[d];
        const float* first = sums + std::size_t(span.first) * 3;
        const float* last = sums + std::size_t(span.last) * 3;
        float inside[3] = {0, 0, 0};
        // Runs zero times when the first and last columns are the same or adjacent.
        for (const float* p = first + 3; p < last; p += 3) {
            inside[0] += p[0];
            inside[1] += p[1];
            inside[2] += p[2];
        }
        for (int c = 0; c < 3; ++c) {
            const float sum = span.first_weight * first[c] + span.last_weight * last[c] + whole * inside[c];
            const int v = int(sum * scale + 0.5f);
            // Float rounding can carry a sum slightly out of range, and the clamp keeps it from
            // wrapping in the byte.
            out[d * 3 + c] = static_cast<std::uint8_t>(v > 255 ? 255 : v < 0 ? 0 : v);
        }
    }
}

cv::Mat RowSink::finish() { return next_ == height_ && upper_row_ == target_.height ? out_ : cv::Mat(); }

// Both storage forms are brought to 255 meaning no ink, then each colour is multiplied by black.
// Full cyan alone gives red 0 and green and blue 255; the index 2 - c puts cyan's result in the
// red place.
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
