/*
 * Exercises the support library against the real system: folders, forked children, files, racing
 * threads and named processes. Objects whose cleanup matters live in an inner block, and what they
 * should have removed or ended is checked after it closes. Paths and process numbers are therefore
 * copied out before the block ends.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "test_support/files.hpp"
#include "test_support/named_processes.hpp"
#include "test_support/racer.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/unprivileged.hpp"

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
        // Equality with the resolved path shows that no part of it is a symbolic link.
        EXPECT_EQ(path, resolved);
        EXPECT_EQ(ts::mode_of(path), 0700u);
        EXPECT_EQ(stdfs::path(path).filename().string().rfind("support-test-", 0), 0u);
        EXPECT_EQ(dir / "a/b", path + "/a/b");
        // The folders are then locked from the inside out, as an unprivileged caller cannot reach
        // through a parent of mode 0. The last lock, 0500 on the top folder, forbids removing
        // entries until the destructor restores it.
        ts::make_tree(path, {{"locked/inner/f", "x"}});
        ::chmod((dir / "locked/inner").c_str(), 0);
        ::chmod((dir / "locked").c_str(), 0);
        ::chmod(path.c_str(), 0500);
    }
    EXPECT_FALSE(stdfs::exists(path));
}

TEST(TempDir, UnderAChosenParentStartsWhereItsLinkLeads) {
    ts::TempDir outer("support-test");
    ts::make_dir(outer / "real");
    stdfs::create_directory_symlink(outer / "real", outer / "link");
    std::string path;
    {
        ts::TempDir inner("chosen", outer / "link");
        path = inner.path();
        // The parent is the link's target, not the link, because the constructor resolves it
        // before adding a name.
        EXPECT_EQ(stdfs::path(path).parent_path().string(), outer / "real");
        EXPECT_EQ(ts::mode_of(path), 0700u);
    }
    EXPECT_FALSE(stdfs::exists(path));
    // A missing parent cannot be resolved, so the constructor throws before it creates anything.
    EXPECT_THROW(ts::TempDir("chosen", outer / "absent"), std::runtime_error);
}

TEST(RunInChild, AnswersWhatTheBodyAnsweredOrWhyItCouldNot) {
    // The 100,000-byte answer is larger than Linux's default pipe capacity of 65,536 bytes, so it
    // arrives only if the parent reads while the child writes. The bracketed answer checks that a
    // body's own text in that form is not taken for a failure.
    struct Case {
        const char* name;
        std::function<std::string()> body;
        std::string expected;
        bool failed;
    } cases[] = {
        {"success", [] { return std::string(); }, "", false},
        {"a long answer", [] { return std::string(100'000, 'a'); }, std::string(100'000, 'a'), false},
        {"an answer in brackets", [] { return std::string("<accepted>"); }, "<accepted>", false},
        {"a std exception", []() -> std::string { throw std::runtime_error("boom"); }, "<exception: boom>", true},
        {"anything thrown", []() -> std::string { throw 7; }, "<exception>", true},
        {"a child that dies", []() -> std::string { ::_exit(1); }, std::string(ts::kChildDidNotFinish), true},
    };
    for (const auto& c : cases) {
        const std::string answer = ts::run_in_child(c.body);
        EXPECT_EQ(answer, c.expected) << c.name;
        EXPECT_EQ(ts::child_failed(answer), c.failed) << c.name;
    }
    // Checked on the text itself, as no case above leads to this answer.
    EXPECT_TRUE(ts::child_failed(ts::kCouldNotDropPrivileges));
}

TEST(RunUnprivileged, DropsRootsRightsInTheChildOnly) {
    const uid_t before = ::geteuid();
    const std::string answer = ts::run_unprivileged([] { return std::to_string(::geteuid()); });
    // A caller that is not root keeps its own user ID, so the expected text depends on who runs
    // the test.
    EXPECT_EQ(answer, before == 0 ? "65534" : std::to_string(before));
    EXPECT_EQ(::geteuid(), before);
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
    // touch opens with O_EXCL and mkdir refuses an existing name, so neither takes over what is
    // there. write_file does not create parent folders, which is why the missing one throws too.
    EXPECT_THROW(ts::touch(dir / "top"), std::runtime_error);
    EXPECT_THROW(ts::make_dir(dir / "d"), std::runtime_error);
    EXPECT_THROW(ts::write_file(dir / "missing/f", "x"), std::runtime_error);
    EXPECT_EQ(ts::mode_of(dir / "absent"), 0u);
}

TEST(NameSwapper, ExchangesUntilStoppedAndPutsBothNamesBack) {
    ts::TempDir dir;
    ts::write_file(dir / "a", "first");
    ts::write_file(dir / "b", "second");
    // The runs wait for at least 1, 2 or 3 exchanges in turn, though the thread may make more
    // before it stops. Both names must read as before whether the final count is odd or even.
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
    // The first finish joined the thread, so the second finds nothing to join and returns false
    // without acting again.
    EXPECT_FALSE(racer.finish());
    EXPECT_EQ(acted, 1);
    ts::DelayedRacer never_released(0, [&] { ++acted; });
    EXPECT_TRUE(never_released.finish());  // finishing releases it
    EXPECT_EQ(acted, 2);
}

TEST(NamedProcesses, EachRunsUnderItsOwnNameUntilDropped) {
    if (!std::filesystem::exists("/proc/self/comm")) GTEST_SKIP() << "no process table";
    // These cover a punctuation mark, no text at all, a three-byte UTF-8 character and 15 bytes,
    // the longest name Linux keeps, as its 16-byte field includes the ending zero.
    const std::vector<std::string> names = {"?", "", "\xE4\xB8\x8B", "fifteen-bytes-x"};
    std::vector<pid_t> pids;
    {
        const ts::NamedProcesses processes(names);
        ASSERT_TRUE(processes.started());
        pids = processes.pids();
        ASSERT_EQ(pids.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::ifstream comm("/proc/" + std::to_string(pids[i]) + "/comm", std::ios::binary);
            // The kernel ends comm with a newline, so even the empty name reads as one byte.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(comm), {}), names[i] + "\n");
        }
    }
    // An ended process keeps its /proc entry until it is reaped, so a missing entry shows that the
    // destructor did both.
    for (const pid_t pid : pids) EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid;
    // No process can start from this path, so the constructor reports failure through started()
    // rather than by throwing.
    const ts::NamedProcesses missing({"x"}, "/nonexistent/program");
    EXPECT_FALSE(missing.started());
}

}  // namespace
