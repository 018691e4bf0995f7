/*
 * Asks probe_directory for the direct children of a folder and checks both the lists and the
 * refusals. The expected errors follow the stages of a probe: the path's text, the status read
 * before opening, the folder actually opened, and its state after listing. Callbacks on status and
 * record reads change the disk between two stages, so that each check is tested by itself. Most
 * refusals go through expect_error, which compares kind and exact text.
 */
#include <ov_scan/probe.hpp>

#include <ov_scan/identity.hpp>

#include <platform/fs/testing.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "support.hpp"

namespace ov_scan {
namespace {

using test::TempDir;

// The assertion keeps error() from being called on a success; it leaves this helper, and the
// calling test goes on.
void expect_error(const std::expected<std::vector<std::string>, Error>& r, ErrorKind kind, const std::string& text) {
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), kind) << r.error().text();
    EXPECT_EQ(r.error().text(), text);
}

TEST(FolderProbe, ListsEntryPathsOfTheFolderOnly) {
    TempDir dir;
    test::make_dir(dir / "f");
    test::touch(dir / "f/a");
    test::make_dir(dir / "f/sub");
    test::touch(dir / "f/sub/deep");
    ::symlink("/", (dir / "f/link").c_str());
    // A trailing separator must not show up as "f//a" in the children.
    for (const std::string& spelling : {dir / "f", dir / "f/"}) {
        auto children = probe_directory(spelling);
        ASSERT_TRUE(children) << children.error().text();
        // A folder is listed in no fixed order, hence the set. `link` is listed by its own name
        // although it points to "/", and "deep" is absent because subfolders are not entered.
        std::set<std::string> got(children->begin(), children->end());
        EXPECT_EQ(got, (std::set<std::string>{dir / "f/a", dir / "f/sub", dir / "f/link"})) << spelling;
    }
    test::make_dir(dir / "empty");
    EXPECT_EQ(probe_directory(dir / "empty").value(), std::vector<std::string>{});
}

TEST(FolderProbe, StopsAtOneHundredThousandEntries) {
    TempDir dir;
    test::make_dir(dir / "big");
    // Files are created relative to this descriptor, which spares a walk down the full path for
    // each of them.
    auto opened = open_absolute_with_parents(dir / "big");
    ASSERT_TRUE(opened);
    for (std::size_t i = 0; i < kProbeMaxChildren; ++i) {
        // O_EXCL makes a name that already exists an error, so the count is exact.
        int fd = ::openat(opened->descriptor.get(), std::to_string(i).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                          0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    // The limit itself is still allowed. One entry more fails the whole probe, with no shortened
    // list; the OutOfMemory kind stands for the budget here, not for a failed allocation.
    auto exact = probe_directory(dir / "big");
    ASSERT_TRUE(exact) << exact.error().text();
    EXPECT_EQ(exact->size(), kProbeMaxChildren);
    test::touch(dir / "big/one-more");
    expect_error(probe_directory(dir / "big"), ErrorKind::OutOfMemory, "Folder probe exceeds metadata budget");
}

TEST(FolderProbe, RefusesWhatIsNotALocalFolder) {
    TempDir dir;
    test::make_dir(dir / "real");
    test::touch(dir / "file");
    ::symlink((dir / "real").c_str(), (dir / "link").c_str());
    test::make_dir(dir / "cloud");
    struct stat cloud {};
    ASSERT_EQ(::stat((dir / "cloud").c_str(), &cloud), 0);
    bool opened_cloud = false;
    // Marks the folder dataless in each status read of it. A status taken from a descriptor would
    // mean that the folder had been opened, which must not happen to dataless content.
    platform::fs::testing::ScopedStatusProvider provider([&](auto call, platform::fs::Status& st) {
        if (st.inode != cloud.st_ino) return;
        st.flags |= kDatalessFlag;
        if (call == platform::fs::testing::StatusCall::fd) opened_cloud = true;
    });
    // As the last component, a file, a link and a dataless folder share one text. A link further
    // up the path is "Symlink excluded" instead, as checked below.
    for (const char* name : {"file", "link", "cloud"})
        expect_error(probe_directory(dir / name), ErrorKind::PermissionDenied, "Unsafe scan root");
    EXPECT_FALSE(opened_cloud);

    auto missing = probe_directory(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    auto missing_parent = probe_directory(dir / "missing/child");
    ASSERT_FALSE(missing_parent);
    EXPECT_EQ(missing_parent.error().kind(), ErrorKind::NotFound);
    expect_error(probe_directory(dir / "link/inside"), ErrorKind::PermissionDenied, "Symlink excluded");
    expect_error(probe_directory("relative"), ErrorKind::InvalidInput, "Absolute path required");
}

TEST(FolderProbe, ExcludedLocationsAreRefusedBeforeAnythingIsRead) {
    // These paths do not exist, so any look at the disk would give NotFound. Getting this text
    // shows that the path alone was judged.
    const std::string excluded = "Cloud-provider or Photos-library contents are excluded";
    for (const char* path : {"/nowhere/Library/CloudStorage/x", "/nowhere/Library/Mobile Documents",
                             "/nowhere/Pictures/Holiday.PhotosLibrary/originals"})
        expect_error(probe_directory(path), ErrorKind::PermissionDenied, excluded);
    // With a lower-case "library" the path is not excluded, so the probe goes on to the disk and
    // finds nothing.
    auto not_excluded = probe_directory("/nowhere/library/CloudStorage");
    ASSERT_FALSE(not_excluded);
    EXPECT_EQ(not_excluded.error().kind(), ErrorKind::NotFound);
}

TEST(FolderProbe, AFolderReplacedBeforeItIsOpenedIsRefused) {
    TempDir dir;
    test::make_dir(dir / "target");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
    bool swapped = false;
    platform::fs::testing::ScopedStatusProvider provider([&](auto call, platform::fs::Status& s) {
        // Acts once, on the first status read by name of the target. That status still describes
        // the old folder, while the open that follows finds the new one.
        if (swapped || call != platform::fs::testing::StatusCall::at || s.inode != st.st_ino) return;
        swapped = true;
        // Renamed and not removed: the old folder keeps its inode, so the new one cannot be given
        // the same number and pass for it.
        ASSERT_EQ(std::rename((dir / "target").c_str(), (dir / "old").c_str()), 0);
        test::make_dir(dir / "target");
    });
    expect_error(probe_directory(dir / "target"), ErrorKind::InvalidData, "Probe root changed");
    EXPECT_TRUE(swapped);
}

TEST(FolderProbe, AFolderChangedWhileListedIsRefused) {
    TempDir dir;
    test::make_dir(dir / "target");
    test::touch(dir / "target/a");
    bool changed = false;
    platform::fs::testing::ScopedRecordReader reader(
        [&](int fd, std::span<std::byte> buffer) -> platform::fs::Result<std::size_t> {
            // The change comes after the folder was opened and before its first batch. The read
            // itself then succeeds, so only a comparison of the folder's state after listing can
            // catch it.
            if (!changed) {
                changed = true;
                test::make_dir(dir / "target/added");  // the folder's link count and times change
            }
            long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
            if (n < 0) return std::unexpected(platform::fs::Errno{errno});
            return static_cast<std::size_t>(n);
        });
    expect_error(probe_directory(dir / "target"), ErrorKind::InvalidData, "Probe root changed");
}

TEST(FolderProbe, ANameThatIsNotUtf8IsReportedNotDropped) {
    TempDir dir;
    test::make_dir(dir / "target");
    test::touch(dir / "target/fine");
    // In UTF-8, 0xE9 begins a sequence of three bytes, and here nothing follows it. The probe
    // fails as a whole, although "fine" could have been listed.
    test::touch(dir / "target/caf\xe9");  // Latin-1, not UTF-8
    expect_error(probe_directory(dir / "target"), ErrorKind::InvalidData, "A filename has unsupported text encoding");
}

TEST(FolderProbe, RunsWithTheCallersRights) {
    TempDir dir;
    // Lets the unprivileged user through the temporary folder, without which "listable" would be
    // denied as well.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    test::make_dir(dir / "locked", 0700);
    test::make_dir(dir / "locked/inner", 0755);
    test::make_dir(dir / "listable", 0755);
    test::touch(dir / "listable/x");
    const std::string report = test_support::run_unprivileged([&]() -> std::string {
        auto locked = probe_directory(dir / "locked");
        if (locked) return "listed a folder it may not read";
        // Here the folder itself refuses to be read. For `inner` below it is the parent that
        // refuses entry, though `inner` has open permissions.
        if (locked.error().kind() != ErrorKind::PermissionDenied || locked.error().os_code() != EACCES)
            return "locked: " + locked.error().text();
        auto inner = probe_directory(dir / "locked/inner");
        if (inner || inner.error().kind() != ErrorKind::PermissionDenied) return "inner was not denied";
        auto open = probe_directory(dir / "listable");
        if (!open) return "listable: " + open.error().text();
        // With a single child the order does not matter, so the lists can be compared directly.
        if (*open != std::vector<std::string>{dir / "listable/x"}) return "listable: wrong children";
        return "";
    });
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace ov_scan
