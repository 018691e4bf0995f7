/*
 * The tests cover the engine's two path gates: check_path, which decides whether a location may be
 * cleaned up, and check_inspection_path, which decides whether it may be analysed. The fixture
 * builds a small home folder with real files and links, and hands it to the engine as its home.
 * Tables then pair a path with an expected Outcome, and expect() compares the two. The gates
 * differ in scope and in their messages, so a path can pass one and fail the other.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
namespace stdfs = std::filesystem;

// The kind and message carry meaning only when ok is false.
struct Outcome {
    bool ok;
    OVInspectionKind kind;
    std::string message;
};

// A pass fills the kind with failed as a placeholder, which expect() does not compare.
Outcome outcome(const Result<void>& result) {
    if (result) return {true, OVInspectionKind::failed, ""};
    return {false, inspection_kind(result.error()), result.error().description()};
}

void expect(const Result<void>& result, const Outcome& expected) {
    const Outcome got = outcome(result);
    EXPECT_EQ(got.ok, expected.ok) << got.message;
    if (!expected.ok) {
        EXPECT_EQ(got.kind, expected.kind);
        // A message ending in a space is a prefix: the system's text follows.
        if (expected.message.ends_with(' '))
            EXPECT_TRUE(got.message.starts_with(expected.message)) << got.message;
        else
            EXPECT_EQ(got.message, expected.message);
    }
}

const Outcome kPass{true, OVInspectionKind::failed, ""};
const Outcome kProtected{false, OVInspectionKind::protected_, "Protected location"};
const Outcome kLink{false, OVInspectionKind::unsupported, "Symbolic links are not eligible for cleanup"};
const Outcome kOutside{false, OVInspectionKind::failed, "This location is outside the supported analysis scope"};
// The inspection gate refuses links with its own kind and text, different from kLink.
const Outcome kNotFollowed{false, OVInspectionKind::failed, "Symbolic links are not followed"};

class PathChecks : public ::testing::Test {
protected:
    void SetUp() override {
        // The folders come first because opening an ofstream does not create missing parents.
        for (const char* folder : {"Documents/a", ".Trash/old", "real", "Library/Mail/V10", "Pictures/album",
                                   "Library/Application Support/repo/.git"})
            stdfs::create_directories(dir_ / folder);
        for (const char* file : {"Documents/a/file", ".Trash/old/file", "real/file", "Library/Mail/V10/msg"})
            std::ofstream(dir_ / file) << "x";
        // Work is a link in the middle of a path such as Work/file, while the two links below are
        // last components. Both positions have to be refused.
        stdfs::create_directory_symlink(dir_ / "real", dir_ / "Work");
        stdfs::create_symlink(dir_ / "real/file", dir_ / "Documents/a/link");
        stdfs::create_symlink(dir_ / "real/file", dir_ / "Pictures/album/link");
    }
    TempDir dir_;
    OVMacEngine engine_{dir_.path()};
    std::string home_ = dir_.path();
};

TEST_F(PathChecks, SystemLocationsTheRootAndTraversalAreProtected) {
    struct Case {
        std::string path;
        Outcome outcome;
    };
    // Paths are judged after "." and ".." are resolved: "/Users/u/../../Library/Caches/x" becomes
    // "/Library/Caches/x". The last two rows get past the protected list and fail at the first
    // component that does not exist, which the message names.
    const Case cases[] = {
        {"/", kProtected},
        {"/Library", kProtected},
        {"/Library/Caches/x", kProtected},
        {"/usr/bin/env", kProtected},
        {"/etc", kProtected},
        {"/private/var/db/x", kProtected},
        {"/var/log/syslog", kProtected},
        {"relative/path", kProtected},
        {"/Users/u/../../Library/Caches/x", kProtected},
        {home_ + "/../../../etc/passwd", kProtected},
        {home_ + "/Documents/../../../usr/lib", kProtected},
        // Anchored at the start, on whole components.
        {"/Libraryx/nothing", {false, OVInspectionKind::failed, "Cannot inspect Libraryx: "}},
        {home_ + "/Library/Caches/x", {false, OVInspectionKind::failed, "Cannot inspect Caches: "}},
    };
    for (const auto& c : cases) {
        // The trace adds the path to a failure, which would otherwise show only a line inside
        // expect().
        SCOPED_TRACE(c.path);
        expect(engine_.check_path(c.path, false, false), c.outcome);
    }
}

// A folder chosen in a Linux system folder is refused before anything on
// disk is looked at, as one in a macOS system folder is.
TEST_F(PathChecks, LinuxSystemFoldersAreProtected) {
    for (const std::string root :
         {"/boot", "/dev", "/efi", "/lib", "/lib32", "/lib64", "/libx32", "/lost+found", "/opt", "/proc", "/root", "/run",
          "/snap", "/srv", "/sys", "/var/backups", "/var/cache", "/var/lib", "/var/local", "/var/mail", "/var/opt",
          "/var/snap", "/var/spool"}) {
        SCOPED_TRACE(root);
        // The same folder is tried as itself, as the parent of a path that need not exist, and
        // through ".." from the home folder. Extra ".." steps stop at the root.
        expect(engine_.check_path(root, false, false), kProtected);
        expect(engine_.check_path(root + "/chosen/folder", false, false), kProtected);
        expect(engine_.check_path(home_ + "/../../.." + root + "/chosen", false, false), kProtected);
    }
    expect(engine_.check_path("/optx/nothing", false, false), {false, OVInspectionKind::failed, "Cannot inspect optx: "});
    // The shared-memory file system is as open as /tmp.
    expect(engine_.check_path("/dev/shm", false, false), kPass);
}

TEST_F(PathChecks, HomeTrashProtectedPlacesAndLinks) {
    struct Case {
        std::string path;
        bool allow_home;
        bool allow_trash;
        Outcome outcome;
    };
    // A trailing "/" or "/./" still means the home folder, which passes only with allow_home.
    // allow_trash opens .Trash but not a .git folder. Work/file names a real file, yet it is
    // refused because the way there goes through a link.
    const Case cases[] = {
        {home_, false, false, kProtected},
        {home_ + "/", false, false, kProtected},
        {home_ + "/./", false, false, kProtected},
        {home_, true, false, kPass},
        {home_ + "/Documents/a/file", false, false, kPass},
        {home_ + "/Documents//a/./file", false, false, kPass},
        {home_ + "/.Trash/old/file", false, false, kProtected},
        {home_ + "/.Trash/old/file", false, true, kPass},
        {home_ + "/Library/Application Support/repo/.git", false, true, kProtected},
        {home_ + "/Work/file", false, false, kLink},
        {home_ + "/Work", false, false, kLink},
        {home_ + "/Documents/a/link", false, false, kLink},
        {home_ + "/Documents/a/missing",
         false,
         false,
         {false, OVInspectionKind::failed, "Cannot inspect missing: No such file or directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect(engine_.check_path(c.path, c.allow_home, c.allow_trash), c.outcome);
    }
}

TEST_F(PathChecks, AnUnreadableAncestorIsAPermissionIssue) {
    stdfs::create_directories(dir_ / "locked/inner");
    std::ofstream(dir_ / "locked/inner/file") << "x";
    // Others must be able to pass through the home folder, so that the refusal comes from "locked"
    // alone.
    ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_ / "locked").c_str(), 0700), 0);
    // As root nothing is refused, so the check runs as nobody.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through distinct exit codes and leaves with _exit, so it never runs the
    // rest of the test program. A code from 10 to 15 tells the parent which step failed.
    if (pid == 0) {
        if (::geteuid() == 0) {
            // Root gives up all three user ids; mode 0700 then shuts the child out. A normal user
            // owns the folder and has to remove its own access instead.
            if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        } else if (::chmod((dir_ / "locked").c_str(), 0) != 0) {
            ::_exit(11);
        }
        const auto result = engine_.check_path(dir_ / "locked/inner/file", false, false);
        if (result) ::_exit(12);
        if (inspection_kind(result.error()) != OVInspectionKind::permission) ::_exit(13);
        // The message names inner, not locked: looking at locked needs search permission only on
        // its parent, while looking up inner needs it on locked.
        if (result.error().description() != "Cannot inspect inner: Permission denied") ::_exit(14);
        const auto inspected = engine_.check_inspection_path(dir_ / "Library/Mail/V10/msg");
        if (!inspected) ::_exit(15);  // readable all the way
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this comes before reading one.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PathChecks, InspectionPathsStayInTheAnalysisScope) {
    struct Case {
        std::string path;
        Outcome outcome;
    };
    // The Trash needs no flag here, while Documents is out of scope. A .git, CloudStorage or
    // Mobile Documents folder is outside even below an allowed root. For Pictures/missing/x the
    // message names the last component, where check_path names the first missing one.
    const Case cases[] = {
        {home_ + "/Library/Mail/V10", kPass},
        {home_ + "/Library/Mail/V10/msg", kPass},
        {home_ + "/.Trash/old/file", kPass},
        {home_ + "/Pictures", kPass},
        {home_ + "/Documents/a/file", kOutside},
        {home_ + "/Library/Application Support/repo/.git/config", kOutside},
        {home_ + "/Library/Application Support/repo/.git", kOutside},
        {home_ + "/Library/CloudStorage/Drive/x", kOutside},
        {home_ + "/Library/Application Support/x/Library/Mobile Documents/y", kOutside},
        {home_ + "/Pictures/../Documents/a/file", kOutside},
        {home_ + "/PicturesOld", kOutside},
        {home_ + "/Pictures/album/link", kNotFollowed},
        {home_ + "/Pictures/missing/x",
         {false, OVInspectionKind::failed, "Cannot inspect x: No such file or directory"}},
        {"/Library/Logs/DiagnosticReports/x", {false, OVInspectionKind::failed, "Cannot inspect "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        expect(engine_.check_inspection_path(c.path), c.outcome);
    }
}

TEST_F(PathChecks, AnInspectionRootReachedThroughALinkIsRefused) {
    // The old folder has to go before a link can take its name. real/file exists, so the refusal
    // comes from the link at the root itself, not from a missing file.
    stdfs::remove_all(dir_ / "Pictures");
    stdfs::create_directory_symlink(dir_ / "real", dir_ / "Pictures");
    expect(engine_.check_inspection_path(dir_ / "Pictures/file"), kNotFollowed);
}

}  // namespace
