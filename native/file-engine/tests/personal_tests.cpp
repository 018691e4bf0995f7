/*
 * Runs scan_personal on folders built inside a ScanFixture home and checks both what the engine
 * emits and what it leaves in scan_state. A test lays out its files first, then scans, and only
 * then reads the results through by_path, items or progress, which draw on the recorded events.
 * File sizes are picked so that one rule at a time can fire: large file, installer or exact
 * duplicate. The permission case does its scan in a forked child, because access bits do not stop
 * root, and reports back through the exit code.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "scanner_fixture.hpp"

namespace {

using namespace ov_native;
using ov_native::testing::ScanFixture;
using ov_native::testing::write_file;
using ov_native::testing::write_sized;
namespace stdfs = std::filesystem;

constexpr const char* kReason =
    "Personal file. Size alone does not mean it is unnecessary. Preview and keep anything you need.";

// A file of that size whose blocks are allocated without writing them, so
// that its tree snapshot counts real bytes.
void allocate(const std::string& path, off_t size) {
    // open with O_CREAT makes only the file itself, so nested folders such as deep/ have to exist
    // first.
    stdfs::create_directories(stdfs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    // posix_fallocate returns the error number itself and leaves errno alone, hence the comparison
    // with 0.
    ASSERT_EQ(::posix_fallocate(fd, 0, size), 0) << path;
    ::close(fd);
}

TEST(ScanPersonal, LargeFilesFromExactlyOneHundredMebibytes) {
    ScanFixture f;
    const std::string documents = f.home + "/Documents";
    allocate(documents + "/at-limit.mov", 104'857'600);
    // 100 MiB is 100 * 1024 * 1024 = 104,857,600 bytes. This file is one byte short and must not
    // be reported, while at-limit.mov is exactly on the bound and must be.
    allocate(documents + "/deep/below-limit.mov", 104'857'599);
    allocate(documents + "/archive.ZIP", 104'857'601);  // the extension decides the category anywhere
    ASSERT_TRUE(f.engine.scan_personal(documents, "job").has_value());
    const auto found = f.by_path();
    ASSERT_EQ(found.size(), 2u);
    const auto& large = found.at(documents + "/at-limit.mov");
    EXPECT_EQ(large["title"], "at-limit.mov");
    EXPECT_EQ(large["category"], "Large files");
    EXPECT_EQ(large["reason"], kReason);
    EXPECT_EQ(large["tier"], "review");
    EXPECT_EQ(large["action"], "trash");
    EXPECT_EQ(found.at(documents + "/archive.ZIP")["category"], "Installers and archives");
    // Every file of 1 MiB or more is a candidate; sizes held once are not compared.
    EXPECT_EQ(f.engine.scan_state.duplicate_candidates.size(), 3u);
    // The three sizes end in 599, 600 and 601, so each has its own candidate entry with a single
    // path and no group can form.
    EXPECT_TRUE(f.engine.scan_state.duplicate_groups.empty());
}

TEST(ScanPersonal, InstallersOfAnySizeOnlyInAFolderNamedDownloads) {
    // The folder name must match exactly, including case, while the extension may be in any case:
    // Setup.DMG counts in Downloads, Setup.dmg does not count in downloads.
    const struct {
        const char* folder;
        const char* file;
        bool reported;
    } cases[] = {
        {"Downloads", "Setup.DMG", true},
        {"Downloads", "deep/er/still/tool.Zip", true},
        {"Downloads", "disk.iso", true},
        {"Downloads", "flat.pkg", true},
        {"Downloads", "notes.txt", false},
        {"Downloads", "Tool.app/Contents/inner.dmg", false},  // packages are not entered
        {"Downloads", ".hidden.dmg", false},
        {"Downloads", ".cache/inner.dmg", false},
        {"Desktop", "Setup.dmg", false},
        {"downloads", "Setup.dmg", false},
        {"Old Downloads", "Setup.dmg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.file);
        // A new fixture for each case keeps files and findings of one case out of the next.
        ScanFixture f;
        const std::string folder = f.home + "/" + c.folder;
        // 10,000 bytes is far below both the 1 MiB duplicate bound and the 100 MiB large-file
        // bound, so only the installer rule can produce an item.
        write_sized(folder + "/" + c.file, 10'000, 'i');
        ASSERT_TRUE(f.engine.scan_personal(folder, "job").has_value());
        const auto items = f.items();
        ASSERT_EQ(items.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(items[0]["category"], "Installers and archives");
            EXPECT_EQ(items[0]["title"], stdfs::path(c.file).filename().string());
        }
    }
}

TEST(ScanPersonal, LinksGiveNothingAndHiddenOrPackagedCopiesAreNoCandidates) {
    ScanFixture f;
    const std::string downloads = f.home + "/Downloads";
    // A sparse gigabyte: a followed link would report it.
    write_file(f.dir / "outside/huge.dmg", "");
    ::truncate((f.dir / "outside/huge.dmg").c_str(), 1'073'741'824);
    stdfs::create_directories(downloads);
    // One link to a file and one to a folder, since a walk could follow either kind. Both lead to
    // the same huge.dmg, which would show up as an extra finding.
    stdfs::create_symlink(f.dir / "outside/huge.dmg", downloads + "/huge.dmg");
    stdfs::create_directory_symlink(f.dir / "outside", downloads + "/outside");
    // Four files share size and fill, but only a.bin and b.bin are plain visible files. The other
    // two would join the group if hidden names or packages were entered.
    write_sized(downloads + "/a.bin", 2'000'000, 'c');
    write_sized(downloads + "/b.bin", 2'000'000, 'c');
    write_sized(downloads + "/.c.bin", 2'000'000, 'c');
    write_sized(downloads + "/Kit.bundle/c.bin", 2'000'000, 'c');
    // 900,000 bytes is under 1 MiB (1,048,576), so this equal pair is never offered for
    // comparison.
    write_sized(downloads + "/small-1", 900'000, 's');
    write_sized(downloads + "/small-2", 900'000, 's');
    // One byte larger than the others, so this file would get a size entry of its own. Both names
    // share one inode, and removing either would free nothing.
    write_sized(downloads + "/linked", 2'000'001, 'l');
    stdfs::create_hard_link(downloads + "/linked", downloads + "/linked-2");
    ASSERT_TRUE(f.engine.scan_personal(downloads, "job").has_value());
    const auto found = f.by_path();
    ASSERT_EQ(found.size(), 1u);
    // Of the equal pair only the second path is reported; a.bin is the copy that stays.
    EXPECT_EQ(found.begin()->first, downloads + "/b.bin");
    EXPECT_EQ(found.begin()->second["category"], "Exact duplicates");
    // Hard links, hidden files and package contents stay out.
    const std::map<std::int64_t, std::vector<std::string>> candidates{
        {2000000, {downloads + "/a.bin", downloads + "/b.bin"}}};
    // The whole map is compared, so a stray entry for 2,000,001 or 900,000 bytes fails the test as
    // well.
    EXPECT_EQ(f.engine.scan_state.duplicate_candidates, candidates);
}

TEST(ScanPersonal, AGeneratedTreeAlreadyMeasuredIsNotWalkedAgain) {
    ScanFixture f;
    const std::string downloads = f.home + "/Downloads";
    write_sized(downloads + "/app/build/built.dmg", 10, 'b');
    write_sized(downloads + "/given/given.dmg", 10, 'g');
    write_sized(downloads + "/unmeasured/loose.dmg", 10, 'u');
    // Three states of a tree: build is a generated root and gets a finding below, unmeasured is a
    // root without one, and given is listed as inspected already.
    f.engine.scan_state.generated_roots = {downloads + "/app/build", downloads + "/unmeasured"};
    f.engine.scan_state.inspected_generated_trees = {downloads + "/given"};
    ASSERT_TRUE(f.engine
                    .add(downloads + "/app/build", "app: build", "Flutter build output", "r", "recommended",
                         std::nullopt, "trash", "job")
                    .has_value());
    // Drops whatever was emitted so far, so that by_path and progress see the scan alone.
    f.events.clear();
    ASSERT_TRUE(f.engine.scan_personal(downloads, "job").has_value());
    const auto found = f.by_path();
    ASSERT_EQ(found.size(), 1u);
    // A generated root without a measured finding is walked as usual.
    EXPECT_TRUE(found.contains(downloads + "/unmeasured/loose.dmg"));
    // Every walked entry is offered as progress; nothing below a skipped tree is.
    std::set<std::string> labels;
    for (const auto& e : f.progress()) labels.insert(e["label"]);
    // The skipped folder itself still gives a progress label; only its contents are left out.
    EXPECT_TRUE(labels.contains("build"));
    EXPECT_TRUE(labels.contains("loose.dmg"));
    EXPECT_FALSE(labels.contains("built.dmg"));
    EXPECT_FALSE(labels.contains("given.dmg"));
}

TEST(ScanPersonal, AnUnreadableEntryIsShownAndTheWalkGoesOn) {
    ScanFixture f;
    const std::string downloads = f.home + "/Downloads";
    write_sized(downloads + "/locked/inner.dmg", 10);
    write_sized(downloads + "/open/later.dmg", 10);
    ::chmod(f.dir.path().c_str(), 0755);
    ::chmod(f.home.c_str(), 0755);
    ::chmod(downloads.c_str(), 0755);
    ::chmod((downloads + "/open").c_str(), 0755);
    ::chmod((downloads + "/locked").c_str(), 0700);
    // The child may give up root for good without affecting the other tests. A failed gtest check
    // there would not reach this process, so each step has its own exit code instead.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once setuid has dropped root, the process may no longer change its
        // group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // Run as an ordinary user, the child owns the folder and shuts itself out with mode 0.
        // Started as root, it no longer owns the folder, this call fails, and the 0700 set above
        // already keeps it out.
        if (::geteuid() != 0) ::chmod((downloads + "/locked").c_str(), 0);
        if (!f.engine.scan_personal(downloads, "job")) ::_exit(4);
        const auto items = f.items();
        if (items.size() != 2) ::_exit(5);
        // The test does not rely on the order of the two items, so the title tells them apart.
        const auto& unreadable = items[0]["title"] == "Could not inspect" ? items[0] : items[1];
        const auto& later = items[0]["title"] == "Could not inspect" ? items[1] : items[0];
        // The id differs from run to run and is copied from the item; its length is checked
        // separately. Comparing the whole object also catches extra or missing fields.
        const nlohmann::json expected{{"id", unreadable["id"]},
                                      {"title", "Could not inspect"},
                                      {"issueKind", "permission"},
                                      {"path", downloads + "/locked"},
                                      {"bytes", 0},
                                      {"bytesKnown", false},
                                      {"category", "Permissions"},
                                      {"tier", "unreadable"},
                                      {"recovery", "none"},
                                      {"action", "none"},
                                      {"reason", "Cannot inspect locked: Permission denied"}};
        if (unreadable != expected || unreadable["id"].get<std::string>().size() != 36) ::_exit(6);
        if (later["path"] != downloads + "/open/later.dmg") ::_exit(7);
        // The unreadable item is shown, never stored as a finding.
        if (f.engine.scan_state.findings.size() != 1) ::_exit(8);
        ::_exit(0);
    }
    int status = 0;
    // The status is read only after the child has ended normally; a crash would fail WIFEXITED
    // rather than pass as some exit code.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ScanPersonal, AMissingFolderReturnsAtOnceAndCancellationStops) {
    ScanFixture f;
    ASSERT_TRUE(f.engine.scan_personal(f.home + "/Movies", "job").has_value());
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.engine.progress_state.processed, 0);

    write_sized(f.home + "/Desktop/file", 10);
    // The cancel comes before the scan starts and still counts, because it is remembered under the
    // job id.
    f.engine.cancel("job");
    const auto cancelled = f.engine.scan_personal(f.home + "/Desktop", "job");
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().description(), "Cancelled");
}

}  // namespace
