#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_core/photo_signals.hpp"
#include "photo_fixtures.hpp"

namespace {

using namespace ov_core::photo;
using photo_fixtures::encode_base64;
using photo_fixtures::parse;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- base64 ---------------------------------------------------------------

TEST(Base64Bytes, StrictStandardAlphabetWithCanonicalPadding) {
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;  // nullopt: refused
        const char* needle = "";
    };
    const std::vector<Case> cases = {
        {"", Bytes{}},
        {"QQ==", bytes_of("A")},
        {"QUI=", bytes_of("AB")},
        {"QUJD", bytes_of("ABC")},
        {"QUJDRA==", bytes_of("ABCD")},
        {"QUJDREU=", bytes_of("ABCDE")},
        {"QUJDREVG", bytes_of("ABCDEF")},
        {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
        {"QR==", std::nullopt, "invalid last base64 symbol"},  // leftover bits
        {"QUJ=", std::nullopt, "invalid last base64 symbol"},
        {"QQ", std::nullopt, "invalid base64 length 2"},  // padding missing
        {"QUI", std::nullopt, "invalid base64 length 3"},
        {"QUJDRA", std::nullopt, "invalid base64 length 6"},
        {"QUJDR", std::nullopt, "invalid base64 length 5"},
        {"Q===", std::nullopt, "invalid base64 padding at offset 1"},
        {"====", std::nullopt, "invalid base64 padding at offset 0"},
        {"QQ=A", std::nullopt, "invalid base64 padding at offset 2"},  // '=' inside
        {"QQ==QUJD", std::nullopt, "invalid base64 padding at offset 2"},
        {"QU\nJ", std::nullopt, "symbol 10 at offset 2"},  // line break
        {"QUJD\r\nQQ==", std::nullopt, "invalid base64 length"},
        {" QUJ", std::nullopt, "symbol 32 at offset 0"},  // leading space
        {"QUJ ", std::nullopt, "symbol 32 at offset 3"},  // trailing space
        {"QUJD QQ==", std::nullopt, "invalid base64 length"},
        {"-_-_", std::nullopt, "symbol 45 at offset 0"},  // URL-safe alphabet
        {"QUJ_", std::nullopt, "symbol 95 at offset 3"},
        {"QU-=", std::nullopt, "symbol 45 at offset 2"},
        {"QUJD\xC3\xA9Q=", std::nullopt, "symbol 195 at offset 4"},
    };
    for (const auto& c : cases) {
        auto got = base64_bytes::decode(c.text);
        if (c.bytes) {
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_NE(got.error().find(c.needle), std::string::npos) << c.text << ": " << got.error();
        }
    }
}

TEST(Base64Bytes, EveryByteValueAndTailLengthRoundTrips) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t len : {255u, 256u, 257u - 3u}) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
        auto got = base64_bytes::decode(encode_base64(part));
        ASSERT_TRUE(got.has_value()) << len << ": " << got.error();
        EXPECT_EQ(*got, part);
    }
}

TEST(Base64Bytes, DeserializeTakesOnlyAString) {
    EXPECT_EQ(base64_bytes::deserialize(nlohmann::json("QQ==")).value(), bytes_of("A"));
    for (const char* text : {"null", "65", "[\"QQ==\"]", "{\"bytes\":\"QQ==\"}"})
        EXPECT_FALSE(base64_bytes::deserialize(parse(text)).has_value()) << text;
}

// ---- payloads -------------------------------------------------------------

struct ReadCase {
    std::string json;
    bool reads;
};

template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        auto got = T::deserialize(parse(c.json));
        EXPECT_EQ(got.has_value(), c.reads) << c.json << (got ? "" : ": " + got.error());
    }
}

std::string feature_print_with(const std::string& count, const std::string& revision,
                               const std::string& type = R"("float32")") {
    return R"({"bytes":"AAAAAA==","elementType":)" + type + R"(,"elementCount":)" + count + R"(,"revision":)" +
           revision + "}";
}

TEST(FeaturePrintJson, UnsignedFieldsTakeOnlyIntegersInRange) {
    expect_reads<FeaturePrint>({
        {feature_print_with("0", "1"), true},
        {feature_print_with("18446744073709551615", "1"), true},
        {feature_print_with("4.0", "1"), false},
        {feature_print_with("4e0", "1"), false},
        {feature_print_with("-1", "1"), false},
        {feature_print_with("18446744073709551616", "1"), false},
        {feature_print_with("null", "1"), false},
        {feature_print_with("\"4\"", "1"), false},
        {feature_print_with("3", "4294967295"), true},
        {feature_print_with("3", "0"), true},
        {feature_print_with("3", "4294967296"), false},
        {feature_print_with("3", "2.0"), false},
        {feature_print_with("3", "-1"), false},
    });
    auto fp = FeaturePrint::deserialize(parse(feature_print_with("18446744073709551615", "4294967295")));
    ASSERT_TRUE(fp.has_value()) << fp.error();
    EXPECT_EQ(fp->element_count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(fp->revision, 4294967295u);
    EXPECT_EQ(fp->bytes, Bytes(4, 0));
}

TEST(FeaturePrintJson, ElementTypeIsAWordOrAOneKeyObjectWithNull) {
    struct Case {
        const char* json;
        std::optional<FeatureElementType> type;
    };
    const std::vector<Case> cases = {
        {R"("float32")", FeatureElementType::float32},
        {R"("float64")", FeatureElementType::float64},
        {R"({"float64":null})", FeatureElementType::float64},
        {R"({"float32":null})", FeatureElementType::float32},
        {R"("Float32")", std::nullopt},
        {R"("float16")", std::nullopt},
        {R"({"float64":1})", std::nullopt},
        {R"({"float64":{}})", std::nullopt},
        {R"({"float32":null,"float64":null})", std::nullopt},
        {R"({"Float64":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(0)", std::nullopt},
        {R"(["float32"])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = FeatureElementType::deserialize(parse(c.json));
        if (c.type) {
            ASSERT_TRUE(t.has_value()) << c.json << ": " << t.error();
            EXPECT_EQ(*t, *c.type) << c.json;
        } else {
            EXPECT_FALSE(t.has_value()) << c.json;
        }
        // the same word inside a print
        auto fp = FeaturePrint::deserialize(parse(feature_print_with("1", "1", c.json)));
        EXPECT_EQ(fp.has_value(), c.type.has_value()) << c.json;
    }
    auto bad = FeatureElementType::deserialize(parse(R"("Float32")"));
    EXPECT_NE(bad.error().find("unknown variant `Float32`"), std::string::npos) << bad.error();
}

TEST(FeaturePrintJson, BytesAreStrictBase64AndUncheckedAgainstTheCount) {
    auto with_bytes = [](const std::string& b) {
        return R"({"bytes":)" + b + R"(,"elementType":"float32","elementCount":3,"revision":1})";
    };
    expect_reads<FeaturePrint>({
        {with_bytes(R"("")"), true},
        {with_bytes(R"("AAAAAAAAAAAAAAAA")"), true},  // 12 bytes, or any other count
        {with_bytes(R"("AAAAAA==")"), true},
        {with_bytes(R"("AAAAAA")"), false},
        {with_bytes(R"("AAAA\nAAAA")"), false},
        {with_bytes(R"([0,0,0,0])"), false},
        {with_bytes("null"), false},
    });
    // array form, in declared order
    auto fp = FeaturePrint::deserialize(parse(R"(["AAAAAA==",{"float64":null},1,7])"));
    ASSERT_TRUE(fp.has_value()) << fp.error();
    EXPECT_EQ(fp->element_type, FeatureElementType::float64);
    EXPECT_EQ(fp->revision, 7u);
    EXPECT_FALSE(FeaturePrint::deserialize(parse(R"(["AAAAAA==","float64",1])")).has_value());
    EXPECT_FALSE(FeaturePrint::deserialize(parse(R"({"bytes":"","elementType":"float32","elementCount":0})")).has_value());
}

TEST(PayloadJson, RectsPointsLabelsAndExposures) {
    expect_reads<Rect>({
        {R"({"x":1,"y":-2,"width":-0.5,"height":3e2})", true},
        {R"([0.1,0.2,0.3,0.4])", true},
        {R"([0.1,0.2,0.3])", false},
        {R"([0.1,0.2,0.3,0.4,0.5])", false},
        {R"({"x":"0.5","y":0,"width":1,"height":1})", false},
        {R"({"x":0,"y":0,"width":1})", false},
        {R"({"x":null,"y":0,"width":1,"height":1})", false},
        {R"({"x":true,"y":0,"width":1,"height":1})", false},
        {R"(null)", false},
        {R"("rect")", false},
    });
    auto r = Rect::deserialize(parse(R"({"x":1,"y":-2,"width":-0.5,"height":3e2})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Rect{1.0, -2.0, -0.5, 300.0}));
    auto a = Rect::deserialize(parse(R"([0.1,0.2,0.3,0.4])"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, (Rect{0.1, 0.2, 0.3, 0.4}));

    expect_reads<Point>({{R"({"x":1,"y":2})", true}, {R"([1,2])", true}, {R"([1])", false}, {R"({"x":1})", false}});
    expect_reads<ClassificationLabel>({
        {R"({"identifier":"","confidence":1.5})", true},
        {R"(["beach",0.5])", true},
        {R"({"identifier":3,"confidence":0.5})", false},
        {R"({"confidence":0.5})", false},
        {R"({"identifier":"x","confidence":null})", false},
    });
    expect_reads<Exposure>({
        {R"({"mean":0.5,"darkFraction":0,"brightFraction":1})", true},
        {R"([0.5,0,1])", true},
        {R"([0.5,0])", false},
        {R"({"mean":0.5,"darkFraction":0})", false},
    });
}

TEST(FaceEvidenceJson, RequiredOptionalAndLandmarkLists) {
    const std::string bounds = R"("bounds":{"x":0,"y":0,"width":1,"height":1})";
    auto face = [&](const std::string& rest) { return "{" + bounds + R"(,"confidence":0.9)" + rest + "}"; };
    expect_reads<FaceEvidence>({
        {face(""), true},
        {face(R"(,"captureQuality":null)"), true},
        {face(R"(,"leftEye":[])"), true},
        {face(R"(,"leftEye":null)"), true},
        {face(R"(,"leftEye":[{"x":0,"y":0},null])"), false},
        {face(R"(,"leftEye":[{"x":0,"y":0},3])"), false},
        {face(R"(,"leftEye":{"x":0,"y":0})"), false},
        {face(R"(,"yaw":"0.1")"), false},
        {"{" + bounds + R"(,"confidence":null})", false},
        {"{" + bounds + "}", false},
        {R"({"confidence":0.9})", false},
        {R"({"bounds":null,"confidence":0.9})", false},
    });

    auto bare = FaceEvidence::deserialize(parse(face("")));
    ASSERT_TRUE(bare.has_value());
    FaceEvidence expected;
    expected.bounds = Rect{0, 0, 1, 1};
    expected.confidence = 0.9;
    EXPECT_EQ(*bare, expected);
    EXPECT_EQ(FaceEvidence::deserialize(parse(face(R"(,"captureQuality":null,"leftEye":null)"))).value(), *bare);
    auto empty_eye = FaceEvidence::deserialize(parse(face(R"(,"leftEye":[])")));
    ASSERT_TRUE(empty_eye.has_value());
    ASSERT_TRUE(empty_eye->left_eye.has_value());
    EXPECT_TRUE(empty_eye->left_eye->empty());
    EXPECT_NE(*empty_eye, *bare);

    // nine values in declared order, null where an optional field is absent
    auto nine = FaceEvidence::deserialize(parse(R"([[0,0,1,1],0.9,null,0.25,null,[],null,[[0.5,0.5]],null])"));
    ASSERT_TRUE(nine.has_value()) << nine.error();
    EXPECT_FALSE(nine->capture_quality.has_value());
    EXPECT_EQ(nine->yaw, 0.25);
    EXPECT_FALSE(nine->roll.has_value());
    EXPECT_EQ(nine->left_eye, std::vector<Point>{});
    EXPECT_FALSE(nine->right_eye.has_value());
    EXPECT_EQ(nine->left_pupil, (std::vector<Point>{{0.5, 0.5}}));
    EXPECT_FALSE(nine->right_pupil.has_value());
    EXPECT_FALSE(FaceEvidence::deserialize(parse(R"([[0,0,1,1],0.9,null,0.25,null,[],null,[]])")).has_value());
    EXPECT_FALSE(
        FaceEvidence::deserialize(parse(R"([[0,0,1,1],0.9,null,0.25,null,[],null,[],null,null])")).has_value());
}

}  // namespace
