// Pause, cancel and resume of jobs of every kind, with the stand-in worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_jobs_testing.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/identity.hpp"
#include "ov_store/job.hpp"
#include "ov_store/testing.hpp"
#include "resume.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using ov_store::JobStatus;

// Text of a pause refused because the job is not running. A cancel refused because the job has
// already ended carries kBadTransition instead, so the two tell which rule turned the call down.
constexpr std::string_view kNotAccepting = "job is not accepting observations";
constexpr std::string_view kBadTransition = "invalid operation: invalid job transition";

// Keys in the order they stand in the parsed text, which ordered_json keeps and plain json would
// sort. Comparing the result with a list therefore checks the order of the fields as well as their
// names.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> k;
    for (const auto& [key, value] : object.items()) k.push_back(key);
    return k;
}

// Fixture around the one engine of the process, reached through take_engine, whose result holds
// the engine lock. The helpers take it for a single statement or block and let go of it again, so
// none of those that use the engine may be called while the test itself still holds it.
class Jobs : public ov_ffi::testing::EngineTest {
protected:
    // The two files have equal contents, so a scan of the root has something to report, which
    // start_hanging waits for. The worker is configured after initialize because the setting
    // belongs to the engine: a reset engine has lost it, as the failed launch test shows.
    void SetUp() override {
        EngineTest::SetUp();
        photo_jobs::testing::reset_interrupt_registry();
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "db");
        std::filesystem::create_directories(dir_ / "scan/sub");
        write(root() + "/a.txt", "same bytes");
        write(root() + "/sub/b.txt", "same bytes");
        ASSERT_TRUE(initialize(dir_ / "db/engine.sqlite").has_value());
        ASSERT_TRUE(configure_worker(TARNWELL_FAKE_WORKER, dir_ / "home").has_value());
    }
    void TearDown() override {
        // every worker of the test is reaped before the engine goes
        EXPECT_TRUE(wait_for([&] { return take_engine().value()->scan_jobs.workers.empty(); }));
        photo_jobs::testing::reset_interrupt_registry();
        EngineTest::TearDown();
    }

    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the next line runs. The parent folder has to exist, and a failed write goes
    // unreported.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string root() const { return dir_ / "scan"; }

    JobStatus status(const std::string& job) { return take_engine().value()->store.job(job).value().status; }
    bool worker_registered(const std::string& job) { return take_engine().value()->scan_jobs.workers.contains(job); }
    // Polls for up to 800 × 25 ms, about 20 seconds, and returns at the first success without
    // sleeping. Predicates that take the engine lock release it before each sleep, which lets
    // supervisors and ingestion move on between two looks.
    static bool wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 800; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    // Payloads in the order the store returns them, read from the start when `after` is left at 0.
    // The read stops at 10,000 events, so a job with more would lose its tail here.
    std::vector<json> events(const std::string& job, std::uint64_t after = 0) {
        auto stored = take_engine().value()->store.events(job, after, 10'000);
        std::vector<json> payloads;
        for (auto& e : stored.value()) payloads.push_back(e.payload);
        return payloads;
    }
    // Empty for a job without saved progress. The value() call unwraps the store's answer and
    // leaves the optional inside it as it is.
    std::optional<ov_store::Checkpoint> checkpoint(const std::string& job) {
        return take_engine().value()->store.checkpoint(job).value();
    }

    // start_scan needs the token that prepare_scan hands out for the same job. A failed ASSERT
    // leaves this helper but not the calling test, which goes on with its next line.
    void start(const std::string& job) {
        auto token = prepare_scan(job, {root()});
        ASSERT_TRUE(token.has_value()) << token.error();
        auto started = start_scan(job, *token);
        ASSERT_TRUE(started.has_value()) << started.error();
    }
    // A scan whose worker reports the files and then waits to be killed.
    void start_hanging(const std::string& job, bool linger = false) {
        write(root() + "/HANG", "");
        if (linger) write(root() + "/LINGER", "");
        start(job);
        // its files are in: the worker has walked the root and now waits
        ASSERT_TRUE(wait_for([&] { return !take_engine().value()->store.findings(job).value().empty(); }));
    }
    // Has to run before a resume that is meant to complete, since the new worker walks the same
    // root. Removing a file that does not exist is no error, so this also fits a scan started
    // without LINGER.
    void stop_hanging() {
        std::filesystem::remove(root() + "/HANG");
        std::filesystem::remove(root() + "/LINGER");
    }
    // A paused scan whose killed worker is gone.
    void paused_scan(const std::string& job) {
        start_hanging(job);
        ASSERT_TRUE(pause(job, "system_sleep").has_value());
        // Pause returns while the killed worker may still be registered, and a resume in that
        // state is refused with kWorkerStopping. Waiting here lets callers resume straight away.
        ASSERT_TRUE(wait_for([&] { return !worker_registered(job); }));
        stop_hanging();
    }

    // A job put straight into the store, with a checkpoint when given one.
    void make_job(const std::string& job, const std::string& kind, JobStatus to,
                  const std::optional<json>& payload = std::nullopt) {
        // One lock covers the whole build, so no other thread sees the job half made. No worker is
        // started, which means a job made as Running has nothing registered behind it.
        auto lock = take_engine();
        auto& store = (*lock)->store;
        ASSERT_TRUE(store.create_job(job, kind).has_value());
        // A prepared job stops here, and a payload passed with it is dropped: the checkpoint is
        // written further down, once the job runs.
        if (to == JobStatus::Prepared) return;
        ASSERT_TRUE(store.transition_job(job, JobStatus::Running, false).has_value());
        // The checkpoint goes in while the job is running, before the last transition. A paused
        // job with a payload thus passes create, Running, one progress event with its checkpoint,
        // then Paused.
        if (payload) {
            ASSERT_TRUE(store.record_batch(job, json{{"type", "progress"}}, {}, *payload).has_value());
        }
        // Running was reached above, so that case needs no second transition.
        if (to != JobStatus::Running) {
            ASSERT_TRUE(store.transition_job(job, to, false).has_value());
        }
    }
    // Raw SQL on the engine's own open store, for values the test has to choose itself, such as
    // the update times that decide the order of the resumable list.
    void exec(const std::string& sql) {
        auto done = ov_store::testing::exec(take_engine().value()->store, sql);
        ASSERT_TRUE(done.has_value()) << done.error().display();
    }

    // The saved scope of a scan of `path`, as scan start writes it.
    json saved_scope(const std::string& path) {
        // Three lists in step: index i of each belongs to the same root. Identity and ancestors
        // are read from the disk at the moment of the call, so the folder must exist by then, and
        // a folder replaced later no longer matches.
        return json{{"roots", {path}},
                    {"rootIdentities", {ov_json::to_value(ov_scan::read_identity(path).value()).value()}},
                    {"rootParents", {ov_json::to_value(policy_environment::safe_ancestors(path).value()).value()}}};
    }

    test_support::TempDir dir_;
};

// ---- pause and cancel --------------------------------------------------------

TEST_F(Jobs, APausedScanHasOnePauseEventWithItsReasonAndNoEndAfterIt) {
    // An ordinary reason and an empty one, which must be recorded just the same. The length of the
    // reason makes the job ids differ: scan-16 and scan-0.
    for (const std::string reason : {"thermal_pressure", ""}) {
        SCOPED_TRACE(reason);
        const std::string job = "scan-" + std::to_string(reason.size());
        start_hanging(job);
        ASSERT_TRUE(pause(job, reason).has_value());
        EXPECT_EQ(status(job), JobStatus::Paused);
        // the supervisor of the killed worker finishes afterwards and records nothing
        ASSERT_TRUE(wait_for([&] { return !worker_registered(job); }));
        const auto all = events(job);
        std::size_t pauses = 0;
        bool ended_after = false;
        // An end counts against the job if it follows the first pause; one before it would pass
        // here. The pause event is compared whole, so an extra field in it fails the test as well.
        for (const json& e : all) {
            if (e["type"] == "pause") {
                ++pauses;
                EXPECT_EQ(e, (json{{"reason", reason}, {"type", "pause"}}));
            } else if (pauses > 0 && (e["type"] == "complete" || e["type"] == "error")) {
                ended_after = true;
            }
        }
        EXPECT_EQ(pauses, 1u);
        EXPECT_FALSE(ended_after);
        // Looked at a second time because the supervisor has finished since the first look, and
        // its end must not have moved the job out of Paused.
        EXPECT_EQ(status(job), JobStatus::Paused);
        EXPECT_TRUE(checkpoint(job).has_value());
    }
}

// Pause needs a running job, while cancel also takes prepared and paused ones and refuses those
// that have ended. Both calls are made on the same job, so the cancel also shows that the refused
// pause left it usable.
TEST_F(Jobs, PauseAndCancelOfJobsThatAreNotRunning) {
    struct Case {
        JobStatus from;
        std::string pause_error;   // empty: never refused here
        std::string cancel_error;  // empty: cancelled
    };
    const std::string na(kNotAccepting), bad(kBadTransition);
    const Case cases[] = {
        {JobStatus::Prepared, na, ""},   {JobStatus::Paused, na, ""},  {JobStatus::Completed, na, bad},
        {JobStatus::Cancelled, na, bad}, {JobStatus::Failed, na, bad},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string job = "job-" + std::to_string(n++);
        SCOPED_TRACE(job);
        // The payload becomes a checkpoint for the cases past Prepared; make_job ignores it for
        // the prepared one.
        make_job(job, "filesystem", c.from, json{{"roots", json::array()}});
        const auto before = events(job).size();
        auto paused = pause(job, "memory_pressure");
        ASSERT_FALSE(paused.has_value());
        EXPECT_EQ(paused.error(), c.pause_error);
        EXPECT_EQ(events(job).size(), before);  // nothing recorded
        EXPECT_EQ(status(job), c.from);

        auto cancelled = cancel(job);
        if (c.cancel_error.empty()) {
            ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
            EXPECT_EQ(status(job), JobStatus::Cancelled);
        } else {
            ASSERT_FALSE(cancelled.has_value());
            EXPECT_EQ(cancelled.error(), c.cancel_error);
            EXPECT_EQ(status(job), c.from);
        }
    }
    // An id the store does not know is refused by both calls. The texts are left open here.
    EXPECT_FALSE(pause("unknown", "").has_value());
    EXPECT_FALSE(cancel("unknown").has_value());
}

TEST_F(Jobs, CancelForgetsTheWorkerAtOnce) {
    start_hanging("scan");
    ASSERT_TRUE(cancel("scan").has_value());
    // Unlike a pause, which keeps the worker registered until its supervisor ends, a cancel has
    // dropped the entry by the time it returns. A resume after a pause needs that entry to tell
    // that the old worker is still stopping.
    EXPECT_FALSE(worker_registered("scan"));
    EXPECT_EQ(status("scan"), JobStatus::Cancelled);
    // A fixed sleep, since the registration is already gone and leaves no condition to wait for.
    std::this_thread::sleep_for(200ms);  // the supervisor ends meanwhile and records nothing
    EXPECT_EQ(status("scan"), JobStatus::Cancelled);
    EXPECT_NE(events("scan").back()["type"], "error");
}

// A grouping holds the engine lock while it runs: the interrupt has to reach
// it without that lock, so it is set while another thread still holds it.
TEST_F(Jobs, PauseAndCancelInterruptAPhotoGroupingBeforeTheyTakeTheEngineLock) {
    // `mark` is the error that photo_jobs::check gives a grouping once it has been interrupted,
    // and `end` is the stored status after the call got the engine lock.
    struct Case {
        bool pause;
        std::string_view mark;
        JobStatus end;
    };
    const Case cases[] = {{true, photo_jobs::kGroupingPaused, JobStatus::Paused},
                          {false, photo_jobs::kGroupingCancelled, JobStatus::Cancelled}};
    for (const Case& c : cases) {
        const std::string job = c.pause ? "photo-paused" : "photo-cancelled";
        make_job(job, "photos", JobStatus::Running);
        // The guard registers the grouping and has to live through the whole round; without a
        // registered grouping there would be nothing for the call to interrupt.
        auto grouping = photo_jobs::GroupingGuard::begin(job);
        ASSERT_TRUE(grouping.has_value());
        // Atomic because this thread reads it while the caller is still running. `answer` needs no
        // such care: it is read after the join.
        std::atomic<bool> returned = false;
        Outcome<void> answer;
        std::thread caller;
        {
            // The lock is taken before the thread starts, so the call cannot finish early. It is
            // released at the end of this block, ahead of the join: joining inside would wait for
            // a thread that itself waits for the lock. That is why `caller` is declared outside.
            auto held = take_engine();
            ASSERT_TRUE(held.has_value());
            caller = std::thread([&] {
                answer = c.pause ? pause(job, "photos_access_revoked") : cancel(job);
                returned = true;
            });
            // The check works without the engine lock, so polling it here while holding that lock
            // cannot block.
            EXPECT_TRUE(wait_for([&] { return !photo_jobs::check(job).has_value(); }));
            EXPECT_EQ(photo_jobs::check(job).error(), c.mark);
            EXPECT_FALSE(returned);  // still waiting for the engine lock
        }
        caller.join();
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(status(job), c.end);
    }
    // no grouping registered: nothing to interrupt, the job still pauses
    make_job("photo-idle", "photos", JobStatus::Running);
    ASSERT_TRUE(pause("photo-idle", "").has_value());
    EXPECT_EQ(status("photo-idle"), JobStatus::Paused);
}

// Pause and cancel land at any point of a scan whose batches are being
// ingested; the job ends consistently either way.
TEST_F(Jobs, PauseAndCancelRacingIngestionLeaveAConsistentJob) {
    // Three hundred more files give the scan enough work for the calls below to land in the middle
    // of it. They stay in place for all eight rounds.
    for (int i = 0; i < 300; ++i) write(root() + "/f" + std::to_string(i), std::to_string(i));
    for (int round = 0; round < 8; ++round) {
        const std::string job = "race-" + std::to_string(round);
        SCOPED_TRACE(job);
        start(job);
        // The delay grows from 0 to 105 ms. Even rounds pause at 0, 30, 60 and 90 ms, odd ones
        // cancel at 15, 45, 75 and 105 ms, so both calls meet early and late stages of the scan.
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 15));
        const bool pausing = round % 2 == 0;
        auto answer = pausing ? pause(job, "system_sleep") : cancel(job);
        // The status is read after the worker has gone, when whatever the ingestion still had to
        // record has been recorded. Read sooner, a late change could slip past the checks.
        ASSERT_TRUE(wait_for([&] { return !worker_registered(job); }));
        const JobStatus end = status(job);
        if (!answer) {
            // the scan ended first
            EXPECT_EQ(answer.error(), pausing ? kNotAccepting : kBadTransition);
            EXPECT_TRUE(end == JobStatus::Completed || end == JobStatus::Failed);
            continue;
        }
        EXPECT_EQ(end, pausing ? JobStatus::Paused : JobStatus::Cancelled);
        const auto all = events(job);
        bool stopped = false;
        // The stop shows as a pause event or as a status event with "cancelled". Other events may
        // still follow it, but a complete or an error may not. value() supplies a default for
        // status events that lack the field.
        for (const json& e : all) {
            if (e["type"] == "pause" || (e["type"] == "status" && e.value("status", "") == "cancelled")) {
                stopped = true;
            } else if (stopped) {
                EXPECT_TRUE(e["type"] != "complete" && e["type"] != "error") << e.dump();
            }
        }
    }
}

// ---- resume ----------------------------------------------------------------

TEST_F(Jobs, AResumeRightAfterAPauseWaitsForTheKilledWorkerThenStartsOver) {
    // the stand-in leaves its output open for a while after the kill
    start_hanging("scan", true);
    ASSERT_TRUE(pause("scan", "user_paused").has_value());
    // Asked while the old worker's output is still open, so the job counts as having a worker. The
    // refusal leaves it paused, and the same call succeeds once the registration is gone.
    auto early = resume("scan");
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), kWorkerStopping);
    EXPECT_EQ(status("scan"), JobStatus::Paused);
    ASSERT_TRUE(wait_for([&] { return !worker_registered("scan"); }));
    stop_hanging();
    // Kept before the resume, to compare with the checkpoint in the answer, which the resume
    // builds from saved parents and freshly read identities.
    const json saved_parents = checkpoint("scan")->payload["rootParents"];

    auto answer = resume("scan");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const ordered_json a = ordered_json::parse(*answer);
    // The complete list of fields in order, so one that is added, dropped, renamed or moved fails
    // here. A photo job's answer lacks `roots` and `workerStarted`.
    EXPECT_EQ(keys(a), (std::vector<std::string>{"checkpoint", "eventCursor", "jobId", "mode", "nativeStartRequired",
                                                 "requiresFreshEnumeration", "requiresRevalidation", "roots", "status",
                                                 "workerStarted"}));
    EXPECT_EQ(a["mode"], "filesystem");
    EXPECT_EQ(a["status"], "running");
    EXPECT_EQ(a["nativeStartRequired"], false);
    EXPECT_EQ(a["workerStarted"], true);
    EXPECT_EQ(a["roots"], ordered_json::array({root()}));
    EXPECT_EQ(keys(a["checkpoint"]),
              (std::vector<std::string>{"job_id", "payload", "revalidation_required", "revision"}));
    EXPECT_EQ(a["checkpoint"]["revalidation_required"], true);
    EXPECT_EQ(keys(a["checkpoint"]["payload"]),
              (std::vector<std::string>{"digestCacheCoverage", "requiresFreshEnumeration", "revalidationRequired",
                                        "rootIdentities", "rootParents", "roots"}));
    // the parents as saved; the roots' identities are the fresh ones
    EXPECT_EQ(a["checkpoint"]["payload"]["rootParents"], ordered_json(saved_parents));
    EXPECT_EQ(a["checkpoint"]["payload"]["rootIdentities"], ordered_json(saved_scope(root())["rootIdentities"]));

    // from the cursor on: the restart, then the new worker's events
    const auto after = events("scan", a["eventCursor"].get<std::uint64_t>());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front()["type"], "filesystemResumeStarted");
    // The new worker can finish because stop_hanging took the marker files away before the resume.
    ASSERT_TRUE(wait_for([&] { return status("scan") == JobStatus::Completed; }));
    EXPECT_TRUE(take_engine().value()->scan_jobs.scans.contains("scan"));
    // The request lies beside the database in a file that carries the job's id. The parse takes
    // the whole stream, so the file has to hold exactly one JSON value.
    std::ifstream request(dir_ / "db/request-scan.json");
    const json line = json::parse(request);
    EXPECT_EQ(line["roots"], json::array({root()}));
    EXPECT_EQ(line["queueCapacity"], 32);
    EXPECT_EQ(line["minimumBytes"], 1);
}

TEST_F(Jobs, AResumeIsRefusedWithTheTextOfWhatFails) {
    // `good` is the scope of the scanned root, which the cases below spoil in one place each.
    // `home` is well formed too, but its root is the home folder itself, which may not be scanned.
    const json good = saved_scope(root());
    const json home = saved_scope(dir_ / "home");
    struct Case {
        const char* name;
        std::string kind;
        JobStatus status;
        std::optional<json> payload;
        std::string text;
    };
    // Changes a copy, so one case does not leak into the next and its refusal can be put down to
    // that single change.
    const auto with = [&](const std::function<void(json&)>& change) {
        json p = good;
        change(p);
        return p;
    };
    // Repeats the first entry n times in all three lists, so their counts agree and the number of
    // roots alone is at fault. With n = 0 the lists are empty arrays, not null; 4097 is one more
    // than the bound allows.
    const auto many = [&](std::size_t n) {
        json p = json::object();
        for (const char* k : {"roots", "rootIdentities", "rootParents"}) p[k] = json(std::vector<json>(n, good[k][0]));
        return p;
    };
    // The first four cases fail on the checkpoint, the kind or the status, the others on the saved
    // scope. A chain of ancestors has to agree in length and in content: one case drops its last
    // entry, the next keeps the length and changes a path.
    const Case cases[] = {
        {"no checkpoint", "filesystem", JobStatus::Paused, std::nullopt, "No saved progress"},
        {"running photo job", "photos", JobStatus::Running, good, "Only paused photo scans can resume"},
        {"running scan", "filesystem", JobStatus::Running, good, "Only paused filesystem or photo scans can resume"},
        {"another kind", "cleanup", JobStatus::Paused, good, "Only paused filesystem or photo scans can resume"},
        {"no parents", "filesystem", JobStatus::Paused, with([](json& p) { p.erase("rootParents"); }),
         std::string(kLacksAncestors)},
        {"malformed parents", "filesystem", JobStatus::Paused, with([](json& p) { p["rootParents"] = "/"; }),
         std::string(kLacksAncestors)},
        {"no roots", "filesystem", JobStatus::Paused, many(0), std::string(kScopeIncomplete)},
        {"one past the root bound", "filesystem", JobStatus::Paused, many(4097), std::string(kScopeIncomplete)},
        {"counts differ", "filesystem", JobStatus::Paused, with([](json& p) { p["roots"].push_back(p["roots"][0]); }),
         std::string(kScopeIncomplete)},
        {"identities unreadable", "filesystem", JobStatus::Paused, with([](json& p) { p.erase("rootIdentities"); }),
         "missing field `rootIdentities`"},
        {"relative root", "filesystem", JobStatus::Paused, with([](json& p) { p["roots"][0] = "scan"; }),
         "Choose an absolute approved root"},
        {"protected root", "filesystem", JobStatus::Paused, home, std::string(kProtectedRoot)},
        {"shorter chain", "filesystem", JobStatus::Paused,
         with([](json& p) { p["rootParents"][0].erase(p["rootParents"][0].size() - 1); }),
         std::string(kChainIncomplete)},
        {"another chain", "filesystem", JobStatus::Paused,
         with([](json& p) { p["rootParents"][0][0]["path"] = "/elsewhere"; }), std::string(kChainIncomplete)},
        {"another folder", "filesystem", JobStatus::Paused, with([](json& p) {
             // A different inode under an unchanged path is what a replaced folder looks like.
             // Adding 1 to the real one gives such an identity without touching the disk.
             p["rootIdentities"][0]["inode"] = p["rootIdentities"][0]["inode"].get<std::uint64_t>() + 1;
         }),
         std::string(kRootReplaced)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = "job-" + std::to_string(n++);
        make_job(job, c.kind, c.status, c.payload);
        // Taken before the attempt, because a refused resume must leave the status, the events and
        // the checkpoint as they were.
        const auto before = events(job);
        const auto saved = checkpoint(job);
        auto answer = resume(job);
        ASSERT_FALSE(answer.has_value());
        EXPECT_NE(answer.error().find(c.text), std::string::npos) << answer.error();
        // This message holds more than the expected phrase, so it is searched and not compared.
        // The name is turned into a std::string because comparing two char pointers would compare
        // addresses.
        if (c.name != std::string("identities unreadable")) {
            EXPECT_EQ(answer.error(), c.text);
        }
        // nothing changed
        EXPECT_EQ(status(job), c.status);
        EXPECT_EQ(events(job), before);
        EXPECT_EQ(checkpoint(job), saved);
    }
}

// Protected by its name, but in the home's application data, which may be scanned.
TEST_F(Jobs, AProtectedApplicationDataRootIsAdmittedAgain) {
    const std::string data = dir_ / "home/Library/Application Support/Orvane";
    // The folder has to be there before saved_scope reads its identity. It lies below the home
    // given to configure_worker, the same home that is refused as a root in the table above.
    std::filesystem::create_directories(data);
    make_job("data", "filesystem", JobStatus::Paused, saved_scope(data));
    auto answer = resume("data");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    ASSERT_TRUE(wait_for([&] { return status("data") == JobStatus::Completed; }));
}

// The path is the same and a folder exists there, yet the identity saved with the checkpoint is
// that of the old folder. The resume compares the two and refuses, which keeps it from scanning a
// folder that was not the one chosen.
TEST_F(Jobs, ARootDeletedAndRecreatedUnderItsPathIsNotTheSavedRoot) {
    paused_scan("scan");
    // the new folder is made while the old one exists, so it cannot reuse its inode
    std::filesystem::rename(root(), dir_ / "old");
    std::filesystem::create_directories(root());
    std::filesystem::remove_all(dir_ / "old");
    auto answer = resume("scan");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kRootReplaced);
    EXPECT_EQ(status("scan"), JobStatus::Paused);
}

TEST_F(Jobs, APhotoJobIsLeftForTheNativeSideToStartAgain) {
    make_job("photos", "photos", JobStatus::Paused, json{{"processed", 3}});
    // Resuming a photo job reads but does not write: its events and status stay the same, and the
    // cursor in the answer is the job's latest event. "awaitingNativeRevalidation" appears in the
    // answer alone, while the store still says Paused.
    const auto before = events("photos");
    auto answer = resume("photos");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const ordered_json a = ordered_json::parse(*answer);
    EXPECT_EQ(keys(a), (std::vector<std::string>{"checkpoint", "eventCursor", "jobId", "mode", "nativeStartRequired",
                                                 "requiresFreshEnumeration", "requiresRevalidation", "status"}));
    EXPECT_EQ(a["status"], "awaitingNativeRevalidation");
    EXPECT_EQ(a["nativeStartRequired"], true);
    EXPECT_EQ(a["mode"], "photos");
    EXPECT_EQ(a["checkpoint"]["payload"], ordered_json({{"processed", 3}}));
    EXPECT_EQ(a["eventCursor"], take_engine().value()->store.latest_event_sequence("photos").value());
    EXPECT_EQ(status("photos"), JobStatus::Paused);
    EXPECT_EQ(events("photos"), before);
}

TEST_F(Jobs, AResumeNeedsAWorkerAndAFailedLaunchFailsTheRestartedJob) {
    // Two failures at different points. A missing worker is noticed before the job is touched, so
    // it stays paused and can be tried again; a launch that fails comes after the restart, so the
    // job ends as Failed.
    paused_scan("scan");
    // the next start of the process: the job is still paused, no worker configured
    runtime::testing::reset_engine_for_tests();
    ASSERT_TRUE(initialize(dir_ / "db/engine.sqlite").has_value());
    auto unconfigured = resume("scan");
    ASSERT_FALSE(unconfigured.has_value());
    EXPECT_EQ(unconfigured.error(), "Bundled worker not configured");
    EXPECT_EQ(status("scan"), JobStatus::Paused);

    const std::string not_a_program = dir_ / "not-a-program";
    // A script without an execute bit: the file exists, so configuring it succeeds and the launch
    // is what fails.
    write(not_a_program, "#!/bin/sh\n");
    ::chmod(not_a_program.c_str(), 0644);
    ASSERT_TRUE(configure_worker(not_a_program, dir_ / "home").has_value());
    auto failed = resume("scan");
    ASSERT_FALSE(failed.has_value());
    // rfind from position 0 tests for a prefix. The rest of the message is the reason for the
    // failed launch and is left open.
    EXPECT_EQ(failed.error().rfind("Cannot start bundled scan worker " + not_a_program + ": ", 0), 0u)
        << failed.error();
    EXPECT_EQ(status("scan"), JobStatus::Failed);
    // Later errors overwrite earlier ones, so the newest remains. It must carry the same text the
    // caller got.
    const json last_error = [&] {
        json found;
        for (const json& e : events("scan"))
            if (e["type"] == "error") found = e;
        return found;
    }();
    EXPECT_EQ(last_error["message"], failed.error());
}

TEST_F(Jobs, TheResumableListIsNewestFirstWithTiesInCreationOrder) {
    const json good = saved_scope(root());
    json no_parents = good;
    no_parents.erase("rootParents");
    make_job("a", "filesystem", JobStatus::Paused, good);
    make_job("b", "filesystem", JobStatus::Paused, good);
    make_job("c", "filesystem", JobStatus::Paused, good);
    // Without parents the job cannot resume, yet it is still listed, with resumeAvailable false.
    // It is created before "d" so that creation order and name order differ.
    make_job("e", "filesystem", JobStatus::Paused, no_parents);
    make_job("d", "filesystem", JobStatus::Paused, good);
    // left out: no checkpoint, roots not a list, a photo job, a running scan
    make_job("no-checkpoint", "filesystem", JobStatus::Paused);
    make_job("bad-roots", "filesystem", JobStatus::Paused, json{{"roots", "/"}});
    make_job("photos", "photos", JobStatus::Paused, good);
    make_job("running", "filesystem", JobStatus::Running, good);
    // Times are set by hand because jobs made this quickly could share one. b at 3000 and e at
    // 2000 lead; a, c and d tie at 1000 and follow in the order they were created, giving b, e, a,
    // c, d.
    for (const auto& [job, ms] : {std::pair{"a", 1000}, {"b", 3000}, {"c", 1000}, {"d", 1000}, {"e", 2000}})
        exec("UPDATE jobs SET data=json_set(data,'$.updated_ms'," + std::to_string(ms) + ") WHERE id='" + job + "'");

    auto list = resumable_scans_json();
    ASSERT_TRUE(list.has_value()) << list.error();
    const ordered_json entries = ordered_json::parse(*list);
    std::vector<std::string> order;
    for (const auto& e : entries) order.push_back(e["jobId"]);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "e", "a", "c", "d"}));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(keys(entries[0]), (std::vector<std::string>{"jobId", "requiresFreshEnumeration", "resumeAvailable",
                                                          "roots", "status", "updatedMs"}));
    EXPECT_EQ(entries[0]["resumeAvailable"], true);
    EXPECT_EQ(entries[0]["status"], "paused");
    EXPECT_EQ(entries[0]["updatedMs"], 3000);
    EXPECT_EQ(entries[0]["roots"], ordered_json::array({root()}));
    EXPECT_EQ(entries[1]["resumeAvailable"], false);
    // The entry marked as not available is refused when it is tried, so the list and the resume
    // agree.
    auto refused = resume("e");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kLacksAncestors);
}

}  // namespace
}  // namespace ov_ffi::runtime
