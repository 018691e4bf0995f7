/*
 * Checks how an observation is enriched from a picture's pixels and the native signals found for
 * it. Test pictures are drawn from a grey function, and faces are given as fractions of the
 * picture. The engine measures the whole frame, crops each usable face for the subject values and
 * lists the evidence it could not use. Expected exposures are computed by cutting the same
 * rectangle from the test picture and measuring it with the engine's own pixel analysis.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ov_core/photo_pixels.hpp>

#include "ov_ffi/photo_decisions.hpp"
#include "ov_ffi/photo_fixtures.hpp"

namespace {

using nlohmann::json;
using ov_ffi::photo_decisions::enrich_observation;
using photo_support::envelope;

// An RGBA picture whose grey level is given per pixel.
struct Picture {
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> rgba;

    // grey is called with column and row and gives the level of that pixel. The size is widened
    // before multiplying, so that large pictures do not overflow 32 bits.
    template <class F>
    Picture(std::uint32_t w, std::uint32_t h, F grey) : width(w), height(h), rgba(std::size_t{w} * h * 4) {
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                const std::uint8_t v = grey(x, y);
                // Four bytes per pixel, row by row from the top: in a picture 8 wide, column 1 of
                // row 2 starts at byte (2 * 8 + 1) * 4 = 68.
                std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
                p[0] = p[1] = p[2] = v;
                p[3] = 255;
            }
    }

    // The exposure mean of a rectangle, as the engine measures it.
    double mean_of(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) const {
        // The right and bottom edges are exclusive. The rows are copied into a tight buffer,
        // because the analysis takes only a width and a height and no row stride.
        std::vector<std::uint8_t> crop;
        for (std::uint32_t y = y0; y < y1; ++y)
            crop.insert(crop.end(), rgba.begin() + (std::size_t{y} * width + x0) * 4,
                        rgba.begin() + (std::size_t{y} * width + x1) * 4);
        // The answer is used straight away, so the rectangle must be one that analyze_pixels
        // accepts.
        return ov_core::photo::analyze_pixels(crop, x1 - x0, y1 - y0)->exposure.mean;
    }
};

// The default confidence of 0.9 is above the 0.7 a crop needs, so tests about geometry are not
// decided by it.
json face(double x, double y, double w, double h, double confidence = 0.9) {
    return {{"bounds", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}, {"confidence", confidence}};
}

json faces_signals(const json& faces) { return {{"faces", envelope("apple_vision", faces, 1)}}; }

// "keep" is a member that enrichment does not know; it is there to show that such members come
// through unchanged.
json enrich(const Picture& p, const json& signals) {
    return enrich_observation({{"assetId", "a"}, {"keep", 1}}, p.rgba, p.width, p.height, signals);
}

const Picture kFlat(8, 8, [](auto, auto) { return 128; });

TEST(Enrichment, MalformedSignals) {
    for (const json& signals : {json(nullptr), json(3), json("x")}) {
        const json r = enrich(kFlat, signals);
        EXPECT_EQ(r["unavailableEvidence"], json::array({"malformed native signals"}));
        EXPECT_EQ(r["signals"], signals);
        EXPECT_TRUE(r["quality"]["sharpness"].is_number());
        EXPECT_TRUE(r["quality"]["exposure"].is_object());
        for (const char* k : {"subjectSharpness", "faceQuality", "subjectExposure", "likelyBlink", "framingReview"})
            EXPECT_TRUE(r["quality"][k].is_null()) << k;
        EXPECT_EQ(r["quality"].size(), 7u);
        EXPECT_EQ(r["keep"], 1);
        EXPECT_EQ(r["utilityReviewEnabled"], false);
        EXPECT_EQ(r["appearance"].size(), 192u);
        EXPECT_EQ(r["sharpness"], r["quality"]["sharpness"]);
        EXPECT_EQ(r["exposure"], r["quality"]["exposure"]);
    }
    // The buffer holds 8 * 8 * 4 = 256 bytes, but 8 by 7 calls for 224. The mismatch makes the
    // pixels unusable, so the appearance is left out and the scores are null.
    const json bad = enrich_observation(json::object(), kFlat.rgba, 8, 7, nullptr);
    EXPECT_EQ(bad["unavailableEvidence"], json::array({"malformed native signals", "normalized pixels"}));
    EXPECT_FALSE(bad.contains("appearance"));
    EXPECT_TRUE(bad["sharpness"].is_null());
    EXPECT_TRUE(bad["score"].is_null());
}

TEST(Enrichment, EverySignalUsableListsNothing) {
    const json rect = {{"x", 0.1}, {"y", 0.1}, {"width", 0.2}, {"height", 0.2}};
    // Empty arrays count as usable evidence: finding no face is an answer. The feature print
    // carries revision 2, the other signals revision 1.
    const json signals = {
        {"preprocessingVersion", 1},
        {"featurePrint", envelope("apple_vision", photo_support::print_value({1.0f}), 2)},
        {"faces", envelope("apple_vision", json::array(), 1)},
        {"faceQuality", envelope("apple_vision", json::array(), 1)},
        {"textRegions", envelope("apple_vision", json::array({rect}), 1)},
        {"documentRegions", envelope("apple_vision", json::array(), 1)},
        {"classification", envelope("apple_vision", json::array({{{"identifier", "cat"}, {"confidence", 0.5}}}), 1)},
        {"saliency", envelope("apple_vision", json::array(), 1)},
        {"isUtility", envelope("apple_vision", false, 1)},
        {"aesthetics", envelope("apple_vision", 0.5, 1)},
    };
    EXPECT_EQ(enrich(kFlat, signals)["unavailableEvidence"], json::array());
    // An empty object is not malformed. Each of the nine signals is listed by name, in this fixed
    // order.
    EXPECT_EQ(enrich(kFlat, json::object())["unavailableEvidence"],
              json::array({"featurePrint", "faces", "faceQuality", "textRegions", "documentRegions", "classification",
                           "saliency", "isUtility", "aesthetics"}));
}

TEST(Enrichment, UnavailableFacesNullEveryFaceField) {
    json signals = faces_signals(json::array({face(0, 0, 1, 1)}));
    // The value still holds a valid face covering the picture, so only the status can be what
    // rules it out.
    signals["faces"]["status"] = "unavailable";
    const json r = enrich(kFlat, signals);
    // Index 1, because the missing "featurePrint" is listed before it.
    EXPECT_EQ(r["unavailableEvidence"][1], "faces");
    for (const char* k : {"faceQuality", "likelyBlink", "framingReview", "subjectSharpness", "subjectExposure"})
        EXPECT_TRUE(r["quality"][k].is_null()) << k;
}

TEST(Enrichment, CropsNeedConfidenceSizeAndFiniteBounds) {
    const Picture p(30, 30, [](auto x, auto y) { return static_cast<std::uint8_t>((x * 7 + y * 13) % 256); });
    struct Case {
        json face;
        bool crop;
    };
    // On 30 columns, x 0.5 starts at column 15 and a width of 2/30 covers two columns, one too few
    // for a crop. The added 1e-9 keeps rounding from losing the third. The bounds around 1e300
    // must be clamped before they become integers, since converting a value out of range is
    // undefined in C++. For instance, -1e300 + 1e300 puts the right edge at 0, which leaves
    // nothing.
    const Case cases[] = {
        {face(0, 0, 1, 1, 0.69), false},
        {face(0, 0, 1, 1, 0.7), true},
        {face(-5, -5, 50, 50), true},                 // clamped to the picture
        {face(0.5, 0, 2.0 / 30, 1), false},           // two columns
        {face(0.5, 0, 3.0 / 30 + 1e-9, 1), true},     // three
        {face(1e300, -1e300, 1e300, 1e300), false},   // clamped to nothing
        {face(-1e300, -1e300, 1e300, 1e300), false},  // clamped to nothing
        {face(-1e300, -1e300, 2e300, 2e300), true},   // the whole picture
    };
    for (const Case& c : cases) {
        const json r = enrich(p, faces_signals(json::array({c.face})));
        EXPECT_EQ(r["quality"]["subjectSharpness"].is_number(), c.crop) << c.face;
        EXPECT_EQ(r["quality"]["subjectExposure"].is_object(), c.crop) << c.face;
    }
    const json whole = enrich(p, faces_signals(json::array({face(-5, -5, 50, 50)})));
    // Clamping -5..45 to the picture gives the full frame, so both exposures must be identical.
    EXPECT_EQ(whole["quality"]["subjectExposure"], whole["exposure"]);
}

TEST(Enrichment, SubjectValuesFromTheDarkestAndTheSoftestCrops) {
    // Left half textured around grey 51, right half flat grey 153.
    const Picture p(60, 30, [](auto x, auto y) -> std::uint8_t {
        // Levels 31 and 71 alternate like a chessboard and average 51, which is 51 / 255 = 0.2;
        // the right half lies at 153 / 255 = 0.6. The darkest crop is thus the left and the
        // softest the right, so the two subject values must come from different faces.
        if (x < 30) return (x + y) % 2 ? 31 : 71;
        return 153;
    });
    const json r = enrich(p, faces_signals(json::array({face(0, 0, 0.5, 1), face(0.5, 0, 0.5, 1)})));
    EXPECT_DOUBLE_EQ(r["quality"]["subjectExposure"]["mean"].get<double>(), p.mean_of(0, 0, 30, 30));
    EXPECT_NEAR(r["quality"]["subjectExposure"]["mean"].get<double>(), 0.2, 0.01);
    EXPECT_EQ(r["quality"]["subjectSharpness"], 0.0);  // the flat right half
}

TEST(Enrichment, RowsCountFromTheBottom) {
    // Top half black, bottom half white; a face at y 0 is in the bottom half.
    const Picture p(20, 20, [](auto, auto y) -> std::uint8_t { return y < 10 ? 0 : 255; });
    const json r = enrich(p, faces_signals(json::array({face(0, 0, 1, 0.5)})));
    // Height 0.5 from the bottom covers rows 10 to 19 of the buffer. Counted from the top, the
    // crop would be black with a mean near 0.
    EXPECT_DOUBLE_EQ(r["quality"]["subjectExposure"]["mean"].get<double>(), p.mean_of(0, 10, 20, 20));
    EXPECT_GT(r["quality"]["subjectExposure"]["mean"].get<double>(), 0.9);
}

TEST(Enrichment, NarrowPictureMakesNoCrop) {
    // Two columns are too few for a crop and for the whole-frame analysis alike, so "normalized
    // pixels" joins the list at its end. "faces" is not listed, since that signal itself is
    // usable.
    const Picture p(2, 10, [](auto, auto) { return 100; });
    const json r = enrich(p, faces_signals(json::array({face(0, 0, 1, 1)})));
    EXPECT_EQ(r["unavailableEvidence"],
              json::array({"featurePrint", "faceQuality", "textRegions", "documentRegions", "classification",
                           "saliency", "isUtility", "aesthetics", "normalized pixels"}));
    EXPECT_TRUE(r["quality"]["subjectSharpness"].is_null());
    EXPECT_TRUE(r["quality"]["sharpness"].is_null());
}

}  // namespace
