/*
 * Asks is_protected about path strings and compares the verdicts with a table, then checks a
 * default engine and one with emptied settings. The table's engine has a custom history folder and
 * one generated root, and its rows vary the path and the two switches. Read together, they show
 * which rules a switch can lift and which hold regardless.
 */
#include <ov_native/engine.hpp>

#include <gtest/gtest.h>

namespace {

using namespace ov_native;

TEST(IsProtected, EdgeCases) {
    // The history folder is given with "./" and a closing slash on purpose: the rows for
    // /Users/u/hist/History match only if the setting is brought to standard form as well.
    OVMacEngine engine("/Users/u", "/Users/u/hist/./History/");
    // Below this root an app bundle is not protected even with both switches off. The match ends
    // at a component, so proj/buildx gains nothing from it.
    engine.scan_state.generated_roots = {"/Users/u/proj/build"};
    struct Case {
        const char* path;
        // Lifts the trash rule alone: a .git folder inside .Trash stays protected.
        bool ignoring_trash;
        // Lifts the rule for app bundles, as the two rows for Foo.app/Contents/MacOS/foo show, but
        // not those for .git, photo libraries or disk images.
        bool allowing_generated;
        bool expected;
    };
    // Many rows work in pairs that differ in one respect, so keep both halves when editing. In the
    // last group, ".git/.." vanishes before components are compared, and "build/../Foo.app"
    // becomes proj/Foo.app, which is outside the generated root.
    const Case cases[] = {
        {"/Users/u/proj/.git/config", false, false, true},
        {"/Users/u/proj/.git", true, true, true},
        {"/Users/u/git/config", false, false, false},
        {"/Users/u/proj/.GIT/config", false, false, false},  // components compare exactly
        {"/Users/u/.Trash/x", false, false, true},
        {"/Users/u/.Trash/x", true, false, false},
        {"/Volumes/V/.Trashes/501/x", false, false, true},
        {"/Volumes/V/.Trashes/501/x", true, false, false},
        {"/Users/u/.Trash/repo/.git/x", true, false, true},
        {"/Users/u/Pictures/Photos Library.photoslibrary", false, false, true},
        {"/Users/u/Pictures/Photos Library.photoslibrary/originals/x", true, true, true},
        {"/Users/u/Pictures/Old.PhotoLibrary", true, true, true},
        {"/Users/u/disk.sparsebundle/bands/0", true, true, true},
        {"/Users/u/proj/build/disk.sparseimage", true, true, true},  // the four hold under a generated root too
        {"/Applications/Foo.app", false, false, true},
        {"/Users/u/Applications/Foo.app/Contents/MacOS/foo", false, false, true},
        {"/Users/u/Applications/Foo.app/Contents/MacOS/foo", false, true, false},
        {"/Users/u/proj/build/Foo.app/Contents", false, false, false},
        {"/Users/u/proj/build", false, false, false},
        {"/Users/u/proj/buildx/Foo.app", false, false, true},
        {"/Users/u/x/Foo.APP", false, false, true},
        {"/Users/u/x/Foo.app.zip", false, false, false},
        {"/Users/u/x/Lib.framework/Headers", false, false, true},
        {"/Users/u/x/.bundle/config", false, false, false},  // a hidden name has no extension
        {"/Users/u/x/name.", false, false, false},
        {"/Users/u/hist/History", false, false, true},
        {"/Users/u/hist/History/session.json", false, false, true},
        {"/Users/u/hist/HistoryOld", false, false, false},
        {"/Users/u/Library/CloudStorage/Drive/x", false, false, true},
        {"/Users/u/Library/CloudStorageX", false, false, true},  // plain prefix, no "/" boundary
        {"/Users/u/Library/Mobile Documents/com~apple~CloudDocs/x", false, false, true},
        {"/Users/u/Library/Application Support/Orvane/cache", false, false, true},
        {"/Users/u/Library/Application Support/OrvaneX/cache", false, false, false},
        {"/Users/u/Documents/report.pdf", false, false, false},
        {"/", false, false, false},
        // Judged on the standard form.
        {"/Users/u/Documents/../Library/CloudStorage/x", false, false, true},
        {"/Users/u/Documents/../hist//History", false, false, true},
        {"/Users/u/.git/../Documents/x", false, false, false},
        {"/Users/u/proj/build/../Foo.app", false, false, true},
    };
    for (const auto& c : cases) {
        // The same path appears in several rows, so the trace needs both switches as well to tell
        // which row failed.
        SCOPED_TRACE(c.path);
        SCOPED_TRACE(c.ignoring_trash);
        SCOPED_TRACE(c.allowing_generated);
        EXPECT_EQ(engine.is_protected(c.path, c.ignoring_trash, c.allowing_generated), c.expected);
    }
}

TEST(IsProtected, TheDefaultHistoryFolderAndItsSiblings) {
    const OVMacEngine engine("/Users/u");
    EXPECT_TRUE(engine.is_protected("/Users/u/Library/Application Support/Orvane/History", false, false));
    // With both switches on, the history folder is still protected.
    EXPECT_TRUE(engine.is_protected("/Users/u/Library/Application Support/Orvane/History/a", true, true));
    // An emptied setting protects nothing rather than everything.
    OVMacEngine cleared("/Users/u", "");
    // The cloud paths are matched as plain prefixes, and an empty text is a prefix of every path,
    // so an empty setting has to be skipped instead of compared.
    cleared.settings.mobile_documents_path.clear();
    cleared.settings.cloud_storage_path.clear();
    EXPECT_FALSE(cleared.is_protected("/Users/u/Documents/x", false, false));
}

}  // namespace
