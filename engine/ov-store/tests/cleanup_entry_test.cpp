/*
 * Pins down the JSON form of a cleanup entry by comparing it with hand-written text and reading it
 * back. Small fixtures build one valid entry and the exact text expected for it, and the tests
 * alter either side to reach optional members, refused input and the nesting limit. The text, tree
 * and raw-text forms are checked against each other, so a change to one of them has to be made in
 * the others too. No store or database takes part.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_json/shallow.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cleanup_entry.hpp"

namespace ov_store {
namespace {

// The octal mode 0100644 is the decimal 33188 written in kSnap. Callers vary the inode alone,
// which is enough to make two snapshots unequal.
Snapshot snap(std::uint64_t inode) { return Snapshot{FileIdentity{1, inode, 0100644, 1, 10, 5, 6}, "fp", 4096, 1}; }

// Must stay equal to what snap(2) serializes to. The two times are JSON strings while the other
// numbers are plain, so a writer that changes either kind fails the exact comparison.
constexpr std::string_view kSnap =
    R"({"identity":{"device":1,"inode":2,"mode":33188,"links":1,"size":10,"modified_ns":"5","changed_ns":"6"},)"
    R"("fingerprint":"fp","allocated_bytes":4096,"entries":1})";

// Leaves the state and the optional members at their defaults, which minimal_text() expects to be
// written as pending_trash, null and an empty list. The quote in the path forces an escape; the é
// must pass through unescaped.
CleanupEntry minimal() {
    CleanupEntry e;
    e.id = "job:f1";
    e.job_id = "job";
    e.original = "/data/é\"x";
    e.trash = "/data/.Trash/x";
    e.expected = snap(2);
    return e;
}

std::string minimal_text() {
    return R"({"id":"job:f1","job_id":"job","original":"/data/é\"x","trash":"/data/.Trash/x","expected":)" +
           std::string(kSnap) +
           R"(,"trash_snapshot":null,"state":"pending_trash","note":null,"parents":[],"source_finding_id":null,)"
           R"("duplicate_proof":null,"trash_parent":null,"terminal_error":null})";
}

// A proof of `levels` nested arrays.
nlohmann::json proof_of(std::size_t levels) {
    nlohmann::json v = nlohmann::json::array();
    // Starts at 1 because the empty array above is already one level: proof_of(3) wraps twice and
    // gives [[[]]].
    for (std::size_t i = 1; i < levels; ++i) v = nlohmann::json::array({v});
    return v;
}

TEST(CleanupEntry, EveryMemberWrittenInOrderAndRoundTrips) {
    EXPECT_EQ(*minimal().serialize(), minimal_text());

    CleanupEntry full = minimal();
    full.trash_snapshot = snap(3);
    full.state = CleanupState::NeedsAttention;
    full.note = "ambiguous or changed move; no mutation permitted";
    // Inodes 3 to 6 are spread over the Trash snapshot, the two parents and the Trash parent, so
    // members read into each other's place would break the equality below.
    full.parents = {ParentIdentity{"/data", snap(4).identity}, ParentIdentity{"/", snap(5).identity}};
    full.source_finding_id = "f1";
    // The keys are listed out of order here; nlohmann::json keeps object keys sorted, so the text
    // checked below starts with digest.
    full.duplicate_proof = nlohmann::json{{"members", {"/a", "/b"}}, {"digest", "ab"}, {"keeperPath", "/a"}};
    full.trash_parent = ParentIdentity{"/data/.Trash", snap(6).identity};
    full.terminal_error = "Native move could not be confirmed\n";
    const std::string text = *full.serialize();
    EXPECT_TRUE(text.starts_with(R"({"id":)"));
    EXPECT_TRUE(text.ends_with(R"("terminal_error":"Native move could not be confirmed\n"})"));
    EXPECT_NE(text.find(R"("duplicate_proof":{"digest":"ab","keeperPath":"/a","members":["/a","/b"]})"),
              std::string::npos);
    auto back = CleanupEntry::deserialize(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, full);
    EXPECT_EQ(*back->serialize(), text);

    // the value form has the same members and reads back alike
    auto value = full.to_value();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["state"], "needs_attention");
    EXPECT_EQ((*value)["trash_snapshot"]["identity"]["changed_ns"], "6");
    EXPECT_EQ(*CleanupEntry::deserialize(*value), full);
    EXPECT_TRUE((*minimal().to_value())["note"].is_null());

    // kept as its text, it is written out as the tree is, placed in a list too
    for (const CleanupEntry& e : {minimal(), full}) {
        auto raw = e.to_raw_value();
        ASSERT_TRUE(raw.has_value()) << raw.error();
        EXPECT_TRUE(ov_json::raw_kind(*raw));
        EXPECT_EQ(ov_json::dump(*raw).value(), ov_json::dump(*e.to_value()).value());
        EXPECT_EQ(ov_json::dump(nlohmann::json::array({*raw})).value(),
                  ov_json::dump(nlohmann::json::array({*e.to_value()})).value());
    }
}

TEST(CleanupEntry, ReadingDefaultsSkipsAndRefuses) {
    // Left without its closing brace so that a case can append members and close the object
    // itself; closed at once, it lacks just the state.
    const std::string head = R"({"id":"i","job_id":"j","original":"/o","trash":"/t","expected":)" + std::string(kSnap);
    // absent optional members take their defaults; unknown members are dropped
    auto sparse = CleanupEntry::deserialize(head + R"(,"state":"trashed","zz":{"deep":[[1]]}})");
    ASSERT_TRUE(sparse.has_value()) << sparse.error();
    EXPECT_EQ(sparse->state, CleanupState::Trashed);
    EXPECT_TRUE(sparse->parents.empty());
    EXPECT_FALSE(sparse->note || sparse->trash_snapshot || sparse->duplicate_proof || sparse->terminal_error);
    EXPECT_EQ(sparse->serialize()->find("zz"), std::string::npos);

    // Only a fragment of each message is compared. The second text lacks both id and state and
    // must name id; a null note still counts as the first of two; parents may be absent but not
    // null.
    const struct {
        std::string text;
        const char* problem;
    } refused[] = {
        {head + "}", "missing field `state`"},
        {R"({"job_id":"j","original":"/o","trash":"/t","expected":)" + std::string(kSnap) + "}", "missing field `id`"},
        {head + R"(,"state":"trashed","note":null,"note":"x"})", "duplicate field `note`"},
        {head + R"(,"state":1})", "invalid type: integer `1`"},
        {head + R"(,"state":true})", "enum CleanupState"},
        {head + R"(,"state":"Trashed"})",
         "unknown variant `Trashed`, expected one of `pending_trash`, `trashed`, `pending_restore`, `restored`, "
         "`needs_attention`, `aborted`"},
        {head + R"(,"state":"trashed","parents":null})", "invalid type: null"},
        {head + R"(,"state":"trashed","note":3})", "invalid type"},
        {head + R"(,"state":"trashed"} x)", "trailing characters"},
        {"[]", "expected struct CleanupEntry"},
        {"", "EOF"},
    };
    for (const auto& c : refused) {
        auto r = CleanupEntry::deserialize(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().find(c.problem), std::string::npos) << r.error();
    }

    // proofs of any kind come back as written; null is none
    for (const char* proof : {"false", "[]", "\"s\"", "1.5", R"({"b":1,"a":2})"}) {
        auto e = CleanupEntry::deserialize(head + R"(,"state":"trashed","duplicate_proof":)" + proof + "}");
        ASSERT_TRUE(e.has_value()) << proof;
        // A proof of false must arrive as a present value, distinct from no proof at all.
        ASSERT_TRUE(e->duplicate_proof.has_value());
        EXPECT_EQ(*e->duplicate_proof, nlohmann::json::parse(proof));
    }
    auto sorted = CleanupEntry::deserialize(head + R"(,"state":"trashed","duplicate_proof":{"b":1,"a":2}})");
    EXPECT_NE(sorted->serialize()->find(R"("duplicate_proof":{"a":2,"b":1})"), std::string::npos);
    auto none = CleanupEntry::deserialize(head + R"(,"state":"trashed","duplicate_proof":null})");
    EXPECT_FALSE(none->duplicate_proof.has_value());
}

// The entry's object is level 1, so a proof may bring 126 levels of its own.
TEST(CleanupEntry, NestingBoundHoldsOnBothSides) {
    CleanupEntry fits = minimal();
    fits.duplicate_proof = proof_of(126);
    auto text = fits.serialize();
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_TRUE(CleanupEntry::deserialize(*text).has_value());
    EXPECT_TRUE(fits.to_value().has_value());
    // its text keeps the depth: one level more around it is refused on writing, as for the tree
    auto raw = fits.to_raw_value();
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_EQ(ov_json::dump(nlohmann::json::array({*raw})).has_value(),
              ov_json::dump(nlohmann::json::array({*fits.to_value()})).has_value());

    CleanupEntry deep = minimal();
    // 127 levels plus the entry's own object make 128, one more than the writers accept.
    deep.duplicate_proof = proof_of(127);
    EXPECT_FALSE(deep.serialize().has_value());
    EXPECT_FALSE(deep.to_value().has_value());

    // and text that is 128 deep, wherever the depth sits, is refused on reading
    std::string deep_text = *text;
    // Offset just past the colon, where the proof begins. The writer refuses such depth, so the
    // text is edited by hand: one more bracket pair turns 126 arrays into 127, 128 with the entry.
    const auto at = deep_text.find(R"("duplicate_proof":)") + std::string_view(R"("duplicate_proof":)").size();
    deep_text.insert(at, "[");
    deep_text.insert(deep_text.find(R"(,"trash_parent")"), "]");
    auto r = CleanupEntry::deserialize(deep_text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos);
    // Swaps the final brace for an unknown member. Its value is dropped on reading, yet its 127
    // arrays still count towards the limit, while the 126 below fit.
    const std::string skipped = minimal_text().substr(0, minimal_text().size() - 1) + R"(,"x":)" +
                                std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_FALSE(CleanupEntry::deserialize(skipped).has_value());
    EXPECT_TRUE(CleanupEntry::deserialize(minimal_text().substr(0, minimal_text().size() - 1) + R"(,"x":)" +
                                          std::string(126, '[') + std::string(126, ']') + "}")
                    .has_value());
}

TEST(CleanupEntry, StateAndDecisionNames) {
    EXPECT_EQ(state_name(CleanupState::PendingRestore), "pending_restore");
    EXPECT_EQ(state_from_name("needs_attention"), CleanupState::NeedsAttention);
    // Names match case-sensitively: states are written in snake case, whereas the decisions below
    // keep the spelling of their enumerators.
    EXPECT_FALSE(state_from_name("Aborted").has_value());
    EXPECT_EQ(decision_name(RestoreDecision::InvalidState), "InvalidState");
    EXPECT_EQ(decision_name(RestoreDecision::Ready), "Ready");
}

}  // namespace
}  // namespace ov_store
