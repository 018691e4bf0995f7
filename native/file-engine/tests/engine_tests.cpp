#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace ov_native;

TEST(Engine, ConstructionDefaults) {
    OVMacEngine engine("/h/./");
    EXPECT_EQ(engine.home, "/h");
    EXPECT_EQ(engine.accounting_root, "/h");
    EXPECT_EQ(engine.history_directory, "/h/Library/Application Support/Orvane/History");
    EXPECT_EQ(engine.history_path, engine.history_directory);
    EXPECT_EQ(engine.mobile_documents_path, "/h/Library/Mobile Documents");
    EXPECT_EQ(engine.cloud_storage_path, "/h/Library/CloudStorage");
    EXPECT_EQ(engine.read_only_measurement_remaining, 3.0);
    EXPECT_TRUE(engine.verify_recovery_access);
    EXPECT_EQ(engine.worker_idle_timeout, 60.0);
    EXPECT_EQ(engine.memory_limit, 2'147'483'648u);
    EXPECT_EQ(engine.excluded_components, (TextSet{".git", ".Trash", ".Trashes", "Orvane", "OrvaneTransfers"}));
    EXPECT_EQ(engine.excluded_extensions, (TextSet{"photoslibrary", "photolibrary", "app", "framework", "bundle",
                                                   "sparsebundle", "sparseimage"}));
    EXPECT_FALSE(engine.recovery_roots.has_value());
    EXPECT_FALSE(engine.owners_snapshot.has_value());
    EXPECT_FALSE(engine.inspected_root_children.has_value());
    EXPECT_FALSE(engine.prepared_token.has_value());
    EXPECT_FALSE(engine.prepared_storage.has_value());
    EXPECT_FALSE(engine.owners_provider);
    EXPECT_FALSE(engine.process_provider);
    EXPECT_TRUE(engine.findings.empty() && engine.scanned_paths.empty() && engine.generated_roots.empty() &&
                engine.tool_plans.empty() && engine.digest_cache.empty() && engine.cancellations.empty() &&
                engine.read_workers.empty() && engine.verified_access.empty());
    EXPECT_EQ(engine.scan_job, "");
    EXPECT_EQ(engine.phase_name, "");
    EXPECT_EQ(engine.processed, 0);
    EXPECT_EQ(engine.phase_count, 0);
    EXPECT_EQ(engine.memory_checks, 0);
    EXPECT_LT(engine.last_progress, engine.started);
    ASSERT_TRUE(engine.worker_executable.has_value());
    EXPECT_TRUE(engine.worker_executable->ends_with("/Contents/Helpers/tarnwell-scan-worker"));
    EXPECT_TRUE(engine.command_runner);
    engine.emitter(nlohmann::json::object());  // does nothing

    // The Trash move comes with the cleanup; until then it refuses.
    ASSERT_TRUE(engine.trash_operation);
    const auto moved = engine.trash_operation("/h/x");
    ASSERT_FALSE(moved.has_value());
    ASSERT_NE(moved.error().as<SystemError>(), nullptr);
    EXPECT_EQ(moved.error().as<SystemError>()->code, ENOSYS);
}

TEST(Engine, KeepsAnExplicitHistoryFolderAndTrashOperation) {
    OVMacEngine engine("/h", "/elsewhere/./History/", [](const std::string& path) -> Result<std::string> {
        return "/h/.Trash/" + path.substr(path.rfind('/') + 1);
    });
    EXPECT_EQ(engine.history_directory, "/elsewhere/./History/");
    EXPECT_EQ(engine.history_path, "/elsewhere/./History/");
    EXPECT_EQ(engine.trash_operation("/h/a").value(), "/h/.Trash/a");
}

}  // namespace
