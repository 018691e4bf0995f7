/*
 * Tests the observation batch, in which findings and checkpoints passed to record_batch are held
 * in memory until commit, while event rows go into the database at once under one open
 * transaction. The store's reads look at the held values as well as the tables, and a rollback or
 * failed commit discards both the memory and the transaction's rows. The tests watch this from two
 * sides: through the store's methods, and through direct SQL on the same connection, which shows
 * the tables without the pending rows. A batch has to be begun before it can be committed or
 * rolled back.
 */
#include <nlohmann/json.hpp>

#include "batch_support.hpp"
#include "ov_store/testing/fault_vfs.hpp"
#include "store_impl.hpp"

namespace ov_store {
namespace {

using testing::js;
using testing::record;

// Looks at the in-memory half of a batch, while sql::in_transaction shows the database half. The
// two are checked separately because a ROLLBACK run directly on the connection ends the second and
// leaves the first behind.
bool state_present(Store& s) { return StoreAccess::impl(s).batch.has_value(); }

// Drops the value and keeps the error, so that calls with different result types fit into one
// table of Result<void>.
template <class T>
Result<void> outcome(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

TEST(ObservationBatch, OpensOnceAndEndsOnlyWhenOpen) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // Both ending calls have the same signature, so a pointer to member runs the same checks on
    // each.
    for (auto end : {&Store::commit_observation_batch, &Store::rollback_observation_batch}) {
        auto r = (s.*end)();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid operation: no observation batch open");
    }
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    record(s, "j", {{"a", js("{}")}});
    auto again = s.begin_observation_batch();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "invalid operation: observation batch already open");
    // the first batch keeps its memory and goes on working
    EXPECT_TRUE(s.finding("j", "a").value().has_value());
    record(s, "j", {{"b", js("{}")}});
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    // One finding was recorded before the refused begin and one after it; both must have reached
    // the table.
    EXPECT_EQ(s.findings("j")->size(), 2u);
    EXPECT_FALSE(state_present(s));
    // an empty batch commits too
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    // With nothing to write, the commit must still close the transaction that begin opened.
    EXPECT_FALSE(sql::in_transaction(StoreAccess::db(s)));
}

// A transaction someone else opened (a photo grouping run) is not the batch's to end.
TEST(ObservationBatch, CommitAndRollbackLeaveAForeignTransactionAlone) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // Opening the transaction with plain SQL gives an open transaction with no batch state behind
    // it.
    testing::exec_ok(s, "BEGIN IMMEDIATE");
    // This row is the witness: it is written inside the foreign transaction, so it survives if one
    // of the calls below commits by mistake.
    ASSERT_TRUE(s.create_job("inside", "photos").has_value());
    for (auto end : {&Store::commit_observation_batch, &Store::rollback_observation_batch}) {
        auto r = (s.*end)();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid operation: no observation batch open");
        EXPECT_TRUE(sql::in_transaction(StoreAccess::db(s)));
    }
    // Begin is refused by an open transaction, whoever opened it, with the same message as for a
    // second batch.
    EXPECT_EQ(s.begin_observation_batch().error().display(), "invalid operation: observation batch already open");
    // The rollback must still find its transaction open and take the job with it, which shows that
    // neither refused call ended it.
    testing::exec_ok(s, "ROLLBACK");
    EXPECT_FALSE(s.job("inside").has_value());
}

TEST(ObservationBatch, RepeatedUpsertsReachTheTableOnceWithTheLastValue) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // The triggers log one letter for an insert or an update of a row, so the log counts real
    // table writes whichever way an upsert ends.
    testing::exec_ok(s,
                     "CREATE TABLE writes(what TEXT);"
                     "CREATE TRIGGER fi AFTER INSERT ON findings BEGIN INSERT INTO writes VALUES('f'); END;"
                     "CREATE TRIGGER fu AFTER UPDATE ON findings BEGIN INSERT INTO writes VALUES('f'); END;"
                     "CREATE TRIGGER ci AFTER INSERT ON checkpoints BEGIN INSERT INTO writes VALUES('c'); END;"
                     "CREATE TRIGGER cu AFTER UPDATE ON checkpoints BEGIN INSERT INTO writes VALUES('c'); END;");
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // Reading the id before it is written makes sure that an earlier "absent" answer does not hide
    // the values recorded below.
    EXPECT_FALSE(s.finding("j", "x")->has_value());
    std::int64_t last = 0;
    for (int v = 1; v <= 3; ++v) {
        last = record(s, "j", {{"x", nlohmann::json{{"v", v}}}}, nlohmann::json{{"n", v}});
        EXPECT_EQ(s.finding("j", "x").value(), (nlohmann::json{{"v", v}}));
        // The pending checkpoint already carries the sequence of the event recorded with it,
        // before any checkpoint row exists.
        EXPECT_EQ(s.checkpoint("j").value()->revision, static_cast<std::uint64_t>(last));
    }
    EXPECT_EQ(s.findings("j")->size(), 1u);
    // Three records have been made, yet no trigger has fired: findings and checkpoints are still
    // in memory.
    EXPECT_EQ(testing::query_int(s, "SELECT count(*) FROM writes"), 0);
    EXPECT_EQ(testing::query_int(s, "SELECT count(*) FROM events WHERE job_id='j'"), 4);  // 3 + the start
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    // One finding and one checkpoint, recorded three times, cost one write each, giving "cf".
    // Writing on every record would give "cccfff".
    EXPECT_EQ(testing::query_text(s, "SELECT group_concat(what,'') FROM (SELECT what FROM writes ORDER BY what)"),
              "cf");
    EXPECT_EQ(testing::query_text(s, "SELECT data FROM findings"), R"({"v":3})");
    auto cp = s.checkpoint("j").value();
    ASSERT_TRUE(cp.has_value());
    EXPECT_EQ(cp->revision, static_cast<std::uint64_t>(last));
    EXPECT_EQ(cp->payload, js(R"({"n":3})"));
}

TEST(ObservationBatch, ReadsInsideTheBatchSeeItsOwnWork) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    const auto first =
        record(s, "j", {{"old", js(R"({"identity":{"i":1},"path":"/r/x","action":"trash"})")}}, js(R"({"n":0})"));
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // Nothing has been recorded in the batch yet, so the saved checkpoint answers.
    EXPECT_EQ(s.checkpoint("j").value()->revision, static_cast<std::uint64_t>(first));
    const auto seq =
        record(s, "j", {{"new", js(R"({"identity":{"i":2},"path":"/q/y","action":"tool"})")}}, js(R"({"n":1})"));
    EXPECT_EQ(s.checkpoint("j").value()->payload, js(R"({"n":1})"));
    // The table still has the first revision although the method above already returns n=1; the
    // newer checkpoint is pending.
    EXPECT_EQ(testing::query_int(s, "SELECT json_extract(data,'$.revision') FROM checkpoints"), first);
    // Identity 2 exists only in the pending finding and identity 1 only in the saved row, so the
    // lookup has to combine memory and table.
    EXPECT_TRUE(s.has_finding_identity("j", js(R"({"i":2})")).value());
    EXPECT_TRUE(s.has_finding_identity("j", js(R"({"i":1})")).value());
    // The same holds for paths: /q/y is pending and /r/x is saved, and both actions count as
    // actionable.
    EXPECT_TRUE(s.has_actionable_descendant("j", "/q").value());
    EXPECT_TRUE(s.has_actionable_descendant("j", "/r").value());
    EXPECT_EQ(s.findings("j")->size(), 2u);
    EXPECT_EQ(s.latest_event_sequence("j").value(), seq);  // the event row is written at once
    // the job is read once; later reads come from the batch
    EXPECT_EQ(s.job("j")->status, JobStatus::Running);
    testing::exec_ok(s, R"(UPDATE jobs SET data=json_set(data,'$.status','paused'))");
    EXPECT_EQ(s.job("j")->status, JobStatus::Running);
    // The row now says paused, but the batch goes by the job it has already read, so the record is
    // accepted and gets a later sequence.
    EXPECT_GT(record(s, "j", {}), seq);
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
    // The direct UPDATE ran inside the batch's transaction, so the rollback undid it too. This
    // read comes from the table, where the job is running again.
    EXPECT_EQ(s.job("j")->status, JobStatus::Running);
}

TEST(ObservationBatch, PrefetchedFindingsAreAnsweredFromTheBatch) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // Spaces, quotes and a backslash show that ids survive whatever quoting the prefetch needs to
    // pass a list of them to its query.
    const std::string odd = R"(id "with" \ quotes)";
    record(s, "j", {{"saved", js(R"({"path":"/a","n":1})")}, {odd, js(R"({"path":"/b"})")}});
    EXPECT_FALSE(s.prefetch_findings("j", {"saved"}).has_value());  // only inside a batch
    EXPECT_FALSE(s.peek_finding("j", "saved").has_value());

    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // The list repeats one id and names one without a row: a duplicate does no harm, and a missing
    // row is remembered as missing.
    ASSERT_TRUE(s.prefetch_findings("j", {"saved", odd, "absent", "saved"}).has_value());
    // rows changed behind the batch's back: its answers were all read by the one query
    testing::exec_ok(s, R"(UPDATE findings SET data='{"n":2}'; INSERT INTO findings VALUES('j','absent','{}');)");
    // The row now holds n=2; getting n=1 shows that the value fetched earlier is used and the
    // table is not read again.
    EXPECT_EQ(*s.peek_finding("j", "saved").value(), js(R"({"path":"/a","n":1})"));
    EXPECT_EQ(*s.peek_finding("j", odd).value(), js(R"({"path":"/b"})"));
    // A row with this id now exists, but the remembered absence answers. Peek reports it as a null
    // pointer, finding as an empty optional.
    EXPECT_EQ(s.peek_finding("j", "absent").value(), nullptr);
    EXPECT_EQ(s.finding("j", "absent").value(), std::nullopt);
    // the batch's own writes shadow what was fetched
    record(s, "j", {{"absent", js(R"({"path":"/c"})")}});
    EXPECT_EQ(*s.peek_finding("j", "absent").value(), js(R"({"path":"/c"})"));
    // Fetching an id that the batch has already written must not replace the pending value with
    // the table's {}.
    ASSERT_TRUE(s.prefetch_findings("j", {"absent"}).has_value());
    EXPECT_EQ(*s.peek_finding("j", "absent").value(), js(R"({"path":"/c"})"));
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
}

// The overlap check's read answers only actionable saved rows, but a passive
// row it skipped is still there for every other read, and the batch's own
// writes answer whatever they hold.
TEST(ObservationBatch, ActionableReadsSkipOnlyPassiveSavedRows) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    record(s, "j", {{"t", js(R"({"action":"trash","path":"/t"})")},
                    {"g", js(R"({"action":"guide","path":"/g"})")},
                    {"w", js(R"({"action":"tool","path":"/w"})")},
                    {"p", js(R"({"action":"none","path":"/p"})")}});
    // Pairs of id and path. The answers come back in this order and number, with a null pointer
    // where there is nothing actionable, so the checks below can go by index.
    const std::vector<std::pair<std::string, std::string>> at{
        {"t", "/t"}, {"g", "/g"}, {"absent", "/absent"}, {"w", "/w"}, {"p", "/p"}};
    EXPECT_FALSE(s.peek_actionable_findings("j", at).has_value());  // only inside a batch

    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // The saved p has action none and the pending one trash; index 4 must therefore be answered
    // from the pending value.
    record(s, "j", {{"p", js(R"({"action":"trash","path":"/p","n":2})")}});
    for (int round = 0; round < 2; ++round) {  // the second round is answered from the batch
        SCOPED_TRACE(round);
        auto found = s.peek_actionable_findings("j", at);
        ASSERT_TRUE(found.has_value()) << found.error().display();
        ASSERT_EQ(found->size(), at.size());
        EXPECT_EQ(*(*found)[0], js(R"({"action":"trash","path":"/t"})"));
        // A guide row is passive, so it gives the same null as the id without a row at index 2.
        EXPECT_EQ((*found)[1], nullptr);
        EXPECT_EQ((*found)[2], nullptr);
        EXPECT_EQ(*(*found)[3], js(R"({"action":"tool","path":"/w"})"));
        EXPECT_EQ(*(*found)[4], js(R"({"action":"trash","path":"/p","n":2})"));
    }
    // Index 1 and index 2 were both null above, for different reasons. The plain read tells them
    // apart: g has a row, absent has none.
    EXPECT_EQ(*s.peek_finding("j", "g").value(), js(R"({"action":"guide","path":"/g"})"));
    EXPECT_EQ(s.peek_finding("j", "absent").value(), nullptr);
    // a passive row written in the batch answers from then on
    record(s, "j", {{"g", js(R"({"action":"trash","path":"/g"})")}});
    // Index 1 was null in both rounds; the pending trash action now makes it answer.
    EXPECT_EQ(*s.peek_actionable_findings("j", at).value()[1], js(R"({"action":"trash","path":"/g"})"));
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
}

// The batch reads saved findings for the ingestion to look at and rewrite:
// a rewritten one must still answer for its identity and keep its text.
TEST(ObservationBatch, ASavedFindingRewrittenInTheBatchKeepsItsIdentityAndText) {
    // The inode is the largest unsigned 64-bit number. It does not pass unchanged through a signed
    // integer or a double, so it shows whether numbers keep their exact value and type.
    const std::string identity = R"({"device":1,"inode":18446744073709551615,"size":-2})";
    const std::string saved = R"({"id":"a","identity":)" + identity +
                              R"(,"path":"/a","snapshot":{"b":[1.5,{"z":null,"y":"q"}],"a":0}})";
    // Covers both ways a saved row enters the batch: read on demand by the peek, or fetched ahead
    // by the prefetch.
    for (bool prefetched : {false, true}) {
        SCOPED_TRACE(prefetched);
        Store s = testing::memory_store();
        testing::running_job(s, "j");
        // Inserted with plain SQL so that the stored keys are unsorted, with b before a and z
        // before y.
        testing::exec_ok(s, "INSERT INTO findings VALUES('j','a','" + saved + "')");
        ASSERT_TRUE(s.begin_observation_batch().has_value());
        if (prefetched) ASSERT_TRUE(s.prefetch_findings("j", {"a"}).has_value());
        auto found = s.peek_finding("j", "a");
        // Two things can go wrong here: the call may fail, or it may succeed with a null pointer
        // because there is no row.
        ASSERT_TRUE(found && *found) << (found ? "absent" : found.error().display());
        // Peek gives a pointer to the value, so the change is made on a copy and then recorded as
        // a whole new finding.
        nlohmann::json changed = **found;
        changed["action"] = "trash";
        record(s, "j", {{"a", changed}});
        // The answer must now come from the pending value, whose identity has been copied along
        // with the rest.
        EXPECT_TRUE(s.has_finding_identity("j", js(identity)).value());
        // The saved row had no action; the trash action added above is what makes /a count as
        // actionable below "/".
        EXPECT_TRUE(s.has_actionable_descendant("j", "/").value());
        ASSERT_TRUE(s.commit_observation_batch().has_value());
        // Object keys are sorted at every level of the committed text, while the array order, the
        // null and the full inode are kept.
        EXPECT_EQ(testing::query_text(s, "SELECT data FROM findings WHERE id='a'"),
                  R"({"action":"trash","id":"a","identity":{"device":1,"inode":18446744073709551615,"size":-2},)"
                  R"("path":"/a","snapshot":{"a":0,"b":[1.5,{"y":"q","z":null}]}})");
        auto read = s.finding("j", "a");
        ASSERT_TRUE(read && *read);
        // The nested part must come back as a real object, not as a string that contains JSON.
        EXPECT_TRUE((**read)["snapshot"]["b"][1].is_object());
        EXPECT_TRUE(s.has_finding_identity("j", js(identity)).value());
    }
}

TEST(ObservationBatch, RollbackLeavesNothingAndSequencesAreHandedOutAgain) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    record(s, "j", {{"kept", js(R"({"v":0})")}}, js(R"({"n":0})"));
    const auto before = testing::tables(s);
    const auto digests_before = testing::query_int(s, "SELECT count(*) FROM digest_cache");
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // Lets the batch answer a lookup that finds nothing as well, before it is thrown away.
    EXPECT_FALSE(s.checkpoint("ghost")->has_value());
    // Changes a saved finding and adds a new one, since a rollback must restore the first and
    // remove the second.
    const auto a = record(s, "j", {{"kept", js(R"({"v":1})")}, {"new", js("{}")}}, js(R"({"n":1})"));
    const auto b = record(s, "j", {}, js(R"({"n":2})"));
    // create_job writes its row directly, so the table comparison below also covers rows that
    // never waited in the batch's memory.
    ASSERT_TRUE(s.create_job("made-inside", "photos").has_value());
    // a plain SQL write joins the batch's transaction, as a digest does
    testing::exec_ok(s, R"(INSERT INTO digest_cache VALUES('{"k":1}','{}','d'))");
    ASSERT_TRUE(s.rollback_observation_batch().has_value());
    EXPECT_FALSE(state_present(s));
    EXPECT_EQ(testing::tables(s), before);
    EXPECT_EQ(testing::query_int(s, "SELECT count(*) FROM digest_cache"), digests_before);
    EXPECT_EQ(s.checkpoint("j").value()->payload, js(R"({"n":0})"));
    EXPECT_EQ(s.finding("j", "kept").value(), js(R"({"v":0})"));
    EXPECT_FALSE(s.finding("j", "new")->has_value());
    // The rolled-back event rows have freed their sequence numbers, so the next two records get a
    // and b again. A number returned inside a batch is therefore not final until the commit.
    EXPECT_EQ(record(s, "j", {}), a);
    EXPECT_EQ(record(s, "j", {}), b);
}

TEST(ObservationBatch, FailedCallInsideABatchKeepsTheEarlierWork) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // json_extract gives NULL for events without a fail key, so the trigger stops just the event
    // that asks for it.
    testing::exec_ok(s,
                     "CREATE TRIGGER t BEFORE INSERT ON events WHEN json_extract(NEW.data,'$.fail') BEGIN "
                     "SELECT RAISE(ABORT,'refused'); END");
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    const auto ok = record(s, "j", {{"a", js(R"({"v":1})")}}, js(R"({"n":1})"));
    // RAISE(ABORT) undoes the failing statement but leaves the transaction open, which is why the
    // batch can continue afterwards.
    auto failed =
        s.record_batch("j", js(R"({"fail":true})"), {{"a", js(R"({"v":2})")}, {"b", js("{}")}}, js(R"({"n":2})"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, StoreError::Database);
    EXPECT_TRUE(sql::in_transaction(StoreAccess::db(s)));
    // The refused call carried v=2 for a and a new b. Neither may show, so a failed call has to
    // leave the pending values as they were.
    EXPECT_EQ(s.finding("j", "a").value(), js(R"({"v":1})"));
    EXPECT_FALSE(s.finding("j", "b")->has_value());
    EXPECT_EQ(s.checkpoint("j").value()->revision, static_cast<std::uint64_t>(ok));
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    EXPECT_EQ(s.findings("j").value(), std::vector<nlohmann::json>{js(R"({"v":1})")});
    // The refused event left no row behind, so the earlier one is still the latest.
    EXPECT_EQ(s.latest_event_sequence("j").value(), ok);
}

TEST(ObservationBatch, OperationsWithATransactionOfTheirOwnAreRefused) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    record(s, "j", {{"f", js(R"({"id":"f","path":"/x"})")}}, js(R"({"n":0})"));
    // p has to be paused before the batch begins, because a transition inside it is refused, as
    // the first entry below shows.
    testing::running_job(s, "p");
    ASSERT_TRUE(s.transition_job("p", JobStatus::Paused, false).has_value());
    const auto before = testing::tables(s);
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    // The calls run in order while the array is built and the checks follow later, so all five are
    // made against the same open batch.
    const struct {
        const char* name;
        Result<void> result;
    } calls[] = {
        {"transition", outcome(s.transition_job("j", JobStatus::Paused, false))},
        {"refresh", s.update_saved_finding("j", "f", js(R"({"id":"f","path":"/x","n":1})"))},
        {"restart", outcome(s.restart_filesystem_scan("p", js("{}")))},
        {"tool job", outcome(s.prepare_tool_job("tool-cleanup-1", js("{}")))},
        {"recovery", s.recover_interrupted_jobs()},
    };
    for (const auto& c : calls) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        // The refusal comes from SQLite: a BEGIN inside an open transaction is an error that
        // leaves the outer transaction as it was.
        EXPECT_EQ(c.result.error().kind, StoreError::Database) << c.name;
        EXPECT_NE(c.result.error().detail.find("cannot start a transaction within a transaction"), std::string::npos)
            << c.name << ": " << c.result.error().display();
    }
    // This call is refused by the store itself, with its own message, for a running status just as
    // for a completed one.
    for (JobStatus status : {JobStatus::Completed, JobStatus::Running}) {
        auto end = s.finalize_job_with_receipt("j", status, js(R"({"type":"receipt"})"), {}, std::nullopt);
        ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error().display(), "invalid operation: terminal receipt requires a closed observation batch");
    }
    // the batch is still whole and usable
    EXPECT_TRUE(sql::in_transaction(StoreAccess::db(s)));
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    // The batch recorded nothing of its own, so a partial write left by one of the refused calls
    // would show up here after the commit.
    EXPECT_EQ(testing::tables(s), before);
}

// A file store whose max_page_count is lowered so that writing the pending rows fails.
TEST(ObservationBatch, FailureWhileCommittingLeavesNothingOfTheBatch) {
    test_support::TempDir dir;
    Store s = testing::open_store(dir.file("engine-v1.sqlite"));
    testing::running_job(s, "j");
    record(s, "j", {{"kept", js(R"({"v":0})")}}, js(R"({"n":0})"));
    const auto before = testing::tables(s);
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    const std::string big(3000, 'x');
    // Fifty findings of 3000 characters come to about 150,000 bytes, far more than the free space
    // left in the existing pages.
    for (int i = 0; i < 50; ++i) record(s, "j", {{"f" + std::to_string(i), nlohmann::json{{"blob", big}}}}, js("{}"));
    // Updates a row that exists already, so the failed commit has an old value to restore besides
    // new rows to remove.
    record(s, "j", {{"kept", js(R"({"v":1})")}});
    // The pending findings are in memory and not counted here. Using the present size as the limit
    // leaves the commit no page to grow into.
    const auto pages = testing::query_int(s, "PRAGMA page_count");
    testing::exec_ok(s, "PRAGMA max_page_count=" + std::to_string(pages));
    auto r = s.commit_observation_batch();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Database);
    // SQLite words this error as "database or disk is full".
    EXPECT_NE(r.error().detail.find("full"), std::string::npos) << r.error().display();
    // the disk's own failure, told apart from every other refusal
    EXPECT_TRUE(r.error().disk_failure());
    EXPECT_TRUE(StoreError::disk_failure_text(r.error().display()));
    EXPECT_FALSE(StoreError::not_accepting().disk_failure());
    // The same words inside an invalid-operation error must not count. Its display starts with
    // "invalid operation: ", so a plain search for the phrase would not be enough.
    EXPECT_FALSE(StoreError::disk_failure_text(StoreError::invalid("database or disk is full").display()));
    // A failed commit ends the batch completely, in memory and in the database; the caller has
    // nothing left to roll back.
    EXPECT_FALSE(state_present(s));
    EXPECT_FALSE(sql::in_transaction(StoreAccess::db(s)));
    // Lifts the limit again so that the later batch has room to write.
    testing::exec_ok(s, "PRAGMA max_page_count=1073741823");
    EXPECT_EQ(testing::tables(s), before);
    EXPECT_EQ(s.finding("j", "kept").value(), js(R"({"v":0})"));
    EXPECT_EQ(s.checkpoint("j").value()->payload, js(R"({"n":0})"));
    // The store must accept a new batch on the same connection after the failure.
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    record(s, "j", {{"kept", js(R"({"v":2})")}});
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    EXPECT_EQ(s.finding("j", "kept").value(), js(R"({"v":2})"));
}

// An I/O error at COMMIT: SQLite ends the transaction itself.
TEST(ObservationBatch, CommitThatTheDatabaseAbandonedLeavesNoState) {
    // The faulty file system has to be registered before the store opens, because the URI selects
    // it by name.
    testing::FaultVfs::install();
    test_support::TempDir dir;
    Store s = testing::open_store("file:" + dir.file("engine-v1.sqlite") + "?vfs=tw_fault");
    testing::running_job(s, "j");
    const auto before = testing::tables(s);
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    record(s, "j", {{"lost", js("{}")}}, js(R"({"n":1})"));
    // The fault is switched on for the commit alone, so that recording before it and the reads
    // after it work normally.
    testing::FaultVfs::failing = true;
    auto r = s.commit_observation_batch();
    testing::FaultVfs::failing = false;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Database);
    EXPECT_TRUE(r.error().disk_failure()) << r.error().display();
    // The error object and its display text must agree that the disk was at fault.
    EXPECT_TRUE(StoreError::disk_failure_text(r.error().display())) << r.error().display();
    EXPECT_FALSE(state_present(s));
    // The transaction is already gone at this point, and the store has to cope with that as well
    // as drop its memory.
    EXPECT_FALSE(sql::in_transaction(StoreAccess::db(s)));
    EXPECT_EQ(testing::tables(s), before);
    EXPECT_FALSE(s.finding("j", "lost")->has_value());
    EXPECT_FALSE(s.checkpoint("j")->has_value());
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    record(s, "j", {{"kept", js("{}")}});
    ASSERT_TRUE(s.commit_observation_batch().has_value());
    EXPECT_TRUE(s.finding("j", "kept")->has_value());
}

// The batch's transaction ends under it (as when SQLite rolls back by itself on
// an I/O error): no later call may park work in the dead state.
TEST(ObservationBatch, StateOfATransactionTheDatabaseEndedIsDropped) {
    // Names one call to make after the transaction is gone. The lambdas capture nothing, so they
    // convert to a plain function pointer.
    struct Ending {
        const char* name;
        Result<void> (*after)(Store&);
    };
    const Ending endings[] = {
        {"record_batch",
         [](Store& s) {
             return outcome(s.record_batch("j", js("{}"), {{"parked", js("{}")}}, js(R"({"n":9})")));
         }},
        {"commit", [](Store& s) { return s.commit_observation_batch(); }},
        {"rollback", [](Store& s) { return s.rollback_observation_batch(); }},
    };
    for (const auto& e : endings) {
        // A fresh store for each ending, because the call under test must be the first one after
        // the loss.
        Store s = testing::memory_store();
        testing::running_job(s, "j");
        ASSERT_TRUE(s.begin_observation_batch().has_value());
        record(s, "j", {{"pending", js("{}")}}, js(R"({"n":1})"));
        EXPECT_TRUE(s.finding("j", "pending")->has_value());
        testing::exec_ok(s, "ROLLBACK");  // behind the store's back
        // The batch's memory has outlived its transaction. This call has to notice that, fail, and
        // discard the memory.
        auto r = e.after(s);
        ASSERT_FALSE(r.has_value()) << e.name;
        EXPECT_FALSE(state_present(s)) << e.name;
        // nothing is served from or kept in the dead batch
        EXPECT_FALSE(s.finding("j", "pending")->has_value()) << e.name;
        // The finding passed to the failing record_batch must be neither kept in memory nor
        // written straight to the table.
        EXPECT_FALSE(s.finding("j", "parked")->has_value()) << e.name;
        EXPECT_FALSE(s.checkpoint("j")->has_value()) << e.name;
        EXPECT_TRUE(s.findings("j")->empty()) << e.name;
        // With the state dropped there is no batch left, so another commit is refused, while a new
        // begin works.
        EXPECT_FALSE(s.commit_observation_batch().has_value()) << e.name;
        ASSERT_TRUE(s.begin_observation_batch().has_value()) << e.name;
        ASSERT_TRUE(s.commit_observation_batch().has_value()) << e.name;
    }
}

TEST(ObservationBatch, ReadsDropTheStateOfAnEndedTransaction) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    record(s, "j", {{"saved", js(R"({"v":0})")}});
    ASSERT_TRUE(s.begin_observation_batch().has_value());
    record(s, "j", {{"saved", js(R"({"v":1})")}});
    testing::exec_ok(s, "ROLLBACK");
    // Here a read is the first call after the loss. Unlike the writes it succeeds: it drops the
    // dead state and returns the table's v=0 instead of the pending v=1.
    EXPECT_EQ(s.finding("j", "saved").value(), js(R"({"v":0})"));
    EXPECT_FALSE(state_present(s));
}

}  // namespace
}  // namespace ov_store
