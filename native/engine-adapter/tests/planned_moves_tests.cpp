/*
 * Checks planned moves to the Trash and back on real temporary folders, together with the parsing
 * of the identity records they depend on. The fixture builds a small tree and writes a plan entry
 * from what is on disk; a test then alters the entry or the tree, runs the move, and compares both
 * the error and the files left behind. The entry has to be made before the tree is altered, or it
 * would describe the altered tree and there would be nothing to refuse.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "engine_adapter/planned_moves.hpp"
#include "plan_records.hpp"
#include "platform/fs/testing.hpp"
#include "platform/trash/trash.hpp"
#include "test_support/files.hpp"
#include "test_support/racer.hpp"
#include "test_support/temp_dir.hpp"

namespace pc = platform::channel;
namespace stdfs = std::filesystem;
using ov_apple::OVAppleError;
using ov_apple::OVFolderFileIdentity;
using orvane_engine::fileIdentity;
using orvane_engine::plannedRename;
using orvane_engine::recheckKeeper;
using pc::Value;

namespace {

// Returns the general failure type, so that a table can hold these errors next to platform errors
// and compare them directly.
ov_apple::Failure unavailable(const char* reason) { return OVAppleError::unavailable(reason); }
const ov_apple::Failure kChanged = OVAppleError::changedAsset();

// A key written "-name" is removed; any other is set.
pc::Map with(pc::Map base, std::initializer_list<std::pair<std::string, Value>> changes) {
    // Works on its own copy, in the order given: "-size" erases "size", and {"size", 8} sets it.
    // The base record stays as it was for the next case.
    for (const auto& [key, value] : changes) {
        if (key.starts_with('-')) base.erase(std::string_view(key).substr(1));
        else base.set(key, value);
    }
    return base;
}
// The empty value only fills the pair; the leading "-" is what marks the key for removal.
std::pair<std::string, Value> drop(const char* key) { return {std::string("-") + key, Value()}; }

// Runs one table over both record forms. The rows that fail fix the exact reason, which names the
// key at fault and, where a key has an alias, the main key even if the alias held the bad value.
TEST(FileIdentity, ReadsBothFormsTheirAliasesAndNamesTheFirstKey) {
    // The form kept in plans: each time is one count of nanoseconds, written as text.
    const pc::Map stored{{"device", 7},         {"inode", 1}, {"mode", 33188},
                         {"links", 1},          {"size", 12},
                         {"modified_ns", "1700000000123456789"}, {"changed_ns", "1700000001000000002"}};
    // The same file as a scanner reports it, with seconds and nanoseconds apart: 1700000000 x
    // 1000000000 + 123456789 gives the stored 1700000000123456789. It has no mode or link count
    // and must still give the same identity, so neither of those takes part.
    const pc::Map scanned{{"device", 7},       {"inode", 1},      {"size", 12},         {"modified", 1700000000},
                          {"nanos", 123456789}, {"changed", 1700000001}, {"changeNanos", 2}, {"flags", 0}};
    const OVFolderFileIdentity expected{7, 1, 12, 1700000000123456789, 1700000001000000002};
    struct Case {
        std::string name;
        pc::Map record;
        ov_apple::Result<OVFolderFileIdentity> result;
    };
    // The numeric rows sit on the edges. 18446744073709549568 is 2^64 - 2048, the largest double
    // below 2^64, so it converts exactly. 9223372036854775807 is the largest signed 64-bit value,
    // and the text one above it is refused. 9223372037 seconds fit as a number, but times
    // 1000000000 they go past that same limit.
    const std::vector<Case> cases = {
        {"stored form", stored, expected},
        {"scanner form", scanned, expected},
        {"camel-case aliases", with(stored, {drop("modified_ns"), drop("changed_ns"), {"modifiedNs", "1700000000123456789"},
                                             {"changedNs", Value::int64(1700000001000000002)}}),
         expected},
        {"change_nanos alias", with(scanned, {drop("changeNanos"), {"change_nanos", 2}}), expected},
        {"the key wins over its alias", with(scanned, {{"change_nanos", 9}}), expected},
        {"a plus sign", with(stored, {{"modified_ns", "+1700000000123456789"}}), expected},
        {"a minus sign", with(stored, {{"modified_ns", "-5"}}), OVFolderFileIdentity{7, 1, 12, -5, expected.changeNanoseconds}},
        {"nanoseconds as a number", with(stored, {{"modified_ns", Value::int64(1700000000123456789)}}), expected},
        {"device past the signed range", with(stored, {{"device", 18446744073709549568.0}}),
         OVFolderFileIdentity{18446744073709549568ull, 1, 12, expected.modificationNanoseconds,
                              expected.changeNanoseconds}},
        {"no device", with(stored, {drop("device")}), std::unexpected(unavailable("missing_identity"))},
        {"inode as text", with(stored, {{"inode", "1"}}), std::unexpected(unavailable("missing_identity"))},
        {"empty text", with(stored, {{"modified_ns", ""}}),
         std::unexpected(unavailable("invalid_identity_modified_ns"))},
        {"trailing letters", with(stored, {{"modified_ns", "12a"}}),
         std::unexpected(unavailable("invalid_identity_modified_ns"))},
        {"a space", with(stored, {{"modified_ns", " 12"}}),
         std::unexpected(unavailable("invalid_identity_modified_ns"))},
        {"two signs", with(stored, {{"modified_ns", "+-12"}}),
         std::unexpected(unavailable("invalid_identity_modified_ns"))},
        {"a bare sign", with(stored, {{"modified_ns", "+"}}),
         std::unexpected(unavailable("invalid_identity_modified_ns"))},
        {"overflow", with(stored, {{"modified_ns", "9223372036854775808"}}),
         std::unexpected(unavailable("invalid_identity_modified_ns"))},
        {"largest value", with(stored, {{"modified_ns", "9223372036854775807"}}),
         OVFolderFileIdentity{7, 1, 12, std::numeric_limits<std::int64_t>::max(), expected.changeNanoseconds}},
        {"null under the alias names the key", with(stored, {drop("changed_ns"), {"changedNs", Value()}}),
         std::unexpected(unavailable("invalid_identity_changed_ns"))},
        {"a list", with(stored, {{"changed_ns", pc::List{}}}),
         std::unexpected(unavailable("invalid_identity_changed_ns"))},
        {"changed missing", with(scanned, {drop("changed")}), std::unexpected(unavailable("missing_identity_changed"))},
        {"nanos as text", with(scanned, {{"nanos", "1"}}), std::unexpected(unavailable("missing_identity_nanos"))},
        {"no change nanoseconds under either key names the first",
         with(scanned, {drop("changeNanos")}), std::unexpected(unavailable("missing_identity_changeNanos"))},
        {"size missing", with(stored, {drop("size")}), std::unexpected(unavailable("missing_identity_size"))},
        {"seconds beyond the nanosecond range", with(scanned, {{"modified", Value::int64(9223372037)}}),
         std::unexpected(unavailable("invalid_identity_timestamp"))},
        {"the modification time is read before the size",
         with(stored, {drop("size"), {"modified_ns", "x"}}),
         std::unexpected(unavailable("invalid_identity_modified_ns"))},
    };
    // Compares whole results, so a row fails on a wrong value, a wrong reason, or success where an
    // error was due.
    for (const auto& c : cases) EXPECT_EQ(fileIdentity(c.record), c.result) << c.name;
}

using orvane_engine::testing::identity_record;
using orvane_engine::testing::parent;
using orvane_engine::testing::read;

// <dir>/a/b/item.txt moving to <dir>/home/.Trash/item.txt, as the engine
// plans it: the file's parents from the root down and the Trash folder.
class PlanEntry : public ::testing::Test {
protected:
    std::optional<test_support::TempDir> dir_;  // a fresh one for each SetUp
    std::string parent_ = "/tmp";               // where it is made

    // Tests with a table call this again for each case, after TearDown, to get an untouched tree.
    // A change to parent_ takes effect only at the next call.
    void SetUp() override {
        dir_.emplace("tw-moves", parent_);
        dir = dir_->path();
        stdfs::create_directories(dir + "/a/b");
        stdfs::create_directories(dir + "/home/.Trash");
        source = dir + "/a/b/item.txt";
        destination = dir + "/home/.Trash/item.txt";
        std::ofstream(source) << "payload";
        // Holds the same content as the source, as the kept copy of a duplicate would.
        std::ofstream(dir + "/a/keeper.txt") << "payload";
    }
    void TearDown() override { dir_.reset(); }

    // Lists the folders above a path from the top down, leaving out "/" itself, which ends the
    // loop because it is its own parent. For /tmp/x/a/b/item.txt that is /tmp, /tmp/x, /tmp/x/a
    // and /tmp/x/a/b. The path's own last part is never included.
    pc::List parents_of(const std::string& path) const {
        pc::List list;
        for (auto p = stdfs::path(path).parent_path(); p != p.parent_path(); p = p.parent_path())
            list.insert(list.begin(), Value(parent(p.string())));
        return list;
    }
    // Reads every identity from disk when called, so the source and the Trash folder must exist by
    // then, and a later change to them makes the entry stale.
    pc::Map entry() const {
        return pc::Map{{"id", "e1"},
                       {"original", source},
                       {"trash", destination},
                       {"expected", pc::Map{{"identity", identity_record(source)}, {"allocated_bytes", 4096}}},
                       {"trash_snapshot", Value()},
                       {"parents", parents_of(source)},
                       {"trash_parent", parent(dir + "/home/.Trash")}};
    }
    pc::Map keeper(const std::string& path) const {
        return pc::Map{{"path", path}, {"identity", identity_record(path)}};
    }
    // Lists an empty member first and the source last, so the keeper has to be found by its exact
    // path and not by its position.
    pc::Map duplicate_proof(const std::string& keeper_path) const {
        return pc::Map{{"keeperPath", keeper_path},
                       {"members", pc::List{Value(pc::Map{}), Value(keeper(dir + "/a/keeper.txt")),
                                            Value(keeper(source))}}};
    }
    // A refused move must leave both halves true: the source is still whole, and nothing has
    // appeared at the destination.
    bool untouched() const { return read(source) == "payload" && !stdfs::exists(destination); }

    std::string dir, source, destination;
};

TEST_F(PlanEntry, MovesToTheTrashAndBackWithTheTrashSnapshot) {
    pc::Map e = entry();
    ASSERT_EQ(plannedRename(e, false), ov_apple::Result<>{});
    EXPECT_EQ(read(destination), "payload");
    EXPECT_FALSE(stdfs::exists(source));

    // Taken from the file now in the Trash, since a rename may update a file's change time and the
    // identity recorded before the move need not match any more.
    e.set("trash_snapshot", pc::Map{{"root", identity_record(destination)}});
    // A restore opens no keeper.
    e.set("duplicate_proof", pc::Map{{"keeperPath", "/nowhere"}, {"members", pc::List{}}});
    ASSERT_EQ(plannedRename(e, true), ov_apple::Result<>{});
    EXPECT_TRUE(untouched());
}

// Each row spoils one thing in an otherwise valid entry while the tree stays as it is, so the
// refusal can come only from the record.
TEST_F(PlanEntry, RefusalsLeaveBothPlacesAsTheyWere) {
    struct Case {
        std::string name;
        std::function<pc::Map(pc::Map)> change;
        ov_apple::Failure error;
    };
    // The reasons tell the kinds of fault apart: parts that are absent or of the wrong type, paths
    // that are not absolute and plain, and identities that do not match. The row for the
    // unrecorded parent lists the folders above b, which ends at a and so leaves out the folder
    // that holds the file.
    const std::vector<Case> cases = {
        {"no original", [](pc::Map e) { e.erase("original"); return e; },
         unavailable("missing_native_cleanup_identity")},
        {"snapshot without identity", [](pc::Map e) { e.set("expected", pc::Map{}); return e; },
         unavailable("missing_native_cleanup_identity")},
        {"parents not a list", [](pc::Map e) { e.set("parents", pc::Map{}); return e; },
         unavailable("missing_native_cleanup_identity")},
        {"no trash parent", [](pc::Map e) { e.erase("trash_parent"); return e; },
         unavailable("missing_native_cleanup_identity")},
        {"empty parent record",
         [](pc::Map e) { e.find("parents")->get_list()->push_back(pc::Map{}); return e; },
         unavailable("invalid_cleanup_parent")},
        {"relative path", [](pc::Map e) { e.set("original", "a/b/item.txt"); return e; },
         unavailable("invalid_cleanup_path")},
        {"dot-dot", [this](pc::Map e) { e.set("original", dir + "/a/../a/b/item.txt"); return e; },
         unavailable("invalid_cleanup_path")},
        {"immediate parent unrecorded",
         [this](pc::Map e) { e.set("parents", parents_of(dir + "/a/b")); return e; },
         unavailable("unrecorded_cleanup_parent")},
        {"a recorded parent of another inode",
         [this](pc::Map e) {
             // Spoils the record of a, which is not the file's immediate parent: recorded folders
             // higher up are compared as well.
             for (auto& p : *e.find("parents")->get_list())
                 if (*p.get_map()->find("path")->get_string() == dir + "/a")
                     p.get_map()->find("identity")->get_map()->set("inode", 1);
             return e;
         },
         kChanged},
        {"a recorded parent whose identity has no numbers",
         [this](pc::Map e) {
             // Adds a second record for a, after the valid one. An unreadable parent identity
             // counts as a changed asset, not as a parsing error.
             e.find("parents")->get_list()->push_back(pc::Map{{"path", dir + "/a"}, {"identity", pc::Map{}}});
             return e;
         },
         kChanged},
        {"source of another size",
         [](pc::Map e) {
             // The payload is 7 bytes long, so a recorded size of 8 cannot match.
             e.find("expected")->get_map()->find("identity")->get_map()->set("size", 8);
             return e;
         },
         kChanged},
        {"source identity unreadable",
         [](pc::Map e) {
             // For the source, unlike for a parent, the parsing error itself is passed on.
             e.find("expected")->get_map()->find("identity")->get_map()->erase("size");
             return e;
         },
         unavailable("missing_identity_size")},
        {"no member at the keeper path",
         [this](pc::Map e) { e.set("duplicate_proof", duplicate_proof(dir + "/a/other.txt")); return e; },
         unavailable("missing_exact_keeper_identity")},
        {"photo keeper without identity",
         [this](pc::Map e) {
             // Uses the camel-case spelling of the key, so this row also shows that a proof under
             // that name is read and not skipped.
             e.set("duplicateProof",
                   pc::Map{{"photoGroups", pc::List{Value(pc::Map{{"keepers", pc::List{Value(pc::Map{
                                                                              {"path", dir + "/a/keeper.txt"}})}}})}}});
             return e;
         },
         unavailable("missing_keeper_identity")},
        {"a photo keeper missing",
         [this](pc::Map e) {
             // The identity is complete and the folder exists; only the file name leads nowhere. A
             // missing folder gives a different reason, as the keeper test at the end shows.
             pc::Map gone = keeper(dir + "/a/keeper.txt");
             gone.set("path", dir + "/a/gone.txt");
             e.set("duplicate_proof",
                   pc::Map{{"photoGroups", pc::List{Value(pc::Map{{"keepers", pc::List{Value(gone)}}})}}});
             return e;
         },
         unavailable("keeper_unavailable")},
    };
    for (const auto& c : cases) {
        // entry() is built anew for each row. That works without rebuilding the tree only because
        // no earlier row moved anything, which the next line confirms.
        EXPECT_EQ(plannedRename(c.change(entry()), false), std::unexpected(c.error)) << c.name;
        EXPECT_TRUE(untouched()) << c.name;
    }
}

TEST_F(PlanEntry, DoubledSlashesWalkAsSingleOnes) {
    pc::Map e = entry();
    std::string doubled = source;
    // Turns <dir>/a/b/item.txt into <dir>//a/b/item.txt. The recorded parents keep single slashes
    // and must still be matched.
    doubled.insert(dir.size(), "/");
    e.set("original", doubled);
    ASSERT_EQ(plannedRename(e, false), ov_apple::Result<>{});
    EXPECT_EQ(read(destination), "payload");
}

// The move must fail with EEXIST, where a plain rename would silently replace the file already in
// the Trash.
TEST_F(PlanEntry, AnExistingDestinationIsNeverReplaced) {
    std::ofstream(destination) << "other";
    const auto moved = plannedRename(entry(), false);
    ASSERT_FALSE(moved);
    // The error has to be a platform error that carries the errno value, not one of the named
    // refusals used elsewhere; the fields are read only once that is certain.
    const auto* error = std::get_if<ov_apple::PlatformError>(&moved.error());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, orvane_engine::kPosixDomain);
    EXPECT_EQ(error->code, EEXIST);
    EXPECT_EQ(error->localized_description, platform::trash::kRenameFailed);
    EXPECT_EQ(read(source), "payload");
    EXPECT_EQ(read(destination), "other");
}

// The reverse of the table above: the entry is valid when made, and the tree is changed behind it.
TEST_F(PlanEntry, ReplacedFoldersAndSources) {
    struct Case {
        std::string name;
        std::function<void()> replace;
        ov_apple::Failure error;
    };
    const std::vector<Case> cases = {
        {"a parent swapped for a link to the same tree",
         [&] {
             // The link leads to the very same folders and file, so comparing what lies at its end
             // would find no difference. It is refused because a parent may not be a link at all.
             stdfs::rename(dir + "/a", dir + "/a.real");
             stdfs::create_directory_symlink(dir + "/a.real", dir + "/a");
         },
         unavailable("cleanup_parent_access_denied_or_replaced")},
        {"a recorded parent swapped for another folder",
         [&] {
             // Folder b moves along with its inode, and the file in it is the original, so the new
             // folder a is the only thing that does not match.
             stdfs::rename(dir + "/a", dir + "/a.real");
             stdfs::create_directories(dir + "/a");
             stdfs::rename(dir + "/a.real/b", dir + "/a/b");
         },
         kChanged},
        {"the source swapped for a link to itself",
         [&] {
             // The link's target is the recorded file itself. The refusal shows that the identity
             // is taken from the link and not from what it points to.
             stdfs::rename(source, dir + "/a/b/real.txt");
             stdfs::create_symlink(dir + "/a/b/real.txt", source);
         },
         kChanged},
        {"the source swapped for a copy", [&] {
             // The content and size are equal, but the original still exists under another name,
             // so the copy must have a different inode.
             stdfs::rename(source, dir + "/a/b/real.txt");
             std::ofstream(source) << "payload";
         },
         kChanged},
    };
    for (const auto& c : cases) {
        // The previous row left its tree rearranged, so every row starts from a new one.
        TearDown();
        SetUp();
        // Recorded before the swap; made after it, the entry would describe the replacement.
        const pc::Map e = entry();
        c.replace();
        EXPECT_EQ(plannedRename(e, false), std::unexpected(c.error)) << c.name;
        EXPECT_FALSE(stdfs::exists(destination)) << c.name;
    }
}

// A plan that recorded a Trash folder of another user, mode 0777, moves
// nothing into it; the refusal is the native Trash move's.
TEST_F(PlanEntry, AnotherUsersTrashFolderIsRefused) {
    const std::string trash = dir + "/home/.Trash";
    struct stat st {};
    ASSERT_EQ(::lstat(trash.c_str(), &st), 0);
    ASSERT_EQ(::chmod(trash.c_str(), 0777), 0);
    // Only reports another owner for this one inode, so the test needs no root rights and every
    // other path keeps its real status. It stays in force until the end of the test.
    platform::fs::testing::ScopedStatusProvider theirs([ino = st.st_ino](platform::fs::testing::StatusCall,
                                                                          platform::fs::Status& s) {
        if (s.inode == ino) s.owner = ::geteuid() + 1;
    });
    const ov_apple::Failure refused =
        ov_apple::PlatformError{std::string(orvane_engine::kPosixDomain), EPERM, "Trash did not return a recovery location"};
    EXPECT_EQ(plannedRename(entry(), false), std::unexpected(refused));
    EXPECT_TRUE(untouched());
}

// The Trash folder is exchanged, over and over, with a folder of another
// user while each plan entry is recorded and while it moves: each item goes
// into the user's Trash or stays. Both folders are watched through
// descriptors, whatever their names now.
TEST_F(PlanEntry, ATrashMoveNeverGoesIntoAnotherUsersFolder) {
    // Only root may give a folder away, so for other users the test is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    constexpr int kMoves = 3000;
    TearDown();
    // Has to be set between TearDown and SetUp, because SetUp is what creates the new folder
    // there.
    parent_ = test_support::memory_tmp();
    SetUp();
    const std::string trash = dir + "/home/.Trash", theirs = dir + "/home/theirs";
    stdfs::create_directories(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Opened before the swapping starts, while each name still leads to its own folder; from then
    // on the names prove nothing.
    const test_support::HeldFolder mine(trash), other(theirs);
    int trashed = 0;
    test_support::NameSwapper swapper(trash, theirs);
    for (int round = 0; round < kMoves; ++round) {
        // Needed in every round: a successful move has taken the file away. After a refusal this
        // rewrites the same content.
        std::ofstream(source) << "payload";
        const auto moved = plannedRename(entry(), false);
        // Checked whatever the move returned, since a file in the wrong folder is a failure even
        // when an error was reported.
        ASSERT_TRUE(stdfs::is_empty(other.path())) << "round " << round;
        if (moved) {
            ASSERT_EQ(read(mine.path() + "/item.txt"), "payload") << "round " << round;
            ASSERT_FALSE(stdfs::exists(source)) << "round " << round;
            // Removed through the descriptor, because the path may lead to the other folder at
            // this moment. Left in place, the file would block the next round's move as an
            // existing destination.
            ASSERT_EQ(::unlinkat(mine.fd(), "item.txt", 0), 0);
            ++trashed;
        } else {
            ASSERT_EQ(read(source), "payload") << "round " << round;
        }
    }
    // If every move were refused, the checks above would all hold without showing anything.
    EXPECT_GT(trashed, 0) << "some rounds must get through";
}

// The same swap of a as in the earlier table, but with a left out of the recorded parents, and
// this time the move goes through. Only recorded folders are held to their identity; b is recorded
// and still has its own inode.
TEST_F(PlanEntry, AnUnrecordedIntermediateFolderMayBeReplaced) {
    pc::Map e = entry();
    pc::List parents;
    for (const auto& p : *e.find("parents")->get_list())
        if (*p.get_map()->find("path")->get_string() != dir + "/a") parents.push_back(p);
    e.set("parents", parents);
    stdfs::rename(dir + "/a", dir + "/a.real");
    stdfs::create_directories(dir + "/a");
    stdfs::rename(dir + "/a.real/b", dir + "/a/b");
    EXPECT_EQ(plannedRename(e, false), ov_apple::Result<>{});
    EXPECT_EQ(read(destination), "payload");
}

// The source itself is valid in every row, so whether the move happens depends on the kept copy
// alone.
TEST_F(PlanEntry, KeepersAreProvenBeforeTheMove) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> change;
        ov_apple::Result<> result;
    };
    // Growing the file changes its size. The replacement has the same content and size, and only
    // its inode or times can tell it apart. A link is refused when it is opened, hence the other
    // reason. The last row leaves the file alone and changes what its status reports.
    const std::vector<Case> cases = {
        {"unchanged", [](const std::string&) {}, {}},
        {"grown by a byte", [](const std::string& kept) { std::ofstream(kept, std::ios::app) << "!"; },
         std::unexpected(kChanged)},
        {"replaced by another file",
         [](const std::string& kept) {
             // Removed before it is written again: opening the existing file would truncate it and
             // keep its inode.
             stdfs::remove(kept);
             std::ofstream(kept) << "payload";
         },
         std::unexpected(kChanged)},
        {"replaced by a link",
         [](const std::string& kept) {
             stdfs::rename(kept, kept + ".real");
             stdfs::create_symlink(kept + ".real", kept);
         },
         std::unexpected(unavailable("keeper_unavailable"))},
        {"dataless", [](const std::string&) {}, std::unexpected(kChanged)},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        const std::string kept = dir + "/a/keeper.txt";
        pc::Map e = entry();
        pc::Map proof = duplicate_proof(kept);
        // Names the keeper a second time as a photo keeper, so both kinds of proof are present and
        // have to pass together.
        proof.set("photoGroups", pc::List{Value(pc::Map{{"keepers", pc::List{Value(keeper(kept))}}})});
        e.set("duplicate_proof", proof);
        struct stat st {};
        // The inode is noted before the change, while the path still leads to the original file.
        ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
        c.change(kept);
        // Optional, so that the altered status exists only in the row that asks for it and ends
        // with that row.
        std::optional<platform::fs::testing::ScopedStatusProvider> hook;
        if (c.name == "dataless")
            hook.emplace([ino = st.st_ino](platform::fs::testing::StatusCall, platform::fs::Status& s) {
                if (s.inode == ino) s.flags |= platform::trash::kDatalessFlag;
            });
        EXPECT_EQ(plannedRename(e, false), c.result) << c.name;
        // The file is in the Trash exactly when the result is a success, so a keeper that fails
        // its proof stops the move before it happens.
        EXPECT_EQ(stdfs::exists(destination), c.result.has_value()) << c.name;
    }
}

TEST(RecheckKeeper, RefusesRecordsThatNameNoFile) {
    // Complete and readable, so the refusals of the rows that carry it come from the path.
    const pc::Map identity{{"device", 1}, {"inode", 1}, {"size", 0}, {"modified_ns", "0"}, {"changed_ns", "0"}};
    struct Case {
        pc::Map keeper;
        ov_apple::Failure error;
    };
    // A relative path is treated like a missing one. "/" names no file, and ".." is refused before
    // the disk matters. In the last row the folder cannot be found, and the reason blames the
    // parent and not the keeper.
    const std::vector<Case> cases = {
        {pc::Map{{"identity", identity}}, unavailable("missing_keeper_identity")},
        {pc::Map{{"path", "tmp/x"}, {"identity", identity}}, unavailable("missing_keeper_identity")},
        {pc::Map{{"path", "/tmp/x"}}, unavailable("missing_keeper_identity")},
        {pc::Map{{"path", "/"}, {"identity", identity}}, unavailable("invalid_keeper_path")},
        {pc::Map{{"path", "/tmp/../x"}, {"identity", identity}}, unavailable("invalid_keeper_path")},
        {pc::Map{{"path", "/nonexistent-folder/x"}, {"identity", identity}}, unavailable("keeper_parent_changed")},
    };
    for (const auto& c : cases) EXPECT_EQ(recheckKeeper(c.keeper), std::unexpected(c.error));
}

}  // namespace
