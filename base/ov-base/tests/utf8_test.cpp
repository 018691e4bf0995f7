/*
 * Checks the UTF-8 helpers against hand-written byte strings, covering replacement of malformed
 * input, validation, error position, sequence length, decoding and encoding. Two table-driven
 * tests pass the same bytes to several functions, so their answers must agree on what is valid.
 * The remaining tests look up sequences by byte index and send code points at the edges of the
 * encoding through append_utf8 and back through decode_utf8.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ov_base/utf8.hpp"

namespace {

// UTF-8 form of U+FFFD, the replacement character.
constexpr const char* kMark = "\xef\xbf\xbd";

struct LossyCase {
    std::string in;
    std::string out;
};

TEST(Utf8, LossyReplacesMaximalInvalidSubparts) {
    // One mark stands for the longest prefix that could still begin a valid sequence, not for each
    // byte. E2 82 is such a prefix and gives one mark, while F4 allows no second byte above 8F, so
    // F4 90 80 80 falls apart into four.
    const std::vector<LossyCase> cases = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"\xe2\x82", "\xef\xbf\xbd"},  // truncated 3-byte sequence: one mark
        {"\xe2\x82z", "\xef\xbf\xbdz"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: lead alone invalid
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ov_base::lossy_utf8(c.in), c.out);
        // Replacement alters a text only where it is malformed, so an unchanged output doubles as
        // the expected validity.
        EXPECT_EQ(ov_base::valid_utf8(c.in), c.in == c.out);
    }
}

struct Utf8Case {
    const char* name;
    std::string in;
    std::string lossy;  // equal to `in` exactly when it is valid
    // Describes the first error only: valid_up_to counts the good bytes before it, length the
    // bytes of the bad subpart. Length 0 means the input ended inside a sequence: F0 9F 98 after
    // "x" gives {1, 0}, but F0 9F 98 followed by "z" gives {0, 3}.
    std::optional<ov_base::Utf8Error> error;
};

std::string marks(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kMark;
    return out;
}

TEST(Utf8, ValidationErrorAndLossyTextAgree) {
    using E = ov_base::Utf8Error;
    const std::vector<Utf8Case> cases = {
        {"empty", "", "", std::nullopt},
        {"ascii", "plain", "plain", std::nullopt},
        {"two bytes", "caf\xc3\xa9", "caf\xc3\xa9", std::nullopt},
        {"three bytes", "\xe2\x82\xac", "\xe2\x82\xac", std::nullopt},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", std::nullopt},
        {"U+10FFFF, the largest", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", std::nullopt},
        {"U+110000, one past", "\xf4\x90\x80\x80", marks(4), E{0, 1}},
        {"lead byte past F4", "\xf5\x80\x80\x80", marks(4), E{0, 1}},
        {"single FF", "a\xffz", std::string("a") + kMark + "z", E{1, 1}},
        {"stray continuation", "ok\x80", std::string("ok") + kMark, E{2, 1}},
        {"overlong two bytes", "\xc0\xaf", marks(2), E{0, 1}},
        {"overlong three bytes", "\xe0\x80\xaf", marks(3), E{0, 1}},
        {"overlong four bytes", "\xf0\x80\x80\xaf", marks(4), E{0, 1}},
        {"high surrogate", "\xed\xa0\x80", marks(3), E{0, 1}},
        {"low surrogate", "\xed\xbf\xbf", marks(3), E{0, 1}},
        {"last before surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", std::nullopt},
        {"truncated three bytes at the end", "\xe2\x82", marks(1), E{0, 0}},
        {"truncated four bytes at the end", "x\xf0\x9f\x98", std::string("x") + marks(1), E{1, 0}},
        {"lone lead at the end", "\xc3", marks(1), E{0, 0}},
        {"truncated three bytes then text", "\xe2\x82z", std::string(kMark) + "z", E{0, 2}},
        {"truncated four bytes then text", "\xf0\x9f\x98z", std::string(kMark) + "z", E{0, 3}},
        {"good after bad", "\xff\xc3\xa9", std::string(kMark) + "\xc3\xa9", E{0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ov_base::lossy_utf8(c.in), c.lossy);
        EXPECT_EQ(ov_base::valid_utf8(c.in), !c.error.has_value());
        const auto error = ov_base::utf8_error(c.in);
        // Must be fatal, since the lines below dereference both optionals.
        ASSERT_EQ(error.has_value(), c.error.has_value());
        if (error) {
            EXPECT_EQ(error->valid_up_to, c.error->valid_up_to);
            EXPECT_EQ(error->length, c.error->length);
        }
    }
}

TEST(Utf8, SequenceLengthAtAnIndex) {
    // Sequences start at bytes 0, 1, 3 and 6; the invalid FF sits at 10.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff";
    EXPECT_EQ(ov_base::utf8_sequence(text, 0), 1u);
    EXPECT_EQ(ov_base::utf8_sequence(text, 1), 2u);
    EXPECT_EQ(ov_base::utf8_sequence(text, 2), 0u);  // continuation byte
    EXPECT_EQ(ov_base::utf8_sequence(text, 3), 3u);
    EXPECT_EQ(ov_base::utf8_sequence(text, 6), 4u);
    EXPECT_EQ(ov_base::utf8_sequence(text, 10), 0u);
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
    // Includes both sides of the one-to-two and two-to-three byte steps, and the neighbours of the
    // surrogate range.
    for (char32_t cp : {U'\0', U'a', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xd7ff', U'\xe000', U'\xfffd', U'\x10000',
                        U'\x10ffff'}) {
        std::string text;
        ov_base::append_utf8(text, cp);
        EXPECT_TRUE(ov_base::valid_utf8(text)) << static_cast<unsigned>(cp);
        char32_t back = 0;
        EXPECT_EQ(ov_base::decode_utf8(text, 0, back), text.size());
        EXPECT_EQ(back, cp);
    }
    char32_t bad = 0;
    EXPECT_EQ(ov_base::decode_utf8("\xe2\x82z", 0, bad), 2u);  // the whole invalid subpart
    EXPECT_EQ(bad, U'\xfffd');
    // C0 can begin no valid sequence, so it is consumed alone and A0 is left for the next call.
    EXPECT_EQ(ov_base::decode_utf8("\xc0\xa0", 0, bad), 1u);  // an overlong space is no space
    EXPECT_EQ(bad, U'\xfffd');
}

}  // namespace
