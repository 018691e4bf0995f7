/*
 * Runs OVVisionAnalyzer first on stub requests whose outcomes each test picks, then on the Linux
 * requests with real and drawn pictures. StubFactory builds a new Stub from its fields for each
 * request and lends it the log, so a test sets the fields, runs the analysis, then reads the
 * signals and the log. The stub tests pin the order of checkpoints, publications and performances,
 * the matching of faces and the way one failed request becomes an unavailable signal. The Linux
 * tests also send the signals through JSON into ov_core, and check face quality and feature
 * distances against fixed limits there.
 */
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>

#include "ov_apple/encoding.hpp"
#include "ov_apple/normalized_image.hpp"
#include "ov_apple/vision_analyzer.hpp"
#include "ov_core/photo_distance.hpp"
#include "ov_core/photo_faces.hpp"
#include "ov_core/photo_signals.hpp"
#include "platform/vision/testing.hpp"

using namespace ov_apple;
namespace pv = platform::vision;
namespace pt = platform::vision::testing;

namespace {

// Requests whose results the test sets; each performance is logged by name.
template <class Obs>
class Stub : public pv::RequestOf<Obs> {
public:
    Stub(std::string name, int revision, std::vector<std::string>* log) : pv::RequestOf<Obs>(revision), name_(std::move(name)), log_(log) {}
    std::string_view name() const override { return name_; }
    // No value means the request ran but left its results unset; an empty vector means it ran and
    // found nothing. The tests use both, since the analyzer may report them differently.
    std::optional<std::vector<Obs>> canned;
    std::optional<pv::VisionError> error;
    // Called in the middle of a performance, after the log entry and before the results are set,
    // so a test can act while the request is running.
    std::function<void(Stub&)> during;

protected:
    // Logging comes first so that a request that fails or is cancelled still counts as performed.
    // The stub never looks at cancellation itself: it hands over its results and returns success
    // even if the hook cancelled it.
    std::expected<void, pv::VisionError> run(const pv::Image&) override {
        if (log_) log_->push_back("perform " + name_);
        if (during) during(*this);
        if (error) return std::unexpected(*error);
        this->results = canned;
        return {};
    }

private:
    std::string name_;
    // Not owned: it points into the factory, which must outlive the requests it made. Null turns
    // logging off.
    std::vector<std::string>* log_;
};

struct StubFactory : pv::RequestFactory {
    // Mutable because the factory methods are const but lend the stubs a pointer to write through.
    // Entries pile up over several runs until a test clears them.
    mutable std::vector<std::string> log;
    // Two elements of four bytes each, hence the eight bytes.
    std::optional<std::vector<pv::FeaturePrintObservation>> prints =
        std::vector<pv::FeaturePrintObservation>{{1, std::vector<std::uint8_t>(8, 0), 2, 2}};
    int print_error_type = 0;
    std::optional<std::vector<pv::FaceObservation>> quality = std::vector<pv::FaceObservation>{};
    std::optional<std::vector<pv::FaceObservation>> landmarks = std::vector<pv::FaceObservation>{};
    std::optional<std::vector<pv::ClassificationObservation>> labels = std::vector<pv::ClassificationObservation>{};
    // One observation with an empty region list, since a request that returns no observation at
    // all makes the signal unavailable.
    std::optional<std::vector<pv::SaliencyObservation>> salient =
        std::vector<pv::SaliencyObservation>{pv::SaliencyObservation{std::vector<pv::RegionObservation>{}}};
    std::optional<std::vector<pv::AestheticsObservation>> scores =
        std::vector<pv::AestheticsObservation>{{true, 0.5f}};
    std::optional<pv::VisionError> text_error;
    std::function<void(pv::Request&)> saliency_during;

    // Takes the canned results by value, so changing a factory field affects only requests built
    // afterwards. That lets one factory serve several runs with different results.
    template <class Obs>
    std::unique_ptr<pv::RequestOf<Obs>> make(std::string name, std::optional<std::vector<Obs>> canned,
                                             std::optional<pv::VisionError> error = std::nullopt) const {
        auto r = std::make_unique<Stub<Obs>>(std::move(name), 1, &log);
        r->canned = std::move(canned);
        r->error = std::move(error);
        return r;
    }
    std::unique_ptr<pv::RequestOf<pv::FeaturePrintObservation>> feature_print() const override {
        return make("print", prints);
    }
    std::unique_ptr<pv::RequestOf<pv::FaceObservation>> face_capture_quality() const override {
        return make("quality", quality);
    }
    std::unique_ptr<pv::RequestOf<pv::FaceObservation>> face_landmarks() const override {
        return make("landmarks", landmarks);
    }
    std::unique_ptr<pv::RequestOf<pv::RegionObservation>> text_rectangles() const override {
        // The observation type has to be spelled out because it can't be deduced from
        // std::nullopt. Without text_error the request succeeds and leaves its results unset.
        return make<pv::RegionObservation>("text", std::nullopt, text_error);
    }
    std::unique_ptr<pv::RequestOf<pv::RegionObservation>> document_segmentation() const override {
        // Four different numbers, so that a mix-up of x, y, width and height in the mapping would
        // show.
        return make<pv::RegionObservation>("documents", std::vector<pv::RegionObservation>{{{0.1, 0.2, 0.3, 0.4}}});
    }
    std::unique_ptr<pv::RequestOf<pv::ClassificationObservation>> classify_image() const override {
        return make("classify", labels);
    }
    std::unique_ptr<pv::RequestOf<pv::SaliencyObservation>> saliency() const override {
        auto r = std::make_unique<Stub<pv::SaliencyObservation>>("saliency", 1, &log);
        r->canned = salient;
        // The hook is wrapped only when set, as calling an empty std::function throws.
        if (saliency_during) r->during = [this](auto& self) { saliency_during(self); };
        return r;
    }
    std::unique_ptr<pv::RequestOf<pv::AestheticsObservation>> aesthetics() const override {
        return make("aesthetics", scores);
    }
};

// 4 x 4 pixels at four bytes each make the 64 bytes. The stubs ignore the image, so its content
// doesn't matter to their tests.
pv::Image tiny() { return pv::from_rgba(4, 4, std::vector<std::uint8_t>(64, 200)); }

// One version on each side of the changes tested here: 13 reports feature print revision 1, 14
// reports 2, and 15 adds the aesthetics request.
const platform::system::SystemVersion v13{13, 0, 0}, v14{14, 0, 0}, v15{15, 0, 0};

// By default the checkpoint lets everything pass and the publication callback is an empty
// function, which the analyzer has to accept.
Result<OVAppleSignals> run(const StubFactory& f, platform::system::SystemVersion version = v14,
                           OVVisionAnalyzer::Checkpoint checkpoint = [] { return Result<>(); },
                           OVVisionAnalyzer::CurrentRequest current = {}) {
    return OVVisionAnalyzer::analyze(tiny(), checkpoint, current, f, version);
}

pv::FaceObservation face_at(double x, double y, double w, double h, std::optional<float> quality = std::nullopt) {
    pv::FaceObservation o;
    o.bounding_box = {x, y, w, h};
    o.confidence = 0.9f;
    o.capture_quality = quality;
    return o;
}

}  // namespace

TEST(VisionAnalyzer, CheckpointsAndPublicationInOrder) {
    StubFactory f;
    std::vector<std::string> calls;
    int checkpoints = 0;
    auto checkpoint = [&]() -> Result<> {
        calls.push_back("checkpoint");
        ++checkpoints;
        return {};
    };
    // A null pointer is how the analyzer withdraws the request it published before, so it is
    // logged as "current none".
    auto current = [&](std::shared_ptr<pv::Request> r) { calls.push_back(r ? "current " + std::string(r->name()) : "current none"); };
    auto s = run(f, v14, checkpoint, current);
    ASSERT_TRUE(s);
    EXPECT_EQ(checkpoints, 14);  // seven requests; no aesthetics before 15
    std::vector<std::string> expected;
    for (std::string name : {"print", "quality", "landmarks", "text", "documents", "classify", "saliency"}) {
        // Each request gives four entries, for example "checkpoint", "current print",
        // "checkpoint", "current none". The literal with the trailing space is a slot for the
        // name; it is compared as std::string because comparing the char pointers would not
        // compare the text.
        for (auto c : {"checkpoint", "current ", "checkpoint", "current none"})
            expected.push_back(std::string(c) == "current " ? "current " + name : c);
    }
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(f.log, (std::vector<std::string>{"perform print", "perform quality", "perform landmarks", "perform text",
                                                "perform documents", "perform classify", "perform saliency"}));
    // The stubs are all made with revision 1, yet the print reports 2 here and 1 on version 13:
    // this revision follows the system version.
    EXPECT_EQ(s->featurePrint.revision, 2);
    // No request was made for these two signals, so they carry no revision, unlike a request that
    // ran and failed.
    EXPECT_EQ(s->isUtility, OVEvidence<bool>::unavailable(std::nullopt, "requires_macos_15_or_ios_18"));
    EXPECT_EQ(s->aesthetics, OVEvidence<float>::unavailable(std::nullopt, "requires_macos_15_or_ios_18"));
    EXPECT_EQ(s->faces, (OVEvidence<std::vector<OVFace>>::available(1, {})));
    EXPECT_EQ(s->faceQuality, (OVEvidence<std::vector<OVFace>>::available(1, {})));
    EXPECT_EQ(s->documentRegions.value->front(), (OVRect{0.1, 0.2, 0.3, 0.4}));

    auto v13_signals = run(f, v13);
    EXPECT_EQ(v13_signals->featurePrint.revision, 1);
    f.log.clear();
    auto v15_signals = run(f, v15);
    EXPECT_EQ(f.log.back(), "perform aesthetics");
    // A single aesthetics observation feeds both signals, the flag and the score.
    EXPECT_EQ(v15_signals->isUtility, OVEvidence<bool>::available(1, true));
    EXPECT_EQ(v15_signals->aesthetics, OVEvidence<float>::available(1, 0.5f));
}

TEST(VisionAnalyzer, FailingCheckpointEndsTheAnalysisAtEachStep) {
    // Version 15 makes eight requests with two checkpoints each, so 1 to 16 fails each checkpoint
    // once.
    for (int failing = 1; failing <= 16; ++failing) {
        SCOPED_TRACE(failing);
        StubFactory f;
        int count = 0;
        std::vector<std::string> published;
        auto checkpoint = [&]() -> Result<> {
            if (++count == failing) return std::unexpected(Failure(OVAppleError::paused("thermal_pressure")));
            return {};
        };
        auto current = [&](std::shared_ptr<pv::Request> r) { published.push_back(r ? std::string(r->name()) : "none"); };
        auto s = run(f, v15, checkpoint, current);
        ASSERT_FALSE(s);
        EXPECT_EQ(description(s.error()), "paused(\"thermal_pressure\")");
        // Requests before the failing step ran; the step's own did not.
        std::size_t step = (failing - 1) / 2;
        // Checkpoints 1 and 2 belong to step 0, 3 and 4 to step 1. The second one comes after
        // publication but before the performance, so failing at 4 leaves one log entry and four
        // publications: print, none, quality, none. Failing at 3 leaves only the first two.
        EXPECT_EQ(f.log.size(), step);
        // Every publication is closed with nothing, the failing step's included.
        EXPECT_EQ(published.size(), step * 2 + (failing % 2 == 0 ? 2 : 0));
        // When the very first checkpoint fails nothing has been published, and back() on an empty
        // vector is undefined.
        if (!published.empty()) {
            EXPECT_EQ(published.back(), "none");
        }
    }
    // Before the landmarks request: print, nothing, quality, nothing.
    StubFactory f;
    int count = 0;
    std::vector<std::string> published;
    auto s = run(f, v14, [&]() -> Result<> {
        // The fifth call is the first checkpoint of the third request, which comes before its
        // publication; landmarks therefore never appears in the list.
        if (++count == 5) return std::unexpected(Failure(OVAppleError::timeout()));
        return {};
    }, [&](std::shared_ptr<pv::Request> r) { published.push_back(r ? std::string(r->name()) : "none"); });
    ASSERT_FALSE(s);
    EXPECT_EQ(published, (std::vector<std::string>{"print", "none", "quality", "none"}));
}

TEST(VisionAnalyzer, CaptureQualityMatching) {
    struct Case {
        std::string name;
        std::vector<pv::FaceObservation> quality;
        std::optional<float> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each case is matched against a landmark face at (0.5, 0.5) sized 0.25 x 0.25. Differences of
    // 0.009 in all four numbers pass, while about 0.01 in a single one fails. The tie uses 0.5
    // plus and minus 1/256, which doubles hold exactly, so both distances are truly equal and the
    // order decides. Comparisons with NaN are false, so a NaN width must not slip through as a
    // match.
    std::vector<Case> cases = {
        {"within 0.009", {face_at(0.509, 0.509, 0.259, 0.259, 0.7f)}, 0.7f},
        {"0.01 off in x", {face_at(0.51, 0.5, 0.25, 0.25, 0.7f)}, std::nullopt},
        {"0.01 off in height", {face_at(0.5, 0.5, 0.25, 0.26, 0.7f)}, std::nullopt},
        {"nearest but too far", {face_at(0.75, 0.75, 0.25, 0.25, 0.7f), face_at(0.5, 0.5, 0.3, 0.25, 0.8f)}, std::nullopt},
        {"nearest wins", {face_at(0.8, 0.8, 0.25, 0.25, 0.1f), face_at(0.501, 0.5, 0.25, 0.25, 0.8f)}, 0.8f},
        {"tie keeps the earlier", {face_at(0.50390625, 0.5, 0.25, 0.25, 0.4f), face_at(0.49609375, 0.5, 0.25, 0.25, 0.6f)}, 0.4f},
        {"NaN width", {face_at(0.5, 0.5, nan, 0.25, 0.7f)}, std::nullopt},
        {"matched face without a quality", {face_at(0.5, 0.5, 0.25, 0.25)}, std::nullopt},
        {"no quality faces", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubFactory f;
        f.quality = c.quality;
        pv::FaceObservation found = face_at(0.5, 0.5, 0.25, 0.25);
        found.yaw = 0.5;
        // The left eye has a point, the right eye is present but empty and the pupils are absent,
        // so the checks below can tell empty from missing.
        found.landmarks = pv::FaceLandmarks{std::vector<pv::PointD>{{0.2, 0.7}}, std::vector<pv::PointD>{}, std::nullopt,
                                            std::nullopt};
        f.landmarks = std::vector<pv::FaceObservation>{found};
        auto s = run(f);
        ASSERT_TRUE(s);
        const auto& face = s->faces.value->front();
        EXPECT_EQ(face.captureQuality, c.expected);
        EXPECT_EQ(face.yaw, 0.5);
        EXPECT_FALSE(face.roll);
        EXPECT_EQ(face.leftEye, (std::vector<OVPoint>{{0.2, 0.7}}));
        EXPECT_EQ(face.rightEye, std::vector<OVPoint>{});
        EXPECT_FALSE(face.leftPupil);
        // Matching works one way: the landmark face takes over the quality, but its yaw and eyes
        // must not turn up in the quality list.
        for (const auto& q : *s->faceQuality.value) {
            EXPECT_FALSE(q.yaw);
            EXPECT_FALSE(q.leftEye);
        }
    }
    // A quality request that failed matches nothing.
    StubFactory f;
    // The stub now returns success with its results unset. The signal still has a value, an empty
    // list, and the landmark face is kept without a quality.
    f.quality.reset();
    f.landmarks = std::vector<pv::FaceObservation>{face_at(0.3, 0.4, 0.2, 0.2)};
    auto s = run(f);
    EXPECT_TRUE(s->faceQuality.value->empty());
    EXPECT_FALSE(s->faces.value->front().captureQuality);
}

TEST(VisionAnalyzer, MappingsAndTheirFailures) {
    std::vector<pv::ClassificationObservation> hundred;
    // Confidence rises with the index, so a choice by confidence would keep label99 and its
    // neighbours. Finding label23 in the last of 24 places shows that the first 24 are kept in the
    // order given.
    for (int i = 0; i < 100; ++i) hundred.push_back({"label" + std::to_string(i), float(i) / 100});
    {
        StubFactory f;
        f.labels = hundred;
        auto s = run(f);
        ASSERT_EQ(s->classification.value->size(), 24u);
        EXPECT_EQ(s->classification.value->at(23).identifier, "label23");
        f.labels = std::vector<pv::ClassificationObservation>(hundred.begin(), hundred.begin() + 5);
        EXPECT_EQ(run(f)->classification.value->size(), 5u);
    }
    {
        StubFactory f;
        // An observation without regions means nothing stood out and counts as available. Having
        // no observation, whether the list is empty or unset, counts as unavailable.
        f.salient = std::vector<pv::SaliencyObservation>{pv::SaliencyObservation{std::nullopt}};
        EXPECT_EQ(run(f)->saliency, (OVEvidence<std::vector<OVRect>>::available(1, {})));
        f.salient = std::vector<pv::SaliencyObservation>{};
        EXPECT_EQ(run(f)->saliency,
                  (OVEvidence<std::vector<OVRect>>::unavailable(1, "unavailable(\"no_saliency_observation\")")));
        f.salient.reset();
        EXPECT_EQ(run(f)->saliency.error, "unavailable(\"no_saliency_observation\")");
    }
    {
        StubFactory f;
        // Two requests fail in one run, the print through an unsupported element type and the text
        // through an error. The analysis as a whole still succeeds, and each failed signal keeps
        // its revision beside the error text.
        f.prints = std::vector<pv::FeaturePrintObservation>{{3, {1, 2, 3}, 1, 2}};
        f.text_error = pv::unsupported_error();
        auto s = run(f);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->featurePrint,
                  OVEvidence<OVFeaturePrint>::unavailable(2, "unavailable(\"unsupported_feature_element_type\")"));
        EXPECT_EQ(s->textRegions.status, "unavailable");
        EXPECT_NE(s->textRegions.error->find("unsupported_on_linux"), std::string::npos);
        EXPECT_EQ(s->textRegions.revision, 1);
        EXPECT_TRUE(s->saliency.value);  // the later signals still ran
        f.prints = std::vector<pv::FeaturePrintObservation>{};
        EXPECT_EQ(run(f)->featurePrint.error, "unavailable(\"no_feature_print\")");
        // Element type 2 is float64, so two elements need 16 bytes.
        f.prints = std::vector<pv::FeaturePrintObservation>{{2, std::vector<std::uint8_t>(16), 2, 2}};
        EXPECT_EQ(run(f)->featurePrint.value->elementType, "float64");
    }
    {
        StubFactory f;
        f.scores = std::vector<pv::AestheticsObservation>{};
        auto s = run(f, v15);
        // The request ran this time, so the revision is 1 rather than absent, and the one missing
        // observation makes both signals unavailable with the same text.
        EXPECT_EQ(s->isUtility, OVEvidence<bool>::unavailable(1, "unavailable(\"no_aesthetics_observation\")"));
        EXPECT_EQ(s->aesthetics, OVEvidence<float>::unavailable(1, "unavailable(\"no_aesthetics_observation\")"));
    }
}

TEST(VisionAnalyzer, CancelledLastRequestLeavesOnlyItsSignalUnavailable) {
    StubFactory f;
    std::shared_ptr<pv::Request> published;
    // The pause arrives while saliency runs, through the published handle.
    f.saliency_during = [&](pv::Request&) { published->cancel(); };
    auto s = run(f, v14, [] { return Result<>(); }, [&](std::shared_ptr<pv::Request> r) {
        if (r) published = r;
    });
    // Cancelling a request does not end the analysis as a failing checkpoint does; the error stays
    // within that request's signal and the earlier signals keep their values.
    ASSERT_TRUE(s);
    EXPECT_EQ(s->saliency.status, "unavailable");
    EXPECT_EQ(*s->saliency.error, platform_error(pv::cancelled_error()).description());
    EXPECT_EQ(s->featurePrint.status, "available");
    EXPECT_EQ(s->classification.status, "available");
}

TEST(VisionAnalyzer, FeaturePrintEntryPoints) {
    StubFactory f;
    auto o = OVVisionAnalyzer::featurePrint(tiny(), 2, f);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->element_count, 2u);
    f.prints = std::vector<pv::FeaturePrintObservation>{};
    // Called directly, the entry point returns the error to the caller, whereas analyze turns the
    // same error into an unavailable signal and carries on.
    auto none = OVVisionAnalyzer::featurePrint(tiny(), 2, f);
    ASSERT_FALSE(none);
    EXPECT_EQ(description(none.error()), "unavailable(\"no_feature_print\")");
    auto raw = OVVisionAnalyzer::rawFeaturePrint({7, {}, 0, 1});
    ASSERT_FALSE(raw);
    EXPECT_EQ(description(raw.error()), "unavailable(\"unsupported_feature_element_type\")");
}

TEST(VisionAnalyzerLinux, AstronautPortrait) {
    auto image = OVNormalizedImage::decode(pt::read_file(TARNWELL_VISION_TEST_DATA "/astronaut.jpg"), 768);
    ASSERT_TRUE(image);
    std::vector<std::string> published;
    auto s = OVVisionAnalyzer::analyze(image->image(), [] { return Result<>(); }, [&](std::shared_ptr<pv::Request> r) {
        if (r) published.emplace_back(r->name());
    }, pv::linux_requests(), v14);
    ASSERT_TRUE(s);
    // Withdrawals are skipped above, so this counts one publication for each of the seven requests
    // made on version 14.
    EXPECT_EQ(published.size(), 7u);
    ASSERT_EQ(s->faces.status, "available");
    ASSERT_EQ(s->faces.value->size(), 1u);
    const auto& face = s->faces.value->front();
    EXPECT_GT(face.bounds.y, 0.4);  // upper half, origin at the lower left
    ASSERT_TRUE(face.leftEye && face.rightEye);
    EXPECT_EQ(face.leftEye->size(), 6u);
    EXPECT_FALSE(face.yaw);
    EXPECT_FALSE(face.leftPupil);
    // The capture-quality face is the landmark face, so its quality is matched.
    ASSERT_EQ(s->faceQuality.status, "available");
    EXPECT_EQ(s->faceQuality.revision, 1);
    ASSERT_EQ(s->faceQuality.value->size(), 1u);
    const auto& rated = s->faceQuality.value->front();
    // Equal boxes put the match at distance zero, so the quality must carry over to the landmark
    // face unchanged.
    EXPECT_EQ(rated.bounds, face.bounds);
    ASSERT_TRUE(rated.captureQuality);
    EXPECT_EQ(face.captureQuality, rated.captureQuality);
    EXPECT_FALSE(rated.leftEye || rated.yaw);
    EXPECT_EQ(s->textRegions.status, "available");
    EXPECT_EQ(s->documentRegions.status, "available");
    ASSERT_TRUE(s->classification.error);
    // The search includes the quotation marks, so it finds the reason as a complete quoted word in
    // the error text.
    EXPECT_NE(s->classification.error->find("\"unsupported_on_linux\""), std::string::npos) << *s->classification.error;
    EXPECT_EQ(s->featurePrint.status, "available");
    EXPECT_EQ(s->saliency.status, "available");
    auto text = OVAppleEncoding::json(*s);
    ASSERT_TRUE(text);
    // The engine's own reader must accept the adapter's JSON, including a signal that holds an
    // error in place of a value.
    EXPECT_TRUE(ov_core::photo::PhotoSignals::deserialize(nlohmann::json::parse(*text)));
}

TEST(VisionAnalyzerLinux, APageASheetAndASoftFace) {
    // Takes a picture the whole way: PNG bytes, decoding, analysis, JSON. PNG is lossless, so the
    // encoding adds no change of its own. The checks are EXPECT because ASSERT contains a plain
    // return, which a lambda with a result can't use.
    auto analysed = [](const pt::Picture& picture) {
        auto image = OVNormalizedImage::decode(pt::encode(picture, pt::Encoding::png), 768);
        EXPECT_TRUE(image);
        auto s = OVVisionAnalyzer::analyze(image->image(), [] { return Result<>(); }, {}, pv::linux_requests(), v14);
        EXPECT_TRUE(s);
        auto text = OVAppleEncoding::json(*s);
        EXPECT_TRUE(text);
        return nlohmann::json::parse(*text);
    };

    // A page of print: one region per line, written as the Part's rectangles.
    std::vector<pt::PixelBox> lines;
    const auto page = analysed(pt::printed_page(540, 700, &lines));
    const auto& text = page["textRegions"];
    EXPECT_EQ(text["provider"], "apple_vision");
    EXPECT_EQ(text["revision"], 1);
    EXPECT_EQ(text["status"], "available");
    EXPECT_FALSE(text.contains("error"));
    // More regions than lines are accepted, fewer are not.
    ASSERT_GE(text["value"].size(), lines.size());
    const auto& first = text["value"][0];
    // nlohmann::json keeps object keys sorted, so "height" comes before width, x and y whatever
    // order the encoder wrote. The ten characters compared are the brace, the quoted key and the
    // colon.
    EXPECT_EQ(first.dump().substr(0, 10), "{\"height\":");
    EXPECT_NEAR(first["x"].get<double>(), double(lines[0].x) / 540, 0.02);
    // Picture rows count down from the top while regions count up from the bottom, so the region's
    // top edge, y plus height, is compared with one minus the line's row.
    EXPECT_NEAR(first["y"].get<double>() + first["height"].get<double>(), 1.0 - double(lines[0].y) / 700, 0.015);
    EXPECT_EQ(page["documentRegions"]["value"], nlohmann::json::array());

    // A sheet on a table: its box, origin at the lower left.
    const auto sheet = analysed(pt::sheets_on_table(640, 480, {{{{200, 40}, {560, 90}, {520, 460}, {160, 420}}}}));
    const auto& documents = sheet["documentRegions"];
    EXPECT_EQ(documents["status"], "available");
    EXPECT_EQ(documents["revision"], 1);
    ASSERT_EQ(documents["value"].size(), 1u);
    const auto& d = documents["value"][0];
    EXPECT_NEAR(d["x"].get<double>(), 160.0 / 640, 0.015);
    EXPECT_NEAR(d["y"].get<double>(), 1.0 - 460.0 / 480, 0.015);
    EXPECT_NEAR(d["width"].get<double>(), 400.0 / 640, 0.02);
    EXPECT_NEAR(d["height"].get<double>(), 420.0 / 480, 0.02);

    // The engine reads the matched capture quality as the photo's face
    // quality: out of focus, it falls below the line of the "Lower face
    // capture quality" reason (0.3); in focus it stays above.
    auto astronaut = OVNormalizedImage::decode(pt::read_file(TARNWELL_VISION_TEST_DATA "/astronaut.jpg"), 768);
    ASSERT_TRUE(astronaut);
    const auto& pixels = astronaut->image();
    pt::Picture sharp{pixels.width, pixels.height, std::vector<std::uint8_t>(pixels.rgba->begin(), pixels.rgba->end())};
    // Gives the quality as the engine computes it from the deserialized faces and the picture's
    // size. EXPECT does not stop on failure, so the empty return guards the dereference below and
    // the caller's ASSERT ends the test.
    auto face_quality = [&](const pt::Picture& picture) -> std::optional<double> {
        auto read = ov_core::photo::PhotoSignals::deserialize(analysed(picture));
        EXPECT_TRUE(read && read->faces && read->faces->value);
        if (!read || !read->faces || !read->faces->value) return std::nullopt;
        return ov_core::photo::interpret_faces_with_size(*read->faces->value, std::uint64_t(picture.width),
                                                         std::uint64_t(picture.height)).face_quality;
    };
    auto in_focus = face_quality(sharp);
    auto soft = face_quality(pt::blurred(sharp, 2.0));
    ASSERT_TRUE(in_focus && soft);
    EXPECT_GE(*in_focus, 0.3);
    EXPECT_LT(*soft, 0.3);
}

namespace {

// Reads the print back out of the JSON, so distances are measured on what the engine receives and
// not on the adapter's own value.
ov_core::photo::VisionEvidence<ov_core::photo::FeaturePrint> print_of(const std::vector<std::uint8_t>& bytes) {
    auto image = OVNormalizedImage::decode(bytes, 768);
    EXPECT_TRUE(image);
    auto s = OVVisionAnalyzer::analyze(image->image(), [] { return Result<>(); }, {}, pv::linux_requests(), v14);
    EXPECT_TRUE(s);
    auto read = ov_core::photo::PhotoSignals::deserialize(nlohmann::json::parse(*OVAppleEncoding::json(*s)));
    EXPECT_TRUE(read && read->feature_print);
    return *read->feature_print;
}

// Moves the content right and down for positive offsets. Pixels with no source repeat the nearest
// edge: with dx = 13, columns 0 to 12 copy column 0, so no blank border is added to the picture.
pt::Picture shifted(const pt::Picture& p, int dx, int dy) {
    pt::Picture out = p;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            int sx = std::clamp(x - dx, 0, p.width - 1), sy = std::clamp(y - dy, 0, p.height - 1);
            std::memcpy(out.at(x, y), &p.rgba[(std::size_t(sy) * p.width + sx) * 4], 4);
        }
    return out;
}

pt::Picture scaled(const pt::Picture& p, double factor) {
    // The size passed on is that of the longer side: 640 x 480 at 0.9 asks for 576.
    auto image = platform::vision::normalize(pv::from_rgba(p.width, p.height, p.rgba), 1,
                                             int(std::lround(std::max(p.width, p.height) * factor)));
    return pt::Picture{image->width, image->height, *image->rgba};
}

pt::Picture brightened(pt::Picture p, double factor) {
    // Every fourth byte is alpha and stays as it is. The cap at 255 has to come before the cast:
    // 250 x 1.05 rounds to 263, which does not fit in a byte.
    for (std::size_t i = 0; i < p.rgba.size(); ++i)
        if (i % 4 != 3) p.rgba[i] = std::uint8_t(std::min(255.0, std::round(p.rgba[i] * factor)));
    return p;
}

}  // namespace

TEST(VisionAnalyzerLinux, FeaturePrintCalibration) {
    // The maximum starts at 0 and the minimum at 2; a reported 2 would mean that no smaller
    // distance between scenes was seen.
    double worst_same = 0, closest_other = 2;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        auto scene = pt::scene(640, 480, seed);
        auto original = print_of(pt::encode(scene, pt::Encoding::png));
        // Mild edits that must still count as the same photo. The shift of 13 and 10 pixels is
        // about 2% of 640 and 480. The JPEG entry holds the untouched scene, as its change comes
        // from the encoding below.
        std::vector<std::pair<std::string, pt::Picture>> variants = {
            {"jpeg 70", scene},
            {"scaled 0.9", scaled(scene, 0.9)},
            {"shifted 2%", shifted(scene, 13, 10)},
            {"brightened 5%", brightened(scene, 1.05)},
        };
        for (const auto& [name, picture] : variants) {
            auto bytes = name == "jpeg 70" ? pt::encode(picture, pt::Encoding::jpeg, 70) : pt::encode(picture, pt::Encoding::png);
            auto d = ov_core::photo::evidence_feature_distance(original, print_of(bytes));
            ASSERT_TRUE(d) << name;
            worst_same = std::max(worst_same, *d);
            // The same 0.22 bounds both groups: edits of one scene must stay at or below it and
            // different scenes above it, so a change to the print has to keep the two apart.
            EXPECT_LE(*d, 0.22) << "seed " << seed << " " << name;
        }
        // Starting after the current seed compares each pair once, 15 pairs for six scenes.
        for (std::uint32_t other = seed + 1; other <= 6; ++other) {
            auto d = ov_core::photo::evidence_feature_distance(original, print_of(pt::encode(pt::scene(640, 480, other), pt::Encoding::png)));
            ASSERT_TRUE(d);
            closest_other = std::min(closest_other, *d);
            EXPECT_GT(*d, 0.22) << seed << " against " << other;
        }
    }
    RecordProperty("worst_same", std::to_string(worst_same));
    RecordProperty("closest_other", std::to_string(closest_other));
    std::cout << "same scene at most " << worst_same << ", distinct scenes at least " << closest_other << "\n";
}
