/*
 * Runs a fixed series of vision requests on one image and gathers the outcomes into one signals
 * value. analyze sends each request through step, which checks for a stop, publishes the request
 * so that another thread can cancel it, performs it and wraps the result as available or
 * unavailable evidence. A failed request therefore costs its own evidence, while a failed
 * checkpoint ends the whole analysis. Face quality has to run before face landmarks, because the
 * landmark step looks up the quality of matching faces. featurePrint is a separate path for a
 * single print, without checkpoints or publishing.
 */
#include "ov_apple/vision_analyzer.hpp"

#include <cmath>

namespace ov_apple {
namespace {

namespace pv = platform::vision;

constexpr std::size_t kMaxLabels = 24;
constexpr double kQualityMatchTolerance = 0.01;

OVRect rect_of(const pv::Box& b) { return {b.x, b.y, b.width, b.height}; }

std::string text_of(const Failure& failure) { return description(failure); }

// One request through the common step; `map` turns its results into the
// envelope's value or fails with the mapping's own reason.
// The request is shared with whoever it is published to, so a cancel from
// another thread never reaches a request that is gone.
template <class T, class R, class Map>
Result<OVEvidence<T>> step(std::unique_ptr<R> made, const pv::Image& image,
                           const OVVisionAnalyzer::Checkpoint& checkpoint,
                           const OVVisionAnalyzer::CurrentRequest& current, Map&& map) {
    std::shared_ptr<R> shared(std::move(made));
    R& request = *shared;
    if (auto first = checkpoint(); !first) return std::unexpected(first.error());
    if (current) current(shared);
    // A pause that came after the first check but before publishing found no request to cancel.
    // This second check sees it, so the request is not performed.
    if (auto second = checkpoint(); !second) {
        if (current) current(nullptr);
        return std::unexpected(second.error());
    }
    auto performed = request.perform(image);
    // A perform error and a mapping error both end up in value, so the caller gets them as
    // unavailable evidence and not as a failure. If a pause cancelled the request, the next
    // checkpoint reports the pause.
    Result<T> value = performed ? map(request) : Result<T>(std::unexpected(Failure(platform_error(performed.error()))));
    // Withdrawn before returning, so that a later pause does not pick up a request that is already
    // done.
    if (current) current(nullptr);
    if (value) return OVEvidence<T>::available(request.revision(), *std::move(value));
    return OVEvidence<T>::unavailable(request.revision(), text_of(value.error()));
}

// Absent results and empty results both give an empty list, so a photo without faces still counts
// as available evidence.
std::vector<OVFace> quality_faces(const std::optional<std::vector<pv::FaceObservation>>& results) {
    std::vector<OVFace> faces;
    if (!results) return faces;
    for (const auto& o : *results) {
        OVFace f;
        f.bounds = rect_of(o.bounding_box);
        f.confidence = o.confidence;
        f.captureQuality = o.capture_quality;
        faces.push_back(std::move(f));
    }
    return faces;
}

// Keeps an absent region apart from a region that has no points.
std::optional<std::vector<OVPoint>> points_of(const std::optional<std::vector<pv::PointD>>& region) {
    if (!region) return std::nullopt;
    std::vector<OVPoint> points;
    for (const auto& p : *region) points.push_back({p.x, p.y});
    return points;
}

// The capture quality of the quality face nearest to this one's corner, when
// its box matches within the tolerance on every side.
std::optional<float> matched_quality(const OVRect& face, const OVEvidence<std::vector<OVFace>>& quality) {
    if (quality.status != "available" || !quality.value || quality.value->empty()) return std::nullopt;
    const auto& candidates = *quality.value;
    // The squared distance gives the same nearest face as the true one, so no root is taken.
    auto distance = [&](const OVFace& f) {
        double dx = f.bounds.x - face.x, dy = f.bounds.y - face.y;
        return dx * dx + dy * dy;
    };
    // On equal distance the earlier face stays, and no second candidate is tried if the nearest
    // one fails the tolerance. For a face with x 0.300, a nearest x of 0.305 differs by 0.005 and
    // passes; 0.312 differs by 0.012, so the result is empty.
    const OVFace* best = &candidates.front();
    for (std::size_t i = 1; i < candidates.size(); ++i)
        if (distance(candidates[i]) < distance(*best)) best = &candidates[i];
    // Written so that a NaN difference fails.
    auto close = [](double a, double b) { return std::fabs(a - b) < kQualityMatchTolerance; };
    if (close(best->bounds.x, face.x) && close(best->bounds.y, face.y) && close(best->bounds.width, face.width) &&
        close(best->bounds.height, face.height))
        return best->captureQuality;
    return std::nullopt;
}

std::vector<OVRect> regions_of(const std::optional<std::vector<pv::RegionObservation>>& results) {
    std::vector<OVRect> out;
    if (results)
        for (const auto& o : *results) out.push_back(rect_of(o.bounding_box));
    return out;
}

Failure unavailable_for(std::string reason) { return Failure(OVAppleError::unavailable(std::move(reason))); }

}  // namespace

PlatformError platform_error(const pv::VisionError& error) { return {error.domain, error.code, error.message}; }

// The element type decides how the bytes must be read, so an unknown type is refused instead of
// being stored without a usable label.
Result<OVFeaturePrint> OVVisionAnalyzer::rawFeaturePrint(const pv::FeaturePrintObservation& o) {
    OVFeaturePrint print;
    if (o.element_type == 1) print.elementType = "float32";
    else if (o.element_type == 2) print.elementType = "float64";
    else return std::unexpected(unavailable_for("unsupported_feature_element_type"));
    print.bytes = o.data;
    print.elementCount = std::int64_t(o.element_count);
    print.revision = o.request_revision;
    return print;
}

// Returns the first observation at the revision the caller chose; a request that succeeds without
// results is an error here.
Result<pv::FeaturePrintObservation> OVVisionAnalyzer::featurePrint(const pv::Image& image, std::int64_t revision,
                                                                   const pv::RequestFactory& requests) {
    auto request = requests.feature_print();
    request->set_revision(int(revision));
    if (auto performed = request->perform(image); !performed)
        return std::unexpected(Failure(platform_error(performed.error())));
    if (!request->results || request->results->empty()) return std::unexpected(unavailable_for("no_feature_print"));
    return request->results->front();
}

Result<OVAppleSignals> OVVisionAnalyzer::analyze(const pv::Image& image, const Checkpoint& checkpoint,
                                                 const CurrentRequest& currentRequest) {
    return analyze(image, checkpoint, currentRequest, pv::linux_requests(), platform::system::shared_system()->version());
}

Result<OVAppleSignals> OVVisionAnalyzer::analyze(const pv::Image& image, const Checkpoint& checkpoint,
                                                 const CurrentRequest& current, const pv::RequestFactory& requests,
                                                 platform::system::SystemVersion version) {
    OVAppleSignals s;

    auto print = requests.feature_print();
    // Version 14 and later use revision 2, earlier ones revision 1; the adapter's metadata records
    // the number by the same rule as visionRevision.
    print->set_revision(version.major >= 14 ? 2 : 1);
    auto fp = step<OVFeaturePrint>(std::move(print), image, checkpoint, current, [](auto& r) -> Result<OVFeaturePrint> {
        if (!r.results || r.results->empty()) return std::unexpected(unavailable_for("no_feature_print"));
        return rawFeaturePrint(r.results->front());
    });
    // step fails just on a checkpoint, so this return carries the checkpoint's own error; a failed
    // request is already inside the evidence.
    if (!fp) return std::unexpected(fp.error());
    s.featurePrint = *std::move(fp);

    auto quality = requests.face_capture_quality();
    auto fq = step<std::vector<OVFace>>(std::move(quality), image, checkpoint, current,
                                        [](auto& r) -> Result<std::vector<OVFace>> { return quality_faces(r.results); });
    if (!fq) return std::unexpected(fq.error());
    s.faceQuality = *std::move(fq);

    auto landmarks = requests.face_landmarks();
    auto faces = step<std::vector<OVFace>>(std::move(landmarks), image, checkpoint, current,
                                           [&](auto& r) -> Result<std::vector<OVFace>> {
        std::vector<OVFace> out;
        if (!r.results) return out;
        for (const auto& o : *r.results) {
            OVFace f;
            f.bounds = rect_of(o.bounding_box);
            f.confidence = o.confidence;
            f.yaw = o.yaw;
            f.roll = o.roll;
            if (o.landmarks) {
                f.leftEye = points_of(o.landmarks->left_eye);
                f.rightEye = points_of(o.landmarks->right_eye);
                f.leftPupil = points_of(o.landmarks->left_pupil);
                f.rightPupil = points_of(o.landmarks->right_pupil);
            }
            // s.faceQuality was filled by the step above. If that step was unavailable, the
            // quality stays empty and the face is still kept.
            f.captureQuality = matched_quality(f.bounds, s.faceQuality);
            out.push_back(std::move(f));
        }
        return out;
    });
    if (!faces) return std::unexpected(faces.error());
    s.faces = *std::move(faces);

    auto text = requests.text_rectangles();
    auto tr = step<std::vector<OVRect>>(std::move(text), image, checkpoint, current,
                                        [](auto& r) -> Result<std::vector<OVRect>> { return regions_of(r.results); });
    if (!tr) return std::unexpected(tr.error());
    s.textRegions = *std::move(tr);

    auto documents = requests.document_segmentation();
    auto dr = step<std::vector<OVRect>>(std::move(documents), image, checkpoint, current,
                                        [](auto& r) -> Result<std::vector<OVRect>> { return regions_of(r.results); });
    if (!dr) return std::unexpected(dr.error());
    s.documentRegions = *std::move(dr);

    auto classify = requests.classify_image();
    auto cl = step<std::vector<OVLabel>>(std::move(classify), image, checkpoint, current,
                                         [](auto& r) -> Result<std::vector<OVLabel>> {
        std::vector<OVLabel> labels;
        if (!r.results) return labels;
        for (const auto& o : *r.results) {
            // Takes the first 24 labels in the order the request returns them; nothing here sorts
            // by confidence.
            if (labels.size() == kMaxLabels) break;
            labels.push_back({o.identifier, o.confidence});
        }
        return labels;
    });
    if (!cl) return std::unexpected(cl.error());
    s.classification = *std::move(cl);

    auto saliency = requests.saliency();
    auto sa = step<std::vector<OVRect>>(std::move(saliency), image, checkpoint, current,
                                        [](auto& r) -> Result<std::vector<OVRect>> {
        // Without an observation the evidence is unavailable, whereas an observation with no
        // salient objects gives an available, empty list.
        if (!r.results || r.results->empty()) return std::unexpected(unavailable_for("no_saliency_observation"));
        return regions_of(r.results->front().salient_objects);
    });
    if (!sa) return std::unexpected(sa.error());
    s.saliency = *std::move(sa);

    // One request yields both values, so it runs once and its provider, revision, status and error
    // are copied into two evidences. A utility flag of false is a present value and differs from
    // the empty optional of a failed request. With version 14 the request is not created and both
    // fields carry a fixed reason.
    if (version.major >= 15) {
        struct Scores {
            bool utility;
            float score;
        };
        auto aesthetics = requests.aesthetics();
        auto scores = step<Scores>(std::move(aesthetics), image, checkpoint, current, [](auto& r) -> Result<Scores> {
            if (!r.results || r.results->empty()) return std::unexpected(unavailable_for("no_aesthetics_observation"));
            return Scores{r.results->front().is_utility, r.results->front().overall_score};
        });
        if (!scores) return std::unexpected(scores.error());
        s.isUtility = {scores->provider, scores->revision, scores->status,
                       scores->value ? std::optional<bool>(scores->value->utility) : std::nullopt, scores->error};
        s.aesthetics = {scores->provider, scores->revision, scores->status,
                        scores->value ? std::optional<float>(scores->value->score) : std::nullopt, scores->error};
    } else {
        s.isUtility = OVEvidence<bool>::unavailable(std::nullopt, "requires_macos_15_or_ios_18");
        s.aesthetics = OVEvidence<float>::unavailable(std::nullopt, "requires_macos_15_or_ios_18");
    }
    return s;
}

}  // namespace ov_apple
