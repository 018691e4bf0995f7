/*
 * Exercises how the engine turns a path into a finding: it inspects and measures the path, stores
 * the finding under its id and emits an event carrying the same JSON. Builder supplies a temporary
 * home, an engine with a fixed set of running owners and a list of the finding events, so a test
 * adds paths and then compares events with stored findings. The cases cover repeated, ignored,
 * protected, nested, unreadable and cancelled paths, and the shortened path shown as the subtitle.
 * The order of the add calls is part of several cases, because a later finding can change an
 * earlier one.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using ov_native::testing::allocated;
using test_support::TempDir;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;

// The reason the engine must write, word for word, on a folder it demotes after a finding inside
// that folder arrives.
constexpr const char* kContains =
    "Contains individually reviewed findings. Review and select those files separately to avoid overlapping "
    "cleanup and double-counted savings.";

// The members are initialised in the order written: home needs dir, and the engine needs home. The
// emitter captures this, so a Builder has to stay where it was built.
struct Builder {
    TempDir dir;
    std::string home = dir / "home";
    OVMacEngine engine{home};
    std::vector<nlohmann::json> events;
    Builder() {
        stdfs::create_directories(home);
        // An empty answer keeps the applications running on the test machine from influencing the
        // tiers.
        engine.settings.owners_provider = [] { return TextSet{}; };
        engine.settings.emitter = [this](const nlohmann::json& e) {
            // Other event types are dropped, so that indexes and counts in the tests refer to
            // findings alone.
            if (e["type"] == "finding") events.push_back(e);
        };
        // The job id has to be the one that add() passes on below.
        engine.reset_scan("job");
    }
    Result<void> add(const std::string& path, const std::string& action = "trash",
                     const std::optional<std::string>& owner = std::nullopt) {
        return engine.add(path, "Title", "Caches", "Old cache.", "recommended", owner, action, "job");
    }
    // Uses at(), so a missing event throws instead of reading past the end of the list.
    const nlohmann::json& item(std::size_t i) const { return events.at(i).at("item"); }
};

TEST(Add, OneMeasuredItemPerPath) {
    Builder b;
    write_file(b.home + "/Library/Caches/x/data", std::string(10'000, 'd'));
    const std::string x = b.home + "/Library/Caches/x";
    ASSERT_TRUE(b.add(x).has_value());
    // The trailing slash and the "/." name the folder already added. Both calls succeed, but they
    // give no second event.
    ASSERT_TRUE(b.add(x + "/").has_value());
    ASSERT_TRUE(b.add(x + "/.").has_value());
    ASSERT_EQ(b.events.size(), 1u);
    const auto& event = b.events[0];
    EXPECT_EQ(event.size(), 3u);
    EXPECT_EQ(event["jobId"], "job");
    EXPECT_EQ(event["type"], "finding");
    const auto& item = b.item(0);
    const auto root = OVIdentity::read(x).value();
    const std::string id = item["id"];
    // The two sizes have different sources: bytes is what the file system allocated for the data
    // file, while logicalBytes is the size recorded for the folder itself, not the 10,000 bytes
    // written. fileCount is 2 because the folder counts along with its file.
    EXPECT_EQ(item, (nlohmann::json{{"id", id},
                                    {"title", "Title"},
                                    {"subtitle", "~/Library/Caches/x"},
                                    {"path", x},
                                    {"bytes", allocated(x + "/data")},
                                    {"logicalBytes", root.size},
                                    {"category", "Caches"},
                                    {"tier", "recommended"},
                                    {"recovery", "trash"},
                                    {"reason", "Old cache."},
                                    {"action", "trash"},
                                    {"volumeId", root.device},
                                    {"bytesKnown", true},
                                    {"estimate", true},
                                    {"fileCount", 2}}));
    // 36 characters is the length of a UUID in text form, 32 hex digits and 4 hyphens.
    // Upper-casing it must change nothing, so the letters have to be capitals already.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, [&] {
        std::string up = id;
        for (char& c : up) c = static_cast<char>(std::toupper(c));
        return up;
    }());
    const auto& stored = b.engine.scan_state.findings.at(id);
    EXPECT_EQ(stored.url, x);
    EXPECT_EQ(stored.json, item);
    ASSERT_TRUE(stored.snapshot.has_value());
    EXPECT_EQ(stored.snapshot->count, 2);
    // Still 2 after three calls of add(), so the repeated spellings were not measured again.
    EXPECT_EQ(b.engine.progress_state.processed, 2);
}

TEST(Add, NothingForMissingProtectedEmptyOrNonUtf8Paths) {
    Builder b;
    write_file(b.home + "/proj/.git/objects/pack", "x");
    stdfs::create_directories(b.home + "/empty");
    write_file(b.home + "/empties/a", "");
    write_file(b.home + "/empties/b", "");
    // The byte 0xff never occurs in valid UTF-8, so this name could not be put into a JSON string
    // as it stands.
    write_file(b.home + "/caf\xff/file", "x");
    stdfs::create_symlink(b.home + "/missing", b.home + "/dangling");
    // Each of these calls must succeed: a path with nothing to offer is passed over silently and
    // is not an error. "/empties" holds two files of zero length, so having entries is not enough
    // to become a finding.
    for (const char* relative : {"/proj/.git/objects", "/missing", "/dangling", "/caf\xff", "/empty", "/empties"})
        ASSERT_TRUE(b.add(b.home + relative).has_value()) << relative;
    EXPECT_TRUE(b.events.empty());
    // Only what was measured is remembered; the others may come again.
    EXPECT_EQ(b.engine.scan_state.scanned_paths, (TextSet{b.home + "/empties", b.home + "/empty"}));
}

// With its owner running, an item is still recorded, but as protected and with the action "none".
// The recovery field keeps "trash", and the owner is stored with the finding.
TEST(Add, ARunningOwnerProtectsTheItem) {
    Builder b;
    write_file(b.home + "/Library/Caches/com.x.editor/data", "x");
    write_file(b.home + "/Library/Caches/com.y.editor/data", "x");
    b.engine.settings.owners_provider = [] { return TextSet{"com.x.editor", "com.y.editor"}; };
    ASSERT_TRUE(b.add(b.home + "/Library/Caches/com.x.editor", "trash", "com.x.editor").has_value());
    // A scan's snapshot of the owners wins over a fresh look.
    b.engine.scan_state.owners_snapshot = TextSet{};
    // The provider still names com.y.editor, yet the item stays recommended, because an empty
    // snapshot counts as a snapshot and the provider's answer is not used.
    ASSERT_TRUE(b.add(b.home + "/Library/Caches/com.y.editor", "trash", "com.y.editor").has_value());
    ASSERT_EQ(b.events.size(), 2u);
    EXPECT_EQ(b.item(0)["tier"], "protected");
    EXPECT_EQ(b.item(0)["action"], "none");
    EXPECT_EQ(b.item(0)["recovery"], "trash");
    EXPECT_EQ(b.item(0)["reason"], "The owning application is running. Quit it and scan again.");
    EXPECT_EQ(b.engine.scan_state.findings.at(b.item(0)["id"]).owner, "com.x.editor");
    EXPECT_EQ(b.item(1)["tier"], "recommended");
    EXPECT_EQ(b.item(1)["action"], "trash");
}

TEST(Add, NestedCleanupsNeverOverlap) {
    const auto tree = [](Builder& b) {
        write_file(b.home + "/a/c/file", "x");
        write_file(b.home + "/a/other", "x");
        write_file(b.home + "/b/file", "x");
        write_file(b.home + "/bc/file", "x");
    };
    {  // the folder first: it is demoted and sent again before the child
        Builder b;
        tree(b);
        ASSERT_TRUE(b.add(b.home + "/a").has_value());
        ASSERT_TRUE(b.add(b.home + "/a/c").has_value());
        // Three events for two paths: the folder, the same folder again as guidance, then the
        // child. The repeated event carries the first id, so a receiver can replace the item it
        // already has.
        ASSERT_EQ(b.events.size(), 3u);
        EXPECT_EQ(b.item(1)["id"], b.item(0)["id"]);
        EXPECT_EQ(b.item(1)["action"], "guide");
        EXPECT_EQ(b.item(1)["tier"], "review");
        EXPECT_EQ(b.item(1)["reason"], kContains);
        // The stored finding has to change along with the event; otherwise the engine would still
        // hold the folder as a "trash" item that overlaps its child.
        EXPECT_EQ(b.engine.scan_state.findings.at(b.item(0)["id"]).json, b.item(1));
        EXPECT_EQ(b.item(2)["path"], b.home + "/a/c");
        EXPECT_EQ(b.item(2)["action"], "trash");
        EXPECT_EQ(b.item(2)["tier"], "recommended");
    }
    {  // the child first: the folder only guides, the child stays
        Builder b;
        tree(b);
        // The child uses "tool" to show that this action, like "trash", counts as a cleanup that
        // must not overlap.
        ASSERT_TRUE(b.add(b.home + "/a/c", "tool").has_value());
        ASSERT_TRUE(b.add(b.home + "/a").has_value());
        ASSERT_EQ(b.events.size(), 2u);
        EXPECT_EQ(b.item(1)["action"], "guide");
        // In this order only the action changes. Tier and reason stay as passed in, unlike the
        // folder that was demoted after it had been sent.
        EXPECT_EQ(b.item(1)["tier"], "recommended");
        EXPECT_EQ(b.item(1)["reason"], "Old cache.");
        EXPECT_EQ(b.engine.scan_state.findings.at(b.item(0)["id"]).json["action"], "tool");
    }
    {  // a sibling that merely shares the beginning of the name
        Builder b;
        tree(b);
        // "/bc" begins with the text "/b" but does not lie below it, so a comparison has to
        // respect the slash after the name.
        ASSERT_TRUE(b.add(b.home + "/b").has_value());
        ASSERT_TRUE(b.add(b.home + "/bc").has_value());
        ASSERT_EQ(b.events.size(), 2u);
        EXPECT_EQ(b.item(0)["action"], "trash");
        EXPECT_EQ(b.item(1)["action"], "trash");
    }
    {  // guidance and "none" neither demote nor are demoted
        Builder b;
        tree(b);
        ASSERT_TRUE(b.add(b.home + "/a", "guide").has_value());
        ASSERT_TRUE(b.add(b.home + "/a/c").has_value());
        ASSERT_TRUE(b.add(b.home + "/b/file").has_value());
        ASSERT_TRUE(b.add(b.home + "/b", "none").has_value());
        // Exactly one event per call, so nothing was sent a second time, whichever of folder and
        // child came first.
        ASSERT_EQ(b.events.size(), 4u);
        EXPECT_EQ(b.item(0)["action"], "guide");
        EXPECT_EQ(b.item(1)["action"], "trash");
        EXPECT_EQ(b.item(2)["action"], "trash");
        EXPECT_EQ(b.item(3)["action"], "none");
    }
}

TEST(Add, FailedInspectionsBecomeItems) {
    Builder b;
    // The target has 5000 bytes so that a followed link would show: the link's item must report 0
    // bytes.
    write_file(b.dir / "target", std::string(5000, 't'));
    stdfs::create_symlink(b.dir / "target", b.home + "/link");
    write_file(b.home + "/tree/.git/HEAD", "x");
    ASSERT_TRUE(b.add(b.home + "/link").has_value());
    ASSERT_TRUE(b.add(b.home + "/tree").has_value());
    ASSERT_TRUE(b.add("/usr/bin/env").has_value());  // a system location, measured read-only
    ASSERT_EQ(b.events.size(), 3u);
    const std::string suffix = " Size was inspected read-only; automatic cleanup remains unavailable.";
    const auto& link = b.item(0);
    // A failed inspection gives a different set of fields from a measured item: there is no
    // volumeId, logicalBytes or fileCount, and issueKind and the measurement flags appear instead.
    // The subtitle here is the full path, not the "~" form.
    EXPECT_EQ(link, (nlohmann::json{{"id", link["id"]},
                                    {"title", "Title"},
                                    {"subtitle", b.home + "/link"},
                                    {"path", b.home + "/link"},
                                    {"bytes", 0},
                                    {"bytesKnown", false},
                                    {"measurementComplete", false},
                                    {"measurementLowerBound", true},
                                    {"category", "Caches"},
                                    {"tier", "unreadable"},
                                    {"issueKind", "unsupported"},
                                    {"recovery", "none"},
                                    {"reason", "Symbolic links are not eligible for cleanup" + suffix},
                                    {"action", "none"}}));
    EXPECT_FALSE(b.engine.scan_state.findings.at(link["id"]).snapshot.has_value());
    EXPECT_EQ(b.item(1)["tier"], "protected");
    EXPECT_EQ(b.item(1)["issueKind"], "protected");
    EXPECT_EQ(b.item(1)["reason"], "Contains protected files; review manually" + suffix);
    // Unlike the link, this tree was measured to the end, so its size is exact although cleanup is
    // refused.
    EXPECT_EQ(b.item(1)["measurementLowerBound"], false);
    EXPECT_EQ(b.item(1)["bytes"], allocated(b.home + "/tree/.git/HEAD"));
    EXPECT_EQ(b.item(2)["reason"], "Protected location" + suffix);
    EXPECT_EQ(b.item(2)["bytesKnown"], true);
    EXPECT_GT(b.item(2)["bytes"].get<std::int64_t>(), 0);
}

TEST(Add, AnUnreadableFolderGivesAPermissionItem) {
    Builder b;
    // The modes set next let another user reach the home, while "locked" gives its owner write and
    // search but no read permission, and others nothing at all.
    write_file(b.home + "/locked/file", "x");
    ::chmod(b.dir.path().c_str(), 0755);
    ::chmod(b.home.c_str(), 0755);
    ::chmod((b.home + "/locked").c_str(), 0300);
    // Root may list a folder whatever its mode, so the check runs in a child that gives up its
    // rights. The exit code tells the parent which step failed: 3 for the change of user, 4 for
    // the add or the event count, 5 for the item's content. The child leaves through _exit, so its
    // copy of the Builder does not remove the temporary folder.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first, because after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        if (!b.add(b.home + "/locked").has_value() || b.events.size() != 1) ::_exit(4);
        const auto& item = b.item(0);
        // The reason is the plain system error without the read-only suffix, since nothing could
        // be measured.
        const bool ok = item["tier"] == "unreadable" && item["issueKind"] == "permission" && item["bytes"] == 0 &&
                        item["bytesKnown"] == false && item["measurementLowerBound"] == false &&
                        item["reason"] == "Permission denied (os error 13)";
        ::_exit(ok ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Add, ACancelledJobFailsInsteadOfRecording) {
    Builder b;
    write_file(b.dir / "target", "t");
    stdfs::create_symlink(b.dir / "target", b.home + "/link");
    write_file(b.home + "/tree/file", "x");
    b.engine.cancel("job");
    const auto link = b.add(b.home + "/link");
    ASSERT_FALSE(link.has_value());
    // The same link becomes an item when the job is running. After the cancellation its inspection
    // error is returned instead, while the ordinary tree reports "Cancelled".
    EXPECT_EQ(link.error().description(), "Symbolic links are not eligible for cleanup");
    const auto tree = b.add(b.home + "/tree");
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().description(), "Cancelled");
    EXPECT_TRUE(b.events.empty());
    EXPECT_TRUE(b.engine.scan_state.findings.empty());
}

TEST(Add, TheSubtitleReplacesTheHomeOnlyAtAComponentBoundary) {
    TempDir dir;
    // A short home name is needed so that "alice" can extend it, which is why this test does not
    // use Builder.
    const std::string home = dir / "al";
    // The home's path again inside a path below it, and a sibling whose name extends it.
    const std::string nested = home + "/x" + home + "/y";
    write_file(nested + "/file", "x");
    write_file(dir / "alice/x/file", "x");
    OVMacEngine engine(home);
    engine.settings.owners_provider = [] { return TextSet{}; };
    std::vector<nlohmann::json> events;
    engine.settings.emitter = [&](const nlohmann::json& e) {
        if (e["type"] == "finding") events.push_back(e);
    };
    ASSERT_TRUE(engine.add(nested, "T", "C", "R", "review", std::nullopt, "trash", "job").has_value());
    ASSERT_TRUE(engine.add(dir / "alice/x", "T", "C", "R", "review", std::nullopt, "trash", "job").has_value());
    ASSERT_EQ(events.size(), 2u);
    // With /t as the temporary folder, home is /t/al and nested is /t/al/x/t/al/y. Both
    // occurrences are replaced, and each takes its leading slash with it, which gives "~/x~/y". In
    // /t/alice/x the match ends in the middle of a name, so that path stays whole.
    EXPECT_EQ(events[0]["item"]["subtitle"], "~/x~/y");
    EXPECT_EQ(events[1]["item"]["subtitle"], dir / "alice/x");
}

TEST(RunningOwners, TheProviderOrThisMachine) {
    OVMacEngine engine("/h");
    EXPECT_NO_FATAL_FAILURE((void)engine.running_owners());  // no bundle runs here, but it must answer
    // A provider set later takes effect at the next call, and its answer is returned as it is.
    engine.settings.owners_provider = [] { return TextSet{"com.x.editor"}; };
    EXPECT_EQ(engine.running_owners(), TextSet{"com.x.editor"});
}

}  // namespace
