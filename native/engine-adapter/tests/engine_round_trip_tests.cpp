// The executor against the real engine: a cleanup into the home's Trash and
// its restore, with the engine's journal agreeing at each end.

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine_adapter/plugin.hpp"
#include "engine_adapter/running_owners.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/testing.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "plan_fixture.hpp"
#include "platform/channel/value_json.hpp"
#include "platform/system/testing.hpp"
#include "plan_records.hpp"
#include "test_support/named_processes.hpp"

namespace {

namespace pc = platform::channel;
namespace stdfs = std::filesystem;
using nlohmann::json;
using orvane_engine::OrvaneEnginePlugin;
using ov_store::CleanupState;
using pc::Value;

// The engine on a database in the fixture's history folder, its home the
// fixture's, the fixture's scan in its store.
class RoundTrip : public ov_ffi::testing::PlanFixture {
protected:
    void SetUp() override {
        ov_ffi::runtime::testing::reset_engine_for_tests();
        stdfs::create_directories(history_);
        ASSERT_TRUE(ov_ffi::runtime::initialize(history_ + "/engine.sqlite").has_value());
        ASSERT_TRUE(ov_ffi::runtime::testing::set_engine_home_for_tests(home_));
        PlanFixture::SetUp();
        plugin = OrvaneEnginePlugin::register_with(
            registry.registrar_for("OrvaneEnginePlugin"),
            {std::make_shared<platform::system::FakeSystem>(), home_, "/opt/tarnwell.app", [] { return 3; },
             [this] { return running_owners(); }});
    }

    void TearDown() override {
        plugin.reset();
        ov_ffi::runtime::testing::reset_engine_for_tests();
    }
    const ov_store::Store& store() const override { return *ov_ffi::runtime::testing::engine_store_for_tests(); }

    ov_store::CleanupEntry stored(const json& entry) const {
        return store().cleanup_entry(entry["id"].get<std::string>()).value();
    }

    pc::Map call(const std::string& method, const json& plan) {
        std::optional<pc::Reply> reply;
        ui.invoke(method, pc::Map{{"plan", pc::from_json(plan)}}, [&](pc::Reply r) { reply = std::move(r); });
        EXPECT_TRUE(queue.run_until([&] { return reply.has_value(); }));
        const auto* result = reply ? reply->result() : nullptr;
        return result && result->is_map() ? *result->get_map() : pc::Map{};
    }

    pc::PumpedQueue queue;
    pc::Messenger messenger{queue};
    pc::PluginRegistry registry{messenger.native()};
    pc::MethodChannel ui{messenger.ui(), "orvane/engine_adapter"};
    std::shared_ptr<OrvaneEnginePlugin> plugin;
    // What the plugin lists before each move; the machine's own table where a test asks.
    std::function<ov_apple::Result<std::vector<std::string>>()> running_owners = [] {
        return ov_apple::Result<std::vector<std::string>>(std::vector<std::string>{"Finder"});
    };
};

TEST_F(RoundTrip, ACleanupIntoTheHomeTrashAndItsRestore) {
    const std::string kept = file("a/kept.txt", "stays");
    const std::string moved = file("a/moved.txt", "goes and comes back");
    const std::vector<json> entries = planned_entries({moved});
    ASSERT_EQ(entries.size(), 1u);
    const std::string session = entries[0]["job_id"];

    const pc::Map cleanup = call("executeCleanup", json{{"cleanupJobId", session}, {"entries", entries}});
    EXPECT_EQ(*cleanup.find("movedItems"), Value::int64(1));
    EXPECT_EQ(*cleanup.find("recordedItems"), Value::int64(1));
    EXPECT_EQ(*cleanup.find("completed"), Value(true)) << pc::to_json(Value(cleanup)).value().dump();
    const ov_store::CleanupEntry trashed = stored(entries[0]);
    EXPECT_EQ(trashed.state, CleanupState::Trashed);
    EXPECT_TRUE(trashed.trash.starts_with(home_ + "/.Trash/")) << trashed.trash;
    EXPECT_EQ(orvane_engine::testing::read(trashed.trash), "goes and comes back");
    EXPECT_FALSE(stdfs::exists(moved));

    const auto restore_plan = ov_ffi::runtime::prepare_restore_json(session);
    ASSERT_TRUE(restore_plan.has_value()) << restore_plan.error();
    const pc::Map restored = call("executeRestore", json::parse(*restore_plan));
    EXPECT_EQ(*restored.find("restored"), Value::int64(1)) << pc::to_json(Value(restored)).value().dump();
    EXPECT_EQ(*restored.find("completed"), Value(true));
    EXPECT_EQ(stored(entries[0]).state, CleanupState::Restored);
    EXPECT_EQ(orvane_engine::testing::read(moved), "goes and comes back");
    EXPECT_FALSE(stdfs::exists(trashed.trash));
    EXPECT_EQ(orvane_engine::testing::read(kept), "stays");

    // A second run of the same plan is refused by the engine and moves nothing.
    const pc::Map again = call("executeCleanup", json{{"cleanupJobId", session}, {"entries", entries}});
    EXPECT_EQ(*again.find("movedItems"), Value::int64(0));
    EXPECT_TRUE(stdfs::exists(moved));
}

// Processes that name themselves "?", "-", "", "é" or "下" say nothing of
// what runs; the listing names them by their programs, so a cleanup goes on
// beside them, and a program renamed "?" still holds back what it owns.
TEST_F(RoundTrip, ProcessesWithoutATellingNameLetACleanupThroughAndStillHoldBackWhatTheyOwn) {
    if (!stdfs::exists("/proc/self/exe")) GTEST_SKIP() << "no process table";
    // A name no other program has; what it owns is the file of that name.
    const std::string owner = "tw" + std::to_string(::getpid() % 100000) + "owner";
    const std::string program = dir_ / owner;
    stdfs::copy_file(test_support::named_process_program(), program);
    stdfs::permissions(program, stdfs::perms::owner_all);
    running_owners = [] { return orvane_engine::OVRunningOwners::observe(); };

    const std::string moved = file("a/moved.txt", "goes");
    const std::string owned = file("a/" + owner, "belongs to the running program");
    std::vector<json> entries = planned_entries({moved, owned});
    ASSERT_EQ(entries.size(), 2u);
    {
        const test_support::NamedProcesses unnamed({"?", "-", "", "\xC3\xA9", "\xE4\xB8\x8B"});
        const test_support::NamedProcesses renamed({"?"}, program);
        ASSERT_TRUE(unnamed.started() && renamed.started());
        const auto listed = running_owners();
        ASSERT_TRUE(listed.has_value()) << ov_apple::description(listed.error());
        EXPECT_TRUE(std::ranges::binary_search(*listed, owner));
        EXPECT_TRUE(std::ranges::binary_search(*listed,
                                               stdfs::path(test_support::named_process_program()).filename().string()));

        const pc::Map cleanup =
            call("executeCleanup", json{{"cleanupJobId", entries[0]["job_id"]}, {"entries", entries}});
        EXPECT_EQ(*cleanup.find("movedItems"), Value::int64(1)) << pc::to_json(Value(cleanup)).value().dump();
        for (const json& entry : entries)
            EXPECT_EQ(stored(entry).state,
                      entry["original"] == moved ? CleanupState::Trashed : CleanupState::PendingTrash);
        EXPECT_FALSE(stdfs::exists(moved));
        EXPECT_EQ(orvane_engine::testing::read(owned), "belongs to the running program");
    }
    // Once the program has ended, what it owned goes too.
    entries = planned_entries({owned});
    ASSERT_EQ(entries.size(), 1u);
    const pc::Map after = call("executeCleanup", json{{"cleanupJobId", entries[0]["job_id"]}, {"entries", entries}});
    EXPECT_EQ(*after.find("movedItems"), Value::int64(1)) << pc::to_json(Value(after)).value().dump();
    EXPECT_FALSE(stdfs::exists(owned));
}

}  // namespace
