/*
 * Exercises how the engine keeps clean-up sessions as JSON files: saving and reading them,
 * settling items recorded as pending, turning a session into display JSON, and refreshing one
 * session by id. The tests share one base fixture with a throwaway home, a Trash folder and an
 * engine; derived fixtures add helpers for each group. Items are built from real folders on disk,
 * because identities and trees are compared with what is there. Most flows save a session or plant
 * a file by hand, change the disk or the engine's access state, then call the engine again and
 * compare both its answer and the files left behind.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

// Upper case matters: the same id in lower case is refused both when a file is read and when a
// session is saved.
constexpr const char* kId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr const char* kOtherId = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// A file that cannot be opened gives an empty string rather than an error.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

unsigned mode_of(const std::string& path) {
    // Zero-initialised so that a failed lstat yields mode 0, which matches no expected mode. lstat
    // looks at a link itself, not its target.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Keeps the permission, set-id and sticky bits and drops the file type, so the result compares
    // directly with values such as 0600.
    return st.st_mode & 07777;
}

// A missing folder gives an empty list because the error code overload does not throw. Sorting
// makes results comparable, since directory order is unspecified.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : stdfs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Member order matters: the paths are built from `dir`, and the engine from both paths, so `dir`
// must be constructed first and destroyed last.
struct HistoryFixture : ::testing::Test {
    TempDir dir;
    std::string home = dir / "home";
    std::string folder = dir / "home/history";
    OVMacEngine engine{home, folder};

    // Creates the home and its Trash but not the history folder, so tests can observe what happens
    // before that folder exists.
    HistoryFixture() { stdfs::create_directories(home + "/.Trash"); }

    std::string file_of(const std::string& id) const { return folder + "/" + id + ".json"; }

    // A folder with two files at `path`, recorded as moved but not yet
    // confirmed.
    OVHistoryItem pending(const std::string& path, bool with_tree = true) {
        write_file(path + "/a.txt", "alpha");
        write_file(path + "/b.txt", "beta beta");
        // The identity is read here, so the folder must still stand at `path`. The recorded 9
        // bytes are a fixed number, not the sum of the two texts (5 + 9 = 14), which lets tests
        // tell recorded bytes from measured ones.
        OVHistoryItem item{"F1", path, "", 9, "pendingTrash", *OVIdentity::read(path), std::nullopt};
        // Without a tree the item has no record of its contents, which the re-check needs before
        // it confirms a move.
        if (with_tree) item.tree = *engine.snapshot(path, "", false, true);
        return item;
    }

    // A folder moved into the home Trash under another name.
    OVHistoryItem trashed(const std::string& name) {
        const std::string original = home + "/docs/" + name;
        OVHistoryItem item = pending(original);
        const std::string in_trash = home + "/.Trash/" + name + " 12.00.01";
        stdfs::rename(original, in_trash);
        item.trash = in_trash;
        item.state = "trashed";
        // Identity and tree are read again at the new place, because a rename can update the
        // folder's change time and the values taken before the move might no longer match.
        item.trash_identity = *OVIdentity::read(in_trash);
        item.tree = *engine.snapshot(in_trash, "", false, true);
        return item;
    }
};

// ---- files -------------------------------------------------------------

TEST_F(HistoryFixture, SavedSessionsReadBackWithEveryFieldAndOwnerOnlyModes) {
    // Folder and file exist beforehand with wider modes, so the save has to tighten what it finds
    // and not merely create new entries with the right mode.
    stdfs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    write_file(file_of(kId), "{}");
    ::chmod(file_of(kId).c_str(), 0644);

    // One item carries every optional and the other lacks tree and trash identity, so both forms
    // make the round trip. The fraction .25 is exact in binary, which keeps the equality check
    // free of rounding.
    OVHistorySession session{kId, 787'232'430.25, {trashed("Photos"), pending(home + "/docs/keep", false)},
                             "compressionOriginal"};
    // Left as pending, this item would be re-checked by history() and come back as skipped, since
    // its folder never moved.
    session.items[1].state = "restored";
    ASSERT_TRUE(engine.save(session));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(file_of(kId)), 0600u);
    // A single name also shows that saving leaves no temporary file behind.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{std::string(kId) + ".json"});

    auto sessions = engine.history();
    ASSERT_TRUE(sessions) << sessions.error().description();
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ(sessions->front(), session);
}

TEST_F(HistoryFixture, AbsentOptionalsWriteNoKeyAndNullOrExtraKeysRead) {
    // The time 1.5 is later than the 0 in the file written by hand below, so this session is
    // listed first and the other one second.
    ASSERT_TRUE(engine.save(OVHistorySession{kId, 1.5, {}, std::nullopt}));
    const auto written = nlohmann::json::parse(read_text(file_of(kId)));
    EXPECT_FALSE(written.contains("kind"));

    write_file(file_of(kOtherId),
               std::string(R"({"id":")") + kOtherId +
                   R"(","created":0,"kind":null,"extra":[1,{"x":2}],"items":[{"id":"a","original":"/o","trash":"",)"
                   R"("bytes":3,"state":"whatever","trashIdentity":null,"tree":null}]})");
    auto sessions = engine.history();
    ASSERT_TRUE(sessions) << sessions.error().description();
    ASSERT_EQ(sessions->size(), 2u);
    EXPECT_EQ(sessions->at(0).kind, std::nullopt);
    const OVHistorySession& read = sessions->at(1);
    EXPECT_EQ(read.kind, std::nullopt);
    ASSERT_EQ(read.items.size(), 1u);
    // An unfamiliar state is kept word for word rather than refused or replaced.
    EXPECT_EQ(read.items[0].state, "whatever");
    EXPECT_EQ(read.items[0].trash_identity, std::nullopt);
}

TEST_F(HistoryFixture, DamagedFilesFailTheWholeHistoryAndWriteNothing) {
    const std::string good = std::string(R"({"id":")") + kId + R"(","created":1,"items":[]})";
    // Open-ended on purpose: each case appends its id value and the closing brace.
    const std::string id_of = R"({"created":1,"items":[],"id":)";
    struct Case {
        const char* name;
        std::string text;
    };
    // File names play no part in these failures, as a file may carry a name other than its id.
    // Cutting three characters from `good` removes `[]}` and ends the text at `"items":`. The 600
    // nested arrays sit under an unknown key, which is otherwise accepted, so it is the depth that
    // gets refused.
    const std::vector<Case> cases{
        {"missing created", std::string(R"({"id":")") + kId + R"(","items":[]})"},
        {"bytes as text", std::string(R"({"id":")") + kId +
                              R"(","created":1,"items":[{"id":"a","original":"/o","trash":"","bytes":"3","state":"s"}]})"},
        {"truncated", good.substr(0, good.size() - 3)},
        {"climbing id", id_of + R"("../x"})"},
        {"nested id", id_of + R"("a/b"})"},
        {"lower-case id", id_of + R"("6f9619ff-8b86-d011-b42d-00c04fc964ff"})"},
        {"negative bytes", std::string(R"({"id":")") + kId +
                               R"(","created":1,"items":[{"id":"a","original":"/o","trash":"","bytes":-1,"state":"s"}]})"},
        {"negative tree count",
         std::string(R"({"id":")") + kId +
             R"(","created":1,"items":[{"id":"a","original":"/o","trash":"","bytes":1,"state":"s","tree":)"
             R"({"root":{"device":1,"inode":2,"mode":16877,"links":2,"size":0,"modified":0,"nanos":0,"changed":0,)"
             R"("changeNanos":0},"fingerprint":"00","bytes":1,"count":-3}}]})"},
        {"too deep", std::string(R"({"id":")") + kId + R"(","created":1,"items":[],"x":)" + std::string(600, '[') +
                         std::string(600, ']') + "}"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder, so an error can come only from the file planted
        // for it.
        stdfs::remove_all(folder);
        write_file(folder + "/planted.json", c.text);
        auto sessions = engine.history();
        ASSERT_FALSE(sessions) << c.name;
        EXPECT_NE(sessions.error().description().find("planted.json"), std::string::npos) << c.name;
        // The damaged file stays where it was: a failed read neither removes nor renames it, and
        // adds nothing beside it.
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"planted.json"}) << c.name;
        EXPECT_FALSE(stdfs::exists(dir / "x.json")) << c.name;
    }
}

TEST_F(HistoryFixture, SavesRefuseIdsThatAreNotUpperCaseUuidsAndWriteNothing) {
    for (const std::string id : {"../../x", "a/b", "6f9619ff-8b86-d011-b42d-00c04fc964ff", ""}) {
        auto saved = engine.save(OVHistorySession{id, 1, {}, std::nullopt});
        ASSERT_FALSE(saved) << id;
        // The id is refused before the history folder is created. From home/history the id
        // `../../x` would lead to x.json directly under `dir`, which the next check covers.
        EXPECT_FALSE(stdfs::exists(folder)) << id;
        EXPECT_FALSE(stdfs::exists(dir / "x.json")) << id;
    }
}

TEST_F(HistoryFixture, OversizedSpecialAndLinkedFilesAreRefused) {
    // One byte more than 16 MiB: 16 << 20 is 16,777,216. Each file is removed before the next is
    // planted, so every refusal has a single cause.
    write_file(folder + "/big.json", std::string((16u << 20) + 1, ' '));
    EXPECT_FALSE(engine.history());
    stdfs::remove(folder + "/big.json");

    // An ordinary blocking open of a pipe with no writer would hang the whole run here instead of
    // failing the test.
    ASSERT_EQ(::mkfifo((folder + "/pipe.json").c_str(), 0600), 0);
    EXPECT_FALSE(engine.history());  // refused without waiting for a writer
    stdfs::remove(folder + "/pipe.json");

    // The target is a well-formed session, so the refusal is due to the link and not to the
    // contents.
    write_file(dir / "elsewhere.json", std::string(R"({"id":")") + kId + R"(","created":1,"items":[]})");
    stdfs::create_symlink(dir / "elsewhere.json", folder + "/link.json");
    EXPECT_FALSE(engine.history());
}

TEST_F(HistoryFixture, ALinkOnTheWayToTheFolderStopsSaveAndHistory) {
    stdfs::create_directories(dir / "real");
    // The link is a parent of the history folder, not the folder itself, so checking only the last
    // path component would miss it.
    stdfs::create_symlink(dir / "real", home + "/linked");
    OVMacEngine linked(home, home + "/linked/history");
    EXPECT_FALSE(linked.save(OVHistorySession{kId, 1, {}, std::nullopt}));
    EXPECT_TRUE(names_in(dir / "real").empty());
    // Written through the real path so that the history folder exists. A folder that is merely
    // missing would count as an empty history and succeed.
    write_file(dir / "real/history/x.json", "{}");
    EXPECT_FALSE(linked.history());
}

TEST_F(HistoryFixture, OnlyLowerCaseJsonNamesAreReadAndMissingOrEmptyFoldersGiveNothing) {
    auto missing = engine.history();
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    stdfs::create_directories(folder);
    auto empty = engine.history();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Both files hold text that is not JSON. Reading either one would fail the whole history, so
    // success proves that they were passed over.
    write_file(folder + "/x.JSON", "damaged");
    write_file(folder + "/noextension", "damaged");
    auto ignored = engine.history();
    ASSERT_TRUE(ignored);
    EXPECT_TRUE(ignored->empty());
}

// Times 10, 30, 20, 20 must come back as 30, 20, 20, 10, with the two equal ones in the order in
// which the directory lists them.
TEST_F(HistoryFixture, NewestFirstAndEqualTimesInListingOrder) {
    const std::vector<std::string> ids{"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                                       "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004"};
    ASSERT_TRUE(engine.save(OVHistorySession{ids[0], 10, {}, std::nullopt}));
    ASSERT_TRUE(engine.save(OVHistorySession{ids[1], 30, {}, std::nullopt}));
    ASSERT_TRUE(engine.save(OVHistorySession{ids[2], 20, {}, std::nullopt}));
    ASSERT_TRUE(engine.save(OVHistorySession{ids[3], 20, {}, std::nullopt}));
    // The expected order of the tie is taken from the directory itself, because it depends on the
    // file system. It is read after the last save, as adding a file may change the listing.
    std::vector<std::string> equal_in_listing;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        const std::string id = entry.path().stem();
        if (id == ids[2] || id == ids[3]) equal_in_listing.push_back(id);
    }
    auto sessions = engine.history();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 4u);
    EXPECT_EQ(sessions->at(0).id, ids[1]);
    EXPECT_EQ(sessions->at(1).id, equal_in_listing[0]);
    EXPECT_EQ(sessions->at(2).id, equal_in_listing[1]);
    EXPECT_EQ(sessions->at(3).id, ids[0]);
}

TEST_F(HistoryFixture, ASessionReadUnderAnotherNameSavesUnderItsId) {
    write_file(folder + "/renamed.json", std::string(R"({"id":")") + kId + R"(","created":1,"items":[]})");
    auto sessions = engine.history();
    ASSERT_TRUE(sessions);
    ASSERT_TRUE(engine.save(sessions->front()));
    // The save goes by the id and leaves the file it was read from alone, so two files now hold
    // the same id.
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string(kId) + ".json", "renamed.json"}));
}

// ---- re-check of pending items --------------------------------------------

struct RecheckFixture : HistoryFixture {
    // The id is always kId, so a second call replaces the session saved by the first.
    OVHistorySession only(OVHistoryItem item) {
        OVHistorySession session{kId, 5, {std::move(item)}, std::nullopt};
        EXPECT_TRUE(engine.save(session));
        return session;
    }
    OVHistoryItem reread() {
        auto sessions = engine.history();
        EXPECT_TRUE(sessions);
        // An empty item stands in after a failed read, so the test reports wrong values instead of
        // dereferencing an error.
        return sessions && !sessions->empty() ? sessions->front().items.front() : OVHistoryItem{};
    }
    // Uses a second engine with verification off, which returns pending items untouched. The
    // fixture's own engine would settle them while reading and hide a missing save.
    OVHistoryItem stored() {
        OVMacEngine reader(home, folder);
        reader.access_state.verify_recovery_access = false;
        return reader.history()->front().items.front();
    }
};

TEST_F(RecheckFixture, NothingIsCheckedOrSavedWithoutVerifiedAccess) {
    const std::string original = home + "/docs/report";
    only(pending(original));
    const std::string before = read_text(file_of(kId));
    // With access verified this same item would become skipped, so an unchanged state and file
    // show that the switch stops both the check and the write.
    engine.access_state.verify_recovery_access = false;
    EXPECT_EQ(reread().state, "pendingTrash");
    EXPECT_EQ(read_text(file_of(kId)), before);
}

TEST_F(RecheckFixture, AnUnmovedItemBecomesSkippedAndIsSaved) {
    only(pending(home + "/docs/report"));
    // The original still stands with its recorded identity, so nothing was moved. The next line
    // confirms that the new state reached the file too.
    EXPECT_EQ(reread().state, "skipped");
    EXPECT_EQ(stored().state, "skipped");
}

TEST_F(RecheckFixture, ASessionIdTwoFilesHoldIsNeitherSettledNorWritten) {
    only(pending(home + "/docs/report"));
    const std::string genuine = read_text(file_of(kId));
    // Both files now claim kId. Settling the item would mean saving under that id, which would
    // change one file and leave the other with the old state.
    write_file(folder + "/copy.json", genuine);
    auto sessions = engine.history();
    ASSERT_TRUE(sessions) << sessions.error().description();
    ASSERT_EQ(sessions->size(), 2u) << "both are listed as they are";
    for (const auto& session : *sessions) EXPECT_EQ(session.items.front().state, "pendingTrash");
    EXPECT_EQ(read_text(file_of(kId)), genuine);
    EXPECT_EQ(read_text(folder + "/copy.json"), genuine);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{std::string(kId) + ".json", "copy.json"}));

    // Asking for the session by id fails as well, since the id no longer points to one file.
    const auto refused = engine.refresh_cleanup_session(kId);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description().find("could not be read"), std::string::npos)
        << refused.error().description();
    // Once the id is unique again the same pending item settles normally.
    stdfs::remove(folder + "/copy.json");
    EXPECT_EQ(reread().state, "skipped");
}

TEST_F(RecheckFixture, AnItemRenamedInTheTrashIsConfirmedWithItsNewIdentityAndTree) {
    const std::string original = home + "/docs/report";
    only(pending(original));
    // The name differs from the original, so looking for the exact old name in the Trash would not
    // find the item.
    const std::string in_trash = home + "/.Trash/report 10.31.07";
    stdfs::rename(original, in_trash);
    // Something exists at the old path again, but with another identity. Treating mere existence
    // as proof would wrongly mark the item as skipped.
    write_file(original, "a new file took the old place");

    const OVHistoryItem item = reread();
    EXPECT_EQ(item.state, "trashed");
    EXPECT_EQ(item.trash, in_trash);
    EXPECT_EQ(item.trash_identity, *OVIdentity::read(in_trash));
    ASSERT_TRUE(item.tree);
    EXPECT_EQ(*item.tree, *engine.snapshot(in_trash, "", false, true));
    EXPECT_EQ(stored(), item);
}

TEST_F(RecheckFixture, TrashEntriesAreRefusedWithoutATreeOrWithOtherContents) {
    const std::string original = home + "/docs/report";
    // The first round has unchanged contents but no recorded tree; the second has a tree, but a
    // file is added after the move. Neither is enough to confirm the entry, so the item stays
    // pending.
    for (const bool with_tree : {false, true}) {
        // Leftovers from the first round must go: the rename below fails on a Trash folder that is
        // not empty.
        stdfs::remove_all(home + "/docs");
        stdfs::remove_all(home + "/.Trash/report");
        OVHistoryItem item = pending(original, with_tree);
        only(item);
        stdfs::rename(original, home + "/.Trash/report");
        if (with_tree) write_file(home + "/.Trash/report/c.txt", "added after the move");
        EXPECT_EQ(reread().state, "pendingTrash") << with_tree;
    }
}

TEST_F(RecheckFixture, EmptyRecoveryRootsSearchNoTrashButTheVerifiedOriginal) {
    // An empty set differs from the untouched default, under which the home Trash is searched.
    engine.access_state.recovery_roots = TextSet{};
    const std::string original = home + "/docs/report";
    only(pending(original));
    EXPECT_EQ(reread().state, "pendingTrash");  // outside every verified location

    // Verifying the parent folder is enough to examine the original, which is still in place, so
    // the item can be settled without any Trash.
    engine.access_state.verified_access[home + "/docs"] = OVAccessLocation{"docs", "Docs", home + "/docs", "personal"};
    EXPECT_EQ(reread().state, "skipped");

    only(pending(home + "/docs/moved"));
    // The original is now gone from a verified place, but that alone does not confirm a move. The
    // item stays pending until its Trash is added to the roots below.
    stdfs::rename(home + "/docs/moved", home + "/.Trash/moved");
    EXPECT_EQ(reread().state, "pendingTrash");
    engine.access_state.recovery_roots = TextSet{home + "/.Trash"};
    EXPECT_EQ(reread().state, "trashed");
}

TEST_F(RecheckFixture, TheVolumeTrashOfASecondDeviceIsSearched) {
    struct stat shm {}, tmp {};
    // Needs a device other than that of the temporary folder; otherwise the item would not be on a
    // second volume and the test would prove nothing.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "no second device";
    TempDir volume_dir;  // only for a unique name
    const std::string base = "/dev/shm/" + stdfs::path(volume_dir.path()).filename().string();
    // The Trash has to be on the same device as the item, because a rename cannot cross devices.
    // Its last component is the effective user id.
    const std::string trashes = "/dev/shm/.Trashes/" + std::to_string(::geteuid());
    std::error_code ignored;
    stdfs::create_directories(trashes, ignored);
    const std::string original = base + "/report";
    OVHistoryItem item = pending(original);
    only(item);
    // The unique folder name is part of the entry name, so runs sharing /dev/shm do not collide.
    const std::string in_trash = trashes + "/" + stdfs::path(base).filename().string() + "-report";
    stdfs::rename(original, in_trash);
    // The result is kept and the expectations come after the clean-up, since nothing under
    // /dev/shm is removed along with the fixture's folder.
    const OVHistoryItem found = reread();
    stdfs::remove_all(in_trash, ignored);
    stdfs::remove_all(base, ignored);
    stdfs::remove("/dev/shm/.Trashes/" + std::to_string(::geteuid()), ignored);  // only when empty
    stdfs::remove("/dev/shm/.Trashes", ignored);
    EXPECT_EQ(found.state, "trashed");
    EXPECT_EQ(found.trash, in_trash);
}

TEST_F(RecheckFixture, SettledSessionsAreNotWrittenAgain) {
    only(trashed("Photos"));
    struct stat before {};
    ::stat(file_of(kId).c_str(), &before);
    ASSERT_TRUE(engine.history());
    struct stat after {};
    ::stat(file_of(kId).c_str(), &after);
    // A file written aside and renamed over the old one would have another inode number.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// ---- presentation ------------------------------------------------------

struct PresentationFixture : HistoryFixture {
    nlohmann::json present(const OVHistoryItem& item) {
        const auto session = engine.history_presentation(OVHistorySession{kId, 0, {item}, std::nullopt});
        return session;
    }
    static nlohmann::json item_of(const nlohmann::json& session) { return session["items"][0]; }
};

TEST_F(PresentationFixture, EachOutcomeWithItsReasonAndSums) {
    const std::string planted_in = home + "/.Trash/Nested";
    write_file(planted_in + "/sub/a.txt", "alpha");
    // Identity and tree are taken before the link is planted. The link goes into `sub`, which
    // leaves the top folder's own identity unchanged, so only the walk through the contents can
    // notice it.
    const auto nested_identity = *OVIdentity::read(planted_in);
    const auto nested_tree = *engine.snapshot(planted_in, "", false, true);
    const OVHistoryItem nested{"N", home + "/docs/Nested", planted_in, 7, "trashed", nested_identity, nested_tree};

    struct Case {
        const char* name;
        // Runs inside the loop, not while the list is built, so each case changes the disk just
        // before it is presented.
        std::function<OVHistoryItem(PresentationFixture&)> make;
        nlohmann::json present;
        const char* presence;
        bool verified;
        // Three meanings: text must match exactly, an empty string means the key must be absent,
        // and nullopt only requires the message to mention a link.
        std::optional<std::string> reason;  // none for the walk's own message
        bool unverified;                    // counted in the unverified sum
    };
    const char* identity_changed = "Trash item identity changed; review it in Finder.";
    const std::vector<Case> cases{
        {"skipped", [](auto& f) { auto i = f.trashed("S"); i.state = "skipped"; return i; },
         nullptr, "notPending", false, "", false},
        {"pending", [](auto& f) { return f.pending(f.home + "/docs/P"); },
         nullptr, "unknown", false, "Trash movement needs recovery verification.", true},
        {"no identity", [](auto& f) { auto i = f.trashed("I"); i.trash_identity.reset(); return i; },
         nullptr, "unknown", false, "Trash movement needs recovery verification.", true},
        {"verified", [](auto& f) { return f.trashed("V"); }, true, "present", true, "", false},
        {"chmod", [](auto& f) { auto i = f.trashed("C"); ::chmod(i.trash.c_str(), 0700); return i; },
         true, "present", false, identity_changed, true},
        {"changed file", [](auto& f) {
             // Appending to an existing file changes neither the folder's entries nor its
             // identity, so the reason must speak of contents. The file grows from 5 to 9005
             // bytes.
             auto i = f.trashed("F");
             std::ofstream(i.trash + "/a.txt", std::ios::app) << std::string(9000, 'x');
             return i; },
         true, "present", false, "Trash contents changed; awaiting bytes cannot be verified.", true},
        {"planted link", [&](auto&) {
             stdfs::create_symlink("/etc/passwd", planted_in + "/sub/link");
             return nested; },
         true, "present", false, std::nullopt, true},
        {"emptied", [](auto& f) { auto i = f.trashed("E"); stdfs::remove_all(i.trash); return i; },
         false, "missing", false,
         "The recorded item is no longer in this Trash location. Disk availability is measured separately.", false},
    };
    for (const auto& c : cases) {
        const OVHistoryItem item = c.make(*this);
        const auto session = present(item);
        const auto shown = item_of(session);
        EXPECT_EQ(shown["trashPresent"], c.present) << c.name;
        EXPECT_EQ(shown["trashPresence"], c.presence) << c.name;
        EXPECT_EQ(shown["trashVerified"], c.verified) << c.name;
        if (!c.reason)
            EXPECT_NE(shown.value("presenceReason", "").find("link"), std::string::npos) << c.name << shown;
        else if (c.reason->empty())
            EXPECT_FALSE(shown.contains("presenceReason")) << c.name;
        else
            EXPECT_EQ(shown.value("presenceReason", ""), *c.reason) << c.name;
        // Skipped and emptied items leave the sum known, because nothing of theirs is awaiting.
        // Only items that may still hold space but cannot be verified make it unknown.
        EXPECT_EQ(session["awaitingBytesKnown"], !c.unverified) << c.name;
        // What cannot be verified is counted with the recorded number, 9 for most items and 7 for
        // the nested one.
        EXPECT_EQ(session["unverifiedAwaitingBytes"], c.unverified ? item.bytes : 0) << c.name;
        if (c.verified) {
            // A verified item is counted by what a fresh walk measures, not by its recorded 9
            // bytes.
            const auto found = engine.snapshot(item.trash, "", false, true)->bytes;
            EXPECT_EQ(shown["awaitingBytes"], found) << c.name;
            EXPECT_EQ(session["awaitingBytes"], found) << c.name;
        } else {
            EXPECT_FALSE(shown.contains("awaitingBytes")) << c.name;
            EXPECT_EQ(session["awaitingBytes"], 0) << c.name;
        }
        EXPECT_EQ(shown["path"], item.original) << c.name;
        EXPECT_EQ(shown["trashPath"], item.trash) << c.name;
        EXPECT_EQ(shown["state"], item.state) << c.name;
    }
}

TEST_F(PresentationFixture, VerificationOffAndUnapprovedTrashesAreUnverified) {
    const OVHistoryItem item = trashed("A");
    // The home Trash is outside the approved roots, so the intact item is not verified until its
    // own path is approved below.
    engine.access_state.recovery_roots = TextSet{home + "/Elsewhere"};
    EXPECT_EQ(item_of(present(item))["presenceReason"],
              "This Trash location has not been approved for recovery verification.");
    engine.access_state.verified_recovery_paths.insert(item.trash);
    EXPECT_EQ(item_of(present(item))["trashVerified"], true);
    // The other way round: the root is approved and the single path withdrawn, which shows that
    // either approval is enough by itself.
    engine.access_state.recovery_roots = TextSet{home + "/.Trash"};
    engine.access_state.verified_recovery_paths.clear();
    EXPECT_EQ(item_of(present(item))["trashVerified"], true);

    // The switch overrides the approved root, and the item's recorded bytes move to the unverified
    // sum.
    engine.access_state.verify_recovery_access = false;
    const auto off = present(item);
    EXPECT_EQ(item_of(off)["presenceReason"],
              "Prepare Trash access to verify recovery files. No private folders were inspected.");
    EXPECT_EQ(off["awaitingBytesKnown"], false);
    EXPECT_EQ(off["unverifiedAwaitingBytes"], item.bytes);
}

TEST_F(PresentationFixture, SumsStopAtTheTopInsteadOfWrapping) {
    engine.access_state.verify_recovery_access = false;
    // One below the maximum, so no single item reaches the limit: the second addition would
    // already overflow, and the sum has to stay at the maximum through the third. With
    // verification off, the path needs no real file.
    OVHistoryItem huge{"F1", "/o", "", std::numeric_limits<std::int64_t>::max() - 1, "pendingTrash", std::nullopt,
                       std::nullopt};
    const auto shown = engine.history_presentation(OVHistorySession{kId, 0, {huge, huge, huge}, std::nullopt});
    EXPECT_EQ(shown["unverifiedAwaitingBytes"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(shown["awaitingBytesKnown"], false);
}

TEST_F(PresentationFixture, AGoneOrUnreadableTrashFolderLeavesTheItemUnknown) {
    OVHistoryItem item = trashed("G");
    // The whole Trash folder goes, not just the item. An item absent from a Trash that can be read
    // counts as missing; without the folder its fate is unknown.
    stdfs::remove_all(home + "/.Trash");
    const auto gone = item_of(present(item));
    EXPECT_EQ(gone["trashPresence"], "unknown");
    EXPECT_EQ(gone["trashPresent"], nullptr);
    EXPECT_TRUE(gone.contains("presenceReason"));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    // trashed() renames into this folder, so it must exist again first.
    stdfs::create_directories(home + "/.Trash");
    item = trashed("H");
    // The item really is gone, so a process able to look inside would answer missing. The other
    // user must get unknown instead.
    stdfs::remove_all(item.trash);
    // A child process is used because giving up root cannot be undone, and the parent still needs
    // its rights to clean up.
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups are dropped first, as the process may no longer change them once it has given up
        // the root user. The child leaves through _exit, so it does not run the fixture's teardown
        // and delete the parent's folders.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const auto session = present(item);
        const auto shown = item_of(session);
        ::_exit(shown["trashPresence"] == "unknown" && session["awaitingBytesKnown"] == false ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Catches a child killed by a signal, which has no exit status. Status 1 means a wrong answer
    // and 2 that the user could not be changed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PresentationFixture, SessionFields) {
    const auto empty = engine.history_presentation(OVHistorySession{kId, 0, {}, std::nullopt});
    // Comparing the whole object also shows that an unset kind writes no key. Time 0 is the start
    // of 2001 in UTC.
    EXPECT_EQ(empty, nlohmann::json({{"id", kId},
                                     {"created", "2001-01-01T00:00:00Z"},
                                     {"awaitingBytes", 0},
                                     {"awaitingBytesKnown", true},
                                     {"unverifiedAwaitingBytes", 0},
                                     {"items", nlohmann::json::array()}}));
    // 8825 days of 86,400 seconds make 762,480,000 and lead to 1 March 2025; the remaining
    // 37,230.75 seconds are 10:20:30, with the fraction dropped rather than rounded.
    const auto dated = engine.history_presentation(OVHistorySession{kId, 762'517'230.75, {}, "compressionOriginal"});
    EXPECT_EQ(dated["created"], "2025-03-01T10:20:30Z");
    EXPECT_EQ(dated["kind"], "compressionOriginal");
}

// ---- refresh of one session --------------------------------------------

struct RefreshFixture : HistoryFixture {
    RefreshFixture() { engine.settings.accounting_root = home; }
    // A failed assertion here returns from the helper only; the calling test is marked as failed
    // but runs on.
    void store(std::vector<OVHistoryItem> items) {
        ASSERT_TRUE(engine.save(OVHistorySession{kId, 3, std::move(items), std::nullopt}));
    }
    std::string refused(const std::string& id) {
        auto answer = engine.refresh_cleanup_session(id);
        // A marker instead of an error text, so an unexpected success shows up as a readable
        // mismatch.
        return answer ? "<answered>" : answer.error().description();
    }
};

TEST_F(RefreshFixture, UnknownAndMalformedIdsAreRefused) {
    // A readable session is present, so the refusals concern the ids themselves. The last id is
    // well formed but was never saved, and gets the same message as the malformed ones.
    store({});
    for (const std::string id : {"not-a-uuid", "6f9619ff-8b86-d011-b42d-00c04fc964ff", kOtherId})
        EXPECT_EQ(refused(id), "Unknown recovery session") << id;
}

TEST_F(RefreshFixture, VolumesOfTheItemsAgainstTheAccountingRoot) {
    const OVHistoryItem local = trashed("L");
    OVHistoryItem foreign = trashed("F");
    // Only the record is altered to name another device, so no second volume is needed to run the
    // test.
    foreign.trash_identity->device = local.trash_identity->device + 1;
    OVHistoryItem bare = local;
    bare.trash_identity.reset();
    const std::uint64_t here = local.trash_identity->device;
    const std::string note =
        "Available storage is measured only on the displayed volume. Awaiting estimates may include other volumes.";

    struct Case {
        const char* name;
        std::vector<OVHistoryItem> items;
        std::string root;
        nlohmann::json volumes;
        bool mixed;
        bool primary_only;
    };
    // Two items on one device yield a single volume id. Items without an identity add none and do
    // not count as mixed. When the accounting root cannot be read, even one local item counts as
    // mixed, because its volume cannot be matched with the displayed one.
    const std::vector<Case> cases{
        {"all local", {local, local}, home, nlohmann::json::array({here}), false, false},
        {"one elsewhere", {local, foreign}, home, nlohmann::json::array({here, here + 1}), true, true},
        {"no identities", {bare}, home, nlohmann::json::array(), false, false},
        {"unreadable root", {local}, dir / "missing", nlohmann::json::array({here}), true, true},
    };
    for (const auto& c : cases) {
        store(c.items);
        // Set before both calls below, so the refresh and the plain storage answer describe the
        // same root.
        engine.settings.accounting_root = c.root;
        auto answer = engine.refresh_cleanup_session(kId);
        ASSERT_TRUE(answer) << c.name << answer.error().description();
        const auto storage = engine.storage();
        EXPECT_EQ((*answer)["sessionId"], kId) << c.name;
        EXPECT_EQ((*answer)["id"], kId) << c.name;
        EXPECT_EQ((*answer)["items"].size(), c.items.size()) << c.name;
        EXPECT_EQ((*answer)["totalBytes"], storage["totalBytes"]) << c.name;
        EXPECT_EQ((*answer)["selectedVolumeIds"], c.volumes) << c.name;
        EXPECT_EQ((*answer)["mixedVolumes"], c.mixed) << c.name;
        EXPECT_EQ((*answer)["accountingScope"], c.primary_only ? "primaryVolumeOnly" : storage["accountingScope"])
            << c.name;
        EXPECT_EQ(answer->value("accountingNote", ""), c.primary_only ? note : "") << c.name;
    }
}

}  // namespace
