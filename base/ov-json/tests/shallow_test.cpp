#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_json/shallow.hpp"
#include "ov_json/value.hpp"

namespace {

using nlohmann::json;

// Whatever the shallow reader makes of a text, or keeping it whole, its
// canonical form and its failures are the full parser's.
TEST(Shallow, SameCanonicalTextAndSameFailuresAsTheFullParser) {
    const char* texts[] = {"null", "12", "-3", "2.50", "\"x\\u0041\\n\"", "[]", "{}",
                           "  [1, [2, {\"b\": 1, \"a\": 2}], \"s\"]  ",
                           R"({"b":{"z":[1,{"y":1,"x":2}],"a":0},"a":[],"c":1e5,"d":"\u00e9"})",
                           R"({"k":1,"k":[2],"j":{"q":1,"q":2}})",             // repeated keys: the last one counts
                           R"({"\"":1,"\\":2,"\n":3,"\u0001":4,"a":5,"":6})",  // escaped keys sort by their bytes
                           R"({"\u00e9":1,"z":2,"\ud83d\ude00":3})",
                           // an escaped key whose canonical text has no escape, among plain ones
                           R"({"c":1,"\u0062":2,"a":3,"b\n":4,"\u0061":5})",
                           // scalars whose canonical form is not their text
                           "-0", "[-0,0,-12,123456789012345678,1234567890123456789,18446744073709551616]",
                           R"(["a\/b","\u0041",true,false,null,"\u00e9"])",
                           // refused, with the full parser's text and position
                           "", "{", "[1,]", "{\"a\":1,}", "{\"a\":[1,{\"b\":}]}", "[1] x", "{\"a\":\"\\x\"}",
                           "[\"\xc0\xaf\"]", "{1:2}", "[1e999]", "{\"a\":nul}"};
    for (const char* text : texts) {
        const auto full = ov_json::parse_value(text);
        const auto lean = ov_json::parse_shallow(text);
        ASSERT_EQ(full.has_value(), lean.has_value()) << text;
        if (!full) {
            EXPECT_EQ(lean.error(), full.error()) << text;
            EXPECT_EQ(ov_json::parse_whole(text).error(), full.error()) << text;
            continue;
        }
        EXPECT_EQ(ov_json::dump(*lean).value(), ov_json::dump(*full).value()) << text;
        EXPECT_EQ(lean->type() == json::value_t::object, full->is_object()) << text;
        EXPECT_EQ(ov_json::is_array_value(*lean), full->is_array()) << text;
        // kept whole: a container is its canonical text, nothing of a tree
        const auto whole = ov_json::parse_whole(text);
        ASSERT_TRUE(whole) << text;
        EXPECT_EQ(ov_json::dump(*whole).value(), ov_json::dump(*full).value()) << text;
        if (full->is_structured()) EXPECT_EQ(ov_json::raw_text(*whole), ov_json::dump(*full).value()) << text;
        EXPECT_EQ(ov_json::is_object_value(*whole), full->is_object()) << text;
    }
}

// Kept whole, a value keeps its depth: placed too deep, writing it fails as
// writing its tree would.
TEST(Shallow, AWholeValueKeepsItsDepth) {
    const std::string deep = std::string(126, '[') + std::string(126, ']');
    const auto whole = ov_json::parse_whole("{\"d\":" + deep + "}");
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(ov_json::raw_levels(*whole), 127u);
    EXPECT_FALSE(ov_json::dump(json::array({*whole})).has_value());
}

TEST(Shallow, OnlyTheOutermostObjectIsATree) {
    auto v = ov_json::parse_shallow(R"({"n":1,"s":"t","a":[{"x":1}],"o":{"y":[2]},"z":null})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["n"], 1);
    EXPECT_EQ((*v)["s"], "t");
    EXPECT_TRUE((*v)["z"].is_null());
    EXPECT_EQ(ov_json::raw_kind((*v)["a"]), ov_json::RawKind::Array);
    EXPECT_EQ(ov_json::raw_text((*v)["a"]), R"([{"x":1}])");
    EXPECT_EQ(ov_json::raw_kind((*v)["o"]), ov_json::RawKind::Object);
    EXPECT_TRUE(ov_json::is_object_value((*v)["o"]));
    EXPECT_EQ(ov_json::raw_text((*v)["o"]), R"({"y":[2]})");
    // a raw member read as a record goes through its text like any value
    json copy = json::object();
    copy["inner"] = (*v)["o"];
    EXPECT_EQ(ov_json::dump(copy).value(), R"({"inner":{"y":[2]}})");
}

TEST(Shallow, KeepingNamedMembersCarriesTheWholeText) {
    auto v = ov_json::parse_shallow_keeping(R"({"type":"x","pad":[{},{}],"b":{"c":1},"a":2})", {}, {"type", "b"});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)["type"], "x");
    EXPECT_EQ(ov_json::raw_text((*v)["b"]), R"({"c":1})");
    EXPECT_FALSE(v->contains("pad"));
    EXPECT_FALSE(v->contains("a"));
    EXPECT_EQ(ov_json::dump(*v).value(), R"({"a":2,"b":{"c":1},"pad":[{},{}],"type":"x"})");
    // inside another value it is still written whole
    EXPECT_EQ(ov_json::dump(json::array({*v})).value(), R"([{"a":2,"b":{"c":1},"pad":[{},{}],"type":"x"}])");
}

// A raw value keeps its depth: placed deeper than the reader would read back,
// writing it fails exactly as writing the tree would.
TEST(Shallow, RawValuesKeepTheWritersNestingBound) {
    const std::string deep = std::string(126, '[') + std::string(126, ']');  // 126 levels
    auto v = ov_json::parse_shallow("{\"d\":" + deep + "}");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(ov_json::raw_levels((*v)["d"]), 126u);
    EXPECT_TRUE(ov_json::dump(*v).has_value());  // 127 levels
    const json wrapped = json::array({*v});      // 128 levels
    auto failed = ov_json::dump(wrapped);
    ASSERT_FALSE(failed.has_value());
    auto full = ov_json::parse_value("{\"d\":" + deep + "}");
    EXPECT_EQ(failed.error(), ov_json::dump(json::array({*full})).error());
}

}  // namespace

namespace {

// Records are read from shallow values too: a repeat at any depth, even
// inside a member kept as text, is refused exactly as the full parser does.
TEST(Shallow, RefusesRepeatedKeysAtAnyDepthLikeTheFullParser) {
    const ov_json::Limits refuse{.repeated_keys = ov_json::RepeatedKeys::Refuse};
    // an object of many members, repeating its first key late, inside one that repeats none
    std::string many = R"({"outer":{)";
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":{\"x\":1,\"k" + std::to_string(i) + "\":2},";
    many += R"("k0":3},"z":1})";
    // members in ascending order, past the count at which keys are kept in a set, then a repeat;
    // and the same with an unordered key between
    std::string ascending = "{", broken = "{";
    for (int i = 10; i < 40; ++i) ascending += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    broken = ascending + R"("a":0,"k12":1})";
    ascending += R"("k12":1})";
    for (const std::string_view text : {
             std::string_view(many),
             std::string_view(ascending),
             std::string_view(broken),
             std::string_view(R"({"roots":["/a"],"roots":["/b"]})"),
             std::string_view(R"({"location":{"path":"/a","path":"/b"}})"),
             std::string_view(R"({"a":[{"x":1},{"y":1,"y":2}]})"),
             std::string_view(R"({"k\u0061":1,"ka":2})"),
         }) {
        const auto full = ov_json::parse_value(text, refuse);
        ASSERT_FALSE(full.has_value()) << text;
        EXPECT_NE(full.error().find("duplicate field"), std::string::npos) << full.error();
        const auto shallow = ov_json::parse_shallow(text, refuse);
        ASSERT_FALSE(shallow.has_value()) << text;
        EXPECT_EQ(shallow.error(), full.error()) << text;
        EXPECT_TRUE(ov_json::parse_shallow(text).has_value()) << text;  // the default keeps the last value
    }
}

}  // namespace

namespace {

// A repeated key drops the earlier value: its depth no longer counts, and the
// value written anywhere the full parser's tree can go goes there too.
TEST(Shallow, ADroppedValuesDepthIsNotKept) {
    const std::string deep = std::string(125, '[') + std::string(125, ']');
    struct Case {
        const char* name;
        std::string text;
        bool keeping;  // read with a carried text, whose nesting is the outermost object's
    };
    const Case cases[] = {
        {"inside a member", "{\"o\":{\"a\":" + deep + ",\"a\":1}}", false},
        {"inside an array", "[{\"a\":" + deep + ",\"b\":2,\"a\":[1]}]", false},
        {"the outermost object, carried", "{\"a\":" + deep + ",\"t\":\"x\",\"a\":1}", true},
        {"an earlier sibling still counts", "[[[1]],{\"a\":" + deep + ",\"a\":1}]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto full = ov_json::parse_value(c.text);
        ASSERT_TRUE(full) << full.error();
        const auto lean = c.keeping ? ov_json::parse_shallow_keeping(c.text, {}, {"t"}) : ov_json::parse_shallow(c.text);
        ASSERT_TRUE(lean) << lean.error();
        // Placed as deep as the full tree may be, and past it.
        for (const int wraps : {0, 100, 124, 125, 126, 127}) {
            json tree = *full, shallow = *lean;
            for (int i = 0; i < wraps; ++i) {
                tree = json::array({std::move(tree)});
                shallow = json::array({std::move(shallow)});
            }
            const auto expected = ov_json::dump(tree);
            const auto got = ov_json::dump(shallow);
            ASSERT_EQ(got.has_value(), expected.has_value()) << wraps << ": " << (got ? *got : got.error());
            if (expected) EXPECT_EQ(*got, *expected) << wraps;
            else EXPECT_EQ(got.error(), expected.error()) << wraps;
        }
    }
}

}  // namespace

// The check answers as dump() does, at the top and one level inside, for
// tree values and for values kept raw or carrying their text.
TEST(TextForm, CheckedAsDumpWritesWithoutWriting) {
    using nlohmann::json;
    const auto answer = [](const auto& r) { return r ? std::string("written") : r.error(); };
    json deep = json::array();
    for (int i = 1; i < 127; ++i) deep = json::array({deep});
    const std::string deep_text = std::string(126, '[') + std::string(126, ']');
    std::vector<std::pair<const char*, json>> values{
        {"plain", json{{"a", 1}, {"b", {true, nullptr, 2.5, "t\xc3\xa9"}}}},
        {"a string not UTF-8", json{{"a", {1, "x\xc3"}}}},
        {"a key not UTF-8", json{{"a", {{"k\xe2\x82", 1}}}}},
        {"binary", json{{"a", json::binary({1})}}},
        {"127 levels", deep},
        {"raw, 126 levels", ov_json::parse_shallow("{\"d\":" + deep_text + "}").value()},
        {"carrying its text", ov_json::parse_shallow_keeping("{\"d\":[[1]],\"t\":2}", {}, {"t"}).value()},
    };
    for (const auto& [name, v] : values) {
        SCOPED_TRACE(name);
        EXPECT_EQ(answer(ov_json::check_text_form(v)), answer(ov_json::dump(v)));
        EXPECT_EQ(answer(ov_json::check_text_form(v, 1)), answer(ov_json::dump(json::array({v}))));
    }
    EXPECT_EQ(answer(ov_json::check_text_form(deep, 1)), "value nests deeper than 127 levels");
    EXPECT_EQ(answer(ov_json::check_text_form(values[5].second)), "written");
    EXPECT_EQ(answer(ov_json::check_text_form(values[5].second, 1)), "value nests deeper than 127 levels");
}
