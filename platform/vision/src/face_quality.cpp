#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/vision/faces.hpp"

namespace platform::vision {
namespace {

// Side of the square the face is measured at, so that the measures do not
// depend on how large the face was in the picture.
constexpr int kSide = 128;
// Detail ratio at which sharpness reaches 1 − 1/e. A sharp portrait in a
// 768-pixel photo measures about twice it; the same blurred by a Gaussian of
// 1 pixel about a third, of 2 pixels about a sixth.
constexpr double kDetailScale = 0.01;

// The face box in pixels, clipped to the picture.
cv::Rect pixel_box(const Image& image, const Box& b) {
    int left = int(std::floor(b.x * image.width));
    int top = int(std::floor((1.0 - b.y - b.height) * image.height));
    int right = int(std::ceil((b.x + b.width) * image.width));
    int bottom = int(std::ceil((1.0 - b.y) * image.height));
    return cv::Rect(cv::Point(left, top), cv::Point(right, bottom)) & cv::Rect(0, 0, image.width, image.height);
}

}  // namespace

double pose_score(std::span<const PointD> shape) {
    if (shape.size() < 68) return 1.0;
    // Turn: the nose tip (30) sits midway along the line between the jaw's
    // ends (0, 16) on a frontal face and moves towards one end as the head
    // turns; measured along that line, so a tilt alone does not count.
    const PointD nose = shape[30], left = shape[0], right = shape[16];
    double ax = right.x - left.x, ay = right.y - left.y, span = ax * ax + ay * ay;
    if (!(span > 0)) return 0.0;
    double along = ((nose.x - left.x) * ax + (nose.y - left.y) * ay) / span;
    double turn = std::clamp(std::fabs(2 * along - 1), 0.0, 1.0);
    // Tilt: the line through the outer eye corners (36, 45).
    double tilt = std::atan2(shape[45].y - shape[36].y, shape[45].x - shape[36].x);
    return std::clamp((1.0 - turn) * std::cos(tilt), 0.0, 1.0);
}

CaptureQuality capture_quality(const Image& image, const DetectedFace& face) {
    CaptureQuality q;
    cv::Rect box = pixel_box(image, face.bounds);
    if (box.width < 2 || box.height < 2) return q;
    cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.rgba->data()));
    cv::Mat grey, small;
    cv::cvtColor(rgba(box), grey, cv::COLOR_RGBA2GRAY);
    cv::resize(grey, small, cv::Size(kSide, kSide), 0, 0, box.width >= kSide ? cv::INTER_AREA : cv::INTER_LINEAR);
    small.convertTo(small, CV_32F, 1.0 / 255.0);

    // Sharpness: the Laplacian's energy against the face's own contrast, so
    // a dim or low-contrast face is not taken for a soft one.
    cv::Mat laplacian;
    cv::Laplacian(small, laplacian, CV_32F, 1);
    cv::Scalar mean, deviation, lap_mean, lap_deviation;
    cv::meanStdDev(small, mean, deviation);
    cv::meanStdDev(laplacian, lap_mean, lap_deviation);
    double contrast = deviation[0] * deviation[0], detail = lap_deviation[0] * lap_deviation[0];
    q.sharpness = contrast > 1e-6 ? 1.0 - std::exp(-(detail / contrast) / kDetailScale) : 0.0;

    // Exposure: full while the mean stays within 0.3..0.7, none at 0.05 or
    // 0.95, lowered by the share of crushed or clipped pixels.
    double level = 1.0 - std::clamp((std::fabs(mean[0] - 0.5) - 0.2) / 0.25, 0.0, 1.0);
    double dark = cv::countNonZero(small < 0.04f) / double(kSide * kSide);
    double bright = cv::countNonZero(small > 0.96f) / double(kSide * kSide);
    q.exposure = std::clamp(level * (1.0 - std::max(dark, bright)), 0.0, 1.0);

    q.pose = pose_score(face.shape);
    q.overall = std::clamp(q.sharpness * std::sqrt(q.exposure * q.pose), 0.0, 1.0);
    return q;
}

}  // namespace platform::vision
