/*
 * Checks how file identities, snapshots and parent identities are written to JSON and read back,
 * and when two snapshots count as the same object after a move. The two times in an identity are
 * signed 128-bit nanosecond counts and travel as decimal strings, while the other numbers stay
 * JSON numbers. The reading tests fix what is accepted, what is normalized and which message a
 * refusal carries. The snapshot tests contrast plain equality with same_moved_object, which
 * tolerates a new change time.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_store/identity.hpp"

namespace ov_store {
namespace {

// The shift is done unsigned because 2^127 does not fit the signed type; after subtracting 1 the
// result does.
constexpr __int128 kMax = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
// Written as -kMax - 1 because the magnitude of the minimum, 2^127, cannot be held as a positive
// value and then negated.
constexpr __int128 kMin = -kMax - 1;

// Puts the unsigned fields at their largest value and the two times at opposite ends of their
// range.
FileIdentity sample_identity() { return {UINT64_MAX, UINT64_MAX, 0xFFFFFFFFu, UINT64_MAX, UINT64_MAX, kMin, kMax}; }

TEST(Identity, RoundTripsAtTheExtremes) {
    for (const FileIdentity& id : {sample_identity(), FileIdentity{}, FileIdentity{1, 2, 0100644, 1, 5, -1, 0}}) {
        const std::string text = to_json(id);
        auto back = read_json<FileIdentity>(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, id);
    }
    // Members come out in declaration order, and the times are quoted even when they are 0 or
    // negative.
    EXPECT_EQ(to_json(FileIdentity{1, 2, 3, 4, 5, 0, -7}),
              R"({"device":1,"inode":2,"mode":3,"links":4,"size":5,"modified_ns":"0","changed_ns":"-7"})");
    // The é must be written as its two UTF-8 bytes, c3 a9, and not as an escape.
    const Snapshot snap{FileIdentity{1, 2, 3, 4, 5, 6, 7}, "fp\u00e9", 8, 9};
    EXPECT_EQ(to_json(snap),
              "{\"identity\":{\"device\":1,\"inode\":2,\"mode\":3,\"links\":4,\"size\":5,\"modified_ns\":\"6\","
              "\"changed_ns\":\"7\"},\"fingerprint\":\"fp\xc3\xa9\",\"allocated_bytes\":8,\"entries\":9}");
    EXPECT_EQ(read_json<Snapshot>(to_json(snap)).value(), snap);
    const ParentIdentity parent{"/a/b", FileIdentity{}};
    EXPECT_EQ(read_json<ParentIdentity>(to_json(parent)).value(), parent);
    // the tree form lists keys alphabetically, times still as strings
    EXPECT_EQ(to_tree(FileIdentity{1, 2, 3, 4, 5, 6, 7}).dump(),
              R"({"changed_ns":"7","device":1,"inode":2,"links":4,"mode":3,"modified_ns":"6","size":5})");
}

TEST(Identity, TimesReadLenientlyAndWriteCanonically) {
    // A plus sign, leading zeros and a negative zero are accepted on reading: "+0012" becomes 12
    // and "-0" becomes 0. Writing the result again gives "12" and "0", so the original spelling is
    // not kept.
    auto r = read_json<FileIdentity>(
        R"({"device":1,"inode":2,"mode":3,"links":4,"size":5,"modified_ns":"+0012","changed_ns":"-0"})");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->modified_ns == 12);
    EXPECT_TRUE(r->changed_ns == 0);
    EXPECT_NE(to_json(*r).find(R"("modified_ns":"12","changed_ns":"0")"), std::string::npos);
    // The magnitude of the minimum is one more than kMax, so a serializer that simply negated the
    // value would overflow on it.
    EXPECT_EQ(nanoseconds::serialize(kMin), "\"-170141183460469231731687303715884105728\"");
}

TEST(Identity, ReadingRefusals) {
    // The valid start shared by most cases; what is appended supplies mode and the times, with one
    // of them wrong.
    const std::string prefix = R"({"device":1,"inode":2,"links":4,"size":5,)";
    // The limits are tested one step outside: kMax + 1, kMin - 1, and 4294967296, which is 2^32,
    // for the 32-bit mode. A size of 5.0 is refused because a float is not taken for an integer
    // even when it is whole.
    const std::pair<std::string, std::string> cases[] = {
        {prefix + R"("mode":3,"modified_ns":"","changed_ns":"1"})", "cannot parse integer from empty string"},
        {prefix + R"("mode":3,"modified_ns":"-","changed_ns":"1"})", "invalid digit found in string"},
        {prefix + R"("mode":3,"modified_ns":" 1","changed_ns":"1"})", "invalid digit found in string"},
        {prefix + R"("mode":3,"modified_ns":"1 ","changed_ns":"1"})", "invalid digit found in string"},
        {prefix + R"("mode":3,"modified_ns":"1.5","changed_ns":"1"})", "invalid digit found in string"},
        {prefix + R"("mode":3,"modified_ns":"1e3","changed_ns":"1"})", "invalid digit found in string"},
        {prefix + R"("mode":3,"modified_ns":"--1","changed_ns":"1"})", "invalid digit found in string"},
        {prefix + R"("mode":3,"modified_ns":"170141183460469231731687303715884105728","changed_ns":"1"})",
         "number too large to fit in target type"},
        {prefix + R"("mode":3,"modified_ns":"-170141183460469231731687303715884105729","changed_ns":"1"})",
         "number too small to fit in target type"},
        {prefix + R"("mode":3,"modified_ns":5,"changed_ns":"1"})", "invalid type: integer `5`, expected a string"},
        {prefix + R"("mode":4294967296,"modified_ns":"1","changed_ns":"1"})", "expected u32"},
        {R"({"device":-1,"inode":2,"mode":3,"links":4,"size":5,"modified_ns":"1","changed_ns":"1"})", "expected u64"},
        {R"({"device":1,"inode":2,"mode":3,"links":4,"size":5.0,"modified_ns":"1","changed_ns":"1"})", "expected u64"},
        {R"({"device":1,"inode":2,"inode":2,"mode":3,"links":4,"size":5,"modified_ns":"1","changed_ns":"1"})",
         "duplicate field `inode`"},
        {R"({"device":1,"inode":2,"mode":3,"links":4,"size":5,"modified_ns":"1"})", "missing field `changed_ns`"},
    };
    for (const auto& [text, message] : cases) {
        auto r = read_json<FileIdentity>(text);
        ASSERT_FALSE(r.has_value()) << text;
        // Looks for the reason as a part of the error, since the text also carries a position,
        // whose line is 1 for this single-line input.
        EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
    }
    // An unknown member is skipped, and the largest 32-bit mode is still accepted.
    auto extra = read_json<FileIdentity>(
        R"({"flags":7,"device":1,"inode":2,"mode":4294967295,"links":4,"size":5,"modified_ns":"1","changed_ns":"1"})");
    ASSERT_TRUE(extra.has_value()) << extra.error();
    EXPECT_EQ(extra->mode, 4294967295u);
}

TEST(Snapshot, EqualityAndSameMovedObject) {
    const Snapshot base{FileIdentity{1, 2, 0100644, 1, 10, 100, 200}, "abc", 4096, 1};
    Snapshot moved = base;
    // The change time is the one difference here: equality sees it, and same_moved_object ignores
    // it in both directions.
    moved.identity.changed_ns = 999;
    EXPECT_FALSE(moved == base);
    EXPECT_TRUE(base.same_moved_object(moved));
    EXPECT_TRUE(moved.same_moved_object(base));

    using Mutate = void (*)(Snapshot&);
    // Each lambda alters a single field and captures nothing, so it converts to the plain function
    // pointer. The change time stays as in `base`, so the altered fingerprint counts as a real
    // difference even though the mode is that of a regular file.
    const Mutate differences[] = {
        [](Snapshot& s) { s.identity.device++; },   [](Snapshot& s) { s.identity.inode++; },
        [](Snapshot& s) { s.identity.mode++; },     [](Snapshot& s) { s.identity.links++; },
        [](Snapshot& s) { s.identity.size++; },     [](Snapshot& s) { s.identity.modified_ns++; },
        [](Snapshot& s) { s.fingerprint = "ABC"; }, [](Snapshot& s) { s.allocated_bytes++; },
        [](Snapshot& s) { s.entries++; },
    };
    for (const auto& mutate : differences) {
        Snapshot other = base;
        mutate(other);
        EXPECT_FALSE(other == base);
        EXPECT_FALSE(base.same_moved_object(other));
        EXPECT_FALSE(other.same_moved_object(base));
    }
    const Snapshot empty{};
    EXPECT_TRUE(empty == empty);
}

// A file's fingerprint covers its own change time, which every rename sets:
// a moved file is still the same object. A folder's fingerprint must hold.
TEST(Snapshot, AMovedFileIsTheSameObjectThoughItsFingerprintFollowsTheChangeTime) {
    const Snapshot file{FileIdentity{1, 2, 0100644, 1, 10, 100, 200}, "fp-at-200", 4096, 1};
    Snapshot moved = file;
    // Both the change time and the fingerprint move on, as after a rename, while the other fields
    // stay equal.
    moved.identity.changed_ns = 300;
    moved.fingerprint = "fp-at-300";
    EXPECT_TRUE(file.same_moved_object(moved));
    EXPECT_TRUE(moved.same_moved_object(file));

    Snapshot folder = file;
    // 040755 is the mode of a directory, where 0100644 is that of a regular file. This pair
    // differs from the one above only in that.
    folder.identity.mode = 040755;
    Snapshot moved_folder = moved;
    moved_folder.identity.mode = 040755;
    EXPECT_FALSE(folder.same_moved_object(moved_folder));
    // With the fingerprint equal again, the folders match although their change times still
    // differ, 200 against 300.
    moved_folder.fingerprint = folder.fingerprint;
    EXPECT_TRUE(folder.same_moved_object(moved_folder));
}

}  // namespace
}  // namespace ov_store
