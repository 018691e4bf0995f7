/*
 * Runs planned_rename and recheck_keeper on real files in a temporary tree. The fixture builds the
 * tree and move() records a plan from the disk as it stands; a test then alters the plan or the
 * disk, and checks both the failure reported and where the payload lies. What is hard to bring
 * about on disk, such as a foreign owner or a swap in mid-move, is imitated by hooks that edit the
 * status the file-system layer reports. The helpers call lstat themselves, so a hook does not
 * alter the identities they record.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/testing.hpp"
#include "platform/trash/trash.hpp"
#include "test_support/temp_dir.hpp"

namespace platform::trash {
namespace {

namespace stdfs = std::filesystem;

// Takes the identity of a link itself, not of its target. Times are joined as in the code under
// test: 1 second and 5 nanoseconds give 1'000'000'005.
Identity identity_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return Identity{.device = static_cast<std::uint64_t>(st.st_dev),
                    .inode = st.st_ino,
                    .size = static_cast<std::uint64_t>(st.st_size),
                    .modified_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                    .changed_ns = static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Keeps only device and inode: a folder's size and times may change whenever an entry is added or
// removed.
RecordedFolder folder(const std::string& path) {
    const Identity id = identity_of(path);
    return RecordedFolder{path, id.device, id.inode};
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// <dir>/a/b/item.txt and the Trash <dir>/home/.Trash; every folder on both
// ways recorded.
class Rename : public ::testing::Test {
protected:
    std::optional<test_support::TempDir> tmp_;  // a fresh one for each SetUp

    void SetUp() override {
        // Replaces any earlier folder, so SetUp can run again within one test; the paths below
        // must then be set anew.
        tmp_.emplace("tw-trash");
        dir_ = tmp_->path();
        trash_ = dir_ + "/home/.Trash";
        source_ = dir_ + "/a/b/item.txt";
        stdfs::create_directories(dir_ + "/a/b");
        stdfs::create_directories(trash_);
        std::ofstream(source_) << "payload";
    }
    void TearDown() override { tmp_.reset(); }

    PlannedMove move() const {
        // The source's identity is read at this moment: call move() after the file is written and
        // before the disk is changed. Without a destination owner the owner check is left out.
        PlannedMove m{source_, trash_ + "/orvane-1-item.txt", identity_of(source_), {}, std::nullopt};
        std::string prefix;
        // Records each folder from below "/" down to dir_: for "/tmp/x" that is "/tmp" and
        // "/tmp/x", spelled as the walk spells its prefixes.
        for (const auto& part : stdfs::path(dir_).relative_path()) {
            prefix += "/" + part.string();
            m.folders.push_back(folder(prefix));
        }
        for (const std::string& p : {dir_ + "/a", dir_ + "/a/b", dir_ + "/home", trash_})
            m.folders.push_back(folder(p));
        return m;
    }

    std::string dir_, trash_, source_;
};

TEST_F(Rename, MovesTheProvenItemAndRestoresIt) {
    PlannedMove m = move();
    ASSERT_TRUE(planned_rename(m).has_value());
    EXPECT_FALSE(stdfs::exists(source_));
    EXPECT_EQ(read(m.destination), "payload");

    // back again: the Trash item, with its new change time, is the source now
    PlannedMove back{m.destination, source_, identity_of(m.destination), m.folders, std::nullopt};
    // The first plan's folder records serve again, because moving an item in or out leaves a
    // folder's device and inode as they were.
    ASSERT_TRUE(planned_rename(back).has_value());
    EXPECT_EQ(read(source_), "payload");
}

TEST_F(Rename, DoubledSlashesWalkAsTheirComponents) {
    PlannedMove m = move();
    // The records keep their single slashes, so this passes only if the walk looks folders up by
    // components and not by the text of the path.
    m.source = dir_ + "//a/b//item.txt";
    ASSERT_TRUE(planned_rename(m).has_value());
    EXPECT_TRUE(stdfs::exists(m.destination));
}

TEST_F(Rename, NeverOverwritesAnExistingDestination) {
    PlannedMove m = move();
    // Made after the plan, which records nothing about the destination; it is the rename itself
    // that must refuse.
    std::ofstream(m.destination) << "";  // even an empty file
    auto r = planned_rename(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FailureKind::RenameRefused);
    EXPECT_EQ(r.error().os_error, EEXIST);
    EXPECT_EQ(r.error().text(), kRenameFailed);
    EXPECT_EQ(read(source_), "payload");
    EXPECT_EQ(read(m.destination), "");
}

// Each case changes the disk after the plan was recorded; nothing may move.
TEST_F(Rename, RefusesWhatChangedSinceItWasRecorded) {
    // `change` runs on the recorded tree; `kind` and `reason` are what planned_rename must then
    // answer.
    struct Case {
        const char* name;
        void (*change)(const std::string& dir);
        FailureKind kind;
        const char* reason;
    };
    const Case cases[] = {
        {"parent replaced by a link to a look-alike",
         [](const std::string& d) {
             // The look-alike has the same names and contents, so the refusal must come from the
             // link at "a", which cannot be opened as a folder without following it.
             stdfs::create_directories(d + "/look/b");
             std::ofstream(d + "/look/b/item.txt") << "payload";
             stdfs::rename(d + "/a", d + "/a.old");
             stdfs::create_directory_symlink(d + "/look", d + "/a");
         },
         FailureKind::ParentUnreachable, "cleanup_parent_access_denied_or_replaced"},
        {"recorded parent replaced by another folder",
         [](const std::string& d) {
             // The old folder still exists as b.old, so the new one must have another inode. It
             // opens without trouble and fails the comparison, hence Changed and not
             // ParentUnreachable.
             stdfs::rename(d + "/a/b", d + "/a/b.old");
             stdfs::create_directories(d + "/a/b");
             stdfs::rename(d + "/a/b.old/item.txt", d + "/a/b/item.txt");
         },
         FailureKind::Changed, "changed_asset"},
        {"source replaced by a link to itself",
         [](const std::string& d) {
             // The link leads to the very file that was recorded, so a check that followed it
             // would find the right inode.
             stdfs::rename(d + "/a/b/item.txt", d + "/a/item.txt");
             stdfs::create_symlink(d + "/a/item.txt", d + "/a/b/item.txt");
         },
         FailureKind::Changed, "changed_asset"},
        {"source grown by one byte",
         [](const std::string& d) { std::ofstream(d + "/a/b/item.txt", std::ios::app) << "x"; }, FailureKind::Changed,
         "changed_asset"},
        {"source permissions changed and back",
         [](const std::string& d) {
             ::usleep(10'000);
             // The mode ends as 0644, and size and modification time never move: the change time
             // alone gives this away. The wait before it lets the clock move on, so that the new
             // time differs from the recorded one.
             stdfs::permissions(d + "/a/b/item.txt", stdfs::perms::owner_read);
             stdfs::permissions(d + "/a/b/item.txt", stdfs::perms::owner_read | stdfs::perms::owner_write |
                                                         stdfs::perms::group_read | stdfs::perms::others_read);
         },
         FailureKind::Changed, "changed_asset"},
        {"Trash folder replaced by a link",
         [](const std::string& d) {
             stdfs::create_directories(d + "/elsewhere");
             stdfs::rename(d + "/home/.Trash", d + "/home/.Trash.old");
             stdfs::create_directory_symlink(d + "/elsewhere", d + "/home/.Trash");
         },
         FailureKind::ParentUnreachable, "cleanup_parent_access_denied_or_replaced"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an untouched tree. The plan is then recorded before the change, or it
        // would describe the changed disk and match it.
        TearDown();
        SetUp();
        const PlannedMove m = move();
        c.change(dir_);
        auto r = planned_rename(m);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().reason, c.reason);
        // symlink_status does not follow a last link, so even a dangling one at the destination
        // would count as present.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(m.destination)));
        // Only the last case makes this folder; there it shows that nothing was moved through the
        // link.
        EXPECT_FALSE(stdfs::exists(dir_ + "/elsewhere/orvane-1-item.txt"));
    }
}

// The owner a Trash move asks for is the held destination folder's: one of
// another user is refused, whatever the recorded identities say.
TEST_F(Rename, ATrashMoveGoesOnlyIntoAFolderOfTheNamedOwner) {
    const ino_t trash_inode = identity_of(trash_).inode;
    // Only the reported owner changes. On disk the folder still belongs to this user, so the
    // second move below can really go through.
    fs::testing::ScopedStatusProvider other_owner([&](fs::testing::StatusCall, fs::Status& s) {
        if (s.inode == trash_inode) s.owner = ::geteuid() + 1;
    });
    PlannedMove m = move();
    m.destination_owner = ::geteuid();
    auto r = planned_rename(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FailureKind::ForeignTrash);
    EXPECT_EQ(r.error().text(), kNoRecoveryLocation);
    EXPECT_EQ(read(source_), "payload");
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(m.destination)));

    // The same folder passes once the plan names the owner it reports: the comparison is with the
    // plan's value, not with the user running the test.
    m.destination_owner = ::geteuid() + 1;
    ASSERT_TRUE(planned_rename(m).has_value());
    EXPECT_EQ(read(m.destination), "payload");
}

TEST_F(Rename, AnUnrecordedIntermediateFolderMayChangeButTheParentMustBeRecorded) {
    PlannedMove m = move();
    std::erase_if(m.folders, [&](const RecordedFolder& f) { return f.path == dir_ + "/a"; });
    // The new "a" has another inode, but its record was dropped above. "b" is moved into it and
    // keeps its own inode, so the record of the immediate parent still matches.
    stdfs::rename(dir_ + "/a", dir_ + "/a.old");
    stdfs::create_directories(dir_ + "/a");
    stdfs::rename(dir_ + "/a.old/b", dir_ + "/a/b");
    ASSERT_TRUE(planned_rename(m).has_value());

    // The first move took the file away, so a new one is written before move() records it; the
    // destination name is new as well, since the old one is taken.
    std::ofstream(source_) << "second";
    PlannedMove unrecorded = move();
    unrecorded.destination = trash_ + "/orvane-2-item.txt";
    std::erase_if(unrecorded.folders, [&](const RecordedFolder& f) { return f.path == dir_ + "/a/b"; });
    auto r = planned_rename(unrecorded);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason, "unrecorded_cleanup_parent");
}

TEST_F(Rename, RefusesPathsWithoutAPlainWayDown) {
    // "relative/item" lacks the leading slash, "/" has no component, and "/a/../b" holds a ".."
    // that is refused, not resolved.
    for (const std::string bad : {"relative/item", "/", "", "/a/../b"}) {
        PlannedMove m = move();
        m.source = bad;
        auto r = planned_rename(m);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().reason, "invalid_cleanup_path") << bad;
    }
}

TEST_F(Rename, RefusesADatalessSource) {
    const PlannedMove m = move();
    const Identity id = m.expected;
    // An identity holds no flags, so everything recorded still matches and the flag alone must
    // cause the refusal.
    fs::testing::ScopedStatusProvider hook([&](fs::testing::StatusCall, fs::Status& s) {
        if (s.inode == id.inode) s.flags |= kDatalessFlag;
    });
    auto r = planned_rename(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FailureKind::Changed);
    EXPECT_TRUE(stdfs::exists(source_));
}

// A source swapped between its check and the rename: the destination does
// not hold the proven object, so it goes back where it came from.
TEST_F(Rename, AnArrivalThatIsNotTheProvenObjectIsRenamedBack) {
    const PlannedMove m = move();
    // Counts the status calls by name that find the source's inode: the first is the check before
    // the rename, the second the look at the arrival. Only the second gets a wrong inode, so the
    // rename is done and then undone, while the file on disk stays the same one throughout.
    int source_checks = 0;
    fs::testing::ScopedStatusProvider hook([&](fs::testing::StatusCall call, fs::Status& s) {
        if (call == fs::testing::StatusCall::at && s.inode == m.expected.inode && ++source_checks == 2) s.inode += 1;
    });
    auto r = planned_rename(m);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, FailureKind::ArrivalChanged);
    EXPECT_EQ(r.error().text(), kRenameFailed);
    EXPECT_EQ(read(source_), "payload");
    EXPECT_FALSE(stdfs::exists(m.destination));
}

TEST_F(Rename, KeepersMustStillBeTheRecordedRegularFile) {
    const std::string keeper = dir_ + "/a/keeper.txt";
    std::ofstream(keeper) << "same";
    const Identity recorded = identity_of(keeper);
    EXPECT_TRUE(recheck_keeper({keeper, recorded}).has_value());

    // One more byte takes the size from 4 to 5, so the file still opens but no longer matches.
    std::ofstream(keeper, std::ios::app) << "!";
    EXPECT_EQ(recheck_keeper({keeper, recorded}).error().kind, FailureKind::Changed);

    stdfs::remove(keeper);
    EXPECT_EQ(recheck_keeper({keeper, recorded}).error().reason, "keeper_unavailable");
    stdfs::create_symlink(source_, keeper);
    // The identity given is that of the link's target, so following the link would succeed; the
    // open must refuse it first, which gives this reason and not "changed_asset".
    EXPECT_EQ(recheck_keeper({keeper, identity_of(source_)}).error().reason, "keeper_unavailable");
    EXPECT_EQ(recheck_keeper({dir_ + "/a/../keeper.txt", recorded}).error().reason, "invalid_keeper_path");
}

}  // namespace
}  // namespace platform::trash
