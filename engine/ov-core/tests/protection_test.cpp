/*
 * Pins down which paths the policy refuses to touch, mostly through tables of a path and its
 * expected verdict. A path is protected for its shape, its place relative to the home and history
 * folders, its system root, or a name or ending found in its components. Generated roots lift just
 * the last of these for bundle endings. The path shape tests then check that valid_absolute_path,
 * is_protected and validate_non_overlapping agree on what a malformed path is, and that is_within
 * compares whole components.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ov_base/utf8.hpp"
#include "ov_core/policy.hpp"
#include "ov_core/safety.hpp"

namespace {

using ov_core::policy::is_protected;
using ov_core::policy::is_protected_with_generated;
using ov_core::policy::is_within;
using ov_core::policy::valid_absolute_path;

constexpr const char* kProtectedHome = "/Users/a";
// This path has "Orvane" as a component, which is protected by name wherever it occurs. That is
// why the table also needs neighbours under "Other" to show where protection really ends.
constexpr const char* kProtectedHistory = "/Users/a/Library/Application Support/Orvane/History";

struct ProtectionCase {
    const char* path;
    bool protected_;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes, which says nothing about the path that failed.
void PrintTo(const ProtectionCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class ProtectionTable : public ::testing::TestWithParam<ProtectionCase> {};

TEST_P(ProtectionTable, JudgesPath) {
    const auto& c = GetParam();
    // The path is streamed as well, because the two compared values are plain booleans.
    EXPECT_EQ(is_protected(c.path, kProtectedHome, kProtectedHistory), c.protected_) << c.path;
}

// Most protected rows sit beside a near miss that differs in one respect. "/usr/local/bin/x" is
// protected and "/usrx" is not, since roots match whole components. "/private" is open although
// "/private/etc/hosts" is not. Letter case counts for names such as ".git" and for the cloud
// folders, but not for package and bundle endings, so ".GIT" passes and "Tool.APP" is refused. An
// ending must close a component: "Tool.app.zip" is open, while a file deep inside "Tool.app" is
// protected.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProtectionTable,
    ::testing::Values(
        // shape
        ProtectionCase{"relative/path", true}, ProtectionCase{"", true}, ProtectionCase{"/Users/a/../b", true},
        ProtectionCase{"/", true}, ProtectionCase{"//", true}, ProtectionCase{"/Users/a/./Downloads", false},
        // home itself, not its contents
        ProtectionCase{"/Users/a", true}, ProtectionCase{"/Users/a/", true}, ProtectionCase{"/Users//a/.", true},
        ProtectionCase{"/Users/a/Downloads", false}, ProtectionCase{"/Users/a/Downloads/report.pdf", false},
        // history folder and below, near misses beside it
        ProtectionCase{"/Users/a/Library/Application Support/Orvane/History", true},
        ProtectionCase{"/Users/a/Library/Application Support/Orvane/History/s1.json", true},
        ProtectionCase{"/Users/a/Library/Application Support/Orvane/Historyx", true},  // "Orvane" name
        ProtectionCase{"/Users/a/Library/Application Support/Other/History", false},
        ProtectionCase{"/Users/a/Library/Application Support/Other/Historyx", false},
        // system roots, whole components
        ProtectionCase{"/System", true}, ProtectionCase{"/Library/Caches/x", true},
        ProtectionCase{"/Libraryx/y", false}, ProtectionCase{"/Library2", false},
        ProtectionCase{"/Applications/Mail.app", true}, ProtectionCase{"/usr/local/bin/x", true},
        ProtectionCase{"/usrx", false}, ProtectionCase{"/bin", true}, ProtectionCase{"/sbin/x", true},
        ProtectionCase{"/private/etc/hosts", true}, ProtectionCase{"/private/var/db/x", true},
        ProtectionCase{"/private/var/log/x", true}, ProtectionCase{"/private/var/root", true},
        ProtectionCase{"/private/var/folders/x", false}, ProtectionCase{"/var/db/x", true},
        ProtectionCase{"/var/log", true}, ProtectionCase{"/var/root/x", true}, ProtectionCase{"/var/tmp/x", false},
        ProtectionCase{"/etc/passwd", true}, ProtectionCase{"/etcetera", false}, ProtectionCase{"/private", false},
        // cloud storage is home-relative
        ProtectionCase{"/Users/a/Library/CloudStorage/Drive/x", true},
        ProtectionCase{"/Users/a/Library/Mobile Documents/com~apple~CloudDocs", true},
        ProtectionCase{"/Users/b/Library/CloudStorage/x", false},
        ProtectionCase{"/Users/a/Library/CloudStoragex/x", false},
        ProtectionCase{"/Users/a/Library/cloudstorage/x", false},
        // names anywhere, exact
        ProtectionCase{"/Users/a/project/.git/objects", true}, ProtectionCase{"/Volumes/USB/.Trashes/501/x", true},
        ProtectionCase{"/Users/a/.Trash/old.txt", true}, ProtectionCase{"/Users/a/project/.github", false},
        ProtectionCase{"/Users/a/project/.GIT/x", false}, ProtectionCase{"/Users/a/.trash/x", false},
        ProtectionCase{"/Volumes/X/Orvane", true}, ProtectionCase{"/Volumes/X/OrvaneTransfers/y", true},
        ProtectionCase{"/Volumes/X/Orvanex", false},
        // packages, any ASCII case
        ProtectionCase{"/Users/a/Pictures/Photos Library.PHOTOSLIBRARY/originals", true},
        ProtectionCase{"/Users/a/x.photolibrary", true}, ProtectionCase{"/Users/a/disk.SparseBundle/b", true},
        ProtectionCase{"/Users/a/disk.sparseimage", true}, ProtectionCase{"/Users/a/photoslibrary", false},
        ProtectionCase{"/Users/a/x.photoslibraryx", false},
        // bundles without generated proofs
        ProtectionCase{"/Users/a/Downloads/Tool.app", true},
        ProtectionCase{"/Users/a/Downloads/Tool.app/Contents/MacOS/Tool", true},
        ProtectionCase{"/Users/a/Downloads/Tool.APP", true}, ProtectionCase{"/Users/a/Desktop/.bundle", true},
        ProtectionCase{"/Users/a/Desktop/app", false}, ProtectionCase{"/Users/a/Desktop/x.apps", false},
        ProtectionCase{"/Users/a/Library/Frameworks/X.framework/Headers", true},
        ProtectionCase{"/Users/a/Downloads/Tool.app.zip", false},
        // invalid UTF-8 in a name does not hide an ending
        ProtectionCase{"/Users/a/\xff\xfe.app", true}, ProtectionCase{"/Users/a/\xff\xfe", false}));

// A generated root excuses bundles such as "Runner.app" below it, and bundles nested inside them,
// but package endings such as ".photoslibrary" keep their protection there.
TEST(Protection, GeneratedRootsLiftOnlyBundleEndings) {
    const std::vector<std::string> roots = {"/Users/a/proj/build"};
    auto judged = [&](const char* p) { return is_protected_with_generated(p, kProtectedHome, kProtectedHistory, roots); };
    EXPECT_FALSE(judged("/Users/a/proj/build/ios/Runner.app"));
    EXPECT_FALSE(judged("/Users/a/proj/build/ios/Runner.app/Frameworks/App.framework"));
    EXPECT_FALSE(judged("/Users/a/proj/build/"));
    EXPECT_TRUE(judged("/Users/a/Downloads/Tool.app"));
    EXPECT_TRUE(judged("/Users/a/proj/buildx/Runner.app"));  // not under the root
    EXPECT_TRUE(judged("/Users/a/proj/build/.git/x"));       // names still protect
    EXPECT_TRUE(judged("/Users/a/proj/build/x.photoslibrary"));
    // The same path without the list of roots is protected again, so the exception comes from the
    // roots passed in and not from the folder being called "build".
    EXPECT_TRUE(is_protected("/Users/a/proj/build/ios/Runner.app", kProtectedHome, kProtectedHistory));
}

// The Linux system folders protect like the macOS ones: the folder itself
// and anything chosen below it, on whole components only.
TEST(Protection, LinuxSystemRootsProtectLikeTheMacOSOnes) {
    const char* roots[] = {"/boot", "/dev",  "/efi",  "/lib", "/lib32", "/lib64", "/libx32", "/lost+found",
                           "/opt",  "/proc", "/root", "/run", "/snap",  "/srv",   "/sys",    "/var/backups",
                           "/var/cache", "/var/lib", "/var/local", "/var/mail", "/var/opt", "/var/snap", "/var/spool"};
    // Five spellings are tried for each root: bare, with a trailing slash, with folders below,
    // with redundant "//./" parts, and with an "x" glued on. For "/lib" the last is
    // "/libx/chosen", which must stay open because "libx" is a different component.
    for (const std::string root : roots) {
        EXPECT_TRUE(is_protected(root, kProtectedHome, kProtectedHistory)) << root;
        EXPECT_TRUE(is_protected(root + "/", kProtectedHome, kProtectedHistory)) << root;
        EXPECT_TRUE(is_protected(root + "/chosen/folder", kProtectedHome, kProtectedHistory)) << root;
        EXPECT_TRUE(is_protected(root + "//./chosen", kProtectedHome, kProtectedHistory)) << root;
        EXPECT_FALSE(is_protected(root + "x/chosen", kProtectedHome, kProtectedHistory)) << root;
    }
    // Their neighbours stay open to the user, and so do the shared-memory
    // file system and removable volumes mounted below /run.
    for (const char* open : {"/var/tmp/x", "/home/someone/Downloads", "/media/usb/x", "/mnt/disk/x", "/tmp/x",
                             "/var/libx", "/optional", "/dev/shm", "/dev/shm/x", "/run/media/someone/USB/x"})
        EXPECT_FALSE(is_protected(open, "/home/someone", kProtectedHistory)) << open;
}

TEST(Protection, EmptyHistoryProtectsEverything) {
    // An empty history path fails closed: an ordinary download that is open with the usual history
    // path becomes protected.
    EXPECT_TRUE(is_protected("/Users/a/Downloads/x", kProtectedHome, ""));
    // A caller with no history folder therefore has to pass some absolute path that its files do
    // not lie under, as this one does.
    EXPECT_FALSE(is_protected("/Users/a/Downloads/x", kProtectedHome, "/__orvane_no_history__"));
}

// One rule for the shape of a path, whichever check asks: a NUL anywhere
// makes a path invalid like a relative one or one with "..".
TEST(PathShape, OneRuleForEveryCheck) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view path;
        bool valid;
    };
    // The sv suffix keeps the length of each literal, so "/Users/b/\0"sv has ten bytes. Made from
    // a plain character pointer, the view would end at the NUL and the row would test "/Users/b/",
    // which is valid. "/a/..b/c" is valid because "..b" is an ordinary name that merely begins
    // with two dots.
    const Case cases[] = {
        {"/a/b/c"sv, true},
        {"/a/./b"sv, true},
        {"/a/b/"sv, true},
        {"/a//b"sv, true},
        {"/a/..b/c"sv, true},
        {"/a/../b"sv, false},
        {"/a/b/.."sv, false},
        {"a/b"sv, false},
        {""sv, false},
        {"/Users/b/\0"sv, false},
        {"/Users/b/sub\0x"sv, false},
        {"/Users/b\0/x"sv, false},
        {"\0/Users/b"sv, false},
        {"/\0"sv, false},
    };
    for (const auto& c : cases) {
        // The path goes through lossy_utf8 for display, and the message adds the byte count, which
        // tells apart rows whose NUL may not be visible in the output.
        const std::string shown = ov_base::lossy_utf8(std::string(c.path));
        EXPECT_EQ(valid_absolute_path(c.path), c.valid) << shown << " (" << c.path.size() << " bytes)";
        // The other two checks are asked about invalid shapes alone, since a valid shape does not
        // settle whether a path is protected.
        if (!c.valid) {
            EXPECT_TRUE(is_protected(c.path, kProtectedHome, kProtectedHistory)) << shown;
            const std::vector<std::string> one{std::string(c.path)};
            // With a single path there is no pair to overlap, so a refusal here can come from the
            // shape alone.
            const auto verdict = ov_core::safety::validate_non_overlapping(one);
            ASSERT_FALSE(verdict) << shown;
            EXPECT_EQ(verdict.error(), ov_core::safety::SafetyError::Protected) << shown;
        }
    }
}

// A path lies within itself whatever the trailing slash, and the relation runs one way: "/a/b"
// does not contain "/a". A plain prefix test would wrongly accept "/a/bc" as lying in "/a/b".
TEST(PathShape, Within) {
    EXPECT_TRUE(is_within("/a/b", "/a/b/"));
    EXPECT_TRUE(is_within("/a/b/c", "/a/b"));
    EXPECT_FALSE(is_within("/a/bc", "/a/b"));
    EXPECT_FALSE(is_within("/a", "/a/b"));
    // A relative path is not within an absolute one, even though its first component "a" has the
    // same name.
    EXPECT_FALSE(is_within("a/b", "/a"));
    // The empty root contains everything, which matches the way an empty history path protects
    // everything.
    EXPECT_TRUE(is_within("/anything", ""));
}

}  // namespace
