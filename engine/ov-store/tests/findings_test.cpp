/*
 * Exercises how findings are stored and read back, mostly on in-memory stores and once on a
 * temporary file whose schema is compared. The parameterized tests hold one set of expectations
 * against three states: findings saved, findings saved but read inside an open observation batch,
 * and findings still pending in one. The plain tests after them cover what happens between those
 * states: pending values over saved rows, lookups after a replacement, commit or rollback, reads
 * remembered for a batch, malformed rows, and refreshes of a saved finding. A test creates its
 * running job before it records findings, and closes a batch it opened by commit or rollback.
 */
#include <nlohmann/json.hpp>

#include "ov_json/shallow.hpp"

#include "batch_support.hpp"

namespace ov_store {
namespace {

using testing::js;
using testing::record;

// Where the findings under test live when the reads run.
enum class Where { Saved, SavedReadInBatch, Pending };

// Used by the suite below to name its instances, so a failure reads
// Paths/FindingsOn.JobWithoutFindings/Pending and not a bare index. The names must stay unique and
// free of punctuation, as GoogleTest requires.
std::string label(const ::testing::TestParamInfo<Where>& info) {
    switch (info.param) {
        case Where::Saved: return "Saved";
        case Where::SavedReadInBatch: return "SavedReadInBatch";
        case Where::Pending: return "Pending";
    }
    // Reached only by a value outside the enum; it keeps a return on every path.
    return "?";
}

// Gives a test its own store with job "j" already running. The `open` flag mirrors whether begin()
// has started a batch, and TearDown relies on it, so a test that ends the batch itself must also
// clear the flag.
class FindingsOn : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override { testing::running_job(s, "j"); }
    void TearDown() override {
        // Without an open batch a rollback has nothing to end, so it is tried only when begin()
        // succeeded.
        if (open) {
            EXPECT_TRUE(s.rollback_observation_batch().has_value());
        }
    }
    // Puts the findings where the parameter says, then leaves the store ready to read.
    void put(std::vector<FindingWrite> findings) {
        // The place of begin() around record decides the path under test: opened before the write,
        // the findings stay pending; opened after it, the batch reads rows that are already saved.
        if (GetParam() == Where::Pending) begin();
        record(s, "j", std::move(findings));
        if (GetParam() == Where::SavedReadInBatch) begin();
    }
    void begin() {
        // Lets a test call begin() directly and still use put(). If the assertion below fails, it
        // leaves just this function, and `open` stays false so that TearDown does not roll back a
        // batch that never started.
        if (open) return;
        ASSERT_TRUE(s.begin_observation_batch().has_value());
        open = true;
    }
    Store s = testing::memory_store();
    bool open = false;
};

INSTANTIATE_TEST_SUITE_P(Paths, FindingsOn, ::testing::Values(Where::Saved, Where::SavedReadInBatch, Where::Pending),
                         label);

TEST_P(FindingsOn, JobWithoutFindings) {
    // There is nothing to write, so put() is skipped and the batch is opened by hand. The two
    // batch parameters therefore run the same steps in this test.
    if (GetParam() != Where::Saved) begin();
    EXPECT_TRUE(s.findings("j")->empty());
    EXPECT_TRUE(s.visible_findings("j")->empty());
    EXPECT_FALSE(s.has_finding_identity("j", js(R"({"inode":1})")).value());
    EXPECT_FALSE(s.has_actionable_descendant("j", "/").value());
    EXPECT_FALSE(s.finding("j", "x")->has_value());
    // An unknown job reads as an empty list, not as an error.
    EXPECT_TRUE(s.findings("no-such-job")->empty());
}

TEST_P(FindingsOn, ComeBackInByteOrderOfTheirIds) {
    // Written in reverse of the expected order, with n holding the expected place. Byte order puts
    // "a10" before "a2" because '1' sorts below '2'; a numeric order would swap n 2 and n 3.
    put({{"b", js(R"({"n":4})")}, {"a2", js(R"({"n":3})")}, {"a10", js(R"({"n":2})")}, {"a", js(R"({"n":1})")}});
    auto all = s.findings("j").value();
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i]["n"], i + 1);
    // None of these values carries a hiding flag, so the filtered list must equal the full one,
    // order included.
    EXPECT_EQ(s.visible_findings("j").value(), all);
}

// The flags count only as real JSON booleans at the top level of an object. Text, numbers and null
// leave a finding shown, as do a nested flag and values that are not objects. When both flags are
// present, internal true hides the finding even though visibleFinding is true.
TEST_P(FindingsOn, VisibleHidesOnlyBooleanInternalTrueAndVisibleFindingFalse) {
    const struct {
        const char* value;
        bool shown;
    } cases[] = {
        {R"({"internal":true})", false},
        {R"({"visibleFinding":false})", false},
        {R"({"internal":true,"visibleFinding":true})", false},
        {R"({"internal":false})", true},
        {R"({"internal":"true"})", true},
        {R"({"internal":1})", true},
        {R"({"visibleFinding":null})", true},
        {R"({"visibleFinding":0})", true},
        {R"({"visibleFinding":"false"})", true},
        {R"({"nested":{"internal":true}})", true},
        {R"({})", true},
        {R"([true])", true},
        {R"("internal")", true},
        {R"(7)", true},
    };
    std::vector<FindingWrite> writes;
    std::vector<nlohmann::json> expected;
    // Starting at 10 keeps the ids two digits wide, f10 to f23, so their byte order is the order
    // of the cases. Counting from 0 would sort f10 ahead of f2 and break the comparison with
    // `expected`.
    int n = 10;
    for (const auto& c : cases) {
        writes.emplace_back("f" + std::to_string(n++), js(c.value));
        if (c.shown) expected.push_back(js(c.value));
    }
    put(writes);
    EXPECT_EQ(s.visible_findings("j").value(), expected);
    // The hidden findings are filtered on reading and not dropped on writing: the full list still
    // holds all the cases.
    EXPECT_EQ(s.findings("j")->size(), std::size(cases));
}

TEST_P(FindingsOn, ActionableDescendantIsStrictlyBelowTheFolder) {
    // The siblings "/a/b-", "/a/b.txt" and "/a/b0" are chosen for their next byte: '-' and '.'
    // sort just below '/', and '0' just above it. A lookup by bare prefix or by a range with loose
    // bounds would take them for children of "/a/b". The folder itself does not count, and neither
    // does the action "guide".
    const struct {
        const char* path;
        const char* action;
        bool below_a_b;
    } cases[] = {
        {"/a/b/c", "trash", true},    {"/a/b/c", "tool", true},  {"/a/b/c/d", "trash", true},
        {"/a/b/c", "guide", false},   {"/a/b", "trash", false},  {"/a/bc", "trash", false},
        {"/a/b.txt", "trash", false}, {"/a/b0", "trash", false}, {"/a/b-", "trash", false},
        {"/a/c/b/x", "trash", false}, {"/a", "trash", false},
    };
    for (const auto& c : cases) {
        // A new store for each case keeps the previous finding from answering for this one. The
        // swapped-out store is destroyed at the end of the iteration, and SetUp's job went with
        // the first one, so the flag is reset and the job created again before put().
        Store fresh = testing::memory_store();
        std::swap(s, fresh);
        open = false;
        testing::running_job(s, "j");
        nlohmann::json f = {{"path", c.path}, {"action", c.action}};
        put({{"x", f}});
        // Trailing slashes on the folder make no difference to the answer.
        for (const char* folder : {"/a/b", "/a/b/", "/a/b//"})
            EXPECT_EQ(s.has_actionable_descendant("j", folder).value(), c.below_a_b)
                << c.path << " " << c.action << " under " << folder;
        // an empty folder, or slashes only, covers every absolute path
        for (const char* folder : {"", "/", "///"})
            EXPECT_EQ(s.has_actionable_descendant("j", folder).value(), std::string_view(c.action) != "guide")
                << c.path << " under '" << folder << "'";
        // The finding belongs to "j"; another job must not see it even under the root.
        EXPECT_FALSE(s.has_actionable_descendant("other", "/").value());
        // Ends the batch while its store is still in `s`, before the next iteration swaps that
        // store away. TearDown then finds the flag cleared and does nothing.
        if (open) {
            ASSERT_TRUE(s.rollback_observation_batch().has_value());
        }
        open = false;
    }
}

TEST_P(FindingsOn, ActionableNeedsTextPathAndAction) {
    // Each finding spoils one requirement: a path in a list, an action in a list, a numeric path,
    // no path at all. Finding "a" still contains the text "/a/b/c", so a search through the raw
    // JSON would wrongly match it.
    put({{"a", js(R"({"path":["/a/b/c"],"action":"trash"})")},
         {"b", js(R"({"path":"/a/b/c","action":["trash"]})")},
         {"c", js(R"({"path":7,"action":"tool"})")},
         {"d", js(R"({"action":"trash"})")}});
    EXPECT_FALSE(s.has_actionable_descendant("j", "/a/b").value());
    // The empty folder covers every absolute path, so a false here shows that the findings
    // themselves do not qualify.
    EXPECT_FALSE(s.has_actionable_descendant("j", "").value());
}

TEST_P(FindingsOn, IdentityMatchesByValueWhateverTheMemberOrder) {
    // The identity of f nests an object inside a list, so member order has to be ignored at depth
    // too, while list order still counts.
    put({{"f", js(R"({"identity":{"device":1,"inode":2,"times":[1,{"b":2,"a":1}]},"path":"/x"})")},
         {"g", js(R"({"identity":{"size":1.5}})")},
         {"h", js(R"({"identity":"text"})")},
         {"k", js(R"({"path":"/no-identity"})")}});
    EXPECT_TRUE(s.has_finding_identity("j", js(R"({"times":[1,{"a":1,"b":2}],"inode":2,"device":1})")).value());
    EXPECT_TRUE(s.has_finding_identity("j", js(R"({"size":1.5})")).value());
    // The last three are not about differing values: "text" misses although h holds exactly that
    // text as its identity, null does not match k, which has no identity, and an empty object does
    // not act as a wildcard.
    const char* misses[] = {
        R"({"device":1,"inode":2})",                              // a member short
        R"({"device":1,"inode":2,"times":[{"a":1,"b":2},1]})",    // list order matters
        R"({"device":1.0,"inode":2,"times":[1,{"a":1,"b":2}]})",  // 1.0 is not 1
        R"({"device":1,"inode":"2","times":[1,{"a":1,"b":2}]})",  // "2" is not 2
        R"("text")",
        R"(null)",
        R"({})",
    };
    for (const char* m : misses) EXPECT_FALSE(s.has_finding_identity("j", js(m)).value()) << m;
    EXPECT_FALSE(s.has_finding_identity("other", js(R"({"size":1.5})")).value());
}

// Ingestion hands identities on as their canonical text (a raw value): they
// match and are matched exactly as the same identity built as a tree.
TEST_P(FindingsOn, IdentityKeptAsTextMatchesLikeItsTree) {
    // Builds a value that carries the given text as it stands, in place of a parsed tree.
    const auto raw = [](const char* text) { return ov_json::carried_value(text).value(); };
    nlohmann::json with_text = nlohmann::json::object();
    with_text["identity"] = raw(R"({"device":1,"inode":2})");
    // One identity is stored as text and one as a tree, so the lookups below can cross both forms:
    // a tree against stored text, text against stored text, and text against a stored tree.
    put({{"f", with_text}, {"g", js(R"({"identity":{"device":3,"inode":4}})")}});
    EXPECT_TRUE(s.has_finding_identity("j", js(R"({"inode":2,"device":1})")).value());
    EXPECT_TRUE(s.has_finding_identity("j", raw(R"({"device":1,"inode":2})")).value());
    EXPECT_TRUE(s.has_finding_identity("j", raw(R"({"device":3,"inode":4})")).value());
    // Text that differs in one value, or that holds a list, must miss just as a tree would.
    EXPECT_FALSE(s.has_finding_identity("j", raw(R"({"device":1,"inode":3})")).value());
    EXPECT_FALSE(s.has_finding_identity("j", raw(R"([1,2])")).value());
}

TEST(Findings, PendingValuesSupersedeSavedRowsOfTheSameId) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    testing::running_job(s, "k");
    record(s, "j",
           {{"x", js(R"({"id":"x","identity":{"inode":1},"path":"/a/b/c","action":"trash"})")},
            {"w", js(R"({"id":"w"})")}});
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // x loses both its identity and its action in the batch; y exists only there
    record(s, "j",
           {{"x", js(R"({"id":"x","identity":{"inode":9},"path":"/a/b/c","action":"guide"})")},
            {"y", js(R"({"id":"y","internal":true})")}});
    // Job k gets the identity and a similar path that x has just lost in job j. A pending lookup
    // that ignored the job would make the two negative checks on j below fail.
    record(s, "k", {{"z", js(R"({"identity":{"inode":1},"path":"/a/b/z","action":"trash"})")}});
    auto all = s.findings("j").value();
    // Two saved and two pending findings share the id x, which leaves w, x and y. The merged list
    // keeps id order, with x at its pending value.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["id"], "w");
    EXPECT_EQ(all[1]["identity"]["inode"], 9);
    EXPECT_EQ(all[2]["id"], "y");
    // y is internal, so w and x remain.
    ASSERT_EQ(s.visible_findings("j")->size(), 2u);
    // The saved row still holds inode 1 and the action "trash", but a pending value hides its row
    // from the lookups as well as from the lists.
    EXPECT_FALSE(s.has_finding_identity("j", js(R"({"inode":1})")).value());
    EXPECT_TRUE(s.has_finding_identity("j", js(R"({"inode":9})")).value());
    EXPECT_FALSE(s.has_actionable_descendant("j", "/a/b").value());
    EXPECT_TRUE(s.has_actionable_descendant("k", "/a/b").value());
    EXPECT_EQ(s.finding("j", "x").value()->at("action"), "guide");
    // the saved rows are untouched until commit
    EXPECT_EQ(testing::query_int(s, "SELECT count(*) FROM findings"), 2);
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    // The commit must not change an answer: what was read from the merge now comes from the rows
    // alone.
    EXPECT_EQ(s.findings("j").value(), all);
    EXPECT_FALSE(s.has_finding_identity("j", js(R"({"inode":1})")).value());
    EXPECT_FALSE(s.has_actionable_descendant("j", "/a/b").value());
}

TEST(Findings, EachFindingWalksWhatFindingsListsAndStopsWhenAsked) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    record(s, "j", {{"b", js(R"({"id":"b"})")}, {"a", js(R"({"id":"a","internal":true})")}, {"c", js(R"({"id":"c"})")}});
    // Collects what the callback is given. The callback returns true to go on, so the walk ends on
    // the finding that brings `seen` up to stop_after; 99 is more than the test stores and means
    // no stop.
    auto walk = [&](std::size_t stop_after) {
        std::vector<nlohmann::json> seen;
        auto r = s.each_finding("j", [&](const nlohmann::json& f) {
            seen.push_back(f);
            return seen.size() < stop_after;
        });
        EXPECT_TRUE(r.has_value());
        return seen;
    };
    // The walk includes the internal finding "a", as findings() does and visible_findings() would
    // not.
    EXPECT_EQ(walk(99), s.findings("j").value());
    EXPECT_EQ(walk(2).size(), 2u);
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // Replaces b and adds d, so the walk has to put a pending value in place of a saved one and
    // also insert a new id.
    record(s, "j", {{"b", js(R"({"id":"b","n":2})")}, {"d", js(R"({"id":"d"})")}});
    EXPECT_EQ(walk(99), s.findings("j").value());  // the batch's findings over the saved ones
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
    // a malformed row, which only a file written without the expression indexes holds
    testing::exec_ok(s, "DROP INDEX findings_path; DROP INDEX findings_identity");
    testing::exec_ok(s, "UPDATE findings SET data='{' WHERE id='c'");
    // The callback asks to go on at every visit, so the walk cannot end early and has to reach the
    // malformed row.
    std::size_t visited = 0;
    EXPECT_FALSE(s.each_finding("j", [&](const nlohmann::json&) { return ++visited > 0; }).has_value());
}

TEST(Findings, ReplacingAPendingFindingUpdatesTheLookups) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // Everything here stays in one batch, so the answers about x come from pending data and not
    // from saved rows.
    record(s, "j", {{"x", js(R"({"identity":{"inode":1},"path":"/a/b/c","action":"trash"})")}});
    EXPECT_TRUE(s.has_finding_identity("j", js(R"({"inode":1})")).value());
    EXPECT_TRUE(s.has_actionable_descendant("j", "/a/b").value());
    // The same id gets a new identity and a new path. The entries for the old ones must go as the
    // new ones arrive, or inode 1 and "/a/b" would still match.
    record(s, "j", {{"x", js(R"({"identity":{"inode":2},"path":"/a/q/c","action":"trash"})")}});
    EXPECT_FALSE(s.has_finding_identity("j", js(R"({"inode":1})")).value());
    EXPECT_TRUE(s.has_finding_identity("j", js(R"({"inode":2})")).value());
    EXPECT_FALSE(s.has_actionable_descendant("j", "/a/b").value());
    EXPECT_TRUE(s.has_actionable_descendant("j", "/a/q").value());
    // two findings at one path: dropping one keeps the other
    record(s, "j", {{"y", js(R"({"path":"/a/q/c","action":"tool"})")}, {"x", js(R"({"path":"/a/q/c"})")}});
    // x has lost its action but y still qualifies at the same path, so an entry keyed by path
    // alone must not be removed with x.
    EXPECT_TRUE(s.has_actionable_descendant("j", "/a/q").value());
    // With y emptied, nothing actionable is left at that path.
    record(s, "j", {{"y", js(R"({})")}});
    EXPECT_FALSE(s.has_actionable_descendant("j", "/a/q").value());
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
}

// The overlap lookups add nothing to a version-1 file, and follow every
// change of its saved findings, also after a batch that rolled back.
TEST(Findings, OverlapLookupsLeaveTheFileAsItWasAndFollowEveryChange) {
    testing::TempDir dir;
    const std::string path = dir.file("engine.sqlite");
    {
        // The inner scope closes this store before the file is altered and opened again.
        Store s = testing::open_store(path);
        testing::running_job(s, "j");
        record(s, "j", {{"a", js(R"({"path":"/r/a/f","action":"trash"})")}, {"p", js(R"({"path":"/r/p/f"})")}});
    }
    testing::strip_to_schema(path);
    // Taken before the store reopens the file, this is the baseline for the comparison at the end.
    const std::vector<std::string> schema = testing::file_schema(path);
    Store s = testing::open_store(path);
    const auto below = [&](const char* job, const char* folder) { return s.has_actionable_descendant(job, folder).value(); };
    // These first questions come before the direct SQL changes, so an answer remembered from here
    // would show up as stale below.
    EXPECT_TRUE(below("j", "/r/a"));
    EXPECT_FALSE(below("j", "/r/p"));
    // changed both ways, removed and added behind the lookups' back
    testing::exec_ok(s, R"(UPDATE findings SET data='{"path":"/r/a/f"}' WHERE id='a')");
    testing::exec_ok(s, R"(UPDATE findings SET data='{"action":"tool","path":"/r/p/f"}' WHERE id='p')");
    EXPECT_FALSE(below("j", "/r/a"));
    EXPECT_TRUE(below("j", "/r/p"));
    testing::exec_ok(s, "DELETE FROM findings WHERE id='p'");
    testing::exec_ok(s, R"(INSERT INTO findings VALUES('j','n','{"action":"trash","path":"/r/n/f"}'))");
    EXPECT_FALSE(below("j", "/r/p"));
    EXPECT_TRUE(below("j", "/r/n"));

    // A job first asked about inside a batch that then rolls back.
    testing::running_job(s, "k");
    record(s, "k", {{"x", js(R"({"path":"/r/x/f","action":"trash"})")}});
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // The finding is already saved; only the question falls inside the batch. Whatever the store
    // prepares to answer it has to hold, or be prepared again, once the rollback has undone the
    // batch.
    EXPECT_TRUE(below("k", "/r/x"));
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
    EXPECT_TRUE(below("k", "/r/x"));
    // After the rollback the lookups must still notice a deletion for this job.
    testing::exec_ok(s, "DELETE FROM findings WHERE job_id='k'");
    EXPECT_FALSE(below("k", "/r/x"));
    // Compares the open database with the baseline, so a table, index or trigger left behind by
    // the lookups would show.
    EXPECT_EQ(testing::file_schema(StoreAccess::db(s)), schema);
}

TEST(Findings, FindingReadsAreRememberedForTheBatch) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    record(s, "j", {{"saved", js(R"({"v":1})")}});
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // Asking for a missing id matters too: its absence is remembered just as a found value is.
    EXPECT_FALSE(s.finding("j", "new")->has_value());
    EXPECT_EQ(s.finding("j", "saved").value(), js(R"({"v":1})"));
    // a change behind the batch's back is not seen: the answers come from memory
    testing::exec_ok(s, R"(UPDATE findings SET data='{"v":2}')");
    testing::exec_ok(s, R"(INSERT INTO findings VALUES('j','new','{"v":0}'))");
    EXPECT_EQ(s.finding("j", "saved").value(), js(R"({"v":1})"));
    EXPECT_FALSE(s.finding("j", "new")->has_value());
    // A write through the store replaces the remembered absence, unlike the direct INSERT above.
    record(s, "j", {{"new", js(R"({"v":3})")}});
    EXPECT_EQ(s.finding("j", "new").value(), js(R"({"v":3})"));
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
    // The rollback undoes the two direct SQL changes along with the recorded finding, so the saved
    // value is v 1 again and "new" is absent.
    EXPECT_EQ(s.finding("j", "saved").value(), js(R"({"v":1})"));
    EXPECT_FALSE(s.finding("j", "new")->has_value());
}

TEST(Findings, MalformedRowFailsTheReadsAndIsNotRemembered) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // the expression indexes refuse malformed text; only a file written without them holds such a row
    testing::exec_ok(s, "DROP INDEX findings_path; DROP INDEX findings_identity");
    testing::exec_ok(s, R"(INSERT INTO findings VALUES('j','bad','{"v":'))");
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // A good pending value under the same id as the malformed row. It answers the single read, but
    // findings() still fails with a serialization error, so it does not shield the list.
    record(s, "j", {{"bad", js(R"({"v":1})")}});
    auto all = s.findings("j");
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind, StoreError::Serialization);
    // the pending value answers the single read
    EXPECT_EQ(s.finding("j", "bad").value(), js(R"({"v":1})"));
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
    // With the pending value gone, the single read reaches the row and reports the same kind of
    // error.
    auto one = s.finding("j", "bad");
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error().kind, StoreError::Serialization);
    auto visible = s.visible_findings("j");
    ASSERT_FALSE(visible.has_value());
}

TEST(Findings, StoredTextIsCanonicalAndNumbersKeepTheirKind) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // Members are given out of order and the numbers sit at the edges: 1.0 must not shrink to 1,
    // and 18446744073709551615 is the largest unsigned 64-bit value, too big for a signed one. The
    // stored text has sorted keys, no spaces and the é unescaped.
    record(s, "j", {{"f", js(R"({"z":1.0,"a":{"y":[2,-3],"b":18446744073709551615},"m":"é"})")}});
    EXPECT_EQ(testing::query_text(s, "SELECT data FROM findings"),
              R"({"a":{"b":18446744073709551615,"y":[2,-3]},"m":"é","z":1.0})");
    auto f = s.finding("j", "f").value().value();
    EXPECT_TRUE(f["z"].is_number_float());
    EXPECT_TRUE(f["a"]["b"].is_number_unsigned());
}

TEST(UpdateSavedFinding, KeepsItsTargetAndRecordsARefresh) {
    const nlohmann::json saved = js(R"({"id":"f","path":"/a/x","bytes":10,"tier":"safe"})");
    // A refresh may change anything except id and path, and both must be present in the new value
    // because the saved one has them. In the last two cases the target does not exist, and the
    // error names whichever is missing, the finding or the job.
    const struct {
        const char* name;
        const char* job;
        const char* finding_id;
        const char* value;
        const char* error;  // nullptr: succeeds
    } cases[] = {
        {"bytes", "j", "f", R"({"id":"f","path":"/a/x","bytes":11,"tier":"safe"})", nullptr},
        {"tier and more", "j", "f", R"({"id":"f","path":"/a/x","tier":"review","note":{"k":1}})", nullptr},
        {"no id", "j", "f", R"({"path":"/a/x","bytes":11})", "invalid operation: finding refresh changed its target"},
        {"other id", "j", "f", R"({"id":"g","path":"/a/x"})", "invalid operation: finding refresh changed its target"},
        {"id not text", "j", "f", R"({"id":["f"],"path":"/a/x"})",
         "invalid operation: finding refresh changed its target"},
        {"other path", "j", "f", R"({"id":"f","path":"/a/y"})",
         "invalid operation: finding refresh changed its target"},
        {"no path", "j", "f", R"({"id":"f"})", "invalid operation: finding refresh changed its target"},
        {"missing finding", "j", "nope", R"({"id":"nope","path":"/a/x"})", "record not found: nope"},
        {"missing job", "ghost", "f", R"({"id":"f","path":"/a/x"})", "record not found: ghost"},
    };
    for (const auto& c : cases) {
        Store s = testing::memory_store();
        testing::running_job(s, "j");
        record(s, "j", {{"f", saved}});
        // A copy of the tables from before the call, to show that a refused refresh writes neither
        // the finding nor an event.
        const auto before = testing::tables(s);
        auto r = s.update_saved_finding(c.job, c.finding_id, js(c.value));
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
            // The new value replaces the old one whole and is not merged into it: "tier and more"
            // leaves out bytes, and bytes is gone afterwards.
            EXPECT_EQ(s.finding("j", "f").value(), js(c.value)) << c.name;
            auto events = s.events("j", 0, 100).value();
            EXPECT_EQ(events.back().payload, js(R"({"findingId":"f","type":"findingRefreshed"})")) << c.name;
            EXPECT_EQ(testing::query_text(s, "SELECT data FROM events ORDER BY sequence DESC LIMIT 1"),
                      R"({"findingId":"f","type":"findingRefreshed"})");
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().display(), c.error) << c.name;
            EXPECT_EQ(testing::tables(s), before) << c.name;
        }
    }
}

TEST(UpdateSavedFinding, WithoutPathOnBothSidesAndWrongSavedId) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // The row q holds a value whose own id is "other", a mismatch that the refresh below has to
    // notice.
    record(s, "j", {{"p", js(R"({"id":"p","kind":"photo"})")}, {"q", js(R"({"id":"other","path":"/q"})")}});
    EXPECT_TRUE(s.update_saved_finding("j", "p", js(R"({"id":"p","kind":"photo","n":2})")).has_value());
    // A null path is accepted where the saved finding has none.
    EXPECT_TRUE(s.update_saved_finding("j", "p", js(R"({"id":"p","path":null})")).has_value());
    // The new value fits the row's id and path, yet it is refused because the saved value names a
    // different id.
    auto r = s.update_saved_finding("j", "q", js(R"({"id":"q","path":"/q"})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "invalid operation: finding refresh changed its target");
    // a path of 1 is not a path of 1.0
    record(s, "j", {{"n", js(R"({"id":"n","path":1})")}});
    EXPECT_FALSE(s.update_saved_finding("j", "n", js(R"({"id":"n","path":1.0})")).has_value());
    // The refused call left the saved path at 1, so an integer 1 still matches and another member
    // may be added.
    EXPECT_TRUE(s.update_saved_finding("j", "n", js(R"({"id":"n","path":1,"x":0})")).has_value());
}

TEST(RecordJobEvent, ReachesAnEndedJobButNoMissingOne) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    ASSERT_TRUE(s.transition_job("j", JobStatus::Completed, false).has_value());
    // a batch refuses the completed job; this call does not
    EXPECT_FALSE(s.record_batch("j", js(R"({"type":"policyUpdated"})"), {}, std::nullopt).has_value());
    ASSERT_TRUE(s.record_job_event("j", js(R"({"type":"policyUpdated"})")).has_value());
    EXPECT_EQ(s.events("j", 0, 100).value().back().payload, js(R"({"type":"policyUpdated"})"));

    // An event for a missing job must fail without leaving a row behind.
    const auto before = testing::tables(s);
    auto r = s.record_job_event("ghost", js(R"({"type":"policyUpdated"})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "record not found: ghost");
    EXPECT_EQ(testing::tables(s), before);
}

}  // namespace
}  // namespace ov_store
