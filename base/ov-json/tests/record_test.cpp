/*
 * Exercises ov_json from the outside: structs described by traits are written to JSON text and
 * read back, and faulty text must yield an exact error message. The traits pair each JSON name
 * with a struct member, and `ov_json::read` and `ov_json::write` take field order, leniency and
 * the type name in messages from them. Results hold either a value or an error string, so most
 * tests assert `has_value()` before looking at the content. Other tests cover 128-bit decimal
 * parsing, the nesting bound and NUL bytes. Each test builds its own values, so their order does
 * not matter.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_json/record.hpp"

namespace {

enum class Color { Red, Green };

struct Inner {
    std::uint32_t n = 0;
};

// Mixes the field kinds under test: text, enum, both 64-bit integer signs, optionals, nested
// records, a 128-bit integer and free-form JSON. The initializers matter, since a field allowed to
// be missing keeps its default when the text leaves it out.
struct Sample {
    std::string id;
    Color color = Color::Red;
    std::uint64_t size = 0;
    std::int64_t delta = 0;
    std::optional<std::string> note;
    std::vector<Inner> parts;
    __int128 nanos = 0;
    nlohmann::json extra;
    bool flag = false;
    std::optional<std::uint64_t> hint;
};

}  // namespace

// Trait specializations cannot sit inside the unnamed namespace, which is why it is closed here
// and reopened below. They must also precede the first `read` or `write` of the type, or the
// primary template would be instantiated first.
template <>
struct ov_json::EnumTraits<Color> {
    static constexpr std::string_view name = "enum Color";
    // Pairs each JSON spelling with its enumerator. The refusal for `blue` expects the spellings
    // listed in this same order.
    static constexpr std::array<std::pair<std::string_view, Color>, 2> values{
        {{"red", Color::Red}, {"green", Color::Green}}};
};
template <>
struct ov_json::RecordTraits<Inner> {
    static constexpr std::string_view name = "struct Inner";
    static constexpr auto fields = std::make_tuple(field("n", &Inner::n));
    // Makes an unlisted member an error, so `{"n":1,"m":2}` is refused over `m`. `Sample` leaves
    // this out, and there an unknown member such as `zzz` is skipped.
    static constexpr bool deny_unknown = true;
};
template <>
struct ov_json::RecordTraits<Sample> {
    static constexpr std::string_view name = "struct Sample";
    // The tuple order is the order in which members are written, so reordering it breaks
    // `kCanonical`. `flag` may be absent when reading but is still written; `hint` is also left
    // out of the output when empty. `note` has neither option, so an empty one is written as
    // `null`.
    static constexpr auto fields = std::make_tuple(
        field("id", &Sample::id), field("color", &Sample::color), field("size", &Sample::size),
        field("delta", &Sample::delta), field("note", &Sample::note), field("parts", &Sample::parts),
        field("nanos", &Sample::nanos), field("extra", &Sample::extra), field("flag", &Sample::flag, kMayBeMissing),
        field("hint", &Sample::hint, kMayBeMissing | kOmitWhenEmpty));
};

namespace {

// The exact bytes expected from the writer, with integers at their limits: 2^64-1 for `size`,
// -2^63 for `delta`, 2^32-1 for the second `n` and -2^127 for `nanos`. The 128-bit value travels
// as a quoted decimal string, the others as plain numbers. `hint` does not appear because it is
// empty.
constexpr std::string_view kCanonical =
    R"({"id":"a\"b","color":"green","size":18446744073709551615,"delta":-9223372036854775808,"note":null,)"
    R"("parts":[{"n":1},{"n":4294967295}],"nanos":"-170141183460469231731687303715884105728",)"
    R"("extra":{"a":[1,-2,1.5],"b":{}},"flag":true})";

TEST(Record, WritesFieldsInDeclarationOrderAndReadsBack) {
    Sample s;
    s.id = "a\"b";
    s.color = Color::Green;
    s.size = UINT64_MAX;
    s.delta = INT64_MIN;
    s.parts = {{1}, {UINT32_MAX}};
    // Sets only the top bit, which as a signed value is -2^127, the smallest `__int128`. The shift
    // is done unsigned because 2^127 does not fit the signed type.
    s.nanos = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
    // Keys are given as `b`, `a` on purpose: nlohmann's default object keeps its keys sorted, so
    // the output must show `a` first.
    s.extra = nlohmann::json::parse(R"({"b":{},"a":[1,-2,1.5]})");
    s.flag = true;
    auto text = ov_json::write(s);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, kCanonical);

    auto back = ov_json::read<Sample>(*text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->nanos, s.nanos);
    EXPECT_EQ(back->parts[1].n, UINT32_MAX);
    EXPECT_EQ(back->extra, s.extra);
    // The number kind must survive as well as the value: 1 comes back unsigned, -2 signed and 1.5
    // floating. A reader that turned them all into doubles would fail here.
    EXPECT_TRUE(back->extra["a"][0].is_number_unsigned());
    EXPECT_TRUE(back->extra["a"][1].is_number_integer());
    EXPECT_TRUE(back->extra["a"][2].is_number_float());
    // Writing the value just read must reproduce the same bytes, which also covers the members not
    // compared one by one above.
    EXPECT_EQ(ov_json::write(*back).value(), kCanonical);
}

TEST(Record, MembersInAnyOrderAndUnknownOnesSkipped) {
    // Members come in nearly reverse order with stray spaces, and the unknown `zzz` holds nested
    // containers, so skipping must consume a whole value and not just one token. `flag` is absent
    // and must keep its default.
    auto r = ov_json::read<Sample>(
        R"( { "zzz": {"deep":[1,2]}, "nanos":"0","extra":null,"parts":[],"note":"x","delta":1,"size":2,)"
        R"("color":"red","id":"i", "hint": 7 } )");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->note, "x");
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(r->hint, 7u);
}

// One failing input: `text` is the opening part of a record, to which the test appends the
// remaining members and the closing brace, and `message` is the expected error or a part of it.
struct Refusal {
    const char* text;
    const char* message;
};

TEST(Record, RefusalsNameProblemRecordAndPosition) {
    // Leaves out `id`, so each case must supply it unless its absence or its own value is the
    // point. A case may repeat a member found here, such as `size`, because reading stops at the
    // earlier, faulty one before the repeat is reached.
    const std::string base = R"("color":"red","size":1,"delta":0,"note":null,"parts":[],"nanos":"1","extra":0)";
    const Refusal cases[] = {
        {R"({"id":"a","id":"b",)", "duplicate field `id` in struct Sample at line 1 column 15"},
        {R"({)", "missing field `id` in struct Sample at line 1 column "},
        {R"({"id":"a","color":"blue",)", "unknown variant `blue`, expected one of `red`, `green` in enum Color"},
        {R"({"id":"a","size":-1,)", "invalid value: integer `-1`, expected u64 in struct Sample"},
        {R"({"id":"a","size":1.5,)", "invalid type: floating point `1.5`, expected u64 in struct Sample"},
        {R"({"id":"a","size":"1",)", "invalid type: string \"1\", expected u64 in struct Sample"},
        {R"({"id":"a","parts":[{"n":4294967296}],)",
         "invalid value: integer `4294967296`, expected u32 in struct Inner"},
        {R"({"id":"a","parts":[{"n":1,"m":2}],)", "unknown field `m` in struct Inner"},
        {R"({"id":"a","nanos":"170141183460469231731687303715884105728",)",
         "number too large to fit in target type in struct Sample"},
        {R"({"id":7,)", "invalid type: integer `7`, expected a string in struct Sample"},
    };
    for (const auto& c : cases) {
        // the refused member comes first; the rest completes the record
        const std::string text = std::string(c.text) + base + "}";
        auto r = ov_json::read<Sample>(text);
        ASSERT_FALSE(r.has_value()) << c.text;
        // Searches for a part of the message because most cases leave out the column; the next
        // check makes sure a position is present anyway.
        EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
}

TEST(Record, NotAnObjectNamesTheRecordType) {
    auto r = ov_json::read<Sample>("[1]");
    ASSERT_FALSE(r.has_value());
    // The record name appears twice: first as the type that was expected, then as the context
    // suffix that record errors carry.
    EXPECT_EQ(r.error(), "invalid type: sequence, expected struct Sample in struct Sample at line 1 column 1");
    auto multi = ov_json::read<Inner>("{\n  \"n\": 1,\n  \"n\": 2}");
    ASSERT_FALSE(multi.has_value());
    // Lines count from 1 and the column restarts on each line. On the third line, two spaces, the
    // three bytes of `"n"` and the colon make column 6, so the repeat is reported once its colon
    // has been read.
    EXPECT_EQ(multi.error(), "duplicate field `n` in struct Inner at line 3 column 6");
}

TEST(Record, WriterRefusesInvalidUtf8) {
    Sample s;
    // The byte 0xFF cannot occur in UTF-8. The writer must return an error for it instead of
    // emitting broken text, and this message carries no record name or position.
    s.id = "bad\xff";
    auto r = ov_json::write(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "string is not valid UTF-8");
}

TEST(Decimal128, ExtremesRoundTripAndLenientReading) {
    // Computed unsigned, since 2^127 itself overflows the signed type; subtracting 1 brings it
    // back into range. The minimum is then reached as `-max - 1`, because its magnitude has no
    // positive counterpart.
    const __int128 max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
    const __int128 min = -max - 1;
    for (__int128 v : {max, min, static_cast<__int128>(0), static_cast<__int128>(-1)}) {
        auto back = ov_json::parse_i128(ov_json::to_decimal(v));
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == v);
    }
    EXPECT_EQ(ov_json::to_decimal(max), "170141183460469231731687303715884105727");
    EXPECT_EQ(ov_json::to_decimal(min), "-170141183460469231731687303715884105728");
    // One leading sign and leading zeros are accepted, so text that parses need not equal what
    // `to_decimal` would produce.
    for (const char* lenient : {"+12", "0012", "-0"}) EXPECT_TRUE(ov_json::parse_i128(lenient).has_value()) << lenient;
    EXPECT_TRUE(*ov_json::parse_i128("+0012") == 12);
    // Empty text has its own message, while a lone sign counts as a bad digit. Spaces are not
    // trimmed, and fractions and exponents are refused. The last two entries lie exactly one past
    // each limit: 2^127 and -2^127-1.
    const std::pair<const char*, const char*> refused[] = {
        {"", "cannot parse integer from empty string"},
        {"-", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"1 ", "invalid digit found in string"},
        {"1.0", "invalid digit found in string"},
        {"1e3", "invalid digit found in string"},
        {"--1", "invalid digit found in string"},
        {"170141183460469231731687303715884105728", "number too large to fit in target type"},
        {"-170141183460469231731687303715884105729", "number too small to fit in target type"},
    };
    for (const auto& [text, message] : refused) {
        auto r = ov_json::parse_i128(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
    // 2^128-1 is the largest unsigned value and must parse; the next number up must be refused.
    EXPECT_TRUE(ov_json::parse_u128("340282366920938463463374607431768211455").has_value());
    EXPECT_EQ(ov_json::parse_u128("340282366920938463463374607431768211456").error(),
              "number too large to fit in target type");
}

}  // namespace

namespace {

// Puts generic JSON inside an array inside a record, so the value starts two levels down.
struct Holder {
    std::vector<nlohmann::json> values;
};

}  // namespace

template <>
struct ov_json::RecordTraits<Holder> {
    static constexpr std::string_view name = "struct Holder";
    static constexpr auto fields = std::make_tuple(field("values", &Holder::values));
};

namespace {

// A generic member counts the record's own levels: what the writer emits must
// always read back, so the bound is on the whole text.
TEST(Record, GenericMemberNestingCountsTheEnclosingRecord) {
    // Builds a value of exactly `value_levels` nested arrays. The empty array is already level
    // one, hence the loop starting at 1: for 3 it wraps twice, giving `[[[]]]`.
    const auto holder_of = [](std::size_t value_levels) {
        nlohmann::json v = nlohmann::json::array();
        for (std::size_t i = 1; i < value_levels; ++i) v = nlohmann::json::array({v});
        return Holder{{v}};
    };
    // object + array around the value: 2 levels of the record
    auto fits = ov_json::write(holder_of(125));
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_TRUE(ov_json::read<Holder>(*fits).has_value());  // 127 levels in all
    auto deep = ov_json::write(holder_of(126));
    ASSERT_FALSE(deep.has_value());  // would be 128
    EXPECT_NE(deep.error().find("nests deeper"), std::string::npos);
    // Written by hand because the writer refuses to produce it: 126 brackets plus the object and
    // the `values` array make 128 levels, which the reader must refuse too.
    const std::string text = R"({"values":[)" + std::string(126, '[') + std::string(126, ']') + "]}";
    EXPECT_FALSE(ov_json::read<Holder>(text).has_value());
}

}  // namespace

namespace {

struct Tagged {
    std::string tag;
    std::vector<std::uint32_t> n;
};

}  // namespace

template <>
struct ov_json::RecordTraits<Tagged> {
    static constexpr std::string_view name = "struct Tagged";
    static constexpr auto fields = std::make_tuple(field("tag", &Tagged::tag), field("n", &Tagged::n));
};

namespace {

using namespace std::string_literals;

// A byte that cannot start a value where a field's type is expected: once the
// describing of the wrong value recursed until the stack overflowed.
TEST(Record, NoValueWhereOneIsExpected) {
    // A complete set of required members, so the faulty member placed before it is the only thing
    // that can explain the error.
    const std::string base =
        R"("id":"a","color":"red","size":1,"delta":0,"note":null,"parts":[],"nanos":"1","extra":0)";
    // The column counts the bytes before the offending one: in `{"size":x,` the `x` is the ninth
    // byte and the error says 8. The context is the innermost type being read, so a bad `color`
    // names `enum Color` and a bad `n` names `struct Inner`.
    const Refusal members[] = {
        {R"({"size":x,)", "expected value in struct Sample at line 1 column 8"},
        {R"({"size":,)", "expected value in struct Sample at line 1 column 8"},
        {R"({"size":],)", "expected value in struct Sample at line 1 column 8"},
        {R"({"size":},)", "expected value in struct Sample at line 1 column 8"},
        {R"({"delta":x,)", "expected value in struct Sample at line 1 column 9"},
        {R"({"id":x,)", "expected value in struct Sample at line 1 column 6"},
        {R"({"color":x,)", "expected value in enum Color at line 1 column 9"},
        {R"({"note":x,)", "expected value in struct Sample at line 1 column 8"},
        {R"({"parts":x,)", "expected value in struct Sample at line 1 column 9"},
        {R"({"parts":[{"n":}],)", "expected value in struct Inner at line 1 column 15"},
        {R"({"nanos":x,)", "expected value in struct Sample at line 1 column 9"},
        {R"({"extra":x,)", "expected value in struct Sample at line 1 column 9"},
        {R"({"flag":x,)", "expected value in struct Sample at line 1 column 8"},
        {R"({"hint":x,)", "expected value in struct Sample at line 1 column 8"},
        {R"({"size":-x,)", "invalid number in struct Sample at line 1 column 9"},
        {R"({"id":nope,)", "expected ident in struct Sample at line 1 column 6"},
    };
    for (const auto& c : members) {
        auto r = ov_json::read<Sample>(std::string(c.text) + base + "}");
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
    EXPECT_EQ(ov_json::read<Sample>("x").error(), "expected value in struct Sample at line 1 column 1");
    EXPECT_EQ(ov_json::read<Sample>("}").error(), "expected value in struct Sample at line 1 column 1");
    // Types without record traits have no name to report, so the message goes straight from the
    // problem to the position.
    EXPECT_EQ(ov_json::read<std::uint64_t>("x").error(), "expected value at line 1 column 1");
    EXPECT_EQ(ov_json::read<double>(" ]").error(), "expected value at line 1 column 1");
    EXPECT_EQ(ov_json::read<__int128>(":").error(), "expected value at line 1 column 1");
    EXPECT_EQ(ov_json::read<std::vector<std::string>>("[x]").error(), "expected value at line 1 column 1");
    // Empty input is told apart from a wrong byte by its own message.
    EXPECT_EQ(ov_json::read<std::uint64_t>("").error(), "EOF while parsing a value at line 1 column 1");
}

// A NUL byte is no end of input: outside a string it is malformed, inside one
// only its escape is allowed. Every reader agrees.
TEST(Record, NulByteIsMalformedToEveryReader) {
    // The text must be a `std::string`, assembled with the `s` suffix, since a plain C string
    // would end at the NUL and the case would test nothing.
    struct Case {
        std::string text;
        std::string problem;  // what each reader's message begins with
    } cases[] = {
        {R"({"tag":"x","n":[1,2]})"s + '\0', "trailing characters"},
        {R"({"tag":"x","n":[1,2]})"s + '\0' + " junk {{", "trailing characters"},
        {R"({"tag":"x","n":[1,2]} )"s + '\0', "trailing characters"},
        {R"({"tag":"x","n":[1,2])"s + '\0' + "}", "expected `,` or `}`"},
        {R"({"tag":"x","n":[1,2)"s + '\0' + "]}", "expected `,` or `]`"},
        {R"({"tag":"x","n":[)"s + '\0' + "]}", "expected value"},
        {R"({"tag":"x",)"s + '\0' + R"("n":[1]})", "key must be a string"},
        {R"({)"s + '\0' + "}", "key must be a string"},
        {R"({"tag":)"s + '\0' + R"(,"n":[1]})", "expected value"},
        {R"({"tag")"s + '\0' + R"(:"x","n":[1]})", "expected `:`"},
        {"\0"s, "expected value"},
        {"\0"s + R"({"tag":"x","n":[1]})", "expected value"},
        {R"({"tag":"x)"s + '\0' + R"(","n":[1]})", "control character (\\u0000-\\u001F) found while parsing a string"},
    };
    for (const auto& c : cases) {
        // `PrintToString` escapes the NUL, keeping the failing text readable in the test log.
        SCOPED_TRACE(testing::PrintToString(c.text));
        auto record = ov_json::read<Tagged>(c.text);
        ASSERT_FALSE(record.has_value());
        // `rfind` with position 0 can only match at the start, so this is a prefix test. What
        // follows may differ, as the record reader can add its type name.
        EXPECT_EQ(record.error().rfind(c.problem, 0), 0u) << record.error();
        auto value = ov_json::parse_value(c.text);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error().rfind(c.problem, 0), 0u) << value.error();
        auto checked = ov_json::check_well_formed(c.text);
        ASSERT_FALSE(checked.has_value());
        // The check without a result must agree with `parse_value` on the whole message, position
        // included.
        EXPECT_EQ(checked.error(), value.error());
    }
    // the escaped form is an ordinary character of the string
    const std::string escaped = R"({"tag":"x\u0000y","n":[0]})";
    auto record = ov_json::read<Tagged>(escaped);
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->tag, "x\0y"s);
    EXPECT_EQ(ov_json::write(*record).value(), escaped);
    EXPECT_EQ(ov_json::parse_value(escaped).value()["tag"], "x\0y"s);
}

}  // namespace
