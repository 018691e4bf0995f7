/*
 * Carries out the picture requests and reports their outcome as results or a VisionError.
 * Request::perform surrounds the run of the concrete request with cancellation checks and turns
 * exceptions into errors; a run checks the picture, computes, and stores its observations in
 * results only when it succeeds. The face requests share observe_faces, text and document requests
 * take their boxes from the region finders, and the feature print and saliency are computed here
 * with OpenCV. Classification and aesthetics report that they are unsupported. Callers get the
 * requests from the shared factory.
 */
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "platform/vision/faces.hpp"
#include "platform/vision/requests.hpp"
#include "regions.hpp"

namespace platform::vision {
namespace {

std::unexpected<VisionError> failure(std::string message) {
    return std::unexpected(VisionError{std::string(kErrorDomain), std::int64_t(ErrorCode::failed), std::move(message)});
}

// The wrapper around the source pixels trusts the stated size, so the picture must have passed
// usable first. The returned matrix has its own pixels.
cv::Mat rgb_of(const Image& image) {
    cv::Mat rgba(image.height, image.width, CV_8UC4, const_cast<std::uint8_t*>(image.rgba->data()));
    cv::Mat rgb;
    cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
    return rgb;
}

bool usable(const Image& image) {
    return image.width > 0 && image.height > 0 && image.rgba &&
           image.rgba->size() == std::size_t(image.width) * image.height * 4;
}

// Scales the vector in place to length 1, so {3, 4} becomes {0.6, 0.8}. It must not be empty,
// because the zero case writes the first element.
void normalise(std::vector<float>& v) {
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    if (sum <= 0) {
        // A picture without any structure or colour still gets a unit print.
        std::fill(v.begin(), v.end(), 0.f);
        v[0] = 1.f;
        return;
    }
    float inv = float(1.0 / std::sqrt(sum));
    for (float& x : v) x *= inv;
}

// The picture's faces, each made an observation that `fill` completes.
template <class Fill>
std::expected<std::vector<FaceObservation>, VisionError> observe_faces(const Image& image,
                                                                      const std::atomic<bool>& cancel, Fill&& fill) {
    if (!usable(image)) return failure("malformed picture");
    auto faces = detect_faces(image, &cancel);
    // Tested before the detector's own result, so that a detection stopped by the flag is reported
    // as cancelled whatever it returned.
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(cancelled_error());
    if (!faces) return std::unexpected(faces.error());
    std::vector<FaceObservation> out;
    for (auto& f : *faces) {
        FaceObservation o;
        o.bounding_box = f.bounds;
        o.confidence = float(f.confidence);
        // Runs last because it may move parts out of the detected face, as the landmarks request
        // does with the eyes.
        fill(o, f);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

VisionError cancelled_error() {
    return {std::string(kErrorDomain), std::int64_t(ErrorCode::cancelled), "cancelled"};
}

VisionError unsupported_error() {
    return {std::string(kErrorDomain), std::int64_t(ErrorCode::unsupported), "unsupported_on_linux"};
}

// Cancellation is looked at on both sides of the run: a request cancelled beforehand does no work,
// and one cancelled during it reports that even if it finished or failed. In that case results may
// already have been filled.
std::expected<void, VisionError> Request::perform(const Image& image) {
    if (cancelled()) return std::unexpected(cancelled_error());
    std::expected<void, VisionError> result;
    try {
        result = run(image);
    } catch (...) {
        // Nothing thrown by a run gets past this point, OpenCV's exceptions included; the caller
        // sees a general failure without the original message.
        result = failure("request failed");
    }
    if (cancelled()) return std::unexpected(cancelled_error());
    return result;
}

// Gives a unit vector of 388 floats: 324 for structure, then 64 for colour. Prints are comparable
// only while this layout and the weights stay the same. The picture is not checked here, so
// callers must do it.
std::vector<float> feature_embedding(const Image& image) {
    cv::Mat rgb = rgb_of(image);
    cv::Mat small;
    // The picture is squeezed to a square whatever its proportions, so that the descriptor has the
    // same length for all pictures.
    cv::resize(rgb, small, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
    cv::Mat grey;
    cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
    // Structure: gradients of the slightly blurred picture in 16-pixel cells,
    // normalised per 32-pixel block, so that brightness and contrast changes
    // and shifts by a pixel or two barely move them.
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 1.5);
    // Built once and reused. Blocks of 32 at a stride of 16 fit 3 times each way into 64, and 9
    // blocks of 4 cells with 9 directions make 324 values.
    static const cv::HOGDescriptor hog(cv::Size(64, 64), cv::Size(32, 32), cv::Size(16, 16), cv::Size(16, 16), 9);
    std::vector<float> structure;
    hog.compute(grey, structure);
    std::vector<float> v(structure.begin(), structure.end());
    // Done before the colour is appended, so that each part has length 1 when the two are
    // weighted.
    normalise(v);
    // Colour: a 4 x 4 x 4 histogram with linear sharing between neighbouring
    // bins, square-rooted, weighted at half the structure.
    std::vector<float> colour(64, 0.f);
    for (int y = 0; y < small.rows; ++y) {
        const std::uint8_t* p = small.ptr(y);
        for (int x = 0; x < small.cols; ++x, p += 3) {
            int lo[3];
            float w_hi[3];
            for (int c = 0; c < 3; ++c) {
                // Bin centres lie at 32, 96, 160 and 224. A value of 80 gives 0.75, so a quarter
                // goes to bin 0 and three quarters to bin 1.
                float pos = std::clamp(p[c] / 64.0f - 0.5f, 0.f, 3.f);
                // Capped at 2 so that the upper neighbour exists: 255 gives position 3, held as
                // bin 2 with the full weight on bin 3.
                lo[c] = std::min(int(pos), 2);
                w_hi[c] = pos - lo[c];
            }
            // Each bit of the corner number picks the lower or upper bin of one channel. The eight
            // weights add up to 1, so each pixel counts once in total.
            for (int corner = 0; corner < 8; ++corner) {
                float w = 1;
                int index = 0;
                for (int c = 0; c < 3; ++c) {
                    bool hi = corner >> c & 1;
                    w *= hi ? w_hi[c] : 1 - w_hi[c];
                    // Builds a base-4 number with red as the highest digit: bins 1, 2 and 3 give
                    // 16 + 8 + 3 = 27.
                    index = index * 4 + lo[c] + hi;
                }
                colour[index] += w;
            }
        }
    }
    for (float& x : colour) x = std::sqrt(x);
    normalise(colour);
    // The squared length is now 1 + 0.25, so after the last scaling structure holds 0.8 of it and
    // colour 0.2.
    for (float x : colour) v.push_back(0.5f * x);
    normalise(v);
    return v;
}

std::expected<void, VisionError> FeaturePrintRequest::run(const Image& image) {
    if (!usable(image)) return failure("malformed picture");
    std::vector<float> v = feature_embedding(image);
    FeaturePrintObservation o;
    o.element_type = 1;
    o.element_count = v.size();
    o.request_revision = revision();
    o.data.resize(v.size() * 4);
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::uint32_t bits;
        // Copying the bits avoids reading a float through an integer pointer, and the shifts below
        // make the byte order independent of the machine: 1.0 is stored as 00 00 80 3F.
        std::memcpy(&bits, &v[i], 4);
        for (int b = 0; b < 4; ++b) o.data[i * 4 + b] = std::uint8_t(bits >> (8 * b));  // little-endian
    }
    results = std::vector<FeaturePrintObservation>{std::move(o)};
    return {};
}

std::expected<void, VisionError> FaceLandmarksRequest::run(const Image& image) {
    auto out = observe_faces(image, cancel_flag(), [](FaceObservation& o, DetectedFace& f) {
        // Only the eyes are supplied; the other two landmarks stay empty.
        o.landmarks = FaceLandmarks{std::move(f.left_eye), std::move(f.right_eye), std::nullopt, std::nullopt};
    });
    if (!out) return std::unexpected(out.error());
    results = *std::move(out);
    return {};
}

// Finds regions by the spectral residual: what remains of the log amplitude spectrum after its
// local average is taken away marks what is unusual in the picture. The work is done on a 64 x 64
// grey copy, so small details do not count and boxes are in steps of 1/64.
std::expected<void, VisionError> SaliencyRequest::run(const Image& image) {
    if (!usable(image)) return failure("malformed picture");
    constexpr int n = 64;
    cv::Mat grey;
    cv::cvtColor(rgb_of(image), grey, cv::COLOR_RGB2GRAY);
    cv::resize(grey, grey, cv::Size(n, n), 0, 0, cv::INTER_AREA);
    grey.convertTo(grey, CV_32F, 1.0 / 255.0);
    cv::Mat spectrum;
    cv::dft(grey, spectrum, cv::DFT_COMPLEX_OUTPUT);
    std::vector<cv::Mat> parts;
    cv::split(spectrum, parts);
    cv::Mat magnitude, phase;
    cv::cartToPolar(parts[0], parts[1], magnitude, phase);
    cv::Mat log_amplitude;
    // The small addend keeps the logarithm finite where a frequency is absent.
    cv::log(magnitude + 1e-9f, log_amplitude);
    cv::Mat smoothed;
    cv::blur(log_amplitude, smoothed, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    cv::Mat residual;
    cv::exp(log_amplitude - smoothed, residual);
    // The original phase is kept because it holds where things are; only the amplitude is
    // replaced.
    cv::polarToCart(residual, phase, parts[0], parts[1]);
    cv::merge(parts, spectrum);
    cv::Mat back;
    // The scale flag divides by the number of samples, which the forward transform did not do.
    cv::idft(spectrum, back, cv::DFT_COMPLEX_OUTPUT | cv::DFT_SCALE);
    cv::split(back, parts);
    cv::Mat map;
    cv::magnitude(parts[0], parts[1], map);
    map = map.mul(map);
    cv::GaussianBlur(map, map, cv::Size(9, 9), 2.5);
    std::vector<RegionObservation> objects;
    double mean = cv::mean(map)[0];
    double low, high;
    cv::minMaxLoc(map, &low, &high);
    // A flat picture has no residual worth a region.
    if (std::isfinite(mean) && mean > 1e-12 && high > 1.5 * mean) {
        cv::Mat binary = map > 3.0 * mean;
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
        std::vector<cv::Rect> rects;
        for (auto& c : contours) rects.push_back(cv::boundingRect(c));
        // Sorted by area first, so that the cut to eight drops the smallest.
        std::sort(rects.begin(), rects.end(), [](const cv::Rect& a, const cv::Rect& b) { return a.area() > b.area(); });
        if (rects.size() > 8) rects.resize(8);
        // Rows count from the top but boxes from the bottom: a rectangle at (16, 8) of 32 x 16
        // becomes x 0.25, y 1 - 24/64 = 0.625, width 0.5, height 0.25.
        for (auto& r : rects)
            objects.push_back({Box{double(r.x) / n, 1.0 - double(r.y + r.height) / n, double(r.width) / n,
                                   double(r.height) / n}});
    }
    // There is one observation even when no region was found; its list is then empty.
    results = std::vector<SaliencyObservation>{SaliencyObservation{std::move(objects)}};
    return {};
}

std::expected<void, VisionError> FaceCaptureQualityRequest::run(const Image& image) {
    auto out = observe_faces(image, cancel_flag(), [&](FaceObservation& o, const DetectedFace& f) {
        o.capture_quality = float(capture_quality(image, f).overall);
    });
    if (!out) return std::unexpected(out.error());
    results = *std::move(out);
    return {};
}

std::expected<void, VisionError> TextRectanglesRequest::run(const Image& image) {
    if (!usable(image)) return failure("malformed picture");
    std::vector<RegionObservation> out;
    // The finder's reading order is kept, and a picture without text succeeds with an empty list.
    for (const auto& box : detail::text_lines(image)) out.push_back({box});
    results = std::move(out);
    return {};
}

// Like the platform's, at most one document per picture.
std::expected<void, VisionError> DocumentSegmentationRequest::run(const Image& image) {
    if (!usable(image)) return failure("malformed picture");
    std::vector<RegionObservation> out;
    if (auto box = detail::largest_document(image)) out.push_back({*box});
    results = std::move(out);
    return {};
}

// No Debian or npm package ships a model for these; they fail rather than
// make a value up.
std::expected<void, VisionError> ClassifyImageRequest::run(const Image&) { return std::unexpected(unsupported_error()); }
std::expected<void, VisionError> AestheticsRequest::run(const Image&) { return std::unexpected(unsupported_error()); }

std::unique_ptr<RequestOf<FeaturePrintObservation>> RequestFactory::feature_print() const {
    return std::make_unique<FeaturePrintRequest>();
}
std::unique_ptr<RequestOf<FaceObservation>> RequestFactory::face_capture_quality() const {
    return std::make_unique<FaceCaptureQualityRequest>();
}
std::unique_ptr<RequestOf<FaceObservation>> RequestFactory::face_landmarks() const {
    return std::make_unique<FaceLandmarksRequest>();
}
std::unique_ptr<RequestOf<RegionObservation>> RequestFactory::text_rectangles() const {
    auto r = std::make_unique<TextRectanglesRequest>();
    r->report_character_boxes = false;
    return r;
}
std::unique_ptr<RequestOf<RegionObservation>> RequestFactory::document_segmentation() const {
    return std::make_unique<DocumentSegmentationRequest>();
}
std::unique_ptr<RequestOf<ClassificationObservation>> RequestFactory::classify_image() const {
    return std::make_unique<ClassifyImageRequest>();
}
std::unique_ptr<RequestOf<SaliencyObservation>> RequestFactory::saliency() const {
    return std::make_unique<SaliencyRequest>();
}
std::unique_ptr<RequestOf<AestheticsObservation>> RequestFactory::aesthetics() const {
    return std::make_unique<AestheticsRequest>();
}

// The factory is created on the first call, safely even from several threads, and the reference
// stays valid until the program exits. Each request it makes is a new object owned by the caller.
const RequestFactory& linux_requests() {
    static const RequestFactory factory;
    return factory;
}

}  // namespace platform::vision
