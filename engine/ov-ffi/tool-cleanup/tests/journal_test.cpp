/*
 * Takes one committed pip cleanup through its possible endings (finished, aborted or reconciled
 * after an interruption) and checks what the store keeps. Committed stores a completed scan and
 * commits an intent, so each test starts with a Running job whose journal is in phase "executing".
 * The tests play the tool's part by deleting cache files by hand, then use observe() to turn what
 * is left into the ToolExecution that finishing needs. Journal, job status, scan finding and
 * checkpoint all live in the same in-memory store, and the assertions check that they agree after
 * each ending.
 */
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ov_ffi/tool_cleanup.hpp"
#include "ov_json/tree.hpp"
#include "ov_store/checkpoint.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"
#include "ov_ffi/tool_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ov_ffi;
using nlohmann::json;
using ov_core::policy::ToolKind;
using test_support::TempDir;
using ov_ffi::testing::ToolHome;
using ov_store::JobStatus;
using tool_cleanup::ToolCleanupIntent;
using tool_cleanup::ToolExecution;

// One committed pip cleanup of a completed scan.
struct Committed {
    // ASSERT macros cannot be used in a constructor, so a failed preparation is only recorded as a
    // test failure here and value() is still called on the next lines.
    Committed() {
        ToolHome::add_scan(store, "scan", {tools.finding(ToolKind::pip, "pip")});
        auto intents = tool_cleanup::prepare_tool_cleanup_batch(store, "scan", {"pip"}, true, tools.home, tools.history,
                                                                {tools.home}, {}, tools.candidates);
        EXPECT_TRUE(intents.has_value()) << intents.error();
        intent = intents.value().front();
    }
    std::string cache() const { return tools.cache(ToolKind::pip); }
    // The journal is an ordinary finding with the id "intent", saved under the cleanup job's own
    // id. It is separate from the "pip" finding of the scan, which source() reads and finishing
    // updates.
    json journal() const { return store.finding(intent.job_id, "intent").value().value(); }
    json source() const { return store.finding("scan", "pip").value().value(); }
    JobStatus status() const { return store.job(intent.job_id)->status; }
    // Overwrites the journal record without touching the job status, which lets a test set up a
    // journal and a job that disagree. The ASSERT leaves only this helper on failure; the calling
    // test goes on.
    void set_journal(json record) const { ASSERT_TRUE(store.update_saved_finding(intent.job_id, "intent", record)); }

    // What the tool run would observe of the cache now, after `exit_status`.
    ToolExecution observe(int exit_status) const {
        // Starts as "remainder unknown", so each return below only has to set what it has learned.
        // The exit status is taken as given and plays no part in looking at the cache.
        ToolExecution run{.error = std::nullopt,
                          .remaining_snapshot = std::nullopt,
                          .exit_status = exit_status,
                          .remaining_known = false,
                          .empty_contents = false};
        // A missing cache is a definite answer: remaining_known becomes true and the snapshot
        // stays empty. Another read error says nothing about the contents, so the remainder stays
        // unknown.
        auto identity = ov_scan::read_identity(cache());
        if (!identity) {
            run.remaining_known = identity.error().kind() == ov_scan::ErrorKind::NotFound;
            return run;
        }
        // If the observation is refused, the run goes back with remaining_known false, which
        // finishing treats as a failure even after exit status 0.
        auto left = tool_cleanup::observe_remaining_cache(intent, *identity, ov_scan::Cancellation{});
        if (!left) return run;
        run.remaining_known = true;
        run.remaining_snapshot = left->snapshot;
        run.empty_contents = left->empty_contents;
        return run;
    }

    // The order of these members matters: tools is built from dir.path(), and the constructor body
    // needs both tools and store before it can fill intent.
    TempDir dir;
    ToolHome tools{dir.path()};
    ov_store::Store store = ov_store::Store::open_in_memory().value();
    ToolCleanupIntent intent;
};

// With exit status 0 the state depends on the remainder: nothing left gives "deleted", only
// folders "cleared", files "partial". Another exit status gives "failed" whatever is left. The
// finding's action follows the remainder instead: after exit status 3 with the cache gone it is
// "none", although the job failed.
TEST(ToolOutcome, FollowsExitStatusAndWhatRemains) {
    struct Case {
        const char* name;
        std::function<void(const std::string& cache)> tool;
        int exit_status;
        // Expected both as the receipt's state and as the finding's lastToolOutcome.
        std::string state;
        JobStatus job;
        std::string action;  // the finding's afterwards
        bool snapshot;       // the finding shows what remains
    };
    const Case cases[] = {
        {"cache removed", [](const std::string& c) { fs::remove_all(c); }, 0, "deleted", JobStatus::Completed, "none",
         false},
        {"only empty folders left",
         [](const std::string& c) {
             // Removes the files but keeps the cache folder and sub, so there is still a root to
             // take a snapshot of. That is why this row expects "cleared" together with a
             // snapshot, unlike "deleted".
             fs::remove(c + "/sub/blob");
             fs::remove(c + "/index");
         },
         0, "cleared", JobStatus::Completed, "none", true},
        {"files left", [](const std::string&) {}, 0, "partial", JobStatus::Failed, "tool", true},
        {"non-zero exit with the cache gone", [](const std::string& c) { fs::remove_all(c); }, 3, "failed",
         JobStatus::Failed, "none", false},
        {"killed by a signal, files left", [](const std::string&) {}, -1, "failed", JobStatus::Failed, "tool", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row, because an intent can be finished only once.
        Committed t;
        // The cache has to change before observe() looks at it, as it would when a real tool has
        // already exited.
        c.tool(t.cache());
        auto receipt = tool_cleanup::finish_tool_cleanup(t.store, t.intent, t.observe(c.exit_status));
        ASSERT_TRUE(receipt.has_value()) << receipt.error();
        // Attention is required exactly when the job did not complete, so one flag serves both the
        // receipt and the finding.
        const bool success = c.job == JobStatus::Completed;
        EXPECT_EQ((*receipt)["state"], c.state);
        EXPECT_EQ((*receipt)["exitStatus"], c.exit_status);
        EXPECT_EQ((*receipt)["requiresAttention"], !success);
        EXPECT_EQ((*receipt)["remainingKnown"], true);
        EXPECT_EQ((*receipt)["remainingSnapshot"].is_null(), !c.snapshot);
        EXPECT_EQ(t.status(), c.job);

        const json finding = t.source();
        EXPECT_EQ(finding["lastToolOutcome"], c.state);
        EXPECT_EQ(finding["requiresAttention"], !success);
        EXPECT_EQ(finding["action"], c.action);
        EXPECT_EQ(finding["bytesKnown"], true);
        // With a remainder, the scan finding takes over the observed snapshot, root identity and
        // size in place of the scanned ones. Without one its size is 0 and bytesKnown is still
        // true, because an absent cache has a known size.
        if (c.snapshot) {
            EXPECT_EQ(finding["snapshot"], (*receipt)["remainingSnapshot"]);
            EXPECT_EQ(finding["identity"], (*receipt)["remainingSnapshot"]["root"]);
            EXPECT_EQ(finding["bytes"], (*receipt)["remainingSnapshot"]["bytes"]);
        } else {
            EXPECT_EQ(finding["bytes"], 0);
        }

        // The journal keeps the unchanged intent beside the result, while the checkpoint payload
        // holds the phase and result alone. Both must carry the same receipt that the caller got.
        const json journal = t.journal();
        EXPECT_EQ(journal["phase"], "finished");
        EXPECT_EQ(journal["result"], *receipt);
        EXPECT_EQ(journal["intent"], tool_cleanup::intent_json(t.intent).value());
        auto checkpoint = t.store.checkpoint(t.intent.job_id).value();
        ASSERT_TRUE(checkpoint.has_value());
        EXPECT_EQ(checkpoint->payload, (json{{"phase", "finished"}, {"result", *receipt}}));
    }
}

// nlohmann::json keeps object keys sorted, so items() yields them in byte order. Comparing the
// whole list therefore fails on an added, missing or renamed key.
TEST(ToolOutcome, ReceiptHasElevenKeysInByteOrder) {
    Committed t;
    ToolExecution run = t.observe(0);
    // The cache is untouched here. The error text must reach the receipt word for word, next to
    // the state "failed".
    run.error = "Tool executable changed";
    run.exit_status = -1;
    const json receipt = tool_cleanup::finish_tool_cleanup(t.store, t.intent, run).value();
    std::vector<std::string> keys;
    for (const auto& [key, _] : receipt.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"awaitingTrash", "emptyContents", "error", "exitStatus", "findingId",
                                              "jobId", "recovery", "remainingKnown", "remainingSnapshot",
                                              "requiresAttention", "state"}));
    EXPECT_EQ(receipt["error"], "Tool executable changed");
    EXPECT_EQ(receipt["state"], "failed");
    EXPECT_EQ(receipt["awaitingTrash"], false);
    EXPECT_EQ(receipt["recovery"], "none");
    EXPECT_EQ(receipt["findingId"], "pip");
    EXPECT_EQ(receipt["jobId"], t.intent.job_id);
}

TEST(ToolOutcome, AnUnknownRemainderFails) {
    Committed t;
    fs::remove_all(t.cache());
    ToolExecution run = t.observe(0);
    // observe() found the cache gone and would report a known remainder, which with exit status 0
    // means "deleted". Clearing this one flag turns the same run into "failed" and makes the
    // finding's size unknown.
    run.remaining_known = false;
    EXPECT_EQ(tool_cleanup::finish_tool_cleanup(t.store, t.intent, run).value()["state"], "failed");
    EXPECT_EQ(t.source()["bytesKnown"], false);
}

TEST(ToolOutcome, FinishingTwiceOrWithAnotherIntentIsRefused) {
    Committed t;
    ToolCleanupIntent other = t.intent;
    // The job id still matches, but the intent no longer equals the one in the journal. Finishing
    // compares more than the id, and the refusal must leave the job open, since the original
    // intent is accepted right after.
    other.history += "/elsewhere";
    EXPECT_EQ(tool_cleanup::finish_tool_cleanup(t.store, other, t.observe(0)).error(),
              "Tool authority is inactive or changed");
    ASSERT_TRUE(tool_cleanup::finish_tool_cleanup(t.store, t.intent, t.observe(0)).has_value());
    // The first call closed the journal, so even the correct intent is refused now, with the same
    // text as a changed one.
    EXPECT_EQ(tool_cleanup::finish_tool_cleanup(t.store, t.intent, t.observe(0)).error(),
              "Tool authority is inactive or changed");
    // A job id with no journal behind it gets its own error, distinct from that of an inactive or
    // altered intent.
    ToolCleanupIntent unknown = t.intent;
    unknown.job_id = "tool-cleanup-none";
    EXPECT_EQ(tool_cleanup::finish_tool_cleanup(t.store, unknown, t.observe(0)).error(),
              "Missing committed tool intent");
}

TEST(ToolOutcome, PostconditionRefusesAnotherDeviceALinkAndAChangedRoot) {
    Committed t;
    // Deleting an entry changes the folder's own timestamps, so the root no longer has the
    // identity recorded in the intent. The last call below shows that this expected change is
    // accepted.
    fs::remove(t.cache() + "/index");
    const ov_scan::FileIdentity now = *ov_scan::read_identity(t.cache());
    ov_scan::FileIdentity moved = now;
    moved.device += 1;
    EXPECT_EQ(tool_cleanup::observe_remaining_cache(t.intent, moved, {}).error(),
              "Cache scope changed after owning-tool execution");
    ov_scan::FileIdentity link = now;
    // In octal, 0120000 is the symbolic-link file type and 0777 the permission bits, so this
    // identity claims that the cache root has become a link.
    link.mode = 0120777;
    EXPECT_EQ(tool_cleanup::observe_remaining_cache(t.intent, link, {}).error(),
              "Cache scope changed after owning-tool execution");
    ov_scan::FileIdentity older = now;
    // Device and file type still fit the intent, but the identity is one nanosecond off from the
    // folder on disk. That counts as a change during verification, not as a change of scope, hence
    // the other error text.
    older.change_nanos += 1;
    EXPECT_EQ(tool_cleanup::observe_remaining_cache(t.intent, older, {}).error(),
              "Cache changed during postcondition verification");
    ov_scan::Cancellation cancelled;
    // Cancelled before the call starts, so the observation must answer with an error and not with
    // a partial remainder.
    cancelled.cancel();
    EXPECT_FALSE(tool_cleanup::observe_remaining_cache(t.intent, now, cancelled).has_value());

    auto left = tool_cleanup::observe_remaining_cache(t.intent, now, {});
    ASSERT_TRUE(left.has_value()) << left.error();
    EXPECT_FALSE(left->empty_contents);  // sub/blob
    EXPECT_EQ(left->snapshot.root, now);
}

// A cleanup can be withdrawn only while its journal is still "executing". Aborting records the
// reason and neverReplay beside the intent and fails a job that is still running.
TEST(ToolAbort, WithdrawsOnlyAPendingJob) {
    Committed t;
    ASSERT_TRUE(tool_cleanup::abort_prepared_tool_cleanup(t.store, t.intent.job_id, "why not").has_value());
    const json aborted = t.journal();
    EXPECT_EQ(aborted["phase"], "aborted");
    EXPECT_EQ(aborted["error"], "why not");
    EXPECT_EQ(aborted["neverReplay"], true);
    EXPECT_EQ(aborted["intent"], tool_cleanup::intent_json(t.intent).value());
    EXPECT_EQ(t.status(), JobStatus::Failed);
    // The second abort is refused, so a later reason cannot replace the one already stored.
    EXPECT_EQ(tool_cleanup::abort_prepared_tool_cleanup(t.store, t.intent.job_id, "again").error(),
              "Tool intent is no longer pending");
    EXPECT_EQ(tool_cleanup::abort_prepared_tool_cleanup(t.store, "tool-cleanup-none", "x").error(),
              "Missing committed tool intent");

    Committed finished;
    ASSERT_TRUE(tool_cleanup::finish_tool_cleanup(finished.store, finished.intent, finished.observe(0)));
    // Kept for comparison: a refused abort must not alter the result of a finished cleanup.
    const json before = finished.journal();
    EXPECT_EQ(tool_cleanup::abort_prepared_tool_cleanup(finished.store, finished.intent.job_id, "x").error(),
              "Tool intent is no longer pending");
    EXPECT_EQ(finished.journal(), before);

    // a cancel has already ended the job: it stays cancelled
    Committed cancelled;
    // Only the job is ended here; the journal still says "executing". Aborting therefore still has
    // work to do on the journal, but must not turn Cancelled into Failed.
    ASSERT_TRUE(cancelled.store.transition_job(cancelled.intent.job_id, JobStatus::Cancelled, false));
    ASSERT_TRUE(tool_cleanup::abort_prepared_tool_cleanup(cancelled.store, cancelled.intent.job_id,
                                                          "Cancelled before owning-tool execution"));
    EXPECT_EQ(cancelled.status(), JobStatus::Cancelled);
    EXPECT_EQ(cancelled.journal()["phase"], "aborted");
}

// Reconciling brings a job that has not ended in line with its journal and answers with a receipt.
// An "executing" journal becomes "interrupted", since nothing records how the tool ended; a
// journal in a later phase is kept and only decides the job status.
TEST(ToolReconcile, SettlesEveryPhaseWithoutReplay) {
    struct Case {
        const char* name;
        std::function<void(Committed&)> arrange;
        JobStatus job;
        std::string state;         // of the answered receipt
        std::string stored_phase;  // of the journal afterwards
    };
    // Returns an arranging function for a table row. The inner lambda copies the state because it
    // runs long after this call's parameter is gone.
    const auto finished_with = [](std::string state) {
        return [state](Committed& t) {
            json record = t.journal();
            record["phase"] = "finished";
            // A stored result without neverReplay, so the check on the answered receipt proves
            // that reconciling adds the flag itself.
            record["result"] = json{{"jobId", t.intent.job_id}, {"state", state}, {"requiresAttention", false}};
            t.set_journal(record);
        };
    };
    const auto with_phase = [](std::string phase) {
        return [phase](Committed& t) {
            json record = t.journal();
            record["phase"] = phase;
            t.set_journal(record);
        };
    };
    // For a finished journal the stored state picks the job status: "cleared" completes the job
    // and "partial" fails it. A finished journal without a result cannot prove success, so it
    // answers "unverified" and fails the job.
    const Case cases[] = {
        {"executing, running", [](Committed&) {}, JobStatus::Failed, "interrupted", "interrupted"},
        {"executing, paused",
         [](Committed& t) { ASSERT_TRUE(t.store.transition_job(t.intent.job_id, JobStatus::Paused, false)); },
         JobStatus::Failed, "interrupted", "interrupted"},
        {"finished partial", finished_with("partial"), JobStatus::Failed, "partial", "finished"},
        {"finished cleared", finished_with("cleared"), JobStatus::Completed, "cleared", "finished"},
        {"finished without a result", with_phase("finished"), JobStatus::Failed, "unverified", "finished"},
        {"aborted", with_phase("aborted"), JobStatus::Failed, "aborted", "aborted"},
        {"interrupted", with_phase("interrupted"), JobStatus::Failed, "interrupted", "interrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Committed t;
        c.arrange(t);
        const json before = t.journal();
        auto receipt = tool_cleanup::reconcile_interrupted_tool(t.store, t.intent.job_id);
        ASSERT_TRUE(receipt.has_value()) << receipt.error();
        EXPECT_EQ((*receipt)["state"], c.state);
        EXPECT_EQ((*receipt)["neverReplay"], true);
        EXPECT_EQ(t.status(), c.job);
        const json after = t.journal();
        EXPECT_EQ(after["phase"], c.stored_phase);
        // The last row also ends as "interrupted" but began that way, so the stored phase alone
        // cannot tell whether reconciling wrote the journal. The earlier phase has to be checked
        // too.
        if (c.stored_phase == "interrupted" && before["phase"] == "executing") {
            EXPECT_EQ(after["result"], *receipt);
            EXPECT_EQ(after["intent"], before["intent"]);
            EXPECT_EQ((*receipt)["recovery"], "none");
            EXPECT_EQ((*receipt)["requiresAttention"], true);
        } else {
            EXPECT_EQ(after, before);  // a stored result keeps its form, without neverReplay
        }
        // The checkpoint holds the answered receipt, including neverReplay, even in the rows where
        // the journal is left unchanged.
        EXPECT_EQ(t.store.checkpoint(t.intent.job_id).value()->payload, *receipt);
        // Settling works from the stored records alone and must not launch the tool again.
        EXPECT_EQ(t.tools.runs(), 0);
    }
}

TEST(ToolReconcile, RefusesWhatItCannotSettle) {
    {
        Committed t;
        json record = t.journal();
        record["phase"] = "prepared";
        t.set_journal(record);
        EXPECT_EQ(tool_cleanup::reconcile_interrupted_tool(t.store, t.intent.job_id).error(),
                  "Unknown tool journal phase");
        // A phase that is not even a string gets the same refusal as an unknown word, not a JSON
        // type error.
        record["phase"] = 1;
        t.set_journal(record);
        EXPECT_EQ(tool_cleanup::reconcile_interrupted_tool(t.store, t.intent.job_id).error(),
                  "Unknown tool journal phase");
        // Both refusals leave the job as it was instead of failing it.
        EXPECT_EQ(t.status(), JobStatus::Running);
    }
    {
        Committed t;
        json record = t.journal();
        // The intent inside the journal must name the job it is stored under; otherwise one job
        // could be settled with another's record.
        record["intent"]["jobId"] = "tool-cleanup-other";
        t.set_journal(record);
        EXPECT_EQ(tool_cleanup::reconcile_interrupted_tool(t.store, t.intent.job_id).error(),
                  "Tool journal job identity changed");
        // The record still carries the wrong job id, yet the error is now about the missing plan:
        // the intent is read in full before its id is compared.
        record["intent"].erase("plan");
        t.set_journal(record);
        EXPECT_NE(tool_cleanup::reconcile_interrupted_tool(t.store, t.intent.job_id).error().find("plan"),
                  std::string::npos);
    }
    {
        Committed t;
        // The job exists but has no "intent" finding, so there is nothing to settle it from.
        ASSERT_TRUE(t.store.create_job("tool-cleanup-bare", "toolCleanup"));
        EXPECT_EQ(tool_cleanup::reconcile_interrupted_tool(t.store, "tool-cleanup-bare").error(),
                  "Missing tool journal");
    }
    {
        // an ended job is answered but left as it is
        Committed t;
        ASSERT_TRUE(t.store.transition_job(t.intent.job_id, JobStatus::Cancelled, false));
        // The journal is still in phase "executing" here. It is not moved to "interrupted",
        // because the job has already ended.
        const json before = t.journal();
        auto receipt = tool_cleanup::reconcile_interrupted_tool(t.store, t.intent.job_id);
        ASSERT_TRUE(receipt.has_value());
        EXPECT_EQ(t.status(), JobStatus::Cancelled);
        EXPECT_EQ(t.journal(), before);
    }
}

}  // namespace
