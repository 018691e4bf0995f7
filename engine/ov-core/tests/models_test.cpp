/*
 * Checks that stored records survive being read from JSON: findings, snapshots, file identities,
 * proofs and enum names, given as text or as an already parsed value. A read yields either the
 * record or an error message, and the tests settle which one they hold before using it. Most
 * finding tests start from one valid record and add or change a piece of it. The last test covers
 * the identity key and the coverage fraction.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ov_core/json.hpp"

namespace {

using namespace ov_core::models;
using ov_core::policy::GitGeneratedProof;
using ov_core::policy::ToolKind;
using ov_core::safety::PhotoAssetProof;

// Holds the same nine values, in the same order, as the array form used in the snapshot test, so
// the two can be compared for equality.
constexpr const char* kIdentity =
    R"({"device":5,"inode":42,"mode":33188,"links":1,"size":10,"modified":1700000000,"nanos":7,"changed":1700000001,"changeNanos":9})";

// Builds a finding with its nine required fields. The extra text goes in just before the closing
// brace, so it must be empty or start with a comma, as in `,"snapshot":null`.
std::string stored_finding(const std::string& extra) {
    return std::string(
               R"({"id":"file-ab","path":"/Users/a/Downloads/x.zip","title":"x.zip","category":"Personal files",)") +
           R"("reason":"Large file","tier":"review","action":"trash","bytes":10,"bytesKnown":true)" + extra + "}";
}

// Keys that Finding has no field for, such as "parents" and "visibleFinding", are skipped without
// looking inside: the empty identity under "parents" causes no error.
TEST(FindingJson, StoredFindingWithExtraKeysReads) {
    const auto text = stored_finding(
        std::string(R"(,"identity":)") + kIdentity +
        R"(,"parents":[{"path":"/","identity":{}}],"visibleFinding":true,)" + R"("snapshot":{"root":)" + kIdentity +
        R"(,"fingerprint":"ff","bytes":4096,"count":1},"owner":"npm","candidateAction":"trash")");
    auto f = ov_json::read<Finding>(text);
    // The streamed message is evaluated only when the assertion fails, which is just when an error
    // exists to be read.
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->id, "file-ab");
    EXPECT_EQ(f->tier, Tier::review);
    EXPECT_EQ(f->action, Action::trash);
    EXPECT_TRUE(f->bytes_known);
    ASSERT_TRUE(f->snapshot.has_value());
    EXPECT_EQ(f->snapshot->root.inode, 42u);
    EXPECT_EQ(f->snapshot->root.change_nanos, 9);
    EXPECT_EQ(f->snapshot->bytes, 4096u);
    EXPECT_EQ(f->owner, "npm");
}

TEST(FindingJson, SnapshotAndOwnerMayBeAbsentOrNull) {
    for (const std::string& extra : {std::string(), std::string(R"(,"snapshot":null,"owner":null)")}) {
        auto f = ov_json::read<Finding>(stored_finding(extra));
        ASSERT_TRUE(f.has_value()) << f.error();
        EXPECT_FALSE(f->snapshot.has_value());
        EXPECT_FALSE(f->owner.has_value());
    }
}

// The needle need only occur somewhere in the message, so wording around it may change freely.
struct ReadFailure {
    const char* name;
    std::string text;
    std::string needle;
};

TEST(FindingJson, FailuresNameTheProblem) {
    const std::string ok = stored_finding("");
    // Edits a fresh copy of the valid record and changes the first match only. The searched text
    // must be present: otherwise find returns npos and std::string::replace throws.
    auto replace = [&](std::string from, std::string to) {
        std::string s = ok;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Enum names are case-sensitive, and a repeated key is an error rather than a silent
    // overwrite. The array form needs all 11 elements, so 10 and 12 both fail even though the last
    // two may be null. A fault inside a nested record names that inner type.
    const std::vector<ReadFailure> cases = {
        {"missing title", replace(R"("title":"x.zip",)", ""), "missing field `title`"},
        {"case of tier", replace(R"("tier":"review")", R"("tier":"Review")"), "unknown variant `Review`"},
        {"unknown action", replace(R"("action":"trash")", R"("action":"delete")"), "unknown variant `delete`"},
        {"tier number", replace(R"("tier":"review")", R"("tier":1)"), "expected enum Tier"},
        {"duplicate id", replace(R"("id":"file-ab",)", R"("id":"file-ab","id":"b",)"), "duplicate field `id`"},
        {"not a record", R"("finding")", "expected struct Finding"},
        {"bytes negative", replace(R"("bytes":10)", R"("bytes":-1)"), "u64"},
        {"short array", R"(["id","/p","t","c","r","review","trash",1,true,null])",
         "invalid length 10, expected struct Finding with 11 elements"},
        {"long array", R"(["id","/p","t","c","r","review","trash",1,true,null,null,3])",
         "invalid length 12, expected struct Finding with 11 elements"},
        {"bad snapshot", replace(R"("bytesKnown":true)", R"("bytesKnown":true,"snapshot":{"root":[1,2]})"),
         "expected struct FileIdentity with 9 elements"},
    };
    for (const auto& c : cases) {
        auto f = ov_json::read<Finding>(c.text);
        ASSERT_FALSE(f.has_value()) << c.name;
        EXPECT_NE(f.error().find(c.needle), std::string::npos) << c.name << ": " << f.error();
    }
}

// Values are matched by position, so reordering the struct's fields would break stored arrays. The
// tenth slot is the snapshot and the eleventh the owner.
TEST(FindingJson, ArrayFormReadsInFieldOrder) {
    auto f = ov_json::read<Finding>(R"(["id","/p","t","c","r","protected","photoDelete",7,false,null,"Xcode"])");
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->path, "/p");
    EXPECT_EQ(f->tier, Tier::protected_);
    EXPECT_EQ(f->action, Action::photoDelete);
    EXPECT_EQ(f->bytes, 7u);
    EXPECT_EQ(f->owner, "Xcode");
}

TEST(SnapshotJson, RootFlagsAreSkippedAndArrayFormReads) {
    std::string with_flags = kIdentity;
    // Inserts before the final character, the closing brace, so the result is still one valid
    // object.
    with_flags.insert(with_flags.size() - 1, R"(,"flags":1073741824)");
    auto s = ov_json::read<Snapshot>(R"({"root":)" + with_flags + R"(,"fingerprint":"ab","bytes":1,"count":2})");
    ASSERT_TRUE(s.has_value()) << s.error();
    auto a = ov_json::read<Snapshot>(R"([[5,42,33188,1,10,1700000000,7,1700000001,9],"ab",1,2])");
    ASSERT_TRUE(a.has_value()) << a.error();
    // Equality with the array form, which carries no flags, shows that the extra key left no trace
    // in the record.
    EXPECT_EQ(*s, *a);
    // negative times are signed
    auto neg = ov_json::read<FileIdentity>(R"([1,2,16877,3,0,-5,0,-6,0])");
    // The sixth and eighth elements are the two times in seconds; an unsigned field could not hold
    // -5.
    ASSERT_TRUE(neg.has_value()) << neg.error();
    EXPECT_EQ(neg->modified, -5);
}

// One false field out of five is enough to make a proof incomplete, and a proof with fields left
// out is an error instead of being filled with false.
TEST(SmallRecordsJson, ProofsAndToolKind) {
    auto g = ov_json::read<GitGeneratedProof>(
        R"({"flutterProject":true,"trackedQuerySucceeded":true,"noTrackedFiles":true,"ignored":true,"trackedLockFile":false})");
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_FALSE(g->complete());
    auto g2 = ov_json::read<GitGeneratedProof>("[true,true,true,true,true]");
    ASSERT_TRUE(g2.has_value());
    EXPECT_TRUE(g2->complete());
    auto missing = ov_json::read<GitGeneratedProof>(R"({"flutterProject":true})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("struct GitGeneratedProof"), std::string::npos) << missing.error();

    auto p = ov_json::read<PhotoAssetProof>(
        R"({"id":"A1","signature":"s","accessible":true,"favorite":false,"manualKeep":true,"extra":1})");
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_TRUE(p->manual_keep);

    EXPECT_EQ(ov_json::read<ToolKind>(R"("uv")").value(), ToolKind::uv);
    auto bad = ov_json::read<ToolKind>(R"("NPM")");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("unknown variant `NPM`, expected one of `npm`, `pip`, `uv`"), std::string::npos)
        << bad.error();
    EXPECT_EQ(ov_json::write(ToolKind::pip).value(), R"("pip")");
    // The trailing underscore exists only in C++, where protected is a keyword; the JSON name has
    // none.
    EXPECT_EQ(ov_json::write(Tier::protected_).value(), R"("protected")");
}

// The parsed-value entry point follows the same rules as the text one: unknown keys are skipped
// and a missing field is named.
TEST(FindingJson, ReadsFromAParsedValue) {
    auto value = nlohmann::json::parse(stored_finding(R"(,"internal":false)"));
    auto f = ov_core::read_json<Finding>(value);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->path, "/Users/a/Downloads/x.zip");
    value.erase("tier");
    auto missing = ov_core::read_json<Finding>(value);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("missing field `tier`"), std::string::npos) << missing.error();
}

TEST(ModelOperations, IdentityKeyAndCoverage) {
    FileIdentity id;
    id.device = 5;
    id.inode = 42;
    EXPECT_EQ(id.key(), "5:42");
    id.device = 1;
    id.inode = 2;
    EXPECT_EQ(id.key(), "1:2");
    // The largest value shows that the device is printed as unsigned; a signed conversion would
    // give -1.
    id.device = UINT64_MAX;
    EXPECT_EQ(id.key(), "18446744073709551615:2");

    // The first number is the total and the second the part covered. A total of zero gives no
    // fraction instead of a division by zero, 1 of 4 gives 0.25, and 9 of 4 is capped at 1.0.
    EXPECT_EQ(Coverage{}.fraction(), std::nullopt);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((Coverage{0, 3}.fraction()), std::nullopt);
    EXPECT_EQ((Coverage{4, 1}.fraction()), 0.25);
    EXPECT_EQ((Coverage{4, 9}.fraction()), 1.0);
}

}  // namespace
