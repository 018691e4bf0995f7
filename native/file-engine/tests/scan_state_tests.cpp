/*
 * Drives the engine's progress events, its cancellation and memory check, and the reset between
 * scans, without scanning a folder. Settings replace the clock, the emitter and the memory reader,
 * so times and sizes are exact figures chosen by the test. The tests read and write progress_state
 * and scan_state directly, both to reach a state quickly and to see what a call changed.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ov_native;
using namespace std::chrono_literals;

// An engine on a hand-moved clock that keeps every event it emits.
struct Recording {
    // Time stands still unless a test adds to now, so the gap between two events is exactly what
    // the test says.
    OVMacEngine engine{"/h"};
    OVMacEngine::Clock::time_point now = OVMacEngine::Clock::time_point{} + 1'000'000s;
    std::vector<nlohmann::json> events;
    Recording() {
        // Both callbacks hold this object's address, so a Recording has to stay where it was
        // built; a copy would still use the clock and event list of the first.
        engine.settings.clock = [this] { return now; };
        engine.settings.emitter = [this](const nlohmann::json& event) { events.push_back(event); };
    }
};

// The share counts phases already finished, (index - 1) / count, not the one under way: in phase 3
// of 3 it is 2/3, so these events do not reach 1. Events are forced here, which keeps the rate
// limit out of the test.
TEST(Progress, PhasesReportTheShareOfFinishedPhases) {
    Recording r;
    r.engine.begin_phases(3);
    EXPECT_EQ(r.engine.progress_state.started, r.now);
    EXPECT_EQ(r.engine.progress_state.phase_index, 0);
    EXPECT_EQ(r.engine.progress_state.phase_name, "");
    r.engine.progress_state.processed = 7;
    const char* names[] = {"Caches", "Logs", "Downloads"};
    for (int i = 1; i <= 3; ++i) {
        r.engine.progress_state.phase_index = i;
        r.engine.progress_state.phase_name = names[i - 1];
        r.now += 1450ms;
        r.engine.progress("job", "entry", true);
    }
    ASSERT_EQ(r.events.size(), 3u);
    const double shares[] = {0.0, 1.0 / 3.0, 2.0 / 3.0};
    const std::int64_t elapsed[] = {1, 2, 4};  // 1.45, 2.9, 4.35 s cut toward zero
    for (int i = 0; i < 3; ++i) {
        const auto& e = r.events[i];
        // The whole object is compared, so an extra or missing key fails too. The parentheses keep
        // the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(e, (nlohmann::json{{"jobId", "job"},
                                     {"type", "progress"},
                                     {"processed", 7},
                                     {"label", "entry"},
                                     {"elapsedSeconds", elapsed[i]},
                                     {"phase", names[i]},
                                     {"phaseIndex", i + 1},
                                     {"phaseCount", 3},
                                     {"progress", shares[i]}}))
            << e.dump();
        // The JSON library treats 0 and 0.0 as equal, so the comparison above would not notice a
        // share sent as an integer; the number type needs its own check.
        EXPECT_TRUE(e["progress"].is_number_float());
        EXPECT_TRUE(e["phaseIndex"].is_number_integer());
    }
}

// The gap has to be longer than 0.1 s, not equal to it. The label a goes out, b at 50 ms and c at
// 100 ms are dropped rather than queued, both forced ones go out at once, and d follows 100 ms and
// 1 ns later, which makes four events.
TEST(Progress, AtMostOneUnforcedEventPerTenthOfASecond) {
    Recording r;
    r.engine.progress_state.started = r.now;
    r.engine.progress("job", "a", false);  // the last event lies in the distant past
    r.now += 50ms;
    r.engine.progress("job", "b", false);
    ASSERT_EQ(r.events.size(), 1u);
    r.now += 50ms;  // exactly 0.1 s after the first: still too early
    r.engine.progress("job", "c", false);
    EXPECT_EQ(r.events.size(), 1u);
    r.engine.progress("job", "forced", true);
    r.engine.progress("job", "forced again", true);
    ASSERT_EQ(r.events.size(), 3u);
    r.now += 100ms + 1ns;
    r.engine.progress("job", "d", false);
    ASSERT_EQ(r.events.size(), 4u);
    // No phases were begun, so the event carries none of the phase keys and no share.
    EXPECT_EQ(r.events[0],
              (nlohmann::json{
                  {"jobId", "job"}, {"type", "progress"}, {"processed", 0}, {"label", "a"}, {"elapsedSeconds", 0}}));
    EXPECT_EQ(r.events[3]["label"], "d");
    // In all 200 ms and 1 ns have passed since the start, which is cut down to 0 seconds.
    EXPECT_EQ(r.events[3]["elapsedSeconds"], 0);
}

// The library's dump throws on a string that is not valid UTF-8, so one odd file name could
// otherwise stop an event from being written. The event still goes out, only with an empty label.
TEST(Progress, ALabelThatIsNotUtf8TravelsEmpty) {
    Recording r;
    r.engine.progress("job", "caf\xe9", true);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["label"], "");
    EXPECT_NO_THROW((void)r.events[0].dump());
}

TEST(CheckCancellation, ACancelledJobStopsAndIsNotCounted) {
    OVMacEngine engine("/h");
    // One byte is far below the limit, so memory cannot be the reason for a refusal here.
    engine.settings.resident_memory = [] { return std::optional<std::uint64_t>(1); };
    engine.cancel("stopped");
    const auto refused = engine.check_cancellation("stopped");
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().as<OVError>(), nullptr);
    EXPECT_EQ(refused.error().description(), "Cancelled");
    // Cancellation is tested before the counter moves, so a refused call leaves it at 0. It also
    // applies by job name: another job on the same engine passes and is counted.
    EXPECT_EQ(engine.progress_state.memory_checks, 0);
    EXPECT_TRUE(engine.check_cancellation("other").has_value());
    EXPECT_EQ(engine.progress_state.memory_checks, 1);
}

// The counter is raised before it is tested, so the reader sees 4096 and 8192 and not 0. The loop
// makes 3 * 4096 - 1 = 12287 calls, one short of the third reading, and the call after the reset
// makes it.
TEST(CheckCancellation, ReadsMemoryOnEvery4096thCallOnly) {
    OVMacEngine engine("/h");
    std::vector<std::int64_t> reads;
    engine.settings.resident_memory = [&]() -> std::optional<std::uint64_t> {
        reads.push_back(engine.progress_state.memory_checks);
        return std::nullopt;  // an unreadable figure is no reason to stop
    };
    for (int i = 0; i < 3 * 4096 - 1; ++i) ASSERT_TRUE(engine.check_cancellation("job").has_value()) << i;
    EXPECT_EQ(reads, (std::vector<std::int64_t>{4096, 8192}));
    // A new scan does not restart the count.
    engine.reset_scan("next");
    ASSERT_TRUE(engine.check_cancellation("next").has_value());
    EXPECT_EQ(reads.back(), 3 * 4096);
}

// The limit is 2048 MiB, or 2147483648 bytes, and only a larger figure stops the scan. The message
// divides by 1048576 and drops the rest, so one byte over still reads 2048 MB and 3222274047 bytes
// read 3072 MB.
TEST(CheckCancellation, ResidentMemoryAtTheLimitPassesOneByteMoreStops) {
    const struct {
        std::uint64_t resident;
        const char* message;  // nullptr: passes
    } cases[] = {
        {2'147'483'648, nullptr},
        {2'147'483'649,
         "Scan stopped to protect your Mac: memory use reached 2048 MB. Choose a smaller folder or report this scan."},
        {3'222'274'047,  // 3073 MiB less one byte: whole MiB cut down
         "Scan stopped to protect your Mac: memory use reached 3072 MB. Choose a smaller folder or report this scan."},
    };
    for (const auto& c : cases) {
        OVMacEngine engine("/h");
        engine.settings.resident_memory = [&] { return std::optional<std::uint64_t>(c.resident); };
        // Puts the next call on the 4096th, the one that reads memory, without making the others.
        engine.progress_state.memory_checks = 4095;
        const auto checked = engine.check_cancellation("job");
        if (c.message == nullptr) {
            EXPECT_TRUE(checked.has_value()) << c.resident;
        } else {
            ASSERT_FALSE(checked.has_value()) << c.resident;
            EXPECT_EQ(checked.error().description(), c.message);
        }
    }
}

// Here the reader is the one the engine installs itself, so the test can ask only for a figure
// above zero.
TEST(CheckCancellation, TheDefaultReaderSeesThisProcess) {
    OVMacEngine engine("/h");
    ASSERT_TRUE(engine.settings.resident_memory);
    const auto resident = engine.settings.resident_memory();
    ASSERT_TRUE(resident.has_value());
    EXPECT_GT(*resident, 0u);
}

// Each field gets a value a fresh engine would not show, so clearing and keeping can be told
// apart. Findings, caches and the processed count belong to one scan and are reset; phases, times,
// the memory counter, the inspected generated trees and cancelled jobs stay.
TEST(ResetScan, ClearsTheScanAndKeepsWhatOutlivesIt) {
    OVMacEngine engine("/h");
    engine.scan_state.read_only_measurement_remaining = -1.5;
    engine.scan_state.scan_job = "old";
    engine.scan_state.findings["F"] = OVFinding{"F", "/h/x", std::nullopt, std::nullopt, {}};
    engine.scan_state.scanned_paths = {"/h/x"};
    engine.scan_state.duplicate_groups["/h/x"] = {"/h/x", "/h/y"};
    engine.scan_state.duplicate_candidates[5] = {"/h/x"};
    engine.scan_state.digest_cache["/h/x"] = {OVIdentity{}, "d"};
    engine.scan_state.tool_plans["F"] = OVToolPlan{};
    engine.scan_state.generated_roots = {"/h/build"};
    engine.scan_state.photo_scores["/h/p"] = 0.5;
    engine.scan_state.inspected_original_ids = {"F"};
    engine.scan_state.validated_original_digests["F"] = "d";
    engine.progress_state.processed = 99;
    engine.scan_state.inspected_generated_trees = {"/h/build"};
    engine.progress_state.phase_name = "Caches";
    engine.progress_state.phase_index = 2;
    engine.progress_state.phase_count = 3;
    // Two different offsets, so that a reset that mixed up the two times or set them anew would
    // show.
    const auto started = engine.progress_state.started - 5s;
    const auto last = engine.progress_state.started - 1s;
    engine.progress_state.started = started;
    engine.progress_state.last_progress = last;
    engine.progress_state.memory_checks = 77;
    engine.cancel("old");

    engine.reset_scan("new");
    // The allowance is set back to a full 3.0, even after it had run below zero.
    EXPECT_EQ(engine.scan_state.read_only_measurement_remaining, 3.0);
    EXPECT_EQ(engine.scan_state.scan_job, "new");
    EXPECT_TRUE(engine.scan_state.findings.empty() && engine.scan_state.scanned_paths.empty() &&
                engine.scan_state.duplicate_groups.empty() && engine.scan_state.duplicate_candidates.empty() &&
                engine.scan_state.digest_cache.empty() && engine.scan_state.tool_plans.empty() &&
                engine.scan_state.generated_roots.empty() && engine.scan_state.photo_scores.empty() &&
                engine.scan_state.inspected_original_ids.empty() &&
                engine.scan_state.validated_original_digests.empty());
    EXPECT_EQ(engine.progress_state.processed, 0);
    EXPECT_EQ(engine.scan_state.inspected_generated_trees, TextSet{"/h/build"});
    EXPECT_EQ(engine.progress_state.phase_name, "Caches");
    EXPECT_EQ(engine.progress_state.phase_index, 2);
    EXPECT_EQ(engine.progress_state.phase_count, 3);
    EXPECT_EQ(engine.progress_state.started, started);
    EXPECT_EQ(engine.progress_state.last_progress, last);
    EXPECT_EQ(engine.progress_state.memory_checks, 77);
    // Cancellation is kept by job name, so work still running for the old job stops while the new
    // job is free to go on.
    EXPECT_TRUE(engine.is_cancelled("old"));
    EXPECT_FALSE(engine.is_cancelled("new"));
}

}  // namespace
