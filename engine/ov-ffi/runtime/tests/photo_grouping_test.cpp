/*
 * Runs photo grouping against a real store, from the rule that compares two photos up to whole
 * runs of finish_observations. A typical test begins a job, stages member records directly in the
 * store, finishes the job, then reads findings, events, payload and status back. Runs are also
 * broken on purpose: by a pause or cancel from another thread, by damaged rows or failing commits,
 * and by SIGKILL of a forked child. After a rolled-back run the preview finding "partial-quality"
 * must be the sole one left. The check observer and the fault flags are process-wide, so they are
 * reset before a later run could meet them.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include <ov_ffi/photo_jobs.hpp>
#include <ov_ffi/photo_jobs_testing.hpp>
#include <ov_store/testing.hpp>

#include "ov_ffi/runtime.hpp"
#include "ov_store/testing/fault_vfs.hpp"
#include "ov_ffi/photo_grouping.hpp"
#include "ov_ffi/photo_fixtures.hpp"  // base64
#include "ov_ffi/photo_support.hpp"
#include "test_support/temp_dir.hpp"

namespace ov_ffi::runtime {
namespace {

using nlohmann::json;
using photo_testing::error_of;
namespace pj = photo_jobs;
namespace ph = ov_core::photo;

// Compared verbatim with the error of an interrupted run, so a change of wording in the runtime
// has to be made here too.
constexpr const char* kPaused = "Photo grouping paused; saved analysis requires fresh source enumeration";
constexpr const char* kCancelled = "Photo grouping cancelled; unpublished review rolled back";

// Zero padding makes text order equal number order up to 99999. name("s", 1) gives "s00001", the
// id that the corrupt-row test spells out in its SQL.
std::string name(const char* prefix, int i) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s%05d", prefix, i);
    return buffer;
}

// A float64 print: differences of single values are exact distances.
json print(std::vector<double> values, std::uint32_t revision = 2, const std::string& provider = "vision") {
    // Eight bytes for each double, copied in the host's byte order.
    std::vector<std::uint8_t> bytes(values.size() * 8);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    const json value = {
        {"bytes", photo_support::base64(bytes)}, {"elementType", "float64"}, {"elementCount", values.size()}, {"revision", revision}};
    return {{"provider", provider}, {"revision", revision}, {"status", "available"}, {"value", value}};
}

// Two photos with these defaults are similar to each other, so a test case sets just the fields
// whose effect it checks.
struct Photo {
    // nullopt leaves creationTime out of the record, which differs from a time of 0.
    std::optional<double> time = 0.0;
    double feature = 0.0;
    std::uint32_t revision = 2;
    std::string provider = "vision";
    // nullopt leaves the signature out altogether, giving an unsigned photo.
    std::optional<int> level = 10;  // the appearance signature's value
    std::size_t signature_size = 192;
};

json record(const std::string& asset, const Photo& p) {
    json r = {{"assetIdentifier", asset}, {"mediaType", 1}};
    if (p.time) r["creationTime"] = *p.time;
    // Each value of the signature is the same level, so two photos differ by the difference of
    // their levels: 10 against 48 is 38.
    if (p.level) r["appearance"] = std::vector<int>(p.signature_size, *p.level);
    r["signals"] = {{"featurePrint", print({p.feature}, p.revision, p.provider)}};
    return r;
}

// Evidence is read from a full record instead of being filled in by hand, so the pair cases also
// depend on how evidence() reads one. value() insists that evidence was found, even for a
// signature of 191 values.
ph::SimilarityPhoto similarity(const std::string& asset, const Photo& p) {
    return pj::evidence(asset, record(asset, p)).value();
}

TEST(PairRule, AtItsBounds) {
    struct Case {
        const char* what;
        Photo visited, candidate;
        bool similar;
    };
    const Case cases[] = {
        {"30.0 s at exactly 0.22", {.time = 0.0}, {.time = 30.0, .feature = 0.22}, true},
        {"30.5 s at distance 0", {.time = 0.0}, {.time = 30.5}, false},
        {"revision 1 at 4.9", {.revision = 1}, {.feature = 4.9, .revision = 1}, true},
        {"revision 1 at exactly 5.0", {.revision = 1}, {.feature = 5.0, .revision = 1}, true},
        {"revision 2 at 0.3", {}, {.feature = 0.3}, false},
        {"one capture time missing", {.time = std::nullopt}, {.time = 1e9}, true},
        {"appearance 38 levels apart", {.level = 10}, {.level = 48}, true},
        {"appearance 39 levels apart", {.level = 10}, {.level = 49}, false},
        {"a short signature against a signed photo", {.signature_size = 191}, {}, false},
        {"a short signature against an unsigned photo", {.signature_size = 191}, {.level = std::nullopt}, true},
        {"other provider", {}, {.provider = "other"}, false},
        {"other revision", {}, {.revision = 3}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(photo_grouping::similar(similarity("p", c.visited), similarity("c", c.candidate)), c.similar)
            << c.what;
}

class Grouping : public photo_testing::PhotoEngine {
protected:
    // A failed ASSERT leaves a test before its own observe_checks(nullptr, nullptr) is reached.
    // Without the reset here the hook would keep a pointer to a dead local object, and the next
    // test's run would call it.
    void TearDown() override {
        pj::testing::observe_checks(nullptr, nullptr);
        pj::testing::reset_interrupt_registry();
        PhotoEngine::TearDown();
    }

    // Stages records straight into the job, in one transaction.
    void stage(const std::string& job, const std::vector<std::pair<std::string, json>>& records) {
        // An ASSERT that fails in here returns from the lambda alone and leaves the batch
        // uncommitted; the calling test carries on and fails at its later checks.
        with_engine([&](Engine& e) {
            ASSERT_TRUE(e.store.begin_observation_batch().has_value());
            for (const auto& [asset, r] : records) {
                auto put = pj::put(e.store, job, asset, r);
                ASSERT_TRUE(put.has_value()) << put.error();
            }
            ASSERT_TRUE(e.store.commit_observation_batch().has_value());
        });
    }

    // `n` shots of one moment: one similar cluster.
    void burst(const std::string& job, int n, const char* prefix = "s", double at = 0.0) {
        std::vector<std::pair<std::string, json>> records;
        // Shots lie 0.01 s apart with equal prints and signatures. Even 200 of them span just 1.99
        // s, far inside the 30 s bound, so each pair is similar.
        for (int i = 0; i < n; ++i)
            records.emplace_back(name(prefix, i), record(name(prefix, i), {.time = at + i * 0.01}));
        stage(job, records);
    }

    // `n` pairs of exact copies without similarity evidence.
    void exact_pairs(const std::string& job, int n) {
        std::vector<std::pair<std::string, json>> records;
        for (int i = 0; i < n; ++i) {
            char digest[65];
            // Both copies of pair i carry the digest i + 1 in 64 hex digits, and the buffer has
            // one more byte for the terminator. Different pairs therefore never share a digest.
            std::snprintf(digest, sizeof digest, "%064x", i + 1);
            // The copies differ in name only: pair 0 is x00000 and y00000. A call with n = 2
            // stages four members.
            for (int copy = 0; copy < 2; ++copy)
                records.emplace_back(name(copy ? "y" : "x", i),
                                     json{{"mediaType", 1}, {"bundleDigest", digest}, {"bundleComplete", true}});
        }
        stage(job, records);
    }

    // A preview finding, as the running scan writes them.
    void preview(const std::string& job) {
        // Written before the run, so that its survival shows that a rollback restored the earlier
        // findings instead of leaving none.
        with_engine([&](Engine& e) {
            std::vector<ov_store::FindingWrite> writes;
            writes.emplace_back("partial-quality", json{{"id", "partial-quality"}, {"partialCoverage", true}});
            ASSERT_TRUE(e.store.record_batch(job, {{"type", "photoPartialReview"}}, writes, std::nullopt).has_value());
        });
    }

    std::vector<json> findings(const std::string& job) {
        return with_engine([&](Engine& e) { return e.store.findings(job).value(); });
    }

    std::vector<std::string> finding_ids(const std::string& job) {
        std::vector<std::string> out;
        for (const json& f : findings(job)) out.push_back(f["id"]);
        return out;
    }

    ov_store::JobStatus status(const std::string& job) {
        return with_engine([&](Engine& e) { return e.store.job(job).value().status; });
    }

    // Later matches overwrite earlier ones. With no match the result is a null json, which the
    // interruption test relies on to show that no completion event was written.
    json last_event(const std::string& job, const std::string& type) {
        json out;
        for (const json& e : events(job))
            if (e.contains("type") && e["type"] == type) out = e;
        return out;
    }
};

TEST_F(Grouping, AnEmptyJobCompletes) {
    begin("p1");
    ASSERT_EQ(error_of(finish_observations("p1")), "");
    // Compares the whole event, so an added key fails the test as well as a changed one.
    EXPECT_EQ(last_event("p1", "photoGroupingStarted"),
              (json{{"type", "photoGroupingStarted"}, {"phase", "grouping"}, {"processedAssets", 0}}));
    const json done = last_event("p1", "analysisComplete");
    EXPECT_EQ(done["processedAssets"], 0);
    EXPECT_EQ(done["reviewSections"], 0);
    EXPECT_EQ(done["jobId"], "p1");
    EXPECT_EQ(done["analysisCacheHits"], 0);
    EXPECT_TRUE(findings("p1").empty());
    EXPECT_EQ(status("p1"), ov_store::JobStatus::Completed);
    EXPECT_EQ(payload("p1")["enumerationComplete"], true);
    // Stays true even for a completed job, next to enumerationComplete.
    EXPECT_EQ(payload("p1")["requiresFreshEnumeration"], true);
}

TEST_F(Grouping, PageEdgesLoseAndRepeatNothing) {
    // One cluster of 128 and one of 129 members; both are expected to come out in two review
    // sections.
    for (int n : {128, 129}) {
        const std::string job = "m" + std::to_string(n);
        begin(job);
        burst(job, n);
        ASSERT_EQ(error_of(finish_observations(job)), "");
        std::set<std::string> own;
        std::size_t total = 0;
        for (const json& f : findings(job)) {
            // Each section repeats the size of the whole cluster, not its own number of members.
            EXPECT_EQ(f["globalMemberCount"], n);
            // Members marked globalKeeperAnchor may be repeated across sections, so they are left
            // out of the duplicate check.
            for (const json& m : f["members"])
                if (!m.contains("globalKeeperAnchor")) {
                    // The set counts distinct assets and total counts listings. They are equal
                    // only if no asset is listed twice outside the anchors.
                    own.insert(m["assetId"].get<std::string>());
                    ++total;
                }
        }
        EXPECT_EQ(total, own.size());
        // anchors of a section that holds them are counted there
        EXPECT_LE(own.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(last_event(job, "analysisComplete")["reviewSections"], 2);
    }
    // Each pair is a group of its own, so sections count pairs while processedAssets counts
    // members: 17 pairs give 17 sections and 34 assets.
    for (int g : {16, 17}) {
        const std::string job = "g" + std::to_string(g);
        begin(job);
        exact_pairs(job, g);
        ASSERT_EQ(error_of(finish_observations(job)), "");
        EXPECT_EQ(findings(job).size(), static_cast<std::size_t>(g));
        EXPECT_EQ(last_event(job, "analysisComplete")["reviewSections"], g);
        EXPECT_EQ(last_event(job, "analysisComplete")["processedAssets"], 2 * g);
    }
}

TEST_F(Grouping, ExactCopiesThatAreAlsoSimilarGiveOneExactGroup) {
    begin("p1");
    std::vector<std::pair<std::string, json>> records;
    for (const char* a : {"a", "b"}) {
        // Default records make a and b similar, and the shared digest below makes them exact
        // copies too. The exact group must win, with no second finding for the same two photos.
        json r = record(a, {});
        r["bundleDigest"] = std::string(64, 'c');
        r["bundleComplete"] = true;
        records.emplace_back(a, r);
    }
    // No print, time or digest, so q1 and q2 can enter the review through their quality alone, and
    // they share one finding.
    json q = {{"mediaType", 1}, {"quality", {{"likelyBlink", true}}}};
    records.emplace_back("q1", q);
    records.emplace_back("q2", q);
    stage("p1", records);
    ASSERT_EQ(error_of(finish_observations("p1")), "");
    EXPECT_EQ(finding_ids("p1"), (std::vector<std::string>{"exact-" + std::string(64, 'c'), "quality-review"}));
}

// The photos are one second apart and otherwise equal, so they form one cluster of two. Its entry
// has to carry the id B, and it can still be read once the job is completed.
TEST_F(Grouping, VisitingAThenBNamesTheClusterB) {
    begin("p1");
    stage("p1", {{"A", record("A", {.time = 1.0})}, {"B", record("B", {.time = 2.0})}});
    ASSERT_EQ(error_of(finish_observations("p1")), "");
    with_engine([](Engine& e) {
        EXPECT_EQ(e.store.photo_group_page("p1", ov_store::PhotoGroupKind::Similar, "", 16).value(),
                  (std::vector<ov_store::PhotoGroupEntry>{{"B", 2}}));
    });
}

TEST_F(Grouping, InactiveJobsAndOtherKindsAreRefused) {
    job_in("fs", "filesystem", ov_store::JobStatus::Running);
    job_in("paused", "photos", ov_store::JobStatus::Paused);
    begin("done");
    ASSERT_EQ(error_of(finish_observations("done")), "");
    // A completed job is refused just like a paused one: finishing is not repeatable without a new
    // begin.
    for (const char* job : {"fs", "paused", "done"}) EXPECT_EQ(error_of(finish_observations(job)), "Job inactive");
    // The refusal must not touch the status of a job of another kind.
    EXPECT_EQ(status("fs"), ov_store::JobStatus::Running);
}

TEST_F(Grouping, ASecondFinishIsRefusedAtOnce) {
    begin("p1");
    std::optional<Outcome<void>> first;
    std::thread runner;
    {
        // While this block holds the engine lock, the runner can register its job but cannot
        // finish it, so the mark waited for below stays in place.
        auto lock = take_engine();
        ASSERT_TRUE(lock.has_value());
        runner = std::thread([&] { first = finish_observations("p1"); });
        while (!pj::testing::mark("p1")) std::this_thread::yield();
        // This thread already holds the engine lock, so the refusal has to be decided before that
        // lock is asked for; a call that waited for it would hang here.
        EXPECT_EQ(error_of(finish_observations("p1")), "Photo grouping already active");
    }
    // Joined after the block has released the lock. Joining inside it would wait for a run that is
    // itself waiting for the lock.
    runner.join();
    EXPECT_EQ(error_of(*first), "");
}

// Pauses or cancels from another thread once the run reaches a given check:
// the request marks the job and then waits for the engine lock.
struct Interrupter {
    Interrupter(std::string j, bool p, int at) : job(std::move(j)), pausing(p), at_check(at) {}
    std::string job;
    bool pausing;
    int at_check;
    // Counted from 0 by post-increment, so at_check 3 fires at the fourth check of the job.
    std::atomic<int> checks{0};
    std::thread thread;
    // Written by the request's thread; read it only after joining that thread.
    Outcome<void> answer;

    static void observe(std::string_view job_id, void* context) {
        auto* self = static_cast<Interrupter*>(context);
        // Checks of other jobs return before the increment and do not shift the count. The count
        // passes at_check once, so thread is assigned at most once.
        if (job_id != self->job || self->checks++ != self->at_check) return;
        // The request needs its own thread because it waits for the engine lock while the run is
        // still going. The loop below holds the run at this check until the mark is no longer 0,
        // so the interruption does not depend on how the threads are scheduled.
        self->thread = std::thread([self] { self->answer = self->pausing ? pause(self->job, "") : cancel(self->job); });
        while (pj::testing::mark(self->job) == std::uint8_t{0}) std::this_thread::yield();
    }
};

TEST_F(Grouping, AnInterruptionFromAnotherThreadRollsTheRunBack) {
    for (const bool pausing : {true, false}) {
        for (const int at : {3, 400, 700}) {  // the search, the clusters, the emission
            const std::string job = std::string(pausing ? "p" : "c") + std::to_string(at);
            begin(job);
            // The burst must be large enough for the run to reach check 700; the joinable()
            // assertion catches a run that ended before the chosen check.
            burst(job, 200);
            preview(job);
            // The rollback has to restore the job's payload as well as its findings.
            const json before = payload(job);
            Interrupter interrupter(job, pausing, at);
            pj::testing::observe_checks(&Interrupter::observe, &interrupter);
            const auto r = finish_observations(job);
            // The observer holds the address of interrupter, which goes out of scope at the end of
            // this iteration.
            pj::testing::observe_checks(nullptr, nullptr);
            ASSERT_TRUE(interrupter.thread.joinable()) << at;
            interrupter.thread.join();
            EXPECT_EQ(error_of(r), pausing ? kPaused : kCancelled) << at;
            EXPECT_EQ(error_of(interrupter.answer), "");
            EXPECT_EQ(finding_ids(job), std::vector<std::string>{"partial-quality"}) << at;
            EXPECT_EQ(payload(job), before);
            EXPECT_EQ(status(job), pausing ? ov_store::JobStatus::Paused : ov_store::JobStatus::Cancelled);
            // The start event outlives the rollback, so an interrupted run shows as a start
            // without a completion.
            EXPECT_TRUE(last_event(job, "photoGroupingStarted").is_object());
            EXPECT_TRUE(last_event(job, "analysisComplete").is_null());
        }
    }
}

// Many runs against pause and cancel requests: nothing deadlocks, and the
// registry is never held while waiting for the engine lock (ThreadSanitizer).
TEST_F(Grouping, RunsRacingInterruptionsSettleEveryTime) {
    // a thousand durable commits: on a memory file system
    ov_ffi::runtime::testing::reset_engine_for_tests();
    std::optional<test_support::TempDir> folder;
    try {
        folder.emplace("ov-grouping", "/dev/shm");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "no /dev/shm";
    }
    // the engine closes its database before the folder goes
    struct Reset {
        // Locals are destroyed in reverse order, so reset, declared after folder, runs first.
        // Swapping the two declarations would delete the folder under an open database.
        ~Reset() { ov_ffi::runtime::testing::reset_engine_for_tests(); }
    } reset;
    ASSERT_TRUE(initialize(*folder / "engine.sqlite").has_value());
    for (int round = 0; round < 1000; ++round) {
        const std::string job = name("r", round);
        begin(job);
        std::optional<Outcome<void>> finished;
        // Nothing orders the runner against the request below, so the request may land before,
        // during or after the run.
        std::thread runner([&] { finished = finish_observations(job); });
        if (round % 2 == 0)
            (void)pause(job, "");
        else
            (void)cancel(job);
        runner.join();
        const std::string text = error_of(*finished);
        // Each order has its own legal outcome: no error if the run completed first, one of the
        // two interruption texts if it was caught midway, "Job inactive" if the request won.
        EXPECT_TRUE(text.empty() || text == kPaused || text == kCancelled || text == "Job inactive") << text;
        // Whatever the outcome, the registry entry must be gone, or a later run of the same job
        // would count as already active.
        EXPECT_FALSE(pj::testing::mark(job).has_value());
    }
}

TEST_F(Grouping, ACorruptMemberRowAnswersItsTextAndTheNextRunBegins) {
    begin("p1");
    burst("p1", 3);
    preview("p1");
    with_engine([](Engine& e) {
        // Damages the second of the three shots with text that is not valid JSON, so the run has
        // to fail on reading a member.
        ASSERT_TRUE(ov_store::testing::exec(e.store, "UPDATE photo_members SET data='{' WHERE asset='s00001'"));
    });
    const std::string text = error_of(finish_observations("p1"));
    EXPECT_NE(text, "");
    EXPECT_EQ(finding_ids("p1"), std::vector<std::string>{"partial-quality"});
    // A failed run leaves the job Running, which is why it can be finished again without another
    // begin.
    EXPECT_EQ(status("p1"), ov_store::JobStatus::Running);
    burst("p1", 3);  // staged again
    EXPECT_EQ(error_of(finish_observations("p1")), "");
    EXPECT_EQ(status("p1"), ov_store::JobStatus::Completed);
}

TEST_F(Grouping, AFailureAfterTheCommitKeepsTheReviewAndARerunDropsGoneGroups) {
    begin("p1");
    exact_pairs("p1", 2);
    with_engine([](Engine& e) {
        // A broken checkpoint makes the call fail only after the review is committed, so an error
        // is reported although both findings stay.
        ASSERT_TRUE(ov_store::testing::exec(e.store, "UPDATE checkpoints SET data='[' WHERE job_id='p1'"));
    });
    EXPECT_NE(error_of(finish_observations("p1")), "");
    EXPECT_EQ(findings("p1").size(), 2u);
    EXPECT_EQ(status("p1"), ov_store::JobStatus::Running);

    // one pair is no longer a copy: its group must not survive the rerun
    stage("p1", {{"y00000", json{{"mediaType", 1}}}});
    // Removes the damaged checkpoint so that the rerun can get past the point where the first run
    // failed.
    with_engine([](Engine& e) { ASSERT_TRUE(ov_store::testing::exec(e.store, "DELETE FROM checkpoints")); });
    ASSERT_EQ(error_of(finish_observations("p1")), "");
    // x00000 has lost its copy, so only pair 1 is still a group. All four members are still
    // counted below.
    EXPECT_EQ(findings("p1").size(), 1u);
    EXPECT_EQ(status("p1"), ov_store::JobStatus::Completed);
    EXPECT_EQ(payload("p1")["processedAssets"], 4);
    EXPECT_EQ(payload("p1")["enumerationComplete"], true);
}

// The engine on a database whose commits the test can fail.
class GroupingFaults : public Grouping {
protected:
    void SetUp() override {
        // Has to come before the engine opens its database: SQLite ties a connection to the
        // default VFS at the moment it is opened.
        ov_store::testing::FaultVfs::install_as_default();
        Grouping::SetUp();
    }
    void TearDown() override {
        // Cleared before the base teardown, so that an armed fault cannot strike while the engine
        // is being closed.
        ov_store::testing::FaultVfs::failing = false;
        ov_store::testing::FaultVfs::busy_syncs = 0;
        Grouping::TearDown();
    }
};

struct CheckCount {
    std::string job;
    int checks = 0;
    // Checks are counted from 1 here, by pre-increment, so -1 is never reached and a null arm is
    // never called.
    int arm_at = -1;
    void (*arm)() = nullptr;

    static void observe(std::string_view job_id, void* context) {
        auto* self = static_cast<CheckCount*>(context);
        if (job_id == self->job && ++self->checks == self->arm_at) self->arm();
    }
};

TEST_F(GroupingFaults, AFailedCommitRollsBackAndTheNextRunBegins) {
    struct Fault {
        const char* what;
        void (*arm)();
    };
    const Fault faults[] = {
        {"an I/O error", [] { ov_store::testing::FaultVfs::failing = true; }},
        {"a busy refusal that SQLite leaves open", [] { ov_store::testing::FaultVfs::busy_syncs = 1000; }},
    };
    // a run like the failing ones, to find their last check: only the
    // commit writes after it
    begin("dry");
    burst("dry", 3);
    // Counts without arming anything. If this run makes 40 checks, the failing ones arm their
    // fault at the 40th, after which the commit is what is left to fail.
    CheckCount dry{"dry", 0, -1, nullptr};
    pj::testing::observe_checks(&CheckCount::observe, &dry);
    ASSERT_EQ(error_of(finish_observations("dry")), "");
    pj::testing::observe_checks(nullptr, nullptr);

    int round = 0;
    for (const Fault& fault : faults) {
        const std::string job = name("f", round++);
        begin(job);
        burst(job, 3);
        preview(job);
        // Relies on equal bursts making equal numbers of checks; the comparison of armed.checks
        // with dry.checks below confirms it.
        CheckCount armed{job, 0, dry.checks, fault.arm};
        pj::testing::observe_checks(&CheckCount::observe, &armed);
        const std::string text = error_of(finish_observations(job));
        pj::testing::observe_checks(nullptr, nullptr);
        // Both faults are lifted before the store is read back and before the retry, which has to
        // succeed on the same staged records.
        ov_store::testing::FaultVfs::failing = false;
        ov_store::testing::FaultVfs::busy_syncs = 0;
        EXPECT_EQ(armed.checks, dry.checks);
        EXPECT_NE(text, "") << fault.what;
        EXPECT_EQ(finding_ids(job), std::vector<std::string>{"partial-quality"}) << fault.what;
        EXPECT_EQ(status(job), ov_store::JobStatus::Running) << fault.what;
        EXPECT_EQ(error_of(finish_observations(job)), "") << fault.what;
        EXPECT_EQ(status(job), ov_store::JobStatus::Completed) << fault.what;
    }
}

// A process killed in the middle of a run leaves nothing of it.
TEST(GroupingKilled, AfterInitialiseNoSectionRemainsAndTheJobReopensEmpty) {
    // No engine may be open at the fork: an SQLite connection must not be carried into a child
    // process.
    ov_ffi::runtime::testing::reset_engine_for_tests();
    test_support::TempDir dir;
    const std::string db = dir / "engine.sqlite";
    // The child sends 'r' when staging is done and 'd' when the run has returned, so the parent
    // can tell how far it got.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips the test framework and the destructors inherited
    // from the parent. A different code for each failed step shows where it stopped.
    if (child == 0) {
        close(ready[0]);
        if (!initialize(db) || !begin_photo_job("k")) _exit(2);
        {
            // The block gives the lock back before finish_observations, which needs it.
            auto lock = take_engine();
            const ov_store::Store& store = lock->engine().store;
            if (!store.begin_observation_batch()) _exit(3);
            for (int i = 0; i < 10000; ++i) {
                const std::string a = name("s", i);
                // At 0.5 s spacing a photo in the middle has 60 neighbours within 30 s on either
                // side, which gives the run enough work to be still going when the kill comes.
                if (!pj::put(store, "k", a, record(a, {.time = i * 0.5}))) _exit(4);
            }
            if (!store.commit_observation_batch()) _exit(5);
            std::vector<ov_store::FindingWrite> writes;
            writes.emplace_back("partial-quality", json{{"id", "partial-quality"}, {"partialCoverage", true}});
            if (!store.record_batch("k", {{"type", "photoPartialReview"}}, writes, std::nullopt)) _exit(6);
        }
        (void)!write(ready[1], "r", 1);
        (void)finish_observations("k");
        (void)!write(ready[1], "d", 1);
        _exit(0);
    }
    // With the parent's copy of the write end open, the last read would block forever instead of
    // seeing end of file.
    close(ready[1]);
    char c = 0;
    // Returns 0 if the child gave up during staging, since its exit closes the pipe.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'r');
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child, SIGKILL);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    // A child that had already exited by itself would make the checks below prove nothing about a
    // killed run.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the run ended before the kill";
    ASSERT_EQ(read(ready[0], &c, 1), 0);  // never finished
    close(ready[0]);

    // Opens the database the child left behind. The job was Running when the process died and must
    // now be Paused, with the preview as its one finding.
    ASSERT_TRUE(initialize(db).has_value());
    {
        auto lock = take_engine();
        const ov_store::Store& store = lock->engine().store;
        std::vector<std::string> ids;
        const auto all = store.findings("k").value();
        for (const json& f : all) ids.push_back(f["id"]);
        EXPECT_EQ(ids, std::vector<std::string>{"partial-quality"});
        EXPECT_EQ(store.job("k")->status, ov_store::JobStatus::Paused);
    }
    // Beginning the paused job again sets it Running and drops its staged members, so a new scan
    // starts from a count of 0.
    ASSERT_TRUE(begin_photo_job("k").has_value());
    {
        auto lock = take_engine();
        EXPECT_EQ(lock->engine().store.job("k")->status, ov_store::JobStatus::Running);
        EXPECT_EQ(lock->engine().store.photo_member_count("k").value(), 0);
    }
    // Closes the database while dir still exists; dir is removed when the test returns.
    ov_ffi::runtime::testing::reset_engine_for_tests();
}

}  // namespace
}  // namespace ov_ffi::runtime
