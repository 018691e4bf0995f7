/*
 * Checks the ordinary, photo-folder and restore forms of the scan-access page. Each test sets
 * controller fields and locations, refreshes the window, and compares the scope card, rows, tools
 * section and action bar with the expected texts. Clicks on operations are observed through the
 * fixture's recorders, which do not alter the controller, so a test sets the follow-up state
 * itself. Back and the row checkboxes do change the controller, and there the tests look at its
 * fields.
 */
#include <QAccessible>
#include <QCheckBox>
#include <QTest>

#include "access_fixture.hpp"

namespace {

using namespace orvane;
using orvane::testing::AccessTest;
using orvane::testing::Location;

class ScanAccess : public AccessTest {};

// Two personal folders plus one known and one recovery location. The last two belong to the tools
// section, so its count is 2 for this list.
const std::vector<Location> kUsual = {
    {.id = "downloads", .title = "Downloads"},
    {.id = "documents", .title = "Documents"},
    {.id = "xcode", .kind = "known", .title = "Xcode caches"},
    {.id = "trash", .kind = "recovery", .title = "Trash"},
};

// A single finding is enough to change the label to "Back to results". During a check the button
// is disabled; afterwards a click leaves the preparation by clearing preparingScan.
TEST_F(ScanAccess, BackButtonNamesTheResultsAndWaitsForTheCheck) {
  locations(kUsual);
  refresh();
  EXPECT_EQ(label(page->backButton()), "Back");
  c().findings.upsert(Map{{"id", "a"}, {"title", "a"}, {"category", "App caches"}, {"bytes", Value::int64(5)}});
  c().checkingAccess = true;
  refresh();
  EXPECT_EQ(label(page->backButton()), "Back to results");
  EXPECT_FALSE(page->backButton()->isEnabled());
  c().checkingAccess = false;
  refresh();
  QTest::mouseClick(page->backButton(), Qt::LeftButton);
  EXPECT_FALSE(c().preparingScan);
}

// The selected tile follows scanRoot: unset means the usual places, a path means that folder.
// Clicking the selected usual places must not send the same scope again, while clicking the folder
// tile opens the chooser.
TEST_F(ScanAccess, TheScopeCardOffersTheUsualPlacesOrOneFolder) {
  locations(kUsual);
  refresh();
  ASSERT_TRUE(shown(page->usualPlaces()));
  EXPECT_TRUE(page->usualPlaces()->selected());
  EXPECT_EQ(page->folderOption()->titleText(), "One folder");
  EXPECT_EQ(label(page->folderButton()), "Choose…");
  // Already selected: nothing happens; the folder tile picks a folder.
  QTest::mouseClick(page->usualPlaces(), Qt::LeftButton);
  EXPECT_TRUE(scopes.empty());
  QTest::mouseClick(page->folderOption(), Qt::LeftButton);
  EXPECT_EQ(chooses, 1);

  c().scanRoot = QStringLiteral("/Users/me/Projects/app");
  c().previousRoot = QStringLiteral("/Users/me/Old");
  refresh();
  EXPECT_FALSE(page->usualPlaces()->selected());
  EXPECT_EQ(page->folderOption()->titleText(), "Just this folder");
  EXPECT_EQ(page->folderOption()->subtitleText(), "/Users/me/Projects/app");
  EXPECT_EQ(label(page->folderButton()), "Change…");
  ASSERT_TRUE(shown(page->previousRootButton()));
  EXPECT_EQ(page->previousRootButton()->accessibleName(), "Use /Users/me/Old again");
  EXPECT_FALSE(page->previousRootText()->elided());
  // A path of more than 300 characters has to stay on one line and be shortened, not wrap and
  // stretch the card.
  c().previousRoot = QStringLiteral("/Users/me/") + QString(300, u'x');
  refresh();
  EXPECT_EQ(page->previousRootText()->lines().size(), 1);
  EXPECT_TRUE(page->previousRootText()->elided());
  // The short path returns before the clicks, since the button passes on the full path, which is
  // compared below.
  c().previousRoot = QStringLiteral("/Users/me/Old");
  refresh();
  QTest::mouseClick(page->usualPlaces(), Qt::LeftButton);
  QTest::mouseClick(page->previousRootButton(), Qt::LeftButton);
  ASSERT_EQ(scopes.size(), 2u);
  // Going back to the usual places is reported as an absent root, not as an empty path.
  EXPECT_EQ(scopes[0], std::nullopt);
  EXPECT_EQ(scopes[1], QStringLiteral("/Users/me/Old"));

  // Tiles announce their selection.
  QAccessibleInterface* tile = QAccessible::queryAccessibleInterface(page->folderOption());
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->role(), QAccessible::Button);
  EXPECT_EQ(tile->text(QAccessible::Name), "Just this folder");
  EXPECT_TRUE(tile->state().checkable);
  // The recorder did not touch scanRoot, so the folder tile is still the selected one after the
  // click on the usual places.
  EXPECT_TRUE(tile->state().checked);
  EXPECT_FALSE(QAccessible::queryAccessibleInterface(page->usualPlaces())->state().checked);

  // While a check runs, the choices do not react and the old root is not offered.
  c().checkingAccess = true;
  refresh();
  EXPECT_FALSE(shown(page->previousRootButton()));
  // The usual places are not selected here, so without the running check this click would add a
  // third scope.
  QTest::mouseClick(page->usualPlaces(), Qt::LeftButton);
  QTest::mouseClick(page->folderButton(), Qt::LeftButton);
  EXPECT_EQ(scopes.size(), 2u);
  EXPECT_EQ(chooses, 1);
}

// With preparingPhotos set, a folder is the sole choice: the usual places disappear and the folder
// tile counts as selected.
TEST_F(ScanAccess, APhotoFolderPreparationHasNoUsualPlaces) {
  c().preparingPhotos = true;
  c().scanRoot = QStringLiteral("/Users/me/Pictures");
  locations({{.id = "selected", .kind = "selected", .title = "Pictures", .path = "/Users/me/Pictures"}});
  refresh();
  EXPECT_FALSE(shown(page->usualPlaces()));
  EXPECT_TRUE(page->folderOption()->selected());
  EXPECT_EQ(page->folderOption()->subtitleText(), "/Users/me/Pictures");
}

// The subtitle counts the included locations of this section alone. For the usual list that is
// Xcode caches and Trash, so 2 of the 4.
TEST_F(ScanAccess, TheToolsSectionOpensForAFolderAndStaysClosedForTheUsualPlaces) {
  locations(kUsual);
  refresh();
  ASSERT_TRUE(shown(page->toolsSection()));
  EXPECT_FALSE(page->toolsOpen());
  EXPECT_EQ(page->toolsTitle(), "Developer tools, caches & recovery");
  EXPECT_EQ(page->toolsSubtitle(), "2 locations included · inspect rebuildable files and verify Trash.");
  QTest::mouseClick(page->toolsHeader(), Qt::LeftButton);
  EXPECT_TRUE(page->toolsOpen());

  // A new preparation for one folder: the list empties, then comes back open.
  c().scanRoot = QStringLiteral("/Users/me/Projects");
  // The empty list shows the loading panel between the two preparations, as it would while new
  // locations are being fetched.
  c().accessLocations.clear();
  refresh();
  EXPECT_TRUE(shown(page->loading()));
  locations({{.id = "selected", .kind = "selected", .path = "/Users/me/Projects"},
             {.id = "trash", .kind = "recovery", .included = false, .title = "Trash"}});
  refresh();
  EXPECT_TRUE(page->toolsOpen());
  // The selected folder is included but belongs to another section, and Trash is excluded, so the
  // count is 0.
  EXPECT_EQ(page->toolsSubtitle(), "0 locations included · inspect rebuildable files and verify Trash.");
  // The path is built from the id and not the title, hence the lower-case "trash". Including it
  // gives the singular "1 location".
  c().includedLocations.insert(QStringLiteral("/Users/me/trash"));
  refresh();
  EXPECT_EQ(page->toolsSubtitle(), "1 location included · inspect rebuildable files and verify Trash.");
}

// With nothing probed, the headline counts selected locations and leaves recovery out: a, b and a
// recovery location give 2. One ready result switches it to ready and still-needing counts, where
// denied and unchecked both need access. The button counts included locations whatever their
// status, so one denied, one unchecked and two ready give "Scan 4 locations". It is disabled at
// zero.
TEST_F(ScanAccess, HeadlineAndScanButtonCountTheLocations) {
  struct Case {
    std::vector<Location> list;
    const char* headline;
    const char* button;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {{{.id = "a"}}, "1 location selected", "Scan 1 location", true},
      {{{.id = "a"}, {.id = "b"}, {.id = "t", .kind = "recovery"}}, "2 locations selected", "Scan 2 locations", true},
      {{{.id = "a", .included = false}}, "0 locations selected", "Scan 0 locations", false},
      {{{.id = "a", .status = "ready"}}, "1 scan location ready", "Scan 1 location", true},
      {{{.id = "a", .status = "ready"}, {.id = "b", .status = "denied"}},
       "1 scan location ready · 1 still needs access", "Scan 2 locations", true},
      {{{.id = "a", .status = "denied"}, {.id = "b"}, {.id = "c", .status = "ready"}, {.id = "d", .status = "ready"}},
       "2 scan locations ready · 2 still need access", "Scan 4 locations", true},
  };
  for (const Case& k : cases) {
    locations(k.list);
    refresh();
    EXPECT_EQ(actions->headlineText(), k.headline);
    EXPECT_EQ(label(actions->startButton()), k.button) << k.headline;
    EXPECT_EQ(actions->startButton()->isEnabled(), k.enabled) << k.headline;
  }
  // Relies on the last case having left the button enabled.
  QTest::mouseClick(actions->startButton(), Qt::LeftButton);
  EXPECT_EQ(starts, 1);
}

// A folder that does not exist is reported even when excluded, so one included and one excluded
// missing folder give 2. Without missing folders the sentence is dropped, not shown with a zero.
TEST_F(ScanAccess, MissingLocationsAreCountedIncludedOrNot) {
  locations({{.id = "a", .status = "missing"}, {.id = "b", .status = "missing", .included = false}, {.id = "c"}});
  refresh();
  EXPECT_EQ(actions->detailText(),
            "2 folders are not present on this Mac. Scan checks access first, then scans available selected locations. "
            "Unavailable locations are skipped.");
  locations({{.id = "c"}});
  refresh();
  EXPECT_EQ(actions->detailText(),
            "Scan checks access first, then scans available selected locations. Unavailable locations are skipped.");
}

// The row of the probed location shows the check instead of its stored status, and an excluded row
// reads Excluded even if it was found ready. The checkboxes are locked meanwhile, so the set of
// included locations cannot change under a running check.
TEST_F(ScanAccess, RowsReadTheirStateAndTheProbedOneIsNamedByTheBar) {
  locations({{.id = "downloads", .status = "ready", .title = "Downloads"},
             {.id = "documents", .title = "Documents"},
             {.id = "movies", .status = "denied", .title = "Movies", .reason = "Allow access in Files & Folders."},
             {.id = "desktop", .status = "missing", .title = "Desktop"},
             {.id = "music", .status = "ready", .included = false, .title = "Music"}});
  c().checkingAccess = true;
  // Matched by id; the bar then shows the title, "Documents".
  c().checkingLocationId = QStringLiteral("documents");
  refresh();
  const std::vector<AccessRow*> rows = page->rows();
  ASSERT_EQ(rows.size(), 5u);
  const char* expected[] = {"Downloads: Ready", "Documents: Checking access", "Movies: Access denied",
                            "Desktop: Not present", "Music: Excluded"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->statusBox()->accessibleName(), expected[i]);
    EXPECT_FALSE(rows[i]->checkbox()->isEnabled());
  }
  EXPECT_EQ(rows[1]->statusGlyph(), glyphText(static_cast<Glyph>(0xe5d3)));
  EXPECT_EQ(rows[0]->checkbox()->accessibleName(), "Include Downloads");
  EXPECT_EQ(rows[2]->noteText(), "Allow access in Files & Folders.");
  EXPECT_TRUE(rows[4]->noteText().isEmpty());
  EXPECT_EQ(actions->checkingText(), "Checking Documents…");
  EXPECT_EQ(actions->hintText(),
            "macOS may ask for permission. Allow or deny each request; scanning starts automatically when these checks "
            "finish.");
  EXPECT_EQ(label(actions->stopButton()), "Cancel scan");
  QTest::mouseClick(actions->stopButton(), Qt::LeftButton);
  EXPECT_EQ(stops, 1);
  shot(QStringLiteral("scan_access_checking_en"));

  // An id that matches no location must not leave a blank name in the text, so the bar falls back
  // to a general one.
  c().checkingLocationId = QStringLiteral("gone");
  refresh();
  EXPECT_EQ(actions->checkingText(), "Checking access…");

  // After the check the boxes change what is included.
  c().checkingAccess = false;
  c().checkingLocationId.reset();
  refresh();
  // Unticking removes the path from the included set at once. The row shows it after the refresh,
  // with Excluded taking the place of Ready.
  QTest::mouseClick(page->rows()[0]->checkbox(), Qt::LeftButton);
  EXPECT_FALSE(c().includedLocations.contains(QStringLiteral("/Users/me/downloads")));
  refresh();
  EXPECT_EQ(page->rows()[0]->statusText(), "Excluded");
  EXPECT_FALSE(page->rows()[0]->checkbox()->isChecked());
}

// A restore session needs the recovery location alone, so the scope card and the personal folders
// are hidden and the section is open without a click. Continuing stays disabled until that
// location is ready.
TEST_F(ScanAccess, RestoreAccessShowsOnlyTheRecoveryLocationOpen) {
  c().restoreSessionId = QStringLiteral("session-1");
  locations({{.id = "downloads", .included = false, .title = "Downloads"},
             {.id = "trash", .kind = "recovery", .title = "Trash"}});
  refresh();
  EXPECT_EQ(page->titleText(), "Prepare restore access");
  EXPECT_FALSE(shown(page->scopeCard()));
  EXPECT_FALSE(shown(page->yourFolders()));
  EXPECT_EQ(page->toolsTitle(), "Recovery location");
  EXPECT_EQ(page->toolsSubtitle(), "Verify the originals before restoring.");
  EXPECT_TRUE(page->toolsOpen());
  EXPECT_EQ(actions->headlineText(), "Check Trash access to continue.");
  EXPECT_EQ(label(actions->checkButton()), "Check Trash access");
  EXPECT_EQ(label(actions->startButton()), "Continue restore");
  EXPECT_FALSE(actions->startButton()->isEnabled());
  QTest::mouseClick(actions->checkButton(), Qt::LeftButton);
  EXPECT_EQ(checks, 1);

  // Index 1 is Trash. The recorded check changes no status, so the result is written by hand.
  c().accessLocations[1].set("status", Value("ready"));
  refresh();
  EXPECT_EQ(actions->headlineText(), "Trash access is ready.");
  EXPECT_EQ(label(actions->checkButton()), "Check Trash access again");
  EXPECT_TRUE(actions->startButton()->isEnabled());
  c().checkingAccess = true;
  refresh();
  EXPECT_EQ(label(actions->stopButton()), "Stop access setup");
}

// Included locations that are denied or unavailable decide the button. Personal folders alone lead
// to the "folders" section; one blocked recovery or analysis location is enough to lead to
// "privacy" instead, even beside a blocked personal folder. Blocked but excluded locations leave
// it hidden.
TEST_F(ScanAccess, TheSettingsButtonIsNamedByTheBlockedKinds) {
  struct Case {
    std::vector<Location> list;
    const char* button;  // nullptr: hidden
    const char* section;
  };
  const std::vector<Case> cases = {
      {{{.id = "a", .status = "ready"}}, nullptr, ""},
      {{{.id = "a", .status = "denied"}}, "Open Files & Folders settings", "folders"},
      {{{.id = "a", .status = "denied", .included = false}}, nullptr, ""},
      {{{.id = "a", .status = "denied"}, {.id = "t", .kind = "recovery", .status = "unavailable"}},
       "Open Full Disk Access settings", "privacy"},
      {{{.id = "m", .kind = "analysis", .status = "denied"}}, "Open Full Disk Access settings", "privacy"},
  };
  for (const Case& k : cases) {
    locations(k.list);
    refresh();
    EXPECT_EQ(shown(actions->settingsButton()), k.button != nullptr);
    // A hidden button has no label or click to check, so the section of such a case is not read.
    if (!k.button) continue;
    EXPECT_EQ(label(actions->settingsButton()), k.button);
    // Cleared for each case, so the comparison sees one click and not those of earlier rounds.
    settings.clear();
    QTest::mouseClick(actions->settingsButton(), Qt::LeftButton);
    EXPECT_EQ(settings, QStringList{QString::fromUtf8(k.section)});
  }
}

// No locations are set, so the page stays in its loading form: the start button is hidden and a
// reload is offered.
TEST_F(ScanAccess, AnEmptyListWaitsForTheLocations) {
  refresh();
  EXPECT_TRUE(shown(page->loading()));
  EXPECT_EQ(actions->loadingText(), "Loading scan locations…");
  EXPECT_FALSE(shown(actions->startButton()));
  QTest::mouseClick(page->loading()->findChild<QPushButton*>(QStringLiteral("reload-locations")), Qt::LeftButton);
  EXPECT_EQ(reloads, 1);
}

// The checks after the loop run in Japanese, the last language set. One location is ready and the
// three others are unchecked, so the headline reads 1 and 3; Trash counts among those needing
// access here.
TEST_F(ScanAccess, JapaneseTextsAndPictures) {
  locations(kUsual);
  c().accessLocations[0].set("status", Value("ready"));
  for (const char* code : {"en", "ja"}) {
    OrvaneStrings::use(QString::fromLatin1(code));
    refresh();
    shot(QStringLiteral("scan_access_") + QString::fromLatin1(code));
  }
  EXPECT_EQ(page->titleText(), OrvaneStrings::text(QStringLiteral("Prepare your scan")));
  // Guards against a lookup that returns the English source, which the line above would accept.
  EXPECT_NE(page->titleText(), "Prepare your scan");
  // The location's title stays as it was given; the status and the separator are translated.
  EXPECT_EQ(page->rows()[0]->statusBox()->accessibleName(), "Downloads：準備完了");
  EXPECT_EQ(actions->headlineText(), "スキャン場所 1 か所の準備完了 · 3 か所はまだアクセスが必要");
  EXPECT_EQ(page->toolsSubtitle(), "2 か所を含む · 再構築可能なファイルを確認し、ゴミ箱を検証してください。");
}

// The count and its plural are translated as one text, not with an English "s" in a slot.
TEST_F(ScanAccess, TheJapaneseScanButtonHasNoEnglishPlural) {
  // Set before the first refresh, so the labels are built in Japanese. The counts 1 and 3 would
  // differ by a plural in English but share one form here.
  OrvaneStrings::use(QStringLiteral("ja"));
  const std::vector<std::pair<std::vector<Location>, const char*>> cases = {
      {{{.id = "a"}}, "1 か所をスキャン"},
      {{{.id = "a"}, {.id = "b"}, {.id = "c"}}, "3 か所をスキャン"},
  };
  for (const auto& [list, button] : cases) {
    locations(list);
    refresh();
    EXPECT_EQ(label(actions->startButton()), button);
  }
}

}  // namespace
