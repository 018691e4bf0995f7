// A scan stopped for want of disk space always ends as a stop: completed,
// each location it left not fully checked named, and its sentence on the
// completion, also while the disk refuses to store any of it; once the disk
// takes writes again the end is stored, and what the scan found can be
// cleaned into the Trash and restored from it.
//
// The scan's events are a real worker's, taken from a first scan of the same
// two folders, and handed to a second job in batches cut where each case
// needs the stop, so that where the walk was is known exactly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/disk_reserve.hpp"
#include "ov_ffi/engine_lock.hpp"
#include "ov_ffi/engine_test.hpp"
#include "ov_ffi/held_ends.hpp"
#include "ov_ffi/move_driver.hpp"
#include "ov_ffi/owners.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_store/job.hpp"
#include "ov_store/testing/fault_vfs.hpp"
#include "ov_ffi/worker_events.hpp"
#include "test_support/files.hpp"

namespace ov_ffi::runtime {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ov_store::JobStatus;
using ov_ffi::testing::job_events;
using ov_store::testing::FaultVfs;

constexpr const char* kStopReserveVariable = "TARNWELL_DISK_RESERVE_MB";
constexpr const char* kWorkerStopped = "Worker stopped before full coverage; partial results retained";
constexpr std::uint64_t kRoom = std::uint64_t{1} << 40;
constexpr std::uint64_t kNoRoom = 1'000'000;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class ScanStop : public ov_ffi::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        FaultVfs::install_as_default();
        ::setenv(kStopReserveVariable, "64", 1);
        a_ = dir_ / "a";
        b_ = dir_ / "b";
        home_ = dir_ / "home";
        // a link in the first folder keeps its walk from ending in a snapshot
        // of the whole folder, so only the order of the events tells that the
        // walk left it
        test_support::make_tree(a_, {{"d1/f1", "first file"}, {"d1/f2", "second file"}, {"d2/f3", "third"}});
        stdfs::create_symlink("d1", a_ + "/link");
        test_support::make_tree(b_, {{"e1/g1", "fourth file"}, {"e2/g2", "fifth file"}});
        stdfs::create_directories(home_ + "/.Trash");
        ASSERT_TRUE(initialize(dir_ / "db/engine.sqlite").has_value());
        ASSERT_TRUE(configure_worker(TARNWELL_OV_WORKER, home_).has_value());
        record_worker_events();
    }

    void TearDown() override {
        FaultVfs::full = false;
        FaultVfs::full_writes = 0;
        FaultVfs::full_holding = nullptr;
        FaultVfs::room = -1;
        testing::queue_free_space_for_tests({});
        ::unsetenv(kStopReserveVariable);
        EngineTest::TearDown();
    }

    // The real worker's events for both folders, from a scan of its own.
    void record_worker_events() {
        auto token = prepare_scan("probe", {a_, b_});
        ASSERT_TRUE(token.has_value()) << token.error();
        ASSERT_TRUE(start_scan("probe", *token).has_value());
        ASSERT_TRUE(wait_until([&] {
            auto lock = take_engine();
            auto job = (*lock)->store.job("probe");
            return job && job->status != JobStatus::Running && !(*lock)->scan_jobs.workers.count("probe");
        }));
        for (const json& e : job_events("probe"))
            if (e.contains("protocolVersion")) worker_.push_back(e);
        ASSERT_FALSE(worker_.empty());
    }

    // A running scan of both folders with no worker: the test hands it the batches.
    void start_job(const std::string& job) {
        auto lock = take_engine();
        ASSERT_TRUE(lock);
        ASSERT_TRUE((*lock)->store.create_job(job, "filesystem").has_value());
        ASSERT_TRUE((*lock)->store.transition_job(job, JobStatus::Running, false).has_value());
        ScanContext& context = (*lock)->scan_jobs.scans[job];
        context.roots = {a_, b_};
        context.home = home_;
        context.history = (*lock)->storage_dir;
    }

    // The worker's events [from, to) as `job`'s.
    std::vector<json> batch(const std::string& job, std::size_t from, std::size_t to) const {
        std::vector<json> out;
        for (std::size_t i = from; i < to && i < worker_.size(); ++i) {
            json e = worker_[i];
            e["jobId"] = job;
            out.push_back(std::move(e));
        }
        return out;
    }

    // The position of the first worker event that `test` picks.
    std::size_t first(const std::function<bool(const json&)>& test) const {
        for (std::size_t i = 0; i < worker_.size(); ++i)
            if (test(worker_[i])) return i;
        ADD_FAILURE() << "no such worker event";
        return worker_.size();
    }

    static std::string path_of(const json& e) {
        if (e.contains("path") && e["path"].is_string()) return e["path"];
        if (e.contains("file")) return e["file"].value("path", "");
        return {};
    }
    std::size_t first_in(const std::string& root) const {
        return first([&](const json& e) {
            const std::string path = path_of(e);
            return !path.empty() && ov_base::paths::under_or_at(path, root);
        });
    }

    // Batch one stored with room, then batch two meets a disk below the
    // reserve, after `between` (the disk's fault from the stop on).
    Outcome<void> stop_between(const std::string& job, std::size_t cut, const std::function<void()>& between = {}) {
        if (cut == 0) {
            testing::queue_free_space_for_tests({kNoRoom});
        } else {
            testing::queue_free_space_for_tests({kRoom, kNoRoom});
            if (auto r = ingest_worker_batch(job, batch(job, 0, cut)); !r) return r;
        }
        if (between) between();
        return ingest_worker_batch(job, batch(job, cut, worker_.size()));
    }

    static std::vector<json> of_type(const std::vector<json>& all, const std::string& type) {
        std::vector<json> out;
        for (const json& e : all)
            if (e.value("type", "") == type) out.push_back(e);
        return out;
    }

    static std::optional<json> finding_at(const std::string& job, const std::string& path) {
        auto listed = findings_json(job);
        if (!listed) return std::nullopt;
        for (const json& f : json::parse(*listed))
            if (f.value("path", "") == path) return f;
        return std::nullopt;
    }

    // The job's status as the store holds it, read without storing anything.
    static std::optional<JobStatus> stored_status(const std::string& job) {
        auto lock = LockAccess::lock_slot();
        if (!lock || !LockAccess::engine_of(*lock)) return std::nullopt;
        auto j = LockAccess::engine_of(*lock)->store.job(job);
        return j ? std::optional(j->status) : std::nullopt;
    }

    // A trash-offered folder of the first location, found before the stop.
    std::string cleanable(const std::string& job) {
        auto listed = findings_json(job);
        if (!listed) return {};
        for (const json& f : json::parse(*listed))
            if (f.value("action", "") == "trash" && f.value("path", "") == a_ + "/d1") return f["id"];
        return {};
    }

    // The finding moved to the Trash and back; the Trash then empty.
    std::string clean_and_restore(const std::string& job, const std::string& id) const {
        return ov_ffi::testing::clean_and_restore(job, id, home_ + "/.Trash");
    }

    test_support::TempDir dir_;
    std::string a_, b_, home_;
    std::vector<json> worker_;
};

bool reserve_sentence(const std::string& text, bool kept) {
    return text.starts_with(kept ? "The scan stopped because only " : "The scan stopped before it stored anything ") &&
           text.ends_with(kept ? "then scan again to finish." : "free space on that disk, then scan again.");
}

TEST_F(ScanStop, EachLocationTheStopLeftUnfinishedIsNamedAndNoneTheWalkFinished) {
    struct Case {
        const char* name;
        std::function<std::size_t()> cut;  // the first worker event not stored
        std::vector<std::string> named;
        bool kept;
    };
    const auto phase = [](const json& e) { return e.value("type", "") == "phase" && e.value("phase", "") == "duplicates"; };
    const Case cases[] = {
        {"before anything was stored", [] { return std::size_t{0}; }, {a_, b_}, false},
        {"in the first location", [&] { return first_in(a_ + "/d2"); }, {a_, b_}, true},
        {"as the second began", [&] { return first_in(b_); }, {b_}, true},
        {"in the second location", [&] { return first_in(b_ + "/e2"); }, {b_}, true},
        {"while hashing", [&] { return first(phase) + 1; }, {a_, b_}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = "job" + std::to_string(++n);
        start_job(job);
        const std::size_t cut = c.cut();
        const auto stopped = stop_between(job, cut);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_TRUE(reserve_sentence(stopped.error(), c.kept)) << stopped.error();
        const std::vector<json> all = job_events(job);
        std::vector<std::string> named;
        for (const json& e : of_type(all, "skipped"))
            if (e.value("reason", "") == stopped.error()) named.push_back(e["path"]);
        EXPECT_EQ(named, c.named);
        const auto finished = of_type(all, "finished");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_EQ(finished[0]["summary"]["skipped"], c.named.size());
        EXPECT_FALSE(finished[0]["summary"]["coverageComplete"].get<bool>());
        const auto complete = of_type(all, "complete");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_EQ(complete[0]["message"], stopped.error());
        EXPECT_EQ(stored_status(job), JobStatus::Completed);
        // the areas the window counts as not fully checked are those named,
        // each one the window could not inspect for the disk's reason, not
        // one that wants scan access
        for (const std::string& root : {a_, b_}) {
            const auto f = finding_at(job, root);
            const bool is_named = std::find(c.named.begin(), c.named.end(), root) != c.named.end();
            EXPECT_EQ(f && f->value("tier", "") == "unreadable", is_named) << root;
            if (!f || !is_named) continue;
            EXPECT_EQ(f->value("issueKind", ""), "failed") << root;
            EXPECT_EQ(f->value("reason", ""), stopped.error()) << root;
        }
    }
}

// The disk refuses every write from the moment of the stop for a few
// seconds: the scan reads as stopped at once, and is stored once it can be.
TEST_F(ScanStop, AStopTheDiskRefusesReadsAsEndedAndIsStoredOnceWritesWorkAgain) {
    start_job("job");
    const auto stopped = stop_between("job", first_in(b_ + "/e2"), [] { FaultVfs::full = true; });
    ASSERT_FALSE(stopped.has_value());
    ASSERT_TRUE(reserve_sentence(stopped.error(), true)) << stopped.error();
    // the supervisor's end of the killed worker's run changes nothing
    worker_finished("job", std::string(kWorkerStopped));

    // what the window polls shows the stop while nothing of it is stored
    EXPECT_EQ(stored_status("job"), JobStatus::Running);
    const auto held_page = events_json("job", 0);
    ASSERT_TRUE(held_page.has_value());
    const std::vector<json> shown = job_events("job");
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[shown.size() - 2], (json{{"jobId", "job"}, {"message", stopped.error()}, {"type", "complete"}}));
    EXPECT_EQ(shown.back(), (json{{"status", "completed"}, {"type", "status"}}));
    EXPECT_TRUE(of_type(shown, "error").empty());
    const auto area = finding_at("job", b_);
    ASSERT_TRUE(area.has_value());
    EXPECT_EQ(area->value("tier", ""), "unreadable");
    EXPECT_EQ(area->value("reason", ""), stopped.error());
    auto changes = finding_changes("job", 0);
    ASSERT_TRUE(changes.has_value());
    EXPECT_NE(changes->findings_json.find(worker_events::path_id(b_)), std::string::npos);
    const std::string id = cleanable("job");
    ASSERT_FALSE(id.empty()) << "nothing of the first location is offered for the Trash";
    // a cleanup asked for meanwhile says the disk is full and moves nothing
    ASSERT_TRUE(submit_running_owners(json::array({"Finder"})).has_value());
    auto refused = prepare_cleanup_json("job", json::array({id}).dump(), true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), cleanup::kCleanupDiskFull);
    EXPECT_TRUE(stdfs::exists(a_ + "/d1"));

    // the timer tries again while the disk stays full, then stores the end
    // once there is room, without any engine call
    const int before = FaultVfs::refused_full;
    ASSERT_TRUE(wait_until([&] { return FaultVfs::refused_full >= before + 3; }));
    EXPECT_EQ(stored_status("job"), JobStatus::Running);
    FaultVfs::full = false;
    const auto room_again = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([] { return stored_status("job") == JobStatus::Completed; }));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - room_again);
    RecordProperty("stored_after_ms", static_cast<int>(waited.count()));
    // as shown, so a reader that saw the held end reads nothing twice
    const auto stored_page = events_json("job", 0);
    ASSERT_TRUE(stored_page.has_value());
    EXPECT_EQ(*stored_page, *held_page);

    EXPECT_EQ(clean_and_restore("job", id), "");
    // a restart finds the scan ended, not one to resume
    testing::reset_engine_for_tests();
    ASSERT_TRUE(initialize(dir_ / "db/engine.sqlite").has_value());
    EXPECT_EQ(stored_status("job"), JobStatus::Completed);
}

// The disk refuses the stop's own rows and nothing after them: the next
// engine call stores the stop, and the scan does not end failed.
TEST_F(ScanStop, AStopWhoseRowsAloneAreRefusedEndsCompletedAtTheNextCall) {
    start_job("job");
    const auto stopped = stop_between("job", first_in(b_ + "/e2"), [] { FaultVfs::full_writes = 1; });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(FaultVfs::full_writes, 0) << "the stop wrote nothing";
    worker_finished("job", std::string(kWorkerStopped));
    EXPECT_EQ(stored_status("job"), JobStatus::Completed);
    const std::vector<json> all = job_events("job");
    EXPECT_TRUE(of_type(all, "error").empty());
    ASSERT_EQ(of_type(all, "complete").size(), 1u);
    EXPECT_EQ(of_type(all, "complete")[0]["message"], stopped.error());
    EXPECT_EQ(all.back(), (json{{"status", "completed"}, {"type", "status"}}));
    EXPECT_EQ(of_type(all, "status").size(), 2u) << "running, then completed once";
    EXPECT_EQ(clean_and_restore("job", cleanable("job")), "");
}

// The disk has room for a little, not for the stop's end: a pause, a
// cancel or a batch the worker sent before it was stopped, small enough to
// be stored, does not take the place of the stop nor add to it.
TEST_F(ScanStop, AHeldEndTakesNoPauseCancelOrLateBatch) {
    start_job("job");
    const std::size_t cut = first_in(b_ + "/e2");
    const auto stopped = stop_between("job", cut, [] { FaultVfs::room = 0; });
    ASSERT_FALSE(stopped.has_value());
    ASSERT_TRUE(reserve_sentence(stopped.error(), true)) << stopped.error();
    EXPECT_EQ(stored_status("job"), JobStatus::Running);
    const std::vector<json> shown = job_events("job");
    const std::size_t phase = first([](const json& e) { return e.value("type", "") == "phase"; });
    const auto late = ingest_worker_batch("job", batch("job", phase, phase + 1));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "Job is inactive");
    EXPECT_EQ(job_events("job"), shown);
    EXPECT_FALSE(pause("job", "user").has_value());
    EXPECT_FALSE(cancel("job").has_value());
    EXPECT_EQ(stored_status("job"), JobStatus::Running);
    FaultVfs::room = -1;
    worker_finished("job", std::string(kWorkerStopped));
    EXPECT_EQ(stored_status("job"), JobStatus::Completed);
    EXPECT_EQ(of_type(job_events("job"), "complete")[0]["message"], stopped.error());
}

// The disk takes every write but the stop's end (room for a cleanup's rows,
// not for the end): a cleanup of the scan's files or of its folder photos
// is refused in the disk's words and records nothing while the end is held,
// for a restart would find the scan paused beside it; once the end is
// stored the same cleanups go through.
TEST_F(ScanStop, ACleanupOfAScanWhoseEndAloneTheDiskRefusesWaitsForTheEnd) {
    start_job("job");
    // what only the end's transaction writes
    static constexpr const char* kEndsText = R"("type":"finished")";
    const auto stopped = stop_between("job", first_in(b_ + "/e2"), [] { FaultVfs::full_holding = kEndsText; });
    ASSERT_FALSE(stopped.has_value());
    ASSERT_TRUE(reserve_sentence(stopped.error(), true)) << stopped.error();
    ASSERT_GT(FaultVfs::refused_full, 0) << "the end was not refused";
    ASSERT_EQ(stored_status("job"), JobStatus::Running);
    const std::string id = cleanable("job");
    ASSERT_FALSE(id.empty()) << "nothing of the first location is offered for the Trash";

    // a completed photo review of the two files of that folder, the first
    // selected and the second kept; the disk takes its writes
    const std::string photo = worker_events::path_id(a_ + "/d1/f1");
    {
        auto lock = LockAccess::lock_slot();
        ASSERT_TRUE(lock);
        const ov_store::Store& store = LockAccess::engine_of(*lock)->store;
        json members = json::array();
        for (const char* name : {"/d1/f1", "/d1/f2"}) {
            const auto file = store.finding("job", worker_events::path_id(a_ + name));
            ASSERT_TRUE(file && *file) << name;
            members.push_back({{"assetId", (**file)["id"]}, {"favorite", false}, {"identity", (**file)["identity"]},
                               {"isFavorite", false}, {"manualKeep", false}, {"path", (**file)["path"]},
                               {"protected", false}, {"source", "folder"}});
        }
        const json group{{"category", "similar"}, {"id", "similar-1"}, {"members", members}};
        ASSERT_TRUE(store.create_job("photos", "photos").has_value());
        ASSERT_TRUE(store.transition_job("photos", JobStatus::Running, false).has_value());
        ASSERT_TRUE(store.record_batch("photos", {{"type", "batch"}}, {{"similar-1", group}}, std::nullopt));
        ASSERT_TRUE(store.transition_job("photos", JobStatus::Completed, false).has_value());
    }
    const auto stored_jobs = [] {
        std::vector<std::string> ids;
        auto lock = LockAccess::lock_slot();
        if (!lock || !LockAccess::engine_of(*lock)) return ids;
        const auto jobs = LockAccess::engine_of(*lock)->store.jobs();
        if (jobs)
            for (const ov_store::Job& j : *jobs) ids.push_back(j.id + " " + j.kind);
        return ids;
    };
    const auto photo_cleanup = [&] {
        EXPECT_TRUE(submit_running_owners(json::array({"Finder"})).has_value());
        return prepare_folder_photo_cleanup_json("job", "photos", json::array({photo}).dump(), {}, true);
    };
    const std::vector<std::string> jobs_before = stored_jobs();

    // the scan's authority and the observation are asked for first, and the
    // observation is spent as by every other refusal after it
    EXPECT_EQ(prepare_cleanup_json("job", json::array({id}).dump(), true).error(),
              "Fresh native running-app observation required");
    ASSERT_TRUE(submit_running_owners(json::array({"Finder"})).has_value());
    EXPECT_EQ(prepare_cleanup_json("other", json::array({id}).dump(), true).error(), kScanAuthorityUnavailable);
    const int refused_before = FaultVfs::refused_full;
    auto refused = prepare_cleanup_json("job", json::array({id}).dump(), true);
    ASSERT_FALSE(refused.has_value()) << "a cleanup was planned beside a held end";
    EXPECT_EQ(refused.error(), cleanup::kCleanupDiskFull);
    // the end was tried again first
    EXPECT_GT(FaultVfs::refused_full, refused_before);
    EXPECT_EQ(prepare_cleanup_json("job", json::array({id}).dump(), true).error(),
              "Fresh native running-app observation required");
    auto photos_refused = photo_cleanup();
    ASSERT_FALSE(photos_refused.has_value());
    EXPECT_EQ(photos_refused.error(), cleanup::kCleanupDiskFull);
    EXPECT_EQ(stored_jobs(), jobs_before) << "a cleanup job was recorded";
    EXPECT_TRUE(stdfs::exists(a_ + "/d1/f1"));
    EXPECT_TRUE(stdfs::is_empty(home_ + "/.Trash"));
    EXPECT_EQ(stored_status("job"), JobStatus::Running);

    // the disk takes the end again: the next call stores it first
    FaultVfs::full_holding = nullptr;
    auto planned = photo_cleanup();
    ASSERT_TRUE(planned.has_value()) << planned.error();
    EXPECT_EQ(json::parse(*planned)["approvedAssetIds"], json::array({photo}));
    EXPECT_EQ(stored_status("job"), JobStatus::Completed);
    EXPECT_EQ(of_type(job_events("job"), "complete")[0]["message"], stopped.error());
    EXPECT_EQ(clean_and_restore("job", id), "");
}

// With the reserve off a disk that fills up stops the scan all the same, in
// the disk's words, and what it found stays cleanable.
TEST_F(ScanStop, AFullDiskWithTheReserveOffStopsTheScanInTheDisksWords) {
    ::setenv(kStopReserveVariable, "0", 1);
    start_job("job");
    const std::size_t cut = first_in(b_ + "/e2");
    ASSERT_TRUE(ingest_worker_batch("job", batch("job", 0, cut)).has_value());
    FaultVfs::full = true;
    testing::queue_free_space_for_tests({106'000});
    const auto stopped = ingest_worker_batch("job", batch("job", cut, worker_.size()));
    FaultVfs::full = false;
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().starts_with(
        "The scan stopped because only 0.1 MB is free on the disk that holds tarnwell's database. "))
        << stopped.error();
    EXPECT_EQ(stopped.error().find("keeps"), std::string::npos) << stopped.error();
    EXPECT_TRUE(reserve_sentence(stopped.error(), true)) << stopped.error();
    worker_finished("job", std::string(kWorkerStopped));
    EXPECT_EQ(stored_status("job"), JobStatus::Completed);
    EXPECT_EQ(of_type(job_events("job"), "complete")[0]["message"], stopped.error());
    EXPECT_EQ(clean_and_restore("job", cleanable("job")), "");
}

}  // namespace
}  // namespace ov_ffi::runtime
