/*
 * Gives each test an engine on a database in a temporary directory and lets it look at the store
 * behind the runtime functions. The helpers that reach into the engine go through with_engine,
 * which holds the lock only for that one call, so the functions under test can take it again
 * afterwards. A test first brings a job into the state it needs, then calls the intake, then reads
 * back events, checkpoint, members or open streams.
 */
#pragma once
// An initialised engine for the photo intake tests, and readers of what the
// intake recorded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "ov_json/value.hpp"
#include "ov_store/cache_keys.hpp"
#include "ov_store/checkpoint.hpp"
#include "ov_store/photo.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime::photo_testing {

using nlohmann::json;

class PhotoEngine : public ov_ffi::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(dir_ / "engine.sqlite").has_value());
    }

    // Runs `f` with the engine under its lock.
    template <class F>
    auto with_engine(F f) {
        auto lock = take_engine();
        // An EXPECT, because ASSERT needs a function that returns void and this one returns what
        // `f` gives.
        EXPECT_TRUE(lock.has_value());
        // The result is returned by value, so it stays usable after the lock is released; `f` must
        // not hand out pointers into the engine.
        return f(lock->engine());
    }

    void begin(const std::string& job) {
        auto r = begin_photo_job(job);
        ASSERT_TRUE(r.has_value()) << r.error();
    }

    // Walks the job through its states: Prepared stops after creation, Running takes one
    // transition, and any other status such as Paused is reached by way of Running.
    void job_in(const std::string& id, const std::string& kind, ov_store::JobStatus status) {
        with_engine([&](Engine& e) {
            ASSERT_TRUE(e.store.create_job(id, kind).has_value());
            if (status == ov_store::JobStatus::Prepared) return;
            ASSERT_TRUE(e.store.transition_job(id, ov_store::JobStatus::Running, false).has_value());
            if (status != ov_store::JobStatus::Running) {
                ASSERT_TRUE(e.store.transition_job(id, status, false).has_value());
            }
        });
    }

    std::vector<json> events(const std::string& job) {
        return with_engine([&](Engine& e) {
            std::vector<json> out;
            // Reads from the start, at most 10000 events, and keeps only the payload of each
            // stored entry.
            const json page = ov_json::parse_value(e.store.events_json(job, 0, 10000).value()).value();
            for (const json& ev : page) out.push_back(ev["payload"]);
            return out;
        });
    }

    std::vector<std::string> event_types(const std::string& job) {
        std::vector<std::string> out;
        for (const json& e : events(job)) out.push_back(e.value("type", ""));
        return out;
    }

    json payload(const std::string& job) {
        return with_engine([&](Engine& e) {
            auto c = e.store.checkpoint(job).value();
            // A job without a checkpoint gives a null value rather than a failure.
            return c ? c->payload : json();
        });
    }

    std::optional<json> member(const std::string& job, const std::string& asset) {
        return with_engine([&](Engine& e) { return e.store.photo_member(job, asset).value(); });
    }

    std::size_t stream_entries() {
        return with_engine([](Engine& e) { return e.photo_jobs.resources.asset_entries(); });
    }

    test_support::TempDir dir_;
};

// Success becomes the empty string, so one string comparison covers both outcomes and a failed one
// prints the message.
inline std::string error_of(const Outcome<void>& r) { return r ? std::string() : r.error(); }

}  // namespace ov_ffi::runtime::photo_testing
