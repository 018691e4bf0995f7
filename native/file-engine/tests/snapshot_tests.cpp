#include <ov_native/engine.hpp>
#include <ov_native/snapshot.hpp>
#include <platform/fs/testing.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <openssl/evp.h>
#include <ov_base/hex.hpp>

#include "files.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using ov_native::testing::allocated;
using test_support::TempDir;
using ov_native::testing::write_file;
namespace stdfs = std::filesystem;
namespace pfs = platform::fs;

// Hashes the text in one call; SHA-256 fills exactly the 32 bytes of the array, so the returned
// length is not needed.
std::string sha256_hex(const std::string& text) {
    std::array<unsigned char, 32> digest{};
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return ov_base::to_hex(digest);
}

// Builds the text one entry adds to the fingerprint. The path is relative to the root: empty for
// the root itself, /a.txt for a file in it. The root's status-change time is written as 0 because
// renaming a folder can change it, and a renamed tree has to keep its fingerprint.
std::string line(const std::string& relative, const OVIdentity& id, bool root = false) {
    return relative + ":OVIdentity(device: " + std::to_string(id.device) + ", inode: " + std::to_string(id.inode) +
           ", mode: " + std::to_string(id.mode) + ", links: " + std::to_string(id.links) +
           ", size: " + std::to_string(id.size) + ", modified: " + std::to_string(id.modified) +
           ", nanos: " + std::to_string(id.nanos) + ", changed: " + std::to_string(root ? 0 : id.changed) +
           ", changeNanos: " + std::to_string(root ? 0 : id.change_nanos) + ")";
}

struct Fixture {
    TempDir dir;
    OVMacEngine engine{dir / "home"};
    // Takes a snapshot with an empty job and no counting, so cancellation and progress play no
    // part unless a test calls the engine itself. The trees lie beside the engine's home folder,
    // not in it.
    Result<OVSnapshot> take(const std::string& relative, bool allow_trash = false) {
        return engine.snapshot(dir / relative, "", false, allow_trash);
    }
};

TEST(Snapshot, TheEntryLineIsExactlyTheDocumentedText) {
    Fixture f;
    write_file(f.dir / "tree/a.txt", "hello world\n");
    const auto real_root = OVIdentity::read(f.dir / "tree").value();
    const auto real_file = OVIdentity::read(f.dir / "tree/a.txt").value();
    // Give both entries the documented figures; the walk must write them as is.
    pfs::testing::ScopedStatusProvider fake([&](pfs::testing::StatusCall, pfs::Status& s) {
        if (s.inode == real_file.inode) {
            s = pfs::Status{1, 42, 33188, 1, 12, 100, 5, 101, 7, 8, 0};
        } else if (s.inode == real_root.inode) {
            // Octal 040755 is the 16877 in the expected text, as 33188 is octal 0100644.
            s = pfs::Status{1, 7, 040755, 2, 4096, 50, 6, 51, 8, 8, 0};
        }
    });
    const auto snapshot = f.take("tree");
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().description();
    const std::string expected =
        ":OVIdentity(device: 1, inode: 7, mode: 16877, links: 2, size: 4096, modified: 50, nanos: 6, changed: 0, "
        "changeNanos: 0)"
        "/a.txt:OVIdentity(device: 1, inode: 42, mode: 33188, links: 1, size: 12, modified: 100, nanos: 5, "
        "changed: 101, changeNanos: 7)";
    EXPECT_EQ(snapshot->fingerprint, sha256_hex(expected));
    EXPECT_EQ(snapshot->count, 2);
    // Both entries report 8 blocks of 512 bytes, yet the sum is 4096 and not 8192: a folder's own
    // blocks are not counted.
    EXPECT_EQ(snapshot->bytes, 8 * 512);
    // The root keeps its whole identity, status-change time included.
    EXPECT_EQ(snapshot->root, (OVIdentity{1, 7, 040755, 2, 4096, 50, 6, 51, 8}));
}

// Covers three edges of counting. A lone file is its own root, so its line has an empty path and a
// zero change time; an empty folder counts as one entry of no bytes; a file with two names counts
// twice as an entry but once in bytes.
TEST(Snapshot, SingleFileEmptyFolderAndHardLinks) {
    Fixture f;
    write_file(f.dir / "file", std::string(5000, 'x'));
    stdfs::create_directory(f.dir / "empty");
    write_file(f.dir / "links/one", std::string(9000, 'y'));
    stdfs::create_hard_link(f.dir / "links/one", f.dir / "links/two");

    const auto file = f.take("file");
    ASSERT_TRUE(file.has_value());
    const auto file_identity = OVIdentity::read(f.dir / "file").value();
    EXPECT_EQ(file->count, 1);
    EXPECT_EQ(file->bytes, allocated(f.dir / "file"));
    // Guards the line above, which would also hold if both sides were 0.
    EXPECT_GT(file->bytes, 0);
    EXPECT_EQ(file->root, file_identity);
    EXPECT_EQ(file->fingerprint, sha256_hex(line("", file_identity, true)));

    const auto empty = f.take("empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->count, 1);
    EXPECT_EQ(empty->bytes, 0);

    const auto links = f.take("links");
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->count, 3);
    EXPECT_EQ(links->bytes, allocated(f.dir / "links/one"));
    const auto one = OVIdentity::read(f.dir / "links/one").value();
    EXPECT_EQ(one.links, 2u);
    // Both names get their own line with the same identity, so the fingerprint shows a hard link
    // although the bytes are counted once.
    EXPECT_EQ(links->fingerprint, sha256_hex(line("", OVIdentity::read(f.dir / "links").value(), true) +
                                             line("/one", one) + line("/two", one)));
}

// Writes each batch of directory records back in reverse order.
pfs::Result<std::size_t> reversed_records(int fd, std::span<std::byte> buffer) {
    // The kernel fills a separate batch of the same size, so the reversed records are sure to fit
    // in the caller's buffer. At the end of the folder it returns 0, both loops do nothing and 0
    // is passed on.
    std::vector<std::byte> batch(buffer.size());
    const long n = ::syscall(SYS_getdents64, fd, batch.data(), batch.size());
    if (n < 0) return std::unexpected(pfs::Errno{errno});
    std::vector<std::pair<std::size_t, std::uint16_t>> records;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(n);) {
        std::uint16_t length = 0;
        // A getdents64 record has its 16-bit length at byte 16, after the 8-byte inode and the
        // 8-byte offset. It is copied out because the byte buffer promises no alignment for that
        // type.
        std::memcpy(&length, batch.data() + offset + 16, sizeof length);
        records.emplace_back(offset, length);
        offset += length;
    }
    std::size_t out = 0;
    // Records differ in length, so each is copied whole to a running position. Lengths of 24, 32
    // and 24 start at 0, 24 and 56 and are copied from 56, 24 and 0, again 80 bytes in all.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        std::memcpy(buffer.data() + out, batch.data() + it->first, it->second);
        out += it->second;
    }
    return out;
}

TEST(Snapshot, RenamingTheRootKeepsTheFingerprintTouchingAnEntryChangesIt) {
    Fixture f;
    for (const char* name : {"a", "B", "c/d", "c/e", ".hidden", "Thing.plugin/Contents/x", "caf\xc3\xa9", "\xff"})
        write_file(f.dir / ("tree/" + std::string(name)), name);
    const auto before = f.take("tree");
    ASSERT_TRUE(before.has_value()) << before.error().description();
    // The root, eight files and the three folders c, Thing.plugin and Contents make 12. The plugin
    // folder is walked like others, and so are hidden names and names that are not UTF-8.
    EXPECT_EQ(before->count, 12);

    {
        // Folders may be listed in any order, so the same tree is read backwards to show that the
        // entries are sorted before hashing. The inner scope puts the normal reader back before
        // the later snapshots.
        pfs::testing::ScopedRecordReader shuffled(reversed_records);
        const auto listed_backwards = f.take("tree");
        ASSERT_TRUE(listed_backwards.has_value());
        EXPECT_EQ(listed_backwards->fingerprint, before->fingerprint);
    }

    stdfs::rename(f.dir / "tree", f.dir / "renamed");
    const auto renamed = f.take("renamed");
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(renamed->fingerprint, before->fingerprint);
    EXPECT_EQ(renamed->bytes, before->bytes);
    EXPECT_EQ(renamed->count, before->count);

    // Reading a file changes nothing; a new modification time does.
    std::ifstream(f.dir / "renamed/c/d").get();
    EXPECT_EQ(f.take("renamed")->fingerprint, before->fingerprint);
    // The access time is left alone and only the modification time is set, to 12345 s and 6 ns.
    // The read above can move the access time at most, which is not part of an identity.
    const timespec times[2] = {{0, UTIME_OMIT}, {12345, 6}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir / "renamed/c/d").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_NE(f.take("renamed")->fingerprint, before->fingerprint);
}

// Each root holds one kind of entry, so each message has a single cause. Allowing the Trash also
// admits the application bundle in build but not the .git folder. A link inside the tree and a
// link given as the root are refused with different messages.
TEST(Snapshot, RefusesWhatItCannotVouchFor) {
    Fixture f;
    write_file(f.dir / "link/file", "x");
    stdfs::create_symlink("file", f.dir / "link/inner");
    write_file(f.dir / "fifo/file", "x");
    ASSERT_EQ(::mkfifo((f.dir / "fifo/pipe").c_str(), 0600), 0);
    write_file(f.dir / "git/.git/HEAD", "x");
    write_file(f.dir / "trash/.Trash/old", "x");
    write_file(f.dir / "build/Tool.app/Contents/x", "x");
    write_file(f.dir / "file", "x");
    stdfs::create_symlink(f.dir / "file", f.dir / "root-link");

    const struct {
        const char* root;
        bool allow_trash;
        OVInspectionKind kind;
        std::string message;  // empty: accepted
    } cases[] = {
        {"link", false, OVInspectionKind::unsupported,
         "Contains a symbolic link or another mounted volume; review manually"},
        {"fifo", false, OVInspectionKind::unsupported, "Contains a special file; review manually"},
        {"git", true, OVInspectionKind::protected_, "Contains protected files; review manually"},
        {"trash", false, OVInspectionKind::protected_, "Contains protected files; review manually"},
        {"trash", true, OVInspectionKind::failed, ""},
        {"build", false, OVInspectionKind::protected_, "Contains protected files; review manually"},
        {"build", true, OVInspectionKind::failed, ""},
        {"root-link", false, OVInspectionKind::unsupported, "Unsupported filesystem object"},
        {"missing", false, OVInspectionKind::failed, "Cannot inspect missing: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.root) + (c.allow_trash ? " allowing the Trash" : ""));
        const auto snapshot = f.take(c.root, c.allow_trash);
        // An empty message marks an accepted tree; the kind in that row is a filler and is not
        // compared.
        if (c.message.empty()) {
            EXPECT_TRUE(snapshot.has_value()) << snapshot.error().description();
            continue;
        }
        ASSERT_FALSE(snapshot.has_value());
        EXPECT_EQ(snapshot.error().description(), c.message);
        EXPECT_EQ(inspection_kind(snapshot.error()), c.kind);
    }
}

TEST(Snapshot, RefusesAMountPointInside) {
    Fixture f;
    stdfs::create_directories(f.dir / "tree/mnt");
    // Mounting needs rights that an ordinary user or a container may lack, so the test is skipped
    // there instead of failing.
    if (::mount("tarnwell-test", (f.dir / "tree/mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const auto snapshot = f.take("tree");
    ::umount2((f.dir / "tree/mnt").c_str(), MNT_DETACH);
    // Checked only after the unmount, since a failed assertion leaves the test at once and would
    // leave the mount behind in the temporary folder.
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_EQ(snapshot.error().description(), "Contains a symbolic link or another mounted volume; review manually");
}

// The tree has five files and its root, six entries. Each is counted and checked for cancellation
// once, so processed goes from 10 to 16 and the memory counter from 0 to 6.
TEST(Snapshot, CountsProgressAndStopsForACancelledJob) {
    Fixture f;
    for (int i = 0; i < 5; ++i) write_file(f.dir / ("tree/" + std::to_string(i)), "x");
    std::vector<nlohmann::json> events;
    f.engine.settings.emitter = [&](const nlohmann::json& e) { events.push_back(e); };
    f.engine.progress_state.processed = 10;
    const auto counted = f.engine.snapshot(f.dir / "tree", "job", true, false);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(f.engine.progress_state.processed, 16);
    ASSERT_FALSE(events.empty());  // the first offer always goes out
    EXPECT_EQ(events[0]["type"], "progress");
    EXPECT_EQ(events[0]["label"], "tree");
    EXPECT_EQ(f.engine.progress_state.memory_checks, 6);

    // Without a job nothing is checked or counted.
    const auto quiet = f.engine.snapshot(f.dir / "tree", "", false, false);
    ASSERT_TRUE(quiet.has_value());
    // Counting and checking must not affect the result, so the same tree gives the same
    // fingerprint with and without a job.
    EXPECT_EQ(quiet->fingerprint, counted->fingerprint);
    EXPECT_EQ(f.engine.progress_state.memory_checks, 6);
    EXPECT_EQ(f.engine.progress_state.processed, 16);

    f.engine.cancel("job");
    const auto cancelled = f.engine.snapshot(f.dir / "tree", "job", true, false);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().description(), "Cancelled");
}

// Sorting goes by the bytes of the NFC form, with the raw bytes deciding between names that are
// equal there. Without the second step, two spellings of one name could come out in listing order
// and the fingerprint would depend on it.
TEST(SortEntriesForSnapshot, NfcBytesThenRawBytes) {
    const std::string composed = "/r/caf\xc3\xa9";     // é as one code point
    const std::string decomposed = "/r/cafe\xcc\x81";  // e and a combining acute
    std::vector<std::string> paths{"/r/b",     composed, "/r/cafg", "/r/\xff", "/r/B",
                                   decomposed, "/r/a",   "/r/b",    "/r/caff"};
    sort_entries_for_snapshot(paths);
    // Capitals first; both spellings of café after "cafg" (by NFC, where the
    // decomposed bytes alone would sort before "caff"), the decomposed one
    // first (by raw bytes); the invalid name by its raw byte, last; the
    // repeated "/r/b" kept.
    EXPECT_EQ(paths, (std::vector<std::string>{"/r/B", "/r/a", "/r/b", "/r/b", "/r/caff", "/r/cafg", decomposed,
                                               composed, "/r/\xff"}));
    // ASCII names are their own NFC form, so plain byte order remains: capitals before small
    // letters, and a name before a longer one that begins with it.
    std::vector<std::string> ascii{"/x/b", "/x/B", "/x/a-", "/x/a"};
    sort_entries_for_snapshot(ascii);
    EXPECT_EQ(ascii, (std::vector<std::string>{"/x/B", "/x/a", "/x/a-", "/x/b"}));
}

}  // namespace
