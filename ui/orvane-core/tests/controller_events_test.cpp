// The controller's handling of job events from the native channel, the
// facade and the media channel.

#include "controller_fixture.hpp"

namespace orvane::testing {
namespace {

// Apart from the channel test, events here go straight into _nativeEvent or _mediaEvent, so their
// effects can be checked on the next line without pumping a queue.
class Events : public ControllerTest {
 protected:
  // Puts a fresh controller in the scanning state by setting the fields, without running
  // initialize() or starting a scan. make() replaces the fixture's controller, so a reference from
  // an earlier call is dead once this one returns.
  OrvaneController& scanning(const char* job = "job") {
    OrvaneController& c = make();
    c.jobId = QString::fromLatin1(job);
    c.workState = WorkState::scanning;
    return c;
  }
  // type and jobId are set last and so win over fields of the same name. The map is taken by
  // value, so a caller can go on using its own copy.
  static Value event(const char* type, Map fields = {}, const char* job = "job") {
    fields.set("type", Value(type));
    fields.set("jobId", Value(job));
    return Value(std::move(fields));
  }
};

// The stop request names the current job, so a foreign complete, cancelled or error event that
// slipped past the job check would clear it and fail the test.
TEST_F(Events, AnotherJobsEventChangesNothing) {
  OrvaneController& c = scanning();
  c.cancelRequestedJobId = QStringLiteral("job");
  // Each type carries both a count and a finding, so whichever handler ran for the wrong job would
  // leave a trace in scanProcessed or findings.
  for (const char* type : {"progress", "finding", "complete", "cancelled", "error"})
    c._nativeEvent(event(type, Map{{"processed", 9}, {"item", Value(findingMap("f", 1))}}, "other"));
  // A payload that is not a map has no type or job to read; it must be dropped without throwing.
  c._nativeEvent(Value("not a map"));
  EXPECT_EQ(c.cancelRequestedJobId, "job");
  EXPECT_EQ(c.workState, WorkState::scanning);
  EXPECT_EQ(c.scanProcessed, 0);
  EXPECT_TRUE(c.findings.empty());
  EXPECT_FALSE(c.error);
  EXPECT_EQ(notifications, 0);

  // a library change counts for any job
  c._nativeEvent(event("libraryChanged", Map{{"permission", "limited"}}, "other"));
  EXPECT_EQ(c.notice, "Your Photos library changed. Scan again before making new selections.");
  EXPECT_EQ(*c.systemInfo.find("permission"), Value("limited"));
  // The revision goes up although there are no findings, so it marks a change of the library here
  // and not a change of the list.
  EXPECT_EQ(c.findingsRevision, 1);
}

// Counts win over the event's own fraction, which serves only when total is 0 and a division is
// impossible.
TEST_F(Events, ProgressTakesItsFractionFromCountsUnlessThereIsNoTotal) {
  struct Case {
    std::int64_t processed, total;
    double eventProgress, expected;
  };
  // 3 of 0 falls back to the event's 0.4; 50 of 200 gives 0.25 and ignores 0.9; 300 of 200 would
  // give 1.5 and is held at 1.0.
  for (const Case& k : {Case{3, 0, 0.4, 0.4}, Case{50, 200, 0.9, 0.25}, Case{300, 200, 0.1, 1.0}}) {
    OrvaneController& c = make();
    c.jobId = QStringLiteral("job");
    c._nativeEvent(event("progress", Map{{"processed", k.processed},
                                         {"total", k.total},
                                         {"progress", k.eventProgress},
                                         {"label", "Caches"},
                                         {"phase", "Known places"},
                                         {"phaseIndex", 2},
                                         {"phaseCount", 5},
                                         {"elapsedSeconds", 12}}));
    EXPECT_DOUBLE_EQ(c.progress, k.expected) << k.processed << " of " << k.total;
    EXPECT_EQ(c.status, "Caches");
    EXPECT_EQ(c.phase, "Known places");
    EXPECT_EQ(c.phaseIndex, 2);
    EXPECT_EQ(c.phaseCount, 5);
    EXPECT_EQ(c.elapsedSeconds, 12);  // not scanning: the event's own figure
  }
}

// Covers three rules on one controller: notifications are gathered over a short span, a finding is
// keyed by its id, and a requested stop freezes the counts until the cancelled event arrives.
TEST_F(Events, ProgressAndFindingsNotifyThrottledAndAStopIgnoresProgress) {
  OrvaneController& c = scanning();
  c._nativeEvent(event("progress", Map{{"processed", 5}}));
  c._nativeEvent(event("finding", Map{{"item", Value(findingMap("a", 10))}}));
  EXPECT_EQ(notifications, 0);
  // The manual clock moves only here, so the 0 above and the 1 below show that the progress and
  // the finding event share one delayed notification.
  clock.advance(70ms);
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(c.scanProcessed, 5);

  c._nativeEvent(event("finding", Map{{"item", Value(findingMap("b", 20))}}));
  // The second "a" must overwrite the entry at index 0 and not append: the size stays 2, the order
  // stays a, b, and the bytes go from 10 to 30.
  c._nativeEvent(event("finding", Map{{"item", Value(findingMap("a", 30))}}));
  ASSERT_EQ(c.findings.size(), 2);
  EXPECT_EQ(c.findings[0].id(), "a");  // replaced in place
  EXPECT_EQ(c.findings[0].bytes(), 30);

  // With the stop requested, the count of 99 is ignored and processed keeps its 5, although the
  // event belongs to the current job.
  c.cancelRequestedJobId = QStringLiteral("job");
  c._nativeEvent(event("progress", Map{{"processed", 99}}));
  EXPECT_EQ(c.processed, 5);
  // The cancelled event is what completes the stop: it clears the request, so a later job does not
  // start out as already stopping.
  c._nativeEvent(event("cancelled"));
  EXPECT_FALSE(c.cancelRequestedJobId);
  EXPECT_EQ(c.workState, WorkState::cancelled);
  EXPECT_TRUE(c.scanInterrupted);
  EXPECT_EQ(c.status, "Stopped safely");
}

TEST_F(Events, FindingsRemovedTakeTheirSelectionAndOnlyAMatchRaisesTheRevision) {
  OrvaneController& c = scanning();
  for (const char* id : {"a", "b", "c"}) c._nativeEvent(event("finding", Map{{"item", Value(findingMap(id, 1))}}));
  c.selected.insert("a");
  c.selected.insert("b");
  // The cache keys hold finding ids in quotes. Removing "a" must drop the first key and keep the
  // second; a search for the bare letter would also hit "ab" and drop both.
  c.photoSuggestionCache[QStringLiteral("\"a\":varied")] = StringSet();
  c.photoSuggestionCache[QStringLiteral("\"ab\":varied")] = StringSet();
  // An unknown id changes nothing, so the revision stays 0. This also shows that the three
  // findings added above did not raise it.
  c._nativeEvent(event("findingsRemoved", Map{{"ids", Value(List{Value("x")})}}));
  EXPECT_EQ(c.findingsRevision, 0);
  // One event that removes two findings raises the revision by one, not by one for each id.
  c._nativeEvent(event("findingsRemoved", Map{{"ids", Value(List{Value("a"), Value("c")})}}));
  EXPECT_EQ(c.findingsRevision, 1);
  ASSERT_EQ(c.findings.size(), 1);
  EXPECT_EQ(c.findings[0].id(), "b");
  // "b" moves from index 1 to 0 when "a" goes, so the lookup by id has to be brought up to date
  // along with the list.
  EXPECT_EQ(c.findings.indexOf("b"), 0u);
  EXPECT_EQ(c.selected.values(), QStringList{"b"});
  EXPECT_EQ(c.photoSuggestionCache.size(), 1u);
  EXPECT_TRUE(c.photoSuggestionCache.contains(QStringLiteral("\"ab\":varied")));
}

// Each state runs on a fresh controller, because the counters and the activity list would
// otherwise carry over from the case before.
TEST_F(Events, ItemCompleteCountsCleanedItemsAndRecordsTheRest) {
  struct Case {
    const char* state;
    std::optional<const char*> reason;
    bool cleaned;
    std::int64_t awaiting;
    const char* logged;  // activity title, or null
    const char* issue;
  };
  // trashed, deleted and cleared count as cleaned, but only trashed adds its 1000 bytes to
  // awaitingBytes. The other states record an issue and an activity entry; partial has a title of
  // its own, and skipped without a reason gets a default text.
  const std::vector<Case> cases = {
      {"trashed", std::nullopt, true, 1000, nullptr, nullptr},
      {"deleted", std::nullopt, true, 0, nullptr, nullptr},
      {"cleared", std::nullopt, true, 0, nullptr, nullptr},
      {"skipped", std::nullopt, false, 0, "Item skipped", "Changed since the scan"},
      {"partial", "Locked by another app", false, 0, "Item partly cleaned", "Locked by another app"},
      {"failed", "Permission denied", false, 0, "Item skipped", "Permission denied"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    OrvaneController& c = make();
    c.jobId = QStringLiteral("job");
    c.workState = WorkState::cleaning;
    c.selected.insert("f");
    // The old issue tests both directions: a cleaned item must lose it, and an item that was not
    // cleaned must have it replaced by the new reason.
    c.issues.insert("f", "old");
    Map fields{{"id", "f"}, {"state", k.state}, {"bytes", 1000}};
    // The key is left out when there is no reason, which is what brings up the default text in the
    // skipped case.
    if (k.reason) fields.set("reason", Value(*k.reason));
    c._nativeEvent(event("itemComplete", fields));
    EXPECT_EQ(c.removed.contains("f"), k.cleaned);
    EXPECT_EQ(c.cleanedItemCount, k.cleaned ? 1 : 0);
    EXPECT_EQ(c.awaitingBytes, k.awaiting);
    // An item that was not cleaned stays selected, so the user's choice is still there after the
    // cleanup.
    EXPECT_EQ(c.selected.contains("f"), !k.cleaned);
    if (k.issue) {
      EXPECT_EQ(c.issues.value("f"), k.issue);
    } else {
      EXPECT_FALSE(c.issues.contains("f"));
    }
    if (k.logged) {
      ASSERT_FALSE(c.activity.empty());
      EXPECT_EQ(c.activity.front().title, k.logged);
      EXPECT_FALSE(c.activity.front().success);
    } else {
      EXPECT_TRUE(c.activity.empty());
    }
  }
}

// The summary lists skipped items as they came; a map by id sorted them.
TEST_F(Events, SkippedItemsKeepTheOrderTheyWereReportedInThroughTheSavedSummary) {
  OrvaneController& c = make();
  c.jobId = QStringLiteral("job");
  c.workState = WorkState::cleaning;
  const auto report = [&](const char* id, const char* state, const char* reason) {
    c._nativeEvent(event("itemComplete", Map{{"id", id}, {"state", state}, {"reason", reason}}));
  };
  // Joins id and reason into one string per issue, so a single comparison checks the order and the
  // texts together.
  const auto ids = [](const CleanupIssues& issues) {
    QStringList out;
    for (auto it = issues.cbegin(); it != issues.cend(); ++it) out << it.key() + u'=' + it.value();
    return out;
  };
  report("zeta", "skipped", "In use");
  report("alpha", "partial", "Locked");
  report("mid", "skipped", "Changed");
  report("alpha", "skipped", "Locked again");  // a second report keeps its place
  // Two hundred issues are added and taken out again, so mass removal must neither reorder the
  // issues that stay nor leave any behind in size(). The pointer from constData() is good for the
  // whole call, since the temporary byte array lives until the end of the full expression.
  for (int i = 0; i < 200; ++i) report(QStringLiteral("t%1").arg(i).toUtf8().constData(), "skipped", "x");
  for (int i = 0; i < 200; ++i) report(QStringLiteral("t%1").arg(i).toUtf8().constData(), "trashed", "");
  // Cleaning zeta removes the very first entry; alpha, reported second, then leads the list with
  // its later reason.
  report("zeta", "trashed", "");
  EXPECT_EQ(ids(c.issues), (QStringList{"alpha=Locked again", "mid=Changed"}));
  EXPECT_EQ(c.issues.size(), 2);
  // beta sorts before mid by id but must come last, because it was reported last.
  report("beta", "skipped", "In use");
  EXPECT_EQ(ids(c.issues), (QStringList{"alpha=Locked again", "mid=Changed", "beta=In use"}));

  const std::string saved = c._cleanupSummaryJson();
  // The expected list is copied now, since the issues of c go away with the controller when make()
  // replaces it.
  const QStringList before = ids(c.issues);
  OrvaneController& restarted = make();  // ends `c`
  restarted._restoreCleanupSummary(saved);
  // The order has to survive both the writing and the parsing of the JSON, as the new controller
  // knows the issues only from the saved text.
  EXPECT_EQ(ids(restarted.issues), before);
}

TEST_F(Events, ABurstOfReceiptsSharesOneNotificationAndTheEndNotifiesAtOnce) {
  OrvaneController& c = make();
  c.jobId = QStringLiteral("job");
  c.workState = WorkState::cleaning;
  for (int i = 0; i < 500; ++i) {
    const QString id = QStringLiteral("f%1").arg(i);
    c.selected.insert(id);
    // i % 5 is 0 for every fifth item, so of 500 receipts 100 are skipped and 400 trashed. The
    // skipped ones make up the 100 issues and the 100 items still selected.
    c._nativeEvent(event("itemComplete", Map{{"id", id.toStdString()}, {"state", i % 5 ? "trashed" : "skipped"},
                                             {"bytes", 10}}));
  }
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(c.cleanedItemCount, 400);
  EXPECT_EQ(c.issues.size(), 100);
  EXPECT_EQ(c.selected.size(), 100);
  clock.advance(70ms);
  EXPECT_EQ(notifications, 1);

  // This receipt leaves a delayed notification waiting. The end must notify at once and also use
  // up the waiting one, or the last clock step would bring a third.
  c._nativeEvent(event("itemComplete", Map{{"id", "late"}, {"state", "trashed"}, {"bytes", 10}}));
  EXPECT_EQ(notifications, 1);
  c._nativeEvent(event("complete", Map{{"cleanup", true}}));
  EXPECT_EQ(notifications, 2);  // the pending one is folded into the end's
  clock.advance(70ms);
  EXPECT_EQ(notifications, 2);
}

TEST_F(Events, ACleanupEndMeasuresFreedSpaceOnItsOwnVolumeOnlyAndStoresTheSummary) {
  struct Case {
    const char* name;
    const char* volume;
    std::int64_t free;
    std::int64_t freed;
  };
  // Freed space is the event's free bytes less the baseline of 5000, never below 0, and only on
  // the volume the baseline was taken on: 9000 gives 4000, 3000 gives 0 and not -2000, and vol-2
  // gives 0 although it has 9000 free.
  for (const Case& k : {Case{"grew", "vol-1", 9000, 4000}, Case{"shrank", "vol-1", 3000, 0},
                        Case{"other volume", "vol-2", 9000, 0}}) {
    SCOPED_TRACE(k.name);
    // started() and not make(), because the summary is read back below through the controller's
    // _preferences.
    OrvaneController& c = started();
    c.jobId = QStringLiteral("clean");
    c.workState = WorkState::cleaning;
    c.baseline = 5000;
    c.volumeId = QStringLiteral("vol-1");
    c.issues.insert("x", "In use");
    c.cleanedItemCount = 2;
    c._nativeEvent(event("complete",
                         Map{{"volumeId", k.volume}, {"freeBytes", k.free}, {"awaitingBytes", 700}, {"sessionId", "s9"}},
                         "clean"));
    EXPECT_EQ(c.freedBytes, k.freed);
    EXPECT_EQ(c.workState, WorkState::complete);
    EXPECT_TRUE(c.cleanupRecorded);
    EXPECT_EQ(c.cleanupSessionId, "s9");
    // One open issue is enough to turn the result into a cleanup that needs attention with success
    // false, even though two items were cleaned.
    EXPECT_EQ(c.status, "2 items cleaned · 1 need attention");
    EXPECT_EQ(c.activity.front().title, "Cleanup needs attention");
    EXPECT_FALSE(c.activity.front().success);
    const auto stored = c._preferences->get_string("engineCleanupMetrics");
    ASSERT_TRUE(stored);
    // The stored text is compared byte for byte, so the order of the keys is checked as well as
    // their values. sessionId and awaitingBytes come from the event, the baseline and the volume
    // from the controller.
    EXPECT_EQ(*stored, R"({"baseline":5000,"volumeId":"vol-1","sessionId":"s9","freedBytes":)" +
                           std::to_string(k.freed) +
                           R"(,"awaitingBytes":700,"awaitingBytesKnown":true,"cleanedItemCount":2,"issues":{"x":"In use"}})");
  }
  // a scan's end always reads freed bytes 0
  OrvaneController& c = scanning();
  c.volumeId = QStringLiteral("vol-1");
  // The leftover 50 shows that the end of a scan resets the field; an untouched 0 would prove
  // nothing.
  c.freedBytes = 50;
  c._nativeEvent(event("complete", Map{{"volumeId", "vol-1"}, {"freeBytes", 1 << 30}}));
  EXPECT_EQ(c.freedBytes, 0);
  EXPECT_FALSE(c.cleanupRecorded);
}

TEST_F(Events, AScanEndNamesItsCoverage) {
  struct Case {
    const char* name;
    std::optional<int> completed;
    int failed;
    int processed;
    int unavailable;
    bool unreadable;
    const char* label;
  };
  // The order of the checks matters. Zero completed locations wins over the 3 failures and the 10
  // processed items. Without a completed count, nothing processed plus one unavailable location
  // gives the same label. After that, one unreadable finding or one failed location is enough for
  // skipped areas.
  const std::vector<Case> cases = {
      {"nothing scanned", 0, 3, 10, 0, false, "No locations could be scanned"},
      {"nothing processed, one unavailable", std::nullopt, 0, 0, 1, false, "No locations could be scanned"},
      {"an unreadable area", std::nullopt, 0, 10, 0, true, "Finished with skipped areas"},
      {"a failed location", 4, 1, 10, 0, false, "Finished with skipped areas"},
      {"clean", 4, 0, 10, 0, false, "Scan complete"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OrvaneController& c = scanning();
    c.unavailableLocations = k.unavailable;
    c._nativeEvent(event("progress", Map{{"processed", k.processed}}));
    if (k.unreadable) c._nativeEvent(event("finding", Map{{"item", Value(findingMap("u", 0, "unreadable", "none", "/x"))}}));
    Map end{{"failedLocations", k.failed}};
    // An absent key is not the same as 0: absent leaves the decision to the other counts, while 0
    // means that no location was completed.
    if (k.completed) end.set("completedLocations", Value(*k.completed));
    c._nativeEvent(event("complete", end));
    EXPECT_EQ(c.scanCompletionLabel(), k.label);
    EXPECT_EQ(c.status, k.label);
    EXPECT_EQ(c.progress, 1.0);
    // The activity title is the same for every coverage; only the label and the status tell the
    // cases apart.
    EXPECT_EQ(c.activity.front().title, "Scan completed");
  }
  OrvaneController& c = scanning();
  // An error event without a message gets a general text, and the label then speaks of partial
  // results rather than of a finished scan.
  c._nativeEvent(event("error", Map{}));
  EXPECT_EQ(c.error, "Operation failed");
  EXPECT_EQ(c.scanCompletionLabel(), "Scan interrupted — partial results");
}

TEST_F(Events, APausedPhotoScanBecomesResumableWithItsReason) {
  OrvaneController& c = scanning("photo");
  c.photoScanJobId = QStringLiteral("photo");
  c.photoScanRoots = QStringList{"/pics"};
  c.photoResumeDescriptor = Map{{"jobId", "photo"}, {"source", "folders"}};
  // The paused flag makes the difference: the job id and the roots of the running scan move into
  // the paused fields, the descriptor is kept, and the reason is shown as the notice just as it
  // was sent.
  c._nativeEvent(event("cancelled", Map{{"paused", true}, {"reason", "thermal_pressure"}}, "photo"));
  EXPECT_EQ(c.pausedPhotoJobId, "photo");
  EXPECT_EQ(c.pausedPhotoRoots, QStringList{"/pics"});
  EXPECT_EQ(c.notice, "thermal_pressure");
  EXPECT_EQ(c.status, "Photo review paused safely");
  EXPECT_TRUE(c.photoResumeDescriptor);
  EXPECT_EQ(c.workState, WorkState::cancelled);
  EXPECT_EQ(c.pausedPhotoSource(), "/pics");
  c.workState = WorkState::idle;
  EXPECT_TRUE(c.canResumePhotoScan());

  // a stop without pause forgets the stored descriptor
  c.workState = WorkState::scanning;
  // Without the paused flag the same event type drops both the descriptor and the paused job id
  // that the first half left in place.
  c._nativeEvent(event("cancelled", Map{}, "photo"));
  EXPECT_FALSE(c.photoResumeDescriptor);
  EXPECT_FALSE(c.pausedPhotoJobId);
}

TEST_F(Events, MediaEventsEndTheirWaitingCompression) {
  OrvaneController& c = make();
  c.jobId = QStringLiteral("v1");
  c.workState = WorkState::compressing;
  // The map gets a copy of the completer, yet the test can watch its own: both share one state, so
  // completing the copy shows in done.
  platform::ui::Completer<Map> done;
  c.pendingCompressions.emplace(QStringLiteral("v1"), done);
  // A fraction above 1 is cut, so 1.7 reads as 1.0.
  c._mediaEvent(Value(Map{{"type", "progress"}, {"jobId", "v1"}, {"progress", 1.7}}));
  EXPECT_EQ(c.progress, 1.0);
  EXPECT_EQ(c.status, "Compressing locally");
  // originalStorageBytes is null, so the detail takes inputBytes as the size before: 5000000 bytes
  // read as 5.0 MB, in decimal units.
  c._mediaEvent(Value(Map{{"type", "complete"},
                          {"jobId", "v1"},
                          {"inputBytes", 5000000},
                          {"outputBytes", 2000000},
                          {"originalStorageBytes", nullptr}}));
  EXPECT_TRUE(done.is_completed());
  EXPECT_TRUE(c.pendingCompressions.empty());
  EXPECT_EQ(c.workState, WorkState::complete);
  EXPECT_EQ(c.status, "Your smaller video is ready");
  EXPECT_EQ(c.activity.front().detail, "5.0 MB → 2.0 MB. Original retained.");

  // skipped without a reason, then a job nobody waits for
  platform::ui::Completer<Map> skipped;
  // The key v1 is free again because the end above took its entry out.
  c.pendingCompressions.emplace(QStringLiteral("v1"), skipped);
  c._mediaEvent(Value(Map{{"type", "complete"}, {"jobId", "v1"}, {"skipped", true}}));
  EXPECT_EQ(c.activity.front().detail, "No useful reduction");
  EXPECT_EQ(c.status, "This video is already efficient");
  const auto entries = c.activity.size();
  // v2 is neither the current job nor a key in pendingCompressions, so its error must leave no
  // activity entry.
  c._mediaEvent(Value(Map{{"type", "error"}, {"jobId", "v2"}, {"message", "boom"}}));
  EXPECT_EQ(c.activity.size(), entries);

  // a cancelled compression fails its waiter but ends cancelled
  platform::ui::Completer<Map> stopped;
  c.pendingCompressions.emplace(QStringLiteral("v3"), stopped);
  // v3 was never made the current job; its entry in pendingCompressions is what sets it apart from
  // v2 above.
  c._mediaEvent(Value(Map{{"type", "cancelled"}, {"jobId", "v3"}}));
  EXPECT_TRUE(stopped.is_completed());
  EXPECT_EQ(c.workState, WorkState::cancelled);
  EXPECT_EQ(c.status, "Compression stopped; original retained");
}

TEST_F(Events, ChannelEventsReachTheHandlerAndStreamErrorsTheBanner) {
  OrvaneController& c = started();
  c.jobId = QStringLiteral("job");
  // The event takes the real way through the messenger and its queue, so the queue has to be
  // pumped before the result can be seen.
  nativeEvents->send(event("progress", Map{{"processed", 4}, {"label", "Downloads"}}));
  orvane_engine::testing::pump();
  EXPECT_EQ(c.processed, 4);
  // Only the message of a stream error is shown; the code does not appear in the text.
  nativeEvents->sink.error("native_error", std::string("stream broke"));
  orvane_engine::testing::pump();
  EXPECT_EQ(c.error, "stream broke");
}

TEST_F(Events, TheProgressPanelTexts) {
  OrvaneController& c = scanning();
  EXPECT_EQ(c.scanProgressTitle(), "Scanning your Mac");
  c.phase = QStringLiteral("Scanning");  // the worker's fallback for a location without a title
  EXPECT_EQ(c.scanProgressTitle(), "Scanning your Mac");
  c.phase = QStringLiteral("Caches");
  EXPECT_EQ(c.scanProgressTitle(), "Checking Caches");
  // A requested stop outranks the phase, which is still Caches at this point.
  c.cancelRequestedJobId = QStringLiteral("job");
  EXPECT_EQ(c.scanProgressTitle(), "Stopping safely…");
  struct Case {
    const char* status;
    std::optional<const char*> detail;
  };
  // Runs of spaces and line breaks shrink to one space and the ends are trimmed, so "\n" leaves
  // nothing to show. "Caches" is hidden because it equals the phase already named in the title. A
  // text of 24 hex digits is hidden as well, while 23 digits are still shown.
  for (const Case& k : {Case{"  Reading\r\n\nDownloads ", "Reading Downloads"}, Case{"Caches", std::nullopt},
                        Case{"0123456789abcdef01234567", std::nullopt}, Case{"0123456789abcdef0123456", "0123456789abcdef0123456"},
                        Case{"\n", std::nullopt}}) {
    c.status = QString::fromUtf8(k.status);
    const auto detail = c.scanProgressDetail();
    if (k.detail) {
      EXPECT_EQ(detail, QString::fromUtf8(*k.detail)) << k.status;
    } else {
      EXPECT_FALSE(detail) << k.status;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
