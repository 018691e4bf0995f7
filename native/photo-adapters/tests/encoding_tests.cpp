/*
 * Checks the JSON text made from a set of photo signals: its exact form, its base64 bytes, its way
 * back through the engine's reader, and its refusal of reals that JSON cannot hold. Three of the
 * tests share one sample, built afresh for each use so that a test may spoil its copy. Short texts
 * are compared literally; a whole record is parsed again with nlohmann::json, which then judges
 * key order and spacing.
 */
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ov_apple/encoding.hpp"
#include "ov_core/photo_signals.hpp"

using namespace ov_apple;

namespace {

// Fills each signal, with values that are easily lost in writing: empty lists, an error text with
// quotes and a solidus, reals without an exact binary form. Tests index into the labels, the
// left-eye points and the one landmark face, so their order matters.
OVAppleSignals sample_signals() {
    OVAppleSignals s;
    OVFeaturePrint print{{1, 2, 3, 4, 5, 6, 7, 8}, "float32", 2, 2};
    s.featurePrint = OVEvidence<OVFeaturePrint>::available(2, print);
    OVFace landmark;
    landmark.bounds = {0.1, 0.2, 0.3, 0.4};
    landmark.confidence = 0.875f;
    landmark.captureQuality = 0.33f;
    landmark.yaw = -0.25;
    landmark.leftEye = std::vector<OVPoint>{{0.25, 0.75}, {1.0 / 3, 0.7}};
    // Present but empty: it has to come back that way, unlike the pupils, which stay unset.
    landmark.rightEye = std::vector<OVPoint>{};
    s.faces = OVEvidence<std::vector<OVFace>>::available(1, {landmark});
    OVFace quality;
    quality.bounds = {0.1, 0.2, 0.3, 0.4};
    quality.confidence = 1;
    s.faceQuality = OVEvidence<std::vector<OVFace>>::available(3, {quality});
    s.textRegions = OVEvidence<std::vector<OVRect>>::unavailable(1, "Error Domain=x Code=2 \"a/b\"");
    s.documentRegions = OVEvidence<std::vector<OVRect>>::available(1, {});
    s.classification = OVEvidence<std::vector<OVLabel>>::available(1, {{"sky", 0.1f}, {"tab\there", 1e-7f}});
    // 1e-300 is below the range of a float and would become zero if rectangles were narrowed on
    // the way.
    s.saliency = OVEvidence<std::vector<OVRect>>::available(1, {{0.5, 0.25, 1e-300, 3.0}});
    s.isUtility = OVEvidence<bool>::available(1, false);
    s.aesthetics = OVEvidence<float>::available(1, 0.1f);
    return s;
}

}  // namespace

// The base64 rows cover zero to three input bytes, so both paddings and none occur. 0xFB 0xFF
// gives "+/8=", which pins the two characters that a URL-safe alphabet replaces.
TEST(AppleEncoding, GoldenTexts) {
    OVAppleSignals s;
    s.isUtility = OVEvidence<bool>::unavailable(std::nullopt, "requires_macos_15_or_ios_18");
    struct Case {
        std::string text;
        std::string expected;
    };
    OVFace quality_face;
    quality_face.bounds = {0.5, 0.25, 0.125, 1};
    quality_face.confidence = 0.5f;
    quality_face.captureQuality = 0.25f;
    OVFace no_quality = quality_face;
    no_quality.captureQuality.reset();
    no_quality.leftEye = std::vector<OVPoint>{};
    std::vector<Case> cases = {
        {*OVAppleEncoding::json(OVRect{1, 2, 3, 4}), R"({"height":4,"width":3,"x":1,"y":2})"},
        {*OVAppleEncoding::json(quality_face),
         R"({"bounds":{"height":1,"width":0.125,"x":0.5,"y":0.25},"captureQuality":0.25,"confidence":0.5})"},
        {*OVAppleEncoding::json(no_quality),
         R"({"bounds":{"height":1,"width":0.125,"x":0.5,"y":0.25},"confidence":0.5,"leftEye":[]})"},
        {json_string("a/b\"c\\d\n\x01"), R"("a\/b\"c\\d\n\u0001")"},
        {base64({}), ""},
        {base64({'f'}), "Zg=="},
        {base64({'f', 'o'}), "Zm8="},
        {base64({'f', 'o', 'o'}), "Zm9v"},
        {base64({0xFB, 0xFF}), "+/8="},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);

    auto whole = OVAppleEncoding::json(s);
    ASSERT_TRUE(whole);
    auto value = nlohmann::json::parse(*whole);
    // A nullopt revision leaves the key out instead of writing null.
    EXPECT_EQ(value["isUtility"].dump(),
              R"({"error":"requires_macos_15_or_ios_18","provider":"apple_vision","status":"unavailable"})");
    auto found_nothing = sample_signals();
    auto text = *OVAppleEncoding::json(found_nothing);
    EXPECT_NE(text.find(R"("documentRegions":{"provider":"apple_vision","revision":1,"status":"available","value":[]})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("isUtility":{"provider":"apple_vision","revision":1,"status":"available","value":false})"),
              std::string::npos);
    EXPECT_EQ(text.find("null"), std::string::npos);
    // Compact and sorted at every depth: what a sorting writer makes of it,
    // apart from the escaped solidus.
    std::string unescaped = text;
    // nlohmann does not escape the solidus, so the backslash goes before the comparison. Each pass
    // removes one character, so the search ends.
    for (std::size_t at; (at = unescaped.find("\\/")) != std::string::npos;) unescaped.erase(at, 1);
    // nlohmann::json sorts object keys and dump() adds no spaces, so equality proves both.
    EXPECT_EQ(unescaped, nlohmann::json::parse(text).dump());
    std::vector<std::string> keys;
    // ordered_json keeps the keys as they stood in the text; the plain type would sort them and
    // hide a wrong order.
    auto ordered = nlohmann::ordered_json::parse(text);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"aesthetics", "classification", "documentRegions", "faceQuality", "faces",
                                              "featurePrint", "isUtility", "pixelFormat", "preprocessingVersion",
                                              "saliency", "textRegions"}));
}

// Sizes 1, 2 and 3 give 4, 8 and 12 bytes, which leave 1, 2 and 0 bytes over after groups of
// three, so each padding occurs. 768 elements are 3072 bytes and 4096 characters.
TEST(AppleEncoding, FeaturePrintBytesAreBase64OfEveryElement) {
    for (std::size_t n : {1u, 2u, 3u, 768u}) {
        OVAppleSignals s;
        OVFeaturePrint print;
        print.elementType = "float32";
        print.elementCount = std::int64_t(n);
        print.revision = 2;
        // 37 is odd, so the wrapped products take all 256 byte values within 256 steps; the 768
        // element case gets that far.
        for (std::size_t i = 0; i < 4 * n; ++i) print.bytes.push_back(std::uint8_t(i * 37));
        s.featurePrint = OVEvidence<OVFeaturePrint>::available(2, print);
        auto value = nlohmann::json::parse(*OVAppleEncoding::json(s));
        std::string b64 = value["featurePrint"]["value"]["bytes"];
        EXPECT_EQ(b64.size(), 4 * ((4 * n + 2) / 3));
        EXPECT_EQ(value["featurePrint"]["value"]["elementCount"], n);
        auto read = ov_core::photo::base64_bytes::decode(b64);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, print.bytes);
    }
}

// Writes with this encoder and reads with the engine's deserializer, so a key that the two sides
// spell differently fails here.
TEST(AppleEncoding, EveryRecordReadsBackThroughTheEngine) {
    auto s = sample_signals();
    auto text = OVAppleEncoding::json(s);
    ASSERT_TRUE(text);
    auto read = ov_core::photo::PhotoSignals::deserialize(nlohmann::json::parse(*text));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->preprocessing_version, 1u);
    EXPECT_EQ(read->pixel_format, "rgba8_srgb_premultiplied");
    ASSERT_TRUE(read->feature_print && read->feature_print->value);
    EXPECT_EQ(read->feature_print->value->bytes, s.featurePrint.value->bytes);
    EXPECT_EQ(read->feature_print->value->revision, 2u);
    EXPECT_EQ(read->feature_print->revision, 2u);
    const auto& face = read->faces->value->front();
    const auto& written = s.faces.value->front();
    EXPECT_EQ(face.bounds.x, written.bounds.x);
    // The text need only name the same float, so the value read is narrowed before the comparison.
    EXPECT_EQ(float(face.confidence), written.confidence);
    EXPECT_EQ(float(*face.capture_quality), *written.captureQuality);
    EXPECT_EQ(face.yaw, written.yaw);
    EXPECT_FALSE(face.roll);
    ASSERT_TRUE(face.left_eye);
    EXPECT_EQ(face.left_eye->at(1).x, 1.0 / 3);  // a real64 keeps every bit
    ASSERT_TRUE(face.right_eye);
    EXPECT_TRUE(face.right_eye->empty());
    EXPECT_FALSE(face.left_pupil);
    EXPECT_FALSE(read->face_quality->value->front().capture_quality);
    EXPECT_EQ(read->text_regions->status, ov_core::photo::EvidenceStatus::unavailable);
    EXPECT_EQ(read->text_regions->error, s.textRegions.error);
    EXPECT_FALSE(read->text_regions->value);
    EXPECT_TRUE(read->document_regions->usable());
    EXPECT_EQ(read->classification->value->at(1).identifier, "tab\there");
    EXPECT_EQ(float(read->classification->value->at(1).confidence), 1e-7f);
    EXPECT_EQ(float(read->classification->value->at(0).confidence), 0.1f);
    EXPECT_EQ(read->saliency->value->front().width, 1e-300);
    EXPECT_EQ(read->is_utility->value, false);
    EXPECT_EQ(float(*read->aesthetics->value), 0.1f);
}

// JSON has no spelling for NaN or infinity, so one such value voids the whole text rather than
// turning into null.
TEST(AppleEncoding, NonFiniteRealsYieldNoText) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each entry spoils one real, some of them nested in faces or optional point lists, where a
    // check of top-level values alone would miss them.
    std::vector<std::function<void(OVAppleSignals&)>> breakers = {
        [&](OVAppleSignals& s) { s.faces.value->front().confidence = nan; },
        [&](OVAppleSignals& s) { s.faces.value->front().leftEye->front().y = double(inf); },
        [&](OVAppleSignals& s) { s.classification.value->front().confidence = nan; },
        [&](OVAppleSignals& s) { s.aesthetics.value = -inf; },
        [&](OVAppleSignals& s) { s.saliency.value->front().height = double(nan); },
        [&](OVAppleSignals& s) { s.faces.value->front().yaw = double(nan); },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        auto s = sample_signals();
        breakers[i](s);
        EXPECT_FALSE(OVAppleEncoding::json(s)) << i;
    }
}
