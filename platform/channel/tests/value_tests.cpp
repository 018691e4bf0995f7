/*
 * Pins down the channel's value type: which kind a constructor picks, what the getters answer, how
 * maps order and compare their entries, and how values become JSON and return from it. Several
 * tests are about sharing: copies of maps, texts and lists may read common storage, so tables of
 * changes are run on one copy, and its siblings and source are then compared with what they held
 * before. Where equality cannot show sharing, the tests compare the addresses of keys or texts
 * instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/channel/value.hpp"
#include "platform/channel/value_json.hpp"

namespace pc = platform::channel;
using pc::Value;

namespace {

TEST(Value, ConstructorsPickTheKind) {
    EXPECT_EQ(Value().kind(), pc::Kind::null);
    EXPECT_EQ(Value(nullptr).kind(), pc::Kind::null);
    EXPECT_EQ(Value(true).kind(), pc::Kind::boolean);
    EXPECT_EQ(Value("text").kind(), pc::Kind::string) << "a C string is text, not a Boolean";
    EXPECT_EQ(Value(std::int16_t{1}).kind(), pc::Kind::int32);
    EXPECT_EQ(Value(std::uint16_t{65535}).kind(), pc::Kind::int32);
    // 4,000,000,000 lies past the largest int32, 2,147,483,647; the 64-bit kind keeps it from
    // turning negative.
    EXPECT_EQ(Value(std::uint32_t{4'000'000'000u}).kind(), pc::Kind::int64);
    EXPECT_EQ(Value(std::uint32_t{4'000'000'000u}).get_int(), 4'000'000'000LL);
    EXPECT_EQ(Value(1LL).kind(), pc::Kind::int64);
    EXPECT_EQ(Value(2.0f).kind(), pc::Kind::real);
}

TEST(Value, AccessorsAnswerOnlyTheirKind) {
    const Value n(7);
    EXPECT_EQ(n.get_int(), 7);
    // An integer also answers as a real number, but not the other way round: 1.5 below gives no
    // integer rather than a truncated 1.
    EXPECT_EQ(n.get_number(), 7.0);
    EXPECT_EQ(n.get_string(), nullptr);
    EXPECT_EQ(n.get_bool(), nullptr);
    EXPECT_EQ(Value("7").get_int(), std::nullopt);
    EXPECT_EQ(Value(true).get_int(), std::nullopt) << "a Boolean is no number";
    EXPECT_EQ(Value(1.5).get_int(), std::nullopt);
    // Looking up a key in a value that is not a map answers null, the same as a key that is absent
    // from a map.
    EXPECT_EQ(Value(1).find("k"), nullptr);
}

TEST(Value, MapsKeepInsertionOrderAndReplaceInPlace) {
    pc::Map m;
    m.set("z", 1);
    m.set("a", 2);
    m["m"] = Value("x");
    // The second set of z overwrites the value in its first place, so the order stays z, a, m and
    // the size stays 3.
    m.set("z", 3);
    std::vector<std::string> keys;
    for (const auto& e : m) keys.push_back(*e.key.get_string());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_EQ(m.find("z")->get_int(), 3);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_TRUE(m.erase("a"));
    // The result tells whether there was an entry to remove, so erasing the same key again answers
    // false.
    EXPECT_FALSE(m.erase("a"));
    EXPECT_EQ(m.find("a"), nullptr);
    EXPECT_EQ(m.find(Value(1)), nullptr) << "an integer key is not the text key";
    m.set(Value(1), Value("one"));
    EXPECT_EQ(*m.find(Value(1))->get_string(), "one");
    EXPECT_EQ(Value(m).find_string("m") != nullptr, true);
    EXPECT_EQ(Value(m).find_string("z"), nullptr) << "not text";
}

// A shared map's copies read the same entries; each change, by any of the
// changing calls, lands in that copy alone.
TEST(Value, SharedMapsChangeOnlyTheCopyChanged) {
    // A map inside the shared one, so that the nested case can show that a change two levels down
    // stays in its copy too.
    const pc::Map identity{{"device", 1}, {"inode", 2}};
    const pc::Map parent = pc::Map::shared(pc::Map{{"path", "/home"}, {"identity", identity}});
    using Change = std::function<void(pc::Map&)>;
    // Each change must really alter the contents, since the loop expects the changed copy to
    // differ from its parent. The non-const find and begin belong here because they hand out
    // writable access to the entries.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"set", [](pc::Map& m) { m.set("path", "/other"); }},
        {"set by value key", [](pc::Map& m) { m.set(Value("path"), Value("/other")); }},
        {"append", [](pc::Map& m) { m.append("extra", 1); }},
        {"index", [](pc::Map& m) { m["path"] = Value("/other"); }},
        {"find", [](pc::Map& m) { *m.find("path") = Value("/other"); }},
        {"erase", [](pc::Map& m) { m.erase("path"); }},
        {"iterate", [](pc::Map& m) { m.begin()->value = Value("/other"); }},
        {"nested", [](pc::Map& m) { m.find("identity")->get_map()->set("inode", 9); }},
        {"clear", [](pc::Map& m) { m.clear(); }},
    };
    for (const auto& [name, change] : changes) {
        pc::Map copy = parent;
        // Taken before the change, so it shows whether one copy's change reaches a sibling through
        // the storage they have in common.
        const pc::Map other = parent;
        EXPECT_TRUE(copy.is_shared() && other.is_shared()) << name;
        EXPECT_EQ(copy, parent) << name;
        change(copy);
        EXPECT_NE(copy, parent) << name;
        EXPECT_EQ(*parent.find("path")->get_string(), "/home") << name;
        EXPECT_EQ(*parent.find("identity")->get_map(), identity) << name;
        EXPECT_EQ(other, parent) << name;
        // A shared map equals a plainly built one with the same entries; being shared is no part
        // of equality.
        EXPECT_EQ(Value(other), Value(pc::Map{{"path", "/home"}, {"identity", identity}})) << name;
    }
    // looking for an absent key changes nothing, so the copy stays shared
    pc::Map copy = parent;
    EXPECT_EQ(copy.find("absent"), nullptr);
    EXPECT_FALSE(copy.erase("absent"));
    EXPECT_TRUE(copy.is_shared());
    // a moved-from map is empty and unshared; a plain map's copies are copies
    pc::Map moved = std::move(copy);
    EXPECT_TRUE(copy.empty() && !copy.is_shared());
    EXPECT_EQ(moved, parent);
    pc::Map plain{{"k", 1}};
    pc::Map plainCopy = plain;
    plain.set("k", 2);
    EXPECT_FALSE(plainCopy.is_shared());
    EXPECT_EQ(plainCopy.find("k")->get_int(), 1);
}

// Copies of a map hold its keys in common; whatever changes one copy's keys
// or values leaves the others, and the map they came from, as they were.
TEST(Value, CopiesOfAMapChangeApart) {
    const pc::Map base{{"id", "a"}, {"size", 1}, {"path", "/p"}};
    using Change = std::function<void(pc::Map&)>;
    // One way to change a copy of the base, with the whole map that copy should then be, order
    // included.
    struct Case {
        const char* name;
        Change change;
        pc::Map expected;
    };
    // Two of the erasing cases end with three keys again, as the base has, but with another key or
    // another order. A mix-up between the copy's keys and the base's therefore cannot hide behind
    // a matching size.
    const std::vector<Case> cases = {
        {"append", [](pc::Map& m) { m.append("extra", 2); },
         pc::Map{{"id", "a"}, {"size", 1}, {"path", "/p"}, {"extra", 2}}},
        {"set new", [](pc::Map& m) { m.set("extra", 2); },
         pc::Map{{"id", "a"}, {"size", 1}, {"path", "/p"}, {"extra", 2}}},
        {"set existing", [](pc::Map& m) { m.set("size", 5); }, pc::Map{{"id", "a"}, {"size", 5}, {"path", "/p"}}},
        {"set by value key", [](pc::Map& m) { m.set(Value(7), Value("seven")); },
         pc::Map{{"id", "a"}, {"size", 1}, {"path", "/p"}, {Value(7), Value("seven")}}},
        {"index new", [](pc::Map& m) { m["extra"] = Value(true); },
         pc::Map{{"id", "a"}, {"size", 1}, {"path", "/p"}, {"extra", true}}},
        {"erase first", [](pc::Map& m) { m.erase("id"); }, pc::Map{{"size", 1}, {"path", "/p"}}},
        {"erase middle, then append", [](pc::Map& m) { m.erase("size"), m.append("size", 9); },
         pc::Map{{"id", "a"}, {"path", "/p"}, {"size", 9}}},
        {"erase last, then append another", [](pc::Map& m) { m.erase("path"), m.append("name", "n"); },
         pc::Map{{"id", "a"}, {"size", 1}, {"name", "n"}}},
        {"clear, then append", [](pc::Map& m) { m.clear(), m.append("only", 0); }, pc::Map{{"only", 0}}},
        {"reserve, then append", [](pc::Map& m) { m.reserve(64), m.append("extra", 2); },
         pc::Map{{"id", "a"}, {"size", 1}, {"path", "/p"}, {"extra", 2}}},
        {"iterate", [](pc::Map& m) { (m.begin() + 1)->value = Value(3); },
         pc::Map{{"id", "a"}, {"size", 3}, {"path", "/p"}}},
    };
    for (const auto& [name, change, expected] : cases) {
        pc::Map copy = base;
        pc::Map sibling = base;
        change(copy);
        EXPECT_EQ(copy, expected) << name;
        EXPECT_EQ(sibling, base) << name;
        EXPECT_EQ(base, (pc::Map{{"id", "a"}, {"size", 1}, {"path", "/p"}})) << name;
        // the sibling still grows on its own keys
        sibling.append("other", 1);
        EXPECT_EQ(sibling, (pc::Map{{"id", "a"}, {"size", 1}, {"path", "/p"}, {"other", 1}})) << name;
        // The changed copy is read again after its sibling grew. In the append case both now have
        // a fourth entry, extra in one and other in the other, so neither may write into a slot
        // that the other reads.
        EXPECT_EQ(copy, expected) << name;
        // The keys are read by iteration as well, so that the check of their order does not rest
        // on map equality alone. The integer key 7 has no text and gets a fixed label.
        std::vector<std::string> keys;
        for (const auto& entry : copy)
            keys.push_back(entry.key.get_string() ? *entry.key.get_string() : "(not text)");
        std::vector<std::string> expectedKeys;
        for (const auto& entry : expected)
            expectedKeys.push_back(entry.key.get_string() ? *entry.key.get_string() : "(not text)");
        EXPECT_EQ(keys, expectedKeys) << name;
    }
    // two maps that start from one copy and append the same keys stay equal
    pc::Map a = base, b = base;
    a.append("k", 1);
    b.append("k", 1);
    // The appends are interleaved so that one map is a key ahead at the comparison: a holds k and
    // l while b still ends at k. They are equal again once b has caught up.
    a.append("l", 2);
    EXPECT_NE(a, b);
    b.append("l", 2);
    EXPECT_EQ(a, b);
    // b drops a key from the middle of a sequence that both maps have; a must still read all five
    // of its entries.
    b.erase("k");
    EXPECT_EQ(a, (pc::Map{{"id", "a"}, {"size", 1}, {"path", "/p"}, {"k", 1}, {"l", 2}}));
}

// Maps built entry by entry with the keys of a map made before them hold
// that map's keys, however they were appended; one that parts from the
// shape on the way, or changes its keys later, leaves the others as read.
TEST(Value, MapsBuiltAlikeShareOneKeyTable) {
    using Put = std::function<void(pc::Map&, const char*, Value)>;
    const std::vector<std::pair<const char*, Put>> puts = {
        {"set", [](pc::Map& m, const char* k, Value v) { m.set(k, std::move(v)); }},
        {"append", [](pc::Map& m, const char* k, Value v) { m.append(k, std::move(v)); }},
        {"index", [](pc::Map& m, const char* k, Value v) { m[k] = std::move(v); }},
    };
    using Build = std::function<pc::Map(int)>;
    std::vector<std::pair<const char*, Build>> builds;
    // Each builder captures a reference to an element of `puts`, not to a loop copy, so `puts` has
    // to outlive `builds`.
    for (const auto& [name, put] : puts)
        builds.emplace_back(name, [&put](int i) {
            pc::Map m;
            put(m, "id", Value("file-" + std::to_string(i)));
            put(m, "title", Value("a title"));
            put(m, "bytes", Value(i));
            return m;
        });
    // Gives the address of a key: equal addresses from two maps mean one stored key, which
    // comparing the texts could not show. The map is taken as const so that the look does not go
    // through the begin that counts as a change.
    const auto keyAt = [](const pc::Map& m, std::ptrdiff_t i) { return &(m.begin() + i)->key; };
    const auto expected = [](int i) { return pc::Map{{"id", "file-" + std::to_string(i)}, {"title", "a title"}, {"bytes", i}}; };
    for (const auto& [name, build] : builds) {
        SCOPED_TRACE(name);
        const pc::Map first = build(1);
        const pc::Map second = build(2);
        EXPECT_EQ(keyAt(first, 0), keyAt(second, 0)) << "one table of keys";
        EXPECT_EQ(keyAt(first, 2), keyAt(second, 2));
        // one that parts after its first key, then one of the first shape again
        pc::Map other;
        other.set("id", "dir-1");
        other.set("path", "/p");
        other.set("bytes", 3);
        const pc::Map third = build(3);
        // The map in between left the shape at its second key, although its third key is bytes
        // again. The third build must still end up on the key storage of the first.
        EXPECT_EQ(keyAt(third, 2), keyAt(first, 2));
        EXPECT_EQ(other, (pc::Map{{"id", "dir-1"}, {"path", "/p"}, {"bytes", 3}}));
        // later changes to the keys of one stay in that one
        pc::Map changed = build(4);
        changed.erase("title");
        changed.set("extra", true);
        pc::Map grown = build(5);
        grown.append("more", 1);
        EXPECT_EQ(changed, (pc::Map{{"id", "file-4"}, {"bytes", 4}, {"extra", true}}));
        EXPECT_EQ(grown, (pc::Map{{"id", "file-5"}, {"title", "a title"}, {"bytes", 5}, {"more", 1}}));
        // Reads the first three maps once more, after maps of the same shape have lost and gained
        // keys.
        for (int i : {1, 2, 3}) EXPECT_EQ(i == 1 ? first : i == 2 ? second : third, expected(i));
    }
    // maps of one shape built on several threads at once each read as built
    std::vector<std::vector<pc::Map>> made(4);
    std::vector<std::thread> threads;
    for (auto& maps : made)
        threads.emplace_back([&maps, &build = builds[0].second] {
            // Each thread fills a vector of its own, so what the threads have in common is the
            // builder and whatever storage maps of one shape share.
            for (int i = 0; i < 200; ++i) maps.push_back(build(i));
        });
    // The joins come before the vectors are read, which makes the threads' writes visible here.
    // They are also needed because destroying a thread that is still joinable ends the program.
    for (auto& t : threads) t.join();
    for (const auto& maps : made)
        for (int i = 0; i < 200; ++i) EXPECT_EQ(maps[static_cast<std::size_t>(i)], expected(i));
}

// Copies of a text or a list share one box; a change through any changing
// getter lands in that copy alone, and a pointer a changing getter gave out
// never reaches a copy taken afterwards.
TEST(Value, CopiesShareTextAndListsUntilOneChanges) {
    // A value and a change made through writable access, either on the value itself or by way of a
    // map or list around it.
    struct Case {
        const char* name;
        Value original;
        std::function<void(Value&)> change;
    };
    const std::vector<Case> cases = {
        {"text", Value("a text longer than any inline buffer"),
         [](Value& v) { v.get_string()->append("!"); }},
        {"list", Value(pc::List{Value(1), Value("x")}), [](Value& v) { v.get_list()->push_back(Value(2)); }},
        {"text in a map", Value(pc::Map{{"k", "text"}}),
         [](Value& v) { v.get_map()->find("k")->get_string()->append("!"); }},
        {"list in a list", Value(pc::List{Value(pc::List{Value(1)})}),
         [](Value& v) { v.get_list()->front().get_list()->push_back(Value(2)); }},
    };
    for (const auto& [name, original, change] : cases) {
        const Value before = original;
        Value copy = original;
        const Value other = copy;
        // Of these cases only the first is a text itself. The copy is read through as_const
        // because the changing getter would give it a box of its own before the addresses are
        // compared.
        if (const std::string* text = original.get_string()) {
            EXPECT_EQ(text, std::as_const(copy).get_string()) << name << ": one box for both";
        }
        change(copy);
        EXPECT_NE(copy, original) << name;
        EXPECT_EQ(original, before) << name;
        EXPECT_EQ(other, before) << name;
        // a copy taken after changing access was given out keeps its own contents
        Value changed = before;
        change(changed);
        const Value once = changed;
        Value later = changed;
        // `changed` has been through a changing getter once already, and two copies were taken
        // since. This second change has to part from them again rather than write where the first
        // one did.
        change(changed);
        EXPECT_EQ(later, once) << name;
        EXPECT_NE(changed, once) << name;
    }
    // moving leaves null behind; equal contents in two boxes are equal
    Value text("moved text, long enough to need its own buffer");
    const Value moved = std::move(text);
    EXPECT_TRUE(text.is_null());
    EXPECT_EQ(moved, Value("moved text, long enough to need its own buffer"));
}

TEST(Value, EqualityComparesRealsByTheirBits) {
    // The ordinary comparison calls the two zeros equal and a NaN unlike itself. Comparing bits
    // reverses both, so a value that holds a NaN still equals its own copy, also inside a list.
    EXPECT_NE(Value(0.0), Value(-0.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(Value(nan), Value(nan));
    EXPECT_EQ(Value(pc::List{Value(nan)}), Value(pc::List{Value(nan)}));
    EXPECT_NE(Value(1), Value::int64(1)) << "kinds differ";
    EXPECT_NE(Value(pc::Map{{Value("a"), Value(1)}, {Value("b"), Value(2)}}),
              Value(pc::Map{{Value("b"), Value(2)}, {Value("a"), Value(1)}}))
        << "order is part of a map";
}

TEST(ValueJson, ConvertsBothWays) {
    const auto json = nlohmann::json::parse(
        R"({"b": true, "n": null, "i": -3, "big": 5000000000, "u": 18446744073709551615, "r": 0.5,
            "s": "caf\u00e9", "l": [1, "x"], "m": {"k": []}})");
    const Value v = pc::from_json(json);
    // The size of the number picks the kind: -3 fits 32 bits, while 5,000,000,000 does not and
    // becomes an int64.
    EXPECT_EQ(v.find("i")->kind(), pc::Kind::int32);
    EXPECT_EQ(v.find("big")->kind(), pc::Kind::int64);
    EXPECT_EQ(v.find("u")->kind(), pc::Kind::real) << "past the signed range";
    // The JSON escape names U+00E9, which is the two bytes C3 A9 in UTF-8.
    EXPECT_EQ(*v.find_string("s"), "caf\xc3\xa9");
    auto back = pc::to_json(v);
    ASSERT_TRUE(back);
    auto expected = json;
    // 18446744073709551615 is 2^64 - 1, which no double holds exactly; it rounds to 2^64. This
    // entry therefore returns as a real, and the expectation is changed to match.
    expected["u"] = 18446744073709551615.0;
    EXPECT_EQ(*back, expected);

    // JSON has no type for bytes, so they turn into an array of numbers.
    auto bytes = pc::to_json(Value(pc::Bytes{1, 255}));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, nlohmann::json::parse("[1, 255]"));
    // The keys of a JSON object are text. An integer key makes the whole conversion fail with a
    // message naming its kind, rather than becoming "1".
    auto refused = pc::to_json(Value(pc::Map{{Value(1), Value()}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a map key is a int32, not text");
}

}  // namespace
