/*
 * Checks that preparing a tool or photo cleanup job stores a running job together with its intent,
 * or nothing at all. A tool job leaves a job row, a finding, an event and a checkpoint; a photo
 * job leaves its row and two events. The tests use in-memory stores, compare the stored JSON as
 * exact text, and take snapshots with testing::tables around calls that must fail. Triggers that
 * abort an insert make a call fail partway, so that its rollback can be seen.
 */
#include <nlohmann/json.hpp>

#include "batch_support.hpp"

namespace ov_store {
namespace {

using testing::js;

TEST(PrepareToolJob, WritesJobIntentEventAndCheckpoint) {
    Store s = testing::memory_store();
    testing::running_job(s, "earlier");
    testing::record(s, "earlier", {});
    const nlohmann::json intent = js(R"({"tool":"npm","paths":["/a","/b"],"env":{"z":1,"a":{"n":[true,null]}}})");
    auto job = s.prepare_tool_job("tool-cleanup-1f", intent);
    ASSERT_TRUE(job.has_value()) << job.error().display();
    EXPECT_EQ(job->kind, "toolCleanup");
    EXPECT_EQ(job->status, JobStatus::Running);
    // One clock reading has to serve both fields, since two could fall in different milliseconds.
    EXPECT_EQ(job->created_ms, job->updated_ms);
    EXPECT_EQ(s.job("tool-cleanup-1f").value(), *job);

    // Object keys come out sorted at each level, as nlohmann::json orders them, so "env" moves
    // ahead of "tool" and "a" ahead of "z". Arrays keep their order. The same text must appear in
    // the finding, the event and the checkpoint.
    const std::string intent_text = R"({"env":{"a":{"n":[true,null]},"z":1},"paths":["/a","/b"],"tool":"npm"})";
    EXPECT_EQ(testing::query_text(s, "SELECT id||' '||data FROM findings WHERE job_id='tool-cleanup-1f'"),
              R"(intent {"id":"intent","intent":)" + intent_text + R"(,"phase":"executing"})");
    auto events = s.events("tool-cleanup-1f", 0, 10).value();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(testing::query_text(s, "SELECT data FROM events WHERE job_id='tool-cleanup-1f'"),
              R"({"intent":)" + intent_text + R"(,"type":"toolIntent"})");
    // The revision is the sequence of the intent event, so that number must be known before the
    // checkpoint is written. The outer fields have a fixed order of their own; only the payload is
    // sorted.
    EXPECT_EQ(testing::query_text(s, "SELECT data FROM checkpoints WHERE job_id='tool-cleanup-1f'"),
              R"({"job_id":"tool-cleanup-1f","revision":)" + std::to_string(events[0].sequence) +
                  R"(,"payload":{"intent":)" + intent_text +
                  R"(,"phase":"executing","revalidationRequired":true},"revalidation_required":true})");
    // Sequences run across jobs: a new job continues after the events of "earlier" and does not
    // start again from one.
    EXPECT_GT(events[0].sequence, s.latest_event_sequence("earlier").value());
    EXPECT_EQ(s.finding("tool-cleanup-1f", "intent").value()->at("intent"), intent);
}

TEST(PrepareToolJob, RefusesBeforeOpeningAnything) {
    Store s = testing::memory_store();
    const auto before = testing::tables(s);
    // Both arguments are bad here, and the identifier's error is the one reported, so it is
    // checked first.
    auto empty = s.prepare_tool_job("", js("[]"));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "invalid operation: empty identifier/version");
    for (const char* intent : {"[]", R"("x")", "1", "1.5", "true", "null"}) {
        auto r = s.prepare_tool_job("tool-cleanup-2", js(intent));
        ASSERT_FALSE(r.has_value()) << intent;
        EXPECT_EQ(r.error().display(), "invalid operation: tool intent must be an object");
    }
    EXPECT_EQ(testing::tables(s), before);
    // The identifier refused above is still free, and an empty object is a valid intent.
    EXPECT_TRUE(s.prepare_tool_job("tool-cleanup-2", js("{}")).has_value());
}

TEST(PrepareToolJob, FourRowsOrNone) {
    Store s = testing::memory_store();
    ASSERT_TRUE(s.prepare_tool_job("tool-cleanup-3", js(R"({"first":true})")).has_value());
    const auto first = testing::tables(s);
    // The second intent differs from the first, so overwriting the stored job would show in the
    // snapshot.
    auto dup = s.prepare_tool_job("tool-cleanup-3", js(R"({"second":true})"));
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind, StoreError::Database);
    EXPECT_EQ(testing::tables(s), first);

    const char* triggers[] = {
        "CREATE TRIGGER t BEFORE INSERT ON findings BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER t BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT,'x'); END",
        "CREATE TRIGGER t BEFORE INSERT ON checkpoints BEGIN SELECT RAISE(ABORT,'x'); END",
    };
    // Each trigger blocks a different table, so whatever the call wrote before reaching it has to
    // be rolled back.
    for (const char* trigger : triggers) {
        testing::exec_ok(s, trigger);
        auto r = s.prepare_tool_job("tool-cleanup-4", js("{}"));
        ASSERT_FALSE(r.has_value()) << trigger;
        EXPECT_EQ(r.error().kind, StoreError::Database);
        EXPECT_EQ(testing::tables(s), first) << trigger;
        // A transaction left open would make the next BEGIN on this connection fail.
        EXPECT_FALSE(sql::in_transaction(StoreAccess::db(s)));
        testing::exec_ok(s, "DROP TRIGGER t");
    }
    // The byte 0xFE never occurs in valid UTF-8, so nlohmann::json throws when it writes the
    // string out. The call must turn that into a Serialization error and keep no row.
    const std::string bad_utf8 = "\xfe";
    auto unwritable = s.prepare_tool_job("tool-cleanup-5", nlohmann::json{{"k", bad_utf8}});
    ASSERT_FALSE(unwritable.has_value());
    EXPECT_EQ(unwritable.error().kind, StoreError::Serialization);
    EXPECT_EQ(testing::tables(s), first);
}

TEST(PreparePhotoCleanupJob, JobStatusAndIntentInOneTransaction) {
    Store s = testing::memory_store();
    // The asset order "b", "a" must survive storage, while the keys are sorted and "type" moves to
    // the end.
    const nlohmann::json intent = js(R"({"type":"photoDeleteIntent","assetIds":["b","a"]})");
    auto job = s.prepare_photo_cleanup_job("photo-cleanup-1", intent);
    ASSERT_TRUE(job.has_value()) << job.error().display();
    EXPECT_EQ(job->kind, "photo_cleanup");
    EXPECT_EQ(job->status, JobStatus::Running);
    EXPECT_EQ(s.job("photo-cleanup-1").value(), *job);
    EXPECT_EQ(testing::query_text(s, "SELECT group_concat(data,' ') FROM events WHERE job_id='photo-cleanup-1'"),
              R"({"status":"running","type":"status"} {"assetIds":["b","a"],"type":"photoDeleteIntent"})");

    const auto first = testing::tables(s);
    for (const char* intent_text : {"[]", "null"}) {
        auto r = s.prepare_photo_cleanup_job("photo-cleanup-2", js(intent_text));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid operation: photo deletion intent must be an object");
    }
    // a failing intent event leaves neither the job nor its status event
    testing::exec_ok(s, "CREATE TRIGGER t BEFORE INSERT ON events WHEN NEW.data LIKE '%photoDeleteIntent%' "
                        "BEGIN SELECT RAISE(ABORT,'x'); END");
    // The trigger's WHEN clause lets the status event through and stops only the intent event, so
    // the failure comes after earlier rows were written.
    auto r = s.prepare_photo_cleanup_job("photo-cleanup-2", intent);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StoreError::Database);
    EXPECT_EQ(testing::tables(s), first);
    EXPECT_FALSE(s.job("photo-cleanup-2").has_value());
}

}  // namespace
}  // namespace ov_store
