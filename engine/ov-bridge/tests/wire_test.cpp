/*
 * Checks the wire codec for single values: texts, lists, optionals, bools, integers, doubles and
 * enums. Literal byte buffers go through encoded() and decoded() in both directions, and a table
 * of malformed buffers goes through fault_of(), which turns a failed decode into its text.
 * Together they fix the format: little-endian numbers, four-byte counts and enum positions, one
 * byte for a bool or a presence mark, and a read that must end exactly at the data length.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ov_bridge/api/types.hpp"
#include "wire_support.hpp"

namespace ov_bridge::testing {
namespace {

using api::Strings;
using api::dto::CleanupState;
using api::dto::FindingAction;
using api::dto::FindingTier;
using api::dto::ToolOutcome;

TEST(WireCodec, WorkedExamples) {
    EXPECT_EQ(encoded(std::string("abc")), (Bytes{3, 0, 0, 0, 0x61, 0x62, 0x63}));
    EXPECT_EQ(encoded(std::string()), (Bytes{0, 0, 0, 0}));
    // The list count comes first, then each text with a count of its own: 4 + (4 + 1) + 4 = 13
    // bytes. The empty text still takes four.
    EXPECT_EQ(encoded(Strings{"a", ""}), (Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0}));
    EXPECT_EQ(encoded(std::optional<std::uint64_t>()), (Bytes{0}));
    EXPECT_EQ(encoded(std::optional<std::uint64_t>(5)), (Bytes{1, 5, 0, 0, 0, 0, 0, 0, 0}));
    // 1.0 is 0x3FF0000000000000, so its two non-zero bytes come last.
    EXPECT_EQ(encoded(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(encoded(FindingTier::review), (Bytes{1, 0, 0, 0}));

    // A refused buffer makes value() throw, which fails the test, so no separate check for success
    // is needed.
    EXPECT_EQ(decoded<std::string>({3, 0, 0, 0, 0x61, 0x62, 0x63}).value(), "abc");
    EXPECT_EQ(decoded<Strings>({2, 0, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0}).value(), (Strings{"a", ""}));
    EXPECT_EQ(decoded<std::optional<std::uint64_t>>({1, 5, 0, 0, 0, 0, 0, 0, 0}).value(), 5u);
    EXPECT_EQ(decoded<FindingTier>({3, 0, 0, 0}).value(), FindingTier::unreadable);
}

TEST(WireCodec, BoolReadsAnyNonZeroAsTrueAndWritesOne) {
    EXPECT_TRUE(decoded<bool>({2}).value());
    EXPECT_FALSE(decoded<bool>({0}).value());
    // Reading is lenient but writing is not: 2 is read as true and goes out as 1, so decoding and
    // encoding again need not give back the same bytes.
    EXPECT_EQ(encoded(decoded<bool>({2}).value()), (Bytes{1}));
    EXPECT_EQ(encoded(std::optional<bool>(true)), (Bytes{1, 1}));
    // A present false differs from an absent value, hence the comparison with a filled optional
    // rather than a plain falsity check.
    EXPECT_EQ(decoded<std::optional<bool>>({7, 0}).value(), std::optional<bool>(false));  // any presence byte
}

// The extremes catch a detour through a narrower type or a double: 2^64 - 1 has no exact double.
// Negative numbers travel as two's complement, so -2 is FE FF FF FF.
TEST(WireCodec, IntegersTravelWhole) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(encoded(max), Bytes(8, 0xFF));
    EXPECT_EQ(decoded<std::uint64_t>(Bytes(8, 0xFF)).value(), max);
    EXPECT_EQ(encoded(std::int32_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(decoded<std::int64_t>(encoded(std::numeric_limits<std::int64_t>::min())).value(),
              std::numeric_limits<std::int64_t>::min());
}

TEST(WireCodec, DoublesKeepTheirBitsExactly) {
    const std::uint64_t patterns[] = {
        0x7FF8000000000001ull,  // quiet NaN with a payload
        0x7FF0000000000123ull,  // signalling NaN with a payload
        0xFFF8000000000000ull,  // negative NaN
        0x7FF0000000000000ull,  // +infinity
        0xFFF0000000000000ull,  // -infinity
        0x8000000000000000ull,  // -0
        0x0000000000000001ull,  // the smallest subnormal
    };
    for (const std::uint64_t bits : patterns) {
        const double d = std::bit_cast<double>(bits);
        const Bytes b = encoded(d);
        ASSERT_EQ(b.size(), 8u);
        // Compared as bits because a NaN is unequal even to itself, and -0 equals +0. A signalling
        // NaN that got quieted on the way would also show: 0x7FF0000000000123 would come back as
        // 0x7FF8000000000123.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(decoded<double>(b).value()), bits) << std::hex << bits;
        EXPECT_EQ(encoded(std::optional<double>(d)), cat({{1}, b}));
    }
}

TEST(WireCodec, AnEmptyListTakesExactlyItsCount) {
    EXPECT_TRUE(decoded<Strings>({0, 0, 0, 0}).value().empty());
    // one byte more than the count: the end check refuses it
    EXPECT_FALSE(decoded<Strings>({0, 0, 0, 0, 0}).has_value());
}

// The fault text of decoding the bytes as T, empty when they decode.
template <class T>
std::string fault_of(const Bytes& bytes) {
    // Uses the whole buffer as the data length, so surplus bytes are reported as a fault too.
    auto r = decoded<T>(bytes);
    return r ? std::string() : r.error();
}

// One row of the table. decode is a plain function pointer, so instances of fault_of for different
// types fit in the same list.
struct Malformed {
    const char* name;
    std::string (*decode)(const Bytes&);
    Bytes bytes;
    std::string fault;  // a part of the failure text
    // Found by GoogleTest through argument lookup; without it a failing case would be printed as a
    // dump of the object's raw bytes.
    friend void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }
};

class MalformedBuffers : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedBuffers, FailWithATextNamingTheFault) {
    const Malformed& c = GetParam();
    const std::string fault = c.decode(c.bytes);
    ASSERT_FALSE(fault.empty());
    // Only a part of the text has to match, so the wording around it may change, but the quoted
    // counts, values and enum names may not.
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
}

// Counts are checked before the data is read: 0x7FFFFFFF with 4 bytes left is refused. For a list
// the smallest element size matters: two texts need at least 8 bytes for their own counts, so a
// count of 2 with 4 bytes left fails, though one byte per element would fit. The UTF-8 rows cover
// overlong forms (C0 AF for a slash), the surrogate U+D800 and U+110000, one past the last code
// point. Case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Wire, MalformedBuffers,
    ::testing::Values(
        Malformed{"u64_short", &fault_of<std::uint64_t>, {1, 2, 3, 4, 5, 6, 7}, "ended early"},
        Malformed{"text_count_without_bytes",
                  &fault_of<std::string>,
                  {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4},
                  "cannot fit in the 4 bytes left"},
        Malformed{"list_count_without_elements",
                  &fault_of<Strings>,
                  {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0},
                  "cannot fit in the 4 bytes left"},
        Malformed{"list_count_of_texts_past_the_bytes",
                  &fault_of<Strings>,
                  {2, 0, 0, 0, 0, 0, 0, 0},
                  "cannot fit in the 4 bytes left"},
        Malformed{"text_negative_count", &fault_of<std::string>, {0xFF, 0xFF, 0xFF, 0xFF}, "impossible capacity"},
        Malformed{"list_negative_count", &fault_of<Strings>, {0, 0, 0, 0x80}, "impossible capacity"},
        Malformed{"bytes_negative_count",
                  &fault_of<std::vector<std::uint8_t>>,
                  {0xFE, 0xFF, 0xFF, 0xFF, 9},
                  "impossible capacity"},
        Malformed{"text_overlong_slash", &fault_of<std::string>, {2, 0, 0, 0, 0xC0, 0xAF}, "not UTF-8"},
        Malformed{"text_overlong_nul", &fault_of<std::string>, {3, 0, 0, 0, 0xE0, 0x80, 0x80}, "not UTF-8"},
        Malformed{"text_surrogate", &fault_of<std::string>, {3, 0, 0, 0, 0xED, 0xA0, 0x80}, "not UTF-8"},
        Malformed{"text_past_unicode", &fault_of<std::string>, {4, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80}, "not UTF-8"},
        Malformed{"text_cut_sequence", &fault_of<std::string>, {2, 0, 0, 0, 0x61, 0xE2}, "incomplete"},
        Malformed{
            "tier_minus_one", &fault_of<FindingTier>, {0xFF, 0xFF, 0xFF, 0xFF}, "-1 is outside the enum FindingTier"},
        Malformed{"tier_one_past", &fault_of<FindingTier>, {4, 0, 0, 0}, "4 is outside the enum FindingTier"},
        Malformed{"action_one_past", &fault_of<FindingAction>, {5, 0, 0, 0}, "5 is outside the enum FindingAction"},
        Malformed{"state_one_past", &fault_of<CleanupState>, {6, 0, 0, 0}, "6 is outside the enum CleanupState"},
        Malformed{"outcome_one_past", &fault_of<ToolOutcome>, {4, 0, 0, 0}, "4 is outside the enum ToolOutcome"},
        Malformed{"text_with_surplus_byte", &fault_of<std::string>, {1, 0, 0, 0, 0x61, 0}, "data length is 6"}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart of the one_past rows: CleanupState takes 5 and refuses 6. Adding an enum value means
// moving both limits. The last FindingTier, 3, is covered in the worked examples.
TEST(WireCodec, TheLastValuesOfEachEnumAreAccepted) {
    EXPECT_EQ(decoded<CleanupState>({5, 0, 0, 0}).value(), CleanupState::aborted);
    EXPECT_EQ(decoded<FindingAction>({4, 0, 0, 0}).value(), FindingAction::photoDelete);
    EXPECT_EQ(decoded<ToolOutcome>({3, 0, 0, 0}).value(), ToolOutcome::failed);
}

TEST(WireCodec, TheEndCheckWantsExactlyTheDataLength) {
    const Bytes text = {1, 0, 0, 0, 0x61};
    EXPECT_EQ(decoded<std::string>(text, 5).value(), "a");
    // reading on into the allocated tail past the data length fails too
    const auto past = decoded<std::string>(cat({text, {0, 0, 0}}), 3);
    // The buffer has 8 bytes, so the read itself succeeds: four for the count and one for the
    // letter end at position 5. Only the end check sees that this lies beyond the data length of
    // 3.
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), "arguments end at read position 5 but the data length is 3");
    EXPECT_EQ(decoded<std::string>(cat({text, {0}}), 6).error(),
              "arguments end at read position 5 but the data length is 6");
}

}  // namespace
}  // namespace ov_bridge::testing
