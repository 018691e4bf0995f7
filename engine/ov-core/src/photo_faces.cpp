/*
 * Turns face detections into hints about quality, blinking and framing. Each face that is
 * confident enough updates one shared result: the lowest capture quality wins, and a blink or a
 * face near the border stays set once seen. A field that no face could answer stays as
 * PhotoQuality initialises it.
 */
#include "ov_core/photo_faces.hpp"

#include <algorithm>
#include <cmath>

namespace ov_core::photo {
namespace {

constexpr double kConfident = 0.7;
constexpr double kMinEyeTestWidth = 80.0;  // pixels
constexpr double kMaxYaw = 0.25;
constexpr double kMaxRoll = 0.2;
constexpr double kBlink = 0.14;
constexpr double kNear = 0.02;  // of the picture, from each border
constexpr double kFar = 0.98;

std::optional<double> aspect(const std::optional<std::vector<Point>>& eye) {
    if (!eye) return std::nullopt;
    return eye_aspect(*eye);
}

// The blink measure of a face that passes the eye test, else none.
std::optional<double> blink_measure(const FaceEvidence& f, double width, double height) {
    const Rect& b = f.bounds;
    // This and the tests below are written as negated comparisons so that NaN also fails them.
    if (!(b.width * width >= kMinEyeTestWidth)) return std::nullopt;
    if (!f.yaw || !(std::abs(*f.yaw) < kMaxYaw)) return std::nullopt;
    if (!f.roll || !(std::abs(*f.roll) < kMaxRoll)) return std::nullopt;
    const auto left = aspect(f.left_eye), right = aspect(f.right_eye);
    if (!left || !right) return std::nullopt;
    // Eye points are relative to the face box; this turns them into pixel proportions.
    const double box = (b.height * height) / (b.width * width);
    // A face box of 200 by 300 pixels gives box 1.5, so eye aspects 0.08 and 0.10 become 0.09 *
    // 1.5 = 0.135, under kBlink.
    return ((*left + *right) * 0.5) * box;
}

bool near_border(const Rect& b) { return b.x < kNear || b.y < kNear || b.x + b.width > kFar || b.y + b.height > kFar; }

}  // namespace

std::optional<double> eye_aspect(std::span<const Point> contour) {
    if (contour.size() < 4) return std::nullopt;
    double min_x = contour[0].x, max_x = min_x, min_y = contour[0].y, max_y = min_y;
    for (const Point& p : contour) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    // A contour without width would divide by zero; one without height is valid and gives 0, a
    // fully closed eye.
    if (!(max_x > min_x)) return std::nullopt;
    return (max_y - min_y) / (max_x - min_x);
}

PhotoQuality interpret_faces_with_size(std::span<const FaceEvidence> faces, std::uint64_t width, std::uint64_t height) {
    PhotoQuality q;
    const auto w = static_cast<double>(width), h = static_cast<double>(height);
    for (const FaceEvidence& f : faces) {
        if (!(f.confidence >= kConfident)) continue;
        if (f.capture_quality && std::isfinite(*f.capture_quality))
            q.face_quality = q.face_quality ? std::min(*q.face_quality, *f.capture_quality) : *f.capture_quality;
        if (const auto b = blink_measure(f, w, h)) q.likely_blink = q.likely_blink.value_or(false) || *b < kBlink;
        q.framing_review = q.framing_review.value_or(false) || near_border(f.bounds);
    }
    return q;
}

// With a size of 0 no face reaches the minimum pixel width, so likely_blink is not judged; quality
// and framing still are.
PhotoQuality interpret_faces(std::span<const FaceEvidence> faces) { return interpret_faces_with_size(faces, 0, 0); }

}  // namespace ov_core::photo
