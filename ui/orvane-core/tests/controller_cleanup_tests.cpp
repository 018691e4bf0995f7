// Cleanup on both roads, history and restore, through the controller.

#include "controller_operations_fixture.hpp"

namespace orvane::testing {
namespace {

using orvane_engine::dto::CleanupPlan;
using orvane_engine::dto::PreparedTool;

// A controller with a finished engine scan, three findings and working answers for each step of a
// cleanup. A test replaces just the answers it is about.
class Cleanup : public ControllerFixture {
protected:
    void SetUp() override {
        // Without a scan job id the engine road refuses the cleanup.
        controller.engineScanJobId = QStringLiteral("scan-1");
        native.answer("systemInfo", Value(Map{{"freeBytes", Value::int64(1000)}, {"volumeId", "vol-1"}}));
        native.answer("history", Value(Map{{"sessions", List{}}}));
        api.onHistory = [] { return orvane_engine::dto::List<orvane_engine::dto::HistorySession>{}; };
        // Zero recoverable bytes by default; a test that checks awaitingBytes supplies its own
        // figure.
        api.onRecovery = [](const std::string& id) { return fake_api::recovery(id, 0); };
        api.onPrepareCleanup = [this](const std::string&, const std::vector<std::string>& ids) {
            // Records which findings reached the engine, and in which order.
            planned = ids;
            CleanupPlan plan;
            plan.cleanupJobId = "cleanup-1";
            std::vector<orvane_engine::dto::CleanupEntry> entries;
            // Finding "a" becomes plan entry "e-a", while the receipts in these tests name the
            // finding's own id.
            for (const std::string& id : ids) entries.push_back(fake_api::entry("e-" + id, id));
            plan.entries = orvane_engine::dto::List<orvane_engine::dto::CleanupEntry>(std::move(entries));
            plan.extras = "{}";
            return plan;
        };
        // The shared path makes /data/big the folder whose volume is measured when an id is
        // cleaned by itself.
        for (const char* id : {"a", "b", "c"}) controller.findings.upsert(finding(id, "/data/big/file", 100));
    }

    // The session id equals the plan's job id, and the controller later exposes it as
    // cleanupSessionId.
    void answerReceipts(List items) {
        adapter.answer("executeCleanup", Value(Map{{"items", std::move(items)}, {"sessionId", "cleanup-1"}}));
    }

    // Puts the controller in the state after a compression of /movies/trip.mov. The verified
    // digest is fixed at 64 times "a", so the arguments decide whether digest and path agree with
    // it.
    void verifyVideo(const char* inputDigest, const char* verifiedPath) {
        controller.findings.upsert(finding("video-1", "/movies/trip.mov", 5000, "videos"));
        controller.videoFindingId = QStringLiteral("video-1");
        controller.videoPath = QStringLiteral("/movies/trip.mov");
        controller.compressionResult = Map{{"verified", true}, {"inputSha256", inputDigest}};
        controller.verifiedOriginal =
            Map{{"id", "video-1"}, {"path", verifiedPath}, {"sha256", std::string(64, 'a')}};
    }

    std::vector<std::string> planned;
};

// Covers a receipt with a reason, one without and one with a null reason; the last two get the
// default text. Skipped items do not fail the job: it completes with 0 cleaned and 3 issues.
TEST_F(Cleanup, ThreeSkippedReceiptsCompleteWithEveryIssueRecorded) {
    answerReceipts(List{Value(Map{{"id", "a"}, {"state", "skipped"}, {"reason", "Changed since the scan: size"}}),
                        Value(Map{{"id", "b"}, {"state", "skipped"}}),
                        Value(Map{{"id", "c"}, {"state", "skipped"}, {"reason", nullptr}})});
    controller.selected.insert("a");
    controller.selected.insert("b");
    controller.selected.insert("c");
    wait_for(controller.cleanup());
    EXPECT_EQ(planned, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(controller.workState, WorkState::complete);
    EXPECT_EQ(controller.cleanedItemCount, 0);
    EXPECT_EQ(controller.issues.size(), 3);
    EXPECT_EQ(controller.issues.value("a"), QStringLiteral("Changed since the scan: size"));
    EXPECT_EQ(controller.issues.value("b"), QStringLiteral("Changed since the scan"));
    EXPECT_EQ(controller.issues.value("c"), QStringLiteral("Changed since the scan"));
    EXPECT_EQ(controller.status, QStringLiteral("0 items cleaned · 3 need attention"));
    EXPECT_EQ(controller.cleanupSessionId, QStringLiteral("cleanup-1"));
    EXPECT_EQ(activityTitles().front(), "Cleanup needs attention");
    // the selection is measured on the usual volume
    EXPECT_TRUE(native.calls.front().second.is_null());
}

// Three refusals in turn: an empty selection, no engine scan, and a controller that is busy.
TEST_F(Cleanup, RefusalsChangeNothing) {
    wait_for(controller.cleanup());  // nothing selected
    EXPECT_EQ(controller.workState, WorkState::idle);
    controller.engineScanJobId.reset();
    wait_for(controller.cleanup(QStringList{"a"}));
    EXPECT_EQ(controller.error, QStringLiteral("Scan with the shared engine before reviewing this cleanup."));
    EXPECT_EQ(controller.workState, WorkState::idle);
    // The refusals so far came before the volume measurement, which would have been the first
    // native call.
    EXPECT_TRUE(native.calls.empty());
    // Set by hand to look busy. The scan id is still missing, and no engine call may result.
    controller.workState = WorkState::scanning;  // busy
    wait_for(controller.cleanup(QStringList{"a"}));
    EXPECT_TRUE(api.calls.empty());
}

// An explicit id list is measured at its finding's folder: /data/big/file gives /data/big. The
// second half lets that measurement fail.
TEST_F(Cleanup, OneIdMeasuresItsOwnVolumeAndAFailedMeasurementMovesNothing) {
    answerReceipts(List{Value(Map{{"id", "a"}, {"state", "trashed"}, {"bytes", 100}})});
    // The awaited bytes checked below come from this recovery answer.
    api.onRecovery = [](const std::string& id) { return fake_api::recovery(id, 100); };
    // The id list passed to cleanup takes precedence over the selection.
    controller.selected.insert("b");  // not what is cleaned
    wait_for(controller.cleanup(QStringList{"a"}));
    ASSERT_NE(native.last("systemInfo"), nullptr);
    EXPECT_EQ(*native.calls.front().second.find("path"), Value("/data/big"));
    EXPECT_EQ(controller.workState, WorkState::complete);
    EXPECT_EQ(controller.awaitingBytes, 100);
    EXPECT_TRUE(controller.removed.contains("a"));

    native.refuse("systemInfo", "native_error", "Select a readable folder for volume measurement");
    // The engine's call log starts afresh, while the adapter's continues; its count is therefore
    // compared with the one taken next.
    api.calls.clear();
    const std::size_t moves = adapter.count("executeCleanup");
    wait_for(controller.cleanup(QStringList{"b"}));
    EXPECT_EQ(controller.workState, WorkState::failed);
    EXPECT_EQ(controller.error, QStringLiteral("Select a readable folder for volume measurement"));
    // The measurement precedes the plan, so its failure leaves the engine without a prepared
    // cleanup.
    EXPECT_EQ(api.count("prepareCleanup"), 0u);
    EXPECT_EQ(adapter.count("executeCleanup"), moves);
}

// The original of a compressed video takes the native road, and only if digest and path both match
// the verification.
TEST_F(Cleanup, TheOriginalGoesOnlyWithItsVerification) {
    // a digest that differs only in letter case is the same digest
    verifyVideo(std::string(64, 'A').c_str(), "/movies/trip.mov");
    // This answer says just that the job has started. The job is therefore filed under
    // nativeCleanupJobs, and no receipts are expected here.
    native.answer("cleanup", Value(Map{{"started", true}}));
    wait_for(controller.cleanup(QStringList{"video-1"}));
    ASSERT_EQ(native.count("cleanup"), 1u);
    EXPECT_EQ(*native.last("cleanup"),
              Value(Map{{"jobId", "job-1"}, {"ids", List{Value("video-1")}}, {"confirmed", true}}));
    EXPECT_TRUE(controller.nativeCleanupJobs.contains("job-1"));
    EXPECT_FALSE(controller.verifiedOriginal.has_value());  // consumed
    EXPECT_FALSE(controller.engineJobs.contains("job-1"));
    EXPECT_EQ(api.count("prepareCleanup"), 0u);

    // another path than the chosen video's is refused
    controller.workState = WorkState::idle;
    // The first cleanup used up the verification, so a new one is needed, this time with a path
    // that differs from videoPath.
    verifyVideo(std::string(64, 'a').c_str(), "/movies/other.mov");
    wait_for(controller.cleanup(QStringList{"video-1"}));
    EXPECT_EQ(controller.error, QStringLiteral("Verify the exact compression input before removing its original."));
    // Still the one call from the first half; the refused request sent nothing.
    EXPECT_EQ(native.count("cleanup"), 1u);
    EXPECT_EQ(controller.workState, WorkState::idle);
}

// Stops a cleanup between its start and the plan's execution, while the volume measurement is
// unanswered.
TEST_F(Cleanup, AStopDuringTheMeasurementOnTheEngineRoadMovesNothing) {
    answerReceipts(List{Value(Map{{"id", "a"}, {"state", "trashed"}})});
    // Keeps the request open until release, which fixes the moment at which the stop arrives.
    native.hold("systemInfo");
    controller.selected.insert("a");
    controller.selected.insert("b");
    auto running = controller.cleanup();
    // Without this wait the stop could come before the measurement was asked for.
    ASSERT_TRUE(run_until([&] { return !native.pending["systemInfo"].empty(); }));
    wait_for(controller.cancel());
    // On the engine road the stop is sent to the adapter.
    EXPECT_EQ(*adapter.last("cancel"), Value(Map{{"jobId", "job-1"}}));
    // The measurement succeeds after the stop, so the controller has to notice the stop itself
    // before it moves anything.
    native.release("systemInfo", Value(Map{{"freeBytes", Value::int64(1000)}, {"volumeId", "vol-1"}}));
    wait_for(std::move(running));
    EXPECT_EQ(adapter.count("executeCleanup"), 0u);
    EXPECT_EQ(controller.workState, WorkState::cancelled);
    EXPECT_EQ(controller.status, QStringLiteral("Stopped safely"));
    EXPECT_EQ(controller.issues.value("a"), QStringLiteral("Cancelled before native cleanup."));
    EXPECT_EQ(controller.cleanedItemCount, 0);
    // A request left behind could also stop a later job.
    EXPECT_FALSE(controller.cancelRequestedJobId.has_value());
}

// The same stop on the road for verified originals, where the cleanup call itself must not be
// sent.
TEST_F(Cleanup, AStopDuringTheMeasurementOnTheNativeRoadSendsNothing) {
    verifyVideo(std::string(64, 'a').c_str(), "/movies/trip.mov");
    native.answer("cleanup", Value(Map{{"started", true}}));
    native.answer("cancel", Value(Map{}));
    native.hold("systemInfo");
    auto running = controller.cleanup(QStringList{"video-1"});
    ASSERT_TRUE(run_until([&] { return !native.pending["systemInfo"].empty(); }));
    // The folder of /movies/trip.mov is what gets measured.
    EXPECT_EQ(*native.calls.front().second.find("path"), Value("/movies"));
    wait_for(controller.cancel());
    // Here the stop goes to the native side, not to the engine adapter.
    EXPECT_EQ(*native.last("cancel"), Value(Map{{"jobId", "job-1"}}));
    native.release("systemInfo", Value(Map{{"freeBytes", Value::int64(1000)}, {"volumeId", "vol-1"}}));
    wait_for(std::move(running));
    EXPECT_EQ(native.count("cleanup"), 0u);
    EXPECT_EQ(controller.workState, WorkState::cancelled);
    EXPECT_EQ(controller.status, QStringLiteral("Stopped safely"));
    EXPECT_FALSE(controller.cancelRequestedJobId.has_value());
    EXPECT_TRUE(controller.verifiedOriginal.has_value());  // nothing was removed, the proof still holds
    EXPECT_EQ(activityTitles().front(), "Job stopped");
}

// A reply without items must not pass for a cleanup of zero items: files may have moved, so the
// message points to the recovery session.
TEST_F(Cleanup, AFacadeAnswerWithoutItemsFails) {
    adapter.answer("executeCleanup", Value(Map{{"sessionId", "cleanup-1"}}));
    wait_for(controller.cleanup(QStringList{"a", "b"}));
    EXPECT_EQ(controller.workState, WorkState::failed);
    EXPECT_EQ(controller.error,
              QStringLiteral("Native cleanup returned no per-item receipt; review the saved recovery session."));
}

// Nothing is selected beforehand. The call picks the three findings itself, runs the usual cleanup
// and leaves the selection empty.
TEST_F(Cleanup, SafeCleanSelectsTheRecommendedFindings) {
    answerReceipts(List{Value(Map{{"id", "a"}, {"state", "trashed"}}), Value(Map{{"id", "b"}, {"state", "trashed"}}),
                        Value(Map{{"id", "c"}, {"state", "trashed"}})});
    wait_for(controller.cleanSafeItems());
    EXPECT_EQ(planned.size(), 3u);
    EXPECT_EQ(controller.status, QStringLiteral("Your cleanup is complete"));
    EXPECT_EQ(controller.cleanedItemCount, 3);
    EXPECT_TRUE(controller.selected.empty());
}

// A refusal from the native side appears word for word as the controller's error.
TEST_F(Cleanup, RevealShowsTheRefusal) {
    native.refuse("reveal", "invalid_path", "Path required");
    wait_for(controller.reveal(QString()));
    EXPECT_EQ(controller.error, QStringLiteral("Path required"));
}

// One engine session, three native history entries and a ready Trash, so a restore can go ahead
// unless a test takes something away.
class History : public ControllerFixture {
protected:
    // The kind is optional, as the engine's sessions here carry none.
    static orvane_engine::dto::HistorySession session(const char* id, std::optional<std::string> kind = std::nullopt) {
        orvane_engine::dto::HistorySession s;
        s.id = id;
        s.kind = std::move(kind);
        s.extras = "{}";
        return s;
    }
    void SetUp() override {
        api.onHistory = [] {
            return orvane_engine::dto::List<orvane_engine::dto::HistorySession>({session("engine-1")});
        };
        // One entry that should be listed, one of a kind that should not, and one that is no map
        // at all.
        native.answer("history", Value(Map{{"sessions", List{Value(Map{{"id", "native-1"}, {"kind", "compressionOriginal"}}),
                                                             Value(Map{{"id", "native-2"}, {"kind", "cleanup"}}),
                                                             Value("not a session")}}}));
        native.answer("systemInfo", Value(Map{}));
        controller.accessLocations = {Map{{"id", "trash"}, {"kind", "recovery"}, {"status", "ready"}, {"path", "/h/.Trash"}}};
        controller.includedLocations.insert("/h/.Trash");
    }
    // Keeps the order of the list, so tests can check that engine sessions come first.
    std::vector<QString> ids() const {
        std::vector<QString> out;
        for (const Map& s : controller.history) out.push_back(textForm(s.find("id")));
        return out;
    }
};

// Also checks which road each session would be restored on, and how the list behaves when either
// source fails.
TEST_F(History, OnlyCompressionOriginalsJoinTheEngineSessions) {
    wait_for(controller.loadHistory());
    EXPECT_EQ(ids(), (std::vector<QString>{"engine-1", "native-1"}));
    // The merged entry is marked with its origin, and its id joins nativeSessions; restores are
    // routed by this.
    EXPECT_EQ(*controller.history[1].find("engine"), Value("nativeCompression"));
    EXPECT_TRUE(controller.nativeSessions.contains("native-1"));
    EXPECT_FALSE(controller._usesEngineRestore("native-1"));
    EXPECT_TRUE(controller._usesEngineRestore("engine-1"));

    // a failing engine keeps the list; a failing native history drops only its part
    api.onHistory = [] () -> orvane_engine::dto::List<orvane_engine::dto::HistorySession> {
        throw orvane_engine::BridgeError(orvane_engine::BridgeError::Kind::engine, "Engine lock poisoned");
    };
    wait_for(controller.loadHistory());
    // The engine's failure keeps the earlier list and sets no error.
    EXPECT_EQ(ids(), (std::vector<QString>{"engine-1", "native-1"}));
    EXPECT_FALSE(controller.error.has_value());
    // A different id shows that the list was really reloaded and not kept.
    api.onHistory = [] {
        return orvane_engine::dto::List<orvane_engine::dto::HistorySession>({session("engine-2")});
    };
    native.refuse("history", "native_error", "History folder unreadable");
    wait_for(controller.loadHistory());
    // The engine's part is replaced and native-1 disappears, because its source refused.
    EXPECT_EQ(ids(), (std::vector<QString>{"engine-2"}));
}

// Either the owningTool destination or the toolCleanup kind leads to the tool notice; deleted
// photos have their own.
TEST_F(History, SessionsThatCannotComeBackExplainWhy) {
    struct Case {
        Map session;
        const char* notice;
    } cases[] = {
        {Map{{"id", "s1"}, {"restorable", false}, {"destination", "owningTool"}},
         "This cache cleanup was handled by its owning tool. Use that tool to rebuild cached data; these items cannot "
         "be restored from Trash."},
        {Map{{"id", "s2"}, {"restorable", false}, {"kind", "toolCleanup"}},
         "This cache cleanup was handled by its owning tool. Use that tool to rebuild cached data; these items cannot "
         "be restored from Trash."},
        {Map{{"id", "s3"}, {"restorable", false}, {"kind", "photoDelete"}},
         "Review Recently Deleted in Photos to restore these items."},
    };
    for (const auto& c : cases) {
        // The list holds just this session, so the restore finds its restorable flag.
        controller.history = {c.session};
        wait_for(controller.restore(textForm(c.session.find("id"))));
        EXPECT_EQ(controller.notice, QString::fromUtf8(c.notice));
    }
    // Such sessions end with the notice, and neither restore road is called.
    EXPECT_EQ(api.count("prepareRestore"), 0u);
    EXPECT_EQ(native.count("restore"), 0u);
}

// The Trash is known but denied. No restore is sent, and the session id is kept in
// restoreSessionId while access is prepared.
TEST_F(History, WithoutReadyRecoveryAccessTheAccessPreparationOpens) {
    controller.accessLocations = {Map{{"id", "trash"}, {"kind", "recovery"}, {"status", "denied"}, {"path", "/h/.Trash"}}};
    native.answer("accessLocations", Value(Map{{"locations", List{}}}));
    wait_for(controller.restore("engine-1"));
    EXPECT_EQ(api.count("prepareRestore"), 0u);
    EXPECT_EQ(native.count("restore"), 0u);
    EXPECT_EQ(controller.restoreSessionId, QStringLiteral("engine-1"));
}

// The counts come from the restored and skipped fields, not from the lengths of the lists.
TEST_F(History, TheNoticeCountsAndListsDistinctReasons) {
    api.onPrepareRestore = [](const std::string& id) {
        orvane_engine::dto::RestorePlan plan;
        plan.sessionId = id;
        return plan;
    };
    // " Destination exists " is trimmed and then equals the second reason, so it appears once. The
    // blank reason is dropped, and "Changed in Trash" follows from the other list.
    adapter.answer("restore", Value(Map{{"restored", 1},
                                        {"skipped", 2},
                                        {"items", List{Value(Map{{"reason", " Destination exists "}}),
                                                       Value(Map{{"reason", "Destination exists"}})}},
                                        {"skippedReasons", List{Value("  "), Value("Changed in Trash")}}}));
    wait_for(controller.restore("engine-1"));
    EXPECT_EQ(controller.notice, QStringLiteral("1 items restored. 2 skipped. Destination exists Changed in Trash"));
    EXPECT_EQ(activityTitles().front(), "Restore completed");
    EXPECT_EQ(api.count("history"), 1u);  // reloaded

    // an id known only to the native set restores natively
    controller.nativeSessions.insert("gone-native");
    native.answer("restore", Value(Map{}));
    wait_for(controller.restore("gone-native"));
    EXPECT_EQ(*native.last("restore"), Value(Map{{"sessionId", "gone-native"}}));
    // Counts missing from the reply are shown as 0.
    EXPECT_EQ(controller.notice, QStringLiteral("0 items restored. 0 skipped."));
    // Still the one plan from the first restore, so the engine was not asked about the native
    // session.
    EXPECT_EQ(api.count("prepareRestore"), 1u);

    native.refuse("restore", "native_error", "Prepare Trash access before restoring");
    wait_for(controller.restore("gone-native"));
    EXPECT_EQ(controller.error, QStringLiteral("Prepare Trash access before restoring"));
}

}  // namespace
}  // namespace orvane::testing
