/*
 * Covers the life of a job record and its event log: creation, allowed status moves, paging
 * through events, recovery on open, the generic record readers and the cache of prepared
 * statements. Most tests use a store in memory and reach below its public calls through
 * StoreAccess to run SQL or append raw events, which lets them plant data the public calls would
 * not write. The recovery test needs a file, since it closes the store and opens it again.
 */
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_store/job.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"
#include "test_support.hpp"

namespace ov_store {
namespace {

using S = JobStatus;

// Creates a filesystem job and walks it to the wanted status by permitted moves only. Paused and
// the ended states go through Running, since Paused and Completed cannot be reached from Prepared.
// The results of the moves are not checked here; the record read back at the end shows where the
// job really is. Each move also logs a status event, so callers must count events after this call.
Job make_in(Store& s, const std::string& id, S status) {
    auto job = s.create_job(id, "filesystem");
    EXPECT_TRUE(job.has_value());
    // reach `status` through allowed moves
    switch (status) {
        case S::Prepared: break;
        case S::Running: s.transition_job(id, S::Running, false); break;
        case S::Paused:
            s.transition_job(id, S::Running, false);
            s.transition_job(id, S::Paused, false);
            break;
        case S::Cancelled:
        case S::Completed:
        case S::Failed:
            s.transition_job(id, S::Running, false);
            s.transition_job(id, status, false);
            break;
    }
    return s.job(id).value();
}

TEST(Jobs, CreateWritesCanonicalRecordAndRefusesEmptyOrDuplicate) {
    Store s = testing::memory_store();
    auto job = s.create_job("j1", "filesystem");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->status, S::Prepared);
    EXPECT_EQ(job->created_ms, job->updated_ms);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(StoreAccess::db(s), "SELECT data FROM jobs", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Copied into a string before the statement is finalized, because SQLite frees the column text
    // along with it.
    const std::string stored = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    // Compares the exact text: the fields keep this fixed order, whereas event payloads elsewhere
    // in these tests have their keys sorted.
    EXPECT_EQ(stored, R"({"id":"j1","kind":"filesystem","status":"prepared","created_ms":)" +
                          std::to_string(job->created_ms) + R"(,"updated_ms":)" + std::to_string(job->updated_ms) +
                          "}");

    for (auto [id, kind] : {std::pair{"", "filesystem"}, std::pair{"x", ""}}) {
        auto r = s.create_job(id, kind);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "invalid operation: empty identifier/version");
    }
    // The repeated id is reported as a database error, and the first record keeps its kind instead
    // of being overwritten.
    auto dup = s.create_job("j1", "photos");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().kind, StoreError::Database);
    EXPECT_EQ(s.job("j1")->kind, "filesystem");
    EXPECT_EQ(s.jobs()->size(), 1u);
}

TEST(Jobs, TransitionTable) {
    const S all[] = {S::Prepared, S::Running, S::Paused, S::Cancelled, S::Completed, S::Failed};
    // rows: from; columns: to (revalidated false / true)
    struct Row {
        // The columns follow the order of `all`: Prepared, Running, Paused, Cancelled, Completed,
        // Failed. For Paused, {0, 0, 0, 1, 0, 1} therefore permits Cancelled and Failed.
        S from;
        bool allowed[6];
        bool allowed_revalidated[6];
    };
    // The two halves differ in one cell, Paused to Running, which needs the revalidated flag.
    // Completed is reachable from Running alone, no status may move to itself, and the three ended
    // states lead nowhere.
    const Row table[] = {
        {S::Prepared, {0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1}},  {S::Running, {0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 1}},
        {S::Paused, {0, 0, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1}},    {S::Cancelled, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
        {S::Completed, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}, {S::Failed, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    Store s = testing::memory_store();
    int n = 0;
    for (const auto& row : table) {
        for (int revalidated = 0; revalidated < 2; ++revalidated) {
            for (int t = 0; t < 6; ++t) {
                // Every cell gets its own job, 6 * 2 * 6 = 72 in all, because a permitted move
                // changes the job it is tried on.
                const std::string id = "job-" + std::to_string(n++);
                const Job before = make_in(s, id, row.from);
                // The baseline varies with the starting status: none for Prepared, one for
                // Running, two for Paused and the ended states.
                const auto events_before = s.events(id, 0, 1000)->size();
                const bool ok = revalidated ? row.allowed_revalidated[t] : row.allowed[t];
                auto r = s.transition_job(id, all[t], revalidated);
                const std::string label = std::string(status_name(row.from)) + "->" + std::string(status_name(all[t])) +
                                          (revalidated ? " revalidated" : "");
                ASSERT_EQ(r.has_value(), ok) << label;
                auto events = s.events(id, 0, 1000).value();
                if (ok) {
                    EXPECT_EQ(r->status, all[t]);
                    EXPECT_GE(r->updated_ms, before.updated_ms);
                    ASSERT_EQ(events.size(), events_before + 1) << label;
                    EXPECT_EQ(events.back().payload,
                              nlohmann::json({{"status", status_name(all[t])}, {"type", "status"}}));
                } else {
                    EXPECT_EQ(r.error().kind, StoreError::InvalidOperation) << label;
                    // Only the unrevalidated half gets here with this pair. It has its own
                    // message, as the move is possible once the flag is set.
                    const bool resume = row.from == S::Paused && all[t] == S::Running;
                    EXPECT_EQ(r.error().display(),
                              resume ? "invalid operation: resume requires fresh source and checkpoint validation"
                                     : "invalid operation: invalid job transition")
                        << label;
                    EXPECT_EQ(events.size(), events_before) << label;
                    // Compares the whole record, so a refusal may not even touch updated_ms.
                    EXPECT_EQ(s.job(id).value(), before) << label;
                }
            }
        }
    }
}

TEST(Jobs, TransitionOfMissingJobAndInsideAnOpenTransaction) {
    Store s = testing::memory_store();
    auto missing = s.transition_job("nope", S::Running, false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "record not found: nope");
    ASSERT_TRUE(s.create_job("j", "filesystem").has_value());
    // SQLite does not nest BEGIN, so a transition tried inside a foreign transaction has to fail
    // rather than join it.
    ASSERT_TRUE(sql::exec(StoreAccess::db(s), "BEGIN IMMEDIATE").has_value());
    auto nested = s.transition_job("j", S::Running, false);
    ASSERT_FALSE(nested.has_value());
    EXPECT_EQ(nested.error().kind, StoreError::Database);
    // Succeeds only while a transaction is open, which shows that the refused transition did not
    // end the one it found.
    ASSERT_TRUE(sql::exec(StoreAccess::db(s), "ROLLBACK").has_value());
    EXPECT_EQ(s.job("j")->status, S::Prepared);
}

TEST(Events, PagesAfterACursorWithLimits) {
    Store s = testing::memory_store();
    ASSERT_TRUE(s.create_job("a", "filesystem").has_value());
    ASSERT_TRUE(s.create_job("b", "filesystem").has_value());
    // The events of the two jobs alternate, so a page for "a" has to step over rows of "b" and
    // cannot assume gapless sequences.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            append_event(StoreAccess::impl(s), "a", R"({"n":)" + std::to_string(i) + R"(,"type":"x"})").has_value());
        ASSERT_TRUE(append_event(StoreAccess::impl(s), "b", R"({"type":"y"})").has_value());
    }
    auto all = s.events("a", 0, 100).value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].job_id, "a");
    EXPECT_LT(all[0].sequence, all[1].sequence);
    // The cursor is exclusive: starting from the first event's sequence returns the second event.
    auto after = s.events("a", static_cast<std::uint64_t>(all[0].sequence), 1).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].sequence, all[1].sequence);
    EXPECT_TRUE(s.events("a", 0, 0)->empty());
    // This cursor does not fit SQLite's signed 64-bit integers. Converted carelessly it would
    // become -1, and all three events would be returned instead of none.
    EXPECT_TRUE(s.events("a", UINT64_MAX, 10)->empty());
    EXPECT_TRUE(s.events("nobody", 0, 10)->empty());
    EXPECT_EQ(s.latest_event_sequence("a").value(), all[2].sequence);
    // Zero stands for "no events yet" and also works as the cursor for reading from the start.
    EXPECT_EQ(s.latest_event_sequence("nobody").value(), 0);
}

TEST(Events, PageIsCappedAtTenThousand) {
    Store s = testing::memory_store();
    ASSERT_TRUE(s.create_job("a", "filesystem").has_value());
    // Makes 10001 events in one statement, one more than the cap, so that a page of exactly 10000
    // proves the cut.
    ASSERT_TRUE(sql::exec(StoreAccess::db(s),
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10001) "
                          "INSERT INTO events(job_id,data) SELECT 'a','{\"type\":\"t\"}' FROM n")
                    .has_value());
    EXPECT_EQ(s.events("a", 0, 20000)->size(), 10000u);
    auto page = s.events_json("a", 0, 20000).value();
    // One brace opens the element and one its payload, so 10000 elements give 20000.
    EXPECT_EQ(std::count(page.begin(), page.end(), '{'), 20000);  // two per element
}

TEST(Events, JsonPagePassesPayloadsThroughByteForByte) {
    Store s = testing::memory_store();
    // The quote in the id forces events_json to escape it when it builds the page text.
    ASSERT_TRUE(s.create_job("j\"1", "filesystem").has_value());
    EXPECT_EQ(s.events_json("j\"1", 0, 512).value(), "[]");
    // Parsing and writing this payload again would give 1.5 and [1], so the comparison below
    // notices any re-encoding. The next event does the same for whitespace after the closing
    // brace.
    ASSERT_TRUE(append_event(StoreAccess::impl(s), "j\"1", R"({"b":1.50,"a":[ 1 ]})").has_value());
    ASSERT_TRUE(append_event(StoreAccess::impl(s), "j\"1", "{\"type\":\"t\"} \n").has_value());
    const auto seq = s.events("j\"1", 0, 10).value();
    EXPECT_EQ(s.events_json("j\"1", 0, 512).value(), R"([{"sequence":)" + std::to_string(seq[0].sequence) +
                                                         R"(,"job_id":"j\"1","payload":{"b":1.50,"a":[ 1 ]}},)" +
                                                         R"({"sequence":)" + std::to_string(seq[1].sequence) +
                                                         R"(,"job_id":"j\"1","payload":{"type":"t"} )" + "\n}]");
    // A complete object followed by a stray character: payloads are passed through unchanged, but
    // they still have to be valid JSON.
    ASSERT_TRUE(append_event(StoreAccess::impl(s), "j\"1", R"({"type":"t"} x)").has_value());
    auto bad = s.events_json("j\"1", 0, 512);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, StoreError::Serialization);
    EXPECT_EQ(s.events("j\"1", 0, 512).error().kind, StoreError::Serialization);
    // a page before the broken event still reads
    EXPECT_TRUE(s.events_json("j\"1", 0, 2).has_value());
}

TEST(Recovery, OpenPausesRunningJobsOnlyWithTheInterruptedEvent) {
    test_support::TempDir dir;
    const std::string path = dir.file("db.sqlite");
    std::vector<Job> before;
    {
        // The inner scope ends the first store before the file is opened again, with two jobs of
        // different kinds still running.
        Store s = testing::open_store(path);
        make_in(s, "fs-running", S::Running);
        ASSERT_TRUE(s.create_job("photo-running", "photos").has_value());
        ASSERT_TRUE(s.transition_job("photo-running", S::Running, false).has_value());
        make_in(s, "prepared", S::Prepared);
        make_in(s, "paused", S::Paused);
        make_in(s, "done", S::Completed);
        before = s.jobs().value();
    }
    Store s = testing::open_store(path);
    const auto after = s.jobs().value();
    ASSERT_EQ(after.size(), before.size());
    // Jobs are matched by position, which works because the listing keeps its order across the
    // reopen.
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto events = s.events(after[i].id, 0, 100).value();
        if (before[i].status == S::Running) {
            EXPECT_EQ(after[i].status, S::Paused) << after[i].id;
            EXPECT_EQ(
                events.back().payload.dump(),
                R"({"reason":"interrupted_process","revalidationRequired":true,"status":"paused","type":"status"})");
        } else {
            EXPECT_EQ(after[i], before[i]) << after[i].id;
            // The prepared job has no events at all, and calling back() on an empty list would be
            // undefined behaviour.
            EXPECT_NE(events.empty() ? "" : events.back().payload.value("reason", ""), "interrupted_process");
        }
    }
}

TEST(Records, ReadRecordAndReadMany) {
    Store s = testing::memory_store();
    ASSERT_TRUE(s.create_job("ok", "filesystem").has_value());
    auto missing = read_record<Job>(StoreAccess::impl(s), "SELECT data FROM jobs WHERE id=?1", "gone");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "record not found: gone");
    // read_record supplies a value for one parameter, so a second placeholder is an error instead
    // of silently counting as NULL. read_many supplies none and refuses even one.
    auto two_params = read_record<Job>(StoreAccess::impl(s), "SELECT data FROM jobs WHERE id=?1 AND ?2", "ok");
    EXPECT_EQ(two_params.error().kind, StoreError::Database);
    auto with_params = read_many<Job>(StoreAccess::impl(s), "SELECT data FROM jobs WHERE id=?1");
    EXPECT_EQ(with_params.error().kind, StoreError::Database);
    // Three kinds of damage: text that is not JSON, an object without its kind, and a status
    // outside the known names.
    ASSERT_TRUE(sql::exec(StoreAccess::db(s),
                          R"(INSERT INTO jobs VALUES('nojson','not json'),('nokind','{"id":"nokind","status":"paused",)"
                          R"("created_ms":1,"updated_ms":1}'),('badstatus','{"id":"b","kind":"k","status":"done",)"
                          R"("created_ms":1,"updated_ms":1}'))")
                    .has_value());
    EXPECT_EQ(read_record<Job>(StoreAccess::impl(s), "SELECT data FROM jobs WHERE id=?1", "nojson").error().kind,
              StoreError::Serialization);
    auto nokind = read_record<Job>(StoreAccess::impl(s), "SELECT data FROM jobs WHERE id=?1", "nokind");
    ASSERT_FALSE(nokind.has_value());
    EXPECT_NE(nokind.error().display().find("missing field `kind`"), std::string::npos);
    auto badstatus = read_record<Job>(StoreAccess::impl(s), "SELECT data FROM jobs WHERE id=?1", "badstatus");
    ASSERT_FALSE(badstatus.has_value());
    EXPECT_NE(badstatus.error().display().find(
                  "unknown variant `done`, expected one of `prepared`, `running`, `paused`, `cancelled`, `completed`, "
                  "`failed` in enum JobStatus"),
              std::string::npos)
        << badstatus.error().display();
    // One undecodable row is enough to fail the whole listing, although the job "ok" could be
    // read.
    auto many = s.jobs();
    ASSERT_FALSE(many.has_value());
    EXPECT_EQ(many.error().kind, StoreError::Serialization);
}

TEST(StatementCache, KeepsThirtyTwoAndEvictsTheLeastRecentlyUsed) {
    Store s = testing::memory_store();
    sql::StatementCache cache(32);
    // Asks for 40 different statements with room for 32. "SELECT 0" is fetched again in each later
    // round, so it is never the least recently used when the cache starts evicting at the 33rd
    // statement.
    for (int i = 0; i < 40; ++i) {
        auto st = cache.get(StoreAccess::db(s), "SELECT " + std::to_string(i));
        ASSERT_TRUE(st.has_value());
        if (i == 0) continue;
        auto again = cache.get(StoreAccess::db(s), "SELECT 0");  // keep the first one fresh
        ASSERT_TRUE(again.has_value());
    }
    EXPECT_EQ(cache.size(), 32u);
    sqlite3_stmt* first = cache.get(StoreAccess::db(s), "SELECT 0")->get();
    // still the cached statement: fetching again yields the same handle
    EXPECT_EQ(cache.get(StoreAccess::db(s), "SELECT 0")->get(), first);
}

}  // namespace
}  // namespace ov_store
