// Scan preparation: the catalogue, inclusion, access checks and their stop,
// the freeze and leaving.

#include "controller_fixture.hpp"

namespace orvane::testing {
namespace {

// Answers the native calls from two members that are read at the time of each call, so a test can
// fill in its probe answers before or after the controller is started.
class Preparation : public ControllerTest {
 protected:
  Preparation() {
    // Three ordinary locations and three protected ones; a preparation shows one set or the other.
    // "mail-data" lies inside "mail", which the test on nested areas relies on.
    catalogue = {location("downloads", "/Users/u/Downloads"), location("documents", "/Users/u/Documents"),
                 location("trash", "/Users/u/.Trash", "recovery"),
                 location("mail", "/Users/u/Library/Mail", "analysis", true),
                 location("mail-data", "/Users/u/Library/Mail/V10", "analysis", true),
                 location("safari", "/Users/u/Library/Safari", "analysis", true)};
    native.on("accessLocations", [this](const Value&) {
      List list;
      for (const Map& m : catalogue) list.emplace_back(m);
      return Value(Map{{"locations", Value(std::move(list))}});
    });
    native.on("probeAccess", [this](const Value& args) {
      const std::string id = *args.find_string("id");
      auto it = probes.find(id);
      // A location without an entry of its own counts as ready, so tests list only those that
      // differ.
      return it != probes.end() ? it->second : Value(Map{{"status", "ready"}});
    });
    native.answer("freezeAccess", Value(Map{{"token", "frozen"}}));
  }

  // Keeps the order of the set, so the comparisons below also check in which order locations were
  // added.
  static QStringList paths(const StringSet& set) { return set.values(); }
  // Gives null for an unknown id. The pointer leads into the controller's list and must not be
  // kept across a call that rebuilds it.
  const Map* record(OrvaneController& c, const char* id) {
    for (const Map& m : c.accessLocations)
      if (*m.find("id") == Value(id)) return &m;
    return nullptr;
  }

  std::vector<Map> catalogue;
  std::map<std::string, Value> probes;
};

TEST_F(Preparation, ALeftOutLocationStaysOutAfterARestart) {
  OrvaneController& first = started();
  run(first.prepareScan());
  ASSERT_EQ(first.accessLocations.size(), 3u);  // the protected areas belong to the advanced preparation
  EXPECT_EQ(*first.accessLocations[0].find("status"), Value("unchecked"));
  first.includeScanLocation(first.accessLocations[0], false);
  EXPECT_EQ(paths(first.includedLocations), (QStringList{"/Users/u/Documents", "/Users/u/.Trash"}));

  // A new controller on the same stored preferences plays the part of a restart.
  OrvaneController& second = started();
  run(second.prepareScan());
  EXPECT_EQ(paths(second.includedLocations), (QStringList{"/Users/u/Documents", "/Users/u/.Trash"}));
  // a restore-access preparation ignores the exclusions and takes only the recovery location
  run(second.prepareScan(false, false, QStringLiteral("session-1")));
  EXPECT_EQ(paths(second.includedLocations), QStringList{"/Users/u/.Trash"});

  run(second.prepareScan());
  second.includeScanLocation(second.accessLocations[0], true);
  EXPECT_FALSE(second.excludedScanPaths.contains("/Users/u/Downloads"));
  // Including the location again empties the stored list too, so the next start would not leave it
  // out.
  EXPECT_EQ(second._preferences->get_strings("excludedScanPaths"), std::vector<std::string>{});
}

// A protected area and one inside it must not both be included, or the inner one would be covered
// twice. The later choice wins.
TEST_F(Preparation, NestedProtectedAreasAreNeverBothIncluded) {
  OrvaneController& c = started();
  run(c.beginAdvancedClean());
  EXPECT_TRUE(c.advancedPreparation);
  EXPECT_EQ(c._preferences->get_bool("advancedCleanPending"), true);
  ASSERT_EQ(c.accessLocations.size(), 3u);
  // Mail/V10 is left out from the start because its parent is included.
  EXPECT_EQ(paths(c.includedLocations), (QStringList{"/Users/u/Library/Mail", "/Users/u/Library/Safari"}));

  // Adding the inner area removes its parent and puts the new one at the end: Mail, Safari becomes
  // Safari, Mail/V10. Adding the parent again reverses this.
  c.includeScanLocation(*record(c, "mail-data"), true);
  EXPECT_EQ(paths(c.includedLocations), (QStringList{"/Users/u/Library/Safari", "/Users/u/Library/Mail/V10"}));
  c.includeScanLocation(*record(c, "mail"), true);
  EXPECT_EQ(paths(c.includedLocations), (QStringList{"/Users/u/Library/Safari", "/Users/u/Library/Mail"}));

  c.leaveScanPreparation();
  // The pending mark is removed on leaving, so a later start does not find an unfinished advanced
  // preparation.
  EXPECT_FALSE(c._preferences->contains("advancedCleanPending"));
}

TEST_F(Preparation, AStopMidProbeDropsItsAnswerAndKeepsWhatWasChecked) {
  OrvaneController& c = started();
  run(c.prepareScan());
  // The first probe, for downloads, is answered and switches on the hold; the second, for
  // documents, therefore stays open.
  native.on("probeAccess", [this](const Value&) {
    native.hold("probeAccess");  // the next probe stays in flight
    return Value(Map{{"status", "ready"}});
  });
  // Starts as true, so the false seen at the end must come from the check.
  bool result = true;
  // The lambda captures nothing and takes pointers instead. Parameters are copied into the
  // coroutine, whereas captures would stay in the lambda object.
  auto check = [](OrvaneController* c, bool* result) -> Task<> { *result = co_await c->checkScanAccess(); };
  auto out = start(check(&c, &result));
  ASSERT_TRUE(native.holding("probeAccess"));
  EXPECT_TRUE(c.checkingAccess && c.busy());
  EXPECT_EQ(c.checkingLocationId, "documents");

  run(c.stopAccessCheck());
  ASSERT_EQ(native.count("cancel"), 1u);
  // The cancel names the job id that the first probe already carried, so one id covers the whole
  // check and not a single location.
  EXPECT_EQ(*native.callsOf("cancel")[0].arguments.find("jobId"), *native.callsOf("probeAccess")[0].arguments.find("jobId"));
  EXPECT_EQ(c.notice, "Access setup stopped. Checked locations are retained.");
  EXPECT_TRUE(c.checkingAccess);  // until the check itself ends

  // The late answer says ready, but the check was stopped before it came, so documents stays
  // unchecked.
  native.reply("probeAccess", Value(Map{{"status", "ready"}}));
  orvane_engine::testing::pump();
  ASSERT_TRUE(out->done);
  EXPECT_FALSE(result);
  EXPECT_FALSE(c.checkingAccess);
  EXPECT_FALSE(c.accessCheckId);
  EXPECT_EQ(*record(c, "downloads")->find("status"), Value("ready"));
  EXPECT_EQ(*record(c, "documents")->find("status"), Value("unchecked"));
  EXPECT_EQ(native.count("probeAccess"), 2u);  // the trash was never probed
  EXPECT_FALSE(c.error);
}

TEST_F(Preparation, ProbeAnswersSetStatusAndReason) {
  probes["downloads"] = Value(Map{{"reason", "The check timed out"}});
  probes["documents"] = Value(Map{{"status", "denied"}, {"reason", "Operation not permitted"}});
  OrvaneController& c = started();
  run(c.prepareScan());
  bool result = false;
  auto check = [](OrvaneController* c, bool* result) -> Task<> { *result = co_await c->checkScanAccess(); };
  run(check(&c, &result));
  EXPECT_TRUE(result);
  // An answer without a status counts as unavailable, and its reason is kept.
  EXPECT_EQ(*record(c, "downloads")->find("status"), Value("unavailable"));
  EXPECT_EQ(*record(c, "downloads")->find("reason"), Value("The check timed out"));
  EXPECT_EQ(*record(c, "documents")->find("status"), Value("denied"));
  EXPECT_EQ(*record(c, "trash")->find("status"), Value("ready"));
  EXPECT_TRUE(record(c, "trash")->find("reason")->is_null());
  EXPECT_EQ(c.unresolvedScanLocations(), 2);

  // a second check probes only what is not ready yet
  const auto probed = native.count("probeAccess");
  run(check(&c, &result));
  // Downloads and documents are probed again and the ready trash is not, which makes two more
  // calls.
  EXPECT_EQ(native.count("probeAccess"), probed + 2);
}

// The trash is ready by default, yet that alone is not enough to scan: with downloads missing and
// documents denied, the start is refused before the freeze.
TEST_F(Preparation, NothingReadyGivesTheSentenceAndNoFreeze) {
  probes["downloads"] = Value(Map{{"status", "missing"}});
  probes["documents"] = Value(Map{{"status", "denied"}});
  OrvaneController& c = started();
  run(c.prepareScan());
  run(c.startPreparedScan());
  EXPECT_EQ(c.error,
            "None of the selected locations are available. Choose another folder or review access in System Settings, "
            "then scan again.");
  EXPECT_EQ(native.count("freezeAccess"), 0u);
  EXPECT_TRUE(c.preparingScan);
  EXPECT_FALSE(c.startingPreparedScan);
  EXPECT_EQ(c.workState, WorkState::idle);

  // the advanced preparation with nothing ready does nothing at all
  run(c.beginAdvancedClean());
  run(c.startPreparedScan());
  EXPECT_EQ(native.count("freezeAccess"), 0u);
  // All three probes come from the first start. In the advanced preparation, starting does not
  // probe by itself.
  EXPECT_EQ(native.count("probeAccess"), 3u);
}

// The token is what a scan is started with. Without one the preparation stays open, so the user
// can check access again.
TEST_F(Preparation, AFreezeWithoutATokenKeepsThePreparationOpen) {
  native.answer("freezeAccess", Value(Map{{"locations", Value(List{})}}));
  OrvaneController& c = started();
  run(c.prepareScan());
  run(c.startPreparedScan());
  EXPECT_EQ(c.error, "Access setup did not return a scan plan. Check access again.");
  EXPECT_TRUE(c.preparingScan);
  ASSERT_EQ(native.count("freezeAccess"), 1u);
  EXPECT_EQ(ordered(native.callsOf("freezeAccess")[0].arguments),
            R"({"ids":["downloads","documents","trash"]})");
}

// The root from before the preparation is kept apart from previousRoot, which moves along with
// each change of scope. After choosing A and then B it holds A, yet leaving goes back to Projects.
TEST_F(Preparation, LeavingRestoresTheRootFromBeforeThePreparation) {
  OrvaneController& c = started();
  c.scanRoot = QStringLiteral("/Users/u/Projects");
  run(c.beginScanSetup());
  EXPECT_FALSE(c.scanRoot);
  EXPECT_EQ(c.previousRoot, "/Users/u/Projects");
  run(c.setScanScope(QStringLiteral("/Volumes/A")));
  run(c.setScanScope(QStringLiteral("/Volumes/B")));
  EXPECT_EQ(ordered(native.calls.back().arguments), R"({"rootPath":"/Volumes/B"})");
  EXPECT_EQ(c.previousRoot, "/Volumes/A");
  c.leaveScanPreparation();
  EXPECT_EQ(c.scanRoot, "/Users/u/Projects");
  EXPECT_FALSE(c.rootRemembered);
  EXPECT_FALSE(c.preparingScan);
}

TEST_F(Preparation, APhotoPreparationWithoutAFolderAsksForOne) {
  native.answer("chooseFolder", Value(Map{}));  // the user cancels
  OrvaneController& c = started();
  run(c.beginScanSetup(true));
  EXPECT_FALSE(c.preparingScan);
  // Without a folder the setup ends before the locations are even requested.
  EXPECT_EQ(native.count("accessLocations"), 0u);
  native.answer("chooseFolder", Value(Map{{"path", "/Users/u/Pictures"}}));
  run(c.beginScanSetup(true));
  EXPECT_TRUE(c.preparingScan && c.preparingPhotos);
  EXPECT_EQ(ordered(native.callsOf("accessLocations").back().arguments), R"({"rootPath":"/Users/u/Pictures"})");
}

TEST_F(Preparation, NavigatingAwayClosesThePreparationUnlessACheckRuns) {
  OrvaneController& c = started();
  run(c.prepareScan());
  // Set by hand to stand for a running check, during which navigating must leave the preparation
  // open.
  c.checkingAccess = true;
  c.navigate(Destination::settings);
  EXPECT_TRUE(c.preparingScan);
  c.checkingAccess = false;
  c.navigate(Destination::settings);
  EXPECT_FALSE(c.preparingScan);
  EXPECT_EQ(c.destination, Destination::settings);
}

}  // namespace
}  // namespace orvane::testing
