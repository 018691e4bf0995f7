// Start-up, notification, setters and shutdown of the controller.

#include "controller_fixture.hpp"
#include "orvane_core/strings.hpp"

namespace orvane::testing {
namespace {

// Starts a controller on fake channels, a fake engine and a clock moved by hand, then checks what
// it took from its surroundings. HOME, adapter replies, engine failures and stored preferences are
// read during start-up, so tests set them before started(). The fakes and the preferences carry
// over between several starts in one test, which is why loops clear or rewrite them. Later tests
// take a started controller through notifications, setters, the log, refresh and dispose, and
// reset the counters first because start-up uses them too.
class Startup : public ControllerTest {};

TEST_F(Startup, TheEngineGetsItsDatabaseUnderSupportAndHomeFromHomeElseTheAdapter) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    Map adapterReply;
    const char* configured;  // null: no worker configured
  };
  const std::vector<Case> cases = {
      {"HOME set", "/home/env", Map{{"workerPath", "/app/ov-worker"}, {"homePath", "/home/adapter"}},
       "configureWorker /app/ov-worker /home/env"},
      {"HOME unset", std::nullopt, Map{{"workerPath", "/app/ov-worker"}, {"homePath", "/home/adapter"}},
       "configureWorker /app/ov-worker /home/adapter"},
      {"HOME unset, no homePath", std::nullopt, Map{{"workerPath", "/app/ov-worker"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine is shared by the cases, and the counts below expect the calls of one start only.
    engine.calls.clear();
    home = c.home;
    adapter.answer("adapterInfo", Value(c.adapterReply));
    OrvaneController& controller = started();
    EXPECT_TRUE(controller.initialized);
    EXPECT_FALSE(controller.error) << controller.error->toStdString();
    // The database path depends on the support folder alone, so it is the same in all three cases,
    // whatever the home folder is.
    EXPECT_EQ(engine.count("initialize " + support() + "/Orvane/engine-v1.sqlite"), 1u);
    // Without a home folder from either source the worker is left unconfigured, and start-up still
    // ends without an error.
    EXPECT_EQ(engine.count("configureWorker"), c.configured ? 1u : 0u);
    if (c.configured) {
      EXPECT_EQ(engine.count(c.configured), 1u);
    }
    EXPECT_TRUE(controller.engine.initialized);
  }
}

TEST_F(Startup, AFailedEngineStartShowsItsErrorAndTheNextCallerStartsAgain) {
  // Fails one call only. The first initialize reports the error, the second succeeds, and the
  // first message must still be showing afterwards.
  engine.failNext["initialize"] = "The database is locked";
  OrvaneController& controller = started();
  EXPECT_TRUE(controller.initialized);  // start-up goes on
  ASSERT_TRUE(controller.error);
  EXPECT_EQ(*controller.error, "The database is locked");
  // the history load of start-up is the next caller: it started the engine again
  EXPECT_EQ(engine.count("initialize "), 2u);
  ASSERT_TRUE(controller.engineStart);
  // a started engine is shared by later callers
  run(controller._initializeEngine());
  // Still the two calls from start-up: the successful start is held in engineStart and this caller
  // joins it. A failed start must not be held that way, or no later caller could start the engine.
  EXPECT_EQ(engine.count("initialize "), 2u);
}

TEST_F(Startup, AStoredCleanupSummaryIsRestoredAsFarAsItReads) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    bool recorded;
    const char* status;
    bool awaitingKnown;
    int issues;
  };
  // The fields are taken in turn until one does not read. In the last row baseline 5 is accepted,
  // so the cleanup counts as recorded, but the numeric volumeId ends the reading: the issues are
  // not loaded and the status stays at its default.
  const std::vector<Case> cases = {
      {"two issues",
       R"({"baseline":100,"volumeId":"vol-9","sessionId":"s1","freedBytes":40,"awaitingBytes":7,"cleanedItemCount":3,"issues":{"a":"Changed since the scan","b":"In use"}})",
       true, "Previous cleanup needs attention", true, 2},
      {"no issues, known false", R"({"baseline":1,"awaitingBytesKnown":false,"issues":{}})", true,
       "Previous cleanup recorded", false, 0},
      {"empty object", "{}", false, "Ready when you are", true, 0},
      {"not JSON", "{oops", false, "Ready when you are", true, 0},
      {"a field of the wrong type", R"({"baseline":5,"volumeId":12,"issues":{"a":"x"}})", true, "Ready when you are",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stored([&](platform::ui::Preferences& p) {
      p.remove("engineCleanupMetrics");
      if (c.text) p.set_string("engineCleanupMetrics", *c.text);
    });
    OrvaneController& controller = started();
    EXPECT_EQ(controller.cleanupRecorded, c.recorded);
    EXPECT_EQ(controller.status, c.status);
    EXPECT_EQ(controller.awaitingBytesKnown, c.awaitingKnown);
    EXPECT_EQ(controller.issues.size(), c.issues);
    // Only a summary that read to its end sets the state to complete, which holds for the first
    // two rows; the other three stay idle.
    EXPECT_EQ(controller.workState, c.issues > 0 || std::string(c.status) == "Previous cleanup recorded"
                                        ? WorkState::complete
                                        : WorkState::idle);
  }
  // the first case's figures, read back; another volume than the one measured keeps them
  stored([&](platform::ui::Preferences& p) { p.set_string("engineCleanupMetrics", *cases[0].text); });
  // The summary names vol-9 while the refresh reports vol-1, so the stored 40 and 7 stand and the
  // engine is not asked for the session's recovery.
  OrvaneController& kept = started();
  EXPECT_EQ(kept.baseline, 100);
  EXPECT_EQ(kept.volumeId, "vol-9");
  EXPECT_EQ(kept.cleanupSessionId, "s1");
  EXPECT_EQ(kept.freedBytes, 40);
  EXPECT_EQ(kept.awaitingBytes, 7);
  EXPECT_EQ(kept.cleanedItemCount, 3);
  EXPECT_EQ(kept.issues.value("b"), "In use");
  EXPECT_EQ(engine.count("recovery"), 0u);

  // on the measured volume the refresh takes the free-space increase and the session's waiting bytes
  stored([](platform::ui::Preferences& p) {
    p.set_string("engineCleanupMetrics",
                 R"({"baseline":100,"volumeId":"vol-1","sessionId":"s1","freedBytes":40,"awaitingBytes":7})");
  });
  orvane_engine::dto::Recovery recovery;
  // Has to equal the stored sessionId, the key by which the refresh asks for the recovery. Its 33
  // waiting bytes then replace the stored 7.
  recovery.id = "s1";
  recovery.awaitingBytes = 33;
  recovery.awaitingBytesKnown = true;
  recovery.extras = "{}";
  engine.recoveries["s1"] = recovery;
  OrvaneController& measured = started();
  EXPECT_EQ(measured.freedBytes, 4900);  // 5000 free against the baseline of 100
  EXPECT_EQ(measured.awaitingBytes, 33);
  EXPECT_TRUE(measured.awaitingBytesKnown);
  EXPECT_EQ(engine.count("recovery s1"), 1u);
}

TEST_F(Startup, StoredSettingsAndActivityAreReadOneByOne) {
  stored([](platform::ui::Preferences& p) {
    p.set_string("language", "de");
    p.set_bool("desktopTourV1", true);
    p.set_strings("excluded", {"/a", "b"});
    p.set_bool("includeCloud", true);
    p.set_strings("excludedScanPaths", {"/Users/u/Downloads"});
    // Four entries of which three survive: the text that is not JSON is skipped, the one without a
    // date is kept, and the list becomes an entry with no fields.
    p.set_strings("activity", {R"({"title":"Newest","detail":"d1","success":true,"date":"2026-01-02T10:00:00.000"})",
                               "not json", R"({"title":"Older","detail":"d2","success":false})", "[1,2]"});
    p.set_string("pendingComputerJob", R"({"jobId":"3b241101-e2bb-4255-8caf-4136c566a962"})");
  });
  OrvaneController& controller = started();
  EXPECT_EQ(controller.language, "de");
  EXPECT_EQ(OrvaneStrings::current(), "de");
  EXPECT_TRUE(controller.tourDismissed && controller.preferencesLoaded && controller.includeCloud);
  EXPECT_FALSE(controller.reducedMotion);
  EXPECT_EQ(controller.excluded.values(), (QStringList{"/a", "b"}));
  EXPECT_TRUE(controller.excludedScanPaths.contains("/Users/u/Downloads"));
  ASSERT_TRUE(controller.pendingComputerJob);
  ASSERT_EQ(controller.activity.size(), 3u);  // the unreadable one alone is skipped; a list reads as empty
  EXPECT_EQ(controller.activity[0].title, "Newest");
  EXPECT_EQ(controller.activity[1].title, "Older");
  // The entry made from the list has no title, and an absent title turns into the text null.
  EXPECT_EQ(controller.activity[2].title, "null");
  ASSERT_EQ(native.count("setUILanguage"), 1u);
  EXPECT_EQ(ordered(native.callsOf("setUILanguage")[0].arguments), R"({"uiLanguage":"de"})");
  EXPECT_EQ(controller.mediaCapabilities, (Map{{"available", true}}));
  EXPECT_GT(nativeEvents->listens, 0);
  EXPECT_GT(mediaEvents->listens, 0);
  // The current language is shared outside the controller, so it is set back for the tests that
  // run after this one.
  OrvaneStrings::use(QStringLiteral("en"));
}

TEST_F(Startup, FailingMediaCapabilitiesReadAsUnavailable) {
  media.fail("capabilities", "media_unavailable", "No media engine");
  OrvaneController& controller = started();
  EXPECT_EQ(controller.mediaCapabilities, (Map{{"available", false}}));
  // The failure is absorbed into the capabilities map and not shown to the user.
  EXPECT_FALSE(controller.error);
}

TEST_F(Startup, ThrottledUpdatesCoalesceIntoOneNotificationAfter70ms) {
  OrvaneController& controller = started();
  notifications = 0;
  // Ten calls 2 ms apart leave the clock at 20 ms, so the next 49 ms reach 69. The delay counts
  // from the first call and later calls do not extend it; otherwise the notification would come at
  // 88 ms.
  for (int i = 0; i < 10; ++i) {
    controller._update(true);
    clock.advance(2ms);
  }
  EXPECT_EQ(notifications, 0);
  clock.advance(49ms);  // 69 ms after the first
  EXPECT_EQ(notifications, 0);
  clock.advance(1ms);
  EXPECT_EQ(notifications, 1);
  clock.advance(500ms);
  EXPECT_EQ(notifications, 1);

  // an unthrottled one notifies at once and cancels the pending one
  controller._update(true);
  clock.advance(30ms);
  controller._update();
  EXPECT_EQ(notifications, 2);
  // The pending notification was due 40 ms after the direct one; waiting 100 ms shows that it was
  // cancelled and not just late.
  clock.advance(100ms);
  EXPECT_EQ(notifications, 2);
}

TEST_F(Startup, SetLanguageTakesOnlySupportedCodes) {
  OrvaneController& controller = started();
  // Start-up may already have sent the language, so the refusal is checked against this count and
  // not against zero.
  const auto calls = native.count("setUILanguage");
  notifications = 0;
  run(controller.setLanguage(QStringLiteral("it")));
  EXPECT_FALSE(controller.language);
  EXPECT_EQ(native.count("setUILanguage"), calls);
  EXPECT_EQ(notifications, 0);
  EXPECT_FALSE(controller._preferences->contains("language"));

  run(controller.setLanguage(QStringLiteral("ja")));
  EXPECT_EQ(controller.language, "ja");
  EXPECT_EQ(controller._preferences->get_string("language"), "ja");
  // No value means no chosen language: the key is removed, not stored empty. With ja before it
  // that makes two notifications; the refused code added none.
  run(controller.setLanguage(std::nullopt));
  EXPECT_FALSE(controller._preferences->contains("language"));
  EXPECT_EQ(notifications, 2);
  OrvaneStrings::use(QStringLiteral("en"));
}

TEST_F(Startup, DisposeDuringAScanSendsOneStopAndNotifiesNoMore) {
  OrvaneController& controller = started();
  controller.jobId = QStringLiteral("job");
  // The job is entered with both the controller and its engine, so the stop goes to the adapter
  // and the engine, once each, and not to the native channel.
  controller.engineJobs.insert(QStringLiteral("job"));
  controller.engine.engineJobs.insert("job");
  controller.workState = WorkState::scanning;
  controller.dispose();
  // Lets queued work run before the calls are counted.
  orvane_engine::testing::pump();
  EXPECT_EQ(adapter.count("cancel"), 1u);
  EXPECT_EQ(engine.count("cancel job"), 1u);
  EXPECT_EQ(native.count("cancel"), 0u);
  notifications = 0;
  controller._update();
  controller._nativeEvent(Value(Map{{"type", "progress"}, {"jobId", "job"}}));
  // Moves well past the 70 ms delay, so a notification that was only postponed would show up as
  // well.
  clock.advance(1s);
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(nativeEvents->cancels, 1);
}

TEST_F(Startup, TheActivityLogKeepsTheNewest150AndStoresThem) {
  OrvaneController& controller = started();
  // Entries 0 to 159 are logged and the newest goes in front, so 159 leads and the ten oldest, 0
  // to 9, fall out of memory and store alike.
  for (int i = 0; i < 160; ++i) controller._log(QString::number(i), QStringLiteral("d"));
  ASSERT_EQ(controller.activity.size(), 150u);
  EXPECT_EQ(controller.activity.front().title, "159");
  const auto stored = controller._preferences->get_strings("activity");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 150u);
  EXPECT_NE(stored->front().find("\"title\":\"159\""), std::string::npos);
}

TEST_F(Startup, StorageGettersReadWhatSystemInfoHolds) {
  OrvaneController& controller = make();
  controller.systemInfo = Map{{"totalBytes", Value::int64(100)}};
  // An absent figure reads as 0, so all 100 bytes count as used.
  EXPECT_EQ(controller.freeBytes(), 0);
  EXPECT_EQ(controller.usedBytes(), 100);
  controller.systemInfo = Map{{"totalBytes", Value::int64(100)}, {"freeBytes", Value::int64(250)}};
  // 100 - 250 would be -150; the result is held at 0.
  EXPECT_EQ(controller.usedBytes(), 0);
}

TEST_F(Startup, ARefreshOfAnotherVolumeLeavesFreedBytesAndALowerFreeSpaceClampsToZero) {
  OrvaneController& controller = started();
  controller.cleanupRecorded = true;
  controller.volumeId = QStringLiteral("vol-1");
  controller.baseline = 9000;
  controller.freedBytes = 77;
  run(controller.refreshInfo());
  // 5000 - 9000 is -4000 and is held at 0, replacing the 77. This happens only because vol-1 is
  // the volume being measured; with vol-2 the old figure stays.
  EXPECT_EQ(controller.freedBytes, 0);  // 5000 free against 9000
  controller.volumeId = QStringLiteral("vol-2");
  controller.freedBytes = 77;
  run(controller.refreshInfo());
  EXPECT_EQ(controller.freedBytes, 77);
}

}  // namespace
}  // namespace orvane::testing
