/*
 * Checks that a store with undecodable job rows still opens, lists them and lets them be closed.
 * The fixture leaves a database file with two sound jobs; a test then damages the file through raw
 * SQL and opens the store on it, so start-up meets the damage. job_rows reports a decoding error
 * per row, while jobs refuses the whole listing until fail_job has rewritten each bad row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ov_store/job_row.hpp"
#include "test_support.hpp"

namespace ov_store {
namespace {

using test_support::TempDir;

// A file store with one job of each shape that start-up meets.
class DamagedJobs : public ::testing::Test {
protected:
    // "first" is deliberately left running, so the open in each test pauses it. The local store
    // goes out of scope at the end, and tests open the file anew.
    void SetUp() override {
        path_ = dir_.file("db.sqlite");
        Store s = testing::open_store(path_);
        ASSERT_TRUE(s.create_job("first", "filesystem").has_value());
        ASSERT_TRUE(s.transition_job("first", JobStatus::Running, false).has_value());
        ASSERT_TRUE(s.create_job("done", "filesystem").has_value());
        ASSERT_TRUE(s.transition_job("done", JobStatus::Failed, false).has_value());
    }
    // Inserts straight into the table, past the checks of create_job. Both strings are pasted into
    // the SQL, so neither may contain a single quote.
    void damage(const std::string& id, const std::string& data) {
        testing::raw_exec(path_, "INSERT INTO jobs VALUES('" + id + "','" + data + "')");
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(DamagedJobs, RowsListEveryJobInCreationOrderWithTheDamagedOnesUndecoded) {
    damage("garbled", "not json");
    damage("partial", R"({"id":"partial","kind":"photos","status":"running","created_ms":7})");
    Store s = testing::open_store(path_);
    auto rows = s.job_rows();
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].id, "first");
    // SetUp left this job running; opening the store paused it. The failed job after it is
    // unchanged.
    EXPECT_EQ((*rows)[0].record->status, JobStatus::Paused);
    EXPECT_EQ((*rows)[1].record->status, JobStatus::Failed);
    // The id is available although the data is not JSON at all, so a caller can still name the row
    // to fail_job.
    EXPECT_EQ((*rows)[2].id, "garbled");
    ASSERT_FALSE((*rows)[2].record.has_value());
    EXPECT_EQ((*rows)[2].record.error().kind, StoreError::Serialization);
    EXPECT_EQ((*rows)[3].id, "partial");
    // Valid JSON is not enough: this row parses but lacks a field that a job must have.
    EXPECT_NE((*rows)[3].record.error().display().find("missing field `updated_ms`"), std::string::npos);
    EXPECT_FALSE(s.jobs().has_value());  // the strict listing still refuses them
}

TEST_F(DamagedJobs, FailingADamagedJobRewritesItReadablyAndRecordsTheReason) {
    damage("garbled", "not json");
    damage("partial", R"({"id":"partial","kind":"photos","status":"running","created_ms":7})");
    Store s = testing::open_store(path_);
    const std::uint64_t before = now_ms();

    auto garbled = s.fail_job("garbled", "Job record unreadable");
    ASSERT_TRUE(garbled.has_value()) << garbled.error().display();
    // Nothing could be read from "not json", so the kind falls back to a fixed word.
    EXPECT_EQ(garbled->kind, "unknown");
    EXPECT_EQ(garbled->status, JobStatus::Failed);
    EXPECT_GE(garbled->updated_ms, before);
    auto partial = s.fail_job("partial", "Job record unreadable");
    ASSERT_TRUE(partial.has_value()) << partial.error().display();
    EXPECT_EQ(partial->kind, "photos");  // what could be read is kept
    EXPECT_EQ(partial->created_ms, 7u);

    // The strict listing succeeds only if both damaged rows were really rewritten in the table,
    // not just returned in repaired form.
    auto all = s.jobs();
    ASSERT_TRUE(all.has_value()) << all.error().display();
    ASSERT_EQ(all->size(), 4u);
    EXPECT_EQ((*all)[2], *garbled);
    const auto events = s.events("garbled", 0, 10).value();
    // The single event comes from fail_job: opening the store logged no interruption for the
    // unreadable row.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.dump(), R"({"reason":"Job record unreadable","status":"failed","type":"status"})");
}

TEST_F(DamagedJobs, FailingAReadableJobKeepsItsRecordAndRefusesAnEndedOne) {
    Store s = testing::open_store(path_);
    auto first = s.fail_job("first", "why");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->kind, "filesystem");
    EXPECT_EQ(s.job("first")->status, JobStatus::Failed);

    auto ended = s.fail_job("done", "why");
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().display(), "invalid operation: invalid job transition");
    auto missing = s.fail_job("nobody", "why");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "record not found: nobody");
    // The one event is the move to Failed made in SetUp; creating a job logs none.
    EXPECT_EQ(s.events("done", 0, 10)->size(), 1u);  // nothing recorded by the refusals
}

// One flipped byte: the first digit of created_ms became a letter. The store
// still opens and the row is undecodable like any other damaged one.
TEST_F(DamagedJobs, ALetterForTheFirstDigitOfATimeLeavesTheRowUndecodable) {
    // Turns a time such as 17... into x7.... This depends on the stored time starting with the
    // digit 1; with any other first digit replace would find no match and the row would still
    // decode.
    testing::raw_exec(path_,
                      R"(UPDATE jobs SET data=replace(data,'"created_ms":1','"created_ms":x') WHERE id='first')");
    Store s = testing::open_store(path_);
    auto rows = s.job_rows();
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, "first");
    ASSERT_FALSE((*rows)[0].record.has_value());
    EXPECT_EQ((*rows)[0].record.error().kind, StoreError::Serialization);
    EXPECT_NE((*rows)[0].record.error().display().find("expected value in struct Job at line 1 column "),
              std::string::npos)
        << (*rows)[0].record.error().display();
    EXPECT_EQ((*rows)[1].record->status, JobStatus::Failed);

    auto failed = s.fail_job("first", "Job record unreadable");
    ASSERT_TRUE(failed.has_value()) << failed.error().display();
    EXPECT_EQ(failed->status, JobStatus::Failed);
    // Both jobs are readable by the strict listing again.
    EXPECT_EQ(s.jobs().value().size(), 2u);
}

}  // namespace
}  // namespace ov_store
