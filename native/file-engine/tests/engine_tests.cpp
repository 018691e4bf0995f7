/*
 * Checks the state an engine has right after construction, the list of access locations it offers,
 * and the reset at the start of an access preparation. The engines are built on home paths such as
 * /h or /Users/u, and the expected paths are worked out from those strings. The tests read and
 * write the engine's public state groups (settings, scan_state, access_state, progress_state)
 * directly, so a change to a default or to the catalogue order shows up here. Each test builds its
 * own engines, so no state passes from one test to another.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace ov_native;

TEST(Engine, ConstructionDefaults) {
    // The dot component and the trailing slash are there on purpose: "/h/./" must be stored as
    // "/h", and the derived history, mobile and cloud paths are built on that cleaned form.
    OVMacEngine engine("/h/./");
    EXPECT_EQ(engine.settings.home, "/h");
    EXPECT_EQ(engine.settings.accounting_root, "/h");
    EXPECT_EQ(engine.settings.history_directory, "/h/Library/Application Support/Orvane/History");
    EXPECT_EQ(engine.settings.history_path, engine.settings.history_directory);
    EXPECT_EQ(engine.settings.mobile_documents_path, "/h/Library/Mobile Documents");
    EXPECT_EQ(engine.settings.cloud_storage_path, "/h/Library/CloudStorage");
    EXPECT_EQ(engine.scan_state.read_only_measurement_remaining, 3.0);
    EXPECT_TRUE(engine.access_state.verify_recovery_access);
    EXPECT_EQ(engine.settings.worker_idle_timeout, 60.0);
    // This is 2 to the power of 31 bytes, that is 2 GiB; the listing cap further down, 4u << 20,
    // is 4,194,304 bytes.
    EXPECT_EQ(engine.settings.memory_limit, 2'147'483'648u);
    EXPECT_EQ(engine.settings.excluded_components,
              (TextSet{".git", ".Trash", ".Trashes", "Orvane", "OrvaneTransfers"}));
    EXPECT_EQ(engine.settings.excluded_extensions,
              (TextSet{"photoslibrary", "photolibrary", "app", "framework", "bundle", "sparsebundle", "sparseimage"}));
    // Absent and empty are different states for these optional fields, so the test asks for
    // has_value() rather than for an empty set.
    EXPECT_FALSE(engine.access_state.recovery_roots.has_value());
    EXPECT_FALSE(engine.scan_state.owners_snapshot.has_value());
    EXPECT_FALSE(engine.access_state.inspected_root_children.has_value());
    EXPECT_FALSE(engine.access_state.prepared_token.has_value());
    EXPECT_FALSE(engine.access_state.prepared_storage.has_value());
    EXPECT_FALSE(engine.settings.owners_provider);
    EXPECT_FALSE(engine.settings.process_provider);
    EXPECT_EQ(engine.settings.process_listing_program, "/bin/ps");
    EXPECT_EQ(engine.settings.process_listing_deadline, std::chrono::seconds(10));
    EXPECT_EQ(engine.settings.process_listing_cap, 4u << 20);
    // The scan job is also the empty string at this point, so asking about job "" must not report
    // a cancellation before one was requested.
    EXPECT_TRUE(engine.scan_state.findings.empty() && engine.scan_state.scanned_paths.empty() &&
                engine.scan_state.generated_roots.empty() && engine.scan_state.tool_plans.empty() &&
                engine.scan_state.digest_cache.empty() && !engine.is_cancelled("") &&
                engine.running_read_workers() == 0 && engine.access_state.verified_access.empty());
    EXPECT_EQ(engine.scan_state.scan_job, "");
    EXPECT_EQ(engine.progress_state.phase_name, "");
    EXPECT_EQ(engine.progress_state.processed, 0);
    EXPECT_EQ(engine.progress_state.phase_count, 0);
    EXPECT_EQ(engine.progress_state.memory_checks, 0);
    // The comparison is strict: two equal time stamps would fail it.
    EXPECT_LT(engine.progress_state.last_progress, engine.progress_state.started);
    ASSERT_TRUE(engine.settings.worker_executable.has_value());
    EXPECT_TRUE(engine.settings.worker_executable->ends_with("/tarnwell-scan-worker"));
    EXPECT_TRUE(engine.settings.command_runner);
    engine.settings.emitter(nlohmann::json::object());  // does nothing

    // The engine's own Trash move; nothing is there to move.
    ASSERT_TRUE(engine.settings.trash_operation);
    // Without an operation passed in, the engine supplies its own. It reports a missing source as
    // an error value, and the message names only the last component, "x", followed by the system's
    // text for ENOENT.
    const auto moved = engine.settings.trash_operation("/h/x");
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().description(), "Cannot inspect x: No such file or directory");
}

// An explicit history folder is kept character for character, "/./" and trailing slash included,
// unlike the home path, which is cleaned. The lambda takes the text after the last slash, so
// "/h/a" gives "a" and then "/h/.Trash/a", which shows that the passed operation is the one in
// use.
TEST(Engine, KeepsAnExplicitHistoryFolderAndTrashOperation) {
    OVMacEngine engine("/h", "/elsewhere/./History/", [](const std::string& path) -> Result<std::string> {
        return "/h/.Trash/" + path.substr(path.rfind('/') + 1);
    });
    EXPECT_EQ(engine.settings.history_directory, "/elsewhere/./History/");
    EXPECT_EQ(engine.settings.history_path, "/elsewhere/./History/");
    EXPECT_EQ(engine.settings.trash_operation("/h/a").value(), "/h/.Trash/a");
}

// The three homes cover a plain path, one with a trailing slash and one that need not exist; the
// list must have the same shape for each. Positions matter as well as content, since entries 0, 4,
// 18 and 27 are read by index, so an entry inserted in between breaks the test.
TEST(Catalogue, HasTheFixed28EntriesForAnyHome) {
    for (const char* home : {"/Users/u", "/Users/u/", "/nonexistent/home"}) {
        SCOPED_TRACE(home);
        const OVMacEngine engine(home);
        const auto locations = engine.access_locations();
        ASSERT_EQ(locations.size(), 28u);
        // Read back from the engine rather than taken from the loop, because "/Users/u/" is stored
        // without its last slash and would otherwise give "//" in the expected paths.
        const std::string base = engine.settings.home;
        EXPECT_EQ(locations[0],
                  (OVAccessLocation{"caches", "App & package caches", base + "/Library/Caches", "known", false}));
        EXPECT_EQ(locations[4].path, base + "/.npm/_cacache");
        EXPECT_EQ(locations[18],
                  (OVAccessLocation{"trash", "Trash verification & restore", base + "/.Trash", "recovery", false}));
        EXPECT_EQ(locations[27],
                  (OVAccessLocation{"system-logs", "Shared system logs", "/Library/Logs", "analysis", true}));
        int advanced = 0;
        for (const auto& l : locations) {
            // Advanced and the kind "analysis" must agree in both directions. The flag then adds 0
            // or 1 to the sum, which must reach 9.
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
    // A root equal to or below an analysis location becomes "analysis". PicturesOld only shares
    // the beginning of a name and stays "selected", and so does Library/Caches, whose catalogue
    // kind is "known". The last two rows show that "..", doubled slashes and a trailing slash are
    // resolved before the path is matched and returned.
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
        // The last field stays false even when the kind is "analysis", so the catalogue's link
        // between kind and advanced does not hold for a chosen root.
        EXPECT_EQ(locations[0], (OVAccessLocation{"selected", "Selected folder", c.path, c.kind, false}));
        EXPECT_EQ(locations[1].id, "trash");
        EXPECT_EQ(locations[1].path, "/Users/u/.Trash");
    }
}

TEST(Catalogue, BeginningAPreparationForgetsWhatWasVerified) {
    OVMacEngine engine("/Users/u");
    const auto location = engine.access_locations()[14];
    // Gives each field a value that differs from its cleared state, so the checks after the reset
    // cannot pass merely because a field was never set.
    auto fill = [&] {
        engine.access_state.verified_access[location.path] = location;
        engine.access_state.verified_storage[location.path] = nlohmann::json::object();
        engine.access_state.verified_children[location.path] = {location.path + "/a"};
        engine.access_state.prepared_token = "TOKEN";
        engine.access_state.prepared_locations = {location};
        engine.access_state.prepared_storage = nlohmann::json{{"total", 1}};
        engine.access_state.verify_recovery_access = true;
        engine.access_state.verified_recovery_paths = {"/Users/u/.Trash/a"};
    };
    fill();
    engine.begin_access_preparation();
    EXPECT_TRUE(engine.access_state.verified_access.empty());
    EXPECT_TRUE(engine.access_state.verified_storage.empty());
    EXPECT_TRUE(engine.access_state.verified_children.empty());
    EXPECT_FALSE(engine.access_state.prepared_token.has_value());
    EXPECT_TRUE(engine.access_state.prepared_locations.empty());
    EXPECT_FALSE(engine.access_state.verify_recovery_access);
    EXPECT_TRUE(engine.access_state.verified_recovery_paths.empty());
    EXPECT_FALSE(engine.access_state.recovery_roots.has_value());   // absent stays absent
    EXPECT_TRUE(engine.access_state.prepared_storage.has_value());  // replaced at the next freeze

    // The first reset emptied the fields, so they are filled again. This time the recovery roots
    // are present, and they must end as a present but empty set, not as an absent one.
    fill();
    engine.access_state.recovery_roots = TextSet{"/Users/u/.Trash"};
    engine.begin_access_preparation();
    ASSERT_TRUE(engine.access_state.recovery_roots.has_value());
    EXPECT_TRUE(engine.access_state.recovery_roots->empty());
}

}  // namespace
