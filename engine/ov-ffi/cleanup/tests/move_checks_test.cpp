/*
 * Exercises the two questions asked before a recorded move is trusted: whether the folders above
 * it are still the recorded ones, through check_parents, and what stands at a path now, through
 * presence. The fixture builds a small tree and records the identities of its folders in a
 * CleanupEntry. The tests then alter the disk, or the status reported for it, and ask again.
 * Identities must be recorded before the change, since the comparison runs against that earlier
 * reading.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ov_ffi/cleanup_revalidation.hpp"
#include "ov_ffi/move_checks.hpp"
#include "test_support/temp_dir.hpp"
#include "ov_scan/snapshot.hpp"
#include "ov_store/cleanup_entry.hpp"
#include "platform/fs/testing.hpp"

namespace ov_ffi::runtime {
namespace {

namespace stdfs = std::filesystem;
using ov_store::Presence;

// Converts the scanner's snapshot to the store's form so it compares directly with
// Presence::snapshot. The recovery flag picks the scanner call, and value() throws if the path
// cannot be read.
ov_store::Snapshot snapshot_of(const std::string& path, bool recovery = false) {
    const ov_scan::Cancellation cancel{};
    return cleanup::store_snapshot(
        (recovery ? ov_scan::snapshot_recovery_path(path, cancel) : ov_scan::snapshot_path(path, cancel)).value());
}

// Seconds and nanoseconds are joined into one nanosecond count: 2 s and 5 ns become 2'000'000'005.
// The cast comes before the multiplication so the product is computed in 128 bits.
ov_store::FileIdentity identity_of(const std::string& path) {
    const ov_scan::FileIdentity id = ov_scan::read_identity(path).value();
    return {id.device,
            id.inode,
            id.mode,
            id.links,
            id.size,
            __int128(id.modified) * 1'000'000'000 + id.nanos,
            __int128(id.changed) * 1'000'000'000 + id.change_nanos};
}

ov_store::ParentIdentity parent(const std::string& path) { return {path, identity_of(path)}; }

class MoveChecks : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::create_directories(dir_ / "a/b");
        stdfs::create_directories(dir_ / "home/.Trash");
        std::ofstream(dir_ / "a/b/item") << "item";
        entry_.original = dir_ / "a/b/item";
        // The Trash item is named but not created, so this side of the entry starts out absent.
        entry_.trash = dir_ / "home/.Trash/orvane-x-item";
        // Ancestors run from the outer folder inwards, so index 1 is a/b. They are read after the
        // item is written, when the tree is complete.
        entry_.parents = {parent(dir_ / "a"), parent(dir_ / "a/b")};
        entry_.trash_parent = parent(dir_ / "home/.Trash");
    }
    std::uint64_t device() const { return identity_of(dir_.path()).device; }

    test_support::TempDir dir_;
    ov_store::CleanupEntry entry_;
};

TEST_F(MoveChecks, AncestorsHoldWhileTheyAreTheSameFolders) {
    EXPECT_TRUE(check_parents(entry_).has_value());
    // contents, times and link counts of a folder may change
    stdfs::create_directories(dir_ / "a/b/new");
    std::ofstream(dir_ / "home/.Trash/other") << "x";
    EXPECT_TRUE(check_parents(entry_).has_value());
    // An entry with no recorded parents has nothing to contradict and passes.
    EXPECT_TRUE(check_parents(ov_store::CleanupEntry{}).has_value());
}

TEST_F(MoveChecks, AReplacedOrDatalessAncestorHasChanged) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    // Each replacement renames the old folder instead of deleting it. Its inode stays in use, so
    // the newcomer at the same path cannot be given the same number and pass for the original.
    const std::vector<Case> cases{
        {"replaced by a new folder",
         [](const std::string& d) { stdfs::rename(d + "/a/b", d + "/a/b.old"), stdfs::create_directory(d + "/a/b"); }},
        {"replaced by a file",
         [](const std::string& d) { stdfs::rename(d + "/a/b", d + "/a/b.old"), std::ofstream(d + "/a/b") << ""; }},
        {"replaced by a link",
         [](const std::string& d) {
             // The link leads to the original folder, so following it would find the recorded
             // inode. The refusal depends on examining the link itself.
             stdfs::rename(d + "/a/b", d + "/a/b.old"), stdfs::create_directory_symlink(d + "/a/b.old", d + "/a/b");
         }},
        {"Trash replaced",
         [](const std::string& d) {
             stdfs::rename(d + "/home/.Trash", d + "/home/.T"), stdfs::create_directory(d + "/home/.Trash");
         }},
        {"mode changed", [](const std::string& d) { stdfs::permissions(d + "/a", stdfs::perms::owner_all); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary folder keeps its path while its contents are rebuilt, and SetUp records
        // fresh identities, so no case sees the damage of the one before.
        TearDown();
        stdfs::remove_all(dir_.path());
        stdfs::create_directories(dir_.path());
        SetUp();
        c.change(dir_.path());
        EXPECT_EQ(check_parents(entry_).error(), kAncestorChanged);
    }
    TearDown();
    stdfs::remove_all(dir_.path());
    stdfs::create_directories(dir_.path());
    SetUp();
    const std::uint64_t inode = entry_.parents[1].identity.inode;
    // Nothing changes on disk here: the provider adds the flag to the status of a/b alone, picked
    // out by inode. It is installed after SetUp, so the recorded identities come from unaltered
    // readings.
    platform::fs::testing::ScopedStatusProvider dataless(
        [&](platform::fs::testing::StatusCall, platform::fs::Status& s) {
            if (s.inode == inode) s.flags |= ov_scan::kDatalessFlag;
        });
    EXPECT_EQ(check_parents(entry_).error(), kAncestorChanged);
}

TEST_F(MoveChecks, AVanishedAncestorAnswersTheReadError) {
    // This removes the recorded Trash parent, while a and a/b still match. The failure to read it
    // must stay distinguishable from a folder that was read and found different.
    stdfs::remove_all(dir_ / "home");
    const auto r = check_parents(entry_);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error(), kAncestorChanged);
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
}

TEST_F(MoveChecks, PresenceOfEachKindOfPlace) {
    const std::uint64_t d = device();
    const Presence here = presence(entry_.original, d, false);
    ASSERT_EQ(here.kind, Presence::Present);
    EXPECT_EQ(here.snapshot, snapshot_of(entry_.original));
    // the device is not compared for a path that exists
    EXPECT_EQ(presence(entry_.original, d + 1, false).kind, Presence::Present);

    // For a missing path the device decides: its parent .Trash is on d, so d answers Absent, while
    // d + 1, standing for another volume, answers VolumeUnavailable.
    EXPECT_EQ(presence(entry_.trash, d, true).kind, Presence::Absent);
    EXPECT_EQ(presence(entry_.trash, d + 1, true).kind, Presence::VolumeUnavailable);
    // the parent vanished too: the grandparent still says which volume
    stdfs::remove_all(dir_ / "a/b");
    EXPECT_EQ(presence(entry_.original, d, false).kind, Presence::Absent);
    EXPECT_EQ(presence("nowhere/at/all", d, false).kind, Presence::Unknown);  // not a path the engine reads
    // something other than absence: a file where a folder should be
    std::ofstream(dir_ / "a/b") << "";
    // With a/b now a file, looking up a/b/item fails for a reason other than a missing name, so
    // absence is not proven and the answer is Unknown.
    EXPECT_EQ(presence(entry_.original, d, false).kind, Presence::Unknown);
}

// Passing true makes presence take the recovery snapshot, so the result is compared with
// snapshot_of in its recovery mode. The nested folder gives that snapshot contents to cover.
TEST_F(MoveChecks, TheTrashSideIsJudgedAsRecoveryContents) {
    stdfs::create_directories(dir_ / "home/.Trash/orvane-x-item/inner");
    std::ofstream(dir_ / "home/.Trash/orvane-x-item/inner/f") << "f";
    const Presence trash = presence(entry_.trash, device(), true);
    ASSERT_EQ(trash.kind, Presence::Present);
    EXPECT_EQ(trash.snapshot, snapshot_of(entry_.trash, true));
}

}  // namespace
}  // namespace ov_ffi::runtime
