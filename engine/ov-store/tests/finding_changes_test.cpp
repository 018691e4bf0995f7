/*
 * Tests the store's feed of finding changes, where a reader hands in the mark of its last reading
 * and gets the changed texts, the removed ids and a new mark. A mirror builds its copy from that
 * feed alone, and after each change the copy is compared with what the store lists as visible. One
 * test drives the store's own calls, the next writes rows with raw SQL to unsettle their rowids
 * and keys, and the last hands in marks that call for a full reading.
 */
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "batch_support.hpp"

namespace ov_store {
namespace {

using testing::js;
using testing::record;

// A reader that keeps the visible findings of a job from the changes alone.
struct Mirror {
    // Zero makes the first poll a complete reading; from then on each poll continues from the mark
    // of the one before.
    std::uint64_t mark = 0;
    std::map<std::string, std::string> texts;
    FindingChanges last;

    void poll(Store& s, const std::string& job) {
        auto changes = s.finding_changes(job, mark);
        ASSERT_TRUE(changes.has_value()) << changes.error().display();
        // A complete reading replaces the copy, so the old texts go first. Removals are applied
        // before the texts, so an id named in both would end up present.
        if (changes->complete) texts.clear();
        for (const std::string& id : changes->removed) texts.erase(id);
        for (const std::string& text : changes->texts) texts[js(text)["id"].get<std::string>()] = text;
        // The mark may stay the same when nothing has changed, but it must not go back.
        EXPECT_GE(changes->mark, mark);
        mark = changes->mark;
        last = std::move(*changes);
    }
};

std::map<std::string, std::string> visible(Store& s, const std::string& job) {
    std::map<std::string, std::string> out;
    const auto all = s.visible_findings(job).value();
    // dump() writes members sorted by name and without spaces, so the mirror's texts match only if
    // the feed delivers exactly that form.
    for (const nlohmann::json& f : all) out[f["id"].get<std::string>()] = f.dump();
    return out;
}

// The extra members are spliced in as raw text and have to start with their own comma:
// finding("a", 1, R"(,"internal":true)") gives {"id":"a","n":1,"internal":true}.
nlohmann::json finding(const std::string& id, int n, const char* more = "") {
    return js(R"({"id":")" + id + R"(","n":)" + std::to_string(n) + more + "}");
}

std::vector<std::string> ids_of(const std::vector<std::string>& texts) {
    std::vector<std::string> ids;
    for (const auto& t : texts) ids.push_back(js(t)["id"].get<std::string>());
    return ids;
}

TEST(FindingChanges, AReaderOfTheChangesAloneKeepsTheVisibleFindings) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    testing::running_job(s, "other");
    Mirror m;
    m.poll(s, "j");
    EXPECT_TRUE(m.last.complete);
    EXPECT_TRUE(m.last.texts.empty());

    // The expected ids are compared in the feed's order, not the order of writing: the first step
    // records b before a and reads a, b.
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> written;  // ids expected among the changed texts
        std::vector<std::string> removed;
    };
    const std::vector<Step> steps = {
        {"first findings", [&] { record(s, "j", {{"b", finding("b", 1)}, {"a", finding("a", 1)}}, js("{}")); },
         {"a", "b"},
         {}},
        {"nothing", [] {}, {}, {}},
        {"the same text again",
         [&] {
             // Recording a text equal to the stored one must not count as a change, or readers
             // would fetch findings that are the same.
             ASSERT_TRUE(s.begin_observation_batch().has_value());
             record(s, "j", {{"a", finding("a", 1)}});
             ASSERT_TRUE(s.commit_observation_batch().has_value());
         },
         {},
         {}},
        {"a changed text in a batch",
         [&] {
             ASSERT_TRUE(s.begin_observation_batch().has_value());
             record(s, "j", {{"b", finding("b", 2)}, {"c", finding("c", 1)}});
             ASSERT_TRUE(s.commit_observation_batch().has_value());
         },
         {"b", "c"},
         {}},
        {"a rolled back batch",
         [&] {
             // Both a new finding and a new text for a are undone here, so neither may reach the
             // reader after the rollback.
             ASSERT_TRUE(s.begin_observation_batch().has_value());
             record(s, "j", {{"d", finding("d", 1)}, {"a", finding("a", 9)}});
             ASSERT_TRUE(s.rollback_observation_batch().has_value());
         },
         {},
         {}},
        {"another job's findings", [&] { record(s, "other", {{"a", finding("a", 5)}}); }, {}, {}},
        {"hidden", [&] { record(s, "j", {{"a", finding("a", 1, R"(,"internal":true)")}}); }, {}, {"a"}},
        {"shown again", [&] { record(s, "j", {{"a", finding("a", 2, R"(,"visibleFinding":true)")}}); }, {"a"}, {}},
        {"a saved refresh", [&] { ASSERT_TRUE(s.update_saved_finding("j", "c", finding("c", 2)).has_value()); },
         {"c"},
         {}},
        {"a restart",
         [&] {
             // The restart drops the job's findings, and the feed names all three visible ids as
             // removed instead of falling back to a complete reading.
             ASSERT_TRUE(s.transition_job("j", JobStatus::Paused, false).has_value());
             ASSERT_TRUE(s.restart_filesystem_scan("j", js(R"({"roots":[{"path":"/r"}],"processed":0})")).has_value());
         },
         {},
         {"a", "b", "c"}},
        {"after the restart", [&] { record(s, "j", {{"b", finding("b", 3)}}); }, {"b"}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        m.poll(s, "j");
        // Since the reader holds a mark from this store, each step has to arrive as a difference.
        // A complete reading would also give the right copy and so hide a feed that tracks
        // nothing.
        EXPECT_FALSE(m.last.complete);
        EXPECT_EQ(ids_of(m.last.texts), step.written);
        EXPECT_EQ(m.last.removed, step.removed);
        EXPECT_EQ(m.texts, visible(s, "j"));
    }
}

// Rows written on the connection directly, as any writer may: rows that
// leave, come back, move to another row or another key.
std::string row_text(const std::string& id, int n, bool hidden = false) {
    // The members stand in alphabetical order without spaces, as dump() would write them, because
    // visible() compares dumped text with the feed's: row_text("a", 2) gives {"id":"a","n":2}.
    return R"({"id":")" + id + (hidden ? R"(","internal":true,"n":)" : R"(","n":)") + std::to_string(n) + "}";
}
void insert_row(Store& s, const std::string& job, const std::string& id, int n, bool hidden = false) {
    // Job, id and text are pasted between single quotes, so none of them may contain one.
    testing::exec_ok(s, "INSERT INTO findings(job_id,id,data) VALUES ('" + job + "','" + id + "','" +
                            row_text(id, n, hidden) + "')");
}
void delete_row(Store& s, const std::string& job, const std::string& id) {
    testing::exec_ok(s, "DELETE FROM findings WHERE job_id='" + job + "' AND id='" + id + "'");
}
long long rowid_of(Store& s, const std::string& job, const std::string& id) {
    return testing::query_int(s, "SELECT rowid FROM findings WHERE job_id='" + job + "' AND id='" + id + "'");
}

TEST(FindingChanges, RowsThatLeaveReturnOrMoveReadByTheirKeys) {
    struct Expected {
        std::vector<std::string> written, removed;
    };
    struct Case {
        const char* name;
        std::function<void(Store&)> before;  // before the second reader's mark
        std::function<void(Store&)> change;
        Expected j, other;  // what the second reader of each job reads
    };
    const auto a_and_b = [](Store& s) {
        insert_row(s, "j", "a", 1);
        insert_row(s, "j", "b", 1);
    };
    const std::vector<Case> cases = {
        {"the last row deleted and its rowid taken by another key",
         a_and_b,
         [](Store& s) {
             // Without AUTOINCREMENT, SQLite gives a new row the highest rowid plus one. With a at
             // 1 and b at 2, deleting b lets c take 2, so a feed that went by rowid alone would
             // miss that b is gone.
             const long long rowid = rowid_of(s, "j", "b");
             delete_row(s, "j", "b");
             insert_row(s, "j", "c", 1);
             EXPECT_EQ(rowid_of(s, "j", "c"), rowid);  // the case needs the reuse
         },
         {{"c"}, {"b"}},
         {}},
        {"the rowid of a row deleted before the mark taken after it",
         [](Store& s) {
             // b is already gone when the second readers take their marks. Its rowid then passes
             // to a row of the other job, and j must read nothing although that rowid was once its
             // own.
             insert_row(s, "j", "a", 1);
             insert_row(s, "j", "b", 1);
             delete_row(s, "j", "b");
         },
         [](Store& s) { insert_row(s, "other", "b", 2); },
         {},
         {{"b"}, {}}},
        {"the same key deleted and written again",
         a_and_b,
         [](Store& s) {
             // Both keys are deleted and written again. a returns visible and counts only as
             // written; b returns hidden and counts only as removed.
             delete_row(s, "j", "a");
             insert_row(s, "j", "a", 2);
             delete_row(s, "j", "b");
             insert_row(s, "j", "b", 2, true);
         },
         {{"a"}, {"b"}},
         {}},
        {"a key deleted before the mark and written again after it",
         [](Store& s) {
             // The reader never held a at its mark, so its return is an ordinary written text
             // without a removal.
             insert_row(s, "j", "a", 1);
             delete_row(s, "j", "a");
         },
         [](Store& s) { insert_row(s, "j", "a", 2); },
         {{"a"}, {}},
         {}},
        {"an update that changes the id",
         a_and_b,
         [](Store& s) {
             // The id changes in the column and in the text together, because the mirror takes its
             // key from the text while removals name the column's old value.
             testing::exec_ok(s, "UPDATE findings SET id='c',data='" + row_text("c", 1) + "' WHERE id='b'");
         },
         {{"c"}, {"b"}},
         {}},
        {"an update that moves a row to another job",
         [](Store& s) {
             insert_row(s, "j", "a", 1);
             insert_row(s, "other", "x", 1);
         },
         [](Store& s) { testing::exec_ok(s, "UPDATE findings SET job_id='other' WHERE job_id='j' AND id='a'"); },
         {{}, {"a"}},
         {{"a"}, {}}},
        {"a changed row that then moves to another rowid",
         a_and_b,
         [](Store& s) {
             // The second update leaves key and text alone but changes the rowid under which the
             // first change was made. The finding still has to be reported, and only once.
             testing::exec_ok(s, "UPDATE findings SET data='" + row_text("a", 2) + "' WHERE id='a'");
             testing::exec_ok(s, "UPDATE findings SET rowid=rowid+100 WHERE id='a'");
         },
         {{"a"}, {}},
         {}},
        {"two jobs written in turn",
         [](Store& s) {
             insert_row(s, "j", "a", 1);
             insert_row(s, "other", "a", 1);
             insert_row(s, "other", "b", 1);
         },
         [](Store& s) {
             // The changes of the two jobs interleave, and each reader may see only its own. For
             // j, the hidden c is listed as removed though the reader never had it, which is
             // harmless because erasing an unknown id does nothing.
             testing::exec_ok(s, "UPDATE findings SET data='" + row_text("a", 2) + "' WHERE job_id='other' AND id='a'");
             insert_row(s, "j", "b", 1);
             delete_row(s, "other", "b");
             insert_row(s, "j", "c", 1, true);
             insert_row(s, "other", "c", 1);
             delete_row(s, "j", "a");
         },
         {{"b"}, {"a", "c"}},
         {{"a", "c"}, {"b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store s = testing::memory_store();
        testing::running_job(s, "j");
        testing::running_job(s, "other");
        // the first reader of each job looked before anything was written
        std::map<std::string, std::pair<Mirror, Mirror>> readers;
        for (const char* job : {"j", "other"}) readers[job].first.poll(s, job);
        c.before(s);
        // This poll fixes the second reader's mark between before and change, so its next reading
        // must contain the effects of change alone.
        for (const char* job : {"j", "other"}) readers[job].second.poll(s, job);
        c.change(s);
        for (const auto& [job, expected] : {std::pair{"j", c.j}, std::pair{"other", c.other}}) {
            SCOPED_TRACE(job);
            auto& [first, second] = readers[job];
            second.poll(s, job);
            EXPECT_FALSE(second.last.complete);
            EXPECT_EQ(ids_of(second.last.texts), expected.written);
            EXPECT_EQ(second.last.removed, expected.removed);
            // The first reader's mark is older than both steps, so a single reading has to cover
            // them, including rows that were added and deleted in between.
            first.poll(s, job);
            EXPECT_FALSE(first.last.complete);
            EXPECT_EQ(first.texts, visible(s, job));
            EXPECT_EQ(second.texts, visible(s, job));
            second.poll(s, job);  // and nothing more after that
            EXPECT_TRUE(second.last.texts.empty());
            EXPECT_TRUE(second.last.removed.empty());
        }
    }
}

TEST(FindingChanges, AMarkThisStoreNeverGaveReadsEverything) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    record(s, "j", {{"a", finding("a", 1)}, {"b", finding("b", 1, R"(,"internal":true)")}});
    // Taken from the first store, this mark is a plausible number that means nothing to the second
    // one.
    const std::uint64_t mark = s.finding_changes("j", 0).value().mark;
    Store later = testing::memory_store();  // a second store: its marks start past the first's
    testing::running_job(later, "j");
    record(later, "j", {{"c", finding("c", 1)}});
    // None of these came from an earlier reading of this store: two are very small, one belongs to
    // the other store and one lies 2^50 past it. Each has to give everything, since a difference
    // from an unknown point could leave out findings unnoticed.
    for (std::uint64_t since : {std::uint64_t{0}, std::uint64_t{1}, mark, mark + (std::uint64_t{1} << 50)}) {
        SCOPED_TRACE(since);
        auto changes = later.finding_changes("j", since).value();
        EXPECT_TRUE(changes.complete);
        EXPECT_EQ(ids_of(changes.texts), std::vector<std::string>{"c"});
        // Marks above those of the earlier store keep a reader that held one of them from being
        // taken for a reader of this store.
        EXPECT_GT(changes.mark, mark);
    }
    // with a batch open the pending findings count, read in full
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    record(s, "j", {{"d", finding("d", 1)}});
    auto open = s.finding_changes("j", mark).value();
    EXPECT_TRUE(open.complete);
    EXPECT_EQ(ids_of(open.texts), (std::vector<std::string>{"a", "d"}));
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    // The mark given while the batch was open does not cover the pending d, so d is delivered
    // again once committed. That costs a reader nothing, as the same text just overwrites its
    // copy, whereas skipping d could lose it.
    auto after = s.finding_changes("j", open.mark).value();
    EXPECT_EQ(ids_of(after.texts), std::vector<std::string>{"d"});
}

}  // namespace
}  // namespace ov_store
