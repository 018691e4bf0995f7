/*
 * Checks scan preparation against a real engine and real folders in a temporary directory: which
 * roots are refused and in which words, what a refusal leaves behind, and what a granted token
 * stands for. The fixture installs a fresh engine for each test, and the tests look into its table
 * of prepared scans and its store between calls. One test fakes file status through the platform
 * layer, and another breaks the engine lock on purpose. The last one takes a recorded parent chain
 * and changes the folders beneath it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ov_base/hex.hpp"
#include "ov_core/policy.hpp"
#include "ov_ffi/scan_jobs.hpp"
#include "ov_ffi/worker_events.hpp"
#include "ov_scan/identity.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "platform/fs/testing.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime {
namespace {

using ov_ffi::testing::EngineTest;
using test_support::TempDir;
namespace fs = std::filesystem;

// An engine on dir/db with home dir/home, and folders to scan in dir/scan.
class PrepareScan : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        fs::create_directories(dir_ / "scan/a");
        fs::create_directories(dir_ / "scan/b");
        fs::create_directories(dir_ / "home/Documents/Orvane");
        fs::create_directories(dir_ / "home/Library/Application Support/Orvane");
        // Two links for two refusals: link/a has a link above the root, while rootlink is itself
        // the link.
        fs::create_directory_symlink(dir_ / "scan", dir_ / "link");
        fs::create_directory_symlink(dir_ / "scan/a", dir_ / "rootlink");
        std::ofstream(dir_ / "file") << "x";
        // The folder of the database file becomes the engine's storage folder, so dir/db is what
        // the tests expect to be protected and to find as the context's history.
        ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(dir_ / "db/engine.sqlite").has_value());
        // Set before a test prepares anything, because protection is judged against this home and
        // the context copies it.
        engine().home = dir_ / "home";
    }
    // Only for reading and setting fields between calls: the lock is released
    // at the end of the full expression.
    Engine& engine() { return take_engine().value().engine(); }
    std::size_t prepared_count() { return take_engine().value()->scan_jobs.prepared.size(); }
    // A store error reads as "no such job" here, which is how the tests see an id that was never
    // created.
    bool job_exists(const std::string& id) { return take_engine().value()->store.job(id).has_value(); }

    TempDir dir_;
};

// True for an empty string too, so the caller checks the length separately.
bool lowercase_hex(const std::string& s) { return std::all_of(s.begin(), s.end(), ov_base::is_lower_hex_digit); }

TEST_F(PrepareScan, RefusalsAnswerTheirSentenceAndIssueNoToken) {
    struct Case {
        const char* name;
        std::vector<std::string> roots;
        std::string expected;
        bool job_created;  // refusals after the job is made leave it behind
    };
    // job_created follows the order inside prepare: roots refused by inspect_root stop before the
    // job exists, protected ones after. In "second root invalid" the first root is fine, yet no
    // job is made, because the roots are all inspected first. "missing root" fails at the first
    // absent name, not at the last.
    const std::vector<Case> cases = {
        {"no roots", {}, "Choose approved scan roots", false},
        {"relative root", {"scan/a"}, "Choose an absolute approved root", false},
        {"dot-dot component", {dir_ / "scan/../scan/a"}, "Choose an absolute approved root", false},
        {"symlinked ancestor", {dir_ / "link/a"}, "Symlink roots and ancestors are refused", false},
        {"symlink root", {dir_ / "rootlink"}, "Symlink roots and ancestors are refused", false},
        {"plain file", {dir_ / "file"}, "Scan root must be a directory", false},
        {"missing root", {dir_ / "scan/missing/deeper"}, "No such file or directory (os error 2)", false},
        {"second root invalid", {dir_ / "scan/a", dir_ / "file"}, "Scan root must be a directory", false},
        {"the file-system root", {"/"}, "Protected scan root", true},
        {"the home folder", {dir_ / "home"}, "Protected scan root", true},
        {"the engine's own folder", {dir_ / "db"}, "Protected scan root", true},
        {"protected outside application data",
         {dir_ / "scan/a", dir_ / "home/Documents/Orvane"},
         "Protected scan root",
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case, since a job left behind by an earlier one would make the store
        // refuse a repeated id.
        const std::string job = "job-" + std::to_string(n++);
        auto r = prepare_scan(job, c.roots);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(job_exists(job), c.job_created);
        // Holds after each case, including those that leave a job behind: a refused preparation
        // hands out nothing that could be started.
        EXPECT_EQ(prepared_count(), 0u);
    }
}

// Every path check of the engine refuses a NUL, as the store's path rule
// does: a NUL would cut the path short at every system call after the check.
TEST_F(PrepareScan, EveryPathCheckRefusesANul) {
    using namespace std::string_literals;
    const std::string scan = dir_ / "scan";
    const std::string worker = dir_ / "file";
    const std::string home = dir_ / "home";
    // The s suffix keeps the NUL and what follows it; a plain literal would end there. Cut at the
    // NUL, the first path would name the existing folder scan/a and the third would name scan, so
    // a check that relied on system calls alone would accept them.
    const std::vector<std::string> paths = {
        scan + "/a/\0"s,
        scan + "/a/sub\0x"s,
        scan + "\0/a"s,
        scan + "/missing/x\0"s,
    };
    int n = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(ov_store::absolute_path(path));
        EXPECT_FALSE(ov_core::policy::valid_absolute_path(path));
        EXPECT_FALSE(ov_ffi::worker_events::approved(path, {scan}));
        EXPECT_EQ(inspect_root(path).error(), "Choose an absolute approved root");
        EXPECT_EQ(prepare_scan("nul-" + std::to_string(n++), {path}).error(), "Choose an absolute approved root");
        // Each argument is tried with the NUL while the other is valid, so neither check can hide
        // behind the other. The worker here is a plain text file, which is enough because
        // configure_worker looks at the path's text and not at the disk.
        EXPECT_EQ(configure_worker(path, home).error(), "Local absolute adapter paths required");
        EXPECT_EQ(configure_worker(worker, path).error(), "Local absolute adapter paths required");
        auto identity = ov_scan::read_identity(path);
        ASSERT_FALSE(identity);
        EXPECT_EQ(identity.error().text(), "NUL in path");
        auto opened = ov_scan::open_absolute_with_parents(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), "NUL in path");
    }
    EXPECT_EQ(prepared_count(), 0u);
}

TEST_F(PrepareScan, StoreRefusalsOfTheJobPassThrough) {
    EXPECT_EQ(prepare_scan("", {dir_ / "scan/a"}).error(), "invalid operation: empty identifier/version");
    ASSERT_TRUE(prepare_scan("same", {dir_ / "scan/a"}).has_value());
    // Another root under the same id, so the clash can only come from the id.
    auto again = prepare_scan("same", {dir_ / "scan/b"});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "database: UNIQUE constraint failed: jobs.id");
    // The one entry is the first call's; the refused repeat neither added a token nor removed the
    // earlier one.
    EXPECT_EQ(prepared_count(), 1u);
}

TEST_F(PrepareScan, ADatalessAncestorIsRefusedAndIssuesNoToken) {
    struct stat scan {};
    ASSERT_EQ(::lstat((dir_ / "scan").c_str(), &scan), 0);
    // Marks the folder scan as dataless in the status answers, matched by inode, so no real cloud
    // folder is needed. The root scan/a itself stays unmarked, which shows that a parent alone is
    // enough for a refusal.
    platform::fs::testing::ScopedStatusProvider dataless(
        [&](platform::fs::testing::StatusCall, platform::fs::Status& s) {
            if (s.inode == scan.st_ino) s.flags |= ov_scan::kDatalessFlag;
        });
    EXPECT_EQ(prepare_scan("cloud-below", {dir_ / "scan/a"}).error(),
              "Stored in iCloud; dataless content must not be opened");
    EXPECT_EQ(prepared_count(), 0u);
}

TEST_F(PrepareScan, TakesTheEngineOnlyAfterTheRootsAreChecked) {
    testing::reset_engine_for_tests();
    // With no engine installed, a bad root still gets its own sentence, so the path check must
    // come before the engine is taken. The good root on the next line gets as far as the engine
    // and fails there.
    EXPECT_EQ(prepare_scan("j", {dir_ / "file"}).error(), "Scan root must be a directory");
    EXPECT_EQ(prepare_scan("j", {dir_ / "scan/a"}).error(), "Initialize the local engine first");

    ASSERT_TRUE(ov_ffi::runtime::testing::install_engine_for_tests(dir_ / "db/engine.sqlite").has_value());
    try {
        // Held in a named variable so that the exception unwinds through it. That poisons the
        // lock, and later calls are refused instead of working on state that may be half changed.
        auto held = take_engine();
        throw std::runtime_error("fault while holding the engine");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(prepare_scan("j", {dir_ / "scan/a"}).error(), "Engine lock poisoned");
}

TEST_F(PrepareScan, IssuesDistinctOneUseTokensAndRecordsEachRoot) {
    // The double slash stays in context.roots, while the identity and the parent chain below match
    // those of the plain path scan/a.
    const std::string first_root = dir_.path() + std::string("/scan//a");  // kept exactly as given
    // A protected place that may still be scanned, because it counts as application data; the same
    // folder name under Documents is refused in the table above.
    const std::string app_data = dir_ / "home/Library/Application Support/Orvane";
    auto first = prepare_scan("first", {first_root, app_data});
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = prepare_scan("second", {dir_ / "scan/b"});
    ASSERT_TRUE(second.has_value()) << second.error();
    for (const std::string& token : {*first, *second}) {
        // 64 hex digits, that is 32 bytes.
        EXPECT_EQ(token.size(), 64u);
        EXPECT_TRUE(lowercase_hex(token)) << token;
    }
    EXPECT_NE(*first, *second);

    // Held to the end of the test because prepared and context below are references into the
    // engine's table.
    auto lock = take_engine();
    ASSERT_TRUE(lock.has_value());
    Engine& e = lock->engine();
    ASSERT_EQ(e.scan_jobs.prepared.size(), 2u);
    const Prepared& prepared = e.scan_jobs.prepared.at(*first);
    EXPECT_EQ(prepared.job_id, "first");
    const ScanContext& context = prepared.context;
    EXPECT_EQ(context.roots, (std::vector<std::string>{first_root, app_data}));
    ASSERT_EQ(context.root_identities.size(), 2u);
    EXPECT_EQ(context.root_identities[0], ov_scan::read_identity(dir_ / "scan/a").value());
    EXPECT_EQ(context.root_identities[1], ov_scan::read_identity(app_data).value());
    ASSERT_EQ(context.root_parents.size(), 2u);
    // The chain starts at the root's direct parent and ends at "/"; the root itself is not part of
    // it.
    EXPECT_EQ(context.root_parents[0].front().path, dir_.path() + std::string("/scan"));
    EXPECT_EQ(context.root_parents[0].back().path, "/");
    EXPECT_EQ(context.root_parents[1].front().path, dir_ / "home/Library/Application Support");
    EXPECT_EQ(context.home, dir_ / "home");
    EXPECT_EQ(context.history, dir_ / "db");

    const auto job = e.store.job("first").value();
    EXPECT_EQ(job.kind, "filesystem");
    EXPECT_EQ(job.status, ov_store::JobStatus::Prepared);
    EXPECT_TRUE(e.store.events("first", 0, 100)->empty());  // the token is never written down
}

TEST_F(PrepareScan, RecordedParentChainFailsAfterAnAncestorIsReplacedOrItsModeChanges) {
    ASSERT_TRUE(fs::create_directories(dir_ / "scan/deep/root"));
    auto token = prepare_scan("chain", {dir_ / "scan/deep/root"});
    ASSERT_TRUE(token.has_value()) << token.error();
    // Copied out, so the chain outlives the lock, which is released at the end of this statement.
    const auto chain = take_engine().value()->scan_jobs.prepared.at(*token).context.root_parents.at(0);
    ASSERT_EQ(chain.front().path, dir_ / "scan/deep");
    ASSERT_TRUE(policy_environment::revalidate_ancestors(chain).has_value());

    // scan is two levels above the root, so this shows that the check covers more than the direct
    // parent.
    ASSERT_EQ(::chmod((dir_ / "scan").c_str(), 0750), 0);
    EXPECT_EQ(policy_environment::revalidate_ancestors(chain).error(), "Ancestor replaced or unavailable");
    // Setting the mode back makes the chain pass again, so the mode itself is compared and not the
    // time of the change. This relies on the folder having been created as 0755, as under the
    // usual umask 022.
    ASSERT_EQ(::chmod((dir_ / "scan").c_str(), 0755), 0);
    ASSERT_TRUE(policy_environment::revalidate_ancestors(chain).has_value());

    fs::rename(dir_ / "scan/deep", dir_ / "scan/deep-old");
    // The path is the same as before but the folder is a new one, so a comparison of paths alone
    // would miss the swap.
    fs::create_directories(dir_ / "scan/deep/root");
    EXPECT_EQ(policy_environment::revalidate_ancestors(chain).error(), "Ancestor replaced or unavailable");
}

}  // namespace
}  // namespace ov_ffi::runtime
