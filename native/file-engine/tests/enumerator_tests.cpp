/*
 * Walks a small real directory tree and checks which entries the enumerator answers, at what depth
 * and in what order. Tree builds the files and its walk() drives the enumerator to the end,
 * checking order and uniqueness on the way, so a test only compares the resulting map. The last
 * test puts its own record reader under the enumerator to make one folder fail, then checks both
 * answers an error handler can give.
 */
#include <platform/fs/testing.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "directory.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace ov_native;
using test_support::TempDir;
namespace stdfs = std::filesystem;
namespace pfs = platform::fs;

void one_byte_file(const std::string& path) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path) << "x";
}

// The member order matters: root is initialised from dir, so dir has to be declared first. The
// names are chosen for the filters: a hidden folder, a package with an upper-case extension, and a
// folder with a package extension in the middle of its name.
struct Tree {
    TempDir dir;
    std::string root = dir / "root";
    Tree() {
        for (const char* file :
             {"a/one", "a/b/two", ".hidden/three", "Tool.APP/Contents/four", "x.bundle.zip/five", "top"})
            one_byte_file(root + "/" + file);
        stdfs::create_directory_symlink(root + "/a", root + "/link");
    }
    // Relative path to depth of every entry answered.
    std::map<std::string, std::size_t> walk(EnumeratorOptions options, std::string_view skip = {},
                                            Enumerator::ErrorHandler on_error = {}) {
        std::map<std::string, std::size_t> seen;
        Enumerator entries(root, options, std::move(on_error));
        // The map sorts its keys and loses the order of arrival, so the order is kept separately
        // for the pre-order check.
        std::vector<std::string> order;
        while (auto entry = entries.next()) {
            const std::string relative(entry->path.substr(root.size() + 1));
            EXPECT_TRUE(relative.ends_with(entry->name)) << relative;
            // emplace reports false for a key that is already there, so an entry answered twice
            // fails here.
            EXPECT_TRUE(seen.emplace(relative, entry->depth).second) << relative;
            // Pre-order: a folder comes before everything below it.
            for (const auto& earlier : order) EXPECT_FALSE(earlier.starts_with(relative + "/")) << relative;
            order.push_back(relative);
            // The skip applies to the entry just answered, so it has to be asked for before the
            // next call of next().
            if (relative == skip) entries.skip_descendants();
        }
        return seen;
    }
};

TEST(Enumerator, EveryEntryOnceBeforeItsDescendantsNeverFollowingALink) {
    Tree tree;
    // Children of the root have depth 1, and the root itself is not answered. The link to "a"
    // appears as one entry with nothing such as "link/one" below it.
    const auto all = tree.walk({});
    EXPECT_EQ(all, (std::map<std::string, std::size_t>{{"a", 1},
                                                       {"a/one", 2},
                                                       {"a/b", 2},
                                                       {"a/b/two", 3},
                                                       {".hidden", 1},
                                                       {".hidden/three", 2},
                                                       {"Tool.APP", 1},
                                                       {"Tool.APP/Contents", 2},
                                                       {"Tool.APP/Contents/four", 3},
                                                       {"x.bundle.zip", 1},
                                                       {"x.bundle.zip/five", 2},
                                                       {"top", 1},
                                                       {"link", 1}}));
}

TEST(Enumerator, SkipsHiddenNamesPackageContentsAndChosenSubtrees) {
    Tree tree;
    // Five of the thirteen entries disappear: .hidden with its file, the two entries inside
    // Tool.APP, and a/b/two. The package and the skipped folder are still answered themselves.
    const auto some = tree.walk({.skip_hidden = true, .skip_package_descendants = true}, "a/b");
    EXPECT_EQ(some, (std::map<std::string, std::size_t>{{"a", 1},
                                                        {"a/one", 2},
                                                        {"a/b", 2},
                                                        {"Tool.APP", 1},
                                                        {"x.bundle.zip", 1},
                                                        {"x.bundle.zip/five", 2},
                                                        {"top", 1},
                                                        {"link", 1}}));
    for (const char* name : {"A.app", "b.Framework", "c.plugin", "d.kext", "e.photoslibrary", "f.photolibrary",
                             "g.sparsebundle", "h.xcarchive", "i.bundle"})
        EXPECT_TRUE(is_package_name(name)) << name;
    // Only the last extension counts, and it needs a name before it: "x.app.zip" ends in zip, and
    // ".app" is all extension.
    for (const char* name : {".app", "app", "x.app.zip", "x.sparseimage", "x.apps"})
        EXPECT_FALSE(is_package_name(name)) << name;
}

TEST(Enumerator, TheErrorHandlerSaysGoOnOrStop) {
    Tree tree;
    // The reader below receives only a descriptor, not a path, so the folder is recognised by its
    // inode number.
    const auto blocked = pfs::status_at(AT_FDCWD, tree.root + "/a").value().inode;
    // Reading the folder "a" fails as an unreadable folder would.
    pfs::testing::ScopedRecordReader reader([&](int fd, std::span<std::byte> buffer) -> pfs::Result<std::size_t> {
        if (pfs::status_fd(fd).value().inode == blocked) return std::unexpected(pfs::Errno{EACCES});
        // The other folders must still be read for real, so the call goes straight to the kernel;
        // a result of 0 marks the end of a folder.
        const long n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(pfs::Errno{errno});
        return static_cast<std::size_t>(n);
    });
    std::vector<std::pair<std::string, int>> errors;
    const auto went_on = tree.walk({}, {}, [&](std::string_view path, int error) {
        errors.emplace_back(path, error);
        return true;
    });
    EXPECT_EQ(errors, (std::vector<std::pair<std::string, int>>{{tree.root + "/a", EACCES}}));
    EXPECT_TRUE(went_on.contains("a") && went_on.contains("top") && !went_on.contains("a/one"));
    // Thirteen entries less a/one, a/b and a/b/two. The folder "a" itself stays, because its name
    // comes from reading the root.
    EXPECT_EQ(went_on.size(), 10u);

    int calls = 0;
    // The comma expression counts the call and then returns false, which ends the whole walk and
    // not just this folder.
    Enumerator stopping(tree.root, {}, [&](std::string_view, int) { return ++calls, false; });
    while (auto entry = stopping.next()) EXPECT_FALSE(entry->path.starts_with(tree.root + "/a/"));
    EXPECT_TRUE(stopping.stopped());
    EXPECT_EQ(calls, 1);
    // A stopped enumerator stays at its end when it is asked again.
    EXPECT_FALSE(stopping.next().has_value());
}

}  // namespace
