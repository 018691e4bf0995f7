#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_support/files.hpp"
#include "test_support/racer.hpp"
#include "test_support/temp_dir.hpp"

namespace ts = test_support;
namespace stdfs = std::filesystem;

namespace {

TEST(TempDir, IsAPrivateFolderOutsideAnyLinkAndGoesWithWhatATestLocked) {
    std::string path;
    {
        ts::TempDir dir("support-test");
        path = dir.path();
        char resolved[PATH_MAX];
        ASSERT_NE(::realpath(path.c_str(), resolved), nullptr);
        EXPECT_EQ(path, resolved);
        EXPECT_EQ(ts::mode_of(path), 0700u);
        EXPECT_EQ(stdfs::path(path).filename().string().rfind("support-test-", 0), 0u);
        EXPECT_EQ(dir / "a/b", path + "/a/b");
        ts::make_tree(path, {{"locked/inner/f", "x"}});
        ::chmod((dir / "locked/inner").c_str(), 0);
        ::chmod((dir / "locked").c_str(), 0);
        ::chmod(path.c_str(), 0500);
    }
    EXPECT_FALSE(stdfs::exists(path));
}

TEST(Files, WritersMakeWhatTheySayAndRefuseWhatIsThere) {
    ts::TempDir dir;
    ts::make_tree(dir.path(), {{"a/b/c.txt", "deep"}, {"top", ""}});
    EXPECT_EQ(ts::read_file(dir / "a/b/c.txt"), "deep");
    EXPECT_TRUE(stdfs::is_regular_file(dir / "top"));
    ts::write_sized(dir / "sized", 70000, 'q');
    EXPECT_EQ(ts::read_file(dir / "sized"), std::string(70000, 'q'));
    ts::write_file(dir / "moded", "x", 0640);
    EXPECT_EQ(ts::mode_of(dir / "moded"), 0640u);
    ts::make_dir(dir / "d", 0711);
    EXPECT_EQ(ts::mode_of(dir / "d"), 0711u);
    EXPECT_THROW(ts::touch(dir / "top"), std::runtime_error);
    EXPECT_THROW(ts::make_dir(dir / "d"), std::runtime_error);
    EXPECT_THROW(ts::write_file(dir / "missing/f", "x"), std::runtime_error);
    EXPECT_EQ(ts::mode_of(dir / "absent"), 0u);
}

TEST(NameSwapper, ExchangesUntilStoppedAndPutsBothNamesBack) {
    ts::TempDir dir;
    ts::write_file(dir / "a", "first");
    ts::write_file(dir / "b", "second");
    for (int run = 0; run < 20; ++run) {
        ts::NameSwapper swapper(dir / "a", dir / "b");
        while (swapper.exchanges() < run % 3 + 1) std::this_thread::yield();
        swapper.stop();
        ASSERT_EQ(ts::read_file(dir / "a"), "first") << "run " << run;
        ASSERT_EQ(ts::read_file(dir / "b"), "second") << "run " << run;
    }
}

TEST(DelayedRacer, ActsOnceAfterItsRelease) {
    int acted = 0;
    ts::DelayedRacer racer(1000, [&] { ++acted; });
    racer.release();
    EXPECT_TRUE(racer.finish());
    EXPECT_FALSE(racer.finish());
    EXPECT_EQ(acted, 1);
    ts::DelayedRacer never_released(0, [&] { ++acted; });
    EXPECT_TRUE(never_released.finish());  // finishing releases it
    EXPECT_EQ(acted, 2);
}

}  // namespace
