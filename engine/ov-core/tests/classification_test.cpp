/*
 * Checks how a cleanup policy judges paths: what kind of place a path is, which category, tier and
 * action it gets, which running tools matter for it, and what arguments clear a tool's cache. Each
 * table row is one path with its expected answer, and many rows are near misses that differ from a
 * match by a letter or a slash. The functions under test get the path and the home folder as plain
 * strings, and the tests create no files. Rows with a leading tilde pass through at_home first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov_core/policy.hpp"

namespace {

using namespace ov_core::policy;
using ov_core::models::Action;
using ov_core::models::Tier;

// Kept this short so that "/Users/ab" begins with the same text without lying under it; rows in
// two tables use that to catch plain prefix matching.
const std::string kHome = "/Users/a";

// Swaps a leading tilde for kHome, so "~/Downloads/x" becomes "/Users/a/Downloads/x" and "~" alone
// becomes "/Users/a". Paths such as "/Volumes/Disk/Downloads" come back unchanged, which lets one
// table mix paths inside and outside home.
std::string at_home(const std::string& p) { return p.starts_with("~") ? kHome + p.substr(1) : p; }

struct KindCase {
    const char* path;
    LocationKind kind;
};

// A folder name must match as a whole component: "~/Downloads/x" is Personal while
// "~/Downloadsx/y" is not. The same folder name on another volume or in another user's home has no
// kind either.
TEST(LocationKindTable, WholeComponentsUnderHome) {
    // Home itself is Unclassified, with or without a trailing slash. "~/Library/Caches/x" is
    // Unclassified here too, although classify_location does give cache folders a category of
    // their own.
    const std::vector<KindCase> cases = {
        {"~", LocationKind::Unclassified},
        {"~/", LocationKind::Unclassified},
        {"~/Downloads/x", LocationKind::Personal},
        {"~/Desktop", LocationKind::Personal},
        {"~/Documents/a/b", LocationKind::Personal},
        {"~/Movies/m.mov", LocationKind::Personal},
        {"~/Downloadsx/y", LocationKind::Unclassified},
        {"~/Pictures", LocationKind::AppData},
        {"~/Library/Application Support/App", LocationKind::AppData},
        {"~/Library/Application Support Extra/x", LocationKind::Unclassified},
        {"~/Library/Containers/com.x", LocationKind::AppData},
        {"~/Library/Mail/V10", LocationKind::AppData},
        {"~/Library/Messages", LocationKind::AppData},
        {"~/Library/Safari/History.db", LocationKind::AppData},
        {"~/.Trash/x", LocationKind::Trash},
        {"~/.Trashx", LocationKind::Unclassified},
        {"~/Library/Caches/x", LocationKind::Unclassified},
        {"/Volumes/Disk/Downloads", LocationKind::Unclassified},
        {"/Users/ab/Downloads", LocationKind::Unclassified},
    };
    for (const auto& c : cases) EXPECT_EQ(location_kind(at_home(c.path), kHome), c.kind) << c.path;
}

// One path with the full policy expected for it. The path is a std::string because some rows are
// joined from kHex at run time.
struct ClassCase {
    std::string path;
    // Separates "App caches" from "App leftovers" under the user's cache folder: "com.example.app"
    // is recommended when the owner is installed and needs review when it is not.
    bool owner_installed;
    const char* category;
    Tier tier;
    Action action;
    bool regenerable;       // the policy's flag
    bool regenerable_here;  // regenerable_location
};

// 64 lowercase hex digits, the run of sixteen repeated four times. The uppercase twin below has
// the same length, so letter case alone explains the different result of its row.
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHexUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Shows which rule wins when several could apply. Application data beats the app cache rule, so
// "Caches/Adobe/x" gets guide even with its owner installed, while "Caches/Adobex/y" is an
// ordinary app cache. A developer cache matches on its exact path, give or take a trailing slash:
// "Caches/pip" is Developer, but "Caches/pip/wheels" falls through to the owner check.
TEST(ClassificationTable, CategoriesAndPolicies) {
    const auto R = Tier::recommended;
    const auto V = Tier::review;
    // "DerivedData/MyLogs" is the one row where the two flags differ: its text ends in "Logs",
    // which is enough for the category, but its last component is not "Logs", so
    // regenerable_location says false. A Homebrew download needs something after the "--"; a bare
    // "--" or a single dash drops it to the leftovers. The cache folder itself counts as personal
    // files, even with an owner.
    const std::vector<ClassCase> cases = {
        // developer caches, exact texts only
        {"~/.npm/_cacache", false, "Developer", R, Action::trash, true, true},
        {"~/.npm/_cacache/", false, "Developer", R, Action::trash, true, true},
        {"~/.npm/_cacache/index-v5", false, "Personal files", V, Action::trash, false, false},
        {"~/.gradle/caches", false, "Developer", R, Action::trash, true, true},
        {"~/Library/Caches/uv", false, "Developer", R, Action::trash, true, true},
        {"~/Library/Caches/pip", false, "Developer", R, Action::trash, true, true},
        {"~/Library/Caches/pip/wheels", true, "App caches", R, Action::trash, true, true},
        {"~/Library/Caches/pip/wheels", false, "App leftovers", V, Action::trash, true, true},
        {"~/Library/Caches/CocoaPods", false, "Developer", R, Action::trash, true, true},
        {"~/Library/Caches/org.swift.swiftpm", false, "Developer", R, Action::trash, true, true},
        {"~/Library/Caches/pipx", false, "App leftovers", V, Action::trash, true, true},
        // Xcode derived data: text endings for the category, component endings for regenerable
        {"~/Library/Developer/Xcode/DerivedData/App-abc/Build/Intermediates.noindex", false, "Developer", R,
         Action::trash, true, true},
        {"~/Library/Developer/Xcode/DerivedData/App-abc/Index/DataStore", false, "Developer", R, Action::trash, true,
         true},
        {"~/Library/Developer/Xcode/DerivedData/App-abc/ModuleCache.noindex", false, "Developer", R, Action::trash,
         true, true},
        {"~/Library/Developer/Xcode/DerivedData/App-abc", false, "Personal files", V, Action::trash, false, false},
        {"~/Library/Developer/Xcode/DerivedData/MyLogs", false, "Developer", R, Action::trash, true, false},
        {"~/Library/Developer/Xcode/DerivedData/Logs", false, "Developer", R, Action::trash, true, true},
        {"~/Library/Developer/Xcode/DerivedDataX/Logs", false, "Personal files", V, Action::trash, false, false},
        // Homebrew downloads named by digest
        {"~/Library/Caches/Homebrew/downloads/" + kHex + "--wget.tar.gz", true, "Developer", R, Action::trash, true,
         true},
        {"~/Library/Caches/Homebrew/downloads/" + kHexUpper + "--wget.tar.gz", true, "App caches", R, Action::trash,
         true, true},
        {"~/Library/Caches/Homebrew/downloads/" + kHex + "--", false, "App leftovers", V, Action::trash, true, true},
        {"~/Library/Caches/Homebrew/downloads/" + kHex + "-x", false, "App leftovers", V, Action::trash, true, true},
        // application data
        {"~/Library/Caches/Adobe/x", true, "Application data", V, Action::guide, false, false},
        {"~/Library/Caches/Adobex/y", true, "App caches", R, Action::trash, true, true},
        {"~/Library/Developer/CoreSimulator/Devices/ABC", false, "Application data", V, Action::guide, false, false},
        {"~/Library/Developer/Xcode/Archives/2024", false, "Application data", V, Action::guide, false, false},
        {"~/.pub-cache", false, "Application data", V, Action::guide, false, false},
        {"~/.pub-cachex", false, "Personal files", V, Action::trash, false, false},
        {"~/.ollama/models/blobs", false, "Application data", V, Action::guide, false, false},
        {"~/Library/Containers/com.docker.docker/Data/vms", false, "Application data", V, Action::guide, false, false},
        {"~/Library/Application Support/Blackmagic Design/DaVinci Resolve/x", false, "Application data", V,
         Action::guide, false, false},
        {"~/Library/Mail/V10", false, "Application data", V, Action::guide, false, false},
        {"~/Pictures/Old", false, "Application data", V, Action::guide, false, false},
        // application caches and leftovers
        {"~/Library/Caches/com.example.app", true, "App caches", R, Action::trash, true, true},
        {"~/Library/Caches/com.example.app", false, "App leftovers", V, Action::trash, true, true},
        {"~/Library/Caches", true, "Personal files", V, Action::trash, false, false},
        // everything else
        {"~/Downloads/big.iso", false, "Personal files", V, Action::trash, false, false},
        {"~", false, "Personal files", V, Action::trash, false, false},
        {"/Volumes/X/Library/Caches/pip", true, "Personal files", V, Action::trash, false, false},
        {"/Users/ab/Library/Caches/x", true, "Personal files", V, Action::trash, false, false},
    };
    for (const auto& c : cases) {
        const auto path = at_home(c.path);
        // No proof is passed here because any proof at all would replace the path's category, as
        // the next test shows.
        const auto got = classify_location(path, kHome, c.owner_installed, std::nullopt);
        // Compares the whole policy in one go, so a wrong tier, action, category or flag each
        // fails the row.
        EXPECT_EQ(got, policy(c.tier, c.action, c.category, c.regenerable)) << c.path;
        // Takes neither the owner nor a proof, so its answer must follow from the path and home
        // alone.
        EXPECT_EQ(regenerable_location(path, kHome), c.regenerable_here) << c.path;
    }
}

// A proof that is present decides the category whatever it says; whether it is complete then
// decides the tier, the action and the regenerable flag.
TEST(ClassificationTable, AnyProofMeansFlutterBuildOutput) {
    // Filled by position, so the values depend on the order in which the struct declares its
    // fields.
    GitGeneratedProof complete{true, true, true, true, true};
    GitGeneratedProof no_lock = complete;
    no_lock.tracked_lock_file = false;
    const auto docs = kHome + "/Documents/app/build";
    EXPECT_EQ(classify_location(docs, kHome, false, complete),
              policy(Tier::recommended, Action::trash, "Flutter build output", true));
    // The owner is set to installed here on purpose: it must not make up for the missing lock
    // file, and the result stays at review and guide.
    EXPECT_EQ(classify_location(docs, kHome, true, no_lock),
              policy(Tier::review, Action::guide, "Flutter build output", false));
    // This path is Developer in the table above, so the row proves that even a default-built proof
    // outranks an exact cache match.
    EXPECT_EQ(classify_location(kHome + "/Library/Caches/pip", kHome, false, GitGeneratedProof{}).category,
              "Flutter build output");
}

TEST(ClassificationTable, InvalidUtf8NamesAreJudgedByTheirText) {
    // A replaced byte cannot turn a name into a developer text.
    EXPECT_EQ(classify_location(kHome + "/Library/Caches/pip\xff", kHome, false, std::nullopt).category,
              "App leftovers");
    // The byte 0xff can't occur in valid UTF-8, yet it counts as a name after the "--", so the
    // download still matches. With nothing there, the table above expects "App leftovers".
    EXPECT_EQ(
        classify_location(kHome + "/Library/Caches/Homebrew/downloads/" + kHex + "--\xff", kHome, false, std::nullopt)
            .category,
        "Developer");
}

struct ToolNamesCase {
    std::string path;
    bool generated;
    std::vector<std::string> names;
};

// Names from several matching patterns are merged, sorted and freed of duplicates:
// "CocoaPods/Homebrew" yields brew, pod and ruby. Sorting goes by byte value, so "Xcode" comes
// before "clang". Matching respects case, and lowercase "cocoapods" yields nothing. With the
// generated flag set, the expected list has its own order and is not sorted.
TEST(ActiveToolNames, SortedUniqueByPattern) {
    const std::vector<ToolNamesCase> cases = {
        {"~/.npm/_cacache", false, {"node", "npm"}},
        {"~/Library/Caches/pip", false, {"pip", "pip3", "python", "python3", "uv"}},
        {"~/Library/Caches/uv/pip", false, {"pip", "pip3", "python", "python3", "uv"}},
        {"~/Library/Developer/Xcode/DerivedData/x",
         false,
         {"Xcode", "clang", "swift", "swift-frontend", "swiftc", "xcodebuild"}},
        {"~/Library/Caches/org.swift.swiftpm", false, {"Xcode", "swift", "swiftc"}},
        {"~/.gradle/caches", false, {"GradleDaemon", "gradle", "java"}},
        {"~/.pub-cache/hosted", false, {"dart", "flutter"}},
        {"~/Library/Caches/CocoaPods/Homebrew", false, {"brew", "pod", "ruby"}},
        {"~/Library/Caches/cocoapods", false, {}},
        {"~/Documents", false, {}},
        {"~/Documents", true, {"dart", "flutter", "xcodebuild", "clang", "swift", "swiftc"}},
    };
    // Vectors compare element by element, so a change of order fails as surely as a missing name.
    for (const auto& c : cases) EXPECT_EQ(active_tool_names(at_home(c.path), c.generated), c.names) << c.path;
}

// The cache path is given in full and skips at_home, because the exact bytes, doubled slashes
// included, are what is tested.
struct ArgumentsCase {
    ToolKind kind;
    std::string cache;
    std::vector<std::string> args;
};

// npm is handed the parent of "_cacache", since it keeps that folder inside its cache directory;
// pip and uv get the path itself. A trailing "/" or "/." is dropped before the parent is taken,
// but doubled slashes further up stay as they were. The root has no parent and maps to itself.
TEST(ToolArguments, CarryTheExactCheckedBytes) {
    const std::vector<ArgumentsCase> cases = {
        {ToolKind::npm, "/Users/a/.npm/_cacache", {"cache", "clean", "--force", "--cache", "/Users/a/.npm"}},
        {ToolKind::npm, "/Users/a/.npm/_cacache/", {"cache", "clean", "--force", "--cache", "/Users/a/.npm"}},
        {ToolKind::npm, "/Users/a/.npm/_cacache/.", {"cache", "clean", "--force", "--cache", "/Users/a/.npm"}},
        {ToolKind::npm, "/Users/a//.npm//_cacache", {"cache", "clean", "--force", "--cache", "/Users/a//.npm"}},
        {ToolKind::npm, "/_cacache", {"cache", "clean", "--force", "--cache", "/"}},
        {ToolKind::npm, "/", {"cache", "clean", "--force", "--cache", "/"}},
        {ToolKind::pip,
         "/Users/a/Library/Caches/pip",
         {"-I", "-m", "pip", "--isolated", "--cache-dir", "/Users/a/Library/Caches/pip", "cache", "purge"}},
        {ToolKind::uv, "/Users/a/Library/Caches/uv", {"--cache-dir", "/Users/a/Library/Caches/uv", "cache", "clean"}},
        {ToolKind::uv,
         "/Users/a/Caf\xc3\xa9/Library/Caches/uv",
         {"--cache-dir", "/Users/a/Caf\xc3\xa9/Library/Caches/uv", "cache", "clean"}},
    };
    for (const auto& c : cases) {
        auto got = arguments(c.kind, c.cache);
        // Must stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(got.has_value()) << c.cache;
        EXPECT_EQ(*got, c.args) << c.cache;
    }
}

// Every tool kind refuses the same paths, so the checks don't depend on which command would be
// built.
TEST(ToolArguments, RefusePathsThatWouldReachTheToolChanged) {
    for (auto kind : {ToolKind::npm, ToolKind::pip, ToolKind::uv}) {
        EXPECT_EQ(arguments(kind, "/Users/a/\xff/.npm/_cacache").error(), ToolPathError::NotUtf8);
        // 0xc3 opens a two-byte sequence, and the string ends before the second byte.
        EXPECT_EQ(arguments(kind, "/Users/a/Library/Caches/uv\xc3").error(), ToolPathError::NotUtf8);
        EXPECT_EQ(arguments(kind, ".npm/_cacache").error(), ToolPathError::NotAbsolute);
        EXPECT_EQ(arguments(kind, "").error(), ToolPathError::NotAbsolute);
        // Starts with a slash but is still reported as NotAbsolute: a ".." component is refused
        // under the same error as a relative or empty path.
        EXPECT_EQ(arguments(kind, "/Users/a/../b/.npm/_cacache").error(), ToolPathError::NotAbsolute);
    }
    EXPECT_EQ(text(ToolPathError::NotUtf8), "Tool cache path is not valid UTF-8");
}

}  // namespace
