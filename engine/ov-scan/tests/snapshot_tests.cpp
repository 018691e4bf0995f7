/*
 * Checks snapshots against fingerprints the tests rebuild themselves: BLAKE3 over the identity
 * text of a file, or over a folder's own text followed by its sorted entries. The first two tests
 * feed in made-up identities. The fixture tests take snapshots of a small real tree, change one
 * thing at a time and compare with the state before. The rest pin down which roots are refused, by
 * exact error text, and that cancelling in mid-walk gives an error in place of a snapshot.
 */
#include <ov_scan/snapshot.hpp>

#include <platform/fs/testing.hpp>

#include <ov_base/hex.hpp>

#include <blake3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <sys/time.h>

#include "scan_support.hpp"

namespace ov_scan {
namespace {

using test::make_dir;
using test::TempDir;
using test::write_file;

std::string blake3_hex(const std::string& text) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, text.data(), text.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
    return ov_base::to_hex(out);
}

TEST(Fingerprint, IdentityTextIsTheRecordWriters) {
    // The second identity holds the largest unsigned 64-bit value, a negative number and
    // 999999999, so both writers are compared at the edges of number formatting.
    const FileIdentity ids[] = {
        {},
        {18446744073709551615ull, 42, 0100644, 1, 7, -5, 999999999, 1700000000, 1, 0x40000000u},
    };
    for (const auto& id : ids) {
        std::string text;
        append_identity_json(text, id);
        EXPECT_EQ(text, identity_json(id));
        // The 4096 passed beside the identity is not hashed: the fingerprint must equal the hash
        // of the identity text alone.
        EXPECT_EQ(file_snapshot(id, 4096)->fingerprint, blake3_hex(text));
    }
}

TEST(Fingerprint, FolderHashesItsZeroedOwnTextThenSortedFramedEntries) {
    FileIdentity folder{1, 2, 040755, 3, 4096, 10, 11, 12, 13, 0};
    FileIdentity a{1, 3, 0100644, 1, 5, 20, 21, 22, 23, 0};
    FileIdentity b{1, 4, 0100644, 1, 6, 30, 31, 32, 33, 0};
    // Deliberately out of order, because folder_snapshot sorts the caller's vector in place and
    // the checks below read it back. Names compare as bytes: B is 66 and a is 97, and a comes
    // before the longer a.txt.
    std::vector<SnapshotEntry> entries = {
        {"a.txt", a, *file_snapshot(a, 4096)}, {"B", b, *file_snapshot(b, 8192)}, {"a", a, *file_snapshot(a, 1)}};
    auto snap = folder_snapshot(folder, entries);
    ASSERT_TRUE(snap);
    // Children named B, a and a.txt are hashed in that order.
    ASSERT_EQ(entries[0].name, "B");
    ASSERT_EQ(entries[1].name, "a");
    ASSERT_EQ(entries[2].name, "a.txt");

    blake3_hasher h;
    blake3_hasher_init(&h);
    // Only the folder's own change time is blanked before hashing. The entries below keep theirs
    // in the identity text.
    FileIdentity zeroed = folder;
    zeroed.changed = 0;
    zeroed.change_nanos = 0;
    const std::string own = identity_json(zeroed);
    blake3_hasher_update(&h, own.data(), own.size());
    const std::pair<std::string, std::string> names[] = {
        {"B", "[66]"}, {"a", "[97]"}, {"a.txt", "[97,46,116,120,116]"}};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string text = "[" + names[i].second + "," + identity_json(entries[i].identity) + ",\"" +
                                 entries[i].snapshot.fingerprint + "\"]";
        std::uint8_t len[8];
        // The length goes in as eight bytes, lowest first: 300 would be 44, 1 and six zeros.
        // Framing each entry this way keeps the end of one from being read as the start of the
        // next.
        for (int k = 0; k < 8; ++k) len[k] = static_cast<std::uint8_t>(text.size() >> (8 * k));
        blake3_hasher_update(&h, len, 8);
        blake3_hasher_update(&h, text.data(), text.size());
    }
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
    EXPECT_EQ(snap->fingerprint, ov_base::to_hex(out));
    // The folder adds nothing to the bytes, 12289 here, but counts as one item itself, so three
    // files give a count of 4.
    EXPECT_EQ(snap->bytes, 4096u + 8192u + 1u);
    EXPECT_EQ(snap->count, 4u);
    EXPECT_EQ(snap->root, folder);

    // Sums stop at the top instead of wrapping.
    std::vector<SnapshotEntry> huge = {{"x", a, TreeSnapshot{a, "", UINT64_MAX, UINT64_MAX}},
                                       {"y", b, *file_snapshot(b, 2)}};
    // The entry x already holds the maximum in both sums. Adding the 2 bytes of y with wrapping
    // arithmetic would give 1.
    auto top = folder_snapshot(folder, huge);
    EXPECT_EQ(top->bytes, UINT64_MAX);
    EXPECT_EQ(top->count, UINT64_MAX);
}

class Snapshots : public ::testing::Test {
protected:
    // Two folders and two files, which is where the count of 4 for the whole tree comes from.
    void SetUp() override {
        make_dir(dir_ / "tree");
        make_dir(dir_ / "tree/sub");
        write_file(dir_ / "tree/file", "hello");
        write_file(dir_ / "tree/sub/inner", "world");
    }
    std::string tree() const { return dir_ / "tree"; }
    TempDir dir_;
};

TEST_F(Snapshots, EmptyFolderAndSingleFile) {
    make_dir(dir_ / "empty");
    auto empty = snapshot_path(dir_ / "empty", Cancellation{});
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->count, 1u);
    EXPECT_EQ(empty->bytes, 0u);
    // With no entries to add, a folder's fingerprint is just the hash of its own text with the
    // change time blanked. The file below is hashed with its change time left in.
    FileIdentity zeroed = empty->root;
    zeroed.changed = 0;
    zeroed.change_nanos = 0;
    EXPECT_EQ(empty->fingerprint, blake3_hex(identity_json(zeroed)));

    auto file = snapshot_path(dir_ / "tree/file", Cancellation{});
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->count, 1u);
    EXPECT_EQ(file->fingerprint, blake3_hex(identity_json(file->root)));
    struct stat st {};
    ::lstat((dir_ / "tree/file").c_str(), &st);
    // Bytes means space allocated on disk, in units of 512, not length: if the five bytes of
    // "hello" occupy 8 blocks, the result is 4096.
    EXPECT_EQ(file->bytes, static_cast<std::uint64_t>(st.st_blocks) * 512);
}

TEST_F(Snapshots, StableUnderRerunsAndMovedByAnyIdentityBelow) {
    auto base = snapshot_path(tree(), Cancellation{});
    ASSERT_TRUE(base) << base.error().text();
    EXPECT_EQ(base->count, 4u);
    EXPECT_EQ(snapshot_path(tree(), Cancellation{}).value(), *base);
    // The same tree walked by the scan gives the same snapshot for it.
    auto walked = test::walk_collect(test::request_for({tree()}), 4);
    // The walk reports its root with a trailing slash, so that is the path to look for. The flag
    // stays false if no such event came at all.
    bool seen = false;
    for (const auto& s : test::only<EventData::Snapshot>(walked.events))
        if (s.path == tree() + "/") seen = (s.snapshot == *base);
    EXPECT_TRUE(seen);

    const struct {
        const char* what;
        std::function<void(const std::string&)> change;
    } changes[] = {
        {"content size", [](const std::string& t) { write_file(t + "/sub/inner", "world!"); }},
        {"mode", [](const std::string& t) { ::chmod((t + "/sub/inner").c_str(), 0640); }},
        {"modification time",
         [](const std::string& t) {
             // UTIME_OMIT leaves the access time as it is, so the call sets only the modification
             // time.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
             ::utimensat(AT_FDCWD, (t + "/sub/inner").c_str(), times, 0);
         }},
        {"name", [](const std::string& t) { ::rename((t + "/sub/inner").c_str(), (t + "/sub/renamed").c_str()); }},
        {"inode",
         [](const std::string& t) {
             write_file(t + "/sub/copy", "world");
             ::rename((t + "/sub/copy").c_str(), (t + "/sub/inner").c_str());
         }},
        {"new entry", [](const std::string& t) { make_dir(t + "/sub/new"); }},
        // Only the folder's status-change time: its own fingerprint ignores
        // it, the one above does not.
        {"sub status change", [](const std::string& t) { ::chown((t + "/sub").c_str(), ::getuid(), ::getgid()); }},
    };
    // The changes pile up on one tree, so each result is compared with the one just before it, not
    // with the base.
    auto previous = *base;
    for (const auto& c : changes) {
        auto sub_before = snapshot_path(tree() + "/sub", Cancellation{});
        c.change(tree());
        auto now = snapshot_path(tree(), Cancellation{});
        ASSERT_TRUE(now) << c.what << ": " << now.error().text();
        EXPECT_NE(now->fingerprint, previous.fingerprint) << c.what;
        if (std::string(c.what) == "sub status change") {
            auto sub_after = snapshot_path(tree() + "/sub", Cancellation{});
            // The folder's own hash blanks its change time, so it stays equal, while its recorded
            // root identity differs. The parent hashes that full identity as an entry, which is
            // why the outer fingerprint moved.
            EXPECT_EQ(sub_after->fingerprint, sub_before->fingerprint);
            EXPECT_NE(sub_after->root, sub_before->root);
        }
        previous = *now;
    }
}

TEST_F(Snapshots, RefusedRoots) {
    // Linking raises the link count of tree/file as well, so the folder holding it is refused
    // although the new name lies outside it.
    ASSERT_EQ(::link((dir_ / "tree/file").c_str(), (dir_ / "hardlink").c_str()), 0);
    ::symlink("tree", (dir_ / "link").c_str());
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
    make_dir(dir_ / "withlink");
    ::symlink("x", (dir_ / "withlink/l").c_str());
    make_dir(dir_ / "project");
    make_dir(dir_ / "project/.git");
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {dir_ / "hardlink", "Unsafe snapshot root"},
        {dir_ / "link", "Unsafe snapshot root"},
        {dir_ / "fifo", "Non-regular snapshot root"},
        {dir_ / "withlink", "Incomplete or changed snapshot"},
        {dir_ / "project/.git", "Protected snapshot root"},
        // The folder holds a hard link too.
        {tree(), "Incomplete or changed snapshot"},
        {dir_ / "missing", "No such file or directory (os error 2)"},
        {dir_ / "tree/../tree", "Path must not contain traversal components"},
    };
    for (const auto& c : cases) {
        auto r = snapshot_path(c.path, Cancellation{});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().text(), c.text) << c.path;
    }
}

TEST_F(Snapshots, ProtectionFollowsThePolicyGiven) {
    make_dir(dir_ / "home");
    make_dir(dir_ / "home/history");
    write_file(dir_ / "home/history/session.json", "{}");
    // Passes under the default policy first, which shows that the refusal below comes from the
    // extra arguments and not from the folder's contents.
    EXPECT_TRUE(snapshot_path(dir_ / "home/history", Cancellation{}));
    auto guarded =
        snapshot_path_with_policy(dir_ / "home/history", Cancellation{}, dir_ / "home", dir_ / "home/history", {});
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().text(), "Protected snapshot root");
    EXPECT_EQ(guarded.error().kind(), ErrorKind::PermissionDenied);
}

TEST_F(Snapshots, RecoveryPathsMustNameAnItemInsideATrash) {
    make_dir(dir_ / ".Trash");
    make_dir(dir_ / ".Trash/item");
    write_file(dir_ / ".Trash/item/kept", "x");
    // Inside the Trash everything is protected; as recovery contents it is not.
    EXPECT_FALSE(snapshot_path(dir_ / ".Trash/item", Cancellation{}));
    auto item = snapshot_recovery_path(dir_ / ".Trash/item", Cancellation{});
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->count, 2u);

    // The /Volumes and /Users paths need not exist: the expected text is not a system error, so
    // they are judged by their form.
    const struct {
        std::string path;
        std::string text;
    } cases[] = {
        {dir_ / ".Trash", "Exact recorded Trash item required"},
        {"/Volumes/V/.Trashes/501", "Exact recorded Trash item required"},
        {"/Users/u/Documents/x", "Exact recorded Trash item required"},
        {dir_ / ".Trash/../.Trash/item", "Path must not contain traversal components"},
    };
    for (const auto& c : cases) {
        auto r = snapshot_recovery_path(c.path, Cancellation{});
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().text(), c.text) << c.path;
    }
}

TEST_F(Snapshots, CancellationGivesCancelledNeverAPartialSnapshot) {
    for (int i = 0; i < 50; ++i) write_file(dir_ / ("tree/sub/f" + std::to_string(i)), "x");
    Cancellation cancellation;
    std::atomic<int> reads{0};
    platform::fs::testing::ScopedStatusProvider provider([&](platform::fs::testing::StatusCall, platform::fs::Status&) {
        // The tree now has 54 items, so the twentieth status read falls well inside the walk.
        // Testing for equality cancels once.
        if (++reads == 20) cancellation.cancel();
    });
    auto r = snapshot_path(tree(), cancellation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cancelled");
    EXPECT_EQ(r.error().kind(), ErrorKind::Interrupted);
}

}  // namespace
}  // namespace ov_scan
