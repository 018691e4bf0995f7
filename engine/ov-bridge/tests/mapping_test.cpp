/*
 * Checks how JSON from the runtime becomes typed records, and the exact sentence given when it
 * does not. Small texts are built from shared base strings, changed by one key, and passed to the
 * mapping functions; some take the text itself, others a tree that parsed() has already read. The
 * mappers remove each typed key as they read it, and several records keep what is left as sorted
 * JSON in extras. The order of reading therefore shows in the results: it decides which of several
 * faults is reported.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov_bridge/api/dto.hpp"
#include "ov_json/value.hpp"

namespace ov_bridge::api::dto {
namespace {

using nlohmann::json;

// Has no outer braces, so callers can append members or place several findings in an array.
const std::string kFinding =
    R"("id":"f","title":"t","category":"c","action":"trash","tier":"review","bytes":1,"bytesKnown":true)";

// A finding with `members` added after (and so replacing) the base keys.
Mapped<Finding> finding_with(const std::string& members, const std::string& drop = "") {
    // A repeated key takes its last value, which lets members override the base keys; "bytes":5.0
    // thus replaces "bytes":1. The drop is applied to the tree after reading, so the text itself
    // stays valid.
    auto v = object("{" + kFinding + (members.empty() ? "" : "," + members) + "}");
    if (!v) return std::unexpected(v.error());
    if (!drop.empty()) v->erase(drop);
    return finding(std::move(*v));
}

// One row of the table below. An empty error means the finding has to be accepted, and drop names
// a base key to remove, which members cannot do since it only adds or replaces.
struct Case {
    const char* name;
    std::string members;
    std::string error;  // empty: accepted
    std::string drop = {};
    // GoogleTest finds this by argument-dependent lookup and prints the short name instead of the
    // bytes of the struct.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class FindingMapping : public ::testing::TestWithParam<Case> {};

TEST_P(FindingMapping, GivesTheSentenceOfTheFirstFailingKey) {
    const Case& c = GetParam();
    const auto f = finding_with(c.members, c.drop);
    // The streamed f.error() is evaluated only when the expectation fails, so it is not called on
    // a finding that holds a value.
    if (c.error.empty()) {
        EXPECT_TRUE(f.has_value()) << f.error();
    } else {
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error(), c.error);
    }
}

// Each row changes one thing in a valid finding. The largest unsigned 64-bit number passes, but
// one more no longer fits an integer and is read as floating point, so the sentence speaks of a
// wrong type, not a wrong value. Inside an identity, a number such as 4294967296 is still an
// integer and is refused by value. An action may also be a map of one variant to null. The last
// argument makes the test names from the rows, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Mapping, FindingMapping,
    ::testing::Values(
        Case{"bytes_fraction", R"("bytes":5.0)",
             "Invalid bridge bytes: invalid type: floating point `5.0`, expected u64"},
        Case{"bytes_negative", R"("bytes":-1)", "Invalid bridge bytes: invalid value: integer `-1`, expected u64"},
        Case{"bytes_text", R"("bytes":"12")", R"(Invalid bridge bytes: invalid type: string "12", expected u64)"},
        Case{"bytes_largest", R"("bytes":18446744073709551615)", ""},
        Case{"bytes_one_past", R"("bytes":18446744073709551616)",
             "Invalid bridge bytes: invalid type: floating point `18446744073709551616.0`, expected u64"},
        Case{"title_null", R"("title":null)", "Invalid bridge title: invalid type: null, expected a string"},
        Case{"title_missing", "", "Bridge response missing title", "title"},
        Case{"id_before_title", "", "Bridge response missing id", "id"},
        Case{"bytes_known_text", R"("bytesKnown":"yes")",
             R"(Invalid bridge bytesKnown: invalid type: string "yes", expected a boolean)"},
        Case{"action_as_map", R"("action":{"trash":null})", ""},
        Case{"action_map_with_value", R"("action":{"trash":1})",
             "Invalid bridge action: invalid type: integer `1`, expected unit variant"},
        Case{"action_map_of_two", R"("action":{"trash":null,"tool":null})",
             "Invalid bridge action: invalid length 2, expected a map of one variant of FindingAction"},
        Case{"action_capital", R"("action":"Trash")",
             "Invalid bridge action: unknown variant `Trash` of FindingAction, expected one of `none`, `guide`, "
             "`trash`, `tool`, `photoDelete`"},
        Case{"tier_number", R"("tier":1)",
             "Invalid bridge tier: invalid type: integer `1`, expected variant of FindingTier"},
        Case{"identity_text", R"("identity":"x")", "Bridge response must be an object"},
        Case{
            "identity_without_inode",
            R"("identity":{"device":1,"mode":1,"links":1,"size":1,"modified":1,"nanos":1,"changed":1,"changeNanos":1})",
            "Bridge response missing inode"},
        Case{
            "mode_past_u32",
            R"("identity":{"device":1,"inode":1,"mode":4294967296,"links":1,"size":1,"modified":1,"nanos":1,"changed":1,"changeNanos":1})",
            "Invalid bridge mode: invalid value: integer `4294967296`, expected u32"},
        Case{
            "flags_past_u32",
            R"("identity":{"device":1,"inode":1,"mode":1,"links":1,"size":1,"modified":1,"nanos":1,"changed":1,"changeNanos":1,"flags":4294967296})",
            "Invalid bridge flags: invalid value: integer `4294967296`, expected u32"},
        Case{
            "modified_past_i64",
            R"("identity":{"device":1,"inode":1,"mode":1,"links":1,"size":1,"modified":9223372036854775808,"nanos":1,"changed":1,"changeNanos":1})",
            "Invalid bridge modified: invalid value: integer `9223372036854775808`, expected i64"},
        Case{"snapshot_root_null", R"("snapshot":{"root":null,"fingerprint":"x","bytes":1,"count":1})",
             "Bridge response must be an object"}),
    [](const auto& info) { return std::string(info.param.name); });

// An optional key that is null is read as absent and still removed, so it does not turn up in the
// extras.
TEST(Mapping, TypedKeysLeaveExtrasAndOptionalNullsVanish) {
    const auto plain = finding_with(R"("path":null)");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->extras, "{}");
    EXPECT_FALSE(plain->path);

    // Key names are matched with their case: "JobId" is not a typed key and stays in the extras.
    const auto f = finding_with(R"("JobId":"j","zeta":{"b":1,"A":[{"y":1,"x":"é/\n"}]},"Alpha":"ü","identity":null)");
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_FALSE(f->identity);
    // byte order at every depth: capitals first; non-ASCII and "/" unescaped
    EXPECT_EQ(f->extras, R"({"Alpha":"ü","JobId":"j","zeta":{"A":[{"x":"é/\n","y":1}],"b":1}})");
}

// Times may be negative, missing flags become 0, the last number in the expected identity, and the
// unknown key "other" is dropped: it does not reach the extras of the finding around it.
TEST(Mapping, IdentityDefaultsAndSignedTimes) {
    const auto f = finding_with(
        R"("identity":{"device":1,"inode":2,"mode":16877,"links":3,"size":4,"modified":-5,"nanos":6,"changed":7,"changeNanos":8,"other":1})");
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->identity, (FileIdentity{1, 2, 16877, 3, 4, -5, 6, 7, 8, 0}));
    EXPECT_EQ(f->extras, "{}");
}

TEST(Mapping, FindingsAnswers) {
    EXPECT_TRUE(findings("[]").value().empty());
    // The second finding has an extra key and there are spaces between the tokens; neither may
    // change the count.
    EXPECT_EQ(findings(" [ {" + kFinding + "}, {" + kFinding + R"(,"x":1} ] )").value().size(), 2u);
    const auto not_array = findings("{" + kFinding + "}");
    ASSERT_FALSE(not_array.has_value());
    EXPECT_EQ(not_array.error(), "invalid type: map, expected a sequence at line 1 column 1");
    // one bad finding refuses the whole answer with its sentence
    EXPECT_EQ(findings("[{" + kFinding + "},{" + kFinding + R"(,"tier":"gone"}])").error(),
              "Invalid bridge tier: unknown variant `gone` of FindingTier, expected one of `recommended`, `review`, "
              "`protected`, `unreadable`");
    // a text that does not read is reported as such, even after a bad finding
    const auto broken = findings("[{\"id\":1},\n{");
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "EOF while parsing an object at line 2 column 1");
}

// Gives arrays inside each other, so nested(2) is [[]].
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The limit counts the whole text: 2 + 125 levels make 127 and pass, 2 + 126 make 128 and are
// refused.
TEST(Mapping, NestingOf127LevelsIsReadAnd128Refused) {
    // the outer array and the finding are two levels
    const auto deep = findings("[{" + kFinding + R"(,"deep":)" + nested(125) + "}]");
    ASSERT_TRUE(deep.has_value()) << deep.error();
    EXPECT_EQ(deep->front().extras, R"({"deep":)" + nested(125) + "}");
    const auto over = findings("[{" + kFinding + R"(,"deep":)" + nested(126) + "}]");
    ASSERT_FALSE(over.has_value());
    EXPECT_NE(over.error().find("recursion limit exceeded"), std::string::npos) << over.error();
    // Very deep text, closed or left open, has to come back as an error; a reader that recursed
    // without a limit could run out of stack here.
    for (const std::string& text : {nested(100000), std::string(100000, '[')}) {
        EXPECT_FALSE(findings(text).has_value());
        EXPECT_FALSE(object(text).has_value());
    }
}

// Throws when the text is not valid JSON, so it suits fixtures only and not the tests of broken
// text.
json parsed(const std::string& text) { return json::parse(text); }

// The payload's type is not checked against a list, so "anything" passes. Only keys inside the
// payload go to its extras: "Other" is there, the outer "extra" is not.
TEST(Mapping, EventPayloads) {
    auto e = event(parsed(R"({"sequence":9,"job_id":"j","extra":1,"payload":{"type":"anything","phase":"walk",
        "processed":3,"Other":[2,1]}})"));
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->payload.type, "anything");
    EXPECT_EQ(e->payload.phase, "walk");
    EXPECT_EQ(e->payload.processed, 3u);
    EXPECT_EQ(e->payload.extras, R"({"Other":[2,1]})");
    // A payload that is null, a text or an array gets the same sentence; null does not count as
    // missing here.
    for (const char* payload : {"null", R"("text")", "[]"})
        EXPECT_EQ(event(parsed(std::string(R"({"sequence":1,"job_id":"j","payload":)") + payload + "}")).error(),
                  "Bridge response must be an object")
            << payload;
}

// The summary is inserted as raw JSON, so a caller can pass an object, an array, a quoted text or
// null. The two closing braces end the payload and the event.
std::string summary_event(const std::string& summary) {
    return R"({"sequence":1,"job_id":"j","payload":{"type":"completed","summary":)" + summary + "}}";
}

// A summary can come as an object with named keys or as an array of 13 values in field order, and
// both have to give the same record. The object form ignores unknown keys.
TEST(Mapping, SummaryFormsAndRefusals) {
    // Leaves out metadataBytes, so the accepted case adds it and the first refusal below uses the
    // keys as they are.
    const std::string keys =
        R"("files":1,"directories":2,"skipped":3,"bytesRead":4,"partialHashes":5,"fullHashes":6,"cacheHits":7,
        "partialCacheHits":8,"duplicateGroups":9,"elapsedMs":10,"cancelled":true,"coverageComplete":false)";
    const ScanSummary expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, true, false, 11};
    EXPECT_EQ(event(parsed(summary_event("{" + keys + R"(,"metadataBytes":11,"extra":"x"})"))).value().payload.summary,
              expected);
    EXPECT_EQ(event(parsed(summary_event("[1,2,3,4,5,6,7,8,9,10,true,false,11]"))).value().payload.summary, expected);
    struct Refused {
        std::string summary, error;
    };
    // The array must have exactly 13 values, and the sentence gives the length found. Booleans are
    // not taken from numbers. In {"files":-1} the bad value is reported although the other fields
    // are missing too.
    const Refused refused[] = {
        {"{" + keys + "}", "Invalid bridge summary: missing field `metadataBytes`"},
        {"[1,2,3,4,5,6,7,8,9,10,true,false]", "Invalid bridge summary: invalid length 12, expected 13 elements"},
        {"[1,2,3,4,5,6,7,8,9,10,true,false,11,12]", "Invalid bridge summary: invalid length 14, expected 13 elements"},
        {"[1,2,3,4,5,6,7,8,9,10,1,false,11]", "Invalid bridge summary: invalid type: integer `1`, expected a boolean"},
        {R"({"files":-1})", "Invalid bridge summary: invalid value: integer `-1`, expected u64"},
        {R"("done")", R"(Invalid bridge summary: invalid type: string "done", expected struct ScanSummary)"},
    };
    for (const auto& r : refused) EXPECT_EQ(event(parsed(summary_event(r.summary))).error(), r.error) << r.summary;
    // Null is not a refusal: the event is accepted without a summary.
    EXPECT_FALSE(event(parsed(summary_event("null"))).value().payload.summary);
}

// The two nanosecond times are texts, and "x" is not a number, which shows that they are passed on
// without being read.
const std::string kStored =
    R"({"identity":{"device":1,"inode":2,"mode":3,"links":1,"size":5,"modified_ns":"17","changed_ns":"x"},
        "fingerprint":"f","allocated_bytes":4096,"entries":1})";
// Holds two keys without a typed field, parents and note, which the plan test expects in the
// entry's extras.
const std::string kEntry =
    R"({"id":"e","job_id":"c","original":"/a","trash":"/t","expected":)" + kStored +
    R"(,"trash_snapshot":null,"state":"pending_trash","source_finding_id":"f","terminal_error":null,
                           "parents":[],"note":"n"})";

// Unknown keys are kept for the plan and for its entries, but not for its tools, where "extra"
// disappears.
TEST(Mapping, CleanupPlans) {
    const auto plan = cleanup(R"({"cleanupJobId":"c","scanJobId":"s","authorized":true,"entries":[)" + kEntry +
                              R"(],"tools":[{"jobId":"t","findingId":"f","extra":1}]})");
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->extras, R"({"authorized":true,"scanJobId":"s"})");
    ASSERT_EQ(plan->entries.size(), 1u);
    EXPECT_EQ(plan->entries[0].expected.identity.changed_ns, "x");  // any text, unchecked
    EXPECT_FALSE(plan->entries[0].trash_snapshot);
    EXPECT_EQ(plan->entries[0].extras, R"({"note":"n","parents":[]})");
    EXPECT_EQ(plan->tools, (std::vector<PreparedTool>{{"t", "f"}}));

    EXPECT_EQ(cleanup("[]").error(), "Bridge response must be an object");
    // Null entries give an empty list, while an empty object is refused: only a sequence or null
    // will do.
    EXPECT_TRUE(cleanup(R"({"entries":null})").value().entries.empty());
    EXPECT_EQ(cleanup(R"({"entries":{}})").error(), "Invalid bridge entries: invalid type: map, expected a sequence");
    std::string numeric = kEntry;
    // Replaces the four characters of the quoted number with a bare 17, so the entry is valid JSON
    // but no longer maps. The cases below use it as the entry that must fail.
    numeric.replace(numeric.find(R"("17")"), 4, "17");
    EXPECT_EQ(cleanup(R"({"entries":[)" + numeric + "]}").error(),
              "Invalid bridge modified_ns: invalid type: integer `17`, expected a string");
    // The text is 11 characters long, and the end is reported at the last of them.
    EXPECT_EQ(cleanup("{\"entries\":").error(), "EOF while parsing a value at line 1 column 11");

    // the entries mapped from the text as the tree would give them: a repeated
    // key's last value counts, a fault after the list wins over an entry that
    // does not map, the keys read before the list are still read first
    EXPECT_EQ(cleanup(R"({"entries":[)" + kEntry + R"(],"entries":{}})").error(),
              "Invalid bridge entries: invalid type: map, expected a sequence");
    // The earlier value would be refused on its own, but the later one replaces it before it is
    // judged.
    EXPECT_EQ(cleanup(R"({"entries":{},"entries":[)" + kEntry + "]}").value().entries.size(), 1u);
    const std::string trailing = R"({"entries":[)" + numeric + "]} x";
    // The expected sentence comes from the general parser, so both ways of reading have to agree
    // on its wording and position.
    EXPECT_EQ(cleanup(trailing).error(), ov_json::parse_value(trailing).error());
    // Both the entry and jobId are wrong. The jobId is reported although it stands after the list,
    // because the order of reading counts and not the order in the text.
    EXPECT_EQ(cleanup(R"({"entries":[)" + numeric + R"(],"jobId":1})").error(),
              "Invalid bridge jobId: invalid type: integer `1`, expected a string");
    // Spaces around the tokens must not matter: both entries map, the second equals the one from
    // the compact text, and the extras are written without spaces.
    const auto spaced = cleanup(R"( { "entries" : [ )" + kEntry + " , " + kEntry + R"( ] , "x" : [ 1 ] } )");
    ASSERT_TRUE(spaced.has_value()) << spaced.error();
    EXPECT_EQ(spaced->entries.size(), 2u);
    EXPECT_EQ(spaced->entries[1], plan->entries[0]);
    EXPECT_EQ(spaced->extras, R"({"x":[1]})");
}

TEST(Mapping, HistorySessionsAndCheckpoints) {
    // The id is missing as well, but items is read first, so items is the key named.
    EXPECT_EQ(history_session(parsed(R"({"created":1})")).error(), "Bridge response missing items");
    const auto h = history_session(parsed(
        R"({"id":"s","items":[{"id":"i","path":"/p","trashPresent":true}],"created":1700000000,"awaitingBytes":0,
            "awaitingBytesKnown":true,"restorable":null})"));
    ASSERT_TRUE(h.has_value()) << h.error();
    // A whole number is accepted for this floating field and converted.
    EXPECT_EQ(h->created, 1700000000.0);
    EXPECT_FALSE(h->restorable);
    EXPECT_EQ(h->items.at(0).extras, R"({"trashPresent":true})");

    // Here too the payload is looked for before the missing revision, so the payload is the one
    // named.
    EXPECT_EQ(checkpoint(parsed(R"({"job_id":"j"})")).error(), "Bridge response missing payload");
    EXPECT_EQ(checkpoint(parsed(R"({"payload":1,"job_id":"j","revision":1,"revalidation_required":false})")).error(),
              "Bridge response must be an object");
    const auto c = checkpoint(parsed(R"({"payload":{"k":1},"job_id":"j","revision":2,"revalidation_required":true})"));
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE(c->roots.empty());
    // The extras of a checkpoint are what its payload holds, not what is left of the outer object.
    EXPECT_EQ(c->extras, R"({"k":1})");
}

// Reading is also removing, and the extras rely on that: whatever take and optional have not read
// is what rest gives back.
TEST(Mapping, TakeAndOptionalRemoveWhatTheyRead) {
    json v = parsed(R"({"a":null,"b":"x","c":2})");
    EXPECT_EQ(optional<kind::Text>(v, "a").value(), std::nullopt);
    EXPECT_EQ(take<kind::Any>(v, "c").value(), 2);
    // The value was removed by the line before, so the answer is that c is missing and not that 2
    // has the wrong type.
    EXPECT_EQ(take<kind::Text>(v, "c").error(), "Bridge response missing c");
    // The null under a was read as absent, yet its key is gone too; only b, which nobody read, is
    // left.
    EXPECT_EQ(rest(v).value(), R"({"b":"x"})");
    json not_object = 3;
    EXPECT_EQ(take<kind::Text>(not_object, "a").error(), "Bridge response must be an object");
}

}  // namespace
}  // namespace ov_bridge::api::dto
