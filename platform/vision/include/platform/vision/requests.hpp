#pragma once
// Image analysis requests over a decoded picture. Each request has a revision,
// is performed once, keeps its results, and can be cancelled from any thread;
// a cancelled request fails with the cancellation error. Boxes are fractions
// of the picture with the origin at its lower-left corner; landmark points are
// fractions of their face box in the same convention.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vision/image.hpp"

namespace platform::vision {

struct VisionError {
    std::string domain;
    std::int64_t code = 0;
    std::string message;
    friend bool operator==(const VisionError&, const VisionError&) = default;
};

inline constexpr std::string_view kErrorDomain = "tarnwell.vision";
enum class ErrorCode : std::int64_t { cancelled = 1, unsupported = 2, failed = 3 };

VisionError cancelled_error();
// What has no Linux equivalent: the message is "unsupported_on_linux".
VisionError unsupported_error();

struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

struct PointD {
    double x = 0, y = 0;
    friend bool operator==(const PointD&, const PointD&) = default;
};

class Request {
public:
    virtual ~Request() = default;

    int revision() const { return revision_; }
    void set_revision(int revision) { revision_ = revision; }
    virtual std::string_view name() const = 0;

    // Runs the request; fails at once when cancelled before, and with the
    // cancellation error when cancelled while it ran.
    std::expected<void, VisionError> perform(const Image& image);
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

protected:
    explicit Request(int revision) : revision_(revision) {}
    virtual std::expected<void, VisionError> run(const Image& image) = 0;
    const std::atomic<bool>& cancel_flag() const noexcept { return cancelled_; }

private:
    int revision_;
    std::atomic<bool> cancelled_{false};
};

struct FeaturePrintObservation {
    int element_type = 1;  // 1: 32-bit reals, 2: 64-bit reals
    std::vector<std::uint8_t> data;
    std::uint64_t element_count = 0;
    int request_revision = 0;
};

struct FaceLandmarks {
    std::optional<std::vector<PointD>> left_eye, right_eye, left_pupil, right_pupil;
};

struct FaceObservation {
    Box bounding_box;
    float confidence = 0;
    std::optional<float> capture_quality;
    std::optional<double> yaw, roll;
    std::optional<FaceLandmarks> landmarks;
};

struct RegionObservation {
    Box bounding_box;
};

struct ClassificationObservation {
    std::string identifier;
    float confidence = 0;
};

struct SaliencyObservation {
    std::optional<std::vector<RegionObservation>> salient_objects;
};

struct AestheticsObservation {
    bool is_utility = false;
    float overall_score = 0;
};

// Results stay absent until a run sets them.
template <class Observation>
class RequestOf : public Request {
public:
    std::optional<std::vector<Observation>> results;

protected:
    using Request::Request;
};

// A deterministic unit-length float32 embedding of the picture's structure
// (HOG over a 64-pixel grey picture) and coarse colour.
class FeaturePrintRequest : public RequestOf<FeaturePrintObservation> {
public:
    FeaturePrintRequest() : RequestOf(2) {}
    std::string_view name() const override { return "feature_print"; }

protected:
    std::expected<void, VisionError> run(const Image& image) override;
};

// The faces the landmark request finds, same boxes, each with its capture
// quality from 0 to 1 (sharpness, exposure and pose).
class FaceCaptureQualityRequest : public RequestOf<FaceObservation> {
public:
    FaceCaptureQualityRequest() : RequestOf(1) {}
    std::string_view name() const override { return "face_capture_quality"; }

protected:
    std::expected<void, VisionError> run(const Image& image) override;
};

// Faces with both eyes' landmark points; no yaw, roll or pupils.
class FaceLandmarksRequest : public RequestOf<FaceObservation> {
public:
    FaceLandmarksRequest() : RequestOf(1) {}
    std::string_view name() const override { return "face_landmarks"; }

protected:
    std::expected<void, VisionError> run(const Image& image) override;
};

// Lines of printed text found by their letter strokes. No observation holds
// character boxes, whatever the setting says.
class TextRectanglesRequest : public RequestOf<RegionObservation> {
public:
    TextRectanglesRequest() : RequestOf(1) {}
    std::string_view name() const override { return "text_rectangles"; }
    bool report_character_boxes = true;

protected:
    std::expected<void, VisionError> run(const Image& image) override;
};

// The largest convex quadrilateral that a light shape fills, at most one.
class DocumentSegmentationRequest : public RequestOf<RegionObservation> {
public:
    DocumentSegmentationRequest() : RequestOf(1) {}
    std::string_view name() const override { return "document_segmentation"; }

protected:
    std::expected<void, VisionError> run(const Image& image) override;
};

class ClassifyImageRequest : public RequestOf<ClassificationObservation> {
public:
    ClassifyImageRequest() : RequestOf(1) {}
    std::string_view name() const override { return "classify_image"; }

protected:
    std::expected<void, VisionError> run(const Image& image) override;
};

// Spectral residual saliency; the boxes of the thresholded map.
class SaliencyRequest : public RequestOf<SaliencyObservation> {
public:
    SaliencyRequest() : RequestOf(1) {}
    std::string_view name() const override { return "saliency"; }

protected:
    std::expected<void, VisionError> run(const Image& image) override;
};

class AestheticsRequest : public RequestOf<AestheticsObservation> {
public:
    AestheticsRequest() : RequestOf(1) {}
    std::string_view name() const override { return "aesthetics"; }

protected:
    std::expected<void, VisionError> run(const Image& image) override;
};

// Makes the requests an analysis runs; tests put their own in.
class RequestFactory {
public:
    virtual ~RequestFactory() = default;
    virtual std::unique_ptr<RequestOf<FeaturePrintObservation>> feature_print() const;
    virtual std::unique_ptr<RequestOf<FaceObservation>> face_capture_quality() const;
    virtual std::unique_ptr<RequestOf<FaceObservation>> face_landmarks() const;
    // Character boxes off.
    virtual std::unique_ptr<RequestOf<RegionObservation>> text_rectangles() const;
    virtual std::unique_ptr<RequestOf<RegionObservation>> document_segmentation() const;
    virtual std::unique_ptr<RequestOf<ClassificationObservation>> classify_image() const;
    virtual std::unique_ptr<RequestOf<SaliencyObservation>> saliency() const;
    virtual std::unique_ptr<RequestOf<AestheticsObservation>> aesthetics() const;
};

const RequestFactory& linux_requests();

// The embedding itself, for callers without a request.
std::vector<float> feature_embedding(const Image& image);

}  // namespace platform::vision
