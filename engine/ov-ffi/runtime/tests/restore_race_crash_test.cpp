// Restores raced and killed: a thread swapping things on disk between the
// engine's approval of a restore and the rename back, and the native driver
// killed with SIGKILL at each step. Either way exactly the proven object comes
// back to its place or stays in the Trash, and nothing else is touched.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ov_ffi/runtime.hpp"
#include "crash_support.hpp"
#include "ov_ffi/move_fixture.hpp"
#include "ov_ffi/swap_support.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_json/value.hpp"
#include "ov_store/job.hpp"

namespace ov_ffi::runtime {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ov_ffi::testing::drive;
using ov_ffi::testing::DriveHooks;
using ov_ffi::testing::DriveResult;
using ov_ffi::testing::put_back;
using ov_ffi::testing::Swap;
using ov_ffi::testing::swap_for_link;
using ov_store::CleanupState;

constexpr int kRounds = 200;  // per kind of swap

// Follows links, and gives an empty string for a file that can't be opened.
std::string content(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link reports its own inode and not its target's. 0 means nothing could be found
// at the path. A rename keeps the inode, which is why the tests use it to recognise an object
// wherever it has gone.
std::uint64_t inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& item : stdfs::directory_iterator(folder)) out.insert(item.path().filename().string());
    return out;
}

// A failed outcome is recorded as a test failure and becomes a null json, so the caller goes on
// with that instead of stopping here.
json parsed(const Outcome<std::string>& text) {
    EXPECT_TRUE(text.has_value()) << text.error();
    return text ? ov_json::parse_value(*text).value() : json();
}

class RestoreFixture : public ov_ffi::testing::MoveFixture {
protected:
    // Moves `paths` to the Trash through the native order, planned as one
    // session: its id.
    std::string trash_all(const std::vector<json>& entries) {
        // With false, drive runs the move to the Trash; the restores below pass true. Each entry
        // has to end in a completed rename and an accepted report, or the restore would start from
        // a state the tests don't mean to cover.
        for (const json& e : entries) {
            const DriveResult moved = drive(e, false);
            EXPECT_EQ(moved.step, DriveResult::Renamed);
            EXPECT_TRUE(moved.answer.has_value()) << moved.answer.error();
        }
        // The entries must come from one plan, since the first one's job id stands for all of
        // them. An empty list has no session and gives an empty string.
        return entries.empty() ? std::string() : entries[0]["job_id"].get<std::string>();
    }
};

std::string parent_of(const json& e) { return stdfs::path(e["original"].get<std::string>()).parent_path(); }

// Keeps a victim, a decoy and a look-alike folder outside the restored tree. The swaps point at
// these, and after the rounds they must be as they were.
class RestoreRace : public RestoreFixture {
protected:
    void SetUp() override {
        RestoreFixture::SetUp();
        victim_ = file("outside/victim", "victim");
        decoy_ = file("outside/decoy", "decoy");
        // no member named like the restored files, so a restore through the
        // link would land there rather than collide
        look_ = root_ + "/outside/look";
        file("outside/look/other", "look-alike");
        // Contents alone would not reveal a bystander replaced by an equal file, so the inodes are
        // kept too.
        victim_inode_ = inode(victim_);
        decoy_inode_ = inode(decoy_);
    }

    void expect_bystanders_unchanged() {
        EXPECT_EQ(content(victim_), "victim");
        EXPECT_EQ(inode(victim_), victim_inode_);
        EXPECT_EQ(content(decoy_), "decoy");
        EXPECT_EQ(inode(decoy_), decoy_inode_);
        EXPECT_EQ(names_in(look_), std::set<std::string>{"other"});
        EXPECT_EQ(content(look_ + "/other"), "look-alike");
    }

    // Trashes kRounds files as one session, then restores them one by one while a second thread
    // performs the swap at a random moment after the engine's approval. Which side wins differs
    // per round, so a refused restore is as acceptable as a completed one. What must hold either
    // way is that the proven object is in exactly one of its two places.
    void race(const std::string& kind, const Swap& swap) {
        std::vector<std::string> paths;
        for (int i = 0; i < kRounds; ++i) paths.push_back(file(kind + "/r" + std::to_string(i) + "/f", "real"));
        const std::string session = trash_all(plan(paths));
        const json restore_plan = parsed(prepare_restore_json(session));
        ASSERT_EQ(restore_plan["entries"].size(), paths.size()) << restore_plan["skipped"].dump();
        // The fixed seed repeats the delays from run to run, though the thread timing still
        // varies.
        std::mt19937 random(20261215);
        int restored = 0, refused = 0, natively_refused = 0;
        for (const json& entry : restore_plan["entries"]) {
            const std::string original = entry["original"], trash = entry["trash"];
            const std::uint64_t proven = entry["trash_snapshot"]["identity"]["inode"];
            const int delay = static_cast<int>(random() % 30000);
            test_support::DelayedRacer racer(delay, [&] { swap.swap(entry); });
            const DriveHooks hooks{
                .validated = {},
                .approved = [&] { racer.release(); },
                .renamed =
                    [&] {
                        racer.finish();
                        swap.undo(entry);
                    },
                .reported = {},
            };
            const auto outcome = drive(entry, true, hooks);
            // Covers a drive that ended without getting as far as the renamed hook, so that one
            // round's swap doesn't leak into the next.
            if (racer.finish()) swap.undo(entry);
            if (outcome.step == DriveResult::RenameFailed) ++natively_refused;

            const bool in_place = inode(original) == proven, in_trash = inode(trash) == proven;
            // On two bools, unequal means exactly one is true: neither lost from both places nor
            // present in both.
            EXPECT_NE(in_trash, in_place) << swap.name << " " << original;
            // A refused restore may leave the original empty, but whatever stands there must be
            // the proven object and not a link or the decoy.
            if (inode(original) != 0) {
                EXPECT_TRUE(in_place) << swap.name << ": something else is at the original";
            }
            // Checked in one direction only: a stored Restored state requires the file in place,
            // while a file in place with another state is not failed here.
            if (stored(entry).state == CleanupState::Restored) {
                EXPECT_TRUE(in_place) << swap.name;
            }
            EXPECT_EQ(content(in_place ? original : trash), "real") << swap.name;
            in_place ? ++restored : ++refused;
            // Stops at the first bad round, but the bystanders are still checked below.
            if (::testing::Test::HasFailure()) break;
        }
        expect_bystanders_unchanged();
        std::printf("%s: %d restored, %d left in the Trash (%d refused by the native move)\n", swap.name, restored,
                    refused, natively_refused);
        // Refusing each restore would pass the checks above, so at least one has to succeed. The
        // number refused is only printed, as it depends on timing.
        EXPECT_GT(restored, 0) << swap.name;
    }

    std::string victim_, decoy_, look_;
    std::uint64_t victim_inode_ = 0, decoy_inode_ = 0;
};

// A restore that moved whatever has the name would put the link at the original, where its inode
// differs from the proven one.
TEST_F(RestoreRace, TrashItemSwappedForALinkToAVictim) {
    race("link", {"Trash item -> link to victim", [&](const json& e) { swap_for_link(e["trash"], victim_); },
                  [&](const json& e) { put_back(e["trash"]); }});
}

TEST_F(RestoreRace, TrashItemExchangedWithADecoy) {
    const auto exchange = [&](const json& e) {
        // Exchanges the two names in one step, so neither is missing in between. The result is
        // ignored because the item may already have been moved back, in which case the call fails
        // and changes nothing.
        const std::string p = e["trash"];
        (void)::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, decoy_.c_str(), RENAME_EXCHANGE);
    };
    race("decoy", {"Trash item <-> decoy", exchange, [&](const json& e) {
                       // back only while the decoy is away from its place
                       if (inode(decoy_) != decoy_inode_) exchange(e);
                   }});
}

// Here the destination changes and not the item. A restore that resolved the parent path again
// would drop its file "f" into the look-alike folder, where the check on that folder's names would
// find it.
TEST_F(RestoreRace, OriginalParentSwappedForALinkToALookAlikeTree) {
    race("parent", {"original parent -> link to look-alike", [&](const json& e) { swap_for_link(parent_of(e), look_); },
                    [&](const json& e) { put_back(parent_of(e)); }});
}

// The points at which the forked driver can kill itself, in the order it reaches them. Never
// matches none of them and leaves the kill to the parent process.
enum class Stage { PlanStored, Approved, Renamed, Reported, Never };

// Each run has its own scan job, session and files, but the runs of one test share the database
// and the Trash. The checks at the end of a run therefore look at earlier sessions as well.
class RestoreCrash : public RestoreFixture {
protected:
    // `count` files of one run, scanned by a job of their own and moved to the
    // Trash: the session's id.
    std::string trashed_session(const std::string& run, int count) {
        std::vector<json> findings;
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            // Files are spread over four folders and each has its own text: in run "run0", file 5
            // would be d1/f5 holding "run0 5". A file restored to another's place would show by
            // its content.
            const std::string p =
                file(run + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i), run + " " + std::to_string(i));
            contents_[p] = content(p);
            findings.push_back(finding(p));
            ids.push_back(findings.back()["id"]);
        }
        const std::string scan = "scan-" + run;
        start_job(scan, "filesystem");
        save(findings, scan);
        end_job(scan);
        // A failed plan returns an empty id and is not added to sessions_, which holds only
        // sessions with files to account for.
        auto planned = cleanup::prepare_file_cleanup(store(), scan, ids, true, scope());
        EXPECT_TRUE(planned.has_value()) << planned.error();
        if (!planned) return {};
        const std::string session = trash_all((*planned)["entries"].get<std::vector<json>>());
        sessions_.push_back(session);
        return session;
    }

    // Forks a driver that plans the restore of `session` and drives it in
    // order, killing itself at `stage` of entry `at`, or killed by this
    // process after `after` when given. Then restarts the engine here.
    void crash(const std::string& session, Stage stage, std::size_t at,
               std::optional<std::chrono::microseconds> after = std::nullopt) {
        // The engine is reset before the fork, so the child initializes its own from the database,
        // and this process does the same once the child is dead. Recovery then works from what
        // reached the disk and not from memory.
        runtime::testing::reset_engine_for_tests();
        ov_ffi::testing::run_killed_driver([&] { drive_child(session, stage, at); }, after);
        // A fatal assertion inside the helper returns from the helper only, so it has to be
        // checked for here.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(runtime::initialize(db()).has_value());
        runtime::engine_slot().engine->home = home_;
    }

    [[noreturn]] void drive_child(const std::string& session, Stage stage, std::size_t at) {
        const auto die_at = [&](Stage s, std::size_t i) {
            // SIGKILL can't be caught, so no destructor or cleanup handler runs between the chosen
            // step and the death of the process.
            if (s == stage && i == at) ::raise(SIGKILL);
        };
        // The child leaves through _exit, which skips the exit handlers and static destructors
        // inherited from the test process. The codes 2, 3 and 4 tell a failed start, plan and
        // restore apart.
        if (!runtime::initialize(db())) ::_exit(2);
        runtime::engine_slot().engine->home = home_;
        auto planned = prepare_restore_json(session);
        if (!planned) ::_exit(3);
        // The plan is made once for the session, so the index passed is the wanted one itself and
        // only the stage decides.
        die_at(Stage::PlanStored, at);
        const json plan = ov_json::parse_value(*planned).value();
        std::size_t i = 0;
        for (const json& entry : plan["entries"]) {
            // The hooks capture i by reference and so compare the index of the entry being driven.
            const DriveHooks hooks{.validated = {},
                                   .approved = [&] { die_at(Stage::Approved, i); },
                                   .renamed = [&] { die_at(Stage::Renamed, i); },
                                   .reported = [&] { die_at(Stage::Reported, i); }};
            if (!drive(entry, true, hooks).answer) ::_exit(4);
            ++i;
        }
        ::_exit(0);
    }

    // Settles `session` through the recovery view and a new restore plan, and
    // proves each file is exactly once where its entry says: the number of
    // its files restored.
    std::size_t settle(const std::string& session, bool planned = true) {
        // Recovery comes before the new plan, so the states compared below are those it settled
        // after the kill. Asking twice must give the same view, so looking again changes no
        // answer.
        const json view = parsed(recovery_json(session));
        EXPECT_EQ(parsed(recovery_json(session)), view) << "two calls in a row agree";
        std::size_t restored = 0;
        std::set<std::string> still_trashed;
        for (const json& item : view["items"]) {
            const std::string original = item["original"], trash = item["trash"];
            const std::uint64_t proven = item["expected"]["identity"]["inode"];
            const bool in_place = inode(original) == proven, in_trash = inode(trash) == proven;
            // The disk decides where the file is, by inode, and the recovered state must then
            // agree with it. This also covers a kill between the rename and its report, when the
            // engine was never told of the move.
            EXPECT_NE(in_place, in_trash) << original;
            EXPECT_EQ(content(in_place ? original : trash), contents_[original]) << original;
            if (in_place) {
                ++restored;
                EXPECT_EQ(item["state"], "restored") << original;
                EXPECT_EQ(inode(trash), 0u) << "nothing may stand where the restored file was";
            } else {
                EXPECT_EQ(item["state"], "trashed") << original;
                // killed before the plan marked it, an entry keeps its move's note
                if (planned) {
                    EXPECT_EQ(item["note"], "restore not performed") << original;
                }
                EXPECT_EQ(inode(original), 0u) << "nothing may stand at an unused original";
                still_trashed.insert(item["id"].get<std::string>());
            }
        }
        // a new plan offers exactly the files still in the Trash
        const json again = parsed(prepare_restore_json(session));
        std::set<std::string> offered;
        for (const json& e : again["entries"]) offered.insert(e["id"].get<std::string>());
        EXPECT_EQ(offered, still_trashed) << again["skipped"].dump();
        // The restored files are not silently missing from the new plan: each is listed as
        // skipped, with the reason that its state no longer allows a restore.
        EXPECT_EQ(again["skipped"].size(), restored) << again["skipped"].dump();
        for (const json& s : again["skipped"]) {
            EXPECT_EQ(s["reason"], "restore refused: InvalidState") << s.dump();
        }
        return restored;
    }

    // Every file of every session is exactly once on disk, and the Trash
    // holds nothing else.
    void expect_nothing_lost() {
        std::size_t in_trash = 0;
        // Goes through all sessions so far, because files left by earlier runs are still in the
        // same Trash and count towards its total.
        for (const std::string& session : sessions_) {
            const std::vector<ov_store::CleanupEntry> entries = store().cleanup_entries(session).value();
            for (const ov_store::CleanupEntry& e : entries) {
                const std::uint64_t proven = e.expected.identity.inode;
                EXPECT_NE(inode(e.original) == proven, inode(e.trash) == proven) << e.original;
                in_trash += inode(e.trash) == proven;
            }
        }
        std::size_t items = 0;
        // Counted from the folder itself, so an item that belongs to no session would make the
        // totals differ.
        for (const auto& item : stdfs::directory_iterator(home_ + "/.Trash")) items += item.exists() ? 1 : 0;
        EXPECT_EQ(items, in_trash) << "the Trash holds exactly the files not restored";
    }

    std::map<std::string, std::string> contents_;
    std::vector<std::string> sessions_;
};

TEST_F(RestoreCrash, KilledAtEachStepOfARestore) {
    struct Case {
        const char* name;
        Stage stage;
        std::size_t restored;  // of the three files, entry 1 the one killed at
    };
    // Three files are restored in order and the driver dies at the second, entry 1. After the plan
    // nothing has moved, so 0. At approval only entry 0 is back, so 1. After the rename entry 1 is
    // back too, reported or not, so 2. Entry 2 is never begun.
    const Case cases[] = {
        {"after the restore plan", Stage::PlanStored, 0},
        {"after willRestore", Stage::Approved, 1},
        {"after the rename back", Stage::Renamed, 2},
        {"after didRestore", Stage::Reported, 2},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session = trashed_session("run" + std::to_string(run++), 3);
        crash(session, c.stage, 1);
        EXPECT_EQ(settle(session), c.restored);
        expect_nothing_lost();
        // A failed run may leave files astray in the shared Trash, which would spoil the counts of
        // the runs after it.
        if (HasFailure()) break;
    }
}

TEST_F(RestoreCrash, KilledAtRandomInstants) {
    std::mt19937 random(1215);
    for (int run = 0; run < 6; ++run) {
        const std::string session = trashed_session("random" + std::to_string(run), 30);
        // The kill falls somewhere below 150 milliseconds, with the same delays each time because
        // the seed is fixed. It may come before the plan is stored or after the last file.
        crash(session, Stage::Never, 0, std::chrono::microseconds(random() % 150'000));
        // The call to settle makes its checks while the line is printed. It is passed false
        // because the kill may precede the plan, and then the entries don't carry the restore
        // note. How many were restored depends on timing and is not asserted.
        std::printf("run %d: %zu of 30 restored before the kill\n", run, settle(session, false));
        expect_nothing_lost();
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace ov_ffi::runtime
