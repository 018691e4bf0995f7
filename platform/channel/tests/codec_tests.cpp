/*
 * Pins down the binary format of Values, method calls and replies, byte by byte, and checks that
 * damaged input is refused with an error. Golden tables fix the bytes in both directions, so a
 * change to the writer and the reader together still shows up. Other tables list malformed input
 * with the expected message, and a seeded run damages real messages at random. The same limits on
 * nesting and text are tested for writing and for reading, so that what gets written can be read
 * back.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/channel/codec.hpp"
#include "platform/channel/method_codec.hpp"

namespace pc = platform::channel;
using pc::Bytes;
using pc::Value;

namespace {

// Joins byte runs, so that a row can put a short header in front of a long or shared body.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds a real from its exact bits, for values such as a NaN with a payload that a plain literal
// does not spell.
Value real_bits(std::uint64_t bits) { return Value(std::bit_cast<double>(bits)); }

// One value with its exact encoding. The decoded kind is kept apart because an int64 that fits 32
// bits is written as int32 and comes back as one.
struct Golden {
    const char* name;
    Value value;
    Bytes bytes;
    pc::Kind decoded_kind;
};

// A value starts with a type byte, and numbers follow with the lowest byte first, so 5 is 3, 5, 0,
// 0, 0. Sizes up to 253 take one byte; 254 announces a two-byte size and 255 a four-byte size. The
// string rows sit on both sides of each step: 253 is written as 253, 254 as 254, 0xfe, 0, and
// 65536 as 255, 0, 0, 1, 0.
std::vector<Golden> goldens() {
    // 1.0 has the bits 0x3ff0000000000000, here with the lowest byte first.
    const Bytes one_f64 = {0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
    // Reals and typed number lists are padded with zeros up to a multiple of their element size.
    // An int32 list of two has its type and count at offsets 0 and 1, then two zeros, and its
    // numbers start at 4. In the nested row the real's type byte is at offset 9, so six zeros
    // bring the number to 16. An empty int64 list is padded too, which makes it 8 bytes long.
    return {
        {"null", Value(), {0}, pc::Kind::null},
        {"true", Value(true), {1}, pc::Kind::boolean},
        {"false", Value(false), {2}, pc::Kind::boolean},
        {"int32 one", Value(1), {3, 1, 0, 0, 0}, pc::Kind::int32},
        {"int32 minus one", Value(-1), {3, 0xff, 0xff, 0xff, 0xff}, pc::Kind::int32},
        {"int32 min", Value(std::numeric_limits<std::int32_t>::min()), {3, 0, 0, 0, 0x80}, pc::Kind::int32},
        {"int64 that fits 32 bits", Value::int64(5), {3, 5, 0, 0, 0}, pc::Kind::int32},
        {"2^31", Value(std::int64_t{1} << 31), {4, 0, 0, 0, 0x80, 0, 0, 0, 0}, pc::Kind::int64},
        {"-2^31 - 1", Value(-(std::int64_t{1} << 31) - 1), {4, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff},
         pc::Kind::int64},
        {"int64 max", Value(std::numeric_limits<std::int64_t>::max()),
         {4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, pc::Kind::int64},
        {"int64 min", Value(std::numeric_limits<std::int64_t>::min()), {4, 0, 0, 0, 0, 0, 0, 0, 0x80},
         pc::Kind::int64},
        {"real aligned to 8", Value(1.0), cat({{6, 0, 0, 0, 0, 0, 0, 0}, one_f64}), pc::Kind::real},
        {"minus zero", Value(-0.0), {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, pc::Kind::real},
        {"NaN payload", real_bits(0x7ff8000000000001ULL), {6, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xf8, 0x7f},
         pc::Kind::real},
        {"empty string", Value(""), {7, 0}, pc::Kind::string},
        {"string", Value("hi"), {7, 2, 'h', 'i'}, pc::Kind::string},
        {"two-byte UTF-8", Value("\xc3\xa9"), {7, 2, 0xc3, 0xa9}, pc::Kind::string},
        {"string of 253", Value(std::string(253, 'a')), cat({{7, 253}, Bytes(253, 'a')}), pc::Kind::string},
        {"string of 254", Value(std::string(254, 'a')), cat({{7, 254, 0xfe, 0}, Bytes(254, 'a')}), pc::Kind::string},
        {"string of 65535", Value(std::string(65535, 'a')), cat({{7, 254, 0xff, 0xff}, Bytes(65535, 'a')}),
         pc::Kind::string},
        {"string of 65536", Value(std::string(65536, 'a')), cat({{7, 255, 0, 0, 1, 0}, Bytes(65536, 'a')}),
         pc::Kind::string},
        {"bytes", Value(Bytes{1, 2, 0xff}), {8, 3, 1, 2, 0xff}, pc::Kind::bytes},
        {"int32 list", Value(pc::Int32List{1, -1}), {9, 2, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
         pc::Kind::int32_list},
        {"int64 list", Value(pc::Int64List{1}), {10, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
         pc::Kind::int64_list},
        {"float64 list", Value(pc::Float64List{1.0}), cat({{11, 1, 0, 0, 0, 0, 0, 0}, one_f64}),
         pc::Kind::float64_list},
        {"float32 list", Value(pc::Float32List{1.0f}), {14, 1, 0, 0, 0, 0, 0x80, 0x3f}, pc::Kind::float32_list},
        {"empty number list", Value(pc::Int64List{}), {10, 0, 0, 0, 0, 0, 0, 0}, pc::Kind::int64_list},
        {"empty list", Value(pc::List{}), {12, 0}, pc::Kind::list},
        {"list", Value(pc::List{Value(1), Value("a")}), {12, 2, 3, 1, 0, 0, 0, 7, 1, 'a'}, pc::Kind::list},
        {"empty map", Value(pc::Map{}), {13, 0}, pc::Kind::map},
        {"map in insertion order", Value(pc::Map{{Value("b"), Value()}, {Value("a"), Value(true)}}),
         {13, 2, 7, 1, 'b', 0, 7, 1, 'a', 1}, pc::Kind::map},
        {"map with an integer key", Value(pc::Map{{Value(7), Value("x")}}), {13, 1, 3, 7, 0, 0, 0, 7, 1, 'x'},
         pc::Kind::map},
        // Alignment counts from the start of the message, not of the list.
        {"nested list, map and real",
         Value(pc::List{Value(pc::Map{{Value("x"), Value(pc::List{Value(1.0)})}})}),
         cat({{12, 1, 13, 1, 7, 1, 'x', 12, 1, 6, 0, 0, 0, 0, 0, 0}, one_f64}), pc::Kind::list},
    };
}

// Decoding starts from the golden bytes and not from the encoder's output, so an error shared by
// both sides cannot cancel out.
TEST(Codec, WritesAndReadsTheGoldenBytesOfEveryType) {
    for (const auto& g : goldens()) {
        SCOPED_TRACE(g.name);
        auto bytes = pc::encode(g.value);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(*bytes, g.bytes);
        auto back = pc::decode(g.bytes);
        ASSERT_TRUE(back) << back.error().message << " at " << back.error().offset;
        EXPECT_EQ(back->kind(), g.decoded_kind);
        // A narrowed integer comes back as another kind, so there only the number is compared, as
        // for the int64 holding 5.
        if (g.value.kind() == g.decoded_kind) EXPECT_EQ(*back, g.value);
        else EXPECT_EQ(back->get_int(), g.value.get_int());
    }
}

TEST(Codec, KeepsTheBitsOfSpecialReals) {
    // In order: minus zero, a quiet NaN with a payload, minus infinity, the smallest subnormal and
    // a signalling NaN.
    for (std::uint64_t bits : {0x8000000000000000ULL, 0x7ff8000000000001ULL, 0xfff0000000000000ULL,
                               0x0000000000000001ULL, 0x7ff4000000000000ULL}) {
        auto back = pc::decode(*pc::encode(real_bits(bits)));
        ASSERT_TRUE(back);
        // Comparing as doubles would not do: a NaN differs from itself, and -0.0 equals 0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*back->get_real()), bits);
    }
}

// Each level is a list of one item, and a null sits in the innermost. A depth of 2 gives 12, 1,
// 12, 1, 0.
Bytes nested_lists(std::size_t depth) {
    Bytes out;
    for (std::size_t i = 0; i < depth; ++i) out.insert(out.end(), {12, 1});
    out.push_back(0);
    return out;
}

TEST(Codec, RefusesMalformedInputWithAnError) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // The huge sizes claim up to 4294967295 items with few or no bytes behind them, and must fail
    // on the claim itself. An item takes at least one byte and a map entry at least two, so 12, 2,
    // 0 is refused as a list that is too short. With 12, 2, 0, 3, 1 there are enough bytes for two
    // items, and the error comes from the int32 inside. The bytes 0xed, 0xa0, 0x80 would spell
    // U+D800, a surrogate, which UTF-8 does not allow.
    const std::vector<Case> cases = {
        {"nothing", {}, "truncated: a value is missing"},
        {"truncated int32", {3, 1, 0}, "truncated int32"},
        {"truncated int64", {4, 1, 0, 0, 0, 0, 0, 0}, "truncated int64"},
        {"truncated real", {6, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "truncated real"},
        {"real without its padding", {6, 0, 0}, "truncated real"},
        {"unused type 5", {5, 0}, "unknown type byte"},
        {"type 15", {15}, "unknown type byte"},
        {"type 255", {255}, "unknown type byte"},
        {"string past the end", {7, 5, 'a'}, "a string runs past the end"},
        {"huge string size", {7, 255, 0xff, 0xff, 0xff, 0xff}, "a string runs past the end"},
        {"truncated two-byte size", {7, 254, 1}, "truncated size"},
        {"truncated four-byte size", {8, 255, 1, 0}, "truncated size"},
        {"bytes past the end", {8, 2, 1}, "bytes run past the end"},
        {"huge list", {12, 255, 0xff, 0xff, 0xff, 0xff}, "a list runs past the end"},
        {"list short of items", {12, 2, 0}, "a list runs past the end"},
        {"list item cut short", {12, 2, 0, 3, 1}, "truncated int32"},
        {"huge map", {13, 255, 0xff, 0xff, 0xff, 0xff, 0, 0}, "a map runs past the end"},
        {"map without a value", {13, 1, 0}, "a map runs past the end"},
        {"int32 list short", {9, 2, 0, 0, 1, 0, 0, 0}, "a number list runs past the end"},
        {"huge float64 list", {11, 255, 0xff, 0xff, 0xff, 0xff, 0, 0}, "a number list runs past the end"},
        {"bad UTF-8", {7, 2, 0xc3, 0x28}, "text is not UTF-8"},
        {"UTF-8 surrogate", {7, 3, 0xed, 0xa0, 0x80}, "text is not UTF-8"},
        {"cut UTF-8", {7, 1, 0xe2}, "text is not UTF-8"},
        {"trailing bytes", {0, 0}, "bytes left after the value"},
        {"nesting past the cap", nested_lists(129), "values nest too deeply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = pc::decode(c.bytes);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message, c.message);
        // The offset may equal the size, since input that stops too early fails just past its last
        // byte. For the empty input it can only be 0.
        EXPECT_LE(v.error().offset, c.bytes.size());
    }
    EXPECT_TRUE(pc::decode(nested_lists(128))) << "the cap itself is allowed";
}

TEST(Codec, RefusesToWriteWhatCannotBeReadBack) {
    Value deep;
    // Starts from a null and wraps it in 129 lists, one more than the depth the reader accepts.
    for (int i = 0; i < 129; ++i) deep = Value(pc::List{std::move(deep)});
    auto too_deep = pc::encode(deep);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "values nest too deeply");

    // The bad text is a value inside a map, so the error has to come up from a nested level.
    auto bad_text = pc::encode(Value(pc::Map{{Value("k"), Value(std::string("\xff\xfe"))}}));
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().message, "text is not UTF-8");
}

// A message with many kinds in one: text beyond ASCII, an integer too large for 32 bits, bytes of
// odd length and all four typed number lists. Because padding depends on the offset, a single
// inserted or removed byte shifts the alignment of what follows.
Value rich_value() {
    pc::Map item{{Value("id"), Value("6F1C2A")},
                 {Value("path"), Value("/home/u/Downloads/caf\xc3\xa9.iso")},
                 {Value("bytes"), Value(std::int64_t{5'000'000'000})},
                 {Value("score"), Value(0.25)},
                 {Value("tags"), Value(pc::List{Value("a"), Value(true), Value()})},
                 {Value("thumb"), Value(Bytes{1, 2, 3, 4, 5})},
                 {Value("sizes"), Value(pc::Int32List{1, 2, 3})},
                 {Value("times"), Value(pc::Int64List{-1, 1LL << 40})},
                 {Value("weights"), Value(pc::Float32List{0.5f})},
                 {Value("ratios"), Value(pc::Float64List{-0.0, 2.5})}};
    return Value(pc::Map{{Value("jobId"), Value("J")}, {Value("type"), Value("finding")}, {Value("item"), Value(item)}});
}

// Random damage to real messages: decoding answers a value or an error and
// never reads out of bounds (the sanitizer builds run this too); whatever it
// accepts writes back to bytes that read back the same.
TEST(Codec, SurvivesSeededMutations) {
    const auto seed_bytes = *pc::encode(rich_value());
    const auto call_bytes = *pc::encode_method_call({"scan", rich_value()});
    // The standard fixes the output of mt19937 for a given seed, and the draws are reduced with a
    // plain remainder instead of a library distribution, so a failing round can be repeated.
    std::mt19937 random(20261215);
    std::size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // Odd rounds damage a bare value and even rounds a method call; the branch below relies on
        // the same split.
        Bytes bytes = (round % 2) ? seed_bytes : call_bytes;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            // The four kinds of damage are a replaced byte, a flipped bit, a shortened message and
            // an inserted byte.
            switch (random() % 4) {
            case 0: bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random()); break;
            case 1: bytes[random() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            // The new length runs from 1 to the current size. It never reaches 0, which would make
            // the next edit's remainder a division by zero.
            case 2: bytes.resize(random() % bytes.size() + 1); break;
            case 3: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(random() % bytes.size()),
                                 static_cast<std::uint8_t>(random()));
                break;
            }
        }
        // Only bare values must survive a round trip. For method calls the results are ignored,
        // and the round shows just that both envelope readers return, even when a damaged call is
        // read as a reply.
        if (round % 2) {
            auto v = pc::decode(bytes);
            if (!v) continue;
            ++accepted;
            auto again = pc::encode(*v);
            ASSERT_TRUE(again);
            // Kinds may narrow (an int64 that fits comes back int32), so
            // the bytes are the fixed point, not the value.
            auto back = pc::decode(*again);
            ASSERT_TRUE(back);
            ASSERT_EQ(pc::encode(*back), again);
        } else {
            (void)pc::decode_method_call(bytes);
            (void)pc::decode_reply(bytes);
        }
    }
    EXPECT_GT(accepted, 0u) << "some mutations must still decode, or the run shows nothing";
}

// A reply opens with an envelope byte: 0 is followed by the result, 1 by code, message and
// details. Not implemented is an empty message. A missing message or missing details still take
// their place as a null byte. The envelope byte counts for alignment, so the real's type byte is
// at offset 1 and six zeros bring the number to 8.
TEST(MethodCodec, WritesCallsAndTheThreeReplies) {
    struct Case {
        const char* name;
        pc::Reply reply;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"success", pc::Reply::success(Value(1)), {0, 3, 1, 0, 0, 0}},
        {"success aligned from the envelope", pc::Reply::success(Value(1.0)),
         {0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"error", pc::Reply::error("c", "m", Value(2)), {1, 7, 1, 'c', 7, 1, 'm', 3, 2, 0, 0, 0}},
        {"error without message", pc::Reply::error("c"), {1, 7, 1, 'c', 0, 0}},
        {"not implemented", pc::Reply::not_implemented(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = pc::encode_reply(c.reply);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, c.bytes);
        auto back = pc::decode_reply(c.bytes);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.reply);
    }
    const pc::MethodCall call{"m", Value(pc::Map{{Value("k"), Value(false)}})};
    auto bytes = pc::encode_method_call(call);
    ASSERT_TRUE(bytes);
    // A call has no envelope byte: the method name is written as a text value, with the arguments
    // straight after it.
    EXPECT_EQ(*bytes, (Bytes{7, 1, 'm', 13, 1, 7, 1, 'k', 2}));
    EXPECT_EQ(pc::decode_method_call(*bytes), call);
}

// An empty reply is not in the list because it is the valid form of not implemented, while an
// empty call is refused.
TEST(MethodCodec, RefusesMalformedEnvelopes) {
    const std::vector<Bytes> replies = {
        {2},                            // unknown envelope
        {0},                            // success without a value
        {0, 0, 0},                      // trailing bytes
        {1, 3, 1, 0, 0, 0, 0, 0},       // code not text
        {1, 7, 1, 'c', 3, 1, 0, 0, 0, 0},  // message not text
        {1, 7, 1, 'c', 0},              // details missing
    };
    for (const auto& bytes : replies) EXPECT_FALSE(pc::decode_reply(bytes)) << testing::PrintToString(bytes);
    // In order: nothing at all, a name that is an integer, a name without arguments, and a byte
    // left over after the arguments.
    const std::vector<Bytes> calls = {{}, {3, 1, 0, 0, 0, 0}, {7, 1, 'm'}, {7, 1, 'm', 0, 0}};
    for (const auto& bytes : calls) EXPECT_FALSE(pc::decode_method_call(bytes)) << testing::PrintToString(bytes);
}

}  // namespace
