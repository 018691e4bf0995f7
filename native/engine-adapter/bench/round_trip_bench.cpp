// A cleanup of N exact-duplicate copies through the executor against the real
// engine, then its restore: each group a kept first file and one copy, the
// plan of every copy, the copies moved with the running owners read before
// each move (from the process table, and as before by the process-status
// tool), the restore plan and every copy moved back; seconds for each step
// and milliseconds per copy, beside the floor of the same moves (one
// no-replace rename and one folder sync each) in the same run. N from
// TARNWELL_BENCH_COPIES (comma-separated), 2,000 and 20,000 by default.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine_adapter/plugin.hpp"
#include "engine_adapter/running_owners.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_ffi/plan_fixture.hpp"
#include "platform/channel/value_json.hpp"
#include "platform/system/testing.hpp"

namespace {

namespace pc = platform::channel;
namespace stdfs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A test fixture used outside the test runner: run() constructs it and calls SetUp and TearDown by
// hand, around one cleanup and its restore.
class Road : public ov_ffi::testing::PlanFixture {
public:
    // The base test class leaves this pure virtual; the empty body only makes the class
    // constructible.
    void TestBody() override {}
    explicit Road(bool tool) : tool_(tool) {}
    void SetUp() override {
        // Several runs share one process, so the engine left from before is dropped before a new
        // store is opened. The order matters: store() reads the runtime's store, which exists only
        // once initialize has succeeded.
        ov_ffi::runtime::testing::reset_engine_for_tests();
        stdfs::create_directories(history_);
        if (!ov_ffi::runtime::initialize(history_ + "/engine.sqlite") ||
            !ov_ffi::runtime::testing::set_engine_home_for_tests(home_))
            std::abort();
        PlanFixture::SetUp();
        plugin = orvane_engine::OrvaneEnginePlugin::register_with(
            registry.registrar_for("OrvaneEnginePlugin"),
            {std::make_shared<platform::system::FakeSystem>(), home_, "/opt/tarnwell.app", [] { return 3; },
             [tool = tool_] {
                 // The flag is captured by value, so the callback does not depend on this object.
                 return tool ? orvane_engine::OVRunningOwners::snapshot() : orvane_engine::OVRunningOwners::observe();
             }});
    }
    void TearDown() override {
        // The plugin calls into the engine, so it is let go before the engine is reset.
        plugin.reset();
        ov_ffi::runtime::testing::reset_engine_for_tests();
    }
    // Points the fixture at the running engine's own store, so the findings saved by copies() are
    // the ones the engine plans from. Valid only between SetUp and TearDown.
    const ov_store::Store& store() const override { return *ov_ffi::runtime::testing::engine_store_for_tests(); }

    // Sends one plan over the channel and pumps the main queue until the answer arrives, for at
    // most six hours. A timeout, an error reply or a result that is not a map all give an empty
    // map, which count_of then shows as -1.
    pc::Map call(const std::string& method, const json& plan) {
        const pc::Value arguments(pc::Map{{"plan", pc::from_json(plan)}});
        std::optional<pc::Reply> reply;
        ui.invoke(method, arguments, [&](pc::Reply r) { reply = std::move(r); });
        (void)queue.run_until([&] { return reply.has_value(); }, std::chrono::hours(6));
        const auto* result = reply ? reply->result() : nullptr;
        return result && result->is_map() ? *result->get_map() : pc::Map{};
    }

    // The groups' files and findings, as a scan records them.
    std::vector<std::string> copies(std::size_t count) {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < count; ++i) {
            // Spreads the groups over 50 folders: groups 3 and 53 both land in set-3, and the
            // index in the file name keeps them apart. The index in the content makes each group's
            // contents unique, so only the two files of a group match.
            const std::string folder = "Documents/set-" + std::to_string(i % 50) + "/";
            const std::string content = "contents of group " + std::to_string(i);
            const std::string kept = file(folder + "kept-" + std::to_string(i) + ".txt", content);
            const std::string copy = file(folder + "copy-" + std::to_string(i) + ".txt", content);
            save({finding(kept), finding(copy)});
            group({kept, copy});
            // Only the copy's id is returned, so the kept file is never asked to move.
            ids.push_back(ov_ffi::worker_events::path_id(copy));
        }
        return ids;
    }

    // Members are initialised in this order and each one is built from those above it, so the
    // order must stay.
    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    std::shared_ptr<orvane_engine::OrvaneEnginePlugin> plugin;
    bool tool_ = false;
};

std::int64_t count_of(const pc::Map& reply, const char* key) {
    // -1 marks a missing or non-integer count, which keeps it apart from a true zero.
    const auto* value = reply.find(key);
    return value && value->get_int() ? *value->get_int() : -1;
}

// One no-replace rename and one sync of the folder it went into, per file.
double floor_seconds(const std::string& dir, std::size_t count) {
    stdfs::create_directories(dir + "/from");
    stdfs::create_directories(dir + "/to");
    for (std::size_t i = 0; i < count; ++i) std::ofstream(dir + "/from/" + std::to_string(i)) << "contents " << i;
    // One descriptor serves as the target folder of each rename and as the handle to sync, so
    // opening the folder is not part of the timed loop.
    const int to = ::open((dir + "/to").c_str(), O_RDONLY | O_DIRECTORY);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = std::to_string(i);
        // Syncing the folder after every rename, rather than once at the end, makes each new name
        // durable before the next move.
        if (::renameat2(AT_FDCWD, (dir + "/from/" + name).c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0 ||
            ::fsync(to) != 0)
            std::abort();
    }
    const double took = seconds_since(start);
    ::close(to);
    return took;
}

void run(std::size_t count, bool tool) {
    Road road(tool);
    road.SetUp();
    const std::vector<std::string> ids = road.copies(count);

    auto start = Clock::now();
    const std::vector<json> entries = road.planned_ids(ids);
    const double plan = seconds_since(start);
    // Every copy must have been planned; otherwise the per-copy figures would divide by the wrong
    // number.
    if (entries.size() != count) std::abort();
    // The job id the engine gave the plan ties the steps together: the cleanup runs under it, and
    // the restore plan is asked for by it alone.
    const std::string session = entries[0]["job_id"];

    start = Clock::now();
    const pc::Map moved = road.call("executeCleanup", json{{"cleanupJobId", session}, {"entries", entries}});
    const double moves = seconds_since(start);

    start = Clock::now();
    // Has to follow the moves, since it is prepared from what the engine holds about that session.
    const auto restore_plan = ov_ffi::runtime::prepare_restore_json(session);
    const double restore_plan_seconds = seconds_since(start);
    if (!restore_plan) std::abort();
    start = Clock::now();
    const pc::Map restored = road.call("executeRestore", json::parse(*restore_plan));
    const double restore = seconds_since(start);

    // Measured inside the fixture's own directory, in the same run, so that the comparison is with
    // the same disk.
    const double floor = floor_seconds(road.dir_ / "floor", count);
    const double total = plan + moves + restore_plan_seconds + restore;
    const double n = static_cast<double>(count);
    // Each copy is moved twice, out and back, so the total is set against two floors. With 2,000
    // copies, a total of 6 s and a floor of 1 s, this prints 3 ms per copy and a ratio of 3.
    std::cout << "copies " << count << ", owners by " << (tool ? "the tool" : "the table") << ": plan " << plan << " s, moves " << moves << " s (recorded "
              << count_of(moved, "recordedItems") << "), restore plan " << restore_plan_seconds << " s, restore "
              << restore << " s (restored " << count_of(restored, "restored") << "), total " << total << " s, "
              << total / n * 1e3 << " ms per copy; moves " << moves / n * 1e3 << " ms and restore "
              << restore / n * 1e3 << " ms per copy; floor (rename + folder sync) " << floor / n * 1e3
              << " ms per move, total / (2 x floor) " << total / (2 * floor) << std::endl;
    road.TearDown();
}

}  // namespace

// Google Test is initialised for the fixture's sake, but no tests are run; each size goes through
// run() twice, by the table and then by the tool.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* wanted = std::getenv("TARNWELL_BENCH_COPIES");
    std::stringstream list(wanted ? wanted : "2000,20000");
    for (std::string item; std::getline(list, item, ',');)
        if (!item.empty())
            for (const bool tool : {false, true}) run(static_cast<std::size_t>(std::stoull(item)), tool);
    return 0;
}
