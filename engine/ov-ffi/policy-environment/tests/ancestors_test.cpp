#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ov_base/paths.hpp"
#include "ov_ffi/policy_environment.hpp"
#include "ov_scan/identity.hpp"
#include "platform/fs/testing.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_ffi::policy_environment {
namespace {

using test_support::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> paths_of(const AncestorChain& chain) {
    std::vector<std::string> out;
    for (const auto& entry : chain) out.push_back(entry.path);
    return out;
}

// dir/p/q/r/build, a chain of real folders to record and then disturb.
class Ancestors : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_ / "p/q/r/build"); }
    std::string leaf() const { return dir_ / "p/q/r/build"; }
    AncestorChain record() {
        auto chain = safe_ancestors(leaf());
        EXPECT_TRUE(chain.has_value()) << chain.error();
        return chain.value_or(AncestorChain{});
    }
    TempDir dir_;
};

TEST_F(Ancestors, RecordsEveryAncestorNearestFirstUpToTheRoot) {
    const AncestorChain chain = record();
    std::vector<std::string> expected = {dir_ / "p/q/r", dir_ / "p/q", dir_ / "p"};
    for (std::string above = dir_.path(); above != "/"; above = fs::path(above).parent_path().string())
        expected.push_back(above);
    expected.push_back("/");
    EXPECT_EQ(paths_of(chain), expected);
    // Folders above the test's own are shared with tests running beside this
    // one, whose folders move their times: only their object is compared.
    for (const auto& entry : chain) {
        const auto now = ov_scan::read_identity(entry.path).value();
        if (ov_base::paths::under_or_at(entry.path, dir_.path())) {
            EXPECT_EQ(entry.identity, now) << entry.path;
        } else {
            EXPECT_EQ(entry.identity.device, now.device) << entry.path;
            EXPECT_EQ(entry.identity.inode, now.inode) << entry.path;
            EXPECT_EQ(entry.identity.mode, now.mode) << entry.path;
        }
    }
}

TEST_F(Ancestors, BelowTheRootTheChainIsTheRootAloneAndTheRootHasNone) {
    auto tmp = safe_ancestors("/tmp");
    ASSERT_TRUE(tmp.has_value()) << tmp.error();
    EXPECT_EQ(paths_of(*tmp), std::vector<std::string>{"/"});
    EXPECT_EQ(safe_ancestors("/").error(), "Missing parent");
}

TEST_F(Ancestors, RefusesAnAncestorThatIsNotAPlainFolder) {
    fs::create_directory_symlink(dir_ / "p", dir_ / "link");
    std::ofstream(dir_ / "file") << "x";
    EXPECT_EQ(safe_ancestors(dir_ / "link/q").error(), "Unsafe ancestor");
    EXPECT_EQ(safe_ancestors(dir_ / "file/x").error(), "Unsafe ancestor");
    EXPECT_EQ(safe_ancestors(dir_ / "missing/x").error(), "No such file or directory (os error 2)");
}

TEST_F(Ancestors, RefusesADatalessAncestorWhenRecordingAndChecking) {
    const AncestorChain chain = record();
    struct stat nearest {};
    ASSERT_EQ(::lstat((dir_ / "p/q/r").c_str(), &nearest), 0);
    platform::fs::testing::ScopedStatusProvider dataless(
        [&](platform::fs::testing::StatusCall, platform::fs::Status& s) {
            if (s.inode == nearest.st_ino) s.flags |= ov_scan::kDatalessFlag;
        });
    EXPECT_EQ(safe_ancestors(leaf()).error(), "Unsafe ancestor");
    EXPECT_EQ(revalidate_ancestors(chain).error(), "Ancestor replaced or unavailable");
    // further up, the folder cannot even be passed through to read the ones below
    EXPECT_FALSE(safe_ancestors(dir_ / "p/q/r/build/x").has_value());
}

TEST_F(Ancestors, RevalidationIgnoresContentChangesButNotReplacementOrMode) {
    const AncestorChain chain = record();
    // entries coming and going inside change times, sizes and link counts only
    std::ofstream(dir_ / "p/q/new-file") << "content";
    fs::create_directory(dir_ / "p/q/new-folder");
    fs::remove(dir_ / "p/q/new-file");
    ASSERT_TRUE(revalidate_ancestors(chain).has_value());

    EXPECT_EQ(revalidate_ancestors({}).error(), "Missing ancestor proof");

    // the nearest folder moved away and a new one put in its place
    fs::rename(dir_ / "p/q/r", dir_ / "p/q/r-old");
    fs::create_directories(dir_ / "p/q/r/build");
    EXPECT_EQ(revalidate_ancestors(chain).error(), "Ancestor replaced or unavailable");
    // a symbolic link to the folder that used to stand there
    fs::remove_all(dir_ / "p/q/r");
    fs::create_directory_symlink(dir_ / "p/q/r-old", dir_ / "p/q/r");
    EXPECT_EQ(revalidate_ancestors(chain).error(), "Ancestor replaced or unavailable");
    // back as it was
    fs::remove(dir_ / "p/q/r");
    fs::rename(dir_ / "p/q/r-old", dir_ / "p/q/r");
    ASSERT_TRUE(revalidate_ancestors(chain).has_value());
    // a folder further up replaced: found when its own entry is checked
    fs::rename(dir_ / "p", dir_ / "p-old");
    fs::create_directories(dir_ / "p");
    fs::rename(dir_ / "p-old/q", dir_ / "p/q");
    EXPECT_EQ(revalidate_ancestors(chain).error(), "Ancestor replaced or unavailable");
    fs::rename(dir_ / "p/q", dir_ / "p-old/q");
    fs::remove(dir_ / "p");
    fs::rename(dir_ / "p-old", dir_ / "p");
    ASSERT_TRUE(revalidate_ancestors(chain).has_value()) << revalidate_ancestors(chain).error();

    // the whole mode is compared, permission bits included
    const unsigned original = test_support::mode_of(dir_ / "p");
    ASSERT_EQ(::chmod((dir_ / "p").c_str(), original & ~0200u), 0);
    EXPECT_EQ(revalidate_ancestors(chain).error(), "Ancestor replaced or unavailable");
    ASSERT_EQ(::chmod((dir_ / "p").c_str(), original), 0);
    ASSERT_TRUE(revalidate_ancestors(chain).has_value());

    // gone altogether: the reading error, not a replacement
    fs::remove_all(dir_ / "p");
    EXPECT_EQ(revalidate_ancestors(chain).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ov_ffi::policy_environment
