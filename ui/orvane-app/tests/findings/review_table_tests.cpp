/*
 * Drives the review table with mouse clicks and checks what it shows, which actions it calls and
 * how its model changes. Harness stands between the two sides: a click reaches an action, the
 * action changes the harness's selection or records the call, and a sync hands the new state back
 * to the table. A test that changes a harness field itself has to call sync before the table knows
 * of it. Tests that switch the shared language set it back to English at the end, because other
 * tests compare English text.
 */
#include "orvane_app/findings/review_table.hpp"
#include "orvane_core/strings.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "findings_fixture.hpp"
#include "layout/screen_checks.hpp"

namespace {

using namespace orvane;
using orvane::testing::finding;
using orvane::testing::Spec;

// The table over a selection that this harness keeps in place of the controller.
struct Harness {
  // The findings handed to the table are built from these maps at each sync, so a test that
  // replaces the maps keeps the old ones alive until the next sync is over.
  std::vector<Map> maps;
  QSet<QString> selected;
  bool busy = false;
  int windowHeight = 840;
  double textScale = 1.0;
  std::vector<QString> excluded, revealed;
  int scanAccess = 0;
  // Declared after the fields its callbacks use, so those exist before the table is built and are
  // destroyed after it.
  ReviewTable table{ReviewTable::Actions{
      .toggle = [this](const Finding& f) {
        // remove() returns false when the id was not in the set, which is the case where the
        // toggle has to add it.
        if (!selected.remove(f.id())) selected.insert(f.id());
        // The table is told its selection rather than keeping its own, so without this sync the
        // tick would not follow the click.
        sync();
      },
      .selectMany = [this](const std::vector<Finding>& list) {
        for (const Finding& f : list) selected.insert(f.id());
        sync();
      },
      .deselectMany = [this](const std::vector<Finding>& list) {
        // Only the ids in the list are taken out, so selections that belong to rows outside the
        // table survive.
        for (const Finding& f : list) selected.remove(f.id());
        sync();
      },
      .details = {.reveal = [this](const QString& path) { revealed.push_back(path); },
                  .prepareScan = [this] { ++scanAccess; },
                  .exclude = [this](const Finding& f) { excluded.push_back(f.id()); }}}};

  explicit Harness(std::vector<Map> rows, int width = 800) : maps(std::move(rows)) {
    // The height of 400 is just a start: the sync below sets it from windowHeight, which gives 420
    // for the default 840.
    table.resize(width, 400);
    table.show();
    sync();
  }
  // Passes the whole state each time, not a difference; the table works out by itself what changed
  // in the rows.
  void sync() {
    table.sync({.rows = {maps.begin(), maps.end()}, .colors = {}, .selected = selected, .busy = busy,
                .windowHeight = windowHeight, .textScale = textScale});
  }
  void clickCheckbox(const char* id) {
    // Checkboxes are reached by position in the viewport, not as child widgets, so the click goes
    // to the centre of the rectangle the table reports for that id.
    QTest::mouseClick(table.list()->viewport(), Qt::LeftButton, {}, table.checkboxRect(QString::fromLatin1(id)).center());
  }
  void clickRow(const char* id) {
    // The centre of the row lies away from the checkbox, so this click opens or closes the details
    // instead of toggling the tick.
    const QRect row = table.rowRect(QString::fromLatin1(id));
    QTest::mouseClick(table.list()->viewport(), Qt::LeftButton, {}, QPoint(row.center().x(), row.center().y()));
  }
  QWidget* details(const char* id) {
    // With true, rowOf looks for the details row that follows a finding instead of the finding's
    // own row. A negative result means the details are closed, and the null returned here is what
    // tests compare against.
    const int row = table.model()->rowOf(QString::fromLatin1(id), true);
    return row < 0 ? nullptr : table.list()->indexWidget(table.model()->index(row));
  }
};

// The cases sit on both sides of each limit: 519 is narrow and 520 medium, 749 is medium and 750
// wide. Larger text also moves a limit, as 1000 pixels are wide at a scale of 20/14 but only
// medium at 1.5. The size cell follows the scale: 82 × 1.5 gives 123, and 66 × 1.5 gives 99 in the
// narrow layout.
TEST(ReviewTable, LayoutsFollowWidthAndTextSize) {
  struct Case {
    int width;
    double scale;
    ReviewLayout layout;
    bool categoryIcon, location;
    int sizeWidth;
  } cases[] = {
      {519, 1.0, ReviewLayout::narrow, false, false, 66}, {520, 1.0, ReviewLayout::medium, true, false, 82},
      {749, 1.0, ReviewLayout::medium, true, false, 82},  {750, 1.0, ReviewLayout::wide, true, true, 82},
      // The size cell grows with the text drawn in it.
      {1000, 20.0 / 14, ReviewLayout::wide, true, true, 117}, {1000, 1.5, ReviewLayout::medium, true, false, 123},
      {400, 1.5, ReviewLayout::narrow, false, false, 99},
  };
  for (const Case& c : cases) {
    Harness h({finding({.id = "a"})}, c.width);
    h.textScale = c.scale;
    h.sync();
    EXPECT_EQ(h.table.layout(), c.layout) << c.width << " " << c.scale;
    // A column the layout leaves out comes back as an invalid rectangle, which is how its absence
    // is tested.
    const ReviewColumns columns = reviewColumns(h.table.rowRect("a"), h.table.layout(), c.scale);
    EXPECT_EQ(columns.categoryIcon.isValid(), c.categoryIcon) << c.width;
    EXPECT_EQ(columns.location.isValid(), c.location) << c.width;
    // Status is compared with the location flag because both columns appear in the wide layout
    // only.
    EXPECT_EQ(columns.status.isValid(), c.location) << c.width;
    EXPECT_EQ(columns.size.width(), c.sizeWidth) << c.width;
  }
}

// Half the window height is held between 300 and 560. A window of 500 would give 250 and is raised
// to 300, 601 is rounded down to 300, 1120 lands exactly on the upper bound and 1400 is cut from
// 700 to 560.
TEST(ReviewTable, HeightIsHalfTheWindowWithinBounds) {
  for (auto [window, height] : {std::pair{500, 300}, {601, 300}, {900, 450}, {1120, 560}, {1400, 560}}) {
    Harness h({finding({.id = "a"})});
    h.windowHeight = window;
    h.sync();
    EXPECT_EQ(h.table.height(), height) << window;
  }
}

TEST(ReviewTable, SelectAllTicksTheRestThenClearsOnlyTheRowsShown) {
  Harness h({finding({.id = "a"}), finding({.id = "b"}), finding({.id = "p", .tier = "protected"}),
             finding({.id = "c", .tier = "review"})});
  // "elsewhere" has no row in this table; it stands for a selection hidden by a filter, which
  // neither click may touch.
  h.selected = {"a", "elsewhere"};
  h.sync();
  EXPECT_FALSE(h.table.selectAll()->isChecked());
  QTest::mouseClick(h.table.selectAll(), Qt::LeftButton);
  // The protected row "p" is left out, and the header still counts as fully ticked because only
  // selectable rows are counted.
  EXPECT_EQ(h.selected, (QSet<QString>{"a", "b", "c", "elsewhere"}));
  EXPECT_TRUE(h.table.selectAll()->isChecked());
  QTest::mouseClick(h.table.selectAll(), Qt::LeftButton);
  EXPECT_EQ(h.selected, QSet<QString>{"elsewhere"});
  EXPECT_FALSE(h.table.selectAll()->isChecked());
  h.busy = true;
  h.sync();
  EXPECT_FALSE(h.table.selectAll()->isEnabled());
}

TEST(ReviewTable, RowCheckboxesToggleUnlessBusy) {
  Harness h({finding({.id = "a"}), finding({.id = "b", .tier = "review"})});
  h.clickCheckbox("b");
  EXPECT_EQ(h.selected, QSet<QString>{"b"});
  // Asks the table itself, which shows that the sync after the toggle brought the new selection
  // back to it.
  EXPECT_TRUE(h.table.isSelected("b"));
  h.clickCheckbox("b");
  EXPECT_TRUE(h.selected.isEmpty());
  h.busy = true;
  h.sync();
  h.clickCheckbox("a");
  EXPECT_TRUE(h.selected.isEmpty());
  // The blocked click is swallowed: it must not count as a click on the row and open the details.
  EXPECT_EQ(h.details("a"), nullptr);
}

// The tier alone does not decide: "g" is in the review tier, but its guide action leaves nothing
// to select. With no selectable row the header must be unticked and disabled, although "every
// selectable row is ticked" would hold for an empty set.
TEST(ReviewTable, AllUnselectableRows) {
  Harness h({finding({.id = "p", .tier = "protected"}), finding({.id = "u", .tier = "unreadable"}),
             finding({.id = "g", .tier = "review", .action = "guide"})});
  EXPECT_FALSE(h.table.selectAll()->isChecked());
  EXPECT_FALSE(h.table.selectAll()->isEnabled());
  h.clickCheckbox("g");
  EXPECT_TRUE(h.selected.isEmpty());
  for (int row = 0; row < h.table.model()->rowCount(); ++row) {
    EXPECT_FALSE(h.table.model()->index(row).data(ReviewModel::SelectableRole).toBool());
  }
}

// The engine's findings carry a path and no subtitle; the Location column
// then names the folder that holds the finding.
TEST(ReviewTable, LocationIsTheSubtitleElseTheParentFolder) {
  // The expected texts abbreviate the home folder to "~", so the paths have to be built from the
  // real HOME of the machine running the test.
  const QString home = qEnvironmentVariable("HOME");
  ASSERT_FALSE(home.isEmpty());
  struct Case {
    QString path, subtitle, shown;
  } cases[] = {
      {home + "/Library/Caches/app", {}, "~/Library/Caches"},
      {home + "/notes.txt", {}, "~"},
      {"/opt/builds/target", {}, "/opt/builds"},
      {"/top", {}, "/"},
      {home + "/Library/Caches/app", "App caches", "App caches"},
      {{}, {}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path.toStdString());
    // The path "-" makes a finding without a path. The last case sets neither field afterwards and
    // expects an empty location.
    Map map = finding({.id = "a", .path = "-"});
    if (!k.path.isEmpty()) map.set("path", k.path.toStdString());
    if (!k.subtitle.isEmpty()) map.set("subtitle", k.subtitle.toStdString());
    EXPECT_EQ(reviewLocation(Finding(map)), k.shown);
  }
}

// Without the Location column (narrow and medium rows) the same line stands
// under the title.
TEST(ReviewTable, EveryLayoutShowsTheLocation) {
  const QString home = qEnvironmentVariable("HOME");
  ASSERT_FALSE(home.isEmpty());
  Map titled = finding({.id = "t", .path = (home + "/Downloads/setup.dmg").toStdString()});
  titled.set("subtitle", "Installer image");
  const std::vector<Map> rows = {finding({.id = "c", .path = (home + "/Library/Caches/app").toStdString()}), titled};
  for (const int width : {400, 600, 800}) {
    SCOPED_TRACE(width);
    Harness h(rows, width);
    // Lets pending layout work finish, so that the rows are in place before they are painted.
    QCoreApplication::processEvents();
    // Row texts are painted and not held in labels, so the viewport is rendered into a recorder
    // that lists each text drawn.
    orvane::testing::TextRecorder painted(h.table.list()->viewport()->size());
    h.table.list()->viewport()->render(&painted);
    QStringList texts;
    for (const auto& item : painted.items()) texts << item.text;
    // contains() on a string list compares whole entries, so the location must be drawn in one
    // uncut piece even at 400 pixels.
    EXPECT_TRUE(texts.contains("~/Library/Caches")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("Installer image")) << texts.join(" | ").toStdString();
  }
}

// A title stays in its cell at every layout: at most two lines, a word
// longer than the cell broken inside it, the rest cut with an ellipsis.
TEST(ReviewTable, TitlesKeepToTwoLinesOfTheirCell) {
  // This has no spaces to wrap at, so it can fit only if the line is broken inside the word.
  const std::string word = "com.apple.SafariTechnologyPreview.SafeBrowsing.cache";
  std::string words;
  // Twelve repeats make about 400 characters, more than two lines can hold even at the widest size
  // tested.
  for (int i = 0; i < 12; ++i) words += "Shared cache files of the browser ";
  const std::vector<Map> rows = {finding({.id = "word", .title = word}), finding({.id = "words", .title = words}),
                                 finding({.id = "short", .title = "npm"})};
  for (const int width : {400, 600, 800}) {
    SCOPED_TRACE(width);
    Harness h(rows, width);
    QCoreApplication::processEvents();
    // Guards the check below, which would have nothing to measure if the row had not been laid
    // out.
    ASSERT_GT(h.table.rowRect(QStringLiteral("word")).width(), 0);
    std::vector<orvane::testing::Fault> faults;
    orvane::testing::findCutReviewRows(&h.table, faults);
    for (const auto& f : faults) ADD_FAILURE() << f.what.toStdString();
    // Returns the title as it will be drawn for the current row width, after wrapping and cutting,
    // not the title stored in the finding.
    const auto title = [&](const char* id) {
      const ReviewModel* model = h.table.model();
      return h.table.rowTexts(model->findingAt(model->rowOf(QString::fromLatin1(id))), h.table.rowRect(QString::fromLatin1(id)).width())
          .title;
    };
    EXPECT_TRUE(title("words").endsWith(u'…')) << title("words").toStdString();
    EXPECT_EQ(title("short"), "npm");
  }
}

TEST(ReviewTable, RowsExpandToTheirDetails) {
  // Without a path, the panel must leave out both the path label and the Finder button, as there
  // is nothing to show or reveal.
  Map unreadable = finding({.id = "u", .tier = "unreadable", .action = "none", .path = "-"});
  unreadable.set("reason", "<b>Needs</b> access");
  Harness h({finding({.id = "a"}), unreadable});
  EXPECT_EQ(h.table.model()->index(0).data(ReviewModel::KeyRole), "review-item-a");
  h.clickRow("u");
  QWidget* panel = h.details("u");
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(h.table.isExpanded("u"));
  auto* reason = panel->findChild<QLabel*>("reason");
  EXPECT_EQ(reason->text(), "<b>Needs</b> access");
  // Reasons may contain characters that look like markup. Plain text format keeps the tags visible
  // as written, instead of letting the label interpret them as rich text.
  EXPECT_EQ(reason->textFormat(), Qt::PlainText);
  EXPECT_EQ(panel->findChild<QLabel*>("path"), nullptr);
  EXPECT_EQ(panel->findChild<QPushButton*>("show-in-finder"), nullptr);
  QTest::mouseClick(panel->findChild<QPushButton*>("review-scan-access"), Qt::LeftButton);
  EXPECT_EQ(h.scanAccess, 1);
  QTest::mouseClick(panel->findChild<QPushButton*>("always-keep"), Qt::LeftButton);
  EXPECT_EQ(h.excluded, std::vector<QString>{"u"});
  // A sync with the same rows keeps the panel; busy disables only the keep button.
  h.busy = true;
  h.sync();
  ASSERT_EQ(h.details("u"), panel);
  EXPECT_FALSE(panel->findChild<QPushButton*>("always-keep")->isEnabled());
  EXPECT_TRUE(panel->findChild<QPushButton*>("review-scan-access")->isEnabled());
  h.clickRow("u");
  EXPECT_EQ(h.details("u"), nullptr);
}

// Open details written in one language are written again in the next; the
// list itself, its viewport and scroll bar, stays as it was.
TEST(ReviewTable, OpenDetailsFollowTheLanguageAndTheListStaysShown) {
  std::vector<Map> rows;
  // Forty rows are far more than the list can show at once, so the scroll bar is visible and its
  // state can be compared after the change of language.
  for (int i = 0; i < 40; ++i) rows.push_back(finding({.id = "f" + std::to_string(i)}));
  Map unreadable = finding({.id = "u", .tier = "unreadable", .action = "none", .path = "-"});
  rows.insert(rows.begin(), unreadable);
  Harness h(std::move(rows));
  h.clickRow("u");
  ASSERT_NE(h.details("u"), nullptr);
  const QString english = h.details("u")->findChild<QPushButton*>("always-keep")->text();
  ASSERT_TRUE(h.table.list()->verticalScrollBar()->isVisible());
  OrvaneStrings::use(QStringLiteral("de"));
  // Busy changes in the same sync as the language, so the rewritten panel has to take over the new
  // state as well as the new words.
  h.busy = true;
  h.sync();
  // The panel is looked up again because rewriting the details may replace the widget; a pointer
  // kept from before the sync must not be used.
  QWidget* panel = h.details("u");
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->isVisible());
  EXPECT_NE(panel->findChild<QPushButton*>("always-keep")->text(), english);
  EXPECT_FALSE(panel->findChild<QPushButton*>("always-keep")->isEnabled());
  EXPECT_TRUE(h.table.list()->viewport()->isVisible());
  EXPECT_TRUE(h.table.list()->verticalScrollBar()->isVisible());
  OrvaneStrings::use(QStringLiteral("en"));
}

// The area where a scan stopped at the free-space reserve, as the engine
// reports it (an area it could not inspect, the disk's sentence its reason),
// read in every language at every width: its row and details say it could
// not be inspected and why, and nothing in them leads to scan access.
TEST(ReviewTable, TheAreaAScanLeftForDiskSpaceSaysSoInEveryLanguage) {
  const std::string sentence =
      "The scan stopped because only 52 MB is free on the disk that holds tarnwell's database, and tarnwell keeps "
      "34 MB free there for cleanups and for the rest of the system. A scan needs about 10 KB more there for each "
      "file it checks. What was found so far is kept: clean some of it up, or free space another way, then scan "
      "again to finish.";
  Map stopped = finding({.id = "s", .category = "Permissions", .tier = "unreadable", .action = "none", .bytes = 0,
                         .path = "/Users/me/Documents", .title = "Documents"});
  stopped.set("bytesKnown", false);
  stopped.set("reason", sentence);
  stopped.set("issueKind", "failed");
  // English is the source language and is added by hand; the rest come from the list of
  // translations, so a new language is covered without a change here.
  std::vector<std::string> languages = {"en"};
  for (const char* code : OrvaneStrings::translatedLanguages()) languages.emplace_back(code);
  for (const std::string& language : languages) {
    OrvaneStrings::use(QString::fromStdString(language));
    const QString status = orvane::tr(QStringLiteral("UNAVAILABLE"));
    const QString tag = orvane::tr(QStringLiteral("Could not inspect"));
    if (language != "en") {
      // The expected words come from tr(), which would return the English text for a missing
      // translation and let the later comparisons pass. This check makes such a gap fail.
      EXPECT_NE(status, "UNAVAILABLE") << language;
      EXPECT_NE(tag, "Could not inspect") << language;
    }
    for (const int width : {400, 600, 800}) {
      SCOPED_TRACE(language + " at " + std::to_string(width));
      // A new table for each language and width starts with the row closed and with its texts made
      // in the current language.
      Harness h({stopped}, width);
      QCoreApplication::processEvents();
      const ReviewModel* model = h.table.model();
      // The row is checked while closed; the click below then opens the details for the second
      // half of the checks.
      EXPECT_EQ(h.table.rowTexts(model->findingAt(0), h.table.rowRect(QStringLiteral("s")).width()).status, status);
      std::vector<orvane::testing::Fault> faults;
      orvane::testing::findCutReviewRows(&h.table, faults);
      for (const auto& f : faults) ADD_FAILURE() << f.what.toStdString();
      h.clickRow("s");
      QWidget* panel = h.details("s");
      ASSERT_NE(panel, nullptr);
      EXPECT_EQ(panel->findChild<QWidget*>("status-tag")->accessibleName(), tag);
      // The engine's sentence is shown word for word in each language; only the texts around it
      // are translated.
      EXPECT_EQ(panel->findChild<QLabel*>("reason")->text().toStdString(), sentence);
      // Scan access would not free any disk space, so the button must be absent, not merely
      // disabled.
      EXPECT_EQ(panel->findChild<QPushButton*>("review-scan-access"), nullptr);
      EXPECT_EQ(h.scanAccess, 0);
      // the wide layout, where the status stands in its own column
      if (width == 800) {
        orvane::testing::saveShot(h.table,
                                  QStringLiteral("review_table_stopped_area_%1").arg(QString::fromStdString(language)));
      }
    }
  }
  OrvaneStrings::use(QStringLiteral("en"));
}

// Builds the details panel directly, without a table. The issue can replace the status text while
// the tier keeps the colour: a recommended item with an unsupported issue reads "Manual inspection
// needed" in the recommended green. Only an unreadable item without an issue kind offers scan
// access here. A missing or empty recovery falls back to the general advice.
TEST(FindingInformation, TagsFollowTheTier) {
  // where a scan stopped at the free-space reserve: an area it could not
  // inspect, with the engine's sentence
  const char* stopped =
      "The scan stopped because only 52 MB is free on the disk that holds tarnwell's database, and tarnwell keeps "
      "34 MB free there for cleanups and for the rest of the system. A scan needs about 10 KB more there for each "
      "file it checks. What was found so far is kept: clean some of it up, or free space another way, then scan "
      "again to finish.";
  struct Case {
    Map data;
    const char* status;
    QRgb color;
    const char* recovery;
    bool scanAccess;
    // Cases that set no reason expect this fallback sentence in the panel.
    const char* reason = "Review this item before deciding.";
  } cases[] = {
      {Map{{"tier", "unreadable"}}, "Permission needed", 0xFF687280, "Review recovery before removal", true},
      {Map{{"tier", "unreadable"}, {"issueKind", "protected"}}, "Protected contents", 0xFF687280,
       "Review recovery before removal", false},
      {Map{{"tier", "recommended"}, {"issueKind", "unsupported"}, {"recovery", "trash"}}, "Manual inspection needed",
       0xFF17856C, "Restorable while in Trash", false},
      {Map{{"tier", "review"}, {"recovery", "regenerates"}}, "Review required", 0xFFAE7929,
       "Regenerates; may need a download", false},
      {Map{{"tier", "protected"}, {"recovery", ""}}, "Protected", 0xFF687280, "Review recovery before removal", false},
      {Map{{"tier", "unreadable"}, {"category", "Permissions"}, {"issueKind", "failed"}, {"reason", stopped}},
       "Could not inspect", 0xFF687280, "Review recovery before removal", false, stopped},
  };
  for (const Case& c : cases) {
    FindingInformation panel(Finding(c.data), false, {});
    auto* status = panel.findChild<QWidget*>("status-tag");
    EXPECT_EQ(status->accessibleName(), c.status);
    // The tag is drawn by the widget itself, so its colour is read from a property instead of from
    // a palette or style sheet.
    EXPECT_EQ(status->property("tagColor").value<QColor>(), QColor::fromRgba(c.color)) << c.status;
    EXPECT_EQ(panel.findChild<QWidget*>("recovery-tag")->accessibleName(), c.recovery);
    EXPECT_EQ(panel.findChild<QPushButton*>("review-scan-access") != nullptr, c.scanAccess) << c.status;
    EXPECT_EQ(panel.findChild<QLabel*>("reason")->text(), c.reason);
  }
}

TEST(ReviewTable, ChangedRowsMoveAsRangesTheViewFollows) {
  // Each letter becomes one finding with that letter as its id, so a string such as "abxye" spells
  // out the rows in order.
  const auto maps = [](const char* ids) {
    std::vector<Map> out;
    for (const char* c = ids; *c; ++c) out.push_back(finding({.id = std::string(1, *c)}));
    return out;
  };
  // From the rows before to the rows after: a row added at the top or the
  // end, rows gone, a middle replaced, every row different, all gone.
  const std::pair<const char*, const char*> cases[] = {
      {"", "abc"}, {"abc", "xabc"}, {"abc", "abcx"}, {"abcde", "ae"}, {"abcde", "abxye"},
      {"abc", "cba"}, {"abc", "abc"}, {"abc", ""}, {"abcd", "bcd"}, {"aaa", "aa"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(std::string(before) + " -> " + after);
    Harness h(maps(before));
    // Checks the model's signals against its contents and aborts the run on a mismatch, for
    // example rows removed without being announced. It is attached after the first rows are in, so
    // it watches just the change under test.
    QAbstractItemModelTester tester(h.table.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // When the table starts empty there is no first row and this is 0, which is why the position
    // check below is skipped for that case.
    const int rowHeight = h.table.list()->visualRect(h.table.model()->index(0)).height();
    // The rows before stay alive through the change, as the controller's do.
    std::vector<Map> previous;
    previous.swap(h.maps);
    h.maps = maps(after);
    h.sync();
    QCoreApplication::processEvents();
    const std::string expected = after;
    ASSERT_EQ(h.table.model()->rowCount(), static_cast<int>(expected.size()));
    for (int row = 0; row < h.table.model()->rowCount(); ++row) {
      EXPECT_EQ(h.table.model()->index(row).data(ReviewModel::KeyRole).toString(),
                QStringLiteral("review-item-") + QChar(expected[static_cast<std::size_t>(row)]));
      if (*before) {
        // All rows have the same height and the list is at its top, so row 2 must start at twice
        // the height. A view that missed one of the model's signals would still hold old
        // positions.
        EXPECT_EQ(h.table.list()->visualRect(h.table.model()->index(row)).top(), row * rowHeight);
      }
    }
  }
  // With a row's details open the rows are replaced whole, the details kept.
  Harness h(maps("abc"));
  h.clickRow("b");
  std::vector<Map> previous;
  previous.swap(h.maps);
  h.maps = maps("xabc");
  h.sync();
  EXPECT_NE(h.details("b"), nullptr);
  // The rows are now x, a, b and then the details of b, which puts the details at index 3.
  EXPECT_EQ(h.table.model()->rowOf("b", true), 3);
}

// Feeds the table only the new rows, as runs with a position, instead of the full list. It runs
// with and without open details because an open panel takes up a row of its own in the model.
TEST(ReviewTable, RowsAddedInRunsLandInPlaceWithTheirTicksAndDetails) {
  for (const bool details : {false, true}) {
    SCOPED_TRACE(details ? "a row's details open" : "no details");
    Harness h({finding({.id = "b"}), finding({.id = "d"}), finding({.id = "f", .tier = "protected"})});
    // "c" is selected before its row exists; it must show as ticked as soon as the row arrives.
    h.selected = {"b", "c"};
    h.sync();
    if (details) h.clickRow("d");
    QAbstractItemModelTester tester(h.table.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    const int rowHeight = h.table.list()->visualRect(h.table.model()->index(0)).height();
    // Before "b", before "d" and at the end of the rows as they were.
    const std::vector<Map> added{finding({.id = "a"}), finding({.id = "c"}), finding({.id = "g"})};
    ReviewTable::Input input{.change = ReviewTable::Change::insert, .selected = h.selected};
    // Positions count findings as they stood before any run was inserted, and an open details row
    // does not count. With b, d, f in the table, 0 is before b, 1 is before d and 3 is the end,
    // even when the panel of d makes the model four rows long.
    for (const auto& [at, map] : std::vector<std::pair<int, const Map*>>{{0, &added[0]}, {1, &added[1]}, {3, &added[2]}})
      input.runs.push_back({.at = at, .rows = {Finding(*map)}, .selectable = {1}});
    h.table.sync(std::move(input));
    QCoreApplication::processEvents();
    QStringList keys;
    // Reads findings and details rows alike; stripping the prefix leaves a details row
    // recognisable by its own key, "review-detail-d".
    for (int row = 0; row < h.table.model()->rowCount(); ++row)
      keys << h.table.model()->index(row).data(ReviewModel::KeyRole).toString().remove(QStringLiteral("review-item-"));
    EXPECT_EQ(keys.join(u' '), details ? "a b c d review-detail-d f g" : "a b c d f g");
    if (details) {
      EXPECT_NE(h.details("d"), nullptr);
    } else {
      // Checked only without details, because an open panel has its own height and pushes the
      // later rows down.
      EXPECT_EQ(h.table.list()->visualRect(h.table.model()->index(5)).top(), 5 * rowHeight);
    }
    // Five of the six rows can be ticked; "b" and "c" are.
    EXPECT_FALSE(h.table.selectAll()->isChecked());
    // The new rows went to the table alone and h.maps still holds b, d and f. The selection
    // therefore comes from the table's six rows, while the sync that follows the click hands over
    // those three again.
    h.table.selectAll()->click();
    EXPECT_EQ(h.selected, (QSet<QString>{"a", "b", "c", "d", "g"}));
    EXPECT_TRUE(h.table.selectAll()->isChecked());
  }
}

// The card depends on the rows alone: it is there from the first sync of an empty list, and the
// first finding removes it.
TEST(ReviewTable, NoRowsShowTheEmptyCard) {
  Harness h({});
  EXPECT_TRUE(h.table.showsEmptyState());
  EXPECT_EQ(h.table.findChild<QLabel*>("review-empty-title")->text(), "No findings in this view.");
  EXPECT_EQ(h.table.findChild<QLabel*>("review-empty-text")->text(), "Try another filter or clear the search.");
  h.maps.push_back(finding({.id = "a"}));
  h.sync();
  EXPECT_FALSE(h.table.showsEmptyState());
}

// The parameters are the language code and the table width in pixels.
class ReviewTableShots : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

// Makes no comparison itself; it saves a picture for each parameter pair. The rows are picked to
// show different states together: a selected item, a two-line title with a lower-bound size, a
// protected row, an unreadable row and one with open details.
TEST_P(ReviewTableShots, Pictures) {
  const auto [language, width] = GetParam();
  OrvaneStrings::use(QString::fromUtf8(language));
  Map lower = finding({.id = "lower", .category = "Developer", .tier = "review", .bytes = 2500000,
                       .title = "A very long build output folder name that needs two lines in the table"});
  // With both flags set the size counts as a lower bound, so 2.5 MB is shown instead of Unknown.
  lower.set("bytesKnown", false);
  lower.set("measurementLowerBound", true);
  lower.set("subtitle", "Flutter build output");
  Harness h({finding({.id = "xcode", .category = "Developer", .bytes = 4200000000, .title = "Xcode derived data"}),
             lower, finding({.id = "p", .category = "Personal files", .tier = "protected", .bytes = 0}),
             finding({.id = "u", .tier = "unreadable", .action = "none", .bytes = 0}),
             finding({.id = "npm", .action = "tool", .bytes = 830000000, .title = "npm cache"})},
            width);
  // Set directly rather than by a click, so the sync on the next line is needed to show the tick.
  h.selected = {"xcode"};
  h.sync();
  h.clickRow("npm");
  orvane::testing::saveShot(h.table, QStringLiteral("review_table_%1_%2").arg(width).arg(QString::fromUtf8(language)));
  OrvaneStrings::use(QStringLiteral("en"));
}

// Two languages by three widths give six pictures. At normal text size 480 is narrow, 640 medium
// and 900 wide, so each layout is seen in both languages.
INSTANTIATE_TEST_SUITE_P(Languages, ReviewTableShots,
                         ::testing::Combine(::testing::Values("en", "ja"), ::testing::Values(480, 640, 900)));

}  // namespace
