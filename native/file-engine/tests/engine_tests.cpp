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
    EXPECT_EQ(engine.excluded_extensions,
              (TextSet{"photoslibrary", "photolibrary", "app", "framework", "bundle", "sparsebundle", "sparseimage"}));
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
    EXPECT_TRUE(engine.worker_executable->ends_with("/tarnwell-scan-worker"));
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

TEST(Catalogue, HasTheFixed28EntriesForAnyHome) {
    for (const char* home : {"/Users/u", "/Users/u/", "/nonexistent/home"}) {
        SCOPED_TRACE(home);
        const OVMacEngine engine(home);
        const auto locations = engine.access_locations();
        ASSERT_EQ(locations.size(), 28u);
        const std::string base = engine.home;
        EXPECT_EQ(locations[0],
                  (OVAccessLocation{"caches", "App & package caches", base + "/Library/Caches", "known", false}));
        EXPECT_EQ(locations[4].path, base + "/.npm/_cacache");
        EXPECT_EQ(locations[18],
                  (OVAccessLocation{"trash", "Trash verification & restore", base + "/.Trash", "recovery", false}));
        EXPECT_EQ(locations[27],
                  (OVAccessLocation{"system-logs", "Shared system logs", "/Library/Logs", "analysis", true}));
        int advanced = 0;
        for (const auto& l : locations) {
            EXPECT_EQ(l.advanced, l.kind == "analysis") << l.id;
            advanced += l.advanced;
            EXPECT_FALSE(l.path.ends_with('/')) << l.id;
        }
        EXPECT_EQ(advanced, 9);
    }
}

TEST(Catalogue, ARootIsSelectedOrAnalysisAndComesWithTheTrash) {
    const OVMacEngine engine("/Users/u");
    struct Case {
        const char* root;
        const char* path;
        const char* kind;
    };
    const Case cases[] = {
        {"/Users/u/Pictures/Trip", "/Users/u/Pictures/Trip", "analysis"},
        {"/Users/u/Pictures", "/Users/u/Pictures", "analysis"},
        {"/Users/u/PicturesOld", "/Users/u/PicturesOld", "selected"},
        {"/Library/Logs/DiagnosticReports", "/Library/Logs/DiagnosticReports", "analysis"},
        {"/Users/u/Library/Caches", "/Users/u/Library/Caches", "selected"},
        {"/Users/u/Projects/../Pictures", "/Users/u/Pictures", "analysis"},
        {"/Users/u/Downloads//x/", "/Users/u/Downloads/x", "selected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        const auto locations = engine.access_locations(std::string(c.root));
        ASSERT_EQ(locations.size(), 2u);
        EXPECT_EQ(locations[0], (OVAccessLocation{"selected", "Selected folder", c.path, c.kind, false}));
        EXPECT_EQ(locations[1].id, "trash");
        EXPECT_EQ(locations[1].path, "/Users/u/.Trash");
    }
}

TEST(Catalogue, BeginningAPreparationForgetsWhatWasVerified) {
    OVMacEngine engine("/Users/u");
    const auto location = engine.access_locations()[14];
    auto fill = [&] {
        engine.verified_access[location.path] = location;
        engine.verified_storage[location.path] = nlohmann::json::object();
        engine.verified_children[location.path] = {location.path + "/a"};
        engine.prepared_token = "TOKEN";
        engine.prepared_locations = {location};
        engine.prepared_storage = nlohmann::json{{"total", 1}};
        engine.verify_recovery_access = true;
        engine.verified_recovery_paths = {"/Users/u/.Trash/a"};
    };
    fill();
    engine.begin_access_preparation();
    EXPECT_TRUE(engine.verified_access.empty());
    EXPECT_TRUE(engine.verified_storage.empty());
    EXPECT_TRUE(engine.verified_children.empty());
    EXPECT_FALSE(engine.prepared_token.has_value());
    EXPECT_TRUE(engine.prepared_locations.empty());
    EXPECT_FALSE(engine.verify_recovery_access);
    EXPECT_TRUE(engine.verified_recovery_paths.empty());
    EXPECT_FALSE(engine.recovery_roots.has_value());   // absent stays absent
    EXPECT_TRUE(engine.prepared_storage.has_value());  // replaced at the next freeze

    fill();
    engine.recovery_roots = TextSet{"/Users/u/.Trash"};
    engine.begin_access_preparation();
    ASSERT_TRUE(engine.recovery_roots.has_value());
    EXPECT_TRUE(engine.recovery_roots->empty());
}

}  // namespace
