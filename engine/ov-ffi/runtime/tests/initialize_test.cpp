/*
 * Exercises initialize against a real temporary folder, from the check of the path through the
 * walk that creates its parent folders to opening the store and installing the one engine of the
 * process. Refusals are compared by their exact text or prefix, and the disk is then inspected,
 * because folders made before a refusal stay. The installed engine is process-wide state: tests
 * that need a second launch must release the engine they hold, reset, and initialize again. Checks
 * that need other privileges or risk a fatal signal run in a child process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ov_ffi/runtime.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/engine_test.hpp"
#include "test_support/files.hpp"
#include "test_support/unprivileged.hpp"

namespace ov_ffi::runtime {
namespace {

using ov_ffi::testing::EngineTest;
using test_support::mode_of;
using test_support::TempDir;

// A success becomes a visible marker, so a path accepted by mistake shows up as a plain text
// mismatch in the calling test.
std::string refusal(std::string_view path) {
    auto r = initialize(path);
    return r ? std::string("<accepted>") : r.error();
}

// A failed ASSERT returns from this helper only, which keeps error() from being read on a result
// that holds an engine; the calling test carries on.
void expect_no_engine() {
    auto engine = take_engine();
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), "Initialize the local engine first");
}

// Writes through a connection of its own, bypassing the store, so a test can plant a record that
// the store itself would not produce.
void raw_exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The text is copied before sqlite3_free releases it, and the handle is closed before the
    // assertion on rc, which would return early.
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

class Initialize : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A fixed umask of 022 makes the mode checks independent of the caller's shell. It would
        // turn a default 0777 folder into 0755, so a result of 0700 shows that the private mode
        // was asked for.
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_umask_);
        EngineTest::TearDown();
    }
    TempDir dir_;
    mode_t old_umask_ = 0;
};

TEST_F(Initialize, EveryOperationBeforeItAnswersInitializeFirst) {
    expect_no_engine();
    EXPECT_EQ(refusal("relative/engine.sqlite"), "Database must have an absolute local path");
    expect_no_engine();  // also after a failed initialisation
}

TEST_F(Initialize, RefusesRelativePaths) {
    // The last path also contains "..", yet it gets the relative-path text: that check comes
    // before the one on parents.
    for (const char* path : {"", "engine.sqlite", "./engine.sqlite", ".", "x/../engine.sqlite"}) {
        EXPECT_EQ(refusal(path), "Database must have an absolute local path") << path;
    }
    expect_no_engine();
}

// Parents are created one at a time from the top, so the walk has already made x when it meets
// ".." and stops; y is never reached.
TEST_F(Initialize, RefusesDotDotInTheParentsAndKeepsWhatItCreated) {
    EXPECT_EQ(refusal(dir_ / "x/../y/engine.sqlite"), "Unsafe database parent");
    EXPECT_EQ(mode_of(dir_ / "x"), 0700u);  // created before the walk reached ".."
    EXPECT_FALSE(std::filesystem::exists(dir_ / "y"));
    expect_no_engine();
}

TEST_F(Initialize, RefusesAParentThatIsASymlinkOrNotAFolder) {
    std::filesystem::create_directory(dir_ / "real");
    std::filesystem::create_directory_symlink(dir_ / "real", dir_ / "link");
    std::ofstream(dir_ / "file") << "x";
    // The three paths put the link directly above the database, put it higher up with a folder
    // still to create, and use a regular file as the parent. All give the same text.
    for (const std::string& path :
         {dir_ / "link/engine.sqlite", dir_ / "link/deeper/engine.sqlite", dir_ / "file/engine.sqlite"}) {
        EXPECT_EQ(refusal(path), "Database parent is inaccessible or a symlink") << path;
    }
    // Had the link been followed, the new folder or database would have appeared inside its
    // target.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "real/deeper"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "real/engine.sqlite"));
    expect_no_engine();
}

TEST_F(Initialize, RefusesADatabaseFileThatIsASymlink) {
    std::filesystem::create_directory(dir_ / "db");
    // SQLite accepts an empty file as a new database, so this target could be opened if the link
    // were followed. Its size staying 0 shows that nothing was written through the link.
    std::ofstream(dir_ / "elsewhere.sqlite").flush();
    std::filesystem::create_symlink(dir_ / "elsewhere.sqlite", dir_ / "db/engine.sqlite");
    const std::string text = refusal(dir_ / "db/engine.sqlite");
    EXPECT_EQ(text.rfind("database: ", 0), 0u) << text;
    EXPECT_EQ(std::filesystem::file_size(dir_ / "elsewhere.sqlite"), 0u);
    expect_no_engine();
}

TEST_F(Initialize, NulBytesAreRefusedWithTheirPosition) {
    // The explicit length, 19, keeps the bytes after the NUL, where a plain literal would end. The
    // reported position counts within the path component, not the whole path: in "ab\0c" the NUL
    // has index 2.
    EXPECT_EQ(refusal(dir_.path() + std::string("/ab\0c/engine.sqlite", 19)),
              "nul byte found in provided data at position: 2");
    // Here the NUL sits in the file name rather than in a parent, so the refusal carries the
    // database prefix.
    EXPECT_EQ(refusal(dir_.path() + std::string("/engine\0.sqlite", 15)).rfind("database: nul byte found", 0), 0u);
    expect_no_engine();
}

TEST_F(Initialize, CreatesMissingParentsPrivateAndKeepsExistingModes) {
    std::filesystem::create_directory(dir_ / "shared");
    ::chmod((dir_ / "shared").c_str(), 0755);
    ASSERT_TRUE(initialize(dir_ / "shared/a/b/c/engine.sqlite").has_value());
    EXPECT_EQ(mode_of(dir_ / "shared"), 0755u);
    // Each created level is checked, not just the deepest, since one open folder on the way would
    // expose the names below it.
    for (const char* folder : {"shared/a", "shared/a/b", "shared/a/b/c"}) {
        EXPECT_EQ(mode_of(dir_ / folder), 0700u) << folder;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "shared/a/b/c/engine.sqlite"));

    auto engine = take_engine();
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->engine().database_path, dir_ / "shared/a/b/c/engine.sqlite");
    EXPECT_EQ(engine->engine().storage_dir, dir_ / "shared/a/b/c");
    EXPECT_FALSE(engine->engine().scan_jobs.worker_path.has_value());
}

TEST_F(Initialize, SamePathAgainSucceedsAnotherIsRefused) {
    const std::string path = dir_ / "app/engine.sqlite";
    ASSERT_TRUE(initialize(path).has_value());
    // Doubled slashes, "." components and a trailing slash are spelling differences only, so each
    // of these must match the location already installed.
    for (const std::string& same : {path, dir_.path() + "//app//engine.sqlite", dir_.path() + "/./app/./engine.sqlite",
                                    dir_.path() + "/app/engine.sqlite/"}) {
        EXPECT_TRUE(initialize(same).has_value()) << same;
    }
    EXPECT_EQ(refusal(dir_ / "other/engine.sqlite"), "Engine already initialized for a different storage location");
    EXPECT_EQ(mode_of(dir_ / "other"), 0700u);  // its parents were made before the refusal
    EXPECT_FALSE(std::filesystem::exists(dir_ / "other/engine.sqlite"));
    // The same folder with another file name is a different location too: the comparison covers
    // the whole database path, not just the storage folder.
    EXPECT_EQ(refusal(dir_ / "app/engine2.sqlite"), "Engine already initialized for a different storage location");
    // The accepted respellings have not replaced the path of the first call. The temporary holds
    // the lock until the end of this statement.
    EXPECT_EQ(take_engine().value()->database_path, path);
}

// Runs initialize in a child without root's privileges and answers its text.
std::string refusal_without_privileges(const std::string& path) {
    // The installation, if one succeeds, happens in the child, so only the text comes back and
    // this process gains no engine.
    return test_support::run_unprivileged([&]() -> std::string {
        auto r = initialize(path);
        return r ? "<accepted>" : r.error();
    });
}

TEST_F(Initialize, AParentThatCannotBeEnteredOrWrittenIsRefused) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // let the unprivileged child reach inside
    std::filesystem::create_directories(dir_ / "closed/inner");
    std::filesystem::create_directory(dir_ / "readonly");
    // Mode 0700 is enough when the test runs as root, because the child is then another user.
    // Otherwise the child has the owner's rights, and the mode is lowered to 0 below.
    ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0700), 0);
    // Mode 0555 can be entered but not written, so the walk passes this folder and fails on
    // creating "new" inside it, which gives the system's text instead of the inaccessible one.
    ASSERT_EQ(::chmod((dir_ / "readonly").c_str(), 0555), 0);
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod((dir_ / "closed").c_str(), 0), 0);  // the owner is shut out too
    }
    EXPECT_EQ(refusal_without_privileges(dir_ / "closed/inner/engine.sqlite"),
              "Database parent is inaccessible or a symlink");
    EXPECT_EQ(refusal_without_privileges(dir_ / "readonly/new/engine.sqlite"), "Permission denied (os error 13)");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "readonly/new"));
}

TEST_F(Initialize, ConcurrentCallsCreateTheSameFoldersAndInstallOneEngine) {
    const std::string path = dir_ / "x/y/z/engine.sqlite";
    // Sized before the threads start, so each thread writes its own element and nothing is
    // reallocated under them.
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        threads.emplace_back([&, i] {
            // Odd threads use the plain spelling and even ones the doubled slash, so racing calls
            // must also agree that both name one location.
            auto r = initialize(i % 2 ? path : dir_.path() + "//x/y/z/engine.sqlite");
            answers[i] = r ? "ok" : r.error();
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, "ok");
    EXPECT_EQ(mode_of(dir_ / "x/y/z"), 0700u);
    EXPECT_EQ(refusal(dir_ / "x/other.sqlite"), "Engine already initialized for a different storage location");
}

TEST_F(Initialize, HomeComesFromTheEnvironmentAndIsEmptyWithoutIt) {
    const char* saved = ::getenv("HOME");
    // Copied because the setenv and unsetenv calls below may invalidate the text that getenv
    // points to.
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", "/home/someone", 1);
    ASSERT_TRUE(initialize(dir_ / "one/engine.sqlite").has_value());
    EXPECT_EQ(take_engine().value()->home, "/home/someone");

    // HOME is read when an engine is installed, so the changed environment shows only after a
    // reset and a new initialize.
    runtime::testing::reset_engine_for_tests();
    ::unsetenv("HOME");
    ASSERT_TRUE(initialize(dir_ / "one/engine.sqlite").has_value());
    EXPECT_EQ(take_engine().value()->home, "");
    if (saved) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(Initialize, LeftRunningJobsArePausedAndADamagedRecordIsEndedNotFatal) {
    const std::string path = dir_ / "engine.sqlite";
    ASSERT_TRUE(initialize(path).has_value());
    {
        auto engine = take_engine();
        ASSERT_TRUE(engine.has_value());
        ASSERT_TRUE(engine->engine().store.create_job("scan", "filesystem").has_value());
        ASSERT_TRUE(engine->engine().store.transition_job("scan", ov_store::JobStatus::Running, false).has_value());
        ASSERT_TRUE(engine->engine().store.create_job("photos", "photo_cleanup").has_value());
        ASSERT_TRUE(engine->engine().store.transition_job("photos", ov_store::JobStatus::Running, false).has_value());
    }
    runtime::testing::reset_engine_for_tests();  // as if the process had ended
    // The record is valid JSON with an id, a kind and a running status, but lacks what a complete
    // job needs, so it fails on decoding rather than on parsing.
    raw_exec(path, R"(INSERT INTO jobs VALUES('broken','{"id":"broken","kind":"filesystem","status":"running"}'))");

    // The first launch pauses the two running jobs and ends the broken one; the second must find
    // the same three states and add no further event.
    for (int launch = 0; launch < 2; ++launch) {
        auto r = initialize(path);
        ASSERT_TRUE(r.has_value()) << "launch " << launch << ": " << r.error();
        auto engine = take_engine();
        ASSERT_TRUE(engine.has_value());
        auto jobs = engine->engine().store.jobs();
        ASSERT_TRUE(jobs.has_value()) << jobs.error().display();
        ASSERT_EQ(jobs->size(), 3u);
        EXPECT_EQ((*jobs)[0].status, ov_store::JobStatus::Paused);
        EXPECT_EQ((*jobs)[1].status, ov_store::JobStatus::Paused);  // left for its own settlement
        EXPECT_EQ((*jobs)[2].id, "broken");
        EXPECT_EQ((*jobs)[2].status, ov_store::JobStatus::Failed);
        const auto events = engine->engine().store.events("broken", 0, 10).value();
        ASSERT_EQ(events.size(), 1u);  // ended once, not again at the next launch
        EXPECT_EQ(events[0].payload["status"], "failed");
        EXPECT_EQ(events[0].payload["reason"].get<std::string>().rfind("Unreadable job record: serialization: ", 0), 0u)
            << events[0].payload.dump();
        engine = std::unexpected(std::string());  // release before the reset
        runtime::testing::reset_engine_for_tests();
    }
}

TEST_F(Initialize, StoreFailuresLeaveNoEngine) {
    // A folder where the database file should be passes the parent checks and fails only when the
    // store is opened.
    std::filesystem::create_directory(dir_ / "folder.sqlite");
    const std::string text = refusal(dir_ / "folder.sqlite");
    EXPECT_EQ(text.rfind("database: ", 0), 0u) << text;
    expect_no_engine();
    // the next call starts again from the beginning
    EXPECT_TRUE(initialize(dir_ / "good.sqlite").has_value());
}

TEST_F(Initialize, IgnoresBrokenPipesSoAClosedReaderCannotKillTheProcess) {
    const std::string path = dir_ / "engine.sqlite";
    // The check runs in a child because a failure would kill the process by signal. The child
    // leaves through _exit with 3, 4 or 5 to tell the failing step, without running the test
    // framework's exit handlers.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        if (!initialize(path)) ::_exit(3);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(4);
        ::close(fds[0]);
        // With the read end closed, this write raises SIGPIPE. If initialize has set it to be
        // ignored, the call returns -1 with EPIPE; otherwise the child dies here and WIFSIGNALED
        // reports it.
        const ssize_t n = ::write(fds[1], "x", 1);
        ::_exit(n == -1 && errno == EPIPE ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ov_ffi::runtime
