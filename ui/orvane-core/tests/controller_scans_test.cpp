// Scans on their roads, resume, the paused photo descriptor and cancel.

#include "controller_fixture.hpp"

namespace orvane::testing {
namespace {

// Drives the controller through whole scans against a scripted native host, adapter and engine,
// then checks its public fields and the calls that were recorded. The usual path is to prepare,
// which lists and probes locations, then to start, which creates an engine job whose events are
// read by cursor until a status ends it. The fixture's handlers read the catalogue and the probes
// when called, so a test can change either between steps. Tests that must act halfway hold a reply
// or use start, which leaves the task pending, where run takes it to its end.
class Scans : public ControllerTest {
 protected:
  Scans() {
    native.on("accessLocations", [this](const Value&) {
      List list;
      for (const Map& m : catalogue) list.emplace_back(m);
      return Value(Map{{"locations", Value(std::move(list))}});
    });
    native.on("probeAccess", [this](const Value& args) {
      // Probe results are keyed by root path when the call has one and by location id otherwise,
      // so an entry in probes must use the matching key. A location with no entry is ready. A call
      // without a root path must carry an id, since it is dereferenced.
      const Value* root = args.find("rootPath");
      const std::string key = root && root->get_string() ? *root->get_string() : *args.find_string("id");
      auto it = probes.find(key);
      return it != probes.end() ? it->second : Value(Map{{"status", "ready"}});
    });
    native.answer("freezeAccess", Value(Map{{"token", "frozen"}}));
  }

  // A prepared scan of `roots` (each a ready selected location) with a token.
  void prepared(OrvaneController& c, const QStringList& roots) {
    // Sets the fields directly instead of going through prepareScan, so a test controls the exact
    // roots and their order. The list must not be empty, because its first entry becomes the scan
    // root.
    c.accessLocations.clear();
    c.includedLocations.clear();
    for (const QString& root : roots) {
      Map m = location("selected", root.toStdString(), "selected");
      m.set("status", Value("ready"));
      c.accessLocations.push_back(m);
      c.includedLocations.insert(root);
    }
    c.accessToken = QStringLiteral("frozen");
    c.scanRoot = roots.front();
  }

  std::vector<Map> catalogue = {location("downloads", "/Users/u/Downloads"),
                                location("documents", "/Users/u/Documents")};
  // Empty by default, which makes every location ready; a test adds only the ones that should
  // fail.
  std::map<std::string, Value> probes;
};

TEST_F(Scans, AnUnpreparedScanOpensAPreparationAndAPreparedOneNeedsAToken) {
  OrvaneController& c = started();
  // With nothing prepared, a scan only opens the preparation: the locations are asked for, but no
  // engine job is created and the state stays idle.
  run(c.scan());
  EXPECT_TRUE(c.preparingScan);
  EXPECT_EQ(native.count("accessLocations"), 1u);
  EXPECT_EQ(c.workState, WorkState::idle);
  EXPECT_EQ(engine.count("prepareScan"), 0u);

  c._nativeEvent(Value(Map{}));  // nothing to reset by a refused start
  // This finding is here to outlive the refusal: a scan that is turned away for lack of a token
  // must not clear the earlier results.
  c.findings.upsert(findingMap("kept", 1));
  run(c.scan(false, true));
  EXPECT_EQ(c.error, "Prepare scan access first.");
  EXPECT_EQ(c.findings.size(), 1);
  EXPECT_EQ(c.workState, WorkState::idle);
}

TEST_F(Scans, APreparedFilesScanRunsThroughTheFacadeAndShowsItsFindings) {
  OrvaneController& c = started();
  run(c.prepareScan());
  // The handler runs with the cursor on each read, so the events are added only at cursor 0.
  // Without that test the same events would be appended again on later reads.
  engine.onEvents = [this](const std::string& job, std::uint64_t cursor) {
    if (cursor != 0) return;
    // The job's findings are put in place before its events, so they are already there when the
    // completed status is seen.
    engine.findingsOf[job] = {ScriptedEngine::finding("big", 4000, {}, "/Users/u/Downloads/big.iso")};
    engine.append(job, "progress", Map{{"processed", 12}, {"total", 24}});
    engine.append(job, "status", Map{{"status", "completed"}});
  };
  run(c.startPreparedScan());
  // The error is dereferenced only when the expectation fails, which is exactly when it holds a
  // value.
  EXPECT_FALSE(c.error) << c.error->toStdString();
  EXPECT_EQ(c.workState, WorkState::complete);
  EXPECT_EQ(c.status, "Scan complete");
  ASSERT_EQ(c.findings.size(), 1);
  EXPECT_EQ(c.findings[0].id(), "big");
  EXPECT_EQ(c.destination, Destination::findings);
  EXPECT_EQ(c.scanProcessed, 12);
  EXPECT_EQ(c.engineScanJobId, c.jobId);
  EXPECT_FALSE(c.accessToken);  // the job has ended
  // The recorded call names the job and then the roots in catalogue order, so both default
  // locations were included without being chosen.
  EXPECT_EQ(engine.count("prepareScan " + c.jobId->toStdString() + " /Users/u/Downloads /Users/u/Documents"), 1u);
  EXPECT_EQ(c.activity.front().title, "Scan completed");
  EXPECT_EQ(c.scanGeneration, 1);
  EXPECT_FALSE(c.busy());
}

TEST_F(Scans, AScanStoppedAtTheDiskReserveFinishesWithASkippedAreaAndKeepsItsSentence) {
  const std::string sentence = "The scan stopped because only 60 MB is free on the disk that holds the database.";
  OrvaneController& c = started();
  run(c.prepareScan());
  // Capturing by reference is enough because the handler runs while this test, and the sentence,
  // are still in scope.
  engine.onEvents = [&](const std::string& job, std::uint64_t cursor) {
    if (cursor != 0) return;
    orvane_engine::dto::Finding root = ScriptedEngine::finding("root", 0, {}, "/Users/u/Downloads");
    // An unreadable root with no action and an unknown size stands for the area that was not
    // covered; its 0 bytes are not a measured size.
    root.tier = orvane_engine::dto::FindingTier::unreadable;
    root.action = orvane_engine::dto::FindingAction::none;
    root.bytesKnown = false;
    engine.findingsOf[job] = {ScriptedEngine::finding("big", 4000, {}, "/Users/u/Downloads/big.iso"), root};
    engine.append(job, "progress", Map{{"processed", 12}});
    engine.append(job, "complete", Map{{"message", sentence}});
    engine.append(job, "status", Map{{"status", "completed"}});
  };
  run(c.startPreparedScan());
  EXPECT_EQ(c.workState, WorkState::complete);
  // The job itself reports completed, yet the status speaks of skipped areas. It is still no
  // interruption, and the activity entry reads as a normal completion.
  EXPECT_EQ(c.status, "Finished with skipped areas");
  EXPECT_FALSE(c.scanInterrupted);
  ASSERT_TRUE(c.error);  // the banner beside the results
  EXPECT_EQ(c.error->toStdString(), sentence);
  EXPECT_EQ(c.findings.size(), 2);
  EXPECT_EQ(c.activity.front().title, "Scan completed");
}

TEST_F(Scans, OnlyLocationsThatExistButCouldNotBeReadCountAsNotScanned) {
  // A home without one of the catalogue's folders has nothing there to scan.
  catalogue.push_back(location("desktop", "/Users/u/Desktop"));
  // Probes for catalogue folders are keyed by id. Downloads stays ready, documents is missing and
  // desktop is denied, so only desktop counts and the total is 1.
  probes["documents"] = Value(Map{{"status", "missing"}, {"reason", "No such file or directory"}});
  probes["desktop"] = Value(Map{{"status", "denied"}, {"reason", "Permission denied"}});
  OrvaneController& c = started();
  run(c.prepareScan());
  engine.onEvents = [this](const std::string& job, std::uint64_t cursor) {
    if (cursor == 0) engine.append(job, "status", Map{{"status", "completed"}});
  };
  run(c.startPreparedScan());
  EXPECT_EQ(c.unavailableLocations, 1);
}

TEST_F(Scans, ADeniedPhotosPermissionFailsALibraryScan) {
  // An undecided permission makes the controller ask; the answer to that request, not this first
  // one, decides the scan.
  adapter.answer("photosPermission", Value(Map{{"permission", "notDetermined"}}));
  adapter.answer("requestPhotosPermission", Value(Map{{"permission", "denied"}}));
  OrvaneController& c = started();
  c.macPhotoSource = MacPhotoSource::library;
  run(c.scan(true));
  EXPECT_EQ(c.workState, WorkState::failed);
  EXPECT_EQ(c.error, "Allow Photos access in Settings before scanning.");
  EXPECT_TRUE(c.scanInterrupted);
  // The stored permission is the later "denied", and the photo scan is never sent to the adapter.
  EXPECT_EQ(*c.systemInfo.find("permission"), Value("denied"));
  EXPECT_EQ(adapter.count("scanPhotos"), 0u);
  EXPECT_EQ(c.activity.front().title, "Operation needs attention");
  // the descriptor was written when the scan started
  ASSERT_TRUE(c.photoResumeDescriptor);
  // A library scan's descriptor holds the job and the source but no roots, since there are no
  // folders to match on resume.
  EXPECT_EQ(ordered(*c.photoResumeDescriptor), R"({"jobId":")" + c.jobId->toStdString() + R"(","source":"library"})");
}

TEST_F(Scans, APausedFolderScanResumesOnlyWithTheSameSortedRoots) {
  orvane_engine::dto::ResumeResult resumed;
  resumed.mode = "photos";
  resumed.nativeStartRequired = true;
  resumed.eventCursor = 5;
  resumed.extras = "{}";
  resumed.checkpoint.extras = "{}";
  // The scripted answer is filed under the paused job's id, so only a real resume of that job can
  // pick it up.
  engine.resumes["paused"] = resumed;

  struct Case {
    const char* name;
    QStringList ready;
    bool resumes;
  };
  for (const Case& k : {Case{"same roots in another order", {"/pics/b", "/pics/a"}, true},
                        Case{"one root fewer", {"/pics/a"}, false}}) {
    SCOPED_TRACE(k.name);
    OrvaneController& c = started();
    // The engine script is shared by both rounds, so earlier calls are dropped to let the counts
    // below speak for one case.
    engine.calls.clear();
    c.pausedPhotoJobId = QStringLiteral("paused");
    c.pausedPhotoRoots = QStringList{"/pics/a", "/pics/b"};
    prepared(c, k.ready);
    // Started and not run to the end, because no event here finishes the job.
    start(c.scan(true, true));
    EXPECT_EQ(c.jobId == QStringLiteral("paused"), k.resumes);
    EXPECT_EQ(engine.count("resume paused"), k.resumes ? 1u : 0u);
    // Resumed or fresh, the photo scan prepares one files job, whose id is the photo job's id with
    // a suffix.
    EXPECT_EQ(engine.count("prepareScan " + c.jobId->toStdString() + "-files-"), 1u);
    // The controller keeps its roots sorted. That is why b, a matches the saved a, b in the first
    // case, while a lone a does not in the second.
    QStringList sorted = k.ready;
    sorted.sort();
    EXPECT_EQ(c.photoScanRoots, sorted);
    EXPECT_EQ(c.destination, Destination::photos);
  }
}

TEST_F(Scans, AStoredPhotoDescriptorIsKeptOnlyWhenValidAndStillPaused) {
  struct Case {
    const char* name;
    const char* text;
    bool listed;
    bool kept;
  };
  // The third text is valid but its job is no longer listed as paused. The later ones are listed,
  // yet one flaw rejects the whole descriptor, as the single relative root does beside a good one.
  const std::vector<Case> cases = {
      {"folders", R"({"jobId":"p1","source":"folders","roots":["/pics/b","/pics/a"]})", true, true},
      {"library", R"({"jobId":"p1","source":"library"})", true, true},
      {"no longer paused", R"({"jobId":"p1","source":"library"})", false, false},
      {"empty roots", R"({"jobId":"p1","source":"folders","roots":[]})", true, false},
      {"a relative root", R"({"jobId":"p1","source":"folders","roots":["/pics","pics"]})", true, false},
      {"unknown source", R"({"jobId":"p1","source":"cloud"})", true, false},
      {"no job", R"({"source":"library"})", true, false},
      {"not JSON", "{", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    stored([&](platform::ui::Preferences& p) { p.set_string("enginePhotoResumeV1", k.text); });
    engine.pausedPhotos = k.listed ? std::vector<std::string>{"p1"} : std::vector<std::string>{};
    OrvaneController& c = started();
    run(c.loadPausedPhotoScan());
    EXPECT_EQ(c.pausedPhotoJobId.has_value(), k.kept);
    // A rejected descriptor is also removed from the preferences, so it is not read again at the
    // next start.
    EXPECT_EQ(c._preferences->contains("enginePhotoResumeV1"), k.kept);
    if (k.kept && std::string(k.name) == "folders") {
      // The stored order was b, a; loading sorts it, which the comparison on resume depends on.
      EXPECT_EQ(c.pausedPhotoRoots, (QStringList{"/pics/a", "/pics/b"}));
      EXPECT_EQ(c.pausedPhotoSource(), "/pics/a, /pics/b");
    }
    if (k.kept && std::string(k.name) == "library") {
      EXPECT_EQ(c.pausedPhotoSource(), "Photos library");
    }
  }
}

TEST_F(Scans, TheFirstUnreadySavedRootStopsTheRecheck) {
  OrvaneController& c = started();
  Map saved{{"jobId", "old"}, {"roots", Value(List{Value("/a"), Value("/b"), Value("/c")})}, {"resumeAvailable", true}};
  c.resumableScans = {saved};
  c.findings.upsert(findingMap("kept", 1));
  // The roots are probed in order: /a is ready, /b is denied and /c is never asked, hence two
  // probes. The refusal names /b and leaves the findings as they were.
  probes["/b"] = Value(Map{{"status", "denied"}});
  EXPECT_TRUE(c.canResumeFilesystemScan());
  run(c.resumeFilesystemScan(QStringLiteral("old")));
  EXPECT_EQ(c.error, "Allow access to /b before resuming this scan.");
  EXPECT_EQ(native.count("probeAccess"), 2u);
  EXPECT_EQ(engine.count("resume"), 0u);
  EXPECT_FALSE(c.checkingAccess);
  EXPECT_EQ(c.findings.size(), 1);

  run(c.resumeFilesystemScan(QStringLiteral("unknown")));
  EXPECT_EQ(c.error, "Prepare a new scan; the saved folder authority is unavailable.");

  // every root ready: the engine resumes the job from its cursor
  probes.clear();
  orvane_engine::dto::ResumeResult resumed;
  resumed.mode = "filesystem";
  resumed.workerStarted = true;
  resumed.eventCursor = 40;
  resumed.extras = "{}";
  engine.resumes["old"] = resumed;
  // The engine resumes at cursor 40, so the next event must be numbered 41 to lie beyond it and be
  // read.
  engine.nextSequence = 41;
  engine.append("old", "status", Map{{"status", "completed"}});
  run(c.resumeFilesystemScan(QStringLiteral("old")));
  EXPECT_EQ(c.jobId, "old");
  EXPECT_EQ(engine.count("resume old"), 1u);
  EXPECT_EQ(engine.count("events old 40"), 1u);
  EXPECT_EQ(c.workState, WorkState::complete);
  // Unlike the refused attempt, an accepted resume clears the findings held from before.
  EXPECT_TRUE(c.findings.empty());
}

TEST_F(Scans, StopPressedTwiceSendsOneStop) {
  OrvaneController& c = started();
  run(c.prepareScan());
  // Holding the adapter's answer keeps the first stop open, so the second press arrives while it
  // is still under way.
  adapter.hold("cancel");
  auto scan = start(c.startPreparedScan());
  ASSERT_EQ(c.workState, WorkState::scanning);
  start(c.cancel());
  start(c.cancel());
  EXPECT_EQ(adapter.count("cancel"), 1u);
  EXPECT_EQ(c.status, "Stopping safely…");
  EXPECT_TRUE(c.cancellationRequested());
  adapter.reply("cancel", Value(Map{}));
  // Only time and pumping move the scan on: the first 100 ms let the engine's cancel go out, the
  // second let the scan task finish as cancelled.
  clock.advance(100ms);
  orvane_engine::testing::pump();
  EXPECT_EQ(engine.count("cancel " + c.jobId->toStdString()), 1u);
  clock.advance(100ms);
  orvane_engine::testing::pump();
  EXPECT_TRUE(scan->done);
  EXPECT_EQ(c.workState, WorkState::cancelled);
  EXPECT_EQ(c.status, "Stopped safely");
  // The request is forgotten once the job has ended, so it cannot mark a later job as already
  // stopping.
  EXPECT_FALSE(c.cancelRequestedJobId);
}

TEST_F(Scans, ACancelDuringAnAccessCheckStopsOnlyTheCheck) {
  OrvaneController& c = started();
  run(c.prepareScan());
  native.hold("probeAccess");
  auto check = start(ignore(c.checkScanAccess()));
  // An old job id is set on purpose: a cancel that looked only at the id would wrongly stop that
  // job instead of the check.
  c.jobId = QStringLiteral("earlier");
  run(c.cancel());
  EXPECT_EQ(native.count("cancel"), 1u);
  EXPECT_FALSE(c.cancelRequestedJobId);
  EXPECT_EQ(adapter.count("cancel"), 0u);
  native.reply("probeAccess", Value(Map{{"status", "ready"}}));
  orvane_engine::testing::pump();
  EXPECT_TRUE(check->done);
}

TEST_F(Scans, SwitchingThePhotoSourceDropsPhotoFindingsAndThePausedScan) {
  adapter.answer("photosPermission", Value(Map{{"permission", "limited"}}));
  OrvaneController& c = started();
  c.findings.upsert(findingMap("file", 10));
  Map photo = findingMap("group", 10);
  // The category is what makes this a photo finding; the plain file stays, both in the list and in
  // the selection.
  photo.set("category", Value("Similar photos"));
  c.findings.upsert(photo);
  c.selected.insert("group");
  c.selected.insert("file");
  c.pausedPhotoJobId = QStringLiteral("p");
  c.preparingScan = true;
  run(c.setMacPhotoSource(MacPhotoSource::library));
  EXPECT_EQ(c.findings.size(), 1);
  EXPECT_EQ(c.selected.values(), QStringList{"file"});
  EXPECT_FALSE(c.pausedPhotoJobId);
  EXPECT_FALSE(c.preparingScan);
  EXPECT_EQ(*c.systemInfo.find("permission"), Value("limited"));
  EXPECT_TRUE(c.usesPhotosLibrary());
}

TEST_F(Scans, ResumingAPausedPhotoScanPreparesItsOneFolder) {
  OrvaneController& c = started();
  // Replaced after the controller has started, which works because the handler reads the catalogue
  // on each call. The recovery location is listed but must not be included.
  catalogue = {location("selected", "/pics", "selected"), location("trash", "/Users/u/.Trash", "recovery")};
  c.pausedPhotoJobId = QStringLiteral("p");
  c.pausedPhotoRoots = QStringList{"/pics"};
  run(c.resumePhotoScan());
  EXPECT_TRUE(c.preparingScan && c.preparingPhotos);
  EXPECT_EQ(c.scanRoot, "/pics");
  EXPECT_EQ(c.includedLocations.values(), QStringList{"/pics"});
  EXPECT_FALSE(c.error);

  c.preparingScan = false;
  // This folder is not in the catalogue, so the saved scan cannot be prepared and its job id is
  // dropped. The id is therefore set again for the next step.
  c.pausedPhotoRoots = QStringList{"/gone"};
  run(c.resumePhotoScan());
  EXPECT_EQ(c.error, "The saved folder is unavailable. Choose a folder for a fresh photo scan.");
  EXPECT_FALSE(c.pausedPhotoJobId);

  c.pausedPhotoJobId = QStringLiteral("p");
  c.pausedPhotoRoots = QStringList{"/a", "/b"};
  run(c.resumePhotoScan());
  EXPECT_EQ(c.error, "Prepare a fresh photo scan for this saved multi-folder scope.");
}

}  // namespace
}  // namespace orvane::testing
