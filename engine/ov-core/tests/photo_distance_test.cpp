/*
 * Pins down the byte, feature print and evidence distances with exact floating-point expectations.
 * The checks build upwards: a print is first decoded into doubles, then two prints are measured
 * against each other, then two evidence envelopes that hold prints. A refused print or pair of
 * prints carries an error code, while the evidence distance just reports that there is no value.
 * Most refusal cases start from a well-formed fixture and spoil one property, so a failure points
 * at the rule that broke.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "ov_core/photo_distance.hpp"
#include "photo_fixtures.hpp"

namespace {

using namespace ov_core::photo;
using photo_fixtures::element_bytes;
using photo_fixtures::print32;
using photo_fixtures::print64;
using Bytes = std::vector<std::uint8_t>;

// The result is the mean absolute byte difference divided by 255, which puts it between 0 and 1.
// EXPECT_EQ compares doubles exactly, so the expected values keep the two divisions separate and
// in this order; folding them into one could change the last bit.
TEST(AppearanceDistance, MeanAbsoluteByteDifferenceOnlyForFullSignatures) {
    const Bytes zeros(192, 0), full(192, 255);
    Bytes one_off = zeros;
    // One byte at full difference contributes 255 to the sum, so the mean is 255 / 192 before
    // scaling.
    one_off[100] = 255;
    Bytes mixed(192);
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i);

    EXPECT_EQ(appearance_distance(zeros, zeros), 0.0);
    EXPECT_EQ(appearance_distance(mixed, mixed), 0.0);
    EXPECT_EQ(appearance_distance(zeros, full), 1.0);
    EXPECT_EQ(appearance_distance(full, zeros), 1.0);
    EXPECT_EQ(appearance_distance(zeros, one_off), 255.0 / 192.0 / 255.0);
    EXPECT_EQ(appearance_distance(one_off, zeros), 255.0 / 192.0 / 255.0);
    // sum of i over 0..191 against zeros
    EXPECT_EQ(appearance_distance(mixed, zeros), 18336.0 / 192.0 / 255.0);

    // The empty signature and the lengths one below and one above 192 give no value. Comparing odd
    // with itself shows that equal lengths are not enough.
    for (std::size_t n : {0u, 191u, 193u}) {
        const Bytes odd(n, 7);
        EXPECT_FALSE(appearance_distance(odd, zeros).has_value()) << n;
        EXPECT_FALSE(appearance_distance(zeros, odd).has_value()) << n;
        EXPECT_FALSE(appearance_distance(odd, odd).has_value()) << n;
    }
}

// Decoding needs a non-zero count, a byte length of exactly count times element size, and finite
// elements. Anything else is refused with InvalidFeaturePrint.
TEST(FeaturePrintElements, LengthCountAndFiniteness) {
    const auto three = print32({1.5f, -2.0f, 0.1f});
    auto e = three.elements();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, (std::vector<double>{1.5, -2.0, static_cast<double>(0.1f)}));  // widened exactly

    struct Case {
        const char* name;
        FeaturePrint print;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Takes the print by value, so three keeps its 12 bytes for the other cases.
    auto resized = [](FeaturePrint p, std::size_t n) {
        p.bytes.resize(n);
        return p;
    };
    // Changes the declared count and leaves the bytes alone, which lets a huge count be tested
    // without allocating anything.
    auto counted = [](FeaturePrint p, std::uint64_t n) {
        p.element_count = n;
        return p;
    };
    // The wrapping counts are chosen so that a plain 64-bit product would agree with the bytes
    // present: 2^62 * 4 wraps to 0 and matches an empty print, and (2^62 + 1) * 4 wraps to 4 and
    // matches one float. The float64 cases do the same with 2^61 * 8. A length check that
    // multiplies without guarding against overflow would accept them.
    const std::vector<Case> invalid = {
        {"11 bytes for 3", resized(three, 11)},
        {"16 bytes for 3", resized(three, 16)},
        {"count 0, no bytes", FeaturePrint{{}, FeatureElementType::float32, 0, 1}},
        {"float64 NaN", print64({0.0, nan})},
        {"float64 infinity", print64({-inf, 1.0})},
        {"float32 NaN", print32({std::numeric_limits<float>::quiet_NaN()})},
        {"float32 infinity", print32({1.0f, std::numeric_limits<float>::infinity()})},
        {"float32 bytes read as float64", FeaturePrint{three.bytes, FeatureElementType::float64, 3, 1}},
        // byte sizes that wrap past 64 bits must not pass as a small size
        {"float32 count 2^62", counted(print32({}), std::uint64_t{1} << 62)},
        {"float64 count 2^61", counted(print64({}), std::uint64_t{1} << 61)},
        {"float32 count 2^62 + 1, 4 bytes", counted(print32({1}), (std::uint64_t{1} << 62) + 1)},
        {"float64 count 2^61 + 1, 8 bytes", counted(print64({1}), (std::uint64_t{1} << 61) + 1)},
        {"count max", counted(print32({}), std::numeric_limits<std::uint64_t>::max())},
    };
    for (const auto& c : invalid) {
        auto got = c.print.elements();
        // Stops the test here when a print is accepted, because error() may not be read from a
        // result that holds a value.
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), PhotoError::InvalidFeaturePrint) << c.name;
    }

    // Subnormals and negative zero are finite, so the finiteness check must let them through.
    const double subnormal = std::numeric_limits<double>::denorm_min();
    EXPECT_EQ(print64({subnormal, -0.0}).elements().value(), (std::vector<double>{subnormal, -0.0}));
    EXPECT_EQ(print32({std::numeric_limits<float>::denorm_min()}).elements().value(),
              std::vector<double>{std::numeric_limits<float>::denorm_min()});
}

// Two prints are comparable when revision, element type and declared count agree; otherwise the
// error is IncompatibleFeaturePrint. Trouble found in the elements or in the sum gives
// InvalidFeaturePrint instead.
TEST(FeaturePrintDistance, EuclideanOrTheRightRefusal) {
    EXPECT_EQ(feature_print_distance(print32({0, 0}), print32({3, 4})).value(), 5.0);
    EXPECT_EQ(feature_print_distance(print64({0, 0}), print64({3, 4})).value(), 5.0);
    EXPECT_EQ(feature_print_distance(print64({3, 4}), print64({0, 0})).value(), 5.0);
    // These values are not whole numbers, yet the distance of a print to itself must be exactly 0.
    const auto p = print32({0.5f, -7.25f, 1e-3f});
    EXPECT_EQ(feature_print_distance(p, p).value(), 0.0);

    struct Case {
        const char* name;
        FeaturePrint a, b;
        PhotoError error;
    };
    // Seven bytes remain while the count still says two floats, which need eight.
    FeaturePrint short_bytes = print32({0, 0});
    short_bytes.bytes.pop_back();
    // The self-comparisons with NaN and infinity forbid a shortcut that returns 0 for identical
    // bytes. In the overflow case both elements are finite, but the difference of 2e200 squares to
    // 4e400, beyond the range of a double, so the sum becomes infinite and is refused.
    const std::vector<Case> refused = {
        {"revisions 1 and 2", print32({0, 0}, 1), print32({0, 0}, 2), PhotoError::IncompatibleFeaturePrint},
        {"float32 against float64", print32({0, 0}), print64({0, 0}), PhotoError::IncompatibleFeaturePrint},
        {"counts 2 and 3", print32({0, 0}), print32({0, 0, 0}), PhotoError::IncompatibleFeaturePrint},
        // equal declared counts pass the first check whatever the bytes
        {"bytes short of the count", print32({0, 0}), short_bytes, PhotoError::InvalidFeaturePrint},
        {"non-finite in the second", print64({0, 0}), print64({0, std::numeric_limits<double>::infinity()}),
         PhotoError::InvalidFeaturePrint},
        {"NaN against itself", print64({std::nan("")}), print64({std::nan("")}), PhotoError::InvalidFeaturePrint},
        {"infinity against itself", print64({HUGE_VAL}), print64({HUGE_VAL}), PhotoError::InvalidFeaturePrint},
        {"sum overflows", print64({1e200, 0}), print64({-1e200, 0}), PhotoError::InvalidFeaturePrint},
        {"count 0 both", FeaturePrint{{}, FeatureElementType::float64, 0, 1},
         FeaturePrint{{}, FeatureElementType::float64, 0, 1}, PhotoError::InvalidFeaturePrint},
    };
    for (const auto& c : refused) {
        auto got = feature_print_distance(c.a, c.b);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

// The distance reads the bytes directly; it must agree bit for bit with the
// definition over the two element lists, summed in index order.
TEST(FeaturePrintDistance, AgreesExactlyWithTheElementLists) {
    // The fixed seed repeats the same engine sequence on each run, so a failing round number can
    // be reproduced with the same standard library.
    std::mt19937_64 rng(20261215);
    std::normal_distribution<double> normal(0.0, 3.0);
    for (int round = 0; round < 200; ++round) {
        // Odd rounds use float64 and even rounds float32, so both readers get 100 rounds.
        const bool wide = round % 2;
        // Gives 1 to 300 elements. Zero must stay out, because a print with count 0 is refused and
        // value() would then fail.
        const std::size_t n = 1 + rng() % 300;
        FeaturePrint a{{}, wide ? FeatureElementType::float64 : FeatureElementType::float32, n, 2};
        // Copied while the byte list is still empty, so b shares type, count and revision with a
        // but receives its own random elements below.
        FeaturePrint b = a;
        for (FeaturePrint* p : {&a, &b}) {
            for (std::size_t i = 0; i < n; ++i) {
                const double v = normal(rng);
                // For float32 the value is rounded to float before it is stored. The expected sum
                // is therefore built from the decoded elements and not from v.
                const auto bytes = wide ? element_bytes<double>({v}) : element_bytes<float>({static_cast<float>(v)});
                p->bytes.insert(p->bytes.end(), bytes.begin(), bytes.end());
            }
        }
        const auto ea = a.elements().value(), eb = b.elements().value();
        double sum = 0;
        // Floating-point addition depends on order, so a vectorised or reordered sum in the
        // distance could differ in the last bits and fail the exact comparison.
        for (std::size_t i = 0; i < n; ++i) sum += (ea[i] - eb[i]) * (ea[i] - eb[i]);
        EXPECT_EQ(feature_print_distance(a, b).value(), std::sqrt(sum)) << round;
    }
}

// Wraps a print in evidence that is comparable by default. The envelope revision given here is
// separate from the revision inside the print, which the fixtures set to 1 unless told otherwise.
VisionEvidence<FeaturePrint> envelope(FeaturePrint p, std::optional<std::uint32_t> revision = 2,
                                      EvidenceStatus status = EvidenceStatus::available,
                                      const char* provider = "apple_vision") {
    return {provider, revision, status, std::move(p), std::nullopt};
}

// A pair is measured when provider, envelope revision and print are compatible and both sides are
// available with a value. The errors of the lower level collapse into an empty result.
TEST(EvidenceFeatureDistance, NoValueWheneverThePhotosCannotBeCompared) {
    const auto a = envelope(print32({0, 0}));
    const auto b = envelope(print32({3, 4}));
    EXPECT_EQ(evidence_feature_distance(a, b), 5.0);
    EXPECT_EQ(evidence_feature_distance(a, a), 0.0);
    EXPECT_EQ(
        evidence_feature_distance(envelope(print32({0, 0}), std::nullopt), envelope(print32({3, 4}), std::nullopt)),
        5.0);  // two absent revisions are equal

    // The status stays available, so the missing value alone has to cause the refusal.
    auto no_value = a;
    no_value.value.reset();
    struct Case {
        const char* name;
        VisionEvidence<FeaturePrint> x, y;
    };
    // Three cases keep a valid value under a status other than available, so the status must be
    // checked as well as the value. In the 768 against 2048 case both prints are well formed and
    // all zero; the differing counts are what rules them out.
    const std::vector<Case> none = {
        {"other provider", a, envelope(print32({3, 4}), 2, EvidenceStatus::available, "other")},
        {"revisions 2 and none", a, envelope(print32({3, 4}), std::nullopt)},
        {"revisions 2 and 3", a, envelope(print32({3, 4}), 3)},
        {"unavailable with a value", a, envelope(print32({3, 4}), 2, EvidenceStatus::unavailable)},
        {"unsupported with a value", envelope(print32({3, 4}), 2, EvidenceStatus::unsupported), a},
        {"error with a value", envelope(print32({3, 4}), 2, EvidenceStatus::error), a},
        {"no value", no_value, b},
        {"no value second", b, no_value},
        {"print revisions differ", a, envelope(print32({3, 4}, 9))},
        {"float32 against float64", a, envelope(print64({3, 4}))},
        {"768 against 2048", envelope(FeaturePrint{Bytes(768 * 4), FeatureElementType::float32, 768, 1}),
         envelope(FeaturePrint{Bytes(2048 * 4), FeatureElementType::float32, 2048, 1})},
        {"malformed print", a, envelope(FeaturePrint{Bytes(7), FeatureElementType::float32, 2, 1})},
        {"sum overflows", envelope(print64({1e200})), envelope(print64({-1e200}))},
    };
    for (const auto& c : none) {
        // Both argument orders are tried, so a check applied to just one side would show up.
        EXPECT_FALSE(evidence_feature_distance(c.x, c.y).has_value()) << c.name;
        EXPECT_FALSE(evidence_feature_distance(c.y, c.x).has_value()) << c.name;
    }
}

}  // namespace
