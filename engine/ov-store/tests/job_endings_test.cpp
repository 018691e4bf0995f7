/*
 * Exercises the two calls that end or restart a job in one step: finalize_job_with_receipt and
 * restart_filesystem_scan. Refusals are checked by comparing a testing::tables snapshot from
 * before the call with one taken after it, so a partial write to a table in the snapshot shows up.
 * Successful calls are checked through the order of their events, the checkpoint revision tied to
 * one of those events, and the findings left behind. The failure tests install a trigger that
 * aborts one chosen write and expect the whole call to be undone.
 */
#include <nlohmann/json.hpp>

#include "batch_support.hpp"

namespace ov_store {
namespace {

using testing::js;
using testing::record;

// Joins the payloads of the newest n events of a job, newest first, so an expected string reads
// backwards in time: the status event comes before the receipt that was written ahead of it. The
// job id is pasted into the SQL, so it must not contain a single quote.
std::string last_events(Store& s, const std::string& job, int n) {
    return testing::query_text(s, "SELECT group_concat(data,' ') FROM (SELECT data FROM events WHERE job_id='" + job +
                                      "' ORDER BY sequence DESC LIMIT " + std::to_string(n) + ")");
}

TEST(FinalizeWithReceipt, OnlyATerminalStatusWithNoTransactionOpen) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    const auto before = testing::tables(s);
    // The job itself is running here, so the refusal comes from the requested status, which does
    // not end a job.
    for (JobStatus status : {JobStatus::Running, JobStatus::Prepared, JobStatus::Paused}) {
        auto r = s.finalize_job_with_receipt("j", status, js(R"({"type":"r"})"), {}, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid operation: terminal receipt requires a closed observation batch");
    }
    // The first finding is valid and the second has an empty id. The table comparison at the end
    // shows that the valid one was not written either.
    auto empty = s.finalize_job_with_receipt("j", JobStatus::Completed, js("{}"), {{"a", js("{}")}, {"", js("{}")}},
                                             std::nullopt);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "invalid operation: empty identifier/version");
    auto ghost = s.finalize_job_with_receipt("ghost", JobStatus::Completed, js("{}"), {}, std::nullopt);
    ASSERT_FALSE(ghost.has_value());
    EXPECT_EQ(ghost.error().display(), "record not found: ghost");
    EXPECT_EQ(testing::tables(s), before);
}

TEST(FinalizeWithReceipt, WritesReceiptFindingsCheckpointAndStatusTogether) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // Finding "a" starts with two fields and the ending supplies only "v", which tells replacement
    // from merging: a merge would leave "w" behind. "keep" is not named by the ending and has to
    // survive it.
    record(s, "j", {{"a", js(R"({"v":0,"w":0})")}, {"keep", js("{}")}}, js(R"({"n":0})"));
    const Job before = s.job("j").value();
    // The receipt names "b" before "a", while the stored event text has its keys sorted. Finding
    // "a" is given twice to settle which of the two values counts.
    auto ended = s.finalize_job_with_receipt("j", JobStatus::Completed, js(R"({"type":"toolReceipt","b":1,"a":2})"),
                                             {{"a", js(R"({"v":1})")}, {"b", js("{}")}, {"a", js(R"({"v":2})")}},
                                             js(R"({"phase":"done"})"));
    ASSERT_TRUE(ended.has_value()) << ended.error().display();
    EXPECT_EQ(ended->status, JobStatus::Completed);
    EXPECT_GE(ended->updated_ms, before.updated_ms);
    EXPECT_EQ(ended->created_ms, before.created_ms);
    EXPECT_EQ(s.job("j").value(), *ended);
    auto events = s.events("j", 0, 100).value();
    // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap to a
    // huge number.
    ASSERT_GE(events.size(), 2u);
    const auto& receipt = events[events.size() - 2];
    // Consecutive sequences mean that no other event can stand between the receipt and the status
    // change.
    EXPECT_EQ(events.back().sequence, receipt.sequence + 1);
    EXPECT_EQ(last_events(s, "j", 2), R"({"status":"completed","type":"status"} {"a":2,"b":1,"type":"toolReceipt"})");
    auto cp = s.checkpoint("j").value().value();
    // The checkpoint takes the sequence of the receipt, not of the status event, which is one
    // higher.
    EXPECT_EQ(cp.revision, static_cast<std::uint64_t>(receipt.sequence));
    EXPECT_EQ(cp.payload, js(R"({"phase":"done"})"));
    EXPECT_TRUE(cp.revalidation_required);
    EXPECT_EQ(s.finding("j", "a").value(), js(R"({"v":2})"));  // replaced whole, later duplicate wins
    // "a", "b" and "keep": the duplicate "a" counts once.
    EXPECT_EQ(s.findings("j")->size(), 3u);
    // ended for good
    const auto after = testing::tables(s);
    // A different terminal status makes no difference: once completed, the job cannot be turned
    // into a failed one.
    auto again = s.finalize_job_with_receipt("j", JobStatus::Failed, js("{}"), {}, std::nullopt);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), "job is not accepting observations");
    EXPECT_EQ(testing::tables(s), after);
    EXPECT_EQ(s.record_batch("j", js("{}"), {}, std::nullopt).error().kind, StoreError::NotAcceptingObservations);
}

TEST(FinalizeWithReceipt, PausedMayEndPreparedMayNot) {
    Store s = testing::memory_store();
    testing::running_job(s, "paused");
    // Gives the job a checkpoint, so that the later "unchanged" comparison has a real value to
    // hold on to.
    record(s, "paused", {}, js(R"({"n":0})"));
    ASSERT_TRUE(s.transition_job("paused", JobStatus::Paused, false).has_value());
    const auto cp_before = s.checkpoint("paused").value();
    // Taken after the pause, so reading from this cursor returns just the events written by the
    // ending.
    const auto last = s.latest_event_sequence("paused").value();
    auto ended = s.finalize_job_with_receipt("paused", JobStatus::Cancelled, js(R"({"type":"r"})"), {}, std::nullopt);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, JobStatus::Cancelled);
    auto events = s.events("paused", static_cast<std::uint64_t>(last), 100).value();
    ASSERT_EQ(events.size(), 2u);  // the receipt, then the status event
    EXPECT_EQ(events[0].payload, js(R"({"type":"r"})"));
    EXPECT_LT(events[0].sequence, events[1].sequence);
    EXPECT_EQ(s.checkpoint("paused").value(), cp_before);  // no payload: unchanged

    // A plain transition_job may take a prepared job to Failed, but an ending with a receipt may
    // not, because the job has not begun to accept observations.
    ASSERT_TRUE(s.create_job("prepared", "cleanup").has_value());
    auto refused = s.finalize_job_with_receipt("prepared", JobStatus::Failed, js("{}"), {}, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreError::NotAcceptingObservations);
    EXPECT_EQ(s.job("prepared")->status, JobStatus::Prepared);
}

// Each write of the ending can fail; whichever does, nothing of the call remains.
TEST(FinalizeWithReceipt, AFailureAnywhereRollsEverythingBack) {
    // One trigger for each write: receipt event, finding, checkpoint, job row, status event. The
    // UPDATE triggers fire only for rows that already exist, which is why the setup records
    // finding "a" and a checkpoint first.
    const char* triggers[] = {
        "CREATE TRIGGER t BEFORE INSERT ON events WHEN json_extract(NEW.data,'$.type')='r' BEGIN SELECT "
        "RAISE(ABORT,'x'); END",
        "CREATE TRIGGER t BEFORE UPDATE ON findings BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER t BEFORE UPDATE ON checkpoints BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER t BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER t BEFORE INSERT ON events WHEN json_extract(NEW.data,'$.type')='status' BEGIN SELECT "
        "RAISE(ABORT,'x'); END",
    };
    for (const char* trigger : triggers) {
        Store s = testing::memory_store();
        testing::running_job(s, "j");
        record(s, "j", {{"a", js(R"({"v":0})")}}, js(R"({"n":0})"));
        // Installed after the setup, whose own writes to jobs and events could otherwise set it
        // off.
        testing::exec_ok(s, trigger);
        const auto before = testing::tables(s);
        auto r = s.finalize_job_with_receipt("j", JobStatus::Completed, js(R"({"type":"r"})"),
                                             {{"a", js(R"({"v":1})")}}, js(R"({"n":1})"));
        ASSERT_FALSE(r.has_value()) << trigger;
        EXPECT_EQ(r.error().kind, StoreError::Database) << trigger;
        EXPECT_EQ(testing::tables(s), before) << trigger;
        // Equal tables are not enough: a transaction left open would take in whatever this
        // connection writes next.
        EXPECT_FALSE(sql::in_transaction(StoreAccess::db(s))) << trigger;
    }
}

TEST(RestartFilesystemScan, RefusesAnythingButAPausedFilesystemJobWithAnObject) {
    Store s = testing::memory_store();
    testing::running_job(s, "photos", "photos");
    ASSERT_TRUE(s.transition_job("photos", JobStatus::Paused, false).has_value());
    testing::running_job(s, "running");
    testing::running_job(s, "paused");
    record(s, "paused", {{"f", js("{}")}});
    ASSERT_TRUE(s.transition_job("paused", JobStatus::Paused, false).has_value());
    const auto before = testing::tables(s);
    // Each case breaks one condition: the wrong kind, a job that is not paused, then three
    // payloads that are valid JSON but not objects. The last is a JSON string whose text happens
    // to be {}.
    const struct {
        const char* job;
        const char* payload;
    } cases[] = {{"photos", "{}"}, {"running", "{}"}, {"paused", "[]"}, {"paused", "null"}, {"paused", R"("{}")"}};
    for (const auto& c : cases) {
        auto r = s.restart_filesystem_scan(c.job, js(c.payload));
        ASSERT_FALSE(r.has_value()) << c.job << " " << c.payload;
        EXPECT_EQ(r.error().display(),
                  "invalid operation: filesystem restart requires a paused job and revalidated checkpoint");
    }
    // An unknown job is reported as not found, not with the restart refusal used for the cases
    // above.
    auto ghost = s.restart_filesystem_scan("ghost", js("{}"));
    ASSERT_FALSE(ghost.has_value());
    EXPECT_EQ(ghost.error().kind, StoreError::NotFound);
    EXPECT_EQ(testing::tables(s), before);
}

TEST(RestartFilesystemScan, StartsOverWithTheGivenCheckpoint) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    testing::running_job(s, "other");
    record(s, "j", {{"a", js("{}")}, {"b", js("{}")}}, js(R"({"old":true})"));
    // The same finding id under another job: a delete that forgot to filter by job would remove
    // this one too.
    record(s, "other", {{"a", js("{}")}});
    // The digest cache is not part of the scan's results, so a restart has to leave this row in
    // place.
    testing::exec_ok(s, R"(INSERT INTO digest_cache VALUES('{"k":1}','{}','d'))");
    ASSERT_TRUE(s.transition_job("j", JobStatus::Paused, false).has_value());
    auto r = s.restart_filesystem_scan("j", js(R"({"roots":[{"path":"/r"}],"processed":0})"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->status, JobStatus::Running);
    EXPECT_EQ(s.job("j").value(), *r);
    EXPECT_TRUE(s.findings("j")->empty());
    EXPECT_EQ(s.findings("other")->size(), 1u);
    EXPECT_EQ(testing::query_int(s, "SELECT count(*) FROM digest_cache"), 1);
    EXPECT_EQ(
        last_events(s, "j", 2),
        R"({"status":"running","type":"status"} {"jobId":"j","requiresFreshEnumeration":true,"type":"filesystemResumeStarted"})");
    auto events = s.events("j", 0, 100).value();
    auto cp = s.checkpoint("j").value().value();
    // As with a receipt, the revision is the sequence of the first of the two new events, here
    // filesystemResumeStarted, and not of the status event after it.
    EXPECT_EQ(cp.revision, static_cast<std::uint64_t>(events[events.size() - 2].sequence));
    // Compared as JSON values, so key order does not matter. The earlier "old" key is gone because
    // the payload is replaced, not merged.
    EXPECT_EQ(cp.payload, js(R"({"processed":0,"roots":[{"path":"/r"}]})"));
    EXPECT_TRUE(cp.revalidation_required);
    EXPECT_GT(record(s, "j", {}), 0);  // accepts observations again
}

TEST(RestartFilesystemScan, AFailedRestartKeepsTheFindings) {
    // None of these aborts the deletion of the findings itself. They break the writes that belong
    // to the same restart, and the findings must come back with the rollback.
    const char* triggers[] = {
        "CREATE TRIGGER t BEFORE INSERT ON events WHEN json_extract(NEW.data,'$.type')='filesystemResumeStarted' "
        "BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER t BEFORE UPDATE ON checkpoints BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER t BEFORE INSERT ON events WHEN json_extract(NEW.data,'$.status')='running' BEGIN SELECT "
        "RAISE(ABORT,'x'); END",
    };
    for (const char* trigger : triggers) {
        Store s = testing::memory_store();
        testing::running_job(s, "j");
        record(s, "j", {{"a", js(R"({"v":1})")}, {"b", js(R"({"v":2})")}}, js(R"({"n":0})"));
        ASSERT_TRUE(s.transition_job("j", JobStatus::Paused, false).has_value());
        // Has to follow the setup, because moving the job to running writes a status event that
        // the last trigger would reject.
        testing::exec_ok(s, trigger);
        const auto before = testing::tables(s);
        auto r = s.restart_filesystem_scan("j", js("{}"));
        ASSERT_FALSE(r.has_value()) << trigger;
        EXPECT_EQ(r.error().kind, StoreError::Database);
        EXPECT_EQ(testing::tables(s), before) << trigger;
        EXPECT_EQ(s.findings("j")->size(), 2u);
        // Still paused, so the job continues to meet the status condition for another restart.
        EXPECT_EQ(s.job("j")->status, JobStatus::Paused);
    }
}

}  // namespace
}  // namespace ov_store
