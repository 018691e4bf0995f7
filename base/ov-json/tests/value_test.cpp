/*
 * Runs JSON texts through parse_value and compares the resulting values by what dump writes back,
 * with check_well_formed and append_quoted tried on their own. Results are tested with has_value()
 * first; a refusal carries its message in error(). Limits are probed as a pair, the last accepted
 * size and the first refused one, so a bound that shifts by one fails a test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_json/ordered.hpp"
#include "ov_json/value.hpp"

namespace {

// nested(2) gives "[[]]": the argument is the depth at the innermost array.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Value, NestingBoundHoldsOnBothSides) {
    EXPECT_TRUE(ov_json::parse_value(nested(127)).has_value());
    auto deep = ov_json::parse_value(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos);
    // a value built in code deeper than the reader accepts is refused by the writer
    nlohmann::json v = nlohmann::json::array();
    // The empty array is already level 1 and each round wraps it once more, so 126 rounds make 127
    // levels.
    for (int i = 0; i < 126; ++i) v = nlohmann::json::array({v});
    EXPECT_TRUE(ov_json::dump(v).has_value());  // 127 levels
    v = nlohmann::json::array({v});
    EXPECT_FALSE(ov_json::dump(v).has_value());  // 128 levels
    EXPECT_FALSE(ov_json::check_well_formed(nested(128)).has_value());
    EXPECT_TRUE(ov_json::check_well_formed(nested(127)).has_value());
}

TEST(Value, SizeCapAtTheBoundAndOnePast) {
    // 98 letters and two quotes make exactly 100 bytes. The space added below is valid JSON
    // whitespace, so the refusal at 101 comes from the cap and not from the syntax.
    const std::string text = "\"" + std::string(98, 'x') + "\"";
    EXPECT_TRUE(ov_json::parse_value(text, {.max_bytes = 100}).has_value());
    EXPECT_FALSE(ov_json::parse_value(text + " ", {.max_bytes = 100}).has_value());
}

TEST(Value, CanonicalDumpSortsKeysAndKeepsNumberKinds) {
    auto v = ov_json::parse_value(R"({"b":1,"a":{"y":-1,"x":2.0},"c":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(ov_json::dump(*v).value(), "{\"a\":{\"x\":2.0,\"y\":-1},\"b\":1,\"c\":\"\xc3\xa9\xf0\x9f\x98\x80\"}");
}

TEST(Value, AnOrderedObjectIsWrittenInInsertionOrderUnderTheSameRules) {
    nlohmann::ordered_json v = {{"z", 1}, {"a", {{"y", -1}, {"b", 2.0}}}, {"m", "\xc3\xa9"}};
    EXPECT_EQ(ov_json::dump(v).value(), "{\"z\":1,\"a\":{\"y\":-1,\"b\":2.0},\"m\":\"\xc3\xa9\"}");
    EXPECT_FALSE(ov_json::dump(nlohmann::ordered_json{{"k", "\xff"}}).has_value());  // not UTF-8
    nlohmann::ordered_json deep = nlohmann::ordered_json::array();
    for (int i = 0; i < 126; ++i) deep = nlohmann::ordered_json::array({deep});
    EXPECT_TRUE(ov_json::dump(deep).has_value());  // 127 levels
    deep = nlohmann::ordered_json::array({deep});
    EXPECT_FALSE(ov_json::dump(deep).has_value());  // 128 levels
}

TEST(Value, MalformedTextsRefusedWithPosition) {
    const char* bad[] = {"",    "{",     "[1,]",      "{\"a\":1,}",   "01",    "1.",   "\"\\x\"", "\"\\ud800\"",
                         "nul", "[1] x", "\"a\x01\"", "\"\xc0\xaf\"", "{1:2}", "1e999"};
    for (const char* t : bad) {
        auto r = ov_json::parse_value(t);
        ASSERT_FALSE(r.has_value()) << t;
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
}

TEST(Value, Utf8Validation) {
    std::string plain;
    EXPECT_TRUE(ov_json::append_quoted(plain, "plain \xc3\xa9 \xf4\x8f\xbf\xbf"));
    // In order: a byte UTF-8 never uses, a lead byte without its continuation, an encoded
    // surrogate, a code point past U+10FFFF, and an overlong form.
    for (const char* s : {"\xff", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\x80"}) {
        std::string refused;
        EXPECT_FALSE(ov_json::append_quoted(refused, s)) << s;
        // A refusal must leave no opening quote behind in the output.
        EXPECT_EQ(refused, "");
    }
    std::string out;
    EXPECT_TRUE(ov_json::append_quoted(out, std::string_view("a\n\x01\"\\", 5)));
    EXPECT_EQ(out, "\"a\\n\\u0001\\\"\\\\\"");
}

// The generic parse keeps a repeated key's last value unless asked to refuse
// it, as a reader of records does: then every repeat, at any depth, is named.
TEST(Value, RepeatedKeysKeepTheLastValueOrAreRefused) {
    const ov_json::Limits refuse{.repeated_keys = ov_json::RepeatedKeys::Refuse};
    auto last = ov_json::parse_value(R"({"a":1,"b":[],"a":{"c":2}})");
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(ov_json::dump(*last).value(), R"({"a":{"c":2},"b":[]})");

    const std::pair<const char*, const char*> refused[] = {
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 11"},
        {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 11"},
        {R"({"a":null,"b":0,"a":null})", "duplicate field `a` at line 1 column 20"},
        {R"({"x":{"k":[],"k":[]}})", "duplicate field `k` at line 1 column 17"},
        {R"([0,{"a":1,"b":2,"a":3}])", "duplicate field `a` at line 1 column 20"},
        {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 16"},
        {"{\"a\":1,\n \"a\":2}", "duplicate field `a` at line 2 column 5"},
    };
    for (const auto& [text, message] : refused) {
        EXPECT_TRUE(ov_json::parse_value(text).has_value()) << text;
        auto r = ov_json::parse_value(text, refuse);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), message);
    }
    // Equal keys in different objects, a value equal to its key, and keys differing in case are no
    // repeats.
    for (const char* text : {R"({"a":1,"b":{"a":1}})", R"([{"a":1},{"a":1}])", R"({"a":"a","A":1})"}) {
        auto r = ov_json::parse_value(text, refuse);
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
        EXPECT_EQ(*r, ov_json::parse_value(text).value());
    }
}

}  // namespace
