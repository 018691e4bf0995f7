// The activity panel, the overview, the tour and the settings page on the
// real window, with the keyboard and the screenshots.

#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QRawFont>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <set>

#include "orvane_app/activity_panel.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/language_controls.hpp"
#include "orvane_app/onboarding.hpp"
#include "orvane_app/pages.hpp"
#include "orvane_app/theme.hpp"
#include "layout/screen_checks.hpp"
#include "window_fixture.hpp"

using namespace orvane;
using orvane::testing::VirtualTime;
using orvane::testing::Window;
using tarnwell::qt_test::drain_events;

namespace {

// Builds one entry for resumableScans. Both the panel's resume button and the overview's list of
// paused scans are tested with these three keys.
Map resumable(const char* id, bool available, std::vector<const char*> roots) {
  Map m;
  m["jobId"] = id;
  m["resumeAvailable"] = available;
  platform::channel::List list;
  for (const char* r : roots) list.emplace_back(r);
  m["roots"] = Value(std::move(list));
  return m;
}

ActivityPanel& panel(Window& w) { return *w.shell().activityPanel(); }
// The cast is unchecked: the shell must keep an OverviewPage under this destination, and likewise
// a SettingsPage under settings below.
OverviewPage& overview(Window& w) { return *static_cast<OverviewPage*>(w.shell().page(Destination::overview)); }
SettingsPage& settings(Window& w) { return *static_cast<SettingsPage*>(w.shell().page(Destination::settings)); }

}  // namespace

// ---- activity panel ----------------------------------------------------------------

TEST(ActivityPanel, CountsAndDurations) {
  // Commas group the digits in threes and the minus sign stays outside the groups: -1234 becomes
  // "-1,234", and 100000 gets no comma in front of its first group.
  for (auto [n, text] : {std::pair<std::int64_t, const char*>{0, "0"}, {999, "999"}, {1000, "1,000"},
                         {1234567, "1,234,567"}, {-1234, "-1,234"}, {100000, "100,000"}})
    EXPECT_EQ(formatCount(n), QString::fromLatin1(text)) << n;
  // Minutes do not roll over into hours: 3661 s is 61 * 60 + 1, so "61m 01s". Seconds are padded
  // to two digits once minutes are shown, but not before.
  for (auto [s, text] : {std::pair<std::int64_t, const char*>{0, "0s"}, {59, "59s"}, {60, "1m 00s"}, {125, "2m 05s"},
                         {3600, "60m 00s"}, {3661, "61m 01s"}})
    EXPECT_EQ(formatElapsed(s), QString::fromLatin1(text)) << s;
}

// One window goes through all the cases, so each case sets all four work fields again and nothing
// is left over from the case before.
TEST(ActivityPanel, TheBarAndTheDetailLineFollowTheWork) {
  Window w;
  w.show();
  w.c().navigate(Destination::settings);
  struct Case {
    const char* name;
    WorkState state;
    double progress;
    std::int64_t processed;
    std::int64_t total;
    bool indeterminate;
    const char* line;
  };
  // A scan keeps the bar indeterminate even at progress 0.5, while a cleanup becomes determinate
  // once its progress is above 0. With a total the line gives both figures (10 of 40 is 25%), and
  // 0.125 is 12.5%, shown rounded up as 13%.
  const Case cases[] = {
      {"scan with progress", WorkState::scanning, 0.5, 0, 0, true, "Working locally · no files removed during analysis"},
      {"scan counting", WorkState::scanning, 0.0, 12345, 0, true, "12,345 checks performed · results appear as they are found"},
      {"cleanup at 0", WorkState::cleaning, 0.0, 0, 0, true, "Working locally · no files removed during analysis"},
      {"cleanup half", WorkState::cleaning, 0.5, 0, 0, false, "50% · your original stays untouched"},
      {"counted", WorkState::cleaning, 0.25, 10, 40, false, "10 of 40 · 25%"},
      {"compression", WorkState::compressing, 0.125, 0, 0, false, "13% · your original stays untouched"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    w.c().workState = k.state;
    w.c().progress = k.progress;
    w.c().processed = k.processed;
    w.c().total = k.total;
    w.notify();
    ASSERT_TRUE(panel(w).isVisible());
    EXPECT_EQ(panel(w).indicator(), QStringLiteral("spinner"));
    EXPECT_EQ(panel(w).bar()->indeterminate(), k.indeterminate);
    // The target is dereferenced, so it is read only for a determinate bar. It is where the bar is
    // heading, which makes the check independent of how far an animation has run.
    if (!k.indeterminate) EXPECT_DOUBLE_EQ(*panel(w).bar()->target(), k.progress);
    EXPECT_EQ(panel(w).detailLine(), QString::fromUtf8(k.line));
    EXPECT_TRUE(panel(w).stopButton()->isVisible());
  }
  // The step line only with phases.
  EXPECT_EQ(panel(w).stepLine(), QString());
  // With a phase count set, the line joins position, phase name and elapsed time; 65 s reads as 1m
  // 05s.
  w.c().phaseCount = 6;
  w.c().phaseIndex = 2;
  w.c().phase = QStringLiteral("Downloads");
  w.c().elapsedSeconds = 65;
  w.notify();
  EXPECT_EQ(panel(w).stepLine(), QStringLiteral("Step 2 of 6 · Downloads · 1m 05s"));
}

// The step line is composed in English and translated whole: the phase and
// the elapsed time go into the sentence as they are.
TEST(ActivityPanel, JapaneseStatusAndDurations) {
  Window w;
  w.show();
  // The durations below keep their "m" and "s" in Japanese too, so formatElapsed gives the same
  // text as in English.
  OrvaneStrings::use(QStringLiteral("ja"));
  for (auto [s, text] : {std::pair<std::int64_t, const char*>{5, "5s"}, {59, "59s"}, {60, "1m 00s"}, {83, "1m 23s"}})
    EXPECT_EQ(formatElapsed(s), QString::fromUtf8(text)) << s;
  w.c().navigate(Destination::settings);
  w.c().workState = WorkState::cleaning;
  w.c().status = QStringLiteral("Cleaning up");
  w.c().phaseCount = 3;
  w.c().phaseIndex = 1;
  // Status and phase hold the same words on purpose of contrast: as the title they are translated,
  // but inside the step line the phase stays in English.
  w.c().phase = QStringLiteral("Cleaning up");
  w.c().elapsedSeconds = 83;
  w.notify();
  EXPECT_EQ(panel(w).title(), QStringLiteral("クリーンアップ中"));
  EXPECT_EQ(panel(w).stepLine(), QStringLiteral("ステップ 1/3 · Cleaning up · 1m 23s"));
}

TEST(ActivityPanel, ResumeOnlyForTheEndedJobTheEngineKeptResumable) {
  Window w;
  w.show();
  w.c().navigate(Destination::settings);
  w.c().workState = WorkState::cancelled;
  w.c().status = QStringLiteral("Scan stopped");
  w.c().jobId = QStringLiteral("job-1");
  // The button needs an entry whose jobId equals the controller's current job and whose
  // resumeAvailable is true. The steps below break one of these conditions at a time.
  w.c().resumableScans = {resumable("job-1", true, {"/home/u/Downloads"})};
  w.notify();
  EXPECT_EQ(panel(w).indicator(), QStringLiteral("check"));
  EXPECT_EQ(panel(w).title(), QStringLiteral("Scan stopped"));
  EXPECT_TRUE(panel(w).resumeButton()->isVisible());
  EXPECT_FALSE(panel(w).stopButton()->isVisible());

  // A cancelled cleanup: its job is not among the resumable scans.
  w.c().jobId = QStringLiteral("cleanup-7");
  w.notify();
  EXPECT_FALSE(panel(w).resumeButton()->isVisible());
  // Listed, but not resumable.
  w.c().jobId = QStringLiteral("job-1");
  // The id matches again here, so the false flag alone must hide the button.
  w.c().resumableScans = {resumable("job-1", false, {"/x"})};
  w.notify();
  EXPECT_FALSE(panel(w).resumeButton()->isVisible());
  // A failed job changes the indicator from the check mark of a cancelled one to the info sign.
  w.c().workState = WorkState::failed;
  w.notify();
  EXPECT_EQ(panel(w).indicator(), QStringLiteral("info"));
}

// ---- overview ----------------------------------------------------------------------

namespace {
// Replaces the whole systemInfo map, so further keys must be added after this call. It also marks
// start-up as ended and dismisses the tour; a test that wants the tour has to set tourDismissed
// back afterwards. Without `known` the bytesKnown key is left out, which is a different case from
// false.
void setStorage(Window& w, std::int64_t total, std::int64_t free, std::optional<bool> known = std::nullopt) {
  Map info;
  info["totalBytes"] = total;
  info["freeBytes"] = free;
  if (known) info["bytesKnown"] = *known;
  w.c().systemInfo = info;
  w.c().initialized = true;
  w.c().tourDismissed = true;
  w.notify();
}
}  // namespace

TEST(Overview, TheStorageCardReadsTheMeasuredVolume) {
  Window w;
  Motion::setAnimationsDisabled(true);
  w.show();
  // A total of 0 means not measured: the ring shows a dash at value 0 instead of a percentage, and
  // the line of used space stays empty.
  setStorage(w, 0, 0);
  StorageHero& hero = *overview(w).storage();
  EXPECT_EQ(hero.ringLabel(), QStringLiteral("—"));
  EXPECT_DOUBLE_EQ(hero.ringValue(), 0.0);
  EXPECT_EQ(hero.headline(), QStringLiteral("Storage unavailable"));
  EXPECT_EQ(hero.underline(), QStringLiteral("Available space has not been measured."));
  EXPECT_EQ(hero.usedLine(), QString());

  w.c().reducedMotion = true;  // the counter shows its end at once
  // Used space is total minus free: 500 - 123.4 = 376.6 GB, which is 75.32% of the total and shown
  // as 75%.
  setStorage(w, 500'000'000'000, 123'400'000'000);
  EXPECT_EQ(hero.ringLabel(), QStringLiteral("75%"));
  EXPECT_EQ(hero.headline(), QStringLiteral("123.4 GB"));
  EXPECT_EQ(hero.usedLine(), bytesLabel(376'600'000'000) + QStringLiteral(" used of ") + bytesLabel(500'000'000'000));
  EXPECT_EQ(hero.underline(), QStringLiteral("available for your next great thing"));

  // An explicit false wins over sizes that look usable. The call before, with no such key, shows
  // that a missing one counts as known.
  setStorage(w, 500'000'000'000, 123'400'000'000, false);
  EXPECT_EQ(hero.headline(), QStringLiteral("Storage unavailable"));
  setStorage(w, 500'000'000'000, 123'400'000'000, true);
  EXPECT_EQ(hero.headline(), QStringLiteral("123.4 GB"));

  // Before start-up has ended: checking, and no scan buttons yet.
  w.c().initialized = false;
  // The empty map would otherwise read as unavailable storage; because initialized is false, the
  // headline says that the check is still running.
  w.c().systemInfo = {};
  w.notify();
  EXPECT_EQ(hero.headline(), QStringLiteral("Checking storage…"));
  EXPECT_FALSE(hero.scanButton()->isVisible());
}

TEST(Overview, PausedScansListTheFirstThree) {
  Window w;
  w.show();
  setStorage(w, 1000, 500);
  // Entry 1 is the one that cannot be resumed. It still takes one of the three places shown, so
  // the two resume buttons belong to entries 0 and 2, and entries 3 and 4 do not move up.
  for (int i = 0; i < 5; ++i) {
    const std::string id = "job-" + std::to_string(i);
    // Named strings keep the pointers from c_str() valid for the whole call to resumable().
    const std::string root = "/home/u/folder-" + std::to_string(i);
    w.c().resumableScans.push_back(resumable(id.c_str(), i != 1, {root.c_str()}));
  }
  w.notify();
  ASSERT_TRUE(overview(w).pausedScans()->isVisible());
  EXPECT_EQ(overview(w).pausedEntries(),
            (QStringList{QStringLiteral("/home/u/folder-0"), QStringLiteral("/home/u/folder-1"),
                         QStringLiteral("/home/u/folder-2")}));
  const auto resumes = overview(w).pausedScans()->findChildren<QPushButton*>(QStringLiteral("resume-paused-scan"));
  EXPECT_EQ(resumes.size(), 2);  // the second is not resumable
}

TEST(Overview, SixPhasesShowTheStepChips) {
  Window w;
  w.show();
  setStorage(w, 1000, 500);
  w.c().workState = WorkState::scanning;
  w.c().phaseCount = 6;
  // The index counts from 1: phase 3 is chips()[2], the chips before it are done and those after
  // it are pending.
  w.c().phaseIndex = 3;
  w.c().phase = QStringLiteral("Downloads");
  w.notify();
  ScanCard& card = *overview(w).scanCard();
  ASSERT_TRUE(card.isVisible());
  EXPECT_EQ(card.line(), QStringLiteral("Step 3 of 6 · Downloads"));
  ASSERT_TRUE(card.chipsShown());
  using S = StepChip::State;
  const std::vector<S> expected = {S::done, S::done, S::current, S::pending, S::pending, S::pending};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(card.chips()[i]->state(), expected[i]) << i;
  EXPECT_EQ(card.chips()[2]->label(), QStringLiteral("Downloads"));
  // In another language the line is translated whole, its phase and the
  // elapsed figure as they are.
  OrvaneStrings::use(QStringLiteral("ja"));
  // Unlike the activity panel, the card keeps the elapsed time in a text of its own, so 83 s
  // appears as 1m 23s outside the step line.
  w.c().elapsedSeconds = 83;
  w.notify();
  EXPECT_EQ(card.line(), QStringLiteral("ステップ 3/6 · Downloads"));
  EXPECT_EQ(card.elapsedText(), QStringLiteral("1m 23s"));
  // The language belongs to OrvaneStrings and not to this window, so it is put back here.
  OrvaneStrings::use(QStringLiteral("en"));
  // The phase index of 3 would still fit into five phases; the chips go away because the count is
  // no longer six.
  w.c().phaseCount = 5;
  w.notify();
  EXPECT_FALSE(card.chipsShown());
}

// The chip's frame runs to the new state's colours in 250 ms; a change
// while it runs starts from the colours drawn, and reduced motion jumps.
TEST(Overview, StepChipsChangeStateOver250Ms) {
  using S = StepChip::State;
  // The animation is read at chosen moments by moving time.now in milliseconds, so no real waiting
  // is involved.
  VirtualTime time;
  Motion::setAnimationsDisabled(false);
  // The light border is expected for pending and for done alike; blue marks the current step.
  const QColor light(0xFFE3E9F2), blue(theme::kBrandBlue);
  StepChip chip;
  chip.set(QStringLiteral("Downloads"), S::pending);
  chip.show();
  EXPECT_EQ(chip.shownBorder(), light);  // the first state at once
  // No time has passed since the change, so the chip must still be drawn in its old colours, with
  // a fully transparent background.
  chip.set(QStringLiteral("Downloads"), S::current);
  EXPECT_EQ(chip.shownBorder(), light);
  EXPECT_EQ(chip.shownBackground().alpha(), 0);
  time.now += 125;
  // Halfway through the 250 ms the colours only have to lie strictly between start and end. The
  // exact values are left open, so the test does not fix the easing curve.
  const QColor half = chip.shownBorder();
  EXPECT_LT(half.red(), light.red());
  EXPECT_GT(half.red(), blue.red());
  EXPECT_GT(chip.shownBackground().alpha(), 0);
  EXPECT_LT(chip.shownBackground().alpha(), 255);
  time.now += 125;
  EXPECT_EQ(chip.shownBorder(), blue);
  EXPECT_EQ(chip.shownBackground(), QColor(Qt::white));

  chip.set(QStringLiteral("Downloads"), S::pending);
  time.now += 100;
  // Taken 100 ms into the way back, so this is a mixed colour. Setting the next state at the same
  // moment must leave it unchanged, which shows that the new run starts from the drawn colour and
  // does not jump to an end colour.
  const QColor between = chip.shownBorder();
  chip.set(QStringLiteral("Downloads"), S::done);
  EXPECT_EQ(chip.shownBorder(), between);
  // The second run has its full 250 ms from the moment of the change, whatever was left of the
  // interrupted one.
  time.now += 250;
  EXPECT_EQ(chip.shownBorder(), light);

  Motion::setAnimationsDisabled(true);
  // Time does not move here, so the end colours can only come from the jump.
  chip.set(QStringLiteral("Downloads"), S::current);
  EXPECT_EQ(chip.shownBorder(), blue);
  EXPECT_EQ(chip.shownBackground(), QColor(Qt::white));
  Motion::setAnimationsDisabled(false);
}

TEST(Overview, TheSummaryCardShowsForBytesOnlyAwaitingTheTrash) {
  Window w;
  w.show();
  setStorage(w, 1000, 500);
  // As after a cleanup: the card itself is shown only for a recorded one.
  w.c().cleanupRecorded = true;
  w.c().workState = WorkState::complete;
  w.notify();
  EXPECT_FALSE(overview(w).cleanupSummary()->isVisible());
  // Nothing is recorded as freed in this test; the waiting bytes alone are enough to bring the
  // card up.
  w.c().awaitingBytes = 4'000'000;
  w.notify();
  EXPECT_TRUE(overview(w).cleanupSummary()->isVisible());
  w.c().awaitingBytes = 0;
  // An unknown amount is not the same as none: with the figure at 0 the card stays visible because
  // the amount is marked as not known.
  w.c().awaitingBytesKnown = false;
  w.notify();
  EXPECT_TRUE(overview(w).cleanupSummary()->isVisible());
}

// ---- tour --------------------------------------------------------------------------

TEST(Tour, StepsButtonsAndTheFinish) {
  int skipped = 0, finished = 0;
  std::vector<int> steps;
  // The callbacks are given in the order skip, finish and step change.
  DesktopOnboarding tour({[&] { ++skipped; }, [&] { ++finished; }, [&](int n) { steps.push_back(n); }});
  tour.show();
  EXPECT_FALSE(tour.backButton()->isVisible());
  EXPECT_EQ(tour.accessibleName(), QStringLiteral("Getting started"));
  QTest::mouseClick(tour.nextButton(), Qt::LeftButton);
  // Setting the step from outside does not call the step callback, so 3 does not appear in
  // `steps`. The first click reported 1, Next on this last step reports the finish instead, and
  // Back from 3 reports 2.
  tour.setStep(3);
  EXPECT_TRUE(tour.backButton()->isVisible());
  EXPECT_EQ(tour.nextButton()->accessibleName(), QStringLiteral("Choose scan locations"));
  QTest::mouseClick(tour.nextButton(), Qt::LeftButton);
  QTest::mouseClick(tour.backButton(), Qt::LeftButton);
  QTest::mouseClick(tour.skipButton(), Qt::LeftButton);
  EXPECT_EQ(steps, (std::vector<int>{1, 2}));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(skipped, 1);
}

TEST(Tour, TheBarAndTheDotsRunEvenWithReducedMotion) {
  VirtualTime time;
  // Animations are switched off here, and yet the values below are caught halfway: the tour's bar
  // and dots do not follow this setting.
  Motion::setAnimationsDisabled(true);
  DesktopOnboarding tour({});
  tour.setStep(1);
  // Long enough for the move to step 1 to end, so the next change starts from rest. The bar then
  // stands at (1 + 1) / 4 = 0.5.
  time.now += 1000;
  ASSERT_DOUBLE_EQ(tour.bar()->shown(), 0.5);
  tour.setStep(2);
  // The bar takes 280 ms from 0.5 to 0.75, so 140 ms is its midpoint, 0.625. The dots take 220 ms:
  // the new one has grown from 8 to about 16.9 and the old one has shrunk from 22 to about 13.1.
  time.now += 140;
  EXPECT_NEAR(tour.bar()->shown(), 0.625, 1e-9);
  EXPECT_NEAR(tour.dots()->dotWidth(2), 8 + 14 * 140.0 / 220, 1e-9);
  EXPECT_NEAR(tour.dots()->dotWidth(1), 22 - 14 * 140.0 / 220, 1e-9);
  EXPECT_NEAR(tour.dots()->dotStrength(2), 0.2 + 0.8 * 140.0 / 220, 1e-9);
  // At 220 ms the dots have arrived while the bar still has 60 ms to go.
  time.now += 80;
  EXPECT_DOUBLE_EQ(tour.dots()->dotWidth(2), 22);
  EXPECT_DOUBLE_EQ(tour.dots()->dotStrength(2), 1.0);
  EXPECT_LT(tour.bar()->shown(), 0.75);
  time.now += 60;
  EXPECT_DOUBLE_EQ(tour.bar()->shown(), 0.75);
  Motion::setAnimationsDisabled(false);
}

TEST(Tour, ChooseScanLocationsFinishesTheTourAndOpensThePreparation) {
  Window w;
  w.show();
  // The tour is brought up with start-up ended, the preferences loaded and the tour not yet
  // dismissed.
  w.c().initialized = true;
  w.c().preferencesLoaded = true;
  w.c().tourDismissed = false;
  w.notify();
  ASSERT_TRUE(w.shell().tourBox()->isVisible());
  DesktopOnboarding& tour = *w.shell().tour();
  // Three clicks lead from step 0 to step 3. Events are drained after each one so that the shell
  // has handled a step before the next click.
  for (int i = 0; i < 3; ++i) {
    QTest::mouseClick(tour.nextButton(), Qt::LeftButton);
    drain_events();
  }
  EXPECT_EQ(tour.step(), 3);
  EXPECT_EQ(w.c().destination, Destination::activity);
  // On the last step the same button finishes the tour and starts preparing a scan. That state may
  // come only after some turns of the event loop, so it is awaited before the checks.
  QTest::mouseClick(tour.nextButton(), Qt::LeftButton);
  tarnwell::qt_test::run_until([&] { return w.c().preparingScan; });
  drain_events();
  EXPECT_FALSE(w.shell().tourBox()->isVisible());
  EXPECT_TRUE(w.c().tourDismissed);
  EXPECT_TRUE(w.c().preparingScan);
  EXPECT_EQ(w.shell().currentPage(), w.shell().scanAccessPage());
}

// ---- settings ----------------------------------------------------------------------

TEST(Settings, WhileScanningOnlyMotionLanguageAndActivityWork) {
  Window w;
  w.show();
  w.c().navigate(Destination::settings);
  w.c().workState = WorkState::scanning;
  // The exclusion and the scan root are set so that the checks after the clicks can tell an
  // untouched value from a cleared one.
  w.c().excluded.insert(QStringLiteral("k"));
  w.c().scanRoot = QStringLiteral("/home/u/Projects");
  w.notify();
  SettingsPage& page = settings(w);
  EXPECT_EQ(page.exclusionsLine(), QStringLiteral("1 items excluded from suggestions"));
  EXPECT_EQ(page.scanLocationLine(), QStringLiteral("/home/u/Projects"));
  EXPECT_EQ(page.engineLine(), QStringLiteral("Compression engine: Checking availability"));

  // The casts give the list one common pointer type, as the controls are of different classes.
  for (QAbstractButton* b : {page.replayTour(), static_cast<QAbstractButton*>(page.cloudSwitch()), page.scanAccessRow(),
                             page.resetButton(), page.defaultButton(), page.clearTemporaryRow()}) {
    SCOPED_TRACE(b->objectName().toStdString());
    EXPECT_FALSE(b->isEnabled());
    // The click goes to a disabled control on purpose; what it must not have changed is checked
    // after the loop.
    QTest::mouseClick(b, Qt::LeftButton);
    drain_events();
  }
  EXPECT_FALSE(w.shell().state()._tourReplay);
  EXPECT_FALSE(w.c().includeCloud);
  EXPECT_FALSE(w.c().preparingScan);
  EXPECT_EQ(w.c().excluded.size(), 1);
  EXPECT_EQ(w.c().scanRoot, QStringLiteral("/home/u/Projects"));

  QTest::mouseClick(page.motionSwitch(), Qt::LeftButton);
  drain_events();
  EXPECT_TRUE(w.c().reducedMotion);
  // Looks up the language by its code, so neither the order nor the wording of the entries
  // matters. A missing entry gives -1, which the next line stops at.
  const int german = page.languagePicker()->findData(QStringLiteral("de"));
  ASSERT_GE(german, 0);
  page.languagePicker()->setCurrentIndex(german);
  // Setting the index in code does not make a QComboBox emit activated(), which Qt keeps for a
  // choice by the user, so the signal is sent by hand.
  emit page.languagePicker()->activated(german);
  drain_events();
  EXPECT_EQ(w.c().language, QStringLiteral("de"));
  // The page is asked for again after the language change instead of relying on the earlier
  // reference.
  QTest::mouseClick(settings(w).activityRow(), Qt::LeftButton);
  drain_events();
  EXPECT_EQ(w.c().destination, Destination::activity);
}

TEST(Settings, IdleControlsActAndTheEngineLineNamesTheEngine) {
  Window w;
  w.show();
  w.c().navigate(Destination::settings);
  // The engine's name goes into the line as it is; without this entry the line says that
  // availability is still being checked, as in the test above.
  w.c().mediaCapabilities["engine"] = "ffmpeg";
  w.notify();
  SettingsPage& page = settings(w);
  EXPECT_EQ(page.engineLine(), QStringLiteral("Compression engine: ffmpeg"));
  EXPECT_EQ(page.exclusionsLine(), QStringLiteral("0 items excluded from suggestions"));
  // No scan root is set in this test, so the line describes the default locations instead of a
  // path.
  EXPECT_EQ(page.scanLocationLine(), QStringLiteral("Known storage locations on this Mac"));
  EXPECT_TRUE(page.resetButton()->isEnabled());
  QTest::mouseClick(page.cloudSwitch(), Qt::LeftButton);
  drain_events();
  EXPECT_TRUE(w.c().includeCloud);
}

// ---- keyboard ----------------------------------------------------------------------

namespace {

// The visible, enabled buttons under `root` that take focus by Tab.
std::vector<QAbstractButton*> tabButtons(QWidget* root) {
  std::vector<QAbstractButton*> out;
  // isVisibleTo() also respects hidden parents up to `root`, which leaves out buttons on pages not
  // shown. Testing the TabFocus bit accepts the stronger policies too, since they contain it.
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>())
    if (b->isVisibleTo(root) && b->isEnabled() && (b->focusPolicy() & Qt::TabFocus)) out.push_back(b);
  return out;
}

// Tabs through the whole window once; which widgets took the focus.
QSet<QWidget*> tabAround(QWidget* window) {
  QSet<QWidget*> reached;
  window->activateWindow();
  // Key presses follow the application's focus widget, so the window is made active here even if
  // the window system does not grant the request above.
  QApplication::setActiveWindow(window);
  QWidget* first = nullptr;
  // The limit ends the loop if the focus never comes back to the first widget, for example when it
  // is caught in a smaller circle.
  for (int i = 0; i < 400; ++i) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, Qt::Key_Tab);
    QWidget* now = QApplication::focusWidget();
    if (!now) continue;
    // Meeting the first widget again means that the round is complete.
    if (now == first) break;
    if (!first) first = now;
    reached.insert(now);
  }
  return reached;
}

void expectKeyboardReach(Window& w, const char* where) {
  SCOPED_TRACE(where);
  const QSet<QWidget*> reached = tabAround(&w.app());
  // The check goes one way: each button that takes Tab must have been reached, while other widgets
  // in the round, such as a combo box, are allowed.
  for (QAbstractButton* b : tabButtons(&w.app())) {
    EXPECT_TRUE(reached.contains(b)) << b->objectName().toStdString() << " " << b->accessibleName().toStdString();
  }
}

}  // namespace

TEST(Keyboard, EveryButtonIsReachedByTabAndPressedBySpace) {
  Window w;
  w.show();
  w.c().initialized = true;
  w.c().preferencesLoaded = true;
  setStorage(w, 1000, 500);
  // Has to follow setStorage(), which dismisses the tour.
  w.c().tourDismissed = false;
  w.c().workState = WorkState::cleaning;
  w.c().navigate(Destination::overview);
  w.c().workState = WorkState::idle;
  w.notify();
  ASSERT_TRUE(w.shell().tourBox()->isVisible());
  expectKeyboardReach(w, "overview with the tour");

  w.c().navigate(Destination::settings);
  drain_events();
  expectKeyboardReach(w, "settings");

  // Running work brings up the activity panel, whose buttons then have to join the same round.
  w.c().workState = WorkState::cleaning;
  w.notify();
  ASSERT_TRUE(panel(w).isVisible());
  expectKeyboardReach(w, "panel");

  // Space presses a focused button.
  for (QAbstractButton* b : {static_cast<QAbstractButton*>(panel(w).stopButton()), w.shell().navItem(Destination::overview)}) {
    // The spy must exist before the key press to count it. The overview button comes last in the
    // list, so the destination checked after the loop is the one it opened.
    QSignalSpy clicked(b, &QAbstractButton::clicked);
    b->setFocus();
    QTest::keyClick(b, Qt::Key_Space);
    EXPECT_EQ(clicked.count(), 1) << b->objectName().toStdString();
  }
  drain_events();
  EXPECT_EQ(w.c().destination, Destination::overview);
  // The work is ended again before the tour's own button is tried.
  w.c().workState = WorkState::idle;
  w.notify();
  QSignalSpy tourNext(w.shell().tour()->nextButton(), &QAbstractButton::clicked);
  w.shell().tour()->nextButton()->setFocus();
  QTest::keyClick(w.shell().tour()->nextButton(), Qt::Key_Space);
  EXPECT_EQ(tourNext.count(), 1);
}

// ---- icons -------------------------------------------------------------------------

using orvane::testing::drawingFamily;
using orvane::testing::privateUse;
using orvane::testing::textOf;

// Every icon on every page comes from the icon font: a button's glyph is an
// icon drawn in it, and a glyph in a text is drawn by it and not by a text
// font that has its own glyph there (Inter has U+E145 and U+E14D).
TEST(Icons, EveryIconInTheWindowIsDrawnFromTheIconFont) {
  const QString icons = QString::fromLatin1(theme::kIconFontFamily);
  // QFontInfo names the family actually used, so a substitute font shows up as a different name
  // and the test is skipped instead of failing on every icon.
  if (QFontInfo(QFont(icons)).family() != icons) GTEST_SKIP() << "the icon font is not installed";
  Window w;
  w.show();
  w.c().initialized = true;
  w.c().preferencesLoaded = true;
  w.c().pairingPayload = QStringLiteral("{\"host\":\"192.0.2.1\"}");
  std::set<char32_t> seen;
  for (const Destination d : {Destination::overview, Destination::findings, Destination::photos, Destination::videos,
                              Destination::companion, Destination::activity, Destination::settings}) {
    w.c().navigate(d);
    w.notify();
    drain_events();
    for (QWidget* widget : w.app().findChildren<QWidget*>()) {
      // Widgets of pages that are not current stay in the tree; they are passed over here and
      // checked when their own destination comes up.
      if (!widget->isVisibleTo(&w.app())) continue;
      const std::string where = text(d).toStdString() + " " + widget->objectName().toStdString() + " \"" +
                                textOf(widget).toStdString() + "\"";
      if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->property(kGlyphProperty).isValid()) {
        // The button carries its code point as a property because the glyph is drawn into an icon
        // and cannot be read from its text.
        const auto code = static_cast<char32_t>(button->property(kGlyphProperty).toUInt());
        seen.insert(code);
        EXPECT_FALSE(button->icon().isNull()) << where;
        EXPECT_TRUE(QRawFont::fromFont(glyphFont(16)).supportsCharacter(code)) << where << " U+" << std::hex << static_cast<unsigned>(code);
      }
      const QString shown = textOf(widget);
      // UTF-32 gives one value per character, so code points beyond 16 bits are not split into
      // surrogate halves.
      for (const char32_t c : shown.toUcs4()) {
        if (!privateUse(c)) continue;
        seen.insert(c);
        // A font may fall back to another for a single character, so the family that draws this
        // glyph is compared and not the one the widget asks for.
        EXPECT_EQ(drawingFamily(widget->font(), c).toStdString(), icons.toStdString())
            << where << " U+" << std::hex << static_cast<unsigned>(c);
      }
    }
  }
  // The two the issue was found with are among those checked.
  EXPECT_TRUE(seen.contains(0xe145));
  // These two checks also keep the test from passing without having met any icon.
  EXPECT_TRUE(seen.contains(0xe14d));
}

// ---- screens -----------------------------------------------------------------------

class Screens : public ::testing::TestWithParam<const char*> {};

TEST_P(Screens, WriteTheMainScreens) {
  const QString language = QString::fromLatin1(GetParam());
  for (QSize size : {QSize(1280, 840), QSize(800, 840)}) {
    // A new window for each size keeps the state of the last screen, with its tour and finished
    // work, out of the next round.
    Window w;
    w.c().reducedMotion = true;
    w.show(size);
    w.c().language = language;
    // The language is set both on the controller and in the strings, before the first screenshot.
    OrvaneStrings::use(language);
    // The width is enough to tell the sizes apart, as both are 840 high; a name then reads
    // "overview_idle_1280_en".
    const QString suffix = u'_' + QString::number(size.width()) + u'_' + language;
    setStorage(w, 500'000'000'000, 123'400'000'000);
    // Taken after setStorage(), so the two keys are added to the new map and not lost when it is
    // replaced.
    Map& info = w.c().systemInfo;
    info["deviceName"] = "Workstation";
    info["volumePath"] = "/";
    w.notify();
    w.screenshot(QStringLiteral("overview_idle") + suffix);

    // The fields set for one screen stay set for those that follow, so the order of the screens is
    // part of what they show.
    w.c().workState = WorkState::scanning;
    w.c().phaseCount = 6;
    w.c().phaseIndex = 3;
    w.c().phase = QStringLiteral("Downloads");
    w.c().processed = 48213;
    w.c().elapsedSeconds = 83;
    w.notify();
    w.screenshot(QStringLiteral("overview_scanning") + suffix);

    w.c().workState = WorkState::complete;
    w.c().freedBytes = 2'400'000'000;
    w.c().awaitingBytes = 1'100'000'000;
    w.notify();
    w.screenshot(QStringLiteral("overview_after_cleanup") + suffix);

    w.c().workState = WorkState::cleaning;
    // Agrees with the counts below: 12 of 30 is 0.4.
    w.c().progress = 0.4;
    w.c().processed = 12;
    w.c().total = 30;
    w.c().status = QStringLiteral("Cleaning up");
    w.c().navigate(Destination::settings);
    w.notify();
    w.screenshot(QStringLiteral("panel_cleanup") + suffix);

    w.c().workState = WorkState::idle;
    w.notify();
    w.screenshot(QStringLiteral("settings") + suffix);

    w.c().tourDismissed = false;
    w.c().preferencesLoaded = true;
    w.c().navigate(Destination::overview);
    w.notify();
    // Stops before writing a tour picture that has no tour in it.
    ASSERT_TRUE(w.shell().tourBox()->isVisible());
    w.screenshot(QStringLiteral("tour") + suffix);
  }
}

// One test per language, each with two sizes and six screens, gives 24 screenshots in all.
INSTANTIATE_TEST_SUITE_P(Languages, Screens, ::testing::Values("en", "ja"));
