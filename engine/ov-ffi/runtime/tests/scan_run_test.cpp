// A folder scan from start to end with a stand-in worker script.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_ffi/queries.hpp"
#include "ov_ffi/runtime.hpp"
#include "ov_ffi/worker_process.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/job.hpp"
#include "ov_store/testing.hpp"
#include "ov_ffi/engine_test.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;
using ov_store::JobStatus;

// Runs folder scans against a small temporary tree and checks the job's status, its stored events,
// its findings and the request line the worker got. A scan goes through prepare_scan, which yields
// a token, then start_scan, which spends it; the job ends some time after that call returns, so
// the tests poll for the end. The base fixture sets up an engine and a configured worker. Fixtures
// built on it swap the worker program or register a running job by hand, so that batches, worker
// endings and sized requests can be fed in directly. Engine state is read under take_engine's
// lock, which is let go before calling back into the runtime.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class ScanRun : public ov_ffi::testing::EngineTest {
protected:
    // Virtual so that a derived fixture can run the same SetUp with another program; SetUp runs
    // after construction, so the override takes effect.
    virtual const char* worker() const { return TARNWELL_FAKE_WORKER; }

    void SetUp() override {
        EngineTest::SetUp();
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "db");
        std::filesystem::create_directories(dir_ / "scan/sub");
        // The two files with "same bytes" are 10 bytes long and "other bytes" is 11, so the tree
        // holds exactly one duplicate pair and c.txt already differs by size.
        write_file(dir_ / "scan/a.txt", "same bytes");
        write_file(dir_ / "scan/sub/b.txt", "same bytes");
        write_file(dir_ / "scan/c.txt", "other bytes");
        ASSERT_TRUE(ov_ffi::runtime::initialize(dir_ / "db/engine.sqlite").has_value());
        // The worker path is kept in the engine's scan_jobs, so the engine has to be initialized
        // first.
        ASSERT_TRUE(configure_worker(worker(), dir_ / "home").has_value());
    }

    // Empty when there is no engine or the job cannot be read. An empty result is unequal to every
    // JobStatus, so a wait for "not Running" ends on it as well; callers therefore check the exact
    // status afterwards.
    std::optional<JobStatus> status(const std::string& job) {
        auto lock = take_engine();
        if (!lock) return std::nullopt;
        auto j = (*lock)->store.job(job);
        if (!j) return std::nullopt;
        return j->status;
    }

    // Generous: a worker on a busy machine may take long to write a 32 MiB request.
    bool wait_for(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // One last look, so that a condition met during the final sleep still counts.
        return done();
    }

    bool worker_registered(const std::string& job) {
        auto lock = take_engine();
        return lock && (*lock)->scan_jobs.workers.count(job) > 0;
    }

    // Every event of the job, page after page.
    std::vector<json> events(const std::string& job) {
        std::vector<json> all;
        std::uint64_t cursor = 0;
        // Reads until the first empty page, so the result does not depend on the page size. A page
        // that fails marks the test as failed and returns what was gathered up to then.
        for (;;) {
            auto page = events_json(job, cursor);
            EXPECT_TRUE(page.has_value());
            if (!page) return all;
            json p = json::parse(*page);
            if (p.empty()) return all;
            for (auto& e : p) all.push_back(e["payload"]);
            // The last sequence number of this page is where the next one continues; without
            // moving it the same page would come back without end.
            cursor = p.back()["sequence"].get<std::uint64_t>();
        }
    }

    std::vector<std::string> types(const std::vector<json>& evs) {
        std::vector<std::string> t;
        for (const auto& e : evs) t.push_back(e["type"]);
        return t;
    }

    std::string run_scan(const std::string& job) {
        auto token = prepare_scan(job, {dir_ / "scan"});
        EXPECT_TRUE(token.has_value()) << token.error();
        auto started = start_scan(job, *token);
        EXPECT_TRUE(started.has_value()) << started.error();
        // Waits for both the status and the registry, because the two need not change at the same
        // moment. The run is then over before the caller reads its events or starts another scan.
        EXPECT_TRUE(wait_for([&] { return status(job) != JobStatus::Running && !worker_registered(job); }));
        return *token;
    }

    // The paths of the job's "Exact duplicates" findings, sorted, and their groups.
    std::pair<std::vector<std::string>, std::set<std::string>> duplicate_findings(const std::string& job) {
        std::vector<std::string> paths;
        std::set<std::string> groups;
        auto list = findings_json(job);
        EXPECT_TRUE(list.has_value()) << (list ? "" : list.error());
        if (!list) return {};
        for (const auto& f : json::parse(*list)) {
            if (f.value("category", "") != "Exact duplicates") continue;
            paths.push_back(f["path"]);
            // A set, so two findings of one group leave a single entry and its size is the number
            // of groups.
            groups.insert(f["duplicateGroup"].get<std::string>());
        }
        std::sort(paths.begin(), paths.end());
        return {paths, groups};
    }

    json request_of(const std::string& job) {
        std::ifstream in(dir_ / ("db/request-" + job + ".json"));
        return json::parse(in);
    }

    // Straight on the engine's connection (it holds the database
    // exclusively), for faults the engine cannot be asked to make.
    void raw_exec(const std::string& sql) {
        auto lock = take_engine();
        ASSERT_TRUE(lock.has_value());
        auto done = ov_store::testing::exec((*lock)->store, sql);
        EXPECT_TRUE(done) << done.error().display();
    }

    test_support::TempDir dir_;
};

TEST_F(ScanRun, DuplicatesBecomeFindingsAndTheNextScanCarriesTheirDigests) {
    run_scan("first");
    EXPECT_EQ(status("first"), JobStatus::Completed);

    auto evs = events("first");
    auto t = types(evs);
    // Stops the test before the indexing and the begin() + 2 below could reach past the end.
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(evs[0], (json{{"status", "running"}, {"type", "status"}}));
    EXPECT_EQ(t[1], "prepared");
    EXPECT_EQ(evs[1]["roots"], json::array({dir_ / "scan"}));
    // Nothing has been scanned in this fresh database, so there are no digests to hand on yet.
    EXPECT_EQ(evs[1]["digestCacheCoverage"]["availableEntries"], 0);
    EXPECT_EQ(evs[1]["digestCacheCoverage"]["exportedEntries"], 0);
    EXPECT_EQ(evs[1]["digestCacheCoverage"]["truncated"], false);
    EXPECT_EQ(evs[1]["digestCacheCoverage"]["entryLimit"], 200000);
    // 24 * 1024 * 1024 bytes. That stays well under the 33,554,431 bytes a whole request may have,
    // leaving room for the roots and the other members.
    EXPECT_EQ(evs[1]["digestCacheCoverage"]["byteBudget"], 25165824);
    // Three files, one group, and a digestCache event for each of the group's two members. After
    // the worker's "finished", the "complete" event and the closing status are added when the
    // runtime ends the job.
    EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.end()),
              (std::vector<std::string>{"file", "file", "file", "duplicateGroup", "digestCache", "digestCache",
                                        "finished", "complete", "status"}));
    EXPECT_EQ(evs[evs.size() - 2], (json{{"jobId", "first"}, {"type", "complete"}}));
    EXPECT_EQ(evs.back()["status"], "completed");

    const auto [duplicate_paths, groups] = duplicate_findings("first");
    EXPECT_EQ(duplicate_paths, (std::vector<std::string>{dir_ / "scan/a.txt", dir_ / "scan/sub/b.txt"}));
    EXPECT_EQ(groups.size(), 1u);

    const json first_request = request_of("first");
    EXPECT_EQ(first_request["digestCache"], json::array());
    EXPECT_EQ(first_request["minimumBytes"], 1);
    EXPECT_EQ(first_request["queueCapacity"], 32);
    EXPECT_EQ(first_request["home"], dir_ / "home");
    // Members that a plain folder scan does not set are left out of the request altogether; a null
    // value would still count as contained.
    EXPECT_FALSE(first_request.contains("mode") || first_request.contains("location") ||
                 first_request.contains("forcePortableWalker"));

    run_scan("second");
    EXPECT_EQ(status("second"), JobStatus::Completed);
    const json second_request = request_of("second");
    // Just the two duplicates had digests recorded by the first scan, so c.txt has no entry here.
    ASSERT_EQ(second_request["digestCache"].size(), 2u);
    for (const auto& entry : second_request["digestCache"]) {
        EXPECT_EQ(entry["digestVersion"], "blake3-full-v1:partial-first-last-65536-v1");
        // A duplicate group is named by the full digest its members share, so both cached entries
        // must carry the group's name.
        EXPECT_EQ(entry["fullDigest"], *groups.begin());
    }
    auto second = events("second");
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[1]["digestCacheCoverage"]["exportedEntries"], 2);
    EXPECT_EQ(second[1]["digestCacheCoverage"]["availableEntries"], 2);
}

TEST_F(ScanRun, TheRequestLineAndTheCoverageRecordKeepTheirWireForm) {
    run_scan("wire");
    ASSERT_EQ(status("wire"), JobStatus::Completed);
    // the stand-in keeps the line's members in the order they came
    std::ifstream in(dir_ / "db/request-wire.json");
    // The ordered variant keeps members as they stood in the text. Plain json sorts its keys on
    // parsing and would hide a change of order.
    const auto request = nlohmann::ordered_json::parse(in);
    std::vector<std::string> keys;
    for (const auto& [key, value] : request.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"digestCache", "generatedRoots", "hashConcurrency", "history", "home",
                                              "jobId", "minimumBytes", "protocolVersion", "queueCapacity", "roots"}));
    // Compared with the function and not with a number, since the default may differ between
    // machines.
    EXPECT_EQ(request["hashConcurrency"], ov_scan::default_hash_concurrency());
    EXPECT_EQ(request["protocolVersion"], 1);
    EXPECT_EQ(request["history"], dir_ / "db");
    EXPECT_EQ(request["jobId"], "wire");
    EXPECT_EQ(request["generatedRoots"], nlohmann::ordered_json::array());
    EXPECT_EQ(request["roots"], nlohmann::ordered_json::array({dir_ / "scan"}));

    // Compared as a whole object, so an added or missing member fails as much as a wrong value.
    // With no entries exported, encodedBytes is 2, the length of an empty array written as [].
    const json coverage{{"availableEntries", 0},
                        {"byteBudget", 25165824},
                        {"encodedBytes", 2},
                        {"entryLimit", 200000},
                        {"exportedEntries", 0},
                        {"scope",
                         "newest compatible global identity records; actual root cache coverage is measured by worker "
                         "hits"},
                        {"skippedEntries", 0},
                        {"truncated", false}};
    const auto evs = events("wire");
    ASSERT_GE(evs.size(), 2u);
    EXPECT_EQ(evs[1]["digestCacheCoverage"], coverage);
}

// The same road with the real scan worker.
class RealWorkerScan : public ScanRun {
protected:
    const char* worker() const override { return TARNWELL_OV_WORKER; }
};

TEST_F(RealWorkerScan, DuplicatesBecomeFindingsAndASecondScanReusesTheirDigests) {
    const auto summary_of = [&](const std::string& job) {
        for (const auto& e : events(job))
            if (e.value("type", "") == "finished") return e["summary"];
        return json();
    };
    run_scan("first");
    ASSERT_EQ(status("first"), JobStatus::Completed);
    auto t = types(events("first"));
    // Five is the least at which the first two and the last three types checked below do not
    // overlap. What the real worker sends between them is left open.
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[0], "status");
    EXPECT_EQ(t[1], "prepared");
    EXPECT_EQ(std::vector<std::string>(t.end() - 3, t.end()),
              (std::vector<std::string>{"finished", "complete", "status"}));
    const json first = summary_of("first");
    EXPECT_EQ(first["duplicateGroups"], 1);
    // Just a.txt and sub/b.txt agree in size and so need a full hash to be compared; c.txt is
    // ruled out by its length.
    EXPECT_EQ(first["fullHashes"], 2);
    EXPECT_EQ(first["cancelled"], false);

    const auto [duplicate_paths, groups] = duplicate_findings("first");
    EXPECT_EQ(duplicate_paths, (std::vector<std::string>{dir_ / "scan/a.txt", dir_ / "scan/sub/b.txt"}));
    EXPECT_EQ(groups.size(), 1u);

    run_scan("second");
    ASSERT_EQ(status("second"), JobStatus::Completed);
    EXPECT_EQ(events("second")[1]["digestCacheCoverage"]["exportedEntries"], 2);
    const json second = summary_of("second");
    EXPECT_EQ(second["duplicateGroups"], 1);
    EXPECT_EQ(second["fullHashes"], 0);  // both digests came from the exported cache
    EXPECT_GE(second["cacheHits"].get<int>(), 2);
}

// Bytes the process has read so far, 0 when that cannot be seen.
std::uint64_t bytes_read_by(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    // The file holds lines of a name and a number. The rchar count covers bytes returned by read
    // calls whether or not a disk was touched, so the zeros read from a sparse file are counted
    // too.
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// An engine killed outright takes its worker along, even one deep in the
// full hash of a huge pair, which writes nothing for minutes.
TEST(OrphanedWorker, EndsWithinASecondOrTwoOfItsEnginesKill) {
    // Uses no fixture, because the engine must live in a child process that can be killed without
    // ending the test.
    test_support::TempDir dir;
    for (const char* sub : {"home", "db", "scan"}) std::filesystem::create_directories(dir / sub);
    for (const char* name : {"scan/a.bin", "scan/b.bin"}) {
        write_file(dir / name, "");
        // 64 GiB each, with hardly any disk space used. Both files have the same size and hold
        // nothing but zeros, so a partial digest cannot tell them apart and the worker has to go
        // on to the full hash.
        std::filesystem::resize_file(dir / name, std::uint64_t{64} << 30);  // sparse
    }
    // Orphans of the engine come to this process, which can then reap them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    // Close-on-exec keeps the worker from inheriting the pipe. If it held the write end, the read
    // below would not see the end of the pipe when the engine dies before reporting.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // The child initializes its engine after the fork, so the database connection and the worker
    // belong to the process that will be killed.
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        ::close(report[0]);
        // Stays -1 when any step below fails and is written all the same, so the parent learns of
        // the failure at once.
        int worker = -1;
        if (ov_ffi::runtime::initialize(dir / "db/engine.sqlite") && configure_worker(TARNWELL_OV_WORKER, dir / "home")) {
            auto token = prepare_scan("orphan", {dir / "scan"});
            if (token && start_scan("orphan", *token)) {
                auto lock = take_engine();
                if (lock)
                    if (auto it = (*lock)->scan_jobs.workers.find("orphan"); it != (*lock)->scan_jobs.workers.end())
                        worker = static_cast<int>(it->second->pid());
            }
        }
        (void)!::write(report[1], &worker, sizeof worker);
        // The child must not return into the test runner, and it has to keep its engine alive
        // until the SIGKILL. The loop covers a pause that a handled signal ends.
        for (;;) ::pause();
    }
    ::close(report[1]);
    int worker = -1;
    // Blocks until the child reports. A child that died first shows as a read of 0 bytes, which
    // counts as not reported.
    const bool reported = ::read(report[0], &worker, sizeof worker) == sizeof worker;
    ::close(report[0]);
    // Runs on every way out of the test, including a failed ASSERT. The engine goes first, since
    // its worker becomes this process's child, and so can be reaped here, once the engine is dead.
    // A pid is set to -1 after it has been reaped, as the system may give the number to another
    // process.
    struct Cleanup {
        pid_t engine;
        int worker;
        ~Cleanup() {
            int status = 0;
            if (engine > 0 && ::kill(engine, SIGKILL) == 0) (void)::waitpid(engine, &status, 0);
            if (worker > 0 && ::kill(worker, SIGKILL) == 0) (void)::waitpid(worker, &status, 0);
            (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
        }
    } cleanup{engine, worker};
    ASSERT_TRUE(reported && worker > 0) << "the engine did not start its worker";

    // Far past the partial pass's few kibibytes: inside the full hash.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // 256 MiB is a small part of the 128 GiB in the pair, so the worker is still far from done
    // when the engine is killed.
    while (bytes_read_by(worker) < (std::uint64_t{256} << 20)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the worker never reached the full hash";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    int status = 0;
    // Once the engine has been reaped its orphan has passed to this process; before that, waitpid
    // on the worker would fail because it is not yet a child of this one.
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    cleanup.engine = -1;

    const auto killed = std::chrono::steady_clock::now();
    pid_t ended = 0;
    // With WNOHANG, 0 means still running, the worker's pid means it ended and -1 is an error. The
    // last two leave the loop at once, and the check below accepts the pid alone, so running out
    // of time fails too.
    while ((ended = ::waitpid(worker, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - killed < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ended, worker) << "the worker outlived its engine";
    cleanup.worker = -1;
    // Its output was gone: it ended as a scan whose transport closed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(ScanRun, AnAccessTokenIsSpentOnFirstUse) {
    auto a = prepare_scan("job-a", {dir_ / "scan"});
    auto b = prepare_scan("job-b", {dir_ / "scan"});
    ASSERT_TRUE(a && b);
    // Showing job-b's token for job-a is refused but still spends it, which is why the same token
    // fails for its own job on the next line. Job-b itself stays Prepared.
    EXPECT_EQ(start_scan("job-a", *b).error(), "Access token belongs to another job");
    EXPECT_EQ(start_scan("job-b", *b).error(), "Access token expired or already consumed");
    EXPECT_EQ(status("job-b"), JobStatus::Prepared);
    ASSERT_TRUE(start_scan("job-a", *a).has_value());
    EXPECT_EQ(start_scan("job-a", *a).error(), "Access token expired or already consumed");
    EXPECT_TRUE(wait_for([&] { return status("job-a") == JobStatus::Completed; }));
}

TEST_F(ScanRun, ARootChangedSincePreparationIsRefused) {
    auto token = prepare_scan("changed", {dir_ / "scan"});
    ASSERT_TRUE(token.has_value());
    // Creating a file changes the folder's modification time. The pause lets the clock move past
    // the time of preparation where timestamps are coarse.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    write_file(dir_ / "scan/new.txt", "x");
    EXPECT_EQ(start_scan("changed", *token).error(), "Approved root changed after access preparation");
    EXPECT_EQ(status("changed"), JobStatus::Prepared);
}

TEST_F(ScanRun, ConfigurationNeedsAbsolutePathsAndAStartNeedsAWorker) {
    EXPECT_EQ(configure_worker("ov-worker", dir_ / "home").error(), "Local absolute adapter paths required");
    EXPECT_EQ(configure_worker("/bin/true", "home").error(), "Local absolute adapter paths required");
    {
        auto lock = take_engine();
        // The two refused calls above left the earlier configuration in place.
        EXPECT_EQ((*lock)->scan_jobs.worker_path, std::string(TARNWELL_FAKE_WORKER));
        (*lock)->scan_jobs.worker_path.reset();
    }
    auto token = prepare_scan("unconfigured", {dir_ / "scan"});
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(start_scan("unconfigured", *token).error(), "Bundled worker not configured");
    // The token was spent by the start that failed for want of a worker, so a retry needs a new
    // preparation.
    EXPECT_EQ(start_scan("unconfigured", *token).error(), "Access token expired or already consumed");
}

TEST_F(ScanRun, AWorkerThatCannotStartFailsTheJob) {
    // Configuration asks for an absolute path but not for an existing program, so the missing
    // worker is noticed at the start.
    ASSERT_TRUE(configure_worker(dir_ / "missing-worker", dir_ / "home").has_value());
    auto token = prepare_scan("no-worker", {dir_ / "scan"});
    ASSERT_TRUE(token.has_value());
    auto r = start_scan("no-worker", *token);
    ASSERT_FALSE(r.has_value());
    // The system's own reason follows the prefix and is left unchecked.
    EXPECT_TRUE(r.error().starts_with("Cannot start bundled scan worker " + (dir_ / "missing-worker") + ": "))
        << r.error();
    EXPECT_EQ(status("no-worker"), JobStatus::Failed);
    auto evs = events("no-worker");
    ASSERT_GE(evs.size(), 2u);
    // The event carries the same text the caller got. It is second to last because the job's
    // status event follows it.
    EXPECT_EQ(evs[evs.size() - 2], (json{{"jobId", "no-worker"}, {"message", r.error()}, {"type", "error"}}));
}

TEST_F(ScanRun, AWorkerKilledMidScanFailsTheJobAndKeepsEarlierBatches) {
    write_file(dir_ / "scan/HANG", "");
    auto token = prepare_scan("killed", {dir_ / "scan"});
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(start_scan("killed", *token).has_value());
    const auto stored_findings = [&] {
        auto lock = take_engine();
        auto f = (*lock)->store.findings("killed");
        return f ? f->size() : 0u;
    };
    // Waiting for the three findings makes sure a batch has been committed before the kill;
    // otherwise the count at the end would prove nothing.
    ASSERT_TRUE(wait_for([&] { return stored_findings() == 3; }));
    {
        // The lock is held across the count and the kill, so the worker that was counted is the
        // one that gets killed.
        auto lock = take_engine();
        ASSERT_EQ((*lock)->scan_jobs.workers.count("killed"), 1u);
        EXPECT_TRUE((*lock)->scan_jobs.workers.at("killed")->kill());
    }
    ASSERT_TRUE(wait_for([&] { return status("killed") == JobStatus::Failed; }));
    auto evs = events("killed");
    ASSERT_GE(evs.size(), 2u);
    EXPECT_EQ(evs[evs.size() - 2]["message"], "Worker stopped before full coverage; partial results retained");
    EXPECT_EQ(stored_findings(), 3u);
}

TEST(RequestBound, CountsUpToTheLimitAndRefusesOnePast) {
    using worker_process::checked_request_size::Counter;
    // The limit is 33,554,431 bytes, one short of 32 MiB: 33,554,430 and 1 reach it exactly, and
    // one more is refused.
    Counter exact;
    EXPECT_TRUE(exact.add(33'554'430).has_value());
    EXPECT_TRUE(exact.add(1).has_value());
    EXPECT_EQ(exact.total, 33'554'431u);
    auto past = exact.add(1);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), "Worker request exceeds bounded transport; reduce exported cache or roots");
    EXPECT_EQ(exact.total, 33'554'431u);  // the refused bytes are not counted

    // The check comes before the addition, so a single oversized amount leaves the total at 0.
    Counter huge;
    EXPECT_FALSE(huge.add(33'554'432).has_value());
    EXPECT_EQ(huge.total, 0u);
}

// A scan with its context registered and its job running, and no worker.
class Ingestion : public ScanRun {
protected:
    // Sets up by hand what the batches rely on: a job that exists and is Running, and a scan
    // context under the same name. Without the context a batch is refused with "Unknown scan
    // roots".
    void SetUp() override {
        ScanRun::SetUp();
        auto lock = take_engine();
        ASSERT_TRUE((*lock)->store.create_job("scan", "filesystem").has_value());
        ASSERT_TRUE((*lock)->store.transition_job("scan", JobStatus::Running, false).has_value());
        ScanContext& context = (*lock)->scan_jobs.scans["scan"];
        context.roots = {dir_ / "scan"};
        context.home = dir_ / "home";
        context.history = dir_ / "db";
    }

    json file_event(const std::string& path) {
        // The identity is taken from the file on disk, so the event agrees with what is really
        // there. lstat describes a link itself and not its target.
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        json identity{{"device", st.st_dev},
                      {"inode", st.st_ino},
                      {"mode", st.st_mode},
                      {"links", st.st_nlink},
                      {"size", st.st_size},
                      {"modified", st.st_mtim.tv_sec},
                      {"nanos", st.st_mtim.tv_nsec},
                      {"changed", st.st_ctim.tv_sec},
                      {"changeNanos", st.st_ctim.tv_nsec},
                      {"flags", 0}};
        return json{{"type", "file"},
                    {"jobId", "scan"},
                    {"protocolVersion", 1},
                    {"file", {{"path", path}, {"identity", identity}}}};
    }

    std::size_t stored_findings() {
        auto lock = take_engine();
        auto f = (*lock)->store.findings("scan");
        return f ? f->size() : 0u;
    }
};

TEST_F(Ingestion, ARefusedEventRollsBackItsWholeBatch) {
    ASSERT_TRUE(ingest_worker_batch("scan", {file_event(dir_ / "scan/a.txt")}).has_value());
    json bad = file_event(dir_ / "scan/sub/b.txt");
    // Only the second event is wrong. The valid one for c.txt before it must vanish as well, so
    // the count stays at the 1 stored by the first batch.
    bad["jobId"] = "other";
    auto r = ingest_worker_batch("scan", {file_event(dir_ / "scan/c.txt"), bad});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Worker protocol/job mismatch");
    EXPECT_EQ(stored_findings(), 1u);
    EXPECT_EQ(ingest_worker_batch("unknown", {file_event(dir_ / "scan/c.txt")}).error(), "Unknown scan roots");
}

TEST_F(Ingestion, AFailedCommitLeavesNoBatchOpen) {
    // Makes each insert into findings fail with a known text, which must then show up in the error
    // the batch returns.
    raw_exec("CREATE TRIGGER refuse_findings BEFORE INSERT ON findings BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    auto r = ingest_worker_batch("scan", {file_event(dir_ / "scan/a.txt")});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("disk full"), std::string::npos) << r.error();
    raw_exec("DROP TRIGGER refuse_findings;");

    // later batches and the final receipt still go through
    ASSERT_TRUE(ingest_worker_batch("scan", {file_event(dir_ / "scan/c.txt")}).has_value());
    // Just c.txt: the refused batch left nothing of a.txt behind, and the new batch could open its
    // own transaction.
    EXPECT_EQ(stored_findings(), 1u);
    worker_finished("scan", std::nullopt);
    EXPECT_EQ(status("scan"), JobStatus::Completed);
}

TEST_F(Ingestion, AFinalEventThatCannotBeStoredStillEndsTheJob) {
    // Refuses the "complete" and "error" events but lets status events through. The job can
    // therefore still end, as failed, with the database's message as the reason in its status
    // event.
    raw_exec(R"(CREATE TRIGGER refuse_final BEFORE INSERT ON events WHEN NEW.data LIKE '%"type":"complete"%' )"
             R"(OR NEW.data LIKE '%"type":"error"%' BEGIN SELECT RAISE(ABORT, 'disk full'); END;)");
    worker_finished("scan", std::nullopt);
    EXPECT_EQ(status("scan"), JobStatus::Failed);
    auto evs = events("scan");
    ASSERT_FALSE(evs.empty());
    EXPECT_EQ(evs.back()["status"], "failed");
    EXPECT_NE(evs.back()["reason"].get<std::string>().find("disk full"), std::string::npos);
}

TEST_F(Ingestion, AJobNoLongerRunningKeepsItsStatus) {
    {
        auto lock = take_engine();
        ASSERT_TRUE((*lock)->store.transition_job("scan", JobStatus::Paused, false).has_value());
    }
    // Counted after the pause, so the pause's own events do not blur the comparison below.
    const auto before = events("scan").size();
    worker_finished("scan", std::string("Worker failed"));
    EXPECT_EQ(status("scan"), JobStatus::Paused);
    EXPECT_EQ(events("scan").size(), before);
}

}  // namespace
}  // namespace ov_ffi::runtime

namespace ov_ffi::runtime {
namespace {

// A request line padded to a given length, for the running job of Ingestion.
class RequestSize : public Ingestion {
protected:
    // Builds the request with an empty pad, measures it, then fills the pad. An 'x' needs no
    // escaping and adds exactly one byte: with a base of 200 bytes, a size of 33,554,431 takes
    // 33,554,231 of them. The size asked for must not be below the base, as the subtraction is
    // unsigned.
    json request_of_size(std::size_t bytes) {
        json request{{"digestCache", json::array()},
                     {"history", dir_ / "db"},
                     {"home", dir_ / "home"},
                     {"jobId", "scan"},
                     {"pad", ""},
                     {"protocolVersion", 1},
                     {"roots", json::array({dir_ / "scan"})}};
        const std::size_t base = request.dump().size();
        request["pad"] = std::string(bytes - base, 'x');
        EXPECT_EQ(request.dump().size(), bytes);
        return request;
    }
    bool request_written() { return std::filesystem::exists(dir_ / "db/request-scan.json"); }
};

TEST_F(RequestSize, ARequestAtTheBoundIsWritten) {
    // Calls launch directly, since the fixture has already registered the scan and set its job
    // running.
    ASSERT_TRUE(
        worker_process::launch("scan", TARNWELL_FAKE_WORKER, request_of_size(33'554'431), worker_host()).has_value());
    ASSERT_TRUE(wait_for([&] { return status("scan") != JobStatus::Running; }));
    EXPECT_EQ(status("scan"), JobStatus::Completed);
    EXPECT_TRUE(request_written());
}

TEST_F(RequestSize, OneBytePastTheBoundIsRefusedBeforeAnythingIsWritten) {
    // launch itself succeeds for an oversized request as well; the refusal arrives later as the
    // job's failure and its error event, so the test waits for the status.
    ASSERT_TRUE(
        worker_process::launch("scan", TARNWELL_FAKE_WORKER, request_of_size(33'554'432), worker_host()).has_value());
    ASSERT_TRUE(wait_for([&] { return status("scan") != JobStatus::Running; }));
    EXPECT_EQ(status("scan"), JobStatus::Failed);
    auto evs = events("scan");
    ASSERT_GE(evs.size(), 2u);
    EXPECT_EQ(evs[evs.size() - 2]["message"],
              "Worker request exceeds bounded transport; reduce exported cache or roots");
    EXPECT_FALSE(request_written());
}

}  // namespace
}  // namespace ov_ffi::runtime
