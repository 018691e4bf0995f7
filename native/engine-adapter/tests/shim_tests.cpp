/*
 * Checks the ovp_ functions, which pass a call on to the engine's ov_ entry point of the same name
 * or answer OVP_STATUS_ABSENT when there is none. Fake entry points defined here log their
 * arguments in one shared list and return chosen statuses. The tests call the shims, mostly
 * through the OrvaneEngineCalls helpers that turn strings into pointers and lengths, then compare
 * the returned status and the log. Reading the log with take_calls also empties it, and the
 * fixture does so before each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine_adapter/engine_calls.hpp"
#include "engine_adapter/shim.h"
#include "ov_ffi/c_entry_points.h"

using orvane_engine::OrvaneEngineCalls;

namespace {

struct Call {
    std::string name;
    // The text arguments in the order they were passed, as copies.
    std::vector<std::string> texts;
    // Filled by begin_photo_job alone; the other fakes leave it empty, so it may be indexed only
    // for that call.
    std::vector<bool> null_pointers;
    // The integer argument of calls that have one, otherwise 0. It is 64 bits wide so that a
    // signed and an unsigned 32-bit value both fit unchanged.
    std::int64_t number = 0;
};

// Guards calls, which entry points may reach from several threads.
std::mutex calls_mutex;
std::vector<Call> calls;
// What begin_photo_job returns. A test sets it before the call, and SetUp puts it back to 0.
std::atomic<std::int32_t> begin_status = 0;
std::atomic<int> pause_count = 0;

// Copies the bytes, because the log outlives the caller's buffer. The length decides the end; no
// terminator is expected.
std::string text(const std::uint8_t* bytes, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

void record(Call call) {
    std::lock_guard guard(calls_mutex);
    calls.push_back(std::move(call));
}

// Swaps in an empty list under the lock, so reading and clearing are one step and a call recorded
// meanwhile is not lost.
std::vector<Call> take_calls() {
    std::lock_guard guard(calls_mutex);
    return std::exchange(calls, {});
}

}  // namespace

// A partial engine: six entry points exported from this executable, the other
// ten absent.
extern "C" {
// C linkage outside the unnamed namespace gives these functions the plain names under which the
// engine's entry points are known.
int32_t ov_begin_photo_job(const uint8_t* job, size_t job_len) {
    record({"begin_photo_job", {text(job, job_len)}, {job == nullptr}});
    return begin_status.load();
}
// The atomic addition counts calls correctly even when threads arrive together. The status is a
// fixed 1.
int32_t ov_submit_pause(const uint8_t* job, size_t job_len, const uint8_t* reason, size_t reason_len) {
    if (pause_count.fetch_add(1) < 0) record({"submit_pause", {text(job, job_len), text(reason, reason_len)}, {}});
    return 1;
}
int32_t ov_submit_metadata(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                           const uint8_t* metadata, size_t metadata_len) {
    record({"submit_metadata", {text(job, job_len), text(asset, asset_len), text(metadata, metadata_len)}, {}});
    return OV_STATUS_CACHED_ANALYSIS;
}
int32_t ov_resource_begin(const uint8_t* job, size_t job_len, const uint8_t* asset, size_t asset_len,
                          const uint8_t* key, size_t key_len, int32_t resource_type) {
    record({"resource_begin", {text(job, job_len), text(asset, asset_len), text(key, key_len)}, {}, resource_type});
    return 0;
}
int32_t ov_submit_photo_delete_status(const uint8_t* job, size_t job_len, uint32_t success, const uint8_t* status,
                                      size_t status_len) {
    record({"submit_photo_delete_status", {text(job, job_len), text(status, status_len)}, {}, success});
    return 0;
}
int32_t ov_validate_cleanup_plan(const uint8_t* entry, size_t entry_len) {
    record({"validate_cleanup_plan", {text(entry, entry_len)}, {}});
    // Differs from 0 and from the absent status 3, so a test can tell that this very value came
    // back through the shim.
    return 2;
}
}

class Shims : public ::testing::Test {
protected:
    // The log is global to the program and would otherwise still hold an earlier test's calls.
    // pause_count is not reset here; the test that uses it does that itself.
    void SetUp() override {
        take_calls();
        begin_status = 0;
    }
};

TEST_F(Shims, AbsentEntryPointsAnswerThreeAndCallNothing) {
    // Not terminated, since the calls pass lengths. None of those exceeds 4, the size of the
    // array.
    const std::uint8_t bytes[4] = {'j', 'o', 'b', '!'};
    const std::vector<std::pair<std::string, std::function<std::int32_t()>>> absent = {
        {"abort_asset_resources", [&] { return ovp_abort_asset_resources(bytes, 3, bytes, 3); }},
        {"finish_asset_resources", [&] { return ovp_finish_asset_resources(bytes, 3, bytes, 3, 2); }},
        {"finish_observations", [&] { return ovp_finish_observations(bytes, 3); }},
        {"resource_chunk", [&] { return ovp_resource_chunk(bytes, 3, bytes, 3, bytes, 1, bytes, 4); }},
        {"resource_end", [&] { return ovp_resource_end(bytes, 3, bytes, 3, bytes, 1); }},
        {"submit_cleanup_status", [&] { return ovp_submit_cleanup_status(bytes, 3, bytes, 3); }},
        {"submit_invalidation", [&] { return ovp_submit_invalidation(bytes, 1); }},
        {"submit_observation",
         [&] { return ovp_submit_observation(bytes, 3, bytes, 3, bytes, 4, 1, 1, 4, bytes, 2); }},
        {"submit_running_owners", [&] { return ovp_submit_running_owners(bytes, 2); }},
        {"validate_photo_cleanup", [&] { return ovp_validate_photo_cleanup(bytes, 3, bytes, 2, bytes, 2, bytes, 2); }},
    };
    for (const auto& [name, call] : absent) EXPECT_EQ(call(), OVP_STATUS_ABSENT) << name;
    // An absent entry point must not end up in one of the fakes that exist.
    EXPECT_TRUE(take_calls().empty());

    // Through the status mapping an absent engine is a refusal with 3 in it.
    const auto refused = OrvaneEngineCalls::data("job", [](const std::uint8_t* job, std::size_t length) {
        return OrvaneEngineCalls::status(ovp_finish_observations(job, length));
    });
    ASSERT_FALSE(refused);
    // std::get throws if the failure holds another kind of error, so this line also checks the
    // kind.
    const auto& error = std::get<ov_apple::PlatformError>(refused.error());
    EXPECT_EQ(error.domain, "OrvaneEngine");
    EXPECT_EQ(error.code, 3);
    EXPECT_NE(error.localized_description.find("(status 3)"), std::string::npos) << error.localized_description;
}

TEST_F(Shims, PresentEntryPointsGetTheArgumentsAndTheirStatusComesBack) {
    // A nonzero status shows that the engine's own answer is returned and not a default 0.
    begin_status = 1;
    EXPECT_EQ(OrvaneEngineCalls::data("job-1", ovp_begin_photo_job), 1);
    EXPECT_EQ(OrvaneEngineCalls::resource("job-1", "asset-9", 12,
                                          [](auto job, auto job_length, auto asset, auto asset_length, auto key,
                                             auto key_length) {
                                              // The helper supplies three texts, with the number
                                              // 12 turned into "12", but not the resource type, so
                                              // a lambda adds it. A negative value shows that the
                                              // sign survives.
                                              return ovp_resource_begin(job, job_length, asset, asset_length, key,
                                                                        key_length, -7);
                                          }),
              0);
    EXPECT_TRUE(OrvaneEngineCalls::pair("job-1", "Deletion failed", [](auto job, auto job_length, auto message,
                                                                      auto message_length) {
        // The helper hands back whatever the callable returns, here a bool instead of a status.
        return ovp_submit_photo_delete_status(job, job_length, 1, message, message_length) == 0;
    }));
    const std::string entry = R"({"id":"e1"})";
    EXPECT_EQ(ovp_validate_cleanup_plan(reinterpret_cast<const std::uint8_t*>(entry.data()), entry.size()), 2);

    const auto seen = take_calls();
    // ASSERT stops the test before a shorter log is indexed out of range. The calls came from one
    // thread, so they are logged in the order made above.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].texts, (std::vector<std::string>{"job-1"}));
    EXPECT_EQ(seen[1].texts, (std::vector<std::string>{"job-1", "asset-9", "12"}));
    EXPECT_EQ(seen[1].number, -7);
    EXPECT_EQ(seen[2].texts, (std::vector<std::string>{"job-1", "Deletion failed"}));
    EXPECT_EQ(seen[2].number, 1);
    EXPECT_EQ(seen[3].texts, (std::vector<std::string>{entry}));
}

TEST_F(Shims, EmptyAndLongTextsPassUnchanged) {
    EXPECT_EQ(OrvaneEngineCalls::data("", ovp_begin_photo_job), 0);
    const std::string long_text(5000, 'x');  // past the engine's bound: the shim does not judge it
    EXPECT_EQ(OrvaneEngineCalls::data(long_text, ovp_begin_photo_job), 0);
    const auto seen = take_calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].texts[0], "");
    EXPECT_FALSE(seen[0].null_pointers[0]) << "an empty text must still be a valid pointer";
    EXPECT_EQ(seen[1].texts[0], long_text);
}

TEST_F(Shims, CachedAnalysisIsSuccessOnlyForTheCallerThatAsksForIt) {
    const auto status = OrvaneEngineCalls::pair("job", "asset", [](auto job, auto job_length, auto asset,
                                                                    auto asset_length) {
        // A named string keeps the bytes alive until the shim has returned.
        const std::string metadata = R"({"assetIdentifier":"asset"})";
        return ovp_submit_metadata(job, job_length, asset, asset_length,
                                   reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size());
    });
    EXPECT_EQ(status, OV_STATUS_CACHED_ANALYSIS);
    // The general mapping counts just 0 among these as success. The cached status becomes a
    // failure with code 4, so a caller that accepts it must compare the raw status before mapping
    // it.
    const auto mapped = OrvaneEngineCalls::status(status);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(std::get<ov_apple::PlatformError>(mapped.error()).code, 4);
    EXPECT_TRUE(OrvaneEngineCalls::status(0));
}

TEST_F(Shims, ConcurrentCallsFromManyThreads) {
    pause_count = 0;
    std::vector<std::thread> threads;
    std::atomic<int> absent = 0;
    for (int t = 0; t < 8; ++t) {
        // Captures t by value because the loop goes on changing it while the thread runs. The
        // counter is captured by reference, which holds since the threads are joined before it
        // goes out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const auto job = "job-" + std::to_string(t) + "-" + std::to_string(i);
                // Each thread alternates between a present and an absent entry point, so both
                // paths through the shims run at the same time.
                OrvaneEngineCalls::pair(job, "user_cancelled", ovp_submit_pause);
                if (OrvaneEngineCalls::data(job, ovp_finish_observations) == OVP_STATUS_ABSENT) ++absent;
            }
        });
    }
    // The totals are final only once the threads have ended: 8 threads of 500 rounds make 4000 of
    // each kind.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(pause_count.load(), 8 * 500);
    EXPECT_EQ(absent.load(), 8 * 500);
}
