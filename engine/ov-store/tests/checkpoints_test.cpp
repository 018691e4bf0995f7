/*
 * Tests record_batch without an open observation batch, and the reading of checkpoints. A call
 * writes one event, its findings and, if a payload is given, the job's checkpoint, all or nothing;
 * the event's sequence is both the return value and the checkpoint's revision. Refused calls are
 * checked by comparing table snapshots taken before and after, and parsing is checked by planting
 * checkpoint text with SQL. A job must be running before it accepts records.
 */
#include <nlohmann/json.hpp>

#include "batch_support.hpp"

namespace ov_store {
namespace {

using testing::js;
using testing::record;

TEST(Checkpoint, NoneForAJobWithoutOneOrWithoutAJob) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // No checkpoint is a successful, empty answer and not an error, even for a job that does not
    // exist.
    EXPECT_FALSE(s.checkpoint("j")->has_value());
    EXPECT_FALSE(s.checkpoint("ghost")->has_value());
}

TEST(Checkpoint, StoredFormAndLenientReading) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    const auto seq = record(s, "j", {}, js(R"({"z":[{"b":1,"a":2.5}],"roots":["/r"]})"));
    // The outer fields have a fixed order with job_id first, while keys inside the payload are
    // sorted: roots before z, and a before b.
    EXPECT_EQ(testing::query_text(s, "SELECT data FROM checkpoints"),
              R"({"job_id":"j","revision":)" + std::to_string(seq) +
                  R"(,"payload":{"roots":["/r"],"z":[{"a":2.5,"b":1}]},"revalidation_required":true})");

    // Any field order, unknown fields, a null payload and surrounding spaces are accepted. A
    // missing, repeated or mistyped field or trailing text is refused. The revision is an unsigned
    // 64-bit number: 18446744073709551615 still fits, one more does not.
    const struct {
        const char* text;
        bool reads;
    } cases[] = {
        {R"({"revalidation_required":false,"payload":null,"extra":{"x":1},"revision":7,"job_id":"j"})", true},
        {R"( {"job_id":"j","revision":18446744073709551615,"payload":[1],"revalidation_required":true} )", true},
        {R"({"job_id":"j","payload":{},"revalidation_required":true})", false},
        {R"({"job_id":"j","revision":1,"revision":2,"payload":{},"revalidation_required":true})", false},
        {R"({"job_id":"j","revision":-1,"payload":{},"revalidation_required":true})", false},
        {R"({"job_id":"j","revision":1.5,"payload":{},"revalidation_required":true})", false},
        {R"({"job_id":"j","revision":18446744073709551616,"payload":{},"revalidation_required":true})", false},
        {R"({"job_id":"j","revision":1,"payload":{},"revalidation_required":"true"})", false},
        {R"({"job_id":7,"revision":1,"payload":{},"revalidation_required":true})", false},
        {R"({"job_id":"j","revision":1,"payload":{},"revalidation_required":true} x)", false},
    };
    for (const auto& c : cases) {
        // The text is pasted into an SQL literal, which works because no case contains a single
        // quote; a new case with one would have to double it.
        testing::exec_ok(s, "UPDATE checkpoints SET data='" + std::string(c.text) + "'");
        auto r = s.checkpoint("j");
        ASSERT_EQ(r.has_value(), c.reads) << c.text;
        if (c.reads)
            EXPECT_TRUE(r->has_value()) << c.text;
        else
            EXPECT_EQ(r.error().kind, StoreError::Serialization) << c.text;
    }
    testing::exec_ok(
        s,
        R"(UPDATE checkpoints SET data='{"revalidation_required":false,"payload":{"k":[1]},"x":0,"revision":7,"job_id":"j"}')");
    // Revision 7 and the false flag come from the stored text, not from the event sequence or the
    // usual true, and the unknown x is dropped.
    EXPECT_EQ(s.checkpoint("j").value(), (Checkpoint{"j", 7, js(R"({"k":[1]})"), false}));
}

TEST(RecordBatch, OneEventAndNothingElseWithoutFindingsOrPayload) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    const Job before = s.job("j").value();
    const auto events_before = testing::query_int(s, "SELECT count(*) FROM events");
    auto seq = s.record_batch("j", js(R"({"type":"x","b":1,"a":[]})"), {}, std::nullopt);
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(testing::query_int(s, "SELECT count(*) FROM events"), events_before + 1);
    // The returned number is the sequence of the new row, which is the newest event in the table.
    EXPECT_EQ(testing::query_int(s, "SELECT max(sequence) FROM events"), *seq);
    EXPECT_EQ(testing::query_text(s, "SELECT data FROM events ORDER BY sequence DESC LIMIT 1"),
              R"({"a":[],"b":1,"type":"x"})");
    // Counts cannot be negative, so a sum of 0 means that both tables are empty.
    EXPECT_EQ(testing::query_int(s, "SELECT count(*) FROM findings") +
                  testing::query_int(s, "SELECT count(*) FROM checkpoints"),
              0);
    EXPECT_EQ(s.job("j").value(), before);  // neither status nor updated_ms changes
}

TEST(RecordBatch, RefusalsWriteNothing) {
    // The byte 0xff cannot occur in UTF-8. A JSON value can hold it, and the error appears when
    // the value is turned into text.
    const std::string bad_utf8 = "\xff";
    const struct {
        const char* name;
        const char* job;
        nlohmann::json event;
        std::vector<FindingWrite> findings;
        StoreError::Kind kind;
        const char* display;  // nullptr: only the kind is checked
    } cases[] = {
        {"paused job",
         "paused",
         js("{}"),
         {},
         StoreError::NotAcceptingObservations,
         "job is not accepting observations"},
        {"prepared job", "prepared", js("{}"), {}, StoreError::NotAcceptingObservations, nullptr},
        {"completed job", "completed", js("{}"), {}, StoreError::NotAcceptingObservations, nullptr},
        {"no job", "ghost", js("{}"), {}, StoreError::NotFound, "record not found: ghost"},
        {"empty id last",
         "j",
         js("{}"),
         {{"a", js("{}")}, {"", js("{}")}},
         StoreError::InvalidOperation,
         "invalid operation: empty identifier/version"},
        {"event not UTF-8", "j", nlohmann::json{{"t", bad_utf8}}, {}, StoreError::Serialization, nullptr},
        {"finding not UTF-8",
         "j",
         js("{}"),
         {{"a", js("{}")}, {"b", nlohmann::json{{"t", bad_utf8}}}},
         StoreError::Serialization,
         nullptr},
    };
    // One store serves all the cases, as a refused call must leave it unchanged. Jobs reach their
    // status through ordinary transitions; "prepared" is simply never started.
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    ASSERT_TRUE(s.create_job("prepared", "filesystem").has_value());
    testing::running_job(s, "paused");
    ASSERT_TRUE(s.transition_job("paused", JobStatus::Paused, false).has_value());
    testing::running_job(s, "completed");
    ASSERT_TRUE(s.transition_job("completed", JobStatus::Completed, false).has_value());
    const auto before = testing::tables(s);
    for (const auto& c : cases) {
        // A payload is passed in every case, so that a checkpoint written despite the refusal
        // would change the snapshot.
        auto r = s.record_batch(c.job, c.event, c.findings, js(R"({"p":1})"));
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().display();
        if (c.display) {
            EXPECT_EQ(r.error().display(), c.display) << c.name;
        }
        // Where a case has two findings, the first is valid and the second is not; a first one
        // left behind would show here, as would the event.
        EXPECT_EQ(testing::tables(s), before) << c.name;
    }
}

TEST(RecordBatch, RevisionIsTheSequenceOfTheEventRecordedWithIt) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    testing::running_job(s, "other");
    std::int64_t last = 0;
    for (int i = 0; i < 4; ++i) {
        // Puts another job's event between those of j, so revision and sequence have to agree even
        // when j's events are not consecutive.
        record(s, "other", {});
        const auto seq = record(s, "j", {}, js(R"({"step":)" + std::to_string(i) + "}"));
        EXPECT_GT(seq, last);
        last = seq;
        auto cp = s.checkpoint("j").value();
        ASSERT_TRUE(cp.has_value());
        EXPECT_EQ(cp->revision, static_cast<std::uint64_t>(seq));
        EXPECT_EQ(cp->payload["step"], i);
        EXPECT_TRUE(cp->revalidation_required);
        // Reads the row itself: outside a batch the checkpoint must be in the table as soon as the
        // call returns.
        EXPECT_EQ(testing::query_int(s, "SELECT json_extract(data,'$.revision') FROM checkpoints WHERE job_id='j'"),
                  seq);
    }
    // a call without a payload leaves the checkpoint alone
    record(s, "j", {});
    EXPECT_EQ(s.checkpoint("j").value()->revision, static_cast<std::uint64_t>(last));
}

TEST(RecordBatch, LaterValueOfARepeatedIdWins) {
    Store s = testing::memory_store();
    testing::running_job(s, "j");
    // The id a comes twice in one call, with 1 and then 3; the position in the list decides.
    record(s, "j", {{"a", js(R"({"v":1})")}, {"b", js(R"({"v":2})")}, {"a", js(R"({"v":3})")}});
    EXPECT_EQ(s.finding("j", "a").value(), js(R"({"v":3})"));
    record(s, "j", {{"b", js(R"({"w":0})")}});
    EXPECT_EQ(s.finding("j", "b").value(), js(R"({"w":0})"));  // replaced whole
    // Four writes leave two rows, since a later write replaces the row with the same job and id.
    EXPECT_EQ(testing::query_int(s, "SELECT count(*) FROM findings"), 2);
}

// A failure after the event row went in must take the event out again.
TEST(RecordBatch, AllOrNothing) {
    // The triggers break different steps: the checkpoint, the second finding, and the event
    // itself. A checkpoint already exists by then, yet the first trigger fires too, because SQLite
    // runs BEFORE INSERT triggers even for an upsert that ends as an update.
    const char* triggers[] = {
        "CREATE TRIGGER t BEFORE INSERT ON checkpoints BEGIN SELECT RAISE(ABORT,'no checkpoint'); END",
        "CREATE TRIGGER t BEFORE UPDATE ON checkpoints BEGIN SELECT RAISE(ABORT,'no checkpoint'); END",
        "CREATE TRIGGER t BEFORE INSERT ON findings WHEN NEW.id='b' BEGIN SELECT RAISE(ABORT,'no b'); END",
        "CREATE TRIGGER t BEFORE INSERT ON events WHEN json_extract(NEW.data,'$.fail') BEGIN SELECT "
        "RAISE(ABORT,'no event'); END",
    };
    for (const char* trigger : triggers) {
        Store s = testing::memory_store();
        testing::running_job(s, "j");
        record(s, "j", {{"a", js(R"({"v":0})")}}, js(R"({"n":0})"));
        // Installed after the first record, which must succeed so that there are old values to be
        // kept.
        testing::exec_ok(s, trigger);
        const auto before = testing::tables(s);
        // The fail key matters to the events trigger alone; with the others the event is accepted
        // first and has to be undone.
        auto r = s.record_batch("j", js(R"({"fail":true})"), {{"a", js(R"({"v":1})")}, {"b", js(R"({"v":2})")}},
                                js(R"({"n":1})"));
        ASSERT_FALSE(r.has_value()) << trigger;
        EXPECT_EQ(r.error().kind, StoreError::Database);
        EXPECT_EQ(testing::tables(s), before) << trigger;
        // The call opened this transaction itself, so it must also close it on failure; otherwise
        // the next record could not begin its own.
        EXPECT_FALSE(sql::in_transaction(StoreAccess::db(s)));
        testing::exec_ok(s, "DROP TRIGGER t");
        EXPECT_GT(record(s, "j", {}), 0);  // the store goes on working
    }
}

}  // namespace
}  // namespace ov_store
