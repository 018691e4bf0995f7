/*
 * Drives the findings page through a real controller and shell, then checks the widgets, the
 * shell's view state and the controller afterwards. A fixture owns the controller and the window.
 * Tests put findings and scan fields into the controller directly, call refresh() to carry them
 * into the widgets, and look those up by object name. Safe clean, cleanup, reveal and scan are
 * replaced by lambdas, so what a click asked for can be counted without doing it. The later tests
 * change a large list step by step and compare the page with a window built from the end state,
 * because a page that keeps rows, orders and totals between syncs must show the same as one that
 * reads them afresh.
 */
#include "orvane_app/findings_page.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>

#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/kit.hpp"
#include "tarnwell/qt_test.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "findings_fixture.hpp"

namespace {

using namespace orvane;
using orvane::testing::finding;
using orvane::testing::Spec;
using tarnwell::qt_test::drain_events;

// Points the preferences, the home folder and the application support folder at one directory, so
// a test leaves the user's own files alone. The lambdas capture by value because they can be
// called after the arguments are gone. Two controllers given the same folder open the same
// prefs.ini, which is the situation of the restart test.
OrvaneController::Options controllerOptions(platform::channel::Endpoint endpoint, const QString& folder) {
  OrvaneController::Options options;
  options.endpoint = endpoint;
  const std::string file = (folder + QStringLiteral("/prefs.ini")).toStdString();
  options.preferences = [file] { return std::make_unique<platform::ui::Preferences>(file); };
  options.home = [folder] { return folder.toStdString(); };
  options.applicationSupport = [folder] { return folder.toStdString(); };
  return options;
}

// The real controller over channels nobody answers, and the page on top. The
// long controller calls are counted by the fixture's stand-ins.
class FindingsPageTest : public ::testing::Test {
 protected:
  // The order of these members matters: C++ builds them from top to bottom and destroys them in
  // reverse. The controller's initializer uses the messenger and the folder, and the messenger
  // uses the queue, so each must be declared before its user. The window is declared after the
  // controller it refers to and therefore goes before it.
  QTemporaryDir folder;
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  OrvaneController controller{controllerOptions(messenger.ui(), folder.path())};
  // Counts calls that got as far as the clean itself, so a click that the page turns away leaves
  // it unchanged.
  int safeCleans = 0;
  std::vector<QSet<QString>> cleanups;
  // While empty, a safe clean finishes at once. A test that needs one still running puts a
  // completer here before the click and completes it later.
  std::optional<platform::ui::Completer<>> safeCleanWait;
  QStringList revealed;
  std::unique_ptr<OrvaneShell> window;
  // Not owned here: makePage looks it up in the new window each time. After window.reset() it
  // points at nothing usable, so a test that drops the window must not go through it, child() or
  // text().
  FindingsPage* page = nullptr;

  // Animations go off before the page is built, because tests read figures and scroll offsets
  // straight after a refresh or a click and would otherwise catch values on their way. The
  // destination is set first too, so the window's first sync already shows the findings.
  void SetUp() override {
    Motion::setAnimationsDisabled(true);
    controller.tourDismissed = true;
    controller.destination = Destination::findings;
    makePage();
  }
  // The window goes while the controller is still alive. The animation switch and the language are
  // process-wide, so both are put back here; without that, a test that ended in German or Japanese
  // would make the English texts of the next one fail.
  void TearDown() override {
    window.reset();
    Motion::setAnimationsDisabled(false);
    OrvaneStrings::use(QStringLiteral("en"));
  }

  // Takes the completer by value, so the coroutine's frame holds its own copy while it waits. The
  // fixture can then refill safeCleanWait or drop the window without pulling the awaited object
  // away; completing the fixture's copy is what lets the wait end.
  static platform::ui::Task<> waitOn(platform::ui::Completer<> completer) { co_await completer; }
  static platform::ui::Task<> done() { co_return; }

  // Builds a window over the same controller and can be called again within a test. The new shell
  // is constructed before the old one is destroyed, so for a moment two of them refer to the
  // controller. The page's calls are replaced before the window is shown and synced, and they
  // capture the fixture, which must outlive the window.
  void makePage(int width = 1200, int height = 900) {
    window = std::make_unique<OrvaneShell>(controller);
    window->resize(width, height);
    page = FindingsPage::of(*window);
    FindingsCalls& calls = page->calls();
    // The count goes up before the wait, so a clean that is still pending is already counted.
    calls.cleanSafeItems = [this](OrvaneController&) {
      ++safeCleans;
      return safeCleanWait ? waitOn(*safeCleanWait) : done();
    };
    // Stores a copy of the selection as it stands at the moment of the call. The selection itself
    // is left alone, so the same items are still selected when the test opens the next
    // confirmation.
    calls.cleanup = [this](OrvaneController&) {
      cleanups.push_back(controller.selected.set());
      return done();
    };
    calls.reveal = [this](OrvaneController&, const QString& path) { revealed.push_back(path); };
    calls.scan = [](OrvaneController&) {};
    window->show();
    window->sync();
  }
  OrvaneShellState& state() { return window->state(); }
  bool firstRun() const { return page->firstRunLayout(controller); }

  // An upsert by id: adding an id that is already in the list replaces that finding and does not
  // make a second one. Spec's defaults give a recommended item of 1000 bytes with a path made from
  // its id.
  void add(const Spec& spec) { controller.findings.upsert(finding(spec)); }
  // Marks a scan as finished, which moves the page from the first-run layout to the results. The
  // generation is raised to at least 1 but never lowered: 0 becomes 1, while 3 stays 3, so a test
  // that has counted it up keeps its value. A test that wants a running scan sets workState after
  // this call.
  void scanned() {
    controller.scanGeneration = std::max<std::int64_t>(controller.scanGeneration, 1);
    controller.workState = WorkState::complete;
  }
  void refresh() { window->sync(); }

  // Finds a widget by object name at any depth, hidden ones included, and gives null when there is
  // none. A result that is not null therefore says nothing about what is on show; shown() answers
  // that.
  template <class T = QWidget>
  T* child(const QString& name) const {
    return page->findChild<T*>(name);
  }
  // A missing label gives a marker text, so a comparison fails with a readable message where a
  // null pointer would crash the run. A widget of that name that is not a QLabel counts as absent
  // too.
  QString text(const QString& name) const {
    auto* label = child<QLabel>(name);
    return label ? label->text() : QStringLiteral("<absent>");
  }
  // False both for a widget that is absent and for one that is hidden, so EXPECT_FALSE(shown(...))
  // accepts either. Where the difference matters, a test compares child() with nullptr. Visibility
  // is asked relative to the window, so an ancestor hidden inside it counts as well.
  bool shown(const QString& name) const {
    auto* widget = child(name);
    return widget && widget->isVisibleTo(window.get());
  }
  // The summary card on show, of the first-run layout or the results'.
  CleanupSummary* shownSummary() const {
    for (auto* card : page->findChildren<CleanupSummary*>("cleanup-summary"))
      if (card->isVisibleTo(window.get())) return card;
    return nullptr;
  }
};

// No scan generation has been set here, which is what keeps the page in its first-run layout. The
// tier chips are present already, each with a count of zero, and a click on one reaches the
// shell's state without a refresh.
TEST_F(FindingsPageTest, BeforeAnyScanTheFirstRunLayout) {
  EXPECT_TRUE(firstRun());
  EXPECT_TRUE(shown("findings-heading"));
  EXPECT_EQ(text("findings-heading"), "Discover the space you missed.");
  EXPECT_TRUE(shown("findings-empty"));
  EXPECT_FALSE(shown("results-hero"));
  EXPECT_FALSE(shown("category-tiles-row"));
  // Collected in the order of tierChoices(), so the comparison below checks the order of the chips
  // as well as their texts. Only "All" may start out selected.
  QStringList chips;
  for (const QString& choice : tierChoices()) {
    auto* chip = child<QPushButton>(QStringLiteral("tier-chip-") + choice);
    chips << chip->text();
    EXPECT_EQ(chip->property("selected").toBool(), choice == u"All");
  }
  EXPECT_EQ(chips, (QStringList{"All · 0", "Recommended · 0", "Review · 0", "Protected · 0", "Permission · 0",
                                "Needs attention · 0"}));
  QTest::mouseClick(child<QPushButton>("tier-chip-Protected"), Qt::LeftButton);
  EXPECT_EQ(state()._tierFilter, "Protected");
  orvane::testing::saveShot(*window, "findings_first_run_en");
}

// One finished scan with an empty list: the results layout takes over from the first-run one even
// though there is nothing to show, with a hero of 0 B, safe clean disabled, and neither tiles nor
// a coverage line.
TEST_F(FindingsPageTest, AScanThatFoundNothing) {
  scanned();
  refresh();
  EXPECT_FALSE(firstRun());
  EXPECT_TRUE(shown("results-hero"));
  EXPECT_EQ(child<AnimatedBytes>("hero-bytes")->currentText(), "0 B");
  EXPECT_EQ(text("hero-ready"), "ready for safe cleanup");
  EXPECT_EQ(text("hero-status"), "Nothing is ready for safe cleanup. Review the findings to decide what to keep.");
  EXPECT_FALSE(child<QPushButton>("safe-clean")->isEnabled());
  EXPECT_FALSE(shown("category-tiles-row"));
  EXPECT_FALSE(shown("hero-coverage"));
}

// Each case sets up one situation and names the sentence the hero must choose. Some set two
// conditions at once to fix which wins: a running scan comes before an interrupted one, and an
// interrupted one comes before locations that were unavailable.
TEST_F(FindingsPageTest, HeroStatusAndScanLabel) {
  add({.id = "a", .bytes = 5000});
  struct Case {
    std::function<void(OrvaneController&)> set;
    const char* status;
  } cases[] = {
      {[](OrvaneController& c) { c.workState = WorkState::scanning; c.scanInterrupted = true; },
       "Checking your selected locations. Findings appear as they are verified."},
      {[](OrvaneController& c) { c.scanInterrupted = true; c.unavailableLocations = 2; },
       "From the areas scanned so far. Scan again to check the remaining locations."},
      {[](OrvaneController& c) { c.completedLocations = 0; c.failedLocations = 2; c.unavailableLocations = 1; },
       "No readable scan results are available. Review scan access and the reported issues, then try again."},
      {[](OrvaneController& c) { c.scanProcessed = 10; c.unavailableLocations = 1; },
       "Some areas could not be fully checked. Review the reported issues before scanning again."},
      {[](OrvaneController& c) { c.findings.upsert(finding({.id = "a", .tier = "review", .bytes = 5000})); },
       "Nothing is ready for safe cleanup. Review the findings to decide what to keep."},
      {[](OrvaneController&) {}, "Caches and build files that rebuild when needed. More space may be available after review."},
  };
  // The fields are put back before each case, and the upsert makes "a" a recommended item again
  // after the case that turned it into one for review. scanProcessed is not put back: the fourth
  // case sets it to 10 and it stays so for the fifth and sixth, so moving the cases changes what
  // they test.
  for (const Case& c : cases) {
    controller.findings.upsert(finding({.id = "a", .bytes = 5000}));
    scanned();
    controller.scanInterrupted = false;
    controller.unavailableLocations = 0;
    controller.completedLocations.reset();
    controller.failedLocations = 0;
    c.set(controller);
    refresh();
    EXPECT_EQ(text("hero-status"), c.status);
  }
  // The last case left the scan complete, so the state is set to scanning again before the phases
  // are tried. An empty phase and the bare "Scanning" both give the plain label; another phase is
  // added after a dot.
  controller.workState = WorkState::scanning;
  // "Scanning" is the worker's phase for a location without a title: no phase to name.
  for (const auto& [phase, label] : {std::pair{"", "Scanning…"}, std::pair{"Scanning", "Scanning…"},
                                     std::pair{"Hashing duplicates", "Scanning · Hashing duplicates"}}) {
    controller.phase = QString::fromUtf8(phase);
    refresh();
    EXPECT_EQ(text("hero-scan-label"), label) << phase;
  }
}

// A scan stopped by the disk before it stored a batch leaves only the area it
// could not finish, recorded as one the engine could not inspect with the
// disk's sentence; the card must not send the user to scan access for it. The
// same area replaced by one that wants permission sends them there again.
TEST_F(FindingsPageTest, AStopForDiskSpaceBeforeAnyBatchPointsAtTheDiskNotAtScanAccess) {
  const std::string lowSpace =
      "The scan stopped before it stored anything because only 20 MB is free on the disk that holds tarnwell's "
      "database, and tarnwell keeps 34 MB free there for cleanups and for the rest of the system. A scan needs about "
      "10 KB more there for each file it checks. Nothing was found yet: free space on that disk, then scan again.";
  const char* toTheDisk =
      "The disk that holds tarnwell's database is low on space, so no scan results could be stored. Free space on "
      "that disk, then scan again.";
  const char* toScanAccess =
      "No readable scan results are available. Review scan access and the reported issues, then try again.";
  // An empty kind means that the finding gets no issueKind at all. The same low-space sentence is
  // tried in English and German, so the page has to recognise the stored English reason while it
  // shows a translated status.
  struct Case {
    std::string reason, kind, language;
    const char* status;
  } cases[] = {
      {lowSpace, "failed", "en", toTheDisk},
      {lowSpace, "failed", "de",
       "Auf dem Datenträger mit der Datenbank von tarnwell ist zu wenig Speicherplatz frei, daher konnten keine "
       "Scanergebnisse gespeichert werden. Geben Sie auf diesem Datenträger Speicherplatz frei und scannen Sie "
       "erneut."},
      {"Permission denied", "", "en", toScanAccess},
      {lowSpace, "failed", "en", toTheDisk},
  };
  // The area has the same id in each case, so the upsert replaces it and the list holds just this
  // one finding throughout. The last case returns from the permission reason to the disk's, which
  // shows that the choice follows the current finding in both directions.
  for (const Case& c : cases) {
    Map area = finding({.id = "area", .category = "Permissions", .tier = "unreadable", .bytes = 0});
    area.set("reason", c.reason);
    if (!c.kind.empty()) area.set("issueKind", c.kind);
    controller.findings.upsert(area);
    scanned();
    controller.scanProcessed = 0;
    OrvaneStrings::use(QString::fromStdString(c.language));
    refresh();
    // The label is the same for the disk and for missing permission; only the status below tells
    // them apart. The expected text goes through tr() because the language changes between the
    // cases.
    EXPECT_EQ(text("hero-scan-label"), orvane::tr(QStringLiteral("No locations could be scanned")))
        << c.reason;
    EXPECT_EQ(text("hero-status"), QString::fromUtf8(c.status)) << c.reason << " " << c.language;
  }
  // the page's kept figures and the whole list's agree
  EXPECT_TRUE(page->figures(controller).diskStop);
  // True because the last case puts the low-space area back after the permission one. If the cases
  // are reordered so that another ends the loop, this check and the one before it no longer hold.
  EXPECT_TRUE(heroFigures(controller).diskStop);
}

// The line is made of up to two sentences, one for unreadable findings and one for unavailable
// locations, each with its own singular and plural. With both counts at zero the line must not be
// shown at all.
TEST_F(FindingsPageTest, CoverageLineAndChecksInEveryLanguage) {
  add({.id = "a"});
  scanned();
  controller.scanProcessed = 10;
  // Unreadable findings are what manual review lists; locations that were not
  // ready are no findings, so their count sends the reader to scan access.
  struct Case {
    int unreadable, unavailable;
    const char* line;
  } cases[] = {
      {0, 0, ""},
      {1, 0, "1 area was not fully checked. Open manual review for details."},
      {2, 0, "2 areas were not fully checked. Open manual review for details."},
      {0, 1, "1 location was not scanned. Review scan access for details."},
      {1, 2, "1 area was not fully checked. Open manual review for details. 2 locations were not scanned. Review scan "
             "access for details."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    // Drops the "u" findings of the previous case before adding this one's, so the counts do not
    // pile up: going from two areas to none really leaves none. The finding "a" stays, and with it
    // a list that is not empty.
    controller.findings.removeIf([](const Finding& f) { return f.id().startsWith(u'u'); });
    for (int i = 0; i < k.unreadable; ++i) add({.id = "u" + std::to_string(i), .tier = "unreadable"});
    controller.unavailableLocations = k.unavailable;
    refresh();
    EXPECT_EQ(shown("hero-coverage"), k.unreadable + k.unavailable > 0);
    if (k.unreadable + k.unavailable > 0) {
      EXPECT_EQ(text("hero-coverage"), k.line);
    }
  }
  // Still the state of the last case, one unreadable area and two unavailable locations, so the
  // German text shows a singular and a plural sentence together.
  OrvaneStrings::use(QStringLiteral("de"));
  refresh();
  EXPECT_EQ(text("hero-coverage"), "1 Bereich wurde nicht vollständig geprüft. Öffnen Sie die manuelle Prüfung für Details. "
                                   "2 Orte wurden nicht gescannt. Prüfen Sie den Scanzugriff für Details.");
  // The count of checks keeps commas between its thousands in each of the three languages, German
  // among them, and 999 shows that a shorter number gets none.
  for (const char* language : {"en", "ja", "de"}) {
    OrvaneStrings::use(QString::fromLatin1(language));
    for (auto [count, shownText] : {std::pair{1234567, "1,234,567"}, {999, "999"}}) {
      controller.scanProcessed = count;
      refresh();
      EXPECT_EQ(text("scan-checked-count"), shownText) << language;
    }
  }
}

// Both limits are tried from each side. At a text scale of 1.0, 740 pixels are wide enough and 739
// are not; at a width of 900, a scale of 20/14, about 1.43, still fits and 1.5 does not. The hero
// is resized directly, so the window's own width plays no part.
TEST_F(FindingsPageTest, HeroSideBySideOnlyWhenWideAndTextSmall) {
  add({.id = "a"});
  scanned();
  refresh();
  for (auto [width, scale, side] : {std::tuple{740, 1.0, true}, {739, 1.0, false}, {900, 20.0 / 14, true}, {900, 1.5, false}}) {
    page->hero()->setTextScale(scale);
    page->hero()->resize(width, page->hero()->height());
    EXPECT_EQ(page->hero()->sideBySide(), side) << width << " " << scale;
  }
}

// Each tile sums its category: 9000 and 8000 bytes read "17.0 KB", 3000 and 2000 read "5.0 KB". A
// category whose only finding has no known size says "Unknown" instead of zero. One recommended
// item is enough for the green status, even beside one for review; a category with none of them
// gets the brown one.
TEST_F(FindingsPageTest, TilesSizeStatusAndColours) {
  Map unknown = finding({.id = "u", .category = "Mystery", .tier = "review", .bytes = 0});
  unknown.set("bytesKnown", false);
  controller.findings.upsert(unknown);
  add({.id = "s1", .category = "Safe ones", .bytes = 9000});
  add({.id = "s2", .category = "Safe ones", .bytes = 8000});
  add({.id = "m1", .category = "Mixed", .bytes = 3000});
  add({.id = "m2", .category = "Mixed", .tier = "review", .bytes = 2000});
  scanned();
  refresh();
  struct Case {
    const char* category;
    const char* size;
    const char* status;
    QRgb color;
  } cases[] = {
      {"Mystery", "Unknown", "1 item · Review", 0xFFAE7929},
      {"Safe ones", "17.0 KB", "2 items · Safe items", 0xFF17856C},
      {"Mixed", "5.0 KB", "2 items · Some safe", 0xFF17856C},
  };
  for (const Case& c : cases) {
    auto* tile = child(QStringLiteral("category-tile-") + QString::fromUtf8(c.category));
    ASSERT_NE(tile, nullptr) << c.category;
    EXPECT_EQ(tile->findChild<QLabel*>("tile-size")->text(), c.size);
    auto* status = tile->findChild<QLabel*>("tile-status");
    EXPECT_EQ(status->text(), c.status);
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor::fromRgba(c.color)) << c.category;
  }
  EXPECT_EQ(child("category-tile-Mystery")->accessibleName(), "Review Mystery, Unknown, 1 items");
}

// A tile's figures follow its findings as they come and go, while the
// categories and their order stay.
TEST_F(FindingsPageTest, TileFiguresFollowTheirFindings) {
  add({.id = "big", .category = "Big", .bytes = 90000});
  add({.id = "a", .category = "Logs", .bytes = 5000});
  scanned();
  refresh();
  // The steps build on each other and must stay in this order. Logs starts with "a" at 5000 bytes,
  // gains "b" with 2000 for 7000, then loses "a" and is left with 2000. "Big" stays larger
  // throughout, so the order of the two tiles does not change.
  struct Step {
    std::function<void()> change;
    const char* size;
    const char* status;
    QRgb color;
    const char* accessible;
  } steps[] = {
      {[] {}, "5.0 KB", "1 item · Safe items", 0xFF17856C, "Review Logs, 5.0 KB, 1 items"},
      {[&] { add({.id = "b", .category = "Logs", .tier = "review", .bytes = 2000}); }, "7.0 KB", "2 items · Some safe",
       0xFF17856C, "Review Logs, 7.0 KB, 2 items"},
      {[&] { controller.removed.insert("a"); }, "2.0 KB", "1 item · Review", 0xFFAE7929, "Review Logs, 2.0 KB, 1 items"},
  };
  for (const Step& step : steps) {
    // The last step puts "a" into the controller's removed set while the finding itself stays in
    // the list, so the figures have to respect that set and cannot simply sum the list.
    step.change();
    refresh();
    QWidget* tile = child(QStringLiteral("category-tile-Logs"));
    ASSERT_NE(tile, nullptr) << step.status;
    EXPECT_EQ(tile->findChild<QLabel*>("tile-size")->text(), step.size);
    auto* status = tile->findChild<QLabel*>("tile-status");
    EXPECT_EQ(status->text(), step.status);
    EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor::fromRgba(step.color)) << step.status;
    EXPECT_EQ(tile->accessibleName(), step.accessible);
  }
}

// Between the tiles and under them the page shows, not a grey box.
TEST_F(FindingsPageTest, TheTileRowHasNoBackgroundOfItsOwn) {
  add({.id = "a", .category = "Caches", .bytes = 9000});
  add({.id = "b", .category = "Logs", .bytes = 8000});
  scanned();
  refresh();
  drain_events();
  QWidget* first = child(QStringLiteral("category-tile-Caches"));
  QWidget* row = child(QStringLiteral("category-tiles-row"));
  ASSERT_NE(first, nullptr);
  // Compares pixels of a picture of the whole window. The page's own colour is taken 8 pixels to
  // the left of the row; the other two points lie 6 pixels past the first tile's right edge,
  // inside the gap before the next, and 8 pixels below the tile. A row that painted a background
  // would differ at one of them.
  const QImage shot = window->grab().toImage();
  const QPoint tile = first->mapTo(window.get(), QPoint());
  const QPoint outside = row->mapTo(window.get(), QPoint(-8, 0));
  const QColor page = shot.pixelColor(outside.x(), tile.y() + 20);
  const QPoint gap(tile.x() + first->width() + 6, tile.y() + 20);
  const QPoint under(tile.x() + 20, tile.y() + first->height() + 8);
  EXPECT_EQ(shot.pixelColor(gap), page);
  EXPECT_EQ(shot.pixelColor(under), page);
}

// The focused category's tile is outlined in brand blue, the others in the
// pale grey; the outline follows each change of the focus.
TEST_F(FindingsPageTest, TheFocusedTileIsOutlinedAndTheOutlineFollowsTheFocus) {
  add({.id = "a", .category = "Logs", .bytes = 5000});
  add({.id = "b", .category = "Developer", .bytes = 9000});
  add({.id = "c", .category = "Downloads", .bytes = 7000});
  scanned();
  refresh();
  // Reads the pixel on the tile's left edge at half its height, where the outline runs and the
  // corners are far away.
  const auto outline = [&](const char* category) {
    const QImage shot = child(QStringLiteral("category-tile-") + QString::fromUtf8(category))->grab().toImage();
    return shot.pixelColor(0, shot.height() / 2);
  };
  const QColor blue(0x007AFF), grey(0xE1E9F4);
  struct Step {
    std::optional<QString> focus;
    QColor logs, developer, downloads;
  } steps[] = {
      {QStringLiteral("Logs"), blue, grey, grey},
      {QStringLiteral("Developer"), grey, blue, grey},
      {std::nullopt, grey, grey, grey},
      {QStringLiteral("Downloads"), grey, grey, blue},
  };
  // The review opens with Logs already focused, and the first step focuses Logs once more, so
  // focusing the same category twice must keep its outline and not switch it off.
  page->_openManualReview(*window, steps[0].focus);
  for (const Step& step : steps) {
    page->_focus(step.focus);
    drain_events();
    const QString name = step.focus.value_or(QStringLiteral("none"));
    EXPECT_EQ(outline("Logs"), step.logs) << name.toStdString();
    EXPECT_EQ(outline("Developer"), step.developer) << name.toStdString();
    EXPECT_EQ(outline("Downloads"), step.downloads) << name.toStdString();
  }
}

// Icon colours go by a category's place in the order of size: Big comes first, Mid second, Small
// third. Removing Big's finding takes its tile away but keeps its place, so Mid and Small hold
// their colours. Excluding it gives the place up, and each of the others moves one colour forward.
TEST_F(FindingsPageTest, ExcludedDropsItsColourRemovedKeepsThem) {
  add({.id = "big", .category = "Big", .bytes = 9000, .path = "/big"});
  add({.id = "mid", .category = "Mid", .bytes = 5000});
  add({.id = "small", .category = "Small", .bytes = 1000});
  scanned();
  refresh();
  // Gives an invalid colour when there is no tile, so a category that vanished by mistake fails
  // the comparison and does not crash the test.
  const auto colorOf = [&](const char* category) {
    auto* tile = child(QStringLiteral("category-tile-") + QString::fromLatin1(category));
    return tile ? tile->findChild<QLabel*>("tile-icon")->property("tileColor").value<QColor>() : QColor();
  };
  EXPECT_EQ(colorOf("Mid"), QColor(0x17856C));
  controller.removed.insert("big");
  refresh();
  EXPECT_EQ(child("category-tile-Big"), nullptr);
  EXPECT_EQ(colorOf("Mid"), QColor(0x17856C));
  EXPECT_EQ(colorOf("Small"), QColor(0xAE7929));
  // The removal is taken back first, so that the exclusion alone decides the next colours.
  // findings[0] is "big", the first one added.
  controller.removed.clear();
  controller.exclude(controller.findings[0]);
  refresh();
  EXPECT_EQ(child("category-tile-Big"), nullptr);
  EXPECT_EQ(colorOf("Mid"), QColor(0x007AFF));
  EXPECT_EQ(colorOf("Small"), QColor(0x17856C));
}

TEST_F(FindingsPageTest, NinthCategoryTakesTheFirstColourAgainAndArrowsAppearOnOverflow) {
  // Sizes fall by 100 bytes per category, so the order by size is the order of the numbers and C8
  // is the ninth tile. It has the colour that the first place gets, which means the colours repeat
  // after eight.
  for (int i = 0; i < 14; ++i) add({.id = std::to_string(i), .category = "C" + std::to_string(i), .bytes = 9000 - i * 100});
  scanned();
  controller.reducedMotion = true;
  refresh();
  EXPECT_EQ(child("category-tile-C8")->findChild<QLabel*>("tile-icon")->property("tileColor").value<QColor>(),
            QColor(0x007AFF));
  CategoryTiles* tiles = page->tiles();
  const int s = tiles->tileSide();
  // The width that just holds 14 tiles and the 13 gaps of 12 pixels between them; with tiles of
  // 100 pixels that is 1400 + 156 = 1556. At this width there are no arrows, and one pixel less
  // brings them.
  const int exact = 14 * s + 13 * 12;
  tiles->resize(exact, tiles->height());
  EXPECT_FALSE(tiles->overflows());
  EXPECT_FALSE(child("categories-next")->isVisibleTo(window.get()));
  tiles->resize(exact - 1, tiles->height());
  EXPECT_TRUE(tiles->overflows());
  EXPECT_TRUE(child("categories-next")->isVisibleTo(window.get()));

  drain_events();
  // One click on an arrow moves by 80 percent of the row's width. The range has to be longer than
  // that step, or the first click would already stop at the end and the offset could not equal it.
  const int step = static_cast<int>(std::lround(0.8 * tiles->width()));
  const int most = tiles->scroll()->horizontalScrollBar()->maximum();
  ASSERT_GT(most, step);
  QTest::mouseClick(child<QToolButton>("categories-next"), Qt::LeftButton);
  EXPECT_EQ(tiles->offset(), step);
  // More clicks than the row needs, so the offset has to stop at its maximum; the same is done at
  // zero on the way back. One step back from the end lands at most - step, which shows that the
  // steps count from the current offset and not from fixed stops.
  for (int i = 0; i < 5; ++i) QTest::mouseClick(child<QToolButton>("categories-next"), Qt::LeftButton);
  EXPECT_EQ(tiles->offset(), most);
  QTest::mouseClick(child<QToolButton>("categories-previous"), Qt::LeftButton);
  EXPECT_EQ(tiles->offset(), most - step);
  for (int i = 0; i < 5; ++i) QTest::mouseClick(child<QToolButton>("categories-previous"), Qt::LeftButton);
  EXPECT_EQ(tiles->offset(), 0);

  // Without reduced motion the row scrolls there instead of jumping.
  Motion::setAnimationsDisabled(false);
  controller.reducedMotion = false;
  refresh();
  QTest::mouseClick(child<QToolButton>("categories-next"), Qt::LeftButton);
  // The target is set by the click itself, while the offset still lags behind it; run_until then
  // lets events pass until the two meet.
  EXPECT_EQ(tiles->targetOffset(), step);
  EXPECT_LT(tiles->offset(), step);
  EXPECT_TRUE(tarnwell::qt_test::run_until([&] { return tiles->offset() == step; }));
}

TEST_F(FindingsPageTest, TwoQuickSafeCleansRunOneAndADisposedPageTouchesNothing) {
  add({.id = "a", .bytes = 5000});
  scanned();
  refresh();
  // From here on a clean stays pending until the test completes it, which gives the second attempt
  // a running clean to collide with.
  safeCleanWait.emplace();
  auto* button = child<QPushButton>("safe-clean");
  ASSERT_TRUE(button->isEnabled());
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_FALSE(button->isEnabled());
  // Calls the page's method directly, past the button that is now disabled. The count must stay at
  // 1, so the page's own guard has to refuse the second run; a disabled button would not be
  // enough.
  platform::ui::detach(page->_safeClean(*window));
  EXPECT_EQ(safeCleans, 1);
  safeCleanWait->complete();
  drain_events();
  EXPECT_FALSE(state()._safeCleanRunning);
  EXPECT_TRUE(button->isEnabled());

  // A new completer is needed because the first one has already been completed; a clean waiting on
  // that one would not stay pending.
  safeCleanWait.emplace();
  QTest::mouseClick(child<QPushButton>("safe-clean"), Qt::LeftButton);
  EXPECT_EQ(safeCleans, 2);
  // From this line on, page and button no longer point at live objects and only the fixture's own
  // members may be used. The clean then resumes with its page gone, and the test passes if
  // draining the events does not touch it. The reset in TearDown finds the window already empty.
  window.reset();  // the page goes while the clean runs
  safeCleanWait->complete();
  drain_events();
  SUCCEED();
}

// A tile opens the review focused on its category, and a change of the scan generation closes it.
// Opened again with the button, it starts with all categories, all tiers and an empty search,
// while the chosen sort order survives.
TEST_F(FindingsPageTest, ReviewFromATileClosesAtAScanAndReopensWhole) {
  add({.id = "a", .category = "Logs", .bytes = 5000});
  add({.id = "b", .category = "Developer", .bytes = 9000});
  scanned();
  refresh();
  state()._sort = FindingSort::name;
  QTest::mouseClick(child("category-tile-Logs"), Qt::LeftButton);
  EXPECT_TRUE(window->manualReview());
  EXPECT_EQ(controller.destination, Destination::findings);
  EXPECT_EQ(child<QToolButton>("review-category-filter")->text(), "Logs");
  EXPECT_EQ(page->reviewTable()->model()->rowCount(), 1);
  QTest::keyClicks(child<QLineEdit>("review-search"), "xyz");
  // The menu is used by position. Its order is that of the tier chips: 0 All, 1 Recommended, 2
  // Review, 3 Protected, 4 Permission, 5 Needs attention.
  child<QToolButton>("review-tier-filter")->menu()->actions()[2]->trigger();
  EXPECT_EQ(state()._tierFilter, "Review");
  ++controller.scanGeneration;  // a scan starts
  refresh();
  EXPECT_FALSE(window->manualReview());
  EXPECT_FALSE(shown("manual-review"));
  QTest::mouseClick(child<QPushButton>("open-review"), Qt::LeftButton);
  EXPECT_TRUE(window->manualReview());
  EXPECT_EQ(child<QToolButton>("review-category-filter")->text(), "All categories");
  EXPECT_EQ(state()._tierFilter, "All");
  EXPECT_EQ(child<QLineEdit>("review-search")->text(), "");
  EXPECT_EQ(state()._sort, FindingSort::name);
  EXPECT_EQ(page->reviewTable()->model()->rowCount(), 2);
  QTest::mouseClick(child<QPushButton>("back-to-simple"), Qt::LeftButton);
  EXPECT_FALSE(window->manualReview());
  EXPECT_TRUE(shown("category-tiles-row"));
}

// Combines tier, category, search and sort on five findings. Of the two unreadable ones, "u" has
// no issueKind and counts under Permission, while "f" is marked as failed and counts under Needs
// attention.
TEST_F(FindingsPageTest, FiltersOfTheManualReview) {
  add({.id = "a", .category = "Logs", .tier = "review", .bytes = 5000, .title = "old logs"});
  Map derived = finding({.id = "b", .category = "Developer", .tier = "review", .bytes = 9000, .title = "derived data"});
  derived.set("subtitle", "Xcode");
  controller.findings.upsert(derived);
  add({.id = "c", .category = "Developer", .bytes = 1000, .title = "module cache"});
  Map unreadable = finding({.id = "u", .category = "Logs", .tier = "unreadable", .action = "none", .bytes = 0});
  controller.findings.upsert(unreadable);
  Map failed = finding({.id = "f", .category = "Logs", .tier = "unreadable", .action = "none", .bytes = 0});
  failed.set("issueKind", "failed");
  controller.findings.upsert(failed);
  scanned();
  refresh();
  page->_openManualReview(*window, "Logs");
  auto* tier = child<QToolButton>("review-tier-filter");
  // The tier count ignores the focused category.
  tier->menu()->actions()[2]->trigger();
  // Two findings are for review, "a" in Logs and "b" in Developer. The button counts both, while
  // the table, focused on Logs, lists only "a".
  EXPECT_EQ(tier->text(), "Review · 2");
  EXPECT_EQ(page->reviewTable()->model()->rowCount(), 1);
  tier->menu()->actions()[4]->trigger();
  EXPECT_EQ(tier->text(), "Permission · 1");
  tier->menu()->actions()[5]->trigger();
  EXPECT_EQ(tier->text(), "Needs attention · 1");
  EXPECT_EQ(page->reviewTable()->model()->findingAt(0).id(), "f");
  tier->menu()->actions()[0]->trigger();
  // A query across the title and the category, as stored.
  QTest::keyClicks(child<QLineEdit>("review-search"), "  DATA XCODE");
  // The search narrows the tier counts even though the focus does not: the one match is "b" in
  // Developer, counted here while Logs is still focused. The query has leading spaces and other
  // capitals, and it spans the title "derived data" and the subtitle "Xcode". Only the change of
  // focus below brings the row into the table.
  EXPECT_EQ(tier->text(), "All · 1");
  page->_focus("Developer");
  EXPECT_EQ(page->reviewTable()->model()->rowCount(), 1);
  child<QLineEdit>("review-search")->clear();
  EXPECT_EQ(state()._search, "");
  EXPECT_EQ(page->reviewTable()->model()->rowCount(), 2);
  child<QToolButton>("review-sort")->menu()->actions()[2]->trigger();
  EXPECT_EQ(page->reviewTable()->model()->findingAt(0).id(), "b");
  EXPECT_EQ(child<QToolButton>("review-sort")->text(), "Name");
  // A focus whose category has nothing in view keeps its name in the menu.
  controller.removed.insert("b");
  // With "b" gone as well, Developer has nothing left in view, and the table falls back to its
  // empty state. Choosing all categories then lists the three Logs findings "a", "u" and "f".
  controller.removed.insert("c");
  refresh();
  EXPECT_TRUE(page->reviewTable()->showsEmptyState());
  EXPECT_EQ(child<QToolButton>("review-category-filter")->text(), "Developer");
  child<QToolButton>("review-category-filter")->menu()->actions()[0]->trigger();
  EXPECT_EQ(state()._focusedCategory, std::nullopt);
  EXPECT_EQ(page->reviewTable()->model()->rowCount(), 3);
  EXPECT_EQ(child<QToolButton>("review-category-filter")->toolTip(), "Change All categories");
}

TEST_F(FindingsPageTest, AlwaysKeepFromTheDetailsKeepsAPathlessFindingById) {
  // The path "-" tells the fixture to leave the path out of the finding altogether. Without one
  // there is nothing to show in Finder, so that button must be absent, and the exclusion is stored
  // under the finding's id.
  add({.id = "dup-1", .category = "Duplicates", .bytes = 4000, .path = "-"});
  add({.id = "b", .category = "Logs", .bytes = 1000});
  scanned();
  refresh();
  page->_openManualReview(*window);
  ReviewTable* table = page->reviewTable();
  const QRect row = table->rowRect("dup-1");
  QTest::mouseClick(table->list()->viewport(), Qt::LeftButton, {}, row.center());
  // A click on a row opens its details as a further row of the model. Passing true asks rowOf for
  // that row and not for the finding's own; the panel is the widget the list holds at that index.
  const int detail = table->model()->rowOf("dup-1", true);
  ASSERT_GE(detail, 0);
  QWidget* panel = table->list()->indexWidget(table->model()->index(detail));
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->findChild<QPushButton*>("show-in-finder"), nullptr);
  QTest::mouseClick(panel->findChild<QPushButton*>("always-keep"), Qt::LeftButton);
  EXPECT_TRUE(controller.excluded.contains("dup-1"));
  refresh();
  EXPECT_EQ(table->model()->rowOf("dup-1"), -1);
  EXPECT_EQ(child("category-tile-Duplicates"), nullptr);
}

// Follows a selection from the bar through the confirmation to the cleanup call. The five sizes
// fall from 5000 to 4600 in steps of 100 and add up to 24000 bytes, shown as "24.0 KB"; the bar
// names the three largest categories and counts the other two as "+2 more".
TEST_F(FindingsPageTest, SelectionBarAndConfirmation) {
  for (int i = 0; i < 5; ++i) {
    add({.id = "f" + std::to_string(i), .category = "Cat" + std::to_string(i), .bytes = 5000 - i * 100});
  }
  scanned();
  refresh();
  page->_openManualReview(*window);
  drain_events();
  QWidget* bar = window->findingsSelectionBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->findChild<QLabel*>("selection-count")->text(), "0 selected · 0 B");
  EXPECT_EQ(bar->findChild<platform::ui::ElidedLabel*>("selection-categories")->text(), "");
  EXPECT_FALSE(bar->findChild<QPushButton*>("clean-selected")->isEnabled());
  controller.selectMany(controller.findings.view());
  refresh();
  EXPECT_EQ(bar->findChild<QLabel*>("selection-count")->text(), "5 selected · 24.0 KB");
  EXPECT_EQ(bar->findChild<platform::ui::ElidedLabel*>("selection-categories")->text(),
            "Cat0 5.0 KB  ·  Cat1 4.9 KB  ·  Cat2 4.8 KB  ·  +2 more");
  orvane::testing::saveShot(*bar, "selection_bar_en");

  // The shell's own confirmation holds the shared flag: nothing opens.
  state()._dialogOpen = true;
  QTest::mouseClick(bar->findChild<QPushButton*>("clean-selected"), Qt::LeftButton);
  EXPECT_EQ(page->openDialog(), nullptr);
  state()._dialogOpen = false;

  // Drops the last two findings from the selection, which leaves f0, f1 and f2.
  controller.deselectMany(std::span(controller.findings.view()).subspan(3));
  refresh();
  QTest::mouseClick(bar->findChild<QPushButton*>("clean-selected"), Qt::LeftButton);
  CleanupReviewDialog* dialog = page->openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(state()._dialogOpen);
  // Handed the selection as it stands, and its size as the controller sums it.
  EXPECT_EQ(dialog->items().size(), 3u);
  EXPECT_EQ(dialog->selectedBytes(), controller.selectedBytes());
  EXPECT_EQ(dialog->findChild<QLabel*>("review-size")->text(), bytesLabel(controller.selectedBytes()) + " selected size");
  // A second click while the dialog is open must neither replace it nor open another, hence the
  // check of the pointer and of the number of dialogs in the window.
  QTest::mouseClick(bar->findChild<QPushButton*>("clean-selected"), Qt::LeftButton);
  EXPECT_EQ(page->openDialog(), dialog);
  EXPECT_EQ(window->findChildren<CleanupReviewDialog*>().size(), 1);
  QWidget* second = orvane::testing::reviewEntry(*dialog, "f1");
  ASSERT_NE(second, nullptr);
  QTest::mouseClick(second->findChild<QPushButton*>("remove"), Qt::LeftButton);
  // Removing an entry in the dialog changes the controller's selection straight away, before
  // anything is confirmed. The cleanup afterwards sees f0 and f2 only.
  EXPECT_FALSE(controller.selected.contains("f1"));
  QTest::mouseClick(dialog->findChild<QPushButton*>("review-action"), Qt::LeftButton);
  drain_events();
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0], (QSet<QString>{"f0", "f2"}));
  EXPECT_FALSE(state()._dialogOpen);

  // Keep reviewing cleans nothing.
  platform::ui::detach(page->confirmCleanup(*window));
  ASSERT_NE(page->openDialog(), nullptr);
  QTest::keyClick(page->openDialog(), Qt::Key_Escape);
  drain_events();
  EXPECT_EQ(cleanups.size(), 1u);
  EXPECT_FALSE(state()._dialogOpen);
}

// One controller goes through three summaries, and fields set for an earlier one stay set. With
// freed space the title says so; with none it only says that the cleanup finished; once there are
// issues, the title asks for attention whatever was freed.
TEST_F(FindingsPageTest, CleanupSummaries) {
  add({.id = "kept", .title = "Kept file"});
  scanned();
  controller.cleanupRecorded = true;
  controller.freedBytes = 2500000;
  refresh();
  EXPECT_EQ(text("summary-title"), "Space is back.");
  EXPECT_EQ(child("summary-icon")->property("glyph"), "check");
  EXPECT_EQ(child<AnimatedBytes>("summary-freed")->currentText(), "2.5 MB");
  EXPECT_FALSE(shown("summary-trash"));
  EXPECT_FALSE(shown("summary-unverified"));

  controller.freedBytes = 0;
  controller.awaitingBytes = 1200000;
  controller.awaitingBytesKnown = false;
  controller.systemInfo.set("mixedVolumes", true);
  refresh();
  EXPECT_EQ(text("summary-title"), "Cleanup finished.");
  // Compared with nullptr on purpose: with nothing freed the figure has to be absent from the
  // page, not merely hidden.
  EXPECT_EQ(child("summary-freed"), nullptr);
  EXPECT_EQ(text("summary-trash-text"), "1.2 MB more is waiting in the Trash. Empty it to get that space back too.");
  EXPECT_TRUE(shown("summary-unverified"));
  EXPECT_EQ(text("summary-mixed"),
            "Free-space change is measured on the displayed volume only. Selected items also include other volumes.");

  controller.cleanedItemCount = 3;
  // "kept" is still in the list of findings, so its line starts with its title. "gone" is not, so
  // its line falls back to "Item". The two issues are also the "2 skipped" of the counts line.
  controller.issues.insert("kept", "In use");
  controller.issues.insert("gone", "Changed since the scan");
  refresh();
  EXPECT_EQ(text("summary-title"), "Cleanup needs attention");
  EXPECT_EQ(child("summary-icon")->property("glyph"), "info");
  EXPECT_EQ(text("summary-counts"), "3 items cleaned · 2 skipped or partly cleaned. Remaining items are still listed.");
  QStringList lines;
  for (auto* label : page->findChildren<QLabel*>("summary-issue")) lines << label->text();
  EXPECT_EQ(lines, (QStringList{"Kept file: In use", "Item: Changed since the scan"}));  // as reported
  QTest::mouseClick(child<QPushButton>("put-something-back"), Qt::LeftButton);
  EXPECT_EQ(controller.destination, Destination::activity);
}

// A cleanup whose items were all skipped: their lines scroll in one list past
// a dozen, and the card is built again only when what it shows changes.
TEST_F(FindingsPageTest, SummaryOfManySkippedItems) {
  add({.id = "kept", .title = "Kept file"});
  scanned();
  controller.cleanupRecorded = true;
  // Adds "kept" after the numbered ids, so there is always one line more than count. That puts the
  // two sides of the limit at 11 and 12: twelve lines are still separate labels, thirteen go into
  // the list. Numbers are padded to five digits, so 7 becomes gone-00007.
  const auto skip = [&](int count) {
    controller.issues.clear();
    for (int i = 0; i < count; ++i) controller.issues.insert(QStringLiteral("gone-%1").arg(i, 5, 10, QChar(u'0')), "In use");
    controller.issues.insert("kept", "Changed since the scan");
  };
  // the page's summary on show
  const auto summary = [&]() -> QWidget* {
    for (auto* card : page->findChildren<CleanupSummary*>("cleanup-summary"))
      if (card->isVisibleTo(window.get())) return card;
    return nullptr;
  };
  struct Case {
    int skipped;
    int labels;
    int listed;
  };
  for (const Case& want : {Case{11, 12, 0}, Case{12, 0, 13}, Case{20000, 0, 20001}}) {
    skip(want.skipped);
    refresh();
    ASSERT_NE(summary(), nullptr);
    EXPECT_EQ(summary()->findChildren<QLabel*>("summary-issue").size(), want.labels) << want.skipped;
    auto* list = summary()->findChild<QListView*>("summary-issues");
    ASSERT_EQ(list != nullptr, want.listed > 0) << want.skipped;
    if (!list) continue;
    ASSERT_EQ(list->model()->rowCount(), want.listed);
    EXPECT_EQ(list->model()->index(0, 0).data().toString(), "Item: In use");
    EXPECT_EQ(list->model()->index(want.listed - 1, 0).data().toString(), "Kept file: Changed since the scan");
    // what is on show, not a widget per item
    EXPECT_LT(summary()->findChildren<QWidget*>().size(), 60) << want.skipped;
  }
  orvane::testing::saveShot(*summary(), "cleanup_summary_many_skipped");

  // Looks the title up anew each time, so comparing pointers tells whether the card was rebuilt:
  // the same label means that it was left alone. A change of status text must leave it, and a
  // change of the freed bytes must not.
  const auto title = [&] { return summary()->findChild<QLabel*>("summary-title"); };
  QLabel* built = title();
  controller.status = "Anything else";
  refresh();
  EXPECT_EQ(title(), built) << "built again for a change it does not show";
  controller.freedBytes = 1000;
  refresh();
  EXPECT_NE(title(), built);
  EXPECT_EQ(title()->text(), "Cleanup needs attention");
  // Without issues the title falls back to what the freed 1000 bytes call for, and the list of
  // skipped items goes with its lines.
  controller.issues.clear();
  refresh();
  EXPECT_EQ(title()->text(), "Space is back.");
  EXPECT_EQ(summary()->findChild<QListView*>("summary-issues"), nullptr);
}

// Past a dozen, each skipped item's line is still read whole: a line longer
// than the card wraps to a taller row, a word longer than the card breaks
// inside, and the list is reached by Tab and scrolled by keys.
TEST_F(FindingsPageTest, SkippedLinesReadWholeAndScrollByKeys) {
  const QString reason = QStringLiteral(
      "The file changed after the scan, so it was left where it is. Scan again to review it with what it holds now, "
      "or open the history page to see what this cleanup moved to the Trash and to put any of it back where it was, "
      "which restores the file under its old name in its old folder");
  // A path followed by 120 letters without a space or a slash, so wrapping between words alone
  // could not fit it into the card.
  const QString unbroken = QStringLiteral("/home/user/Pictures/Holidays/2024-08-Lisbon/RAW/") + QString(120, u'X');
  // Wide characters: more lines than its length tells.
  std::string wide;
  for (int i = 0; i < 16; ++i) wide += "写真のバックアップ";
  for (const int width : {480, 1200}) {
    SCOPED_TRACE(width);
    // Each width gets a window of its own over the same controller. The findings are replaced by
    // id and the issues are cleared and filled again, so the second pass starts from the same 44
    // lines: three long ones, forty short ones and "kept" at the end.
    makePage(width, 900);
    add({.id = "kept", .title = wide});
    add({.id = "wide", .title = wide});
    scanned();
    controller.cleanupRecorded = true;
    controller.issues.clear();
    controller.issues.insert("first", reason);
    controller.issues.insert("unbroken", unbroken);
    controller.issues.insert("wide", "In use");
    for (int i = 0; i < 40; ++i) controller.issues.insert(QStringLiteral("gone-%1").arg(i), "In use");
    controller.issues.insert("kept", "In use");
    refresh();
    ASSERT_NE(shownSummary(), nullptr);
    auto* list = shownSummary()->findChild<QListView*>("summary-issues");
    ASSERT_NE(list, nullptr);
    orvane::testing::saveShot(*shownSummary(), QStringLiteral("cleanup_summary_long_lines_%1").arg(width));
    const QAbstractItemModel& lines = *list->model();
    ASSERT_EQ(lines.rowCount(), 44);
    EXPECT_EQ(lines.index(0, 0).data().toString(), "Item: " + reason);  // the texts and order as before
    EXPECT_EQ(lines.index(43, 0).data().toString(), QString::fromStdString(wide) + ": In use");

    // Each long row holds its text wrapped at the row's width, taller than a one-line row.
    const QFontMetrics metrics(list->font());
    // Row 3 is the first of the short "Item: In use" lines and serves as the measure of a row with
    // one line.
    const int oneLine = list->visualRect(lines.index(3, 0)).height();
    // Checks the three long rows. Each text must be wider than its row, or wrapping would prove
    // nothing; the row must be at least one line taller than a short one and hold the height that
    // breaking anywhere needs. The next row has to start right below it: QRect's bottom is the
    // last pixel inside, hence the + 1. It runs again after the resize, so it reads the current
    // geometry each time.
    const auto wrappedWhole = [&] {
      for (int row : {0, 1, 2}) {
        const QRect rect = list->visualRect(lines.index(row, 0));
        const QString text = lines.index(row, 0).data().toString();
        EXPECT_GT(metrics.horizontalAdvance(text), rect.width()) << row;
        EXPECT_GE(rect.height(), oneLine + metrics.lineSpacing()) << row;
        EXPECT_GE(rect.height(), metrics.boundingRect(rect, Qt::TextWrapAnywhere, text).height()) << row;
        EXPECT_LE(rect.right(), list->viewport()->width()) << row;
        EXPECT_EQ(list->visualRect(lines.index(row + 1, 0)).top(), rect.bottom() + 1) << row;
      }
    };
    wrappedWhole();
    // Assistive tools read each line whole.
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->child(0), nullptr);
    EXPECT_EQ(view->child(0)->text(QAccessible::Name), "Item: " + reason);

    // Tab reaches the list, and leaves it again.
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    // Presses Tab on whichever widget has the focus until the list gets it. The limit of 200 turns
    // a list that cannot be reached into a failed assertion and not an endless loop.
    for (int press = 0; press < 200 && !list->hasFocus(); ++press)
      QTest::keyClick(window->focusWidget() ? window->focusWidget() : window.get(), Qt::Key_Tab);
    ASSERT_TRUE(list->hasFocus());
    QScrollBar* bar = list->verticalScrollBar();
    EXPECT_EQ(bar->value(), 0);
    // Six presses end at row 6, so the list must already have had row 0 as its current one when
    // the focus arrived.
    for (int press = 0; press < 6; ++press) QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 6);
    QTest::keyClick(list, Qt::Key_PageDown);
    EXPECT_GT(bar->value(), 0);
    // The last row, long as it is, is brought whole into sight.
    QTest::keyClick(list, Qt::Key_End);
    (void)list->grab();
    const QRect last = list->visualRect(lines.index(43, 0));
    EXPECT_EQ(list->currentIndex().row(), 43);
    EXPECT_GE(last.top(), 0);
    EXPECT_LE(last.bottom(), list->viewport()->height());
    EXPECT_GE(last.height(), oneLine + 2 * metrics.lineSpacing());
    orvane::testing::saveShot(*shownSummary(), QStringLiteral("cleanup_summary_long_lines_end_%1").arg(width));
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_EQ(bar->value(), 0);
    QTest::keyClick(list, Qt::Key_Tab);
    EXPECT_FALSE(list->hasFocus());
    // The window made wider or narrower, in the same layout: the same rows wrap again at the card's new width.
    window->resize(width == 480 ? 800 : 900, 900);
    drain_events();
    // The same list object has to survive the resize. The rows are then shown to wrap again in
    // place, and the references that wrappedWhole holds to the list's model stay valid.
    ASSERT_EQ(shownSummary()->findChild<QListView*>("summary-issues"), list);
    (void)list->grab();
    wrappedWhole();
  }
}

// Carries a summary from one controller to the next through its JSON, as a restart would. The
// first window goes before the second controller is made, so one page at a time is on show.
TEST_F(FindingsPageTest, SummaryComesBackAfterARestartUntilAScan) {
  controller.cleanupRecorded = true;
  controller.freedBytes = 4000;
  controller.cleanedItemCount = 2;
  const std::string stored = controller._cleanupSummaryJson();
  window.reset();
  OrvaneController restarted(controllerOptions(messenger.ui(), folder.path()));
  restarted._restoreCleanupSummary(stored);
  restarted.tourDismissed = true;
  restarted.destination = Destination::findings;
  // Declared after the controller it shows, so it is destroyed before it.
  OrvaneShell host(restarted);
  host.resize(1200, 800);
  host.show();
  host.sync();
  FindingsPage* again = FindingsPage::of(host);
  const auto visible = [&] {
    for (auto* card : again->findChildren<CleanupSummary*>("cleanup-summary")) {
      if (card->isVisibleTo(&host)) return card;
    }
    // The cast gives both returns the same type; with a bare nullptr the lambda's return type
    // could not be deduced.
    return static_cast<CleanupSummary*>(nullptr);
  };
  ASSERT_NE(visible(), nullptr);
  EXPECT_EQ(visible()->headline(), "Space is back.");
  // Both fields are set by hand because no scan is started here. The card must go even though the
  // freed bytes are still recorded.
  restarted.cleanupRecorded = false;  // what a scan start does
  restarted.workState = WorkState::scanning;
  host.sync();
  EXPECT_EQ(visible(), nullptr);
}

// The page is built once, before the stored language is read; its fixed
// texts follow a later change of language.
TEST_F(FindingsPageTest, FixedTextsFollowALanguageChosenAfterTheyWereBuilt) {
  add({.id = "xcode", .category = "Developer", .bytes = 4200000000, .title = "Xcode derived data"});
  scanned();
  refresh();
  // Gathers the texts of hidden labels and buttons too, so a widget that is not on show at the
  // moment still has to follow the language.
  auto texts = [&] {
    QStringList out;
    for (const QLabel* label : window->findChildren<QLabel*>()) out << label->text();
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) out << button->text();
    return out;
  };
  ASSERT_TRUE(texts().contains(QStringLiteral("Safe clean")));
  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  for (const char* source : {"Safe clean", "Found on this Mac", "Scan again", "checks performed"}) {
    const QString translated = orvane::tr(QString::fromUtf8(source));
    // Makes sure that the Japanese text really differs from the source. Without a translation the
    // next two checks would ask for the same string to be both present and absent.
    ASSERT_NE(translated, QString::fromUtf8(source)) << source;
    EXPECT_TRUE(texts().contains(translated)) << source;
    EXPECT_FALSE(texts().contains(QString::fromUtf8(source))) << source;
  }
  EXPECT_TRUE(texts().contains(orvane::tr(QStringLiteral("SPACE YOU CAN RECLAIM")).toUpper()));
}

class FindingsPageShots : public FindingsPageTest, public ::testing::WithParamInterface<const char*> {};

// Takes the first-run, results and review pictures in one go. The language is part of each file
// name, so the runs do not overwrite each other, and the four findings cover a trash action, a
// tool action, one for review and one that is protected.
TEST_P(FindingsPageShots, BothLayouts) {
  OrvaneStrings::use(QString::fromUtf8(GetParam()));
  const QString language = QString::fromUtf8(GetParam());
  refresh();
  orvane::testing::saveShot(*window, QStringLiteral("findings_first_run_") + language);
  add({.id = "xcode", .category = "Developer", .bytes = 4200000000, .title = "Xcode derived data"});
  add({.id = "npm", .category = "App caches", .action = "tool", .bytes = 830000000, .title = "npm cache"});
  add({.id = "dmg", .category = "Downloads", .tier = "review", .bytes = 120000000, .title = "old.dmg"});
  add({.id = "p", .category = "Personal files", .tier = "protected", .action = "none", .bytes = 50000000});
  scanned();
  controller.scanProcessed = 1234567;
  controller.selected.insert("xcode");
  refresh();
  orvane::testing::saveShot(*window, QStringLiteral("findings_results_") + language);
  page->_openManualReview(*window);
  orvane::testing::saveShot(*window, QStringLiteral("findings_review_") + language);
}

INSTANTIATE_TEST_SUITE_P(Languages, FindingsPageShots, ::testing::Values("en", "ja"));


// What a window shows: every visible label and button text, and the review's
// rows with their keys, titles and ticks.
std::vector<QString> shownState(OrvaneShell& shell, FindingsPage& page) {
  // The entries follow the order of the widget tree, so two windows compare equal only if they are
  // built alike and show the same. The review's rows are read from the model, from the first to
  // the last, so rows scrolled out of sight are compared as well.
  std::vector<QString> out;
  // An unnamed label or button without text shows a person nothing; whether
  // one is visible can differ with the platform's layout passes.
  const auto add = [&](QWidget* w, const QString& text) {
    if (!w->objectName().isEmpty() || !text.isEmpty()) out.push_back(w->objectName() + u'=' + text);
  };
  for (QWidget* w : shell.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&shell)) continue;
    if (auto* label = qobject_cast<QLabel*>(w)) add(w, label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) add(w, button->text());
  }
  const ReviewModel& model = *page.reviewTable()->model();
  for (int row = 0; row < model.rowCount(); ++row) {
    const QModelIndex at = model.index(row);
    out.push_back(at.data(ReviewModel::KeyRole).toString() + u'|' + at.data(Qt::DisplayRole).toString() + u'|' +
                  QString::number(at.data(ReviewModel::SelectableRole).toBool()));
  }
  return out;
}

// A page out of sight must not go on showing rows of findings that were
// removed: its table holds views of them.
TEST_F(FindingsPageTest, AFindingsPageOutOfSightLetsGoOfRemovedFindings) {
  scanned();
  for (int n = 0; n < 60; ++n)
    add({.id = "f" + std::to_string(n), .category = "Logs", .tier = "recommended", .bytes = 100 + n,
         .path = "/Users/me/Library/Logs/l" + std::to_string(n), .title = "log " + std::to_string(n)});
  refresh();
  page->_openManualReview(*window, std::nullopt);
  refresh();
  const int shown = page->reviewTable()->model()->rowCount();
  ASSERT_GT(shown, 0);
  // Two rounds on one page. The first drops each third finding and leaves 40 of 60, the second
  // clears those 40. Each time the page is sent out of sight and synced before the findings go, so
  // the removal really reaches a hidden table.
  for (bool everything : {false, true}) {
    SCOPED_TRACE(everything ? "cleared" : "some removed");
    controller.navigate(Destination::overview);
    refresh();
    const std::uint64_t before = controller.findings.removals();
    if (everything)
      controller.findings.clear();
    else
      controller.findings.removeIf([](const Finding& f) { return f.id().mid(1).toInt() % 3 == 0; });
    // One call counts as one removal, however many findings it takes away.
    EXPECT_EQ(controller.findings.removals(), before + 1);
    refresh();
    // Checked while the overview is still on show: the hidden table has to drop its rows at the
    // sync after the removal and not wait until it is opened again.
    EXPECT_EQ(page->reviewTable()->model()->rows().size(), static_cast<std::size_t>(controller.findings.size()));
    // and it shows the same when it comes back
    controller.navigate(Destination::findings);
    refresh();
    EXPECT_EQ(page->reviewTable()->model()->rows().size(), static_cast<std::size_t>(controller.findings.size()));
  }
}

// Sends a long run of additions, replacements, removals and view changes through one page, with a
// sync after each, and expects the very state of a window that saw only the end. A step that
// updates the page's kept rows, orders or totals wrongly shows up as a difference.
TEST_F(FindingsPageTest, ABurstOfChangesEndsWhereAPageBuiltFromTheEndStateStarts) {
  static const char* const kCategories[] = {"App caches", "Logs", "Developer", "Large files", "Downloads"};
  static const char* const kTiers[] = {"recommended", "review", "protected", "recommended", "unreadable"};
  // Some with an issue, a few of those measured in full; unreadable ones
  // share their places in pairs.
  const auto spec = [](int n, std::int64_t bytes) {
    // The finding follows from its number alone, so it can be made again later. Numbers ending in
    // 4 or 9 are unreadable and take their place from n / 10: f14 and f19 both get p1. Multiples
    // of 7 are titled "Old", as in "Old 14". A multiple of 17 has failed, and 34 is also measured
    // in full.
    Map map = finding({.id = "f" + std::to_string(n), .category = kCategories[n % 5], .tier = kTiers[n % 5],
                       .bytes = bytes, .path = "/Users/me/Library/Caches/p" + std::to_string(n % 5 == 4 ? n / 10 : n),
                       .title = (n % 7 ? "item " : "Old ") + std::to_string(n)});
    if (n % 17 == 0) map.set("issueKind", "failed");
    if (n % 34 == 0) map.set("measurementComplete", true);
    return map;
  };
  scanned();
  controller.workState = WorkState::scanning;
  refresh();
  page->_openManualReview(*window, std::nullopt);
  // Runs on through the whole test, so a later batch never reuses an earlier number and adds
  // findings that are new to the list.
  int next = 0;
  const auto batch = [&](int count) {
    // The multiplication scatters the sizes, so the order by size differs from the order of
    // arrival and new rows have to be sorted in between the old ones.
    for (int k = 0; k < count; ++k, ++next) controller.findings.upsert(spec(next, 1000 + (next * 7919) % 50'000));
    refresh();
  };
  for (int b = 0; b < 4; ++b) batch(10'000);
  // Replacements in place, removals, a tick, an exclusion and a cleaned item.
  for (int n = 0; n < 40'000; n += 97) controller.findings.upsert(spec(n, 3 + n));
  refresh();
  controller.findings.removeIf([](const Finding& f) { return f.id().mid(1).toInt() % 13 == 0; });
  controller.selected.insert("f1");
  // Excludes a place and not one finding. f2 has this path by its own number, and the unreadable
  // f24 and f29 share it, so all three are affected.
  controller.excluded.insert("/Users/me/Library/Caches/p2");
  controller.removed.insert("f4");
  refresh();
  state()._tierFilter = QStringLiteral("Review");
  refresh();
  batch(20'000);
  state()._sort = FindingSort::name;
  refresh();
  state()._search = QStringLiteral("old 1");
  refresh();
  batch(20'000);
  state()._search.clear();
  state()._sort = FindingSort::safest;
  refresh();
  controller.findings.removeIf([](const Finding& f) { return f.id().mid(1).toInt() % 11 == 0; });
  refresh();
  // A larger selection for the bar, then rows replaced while every order is kept.
  for (int n = 0; n < 60'000; n += 5) controller.selected.insert(QStringLiteral("f%1").arg(n));
  refresh();
  // Gives existing rows another category, title and size at once, so they have to move in each
  // order the page keeps. For n = 3 that is f4, which becomes "Old 59997" with 89997 bytes. An id
  // removed earlier is added back by the upsert.
  for (int n = 3; n < 60'000; n += 1009) {
    Map map = spec(n + 1, 90'000 - n);
    map.set("category", "Downloads");
    map.set("title", "Old " + std::to_string(60'000 - n));
    controller.findings.upsert(std::move(map));
  }
  refresh();
  batch(20'000);
  state()._tierFilter = QStringLiteral("All");
  state()._sort = FindingSort::size;
  state()._focusedCategory = QStringLiteral("Logs");
  controller.workState = WorkState::complete;
  refresh();
  // About a fifth of the numbers fall into Logs, so the table should be long. This guards against
  // comparing two nearly empty windows, which would agree without showing much.
  ASSERT_GT(page->reviewTable()->model()->rowCount(), 10'000);

  // A second window on the same controller, with the view's state copied before it is shown, the
  // review's generation included so that it opens the review too. The search needs no copy because
  // it was cleared above.
  OrvaneShell fresh(controller);
  fresh.resize(window->size());
  fresh.state()._manualReviewGeneration = state()._manualReviewGeneration;
  fresh.state()._tierFilter = state()._tierFilter;
  fresh.state()._sort = state()._sort;
  fresh.state()._focusedCategory = state()._focusedCategory;
  fresh.show();
  FindingsPage& freshPage = *FindingsPage::of(fresh);
  // Both laid out as on screen (the tiles' arrows follow their widths).
  const auto settle = [&] {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    refresh();
    fresh.sync();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  };
  settle();
  EXPECT_EQ(shownState(*window, *page), shownState(fresh, freshPage));
  for (FindingsPage* p : {page, &freshPage}) {
    // Sets the page's own running totals against those counted from the whole list, for the page
    // that lived through the burst and for the new one.
    const HeroFigures kept = p->figures(controller), whole = heroFigures(controller);
    EXPECT_EQ(kept.reclaimable, whole.reclaimable);
    EXPECT_EQ(kept.found, whole.found);
    EXPECT_EQ(kept.needsReview, whole.needsReview);
    EXPECT_EQ(kept.coverageIssues, whole.coverageIssues);
    EXPECT_EQ(kept.completionLabel, whole.completionLabel);
    EXPECT_EQ(kept.diskStop, whole.diskStop);
    EXPECT_EQ(p->foundBytes(controller), controller.foundBytes());
  }
  const SelectionFigures bar = page->selectionFigures(controller), whole = selectionFigures(controller);
  EXPECT_EQ(bar.count, whole.count);
  EXPECT_EQ(bar.bytes, whole.bytes);
  EXPECT_EQ(bar.groups, whole.groups);
  // The orders kept through the burst against orders built at once.
  for (FindingSort sort : {FindingSort::name, FindingSort::safest}) {
    // The end state is sorted by size, so the other two orders have not been compared yet. Both
    // windows are switched together and lose the focus, which brings the rows of all categories
    // in.
    state()._sort = fresh.state()._sort = sort;
    state()._focusedCategory = fresh.state()._focusedCategory = std::nullopt;
    settle();
    EXPECT_EQ(shownState(*window, *page), shownState(fresh, freshPage));
  }
  // The overview after the same burst.
  controller.navigate(Destination::overview);
  settle();
  EXPECT_EQ(shownState(*window, *page), shownState(fresh, freshPage));

  // Searches and filters after the burst and after further changes, each
  // against a window built for that view: the kept search texts and row
  // keys against rows read at once.
  struct View {
    const char* search;
    const char* tier;
    std::optional<QString> focus;
    FindingSort sort;
  } views[] = {
      {"old 1", "All", std::nullopt, FindingSort::size},
      {"  ITEM 2", "Needs attention", std::nullopt, FindingSort::name},
      {"p1", "Review", QStringLiteral("Logs"), FindingSort::safest},
      {"3  app", "All", std::nullopt, FindingSort::size},  // across two fields of one row
      {"0item", "All", std::nullopt, FindingSort::size},   // only across two rows: none
      {"old", "Protected", QStringLiteral("Downloads"), FindingSort::name},
      {"p2", "Permission", std::nullopt, FindingSort::size},  // the excluded place
      {"", "Recommended", QStringLiteral("No such category"), FindingSort::size},
  };
  // Applies a view to the long-lived window, builds a new one with the same state and compares
  // what they show. It returns the number of rows, so a caller can also make sure that a search
  // found something.
  const auto matchesAFreshWindow = [&](const View& v) {
    OrvaneShellState& kept = state();
    kept._search = QString::fromUtf8(v.search);
    kept._tierFilter = QString::fromUtf8(v.tier);
    kept._focusedCategory = v.focus;
    kept._sort = v.sort;
    refresh();
    OrvaneShell built(controller);
    built.resize(window->size());
    built.state()._manualReviewGeneration = kept._manualReviewGeneration;
    built.state()._search = kept._search;
    built.state()._tierFilter = kept._tierFilter;
    built.state()._focusedCategory = kept._focusedCategory;
    built.state()._sort = kept._sort;
    built.show();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    refresh();
    built.sync();
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(shownState(*window, *page), shownState(built, *FindingsPage::of(built))) << v.search << " / " << v.tier;
    return page->reviewTable()->model()->rowCount();
  };
  controller.navigate(Destination::findings);
  for (const View& v : views) matchesAFreshWindow(v);
  // Rows replaced, removed and added while a search is shown, the
  // replacements enough to leave most of the old search text dead.
  state()._search = QStringLiteral("old 1");
  refresh();
  // Replaces each second row per round, so the even numbers change twice and the odd ones once.
  // The title takes in the round: f8 is "Old 8" after the first and "Old 10" after the last, so a
  // leftover of its earlier text could show up as a wrong match.
  for (int round = 0; round < 3; ++round) {
    for (int n = round; n < 130'000; n += 2) {
      // Only ids still in the list are replaced. Without this check the upsert would bring back
      // removed findings and add numbers that no batch has reached yet.
      if (controller.findings.indexOf(QStringLiteral("f%1").arg(n))) {
        Map map = spec(n, 5 + n % 977);
        map.set("title", (n % 3 ? "Old " : "new ") + std::to_string(n + round));
        controller.findings.upsert(std::move(map));
      }
    }
    refresh();
  }
  controller.findings.removeIf([](const Finding& f) { return f.id().mid(1).toInt() % 7 == 3; });
  refresh();
  batch(5'000);
  // The same views once more, now that rows were replaced, removed and added while a search was on
  // show.
  for (const View& v : views) matchesAFreshWindow(v);
  // Makes sure that the search still matches plenty of rows after these changes, since two empty
  // tables would agree as well.
  EXPECT_GT(matchesAFreshWindow({"old 1", "All", std::nullopt, FindingSort::size}), 1'000);
}

}  // namespace
