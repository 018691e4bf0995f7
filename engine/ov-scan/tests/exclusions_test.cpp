/*
 * Tests the path rules that decide what a scan leaves out and what it protects. The excluded rules
 * take nothing but the path and are checked from a table of matches and near misses. The
 * is_protected rules also take a ScanProtection, and the tests fill in its home, history,
 * generated roots and recovery root to show how each of them changes the answer for the same or
 * neighbouring paths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov_scan/exclusions.hpp"

namespace {

using ov_scan::excluded;
using ov_scan::ScanProtection;

struct ExclusionCase {
    const char* path;
    bool excluded;
};

// GoogleTest finds this overload through the argument's namespace and uses it to name a failing
// case. Without it the struct would be printed as raw bytes.
void PrintTo(const ExclusionCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class ExclusionTable : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(ExclusionTable, Judges) { EXPECT_EQ(excluded(GetParam().path), GetParam().excluded); }

// Folder names match as whole neighbouring components and with their exact letter case, so
// CloudStoragex and cloudstorage are both let through. The photo library ending is looser: it
// ignores case, as Old.PhotosLibrary shows, and it also covers whatever lies inside the package.
INSTANTIATE_TEST_SUITE_P(
    Rules, ExclusionTable,
    ::testing::Values(ExclusionCase{"/Users/a/Library/CloudStorage/Drive/x", true},
                      ExclusionCase{"/Users/a/Library/Mobile Documents/com~apple~CloudDocs", true},
                      ExclusionCase{"/Volumes/Other/Library//CloudStorage", true},  // any home, repeated separators
                      ExclusionCase{"Library/CloudStorage", true},                  // relative too
                      ExclusionCase{"/Users/a/library/CloudStorage/x", false},      // letter case
                      ExclusionCase{"/Users/a/Library/cloudstorage/x", false},
                      ExclusionCase{"/Users/a/Library/Caches/CloudStorage", false},  // not adjacent
                      ExclusionCase{"/Users/a/Mobile Documents/x", false},           // no Library before
                      ExclusionCase{"/Users/a/Library/CloudStoragex", false},
                      ExclusionCase{"/Users/a/Pictures/Photos Library.photoslibrary", true},
                      ExclusionCase{"/Users/a/Pictures/Old.PhotosLibrary/database/x", true},
                      ExclusionCase{"/Volumes/USB/.photoslibrary", true},
                      ExclusionCase{"/Users/a/x.photoslibraryx", false},
                      ExclusionCase{"/Users/a/photoslibrary", false},      // no dot
                      ExclusionCase{"/Users/a/x.photolibrary", false},     // only the Photos package
                      ExclusionCase{"/Users/a/\xff.photoslibrary", true},  // invalid UTF-8 before the ending
                      ExclusionCase{"/", false}, ExclusionCase{"", false}));

TEST(ScanProtection, PlaceholdersMatchNoRealFolder) {
    // With nothing filled in, rules that depend on the home or history folder match none of these
    // paths, while the fixed rules for /Library and .Trash still apply.
    const ScanProtection none;
    EXPECT_FALSE(ov_scan::is_protected(none, "/Users/a"));
    EXPECT_FALSE(ov_scan::is_protected(none, "/Users/a/Library/Application Support/Orvane History/x"));
    EXPECT_TRUE(ov_scan::is_protected(none, "/Library/Caches"));
    EXPECT_TRUE(ov_scan::is_protected(none, "/Users/a/.Trash/x"));

    ScanProtection with_home;
    with_home.home = "/Users/a";
    with_home.history = "/Users/a/History";
    EXPECT_TRUE(ov_scan::is_protected(with_home, "/Users/a"));
    EXPECT_TRUE(ov_scan::is_protected(with_home, "/Users/a/History/s.json"));
    // A match has to end at a separator, so sharing the first letters of the history folder's name
    // is not enough.
    EXPECT_FALSE(ov_scan::is_protected(with_home, "/Users/a/Historyx"));
    EXPECT_TRUE(ov_scan::is_protected(with_home, "/Users/a/Library/CloudStorage/x"));
    EXPECT_FALSE(ov_scan::is_protected(none, "/Users/a/Library/CloudStorage/x"));  // home-relative rule
}

TEST(ScanProtection, GeneratedRootsComeFromTheScan) {
    ScanProtection scan;
    scan.home = "/Users/a";
    // An app bundle is normally protected, as the one in Downloads shows. Below a generated root
    // the same kind of bundle counts as build output and is not.
    scan.generated_roots = {"/Users/a/proj/build"};
    EXPECT_FALSE(ov_scan::is_protected(scan, "/Users/a/proj/build/ios/Runner.app"));
    EXPECT_TRUE(ov_scan::is_protected(scan, "/Users/a/Downloads/Tool.app"));
}

// The trailing underscore is needed because protected is a C++ keyword.
struct RecoveryCase {
    const char* path;
    bool protected_;
};

TEST(ScanProtection, RecoveryContentsJudgedByTheirOwnNames) {
    ScanProtection scan;
    scan.home = "/Users/a";
    scan.history = "/Users/a/.Trash/project/keep";             // would protect, but recovery uses placeholders
    scan.generated_roots = {"/Users/a/.Trash/project/build"};  // not used for recovery contents
    // A path inside this root is judged as if the root's last name stood under a synthetic parent.
    // For example, src/main.c below it is judged as
    // /__orvane_recovery_contents__/project/src/main.c, so the .Trash above it no longer protects
    // it, while a .git folder inside still does.
    scan.recovery_root = "/Users/a/.Trash/project";
    const std::vector<RecoveryCase> cases = {
        {"/Users/a/.Trash/project", false},  // judged as /__orvane_recovery_contents__/project/
        {"/Users/a/.Trash/project/", false},
        {"/Users/a/.Trash/project/src/main.c", false},
        {"/Users/a/.Trash/project/keep/x", false},
        {"/Users/a/.Trash/project/.git/HEAD", true},
        {"/Users/a/.Trash/project/build/Runner.app", true},
        {"/Users/a/.Trash/project/../other", true},  // ".." survives into the judged path
        {"/Users/a/.Trash/projectx/a", true},        // outside: judged in place, inside .Trash
        {"/Users/a/.Trash/other", true},
        {"/Users/a/Downloads/y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ov_scan::is_protected(scan, c.path), c.protected_) << c.path;

    // The item's own name still counts.
    scan.recovery_root = "/Users/a/.Trash/Tool.app";
    // The judged path begins with Tool.app under the synthetic parent, so the bundle rule still
    // matches although .Trash has dropped out.
    EXPECT_TRUE(ov_scan::is_protected(scan, "/Users/a/.Trash/Tool.app/Contents/Info.plist"));
    // A root without a last name puts the rest straight under the synthetic parent.
    scan.recovery_root = "/";
    // Here /System/x is judged below the synthetic parent and is no longer the system folder.
    EXPECT_FALSE(ov_scan::is_protected(scan, "/System/x"));
    // The .Trashes rule matches the name at any depth, so moving the path under another parent
    // does not switch it off.
    EXPECT_TRUE(ov_scan::is_protected(scan, "/x/.Trashes/y"));
}

}  // namespace
