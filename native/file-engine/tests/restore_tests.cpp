/*
 * Moves files to the Trash of a temporary home through the engine's cleanup, restores them from
 * the session that cleanup recorded, and checks the counts, the files on disk and the stored item
 * states. The trash helper has to run first in a test, because its cleanup emits the event from
 * which the emitter takes the session id that restore needs. The tests then disturb something
 * between cleanup and restore: the trashed entries, the stored session, the approved folders or
 * the session writer.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
using ov_native::testing::text_of;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

// A cleanup that put the named files and folders in the Trash, recorded in
// one session.
class Restore : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(dir / ".Trash");
        engine.settings.owners_provider = [] { return TextSet{}; };
        engine.settings.process_provider = []() -> Result<TextSet> { return TextSet{}; };
        // The session id is taken from the event that ends a cleanup; a complete event without one
        // leaves the earlier value in place.
        engine.settings.emitter = [this](const nlohmann::json& event) {
            if (event["type"] == "complete" && event.contains("sessionId")) session = event["sessionId"];
        };
        // Matches the job name that trash passes to add, so the findings belong to the current
        // scan.
        engine.scan_state.scan_job = "scan";
    }

    // Trashes the entries (a name ending in "/" is a folder holding a file)
    // and answers their finding ids in order.
    std::vector<std::string> trash(const std::vector<std::string>& names) {
        std::vector<std::string> ids;
        for (const auto& name : names) {
            std::string path = dir / name;
            if (path.ends_with('/')) {
                // The slash only marks a folder; it has to go before the path is compared with a
                // finding's url below.
                path.pop_back();
                write_file(path + "/inside.txt", "inside " + name);
            } else {
                write_file(path, "content of " + name);
            }
            EXPECT_TRUE(engine.add(path, name, "Personal files", "r", "review", std::nullopt, "trash", "scan"));
            // The id is found by matching the path. Doing this name by name keeps the ids in the
            // order of the names, so a caller can leave out the last entry.
            for (const auto& [id, f] : engine.scan_state.findings)
                if (f.url == path) ids.push_back(id);
        }
        EXPECT_TRUE(engine.cleanup("C", ids, true));
        return ids;
    }

    // Maps each recorded path, relative to the temporary folder, to its stored state, read afresh
    // through history. With the folder at /tmp/x, substr(7) turns /tmp/x/Parent/gone.txt into
    // Parent/gone.txt. A path found in two sessions keeps the state of the one listed last.
    std::map<std::string, std::string> states() {
        std::map<std::string, std::string> out;
        auto all = engine.history();
        EXPECT_TRUE(all);
        for (const auto& s : *all)
            for (const auto& item : s.items) out[item.original.substr(dir.path().size() + 1)] = item.state;
        return out;
    }

    nlohmann::json counts(int restored, int skipped) { return {{"restored", restored}, {"skipped", skipped}}; }

    // Declared before the engine, which is built from its path and destroyed before it.
    TempDir dir;
    OVMacEngine engine{dir.path()};
    std::string session;
};

// Seven entries are trashed and six selected. One goes back untouched; the other five are skipped
// for an occupied original path, a missing name in the Trash, a changed mode, changed folder
// contents and a missing parent.
TEST_F(Restore, OnlyTrashedItemsThatAreProvablyTheMovedOnesGoBack) {
    const auto ids = trash({"kept.txt", "occupied.txt", "renamed.txt", "chmod.txt", "Changed/", "Parent/gone.txt",
                            "Unlisted.txt"});
    ASSERT_FALSE(session.empty());
    write_file(dir / "occupied.txt", "a new file with the same name");
    stdfs::rename(dir / ".Trash/renamed.txt", dir / ".Trash/renamed again.txt");
    ::chmod((dir / ".Trash/chmod.txt").c_str(), 0600);
    // Rewriting a file inside leaves the folder's own identity as it was, so this change shows
    // only against the recorded tree.
    write_file(dir / ".Trash/Changed/inside.txt", "changed in the Trash");
    stdfs::remove_all(dir / "Parent");

    std::vector<std::string> selected(ids.begin(), ids.end() - 1);
    EXPECT_EQ(engine.restore(session, std::vector<std::string>{}).value(), counts(0, 0)) << "an empty list selects none";
    EXPECT_EQ(engine.restore(session, selected).value(), counts(1, 5));
    EXPECT_EQ(text_of(dir / "kept.txt"), "content of kept.txt");
    EXPECT_EQ(text_of(dir / "occupied.txt"), "a new file with the same name");
    // A skipped item stays in the Trash, so a later restore can try it again.
    EXPECT_TRUE(stdfs::exists(dir / ".Trash/occupied.txt"));
    EXPECT_FALSE(stdfs::exists(dir / "Parent")) << "a deleted parent is not made again";
    EXPECT_FALSE(stdfs::exists(dir / "Changed"));
    auto after = states();
    EXPECT_EQ(after["kept.txt"], "restored");
    EXPECT_EQ(after["occupied.txt"], "trashed");
    EXPECT_EQ(after["Unlisted.txt"], "trashed");

    // Once restored an item takes no part again; without a list every
    // trashed item is tried.
    EXPECT_EQ(engine.restore(session, std::nullopt).value(), counts(1, 5));
    // The second run adds up to this one restored and the same five skipped; kept.txt is in
    // neither count.
    EXPECT_EQ(states()["Unlisted.txt"], "restored");
}

// The contents change as in the test above, but the recorded tree is dropped before the restore.
// Nothing is left to compare the contents with, so the folder goes back with its new bytes.
TEST_F(Restore, AFolderWithoutARecordedTreeComparesOnlyItsOwnIdentity) {
    const auto ids = trash({"Folder/"});
    ASSERT_FALSE(session.empty());
    write_file(dir / ".Trash/Folder/inside.txt", "other bytes, same names");
    auto stored = engine.history().value();
    ASSERT_EQ(stored.size(), 1u);
    stored[0].items[0].tree.reset();
    // Restore is given only the session id, so the edited copy has no effect until it is saved.
    ASSERT_TRUE(engine.save(stored[0]));
    EXPECT_EQ(engine.restore(session, std::nullopt).value(), counts(1, 0));
    EXPECT_EQ(text_of(dir / "Folder/inside.txt"), "other bytes, same names");
}

// When two stored files name one session, restore has to fail before it touches either file or the
// Trash. Removing the second file is enough to make the session restorable again.
TEST_F(Restore, ASessionIdTwoFilesHoldIsRefusedAndNeitherFileIsWritten) {
    trash({"kept.txt"});
    ASSERT_FALSE(session.empty());
    const std::string folder = engine.settings.history_directory;
    const std::string genuine_file = folder + "/" + session + ".json";
    const std::string genuine = text_of(genuine_file);
    // A second file claiming the session with another item id: restoring
    // through it would save its items over the genuine file.
    auto planted = nlohmann::json::parse(genuine);
    planted["items"][0]["id"] = "PLANTED";
    write_file(folder + "/planted.json", planted.dump());

    // Both ways of choosing are tried: no list at all, and a list naming an item that only the
    // second file has.
    for (const auto& ids : {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{"PLANTED"})}) {
        const auto refused = engine.restore(session, ids);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().description().find("could not be read"), std::string::npos)
            << refused.error().description();
    }
    EXPECT_EQ(text_of(genuine_file), genuine);
    EXPECT_EQ(text_of(folder + "/planted.json"), planted.dump());
    EXPECT_TRUE(stdfs::exists(dir / ".Trash/kept.txt"));
    EXPECT_FALSE(stdfs::exists(dir / "kept.txt"));

    stdfs::remove(folder + "/planted.json");
    EXPECT_EQ(engine.restore(session, std::nullopt).value(), counts(1, 0));
}

TEST_F(Restore, UnknownSessionsAndUnapprovedTrashFolders) {
    trash({"a.txt", "b.txt"});
    ASSERT_FALSE(session.empty());
    std::string lower = session;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Ids are compared with their case, so the lower-cased copy of a real id is as unknown as a
    // malformed one or a well-formed one that no session has.
    for (const std::string& id : {lower, std::string("not-a-uuid"), std::string("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D")}) {
        const auto refused = engine.restore(id, std::nullopt);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error().description(), "Unknown recovery session");
    }

    // With no approved root, only the path named in verified_recovery_paths can go back: b.txt is
    // restored and a.txt skipped. Approving the Trash folder then leaves a.txt alone to restore,
    // hence 1 and 0.
    engine.access_state.recovery_roots = TextSet{};
    engine.access_state.verified_recovery_paths = {dir / ".Trash/b.txt"};
    EXPECT_EQ(engine.restore(session, std::nullopt).value(), counts(1, 1));
    EXPECT_TRUE(stdfs::exists(dir / "b.txt"));
    EXPECT_FALSE(stdfs::exists(dir / "a.txt"));
    engine.access_state.recovery_roots = TextSet{dir / ".Trash"};
    EXPECT_EQ(engine.restore(session, std::nullopt).value(), counts(1, 0));
}

// The first save fails after its file has already moved back, so that item counts as skipped
// although it is on disk again. The save for the second item writes the whole session, including
// the first item's new state, so both end up recorded as restored.
TEST_F(Restore, AFailedSaveCountsSkippedAndTheNextSaveRecordsBoth) {
    trash({"a.txt", "b.txt"});
    ASSERT_FALSE(session.empty());
    int saves = 0;
    engine.settings.session_writer = [&](const OVHistorySession& s) -> Result<void> {
        if (++saves == 1) return std::unexpected(OVError{"disk full"});
        return engine.save(s);
    };
    EXPECT_EQ(engine.restore(session, std::nullopt).value(), counts(1, 1));
    EXPECT_TRUE(stdfs::exists(dir / "a.txt") && stdfs::exists(dir / "b.txt"));
    auto after = states();
    EXPECT_EQ(after["a.txt"], "restored");
    EXPECT_EQ(after["b.txt"], "restored");
}

}  // namespace
