// dlib's headers are heavy: they stay in this one file.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include "platform/vision/faces.hpp"

namespace platform::vision {
namespace {

VisionError model_unavailable() {
    return {std::string(kErrorDomain), std::int64_t(ErrorCode::failed), "face_model_unavailable"};
}

// The landmark model (100 MB) and the detectors with their scratch buffers.
// Prediction is const, so one model serves every thread; a detector keeps
// buffers of the last picture, so each call borrows one of its own.
struct Models {
    // Compared by models_for with the path asked for, to tell whether the loaded model can be
    // reused.
    std::string path;
    dlib::shape_predictor landmarks;
    std::mutex idle_lock;
    std::vector<std::unique_ptr<dlib::frontal_face_detector>> idle;

    // Takes an idle detector, or builds one when none is left. Building starts after the lock is
    // released, so it does not hold up other threads that borrow or give back.
    std::unique_ptr<dlib::frontal_face_detector> borrow() {
        {
            std::lock_guard guard(idle_lock);
            if (!idle.empty()) {
                auto detector = std::move(idle.back());
                idle.pop_back();
                return detector;
            }
        }
        return std::make_unique<dlib::frontal_face_detector>(dlib::get_frontal_face_detector());
    }
    // The detectors kept here are at most as many as the calls that ran at once on this model, and
    // they go when it goes.
    void give_back(std::unique_ptr<dlib::frontal_face_detector> detector) {
        std::lock_guard guard(idle_lock);
        idle.push_back(std::move(detector));
    }
};

// Loaded on first use and kept for the next picture; the end of the last
// hold lets them go.
std::mutex models_lock;
std::size_t model_holds = 0;
std::shared_ptr<Models> loaded_models;

// Loads under the lock, so a second caller waits for the first load instead of reading the file
// again. One path is kept at a time: asking for another replaces it, while calls still using the
// old model keep it alive through their own pointer. Null means the load failed.
std::shared_ptr<Models> models_for(const std::string& path) {
    std::lock_guard guard(models_lock);
    if (loaded_models && loaded_models->path == path) return loaded_models;
    try {
        auto loaded = std::make_shared<Models>();
        loaded->path = path;
        dlib::deserialize(path) >> loaded->landmarks;
        // Set only once the file has been read, so a failed load leaves the earlier model in place
        // and the next call tries again.
        loaded_models = loaded;
        return loaded;
    } catch (...) {
        return nullptr;
    }
}

// The last complete detection, tied to its pixels by a weak reference: a
// freed buffer can never match, even when its address is reused.
struct Detection {
    std::weak_ptr<const std::vector<std::uint8_t>> pixels;
    int width = 0, height = 0;
    std::string model;
    std::vector<DetectedFace> faces;
};

std::mutex detection_lock;
Detection last_detection;

std::optional<std::vector<DetectedFace>> remembered(const Image& image, const std::string& model) {
    std::lock_guard guard(detection_lock);
    // Buffers are compared by identity, not by content: equal pixels in another buffer are
    // searched afresh.
    auto pixels = last_detection.pixels.lock();
    if (!pixels || pixels != image.rgba || last_detection.width != image.width ||
        last_detection.height != image.height || last_detection.model != model)
        return std::nullopt;
    return last_detection.faces;
}

void remember(const Image& image, const std::string& model, const std::vector<DetectedFace>& faces) {
    std::lock_guard guard(detection_lock);
    last_detection = {image.rgba, image.width, image.height, model, faces};
}

}  // namespace

// Only counts; the model is loaded when detect_faces first needs it.
FaceModelHold::FaceModelHold() {
    std::lock_guard guard(models_lock);
    ++model_holds;
}

FaceModelHold::~FaceModelHold() {
    // Declared outside the locked block so that a model with no other owner is freed after
    // models_lock is released. A detection still running has its own reference and finishes
    // undisturbed.
    std::shared_ptr<Models> released;
    {
        std::lock_guard guard(models_lock);
        if (--model_holds > 0) return;
        released = std::move(loaded_models);
    }
    // Taken after models_lock has been let go, so the two locks are not held together.
    std::lock_guard guard(detection_lock);
    last_detection = {};
}

bool face_models_loaded() noexcept {
    std::lock_guard guard(models_lock);
    return loaded_models != nullptr;
}

// Answers from the last detection when it can, and loads the model only otherwise. A remembered
// result is returned without looking at cancel; with a null cancel the call runs to its end.
std::expected<std::vector<DetectedFace>, VisionError> detect_faces(const Image& image, const std::atomic<bool>* cancel,
                                                                   const FaceOptions& options) {
    auto is_cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
    // Width is widened before multiplying, so the product is not computed in int. The pixel loop
    // below relies on exactly four bytes per pixel.
    if (image.width <= 0 || image.height <= 0 || !image.rgba ||
        image.rgba->size() != std::size_t(image.width) * image.height * 4)
        return std::unexpected(VisionError{std::string(kErrorDomain), std::int64_t(ErrorCode::failed), "malformed picture"});
    std::string path = options.landmark_model;
    // A non-empty environment value wins over the option. The resulting path is also part of the
    // key for the remembered detection, so changing it forces a new search.
    if (const char* env = std::getenv("TARNWELL_FACE_LANDMARKS"); env && *env) path = env;
    if (auto known = remembered(image, path)) return *std::move(known);
    const std::shared_ptr<Models> models = models_for(path);
    if (!models) return std::unexpected(model_unavailable());
    try {
        // Gives the detector back on every way out, including cancellation and exceptions. The
        // reference must stay declared before the detector, whose initialiser borrows through it.
        struct Borrowed {
            Models& models;
            std::unique_ptr<dlib::frontal_face_detector> detector = models.borrow();
            ~Borrowed() { models.give_back(std::move(detector)); }
        } borrowed{*models};
        dlib::frontal_face_detector& detector = *borrowed.detector;
        const dlib::shape_predictor* predictor = &models->landmarks;
        dlib::array2d<unsigned char> grey(image.height, image.width);
        const std::uint8_t* p = image.rgba->data();
        // Integer luma with weights that add up to 1000; the 500 rounds to nearest, so white gives
        // 255500 / 1000 = 255. Alpha is skipped.
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x, p += 4)
                grey[y][x] = static_cast<unsigned char>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
        // Small pictures are searched at twice their size, so faces down to
        // about 40 pixels are found.
        int upsample = std::max(image.width, image.height) <= 512 ? 1 : 0;
        double scale = 1.0;
        std::vector<dlib::rectangle> boxes;
        if (upsample) {
            dlib::array2d<unsigned char> larger;
            dlib::pyramid_up(grey, larger, dlib::pyramid_down<2>());
            boxes = detector(larger);
            scale = 0.5;
        } else {
            boxes = detector(grey);
        }
        std::vector<DetectedFace> faces;
        for (const auto& big : boxes) {
            if (is_cancelled()) return std::unexpected(cancelled_error());
            // Back to the pixels of the original picture, because the landmarks are read from grey
            // and not from the enlarged copy: an edge at 81 becomes 40.5 and rounds to 41.
            dlib::drectangle scaled(big.left() * scale, big.top() * scale, big.right() * scale, big.bottom() * scale);
            dlib::rectangle box(std::lround(scaled.left()), std::lround(scaled.top()), std::lround(scaled.right()),
                                std::lround(scaled.bottom()));
            dlib::full_object_detection shape = (*predictor)(grey, box);
            double left = std::max<double>(box.left(), 0), top = std::max<double>(box.top(), 0);
            // dlib's right and bottom edges are inclusive, hence the 1: a box from 10 to 19 is 10
            // pixels wide.
            double right = std::min<double>(box.right() + 1, image.width);
            double bottom = std::min<double>(box.bottom() + 1, image.height);
            double w = right - left, h = bottom - top;
            if (w <= 0 || h <= 0) continue;
            DetectedFace face;
            // Fractions of the picture with y counted upwards from the bottom edge. In a picture
            // 200 high, a box from row 50 to 150 gets y = 1 - 150/200 = 0.25 and height 0.5.
            face.bounds = Box{left / image.width, 1.0 - bottom / image.height, w / image.width, h / image.height};
            // Six landmarks as fractions of the clipped face box, y upwards. Points outside the
            // box are clamped to its edge, and a model with fewer landmarks gives a shorter or
            // empty list.
            auto eye = [&](unsigned first) {
                std::vector<PointD> points;
                for (unsigned i = first; i < first + 6 && i < shape.num_parts(); ++i) {
                    double px = std::clamp((shape.part(i).x() - left) / w, 0.0, 1.0);
                    double py = std::clamp(1.0 - (shape.part(i).y() - top) / h, 0.0, 1.0);
                    points.push_back({px, py});
                }
                return points;
            };
            face.left_eye = eye(36);
            face.right_eye = eye(42);
            // Unlike the eyes, these stay in picture pixels with y downwards and are not clamped;
            // pose_score works on them in this form.
            for (unsigned i = 0; i < shape.num_parts(); ++i)
                face.shape.push_back({double(shape.part(i).x()), double(shape.part(i).y())});
            faces.push_back(std::move(face));
        }
        // Checked once more so that a cancelled run is neither returned nor remembered, even when
        // no face was found.
        if (is_cancelled()) return std::unexpected(cancelled_error());
        remember(image, path, faces);
        return faces;
    } catch (...) {
        return std::unexpected(VisionError{std::string(kErrorDomain), std::int64_t(ErrorCode::failed), "face detection failed"});
    }
}

}  // namespace platform::vision
