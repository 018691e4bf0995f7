/*
 * Starts an engine on a database in a temporary folder and fills its store directly, so that a
 * test can begin from any job or cleanup state. Jobs go through the store's own calls, while
 * entries, events and creation times are written as SQL, with text values quoted by sql_text.
 * Every write takes the engine lock for itself through with_store.
 */
#pragma once
// An initialised engine with cleanup sessions written straight into its
// store, for the history, recovery and Photos deletion tests.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "ov_store/job.hpp"
#include "ov_store/testing.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime::sessions_testing {

using nlohmann::json;

// Doubles each single quote inside the text, the SQL escape for a literal: it's becomes 'it''s'.
inline std::string sql_text(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

class SessionEngine : public ov_ffi::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(dir_ / "engine.sqlite").has_value());
    }

    template <class F>
    auto with_store(F f) {
        // The lock lives until f has returned, so f must not keep the store reference for later
        // use.
        auto lock = take_engine();
        EXPECT_TRUE(lock.has_value());
        return f(lock->engine().store);
    }

    void sql(const std::string& text) {
        with_store([&](const ov_store::Store& s) {
            auto r = ov_store::testing::exec(s, text);
            ASSERT_TRUE(r.has_value()) << r.error().display() << "\n" << text;
        });
    }

    void job_in(const std::string& id, const std::string& kind, ov_store::JobStatus status) {
        with_store([&](const ov_store::Store& s) {
            ASSERT_TRUE(s.create_job(id, kind).has_value());
            // A new job already counts as Prepared. Other states are reached through Running, so
            // Completed takes two transitions.
            if (status == ov_store::JobStatus::Prepared) return;
            ASSERT_TRUE(s.transition_job(id, ov_store::JobStatus::Running, false).has_value());
            if (status != ov_store::JobStatus::Running) {
                ASSERT_TRUE(s.transition_job(id, status, false).has_value());
            }
        });
    }

    void set_created(const std::string& id, std::uint64_t created_ms) {
        // An unknown id matches no row, and the update still succeeds.
        sql("UPDATE jobs SET data=json_set(data,'$.created_ms'," + std::to_string(created_ms) +
            ") WHERE id=" + sql_text(id));
    }

    // An entry as the journal would hold it, in any state.
    void put_entry(const ov_store::CleanupEntry& e) {
        sql("INSERT INTO cleanup(id,job_id,data) VALUES (" + sql_text(e.id) + "," + sql_text(e.job_id) + "," +
            sql_text(e.serialize().value()) + ")");
    }

    void put_event(const std::string& job, const json& payload) {
        sql("INSERT INTO events(job_id,data) VALUES (" + sql_text(job) + "," + sql_text(payload.dump()) + ")");
    }

    test_support::TempDir dir_;
};

inline ov_store::CleanupEntry entry(const std::string& job, const std::string& name, std::uint64_t bytes,
                                    ov_store::CleanupState state) {
    ov_store::CleanupEntry e;
    // The id joins job and name, so one name used twice in a job gives the same id.
    e.id = job + ":" + name;
    e.job_id = job;
    e.original = "/data/" + name;
    e.trash = "/data/.Trash/" + name;
    // Apart from bytes, the snapshot is the same for every entry.
    e.expected = ov_store::Snapshot{ov_store::FileIdentity{1, 7, 0100644, 1, bytes, 5, 6}, "fp", bytes, 1};
    e.state = state;
    return e;
}

inline json parsed(const Outcome<std::string>& text) {
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // null returned below.
    EXPECT_TRUE(text.has_value()) << text.error();
    if (!text) return json();
    json value = ov_json::parse_value(*text).value();
    EXPECT_EQ(*text, ov_json::dump(value).value());  // the answer's canonical form, byte for byte
    return value;
}

}  // namespace ov_ffi::runtime::sessions_testing
