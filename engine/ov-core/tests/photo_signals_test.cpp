/*
 * Pins down what the photo record readers accept and refuse, from strict base64 bytes up through
 * payloads, evidence envelopes, the whole signals record and the quality record that is also
 * written back as JSON. Rule tables pair an input with its expected verdict, many of them run
 * through expect_reads. Signals tests often take one full fixture record, change a spot in it
 * through with() and read it again. Two outcomes are kept apart throughout: a read that fails, and
 * a read that succeeds with a field left absent. The tests share no changing state, so they can
 * run in any order.
 */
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

// Copies the characters alone, with no terminator, so the result compares equal to decoded bytes
// of the same length.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- base64 ---------------------------------------------------------------

TEST(Base64Bytes, StrictStandardAlphabetWithCanonicalPadding) {
    // A row either gives the decoded bytes or leaves them out and names a fragment of the error,
    // so a refusal has to come from the expected rule and not from some other one.
    struct Case {
        const char* text;
        std::optional<Bytes> bytes;  // nullopt: refused
        const char* needle = "";
    };
    // Leftover bits: "QQ==" carries 010000 010000, whose first eight bits are 0x41 and whose last
    // four are zero. In "QR==" the second symbol is 010001, so a set bit would be lost and one
    // byte could be spelled in several ways. The rows also fix the order of checks: "QUJD\r\nQQ=="
    // has ten characters and fails on length before its line break is looked at, while "QU\nJ" has
    // four and gets as far as symbol 10. Symbol 195 shows that characters are reported as unsigned
    // values.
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
    // The input text is streamed into each message because the rows share the same assertions, and
    // without it a failure would not say which row broke.
    for (const auto& c : cases) {
        auto got = base64_bytes::decode(c.text);
        if (c.bytes) {
            // ASSERT rather than EXPECT, because the next line dereferences the result. The
            // streamed error() is evaluated only when the assertion fails, which is when an error
            // exists.
            ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
            EXPECT_EQ(*got, *c.bytes) << c.text;
        } else {
            // Must stop here if the decode succeeded, since the next line reads the error text.
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_NE(got.error().find(c.needle), std::string::npos) << c.text << ": " << got.error();
        }
    }
}

// The three lengths cover the three possible tails: 255 is a multiple of 3 and needs no padding,
// 256 leaves one byte and gets two '=' signs, and 254 leaves two bytes and gets one. The 256-byte
// run also carries each byte value from 0 to 255 once.
TEST(Base64Bytes, EveryByteValueAndTailLengthRoundTrips) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t len : {255u, 256u, 257u - 3u}) {
        // The cast to a signed type matches the iterator's difference type and avoids a sign
        // conversion. The lengths must not exceed 256, or the range would run past the end of the
        // source.
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
        auto got = base64_bytes::decode(encode_base64(part));
        ASSERT_TRUE(got.has_value()) << len << ": " << got.error();
        EXPECT_EQ(*got, part);
    }
}

// A number is not taken as a single byte, and a valid string wrapped in an array or object is not
// unwrapped.
TEST(Base64Bytes, DeserializeTakesOnlyAString) {
    EXPECT_EQ(base64_bytes::deserialize(nlohmann::json("QQ==")).value(), bytes_of("A"));
    for (const char* text : {"null", "65", "[\"QQ==\"]", "{\"bytes\":\"QQ==\"}"})
        EXPECT_FALSE(base64_bytes::deserialize(parse(text)).has_value()) << text;
}

// ---- payloads -------------------------------------------------------------

struct ReadCase {
    // Goes through parse() before the reader sees it, so it has to be well-formed JSON even in
    // rows that expect a refusal.
    std::string json;
    // False means the typed reader must refuse the value, not that the text fails to parse.
    bool reads;
};

// Checks the verdict alone, so tests that care about the resulting values read them separately.
// EXPECT lets the remaining rows run after a mismatch.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        auto got = T::deserialize(parse(c.json));
        // The error text is appended only when the read failed; a row that was wrongly accepted
        // has none to show.
        EXPECT_EQ(got.has_value(), c.reads) << c.json << (got ? "" : ": " + got.error());
    }
}

// The arguments are pasted in as raw JSON, so a caller can pass null, a quoted number or a value
// too large for any C++ integer. Strings must therefore bring their own quotes, as the default
// type does. The fixed bytes text decodes to four zero bytes.
std::string feature_print_with(const std::string& count, const std::string& revision,
                               const std::string& type = R"("float32")") {
    return R"({"bytes":"AAAAAA==","elementType":)" + type + R"(,"elementCount":)" + count + R"(,"revision":)" +
           revision + "}";
}

// The count is a 64-bit field and the revision a 32-bit one, and both ends of each range are
// tried: 2^64-1 reads and 2^64 does not, 2^32-1 reads and 2^32 does not. A number with a fraction
// or exponent is refused even when its value is whole, as with 4.0 and 4e0.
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
    // Both maxima together, to show that they arrive unclipped and that neither field passes
    // through a narrower or signed type.
    auto fp = FeaturePrint::deserialize(parse(feature_print_with("18446744073709551615", "4294967295")));
    ASSERT_TRUE(fp.has_value()) << fp.error();
    EXPECT_EQ(fp->element_count, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(fp->revision, 4294967295u);
    EXPECT_EQ(fp->bytes, Bytes(4, 0));
}

// Both spellings of a unit variant are accepted: the bare word, or an object whose single key is
// the word and whose value is null. Case matters, and two keys are refused even if each would be
// valid alone.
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
        // With a count of 1, float64 would need eight bytes where the print holds four. Reading
        // does not compare the two, so the verdict here depends on the element type alone.
        EXPECT_EQ(fp.has_value(), c.type.has_value()) << c.json;
    }
    // The message must quote the word as it was submitted, capital letter included, so that a
    // caller can see what was wrong.
    auto bad = FeatureElementType::deserialize(parse(R"("Float32")"));
    EXPECT_NE(bad.error().find("unknown variant `Float32`"), std::string::npos) << bad.error();
}

// The count stays at 3 while the bytes vary. Three float32 values take 12 bytes, which one row
// supplies, yet 0 and 4 bytes read as well; the mismatch surfaces later, when elements() is
// called.
TEST(FeaturePrintJson, BytesAreStrictBase64AndUncheckedAgainstTheCount) {
    auto with_bytes = [](const std::string& b) {
        return R"({"bytes":)" + b + R"(,"elementType":"float32","elementCount":3,"revision":1})";
    };
    // In the row with \n the raw string hands JSON an escape, so after parsing the base64 text
    // holds a real line break and is refused.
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
    // The positions are bytes, element type, count and revision. The object spelling of the type
    // works here too, and the distinct numbers 1 and 7 would expose a swap of the last two.
    ASSERT_TRUE(fp.has_value()) << fp.error();
    EXPECT_EQ(fp->element_type, FeatureElementType::float64);
    EXPECT_EQ(fp->revision, 7u);
    // Three positions leave the revision out, which is refused in the array form just as a missing
    // key is in the object form below. There is no default for it.
    EXPECT_FALSE(FeaturePrint::deserialize(parse(R"(["AAAAAA==","float64",1])")).has_value());
    EXPECT_FALSE(
        FeaturePrint::deserialize(parse(R"({"bytes":"","elementType":"float32","elementCount":0})")).has_value());
}

TEST(PayloadJson, RectsPointsLabelsAndExposures) {
    // The array form needs exactly four numbers, and the object form needs all four keys. Numeric
    // text, booleans and null are not converted to a number.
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
    // Integer and exponent spellings both become doubles, 3e2 giving 300.0. A negative width or
    // origin is kept as written, with no clamping or normalising, so code that uses a rectangle
    // cannot assume a positive size.
    auto r = Rect::deserialize(parse(R"({"x":1,"y":-2,"width":-0.5,"height":3e2})"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (Rect{1.0, -2.0, -0.5, 300.0}));
    auto a = Rect::deserialize(parse(R"([0.1,0.2,0.3,0.4])"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, (Rect{0.1, 0.2, 0.3, 0.4}));

    expect_reads<Point>({{R"({"x":1,"y":2})", true}, {R"([1,2])", true}, {R"([1])", false}, {R"({"x":1})", false}});
    // A confidence of 1.5 and an empty identifier both read: types are checked here, not ranges or
    // content.
    expect_reads<ClassificationLabel>({
        {R"({"identifier":"","confidence":1.5})", true},
        {R"(["beach",0.5])", true},
        {R"({"identifier":3,"confidence":0.5})", false},
        {R"({"confidence":0.5})", false},
        {R"({"identifier":"x","confidence":null})", false},
    });
    // The three numbers are all required, so an exposure is either complete or refused.
    expect_reads<Exposure>({
        {R"({"mean":0.5,"darkFraction":0,"brightFraction":1})", true},
        {R"([0.5,0,1])", true},
        {R"([0.5,0])", false},
        {R"({"mean":0.5,"darkFraction":0})", false},
    });
}

// Bounds and confidence are mandatory. The others may be absent or null, but when present they
// must have the right type, and one bad landmark point refuses the whole face instead of being
// dropped from its list.
TEST(FaceEvidenceJson, RequiredOptionalAndLandmarkLists) {
    const std::string bounds = R"("bounds":{"x":0,"y":0,"width":1,"height":1})";
    // The extra text is appended inside the object, so it has to be empty or start with a comma.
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

    // a null landmark point fails the face and with it its envelope
    auto faces = [&](const std::string& f) {
        return VisionEvidence<std::vector<FaceEvidence>>::deserialize(
            parse(R"({"provider":"p","status":"available","value":[)" + f + "]}"));
    };
    EXPECT_TRUE(faces(face(R"(,"rightPupil":[[0,0]])")).has_value());
    EXPECT_FALSE(faces(face(R"(,"rightPupil":[[0,0],null])")).has_value());

    // A face with the two required fields serves as the baseline that the null and empty-list
    // variants are compared with.
    auto bare = FaceEvidence::deserialize(parse(face("")));
    ASSERT_TRUE(bare.has_value());
    FaceEvidence expected;
    expected.bounds = Rect{0, 0, 1, 1};
    expected.confidence = 0.9;
    EXPECT_EQ(*bare, expected);
    // An explicit null gives the same record as a missing key.
    EXPECT_EQ(FaceEvidence::deserialize(parse(face(R"(,"captureQuality":null,"leftEye":null)"))).value(), *bare);
    auto empty_eye = FaceEvidence::deserialize(parse(face(R"(,"leftEye":[])")));
    ASSERT_TRUE(empty_eye.has_value());
    ASSERT_TRUE(empty_eye->left_eye.has_value());
    EXPECT_TRUE(empty_eye->left_eye->empty());
    // An empty list is kept as a present value, which differs from no list at all. Merging the two
    // would lose the difference between no points reported and nothing said.
    EXPECT_NE(*empty_eye, *bare);

    // nine values in declared order, null where an optional field is absent
    auto nine = FaceEvidence::deserialize(parse(R"([[0,0,1,1],0.9,null,0.25,null,[],null,[[0.5,0.5]],null])"));
    // Position decides the field, so 0.25 in the fourth place must land in yaw, with its null
    // neighbours, capture quality and roll, still empty.
    ASSERT_TRUE(nine.has_value()) << nine.error();
    EXPECT_FALSE(nine->capture_quality.has_value());
    EXPECT_EQ(nine->yaw, 0.25);
    EXPECT_FALSE(nine->roll.has_value());
    // Comparing an optional with a plain vector is true only if the optional holds a value, so
    // this also proves that the list is present.
    EXPECT_EQ(nine->left_eye, std::vector<Point>{});
    EXPECT_FALSE(nine->right_eye.has_value());
    EXPECT_EQ(nine->left_pupil, (std::vector<Point>{{0.5, 0.5}}));
    EXPECT_FALSE(nine->right_pupil.has_value());
    // Eight positions here and ten below. A trailing optional field must be written as null and
    // cannot be left off, since the array form takes exactly nine.
    EXPECT_FALSE(FaceEvidence::deserialize(parse(R"([[0,0,1,1],0.9,null,0.25,null,[],null,[]])")).has_value());
    EXPECT_FALSE(
        FaceEvidence::deserialize(parse(R"([[0,0,1,1],0.9,null,0.25,null,[],null,[],null,null])")).has_value());
}

// ---- envelopes and signals ------------------------------------------------

TEST(PhotoSignalsJson, EmptyObjectIsVersionOneWithNothingElse) {
    // No key is required at the top level. The version falls back to 1 and the rest stays absent,
    // which equals a default-constructed record.
    auto s = PhotoSignals::deserialize(parse("{}"));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(*s, PhotoSignals{});
    EXPECT_EQ(s->preprocessing_version, 1u);
    EXPECT_FALSE(s->feature_print.has_value());
    EXPECT_FALSE(s->aesthetics.has_value());
    // The empty array fails although the empty object reads, because the positional form has no
    // defaults for missing places.
    for (const char* text : {"null", "[]", "1", "\"{}\"", "true"})
        EXPECT_FALSE(PhotoSignals::deserialize(parse(text)).has_value()) << text;
}

TEST(PhotoSignalsJson, FullRecordReadsEveryField) {
    auto s = PhotoSignals::deserialize(parse(photo_fixtures::full_signals_text()));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->preprocessing_version, 2u);
    EXPECT_EQ(s->pixel_format, "rgba8");
    // Both conditions must hold before the lines below reach through the envelope to its value.
    ASSERT_TRUE(s->feature_print && s->feature_print->usable());
    EXPECT_EQ(s->feature_print->revision, 2u);
    EXPECT_EQ(s->feature_print->value->element_count, 3u);
    // These numbers have exact binary forms, so the vectors can be compared without a tolerance.
    EXPECT_EQ(s->feature_print->value->elements().value(), (std::vector<double>{0.25, -1.5, 3.0}));
    ASSERT_TRUE(s->faces && s->faces->value);
    ASSERT_EQ(s->faces->value->size(), 1u);
    const FaceEvidence& f = s->faces->value->front();
    EXPECT_EQ(f.bounds, (Rect{0.1, 0.2, 0.3, 0.4}));
    EXPECT_EQ(f.roll, -0.2);
    EXPECT_EQ(f.left_eye->size(), 2u);
    // The right eye is present but empty, whereas the right pupil two lines down is absent. The
    // fixture holds both cases so that the difference is checked in a whole record too.
    EXPECT_EQ(f.right_eye, std::vector<Point>{});
    EXPECT_EQ(f.left_pupil, (std::vector<Point>{{0.15, 0.1}}));
    EXPECT_FALSE(f.right_pupil.has_value());
    ASSERT_TRUE(s->face_quality.has_value());
    // An envelope that produced nothing is still a successful read. Its status and error text are
    // kept, and usable() tells callers that there is no evidence in it.
    EXPECT_EQ(s->face_quality->status, EvidenceStatus::unavailable);
    EXPECT_EQ(s->face_quality->error, "no faces");
    EXPECT_FALSE(s->face_quality->usable());
    EXPECT_EQ(s->text_regions->value, (std::vector<Rect>{{0, 0, 1, 0.5}}));
    EXPECT_EQ(s->document_regions->status, EvidenceStatus::unsupported);
    EXPECT_EQ(s->classification->value->front().identifier, "document");
    EXPECT_EQ(s->is_utility->value, false);
    EXPECT_TRUE(s->is_utility->usable());
    EXPECT_EQ(s->aesthetics->status, EvidenceStatus::error);
    EXPECT_FALSE(s->aesthetics->usable());  // a value with another status is no evidence
}

// Sets `key` of the full record (or of one envelope in it) and reads the whole record.
std::optional<PhotoSignals> with(const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json v = parse(photo_fixtures::full_signals_text());
    change(v);
    auto s = PhotoSignals::deserialize(v);
    return s ? std::optional(*s) : std::nullopt;
}

// A single bad field anywhere, even deep inside one envelope, refuses the entire record; there is
// no partial result. The rows that do read mark the limits of the strictness, such as version 0,
// revision 0 and an envelope without a value.
TEST(PhotoSignalsJson, FieldRulesFailOrEmptyTheWholeRecord) {
    using J = nlohmann::json;
    struct Case {
        const char* name;
        std::function<void(J&)> change;
        bool reads;
    };
    // In the row with both revision names, the fixture's envelope already has "revision", and
    // adding "apiRevision" is refused even though the two numbers agree. A reader that simply let
    // one name win would fail that row.
    const std::vector<Case> cases = {
        {"version null", [](J& v) { v["preprocessingVersion"] = nullptr; }, false},
        {"version 1.0", [](J& v) { v["preprocessingVersion"] = 1.0; }, false},
        {"version -1", [](J& v) { v["preprocessingVersion"] = -1; }, false},
        {"version text", [](J& v) { v["preprocessingVersion"] = "1"; }, false},
        {"version 2^32", [](J& v) { v["preprocessingVersion"] = 4294967296ull; }, false},
        {"version 0", [](J& v) { v["preprocessingVersion"] = 0; }, true},
        {"status capital", [](J& v) { v["faces"]["status"] = "Available"; }, false},
        {"status other word", [](J& v) { v["saliency"]["status"] = "missing"; }, false},
        {"status null", [](J& v) { v["saliency"]["status"] = nullptr; }, false},
        {"status number", [](J& v) { v["saliency"]["status"] = 0; }, false},
        {"status one-key object",
         [](J& v) {
             // The nested braces build an object with one pair, {"available":null}, not an array.
             v["saliency"]["status"] = J{{"available", nullptr}};
         },
         true},
        {"status object with a value",
         [](J& v) {
             v["saliency"]["status"] = J{{"available", true}};
         },
         false},
        {"no provider", [](J& v) { v["classification"].erase("provider"); }, false},
        {"provider null", [](J& v) { v["classification"]["provider"] = nullptr; }, false},
        {"no status", [](J& v) { v["classification"].erase("status"); }, false},
        {"no value", [](J& v) { v["classification"].erase("value"); }, true},
        {"revision 0", [](J& v) { v["faces"]["revision"] = 0; }, true},
        {"revision 2^32", [](J& v) { v["faces"]["revision"] = 4294967296ull; }, false},
        {"revision negative", [](J& v) { v["faces"]["revision"] = -3; }, false},
        {"revision 2.0", [](J& v) { v["faces"]["revision"] = 2.0; }, false},
        {"revision and apiRevision", [](J& v) { v["faces"]["apiRevision"] = 3; }, false},
        {"isUtility 1", [](J& v) { v["isUtility"]["value"] = 1; }, false},
        {"isUtility text", [](J& v) { v["isUtility"]["value"] = "true"; }, false},
        {"aesthetics text", [](J& v) { v["aesthetics"]["value"] = "0.5"; }, false},
        {"error not text", [](J& v) { v["aesthetics"]["error"] = 3; }, false},
        {"null landmark point", [](J& v) { v["faces"]["value"][0]["leftEye"][1] = nullptr; }, false},
        {"face without bounds", [](J& v) { v["faces"]["value"][0].erase("bounds"); }, false},
        {"region list not a list",
         [](J& v) {
             // Builds the object {"x":0}, so the row tests an object standing where a list is
             // expected.
             v["textRegions"]["value"] = J{{"x", 0}};
         },
         false},
        {"null region", [](J& v) { v["textRegions"]["value"][0] = nullptr; }, false},
        {"bad print bytes", [](J& v) { v["featurePrint"]["value"]["bytes"] = "QR=="; }, false},
        {"envelope not a record", [](J& v) { v["saliency"] = "available"; }, false},
        {"pixelFormat number", [](J& v) { v["pixelFormat"] = 8; }, false},
    };
    for (const auto& c : cases) EXPECT_EQ(with(c.change).has_value(), c.reads) << c.name;
}

TEST(PhotoSignalsJson, NullEnvelopesAndApiRevision) {
    // The unchanged record, used below to show that each edit really had an effect.
    const auto full = with([](nlohmann::json&) {});
    ASSERT_TRUE(full.has_value());
    for (const char* key : {"pixelFormat", "featurePrint", "faces", "faceQuality", "textRegions", "documentRegions",
                            "saliency", "classification", "isUtility", "aesthetics"}) {
        // Equality with the erased form shows that null means absent. The inequality with the full
        // record guards the list of keys: a misspelled key would be skipped as unknown, the record
        // would not change, and the check would fail.
        const auto nulled = with([&](nlohmann::json& v) { v[key] = nullptr; });
        const auto erased = with([&](nlohmann::json& v) { v.erase(key); });
        ASSERT_TRUE(nulled.has_value()) << key;
        EXPECT_EQ(*nulled, *erased) << key;
        EXPECT_NE(*nulled, *full) << key;
    }
    // The old name has to be removed first, because an envelope with both names is refused.
    const auto api = with([](nlohmann::json& v) {
        v["faces"].erase("revision");
        v["faces"]["apiRevision"] = 3;
    });
    ASSERT_TRUE(api.has_value());
    EXPECT_EQ(*api, *full);  // read as "revision"

    // An integer is accepted where a real is expected and becomes 1.0, whereas the boolean field
    // refuses the same 1.
    const auto one = with([](nlohmann::json& v) { v["aesthetics"]["value"] = 1; });
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->aesthetics->value, 1.0);
}

// Adds an unknown member, of every kind of value, to every object at every depth.
void add_unknown_keys(nlohmann::json& v, int& n) {
    if (v.is_object()) {
        // Existing members are visited before the new one is added. That keeps the loop from
        // inserting into the object it is walking, and keeps the added values from being extended
        // themselves.
        for (auto& [k, member] : v.items()) add_unknown_keys(member, n);
        static const nlohmann::json kinds[] = {
            nullptr, nlohmann::json::object({{"status", "error"}}), nlohmann::json::array({1, nullptr}), "x", 2.5,
            true};
        // The counter is shared by the whole recursion, so the kinds rotate across objects: number
        // 0 gets null, number 1 an object, and number 6 null again. When the walk ends it equals
        // the number of objects extended.
        v["unknownKey"] = kinds[n++ % std::size(kinds)];
    } else if (v.is_array()) {
        // Array elements are searched for objects, but the array itself gets no extra entry, since
        // that would change its data or its exact length.
        for (auto& e : v) add_unknown_keys(e, n);
    }
}

TEST(PhotoSignalsJson, UnknownKeysAtAnyDepthChangeNothing) {
    nlohmann::json v = parse(photo_fixtures::full_signals_text());
    const auto plain = PhotoSignals::deserialize(v);
    ASSERT_TRUE(plain.has_value());
    int added = 0;
    add_unknown_keys(v, added);
    // Guards against a walk that stops early and would let the test pass with hardly anything
    // added. Seventeen additions also use each of the six kinds at least twice.
    EXPECT_GE(added, 17);  // every object of the record
    const auto extended = PhotoSignals::deserialize(v);
    ASSERT_TRUE(extended.has_value()) << extended.error();
    EXPECT_EQ(*extended, *plain);
}

// The earlier values have the wrong type and would be refused on their own. The record still
// reads, so the repeat is settled before types are checked and the losing value is never judged.
// This differs from "revision" beside "apiRevision", which are distinct keys and both reach the
// reader.
TEST(PhotoSignalsJson, RepeatedKeyInTheSubmittedTextKeepsTheLastValue) {
    auto s = PhotoSignals::deserialize(
        parse(R"({"preprocessingVersion":"bad","preprocessingVersion":3,)"
              R"("isUtility":{"provider":"a","status":"available","value":1,"value":true}})"));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->preprocessing_version, 3u);
    EXPECT_EQ(s->is_utility->value, true);
}

TEST(PhotoSignalsJson, ArrayFormsNeedTheirExactLength) {
    const std::string env4 = R"(["p",null,"available",true])";
    const std::string env5 = R"(["p",2,{"unsupported":null},null,"why"])";
    // Builds version 1 followed by n-1 nulls. The full length is 11: the version, the pixel format
    // and nine envelopes.
    auto signals = [](int n) {
        std::string a = "[1";
        for (int i = 1; i < n; ++i) a += ",null";
        return a + "]";
    };
    expect_reads<PhotoSignals>({{signals(11), true}, {signals(10), false}, {signals(12), false}});
    // Two leading values, seven nulls and two envelopes make up the 11 places, so the flag and the
    // score must land in the last two fields.
    auto positional = PhotoSignals::deserialize(
        parse("[7,\"bgra\",null,null,null,null,null,null,null," + env4 + "," + R"(["p",null,"available",0.5]])"));
    ASSERT_TRUE(positional.has_value()) << positional.error();
    EXPECT_EQ(positional->preprocessing_version, 7u);
    EXPECT_EQ(positional->pixel_format, "bgra");
    EXPECT_EQ(positional->is_utility->value, true);
    EXPECT_EQ(positional->aesthetics->value, 0.5);

    // Seven fields, all optional, yet each needs its place in the array; six or eight entries are
    // refused.
    expect_reads<PhotoQuality>({{R"([null,null,null,null,null,null,null])", true},
                                {R"([null,null,null,null,null,null])", false},
                                {R"([null,null,null,null,null,null,null,null])", false}});

    auto flag = [](const std::string& json) { return VisionEvidence<bool>::deserialize(parse(json)); };
    auto four = flag(env4);
    ASSERT_TRUE(four.has_value()) << four.error();
    // The first star unwraps the read result and the second the optional envelope inside it. An
    // envelope array may stop after the value, in which case the error text is absent.
    EXPECT_EQ(**four, (VisionEvidence<bool>{"p", std::nullopt, EvidenceStatus::available, true, std::nullopt}));
    auto five = flag(env5);
    ASSERT_TRUE(five.has_value()) << five.error();
    // The fifth place is the error text. The revision and the one-key object form of the status
    // are also read by position. Three or six entries, tried below, are refused.
    EXPECT_EQ(**five, (VisionEvidence<bool>{"p", 2u, EvidenceStatus::unsupported, std::nullopt, "why"}));
    EXPECT_FALSE(flag(R"(["p",null,"available"])").has_value());
    EXPECT_FALSE(flag(R"(["p",null,"available",true,null,1])").has_value());
}

// The reader returns an optional envelope, so null can be a successful read of nothing. Real and
// list envelopes behave that way, while boolean and feature print envelopes treat a bare null as a
// failure. Inside a signals record, null is accepted for all of them.
TEST(VisionEvidenceJson, NullOnItsOwnIsAbsentOnlyForListAndRealForms) {
    const auto null = nlohmann::json();
    EXPECT_FALSE(VisionEvidence<bool>::deserialize(null).has_value());
    EXPECT_FALSE(VisionEvidence<FeaturePrint>::deserialize(null).has_value());
    // read, as no envelope
    EXPECT_EQ(VisionEvidence<double>::deserialize(null).value(), std::nullopt);
    EXPECT_EQ(VisionEvidence<std::vector<Rect>>::deserialize(null).value(), std::nullopt);
    EXPECT_EQ(VisionEvidence<std::vector<FaceEvidence>>::deserialize(null).value(), std::nullopt);
    EXPECT_EQ(VisionEvidence<std::vector<ClassificationLabel>>::deserialize(null).value(), std::nullopt);
    // The alternative revision name also works when an envelope is read on its own.
    auto print = VisionEvidence<FeaturePrint>::deserialize(
        parse(R"({"provider":"apple_vision","apiRevision":1,"status":"available","value":)" +
              feature_print_with("1", "1") + "}"));
    ASSERT_TRUE(print.has_value()) << print.error();
    EXPECT_EQ((*print)->revision, 1u);
    EXPECT_TRUE((*print)->usable());
    auto empty =
        VisionEvidence<std::vector<Rect>>::deserialize(parse(R"({"provider":"p","status":"available","value":[]})"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE((*empty)->usable());  // ran and found nothing
}

// ---- quality --------------------------------------------------------------

TEST(PhotoQualityJson, WrittenAndReadBackIsTheSameRecord) {
    // One third has no finite decimal form and 1e-300 needs an exponent, so exact equality after
    // the round trip requires the writer to print enough digits to restore the same double.
    const PhotoQuality full{0.5, 1.0 / 3.0, 0.25, Exposure{0.5, 0.125, 0.0625}, Exposure{1e-300, 0, 1}, true, false};
    for (const PhotoQuality& q :
         {full, PhotoQuality{},
          PhotoQuality{std::nullopt, 2.0, std::nullopt, std::nullopt, Exposure{0, 0, 0}, std::nullopt, true}}) {
        auto text = q.serialize();
        ASSERT_TRUE(text.has_value()) << text.error();
        auto back = PhotoQuality::deserialize(parse(*text));
        ASSERT_TRUE(back.has_value()) << *text << ": " << back.error();
        EXPECT_EQ(*back, q) << *text;
    }
    // Absent fields are written as null instead of being left out, and in a fixed order. The
    // comparison is with the literal text, so renaming or reordering a field fails here even if
    // reading back still works.
    EXPECT_EQ(PhotoQuality{}.serialize().value(),
              R"({"sharpness":null,"subjectSharpness":null,"faceQuality":null,"exposure":null,)"
              R"("subjectExposure":null,"likelyBlink":null,"framingReview":null})");
}

// JSON has no spelling for NaN or infinity, so such values are written as null. An exposure with
// one of them is written as null as a whole, because the reader refuses a null inside an exposure
// and the text could not be read back otherwise.
TEST(PhotoQualityJson, NonFiniteValuesComeBackAbsent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const PhotoQuality q{nan, inf, -inf, Exposure{0.5, nan, 0}, Exposure{0.5, 0, inf}, false, true};
    auto text = q.serialize();
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, R"({"sharpness":null,"subjectSharpness":null,"faceQuality":null,"exposure":null,)"
                     R"("subjectExposure":null,"likelyBlink":false,"framingReview":true})");
    auto back = PhotoQuality::deserialize(parse(*text));
    ASSERT_TRUE(back.has_value()) << back.error();
    // Compared with a separately built record because the round trip is meant to lose these
    // values. The original would not do in any case, since NaN is not equal to itself.
    EXPECT_EQ(*back, (PhotoQuality{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, true}));
}

TEST(PhotoQualityJson, ReadRules) {
    // The whole record may be empty, unknown keys are skipped, and an exposure may be an object or
    // an array. Flags take real booleans only, and an exposure that is present must have its three
    // numbers.
    expect_reads<PhotoQuality>({
        {"{}", true},
        {R"({"sharpness":1,"exposure":{"mean":0.5,"darkFraction":0,"brightFraction":0},"other":[1]})", true},
        {R"({"exposure":[0.5,0,0],"subjectExposure":null})", true},
        {R"({"likelyBlink":"yes"})", false},
        {R"({"likelyBlink":1})", false},
        {R"({"exposure":{"mean":0.5,"darkFraction":null,"brightFraction":0}})", false},
        {R"({"faceQuality":{"provider":"p","status":"available"}})", false},  // a real here, not an envelope
        {R"(null)", false},
    });
}

TEST(PhotoErrorTexts, VariantNamesAndDisplayTexts) {
    // The display texts are compared word for word, so any rewording has to be made here as well.
    // name() gives the identifier of the variant instead.
    EXPECT_EQ(text(PhotoError::IncompatibleFeaturePrint), "feature revisions, element types or dimensions differ");
    EXPECT_EQ(text(PhotoError::InvalidFeaturePrint), "feature data has an invalid length or nonfinite element");
    EXPECT_EQ(text(PhotoError::InvalidPixels), "pixel data has an invalid size or layout");
    EXPECT_EQ(name(PhotoError::InvalidPixels), "InvalidPixels");
    EXPECT_EQ(name(PhotoError::IncompatibleFeaturePrint), "IncompatibleFeaturePrint");
}

// ---- limits ---------------------------------------------------------------

TEST(PhotoSignalsLimits, DeepOrHugeInputIsAReadFailureOrAValue) {
    // nested far past the cap under a key the record skips
    nlohmann::json v = nlohmann::json::object();
    // Points at the innermost value so far, which lets the loop build the nesting step by step
    // without recursion or copying the tree.
    nlohmann::json* at = &v["unknown"];
    for (int i = 0; i < 100000; ++i) {
        *at = nlohmann::json::array();
        // The null is a placeholder that gives the next round an element to replace with a deeper
        // array.
        at->push_back(nullptr);
        at = &at->back();
    }
    // The depth cap covers skipped values too: the key is unknown and would otherwise be ignored,
    // but the record must still fail with an error that mentions the depth.
    auto s = PhotoSignals::deserialize(v);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().find("deeper"), std::string::npos) << s.error();

    // a print of many megabytes reads; its mismatched count is found when taken
    const std::string big(16u << 20, 'A');
    // The text is 16 * 2^20 characters, a multiple of four that needs no padding. Each four
    // characters give three bytes, hence 12 * 2^20 decoded bytes below.
    auto fp = FeaturePrint::deserialize(
        nlohmann::json{{"bytes", big}, {"elementType", "float32"}, {"elementCount", 3}, {"revision", 1}});
    ASSERT_TRUE(fp.has_value()) << fp.error();
    EXPECT_EQ(fp->bytes.size(), 12u << 20);
    // Three float32 elements need 12 bytes, far fewer than are held. The error appears only now
    // because reading leaves the count unchecked, so callers must handle a failure from elements()
    // even on a print that read well.
    EXPECT_EQ(fp->elements().error(), PhotoError::InvalidFeaturePrint);
}

}  // namespace
