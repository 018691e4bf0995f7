// The native driver killed with SIGKILL at each step of its moves, and at
// random instants: after a restart, reconciling every entry with what the disk
// shows loses no file and makes no wrong move.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "ov_ffi/runtime.hpp"
#include "crash_support.hpp"
#include "ov_ffi/move_fixture.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ov_ffi::testing::DriveHooks;
using ov_store::CleanupState;

// Points at which the child can kill itself. PlanStored comes once, before any move; the next four
// come in this order for each entry; Never leaves the kill to the parent's timer.
enum class Stage { PlanStored, Validated, Approved, Renamed, Reported, Never };

// A file that cannot be opened reads as empty text, so a lost file shows up as a content mismatch.
std::string content(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat so that a symlink is not mistaken for the file it points to. Zero stands for a path
// with nothing there.
std::uint64_t inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class MoveCrash : public ov_ffi::testing::MoveFixture {
protected:
    // Files of one run, scanned by the parent: `count` files under <run>/,
    // in four folders.
    std::vector<std::string> scan(const std::string& run, int count) {
        std::vector<std::string> paths;
        std::vector<json> findings;
        for (int i = 0; i < count; ++i) {
            // The text differs for each file, so a mix-up of two files is noticed: in run0, i = 1
            // gives run0/d1/f1 holding "run0 1".
            paths.push_back(
                file(run + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i), run + " " + std::to_string(i)));
            contents_[paths.back()] = content(paths.back());
        }
        for (const std::string& p : paths) findings.push_back(finding(p));
        // a completed scan of its own, which a restart leaves as it is
        scan_ = "scan-" + run;
        start_job(scan_, "filesystem");
        save(findings, scan_);
        end_job(scan_);
        return paths;
    }

    // Forks a driver that plans `paths` and moves them in order, killing
    // itself at `stage` of entry `at`, or killed by this process after
    // `after` when given. Then restarts the engine here.
    void crash(const std::vector<std::string>& paths, Stage stage, std::size_t at,
               std::optional<std::chrono::microseconds> after = std::nullopt) {
        // The engine is dropped before the fork because an open SQLite connection must not be
        // carried into a child; the driver and, later, this process each open their own.
        runtime::testing::reset_engine_for_tests();
        ov_ffi::testing::run_killed_driver([&] { drive_child(paths, stage, at); }, after);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(runtime::initialize(db()).has_value());
        // initialize takes the home folder from the environment, so the fixture's own is put back;
        // otherwise the paths would point at the real Trash.
        runtime::engine_slot().engine->home = home_;
    }

    [[noreturn]] void drive_child(const std::vector<std::string>& paths, Stage stage, std::size_t at) {
        const auto die_at = [&](Stage s, std::size_t i) {
            // SIGKILL cannot be caught, so no destructor, rollback or buffered write of the child
            // runs after this point, as in a real crash.
            if (s == stage && i == at) ::raise(SIGKILL);
        };
        // The exit codes 2, 3 and 4 mark a driver that failed at start, planning or moving, which
        // differs from one that died by the signal.
        if (!runtime::initialize(db())) ::_exit(2);
        runtime::engine_slot().engine->home = home_;
        std::vector<std::string> ids;
        for (const std::string& p : paths) ids.push_back(worker_events::path_id(p));
        auto planned = cleanup::prepare_file_cleanup(store(), scan_, ids, true, scope());
        if (!planned) ::_exit(3);
        die_at(Stage::PlanStored, at);
        std::size_t i = 0;
        for (const json& entry : (*planned)["entries"]) {
            // The hooks capture i by reference and run within drive, before the increment, so they
            // see the index of the entry being moved.
            const DriveHooks hooks{.validated = [&] { die_at(Stage::Validated, i); },
                                   .approved = [&] { die_at(Stage::Approved, i); },
                                   .renamed = [&] { die_at(Stage::Renamed, i); },
                                   .reported = [&] { die_at(Stage::Reported, i); }};
            const auto outcome = ov_ffi::testing::drive(entry, false, hooks);
            if (!outcome.answer) ::_exit(4);
            ++i;
        }
        ::_exit(0);
    }

    // Reconciles every entry of every cleanup job with both presences and
    // proves each file is exactly once where its entry says. Answers the
    // number of files found in the Trash.
    std::size_t reconcile_all() {
        std::size_t trashed = 0;
        std::set<std::string> seen;
        const std::vector<ov_store::Job> jobs = store().jobs().value();
        for (const ov_store::Job& job : jobs) {
            if (job.kind != "cleanup") continue;
            EXPECT_NE(job.status, ov_store::JobStatus::Running) << "a restart pauses every running job";
            const std::vector<ov_store::CleanupEntry> entries = store().cleanup_entries(job.id).value();
            for (const ov_store::CleanupEntry& e : entries) {
                const std::uint64_t d = e.expected.identity.device;
                // The store gets what the disk shows now at both paths, and decides from that
                // instead of from the last step reported before the kill.
                const auto r =
                    store().reconcile_cleanup(e.id, presence(e.original, d, false), presence(e.trash, d, true));
                EXPECT_TRUE(r.has_value());
                // A rename keeps the inode, so the number recorded in the plan identifies the file
                // at either path, whatever its name there.
                const std::uint64_t proven = e.expected.identity.inode;
                const bool in_trash = inode(e.trash) == proven, in_place = inode(e.original) == proven;
                // Unequal flags mean exactly one is true: both false would be a lost file, both
                // true the same file standing at two places.
                EXPECT_NE(in_trash, in_place) << e.original;
                const std::string& where = in_trash ? e.trash : e.original;
                EXPECT_EQ(content(where), contents_[e.original]) << where;
                if (in_trash) {
                    ++trashed;
                    // This also covers a kill between the rename and didMove: the move was never
                    // reported, yet the disk proves it.
                    EXPECT_EQ(r->state, CleanupState::Trashed) << e.original;
                } else {
                    EXPECT_EQ(inode(e.trash), 0u) << "nothing may stand at an unused destination";
                    EXPECT_EQ(r->state, CleanupState::PendingTrash) << e.original;
                    EXPECT_EQ(r->note, "move not performed; fresh authorization required") << e.original;
                    observe();
                    // The approval asked for before the crash does not survive it: an entry
                    // returned to pending cannot be moved under the old plan.
                    EXPECT_EQ(runtime::submit_cleanup_status(e.id, "willMove").error(),
                              "Cleanup was cancelled or already performed");
                }
                seen.insert(e.original);
            }
        }
        std::size_t in_trash_folder = 0;
        // Counting the folder itself catches strays that no entry names, which the loop over
        // entries could not see.
        for (const auto& item : stdfs::directory_iterator(home_ + "/.Trash")) in_trash_folder += item.exists();
        EXPECT_EQ(in_trash_folder, trashed) << "the Trash holds exactly the moved files";
        // A kill before the plan was stored leaves files without an entry. They were never checked
        // above, so they must still be at their original path with their text.
        for (const auto& [path, text] : contents_)
            if (!seen.contains(path)) {
                EXPECT_EQ(content(path), text) << "unplanned files stay";
            }
        return trashed;
    }

    std::map<std::string, std::string> contents_;
    std::string scan_;
};

TEST_F(MoveCrash, KilledAtEachStepOfAMove) {
    struct Case {
        const char* name;
        Stage stage;
        std::size_t trashed;  // of the three files, entry 1 the one killed at
    };
    const Case cases[] = {
        {"after the plan is stored", Stage::PlanStored, 0},
        {"after validation", Stage::Validated, 1},
        {"after willMove", Stage::Approved, 1},
        {"after the rename", Stage::Renamed, 2},
        {"after didMove", Stage::Reported, 2},
    };
    // The count accumulates because reconcile_all goes over the entries of earlier runs again and
    // the Trash keeps their files: the expected totals are 0, 1, 2, 4 and 6.
    std::size_t total = 0;
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paths = scan("run" + std::to_string(run++), 3);
        // Entry 1 is the middle file, so entry 0 has been moved completely and entry 2 not begun,
        // except at PlanStored, where nothing has moved.
        crash(paths, c.stage, 1);
        total += c.trashed;
        EXPECT_EQ(reconcile_all(), total);
        // Later totals build on this one, so going on after a failure would only repeat it.
        if (HasFailure()) break;
    }
}

TEST_F(MoveCrash, KilledAtRandomInstantsAcrossManyEntries) {
    // The fixed seed repeats the same delays on each run, though where a kill lands still depends
    // on the machine's speed.
    std::mt19937 random(1215);
    std::size_t before = 0;
    for (int run = 0; run < 6; ++run) {
        const auto paths = scan("random" + std::to_string(run), 40);
        // The delay lies between 0 and 399,999 microseconds, so a kill may come before the plan
        // exists, or in the middle of any step.
        crash(paths, Stage::Never, 0, std::chrono::microseconds(random() % 400'000));
        // No exact count can be expected here; the checks inside reconcile_all carry the test, and
        // the difference from the previous total is printed to show how far the driver got.
        const std::size_t now = reconcile_all();
        std::printf("run %d: %zu of 40 moved before the kill\n", run, now - before);
        before = now;
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace ov_ffi::runtime
