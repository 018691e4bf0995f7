/*
 * Drives the cleanup review dialog as a user would, with clicks, keys and scrolling, and reads the
 * result from child widgets found by object name. Items come from the findings fixture; the dialog
 * reports reveals and removals through callbacks, which the tests collect in a Calls record. Short
 * lists check wording, grouping, sizes and answers. Long ones check that scrolling reaches the
 * items in order while few row widgets exist, and that position and focus survive changes. The
 * string language is shared by the whole process, so a test that changes it sets it back to
 * English.
 */
#include "orvane_app/findings/cleanup_review_dialog.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QAbstractScrollArea>
#include <QPushButton>
#include <QScrollBar>
#include <QApplication>
#include <QRegularExpression>
#include <QTest>

#include <map>
#include <string_view>

#include "findings_fixture.hpp"
#include "layout/screen_checks.hpp"

namespace {

using namespace orvane;
using orvane::testing::finding;
using orvane::testing::Spec;

// Reveals are recorded by path and removals by id. The dialog's callbacks hold a reference to this
// record, so declare it before the dialog to have it outlive it.
struct Calls {
  QStringList revealed;
  QStringList removed;
};

// The byte total is passed on its own and need not match the items. The dialog shows it as given
// until an item is dropped, so tests that don't look at the size pass 0.
std::unique_ptr<CleanupReviewDialog> dialogOf(std::vector<Map> items, std::int64_t bytes, Calls& calls) {
  auto dialog = std::make_unique<CleanupReviewDialog>(
      std::move(items), bytes, [&calls](const Finding& f) { calls.revealed.push_back(f.path()); },
      [&calls](const Finding& f) { calls.removed.push_back(f.id()); });
  dialog->resize(600, 700);
  // Returns without waiting for an answer, which lets the test go on to click and inspect.
  dialog->open();
  return dialog;
}

// A missing label gives a readable mismatch in the test output instead of a null dereference.
QString labelText(const QWidget& root, const char* name) {
  const auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<absent>");
}

using orvane::testing::listOf;
using orvane::testing::shown;

// Gives null for an item that has been removed. In a long list it can also be null for a row that
// is scrolled far away, since few rows have widgets at one time.
QWidget* entry(const QWidget& dialog, const char* id) { return orvane::testing::reviewEntry(dialog, id); }

QPushButton* button(const QWidget* root, const char* name) {
  return root ? root->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
}

QStringList texts(const QWidget& root, const QString& name) {
  QStringList out;
  for (const auto* label : root.findChildren<QLabel*>(name)) out.push_back(label->text());
  return out;
}

// A single item starts with its details open and has neither summary nor group heading, though the
// note on what will happen to it stays. The tag-like file name must appear letter for letter,
// which is why the text format is checked along with the text.
TEST(CleanupReviewDialog, OneTrashItemIsSingularOpenAndPlain) {
  Calls calls;
  auto dialog = dialogOf({finding({.id = "a", .bytes = 2500000, .path = "/Users/me/<img src=x>.zip",
                                   .title = "<img src=x>.zip"})},
                         2500000, calls);
  EXPECT_EQ(labelText(*dialog, "review-count"), "1 item selected");
  // Sizes use decimal units: 2500000 bytes read as 2.5 MB.
  EXPECT_EQ(labelText(*dialog, "review-size"), "2.5 MB selected size");
  EXPECT_EQ(dialog->actionLabel(), "Move 1 item to Trash");
  EXPECT_TRUE(button(dialog.get(), "review-action")->isEnabled());
  EXPECT_EQ(dialog->findChild<QWidget*>("review-summary"), nullptr);
  EXPECT_EQ(dialog->findChild<QWidget*>("review-heading-trash"), nullptr);
  EXPECT_NE(dialog->findChild<QWidget*>("review-note-trash"), nullptr);
  QWidget* item = entry(*dialog, "a");
  ASSERT_NE(item, nullptr);
  auto* title = item->findChild<QLabel*>("title");
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text(), "<img src=x>.zip");
  auto* path = shown<QLabel>(item, "path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->text(), "/Users/me/<img src=x>.zip");
  EXPECT_EQ(path->textFormat(), Qt::PlainText);
  EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByMouse);
  // hasFocus() needs an active window, which some test platforms don't grant, so the check is
  // waived when the dialog is not active.
  EXPECT_TRUE(button(dialog.get(), "keep-reviewing")->hasFocus() || !dialog->isActiveWindow());
  QTest::mouseClick(button(item, "reveal"), Qt::LeftButton);
  EXPECT_EQ(calls.revealed, QStringList{"/Users/me/<img src=x>.zip"});
}

// The number of items decides the starting state: up to three rows start open, four start closed.
// A closed row shows one line with category, tier and a shortened folder instead of the full path.
TEST(CleanupReviewDialog, ThreeOpenFourClosedUntilShowAll) {
  Calls calls;
  std::vector<Map> three{finding({.id = "a"}), finding({.id = "b"}), finding({.id = "c"})};
  auto small = dialogOf(three, 3000, calls);
  for (const char* id : {"a", "b", "c"}) EXPECT_NE(shown<QLabel>(entry(*small, id), "path"), nullptr) << id;
  EXPECT_EQ(button(small.get(), "review-all-details")->text(), "Hide all details");

  std::vector<Map> four = three;
  four.push_back(finding({.id = "d", .bytes = 5000}));
  auto large = dialogOf(four, 8000, calls);
  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_EQ(shown<QLabel>(entry(*large, id), "path"), nullptr) << id;
    EXPECT_EQ(entry(*large, id)->findChild<platform::ui::ElidedLabel*>("line")->text(),
              "App caches · Recommended · in …/Library/Caches");
  }
  QTest::mouseClick(button(large.get(), "review-all-details"), Qt::LeftButton);
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_NE(shown<QLabel>(entry(*large, id), "path"), nullptr) << id;
  EXPECT_EQ(button(large.get(), "review-all-details")->text(), "Hide all details");
  QTest::mouseClick(button(entry(*large, "b"), "details"), Qt::LeftButton);
  // Closing one row affects that row alone, but the shared button goes back to "Show all details"
  // because the rows are no longer all open.
  EXPECT_EQ(shown<QLabel>(entry(*large, "b"), "path"), nullptr);
  EXPECT_EQ(button(entry(*large, "b"), "details")->text(), "Details");
  EXPECT_EQ(button(large.get(), "review-all-details")->text(), "Show all details");
  // Within a group the largest item comes first.
  const QScrollBar* bar = listOf(*large)->verticalScrollBar();
  // A row's y() is relative to the viewport. Adding the scroll value gives its place in the
  // content, which can be compared whatever the scroll position.
  const auto top = [&](const char* id) {
    QWidget* found = entry(*large, id);
    return found ? found->y() + bar->value() : -1;
  };
  // d was given last, but its 5000 bytes outweigh the fixture's 1000 for the others, so it must
  // come first.
  for (const char* id : {"a", "b", "c"}) EXPECT_LT(top("d"), top(id)) << id;
}

// Chips add up the items' own sizes by category, largest category first. The two Logs items make
// 100 + 200 = 300 B and come after Developer's 2.0 MB, and the total of 0 passed in plays no part.
// With one category the chips go but the details button stays.
TEST(CleanupReviewDialog, ChipsOnlyForTwoCategories) {
  Calls calls;
  auto one = dialogOf({finding({.id = "a"}), finding({.id = "b"})}, 2000, calls);
  EXPECT_TRUE(texts(*one, "review-chip").isEmpty());
  EXPECT_NE(button(one.get(), "review-all-details"), nullptr);
  auto two = dialogOf({finding({.id = "a", .category = "Logs", .bytes = 100}),
                       finding({.id = "b", .category = "Developer", .bytes = 2000000}),
                       finding({.id = "c", .category = "Logs", .bytes = 200})},
                      0, calls);
  EXPECT_EQ(texts(*two, "review-chip"), (QStringList{"Developer · 2.0 MB", "Logs · 300 B"}));
}

// A selection of one supported kind gets its own wording, with a singular for one item. Trash and
// tool together share the general wording and stay enabled. One item of another kind, such as
// photoDelete or guide, is enough to disable the button for the whole selection.
TEST(CleanupReviewDialog, ActionLabels) {
  struct Case {
    std::vector<const char*> actions;
    const char* label;
    bool enabled;
  } cases[] = {
      {{"trash"}, "Move 1 item to Trash", true},
      {{"trash", "trash"}, "Move 2 items to Trash", true},
      {{"tool"}, "Clear 1 cache", true},
      {{"tool", "tool", "tool"}, "Clear 3 caches", true},
      {{"trash", "tool"}, "Clean 2 selected items", true},
      {{"photoDelete"}, "Clean 1 selected items", false},
      {{"trash", "guide"}, "Clean 2 selected items", false},
  };
  for (const Case& c : cases) {
    std::vector<Map> items;
    // The list's size before the push serves as the id, giving "0", "1", "2" and so on, so the ids
    // stay distinct within a dialog.
    for (const char* action : c.actions) items.push_back(finding({.id = std::to_string(items.size()), .action = action}));
    Calls calls;
    auto dialog = dialogOf(items, 0, calls);
    EXPECT_EQ(dialog->actionLabel(), c.label);
    EXPECT_EQ(button(dialog.get(), "review-action")->text(), c.label);
    EXPECT_EQ(button(dialog.get(), "review-action")->isEnabled(), c.enabled) << c.label;
  }
}

// Notes appear for the groups present, headings only when there is more than one group to tell
// apart. An action of "none" puts the item in the review group.
TEST(CleanupReviewDialog, HeadingsAndNotesFollowTheGroups) {
  Calls calls;
  auto mixed = dialogOf({finding({.id = "a"}), finding({.id = "b", .action = "tool"})}, 0, calls);
  for (const char* name : {"review-note-trash", "review-note-tool", "review-heading-trash", "review-heading-tool"}) {
    EXPECT_NE(mixed->findChild<QWidget*>(name), nullptr) << name;
  }
  EXPECT_EQ(mixed->findChild<QWidget*>("review-note-review"), nullptr);
  auto tools = dialogOf({finding({.id = "a", .action = "tool"}), finding({.id = "b", .action = "tool"})}, 0, calls);
  EXPECT_NE(tools->findChild<QWidget*>("review-note-tool"), nullptr);
  EXPECT_EQ(tools->findChild<QWidget*>("review-heading-tool"), nullptr);
  auto review = dialogOf({finding({.id = "a", .action = "tool"}), finding({.id = "b", .action = "none"})}, 0, calls);
  EXPECT_NE(review->findChild<QWidget*>("review-heading-review"), nullptr);
  EXPECT_NE(review->findChild<QWidget*>("review-heading-tool"), nullptr);
}

// One dialog is taken from three items down to none, checking after the removals that the button,
// count and size follow the items that remain.
TEST(CleanupReviewDialog, DroppingItemsFollowsWhatRemains) {
  Calls calls;
  auto dialog = dialogOf({finding({.id = "a", .bytes = 1500}), finding({.id = "b", .action = "none", .bytes = 100}),
                          finding({.id = "c", .bytes = 3000, .path = "-"})},
                         1000000, calls);
  dialog->findChild<QWidget*>("review-entries")->setFocus();
  // This is the total passed in, not the items' sum of 4600.
  EXPECT_EQ(labelText(*dialog, "review-size"), "1.0 MB selected size");
  // Item b has no action that can be carried out, which blocks the whole selection until it is
  // dropped.
  EXPECT_FALSE(button(dialog.get(), "review-action")->isEnabled());
  // A path of "-" means there is no file to show, so the button is disabled.
  EXPECT_FALSE(button(entry(*dialog, "c"), "reveal")->isEnabled());
  QTest::mouseClick(button(entry(*dialog, "b"), "remove"), Qt::LeftButton);
  EXPECT_EQ(calls.removed, QStringList{"b"});
  EXPECT_EQ(entry(*dialog, "b"), nullptr);
  EXPECT_TRUE(button(dialog.get(), "review-action")->isEnabled());
  EXPECT_EQ(dialog->actionLabel(), "Move 2 items to Trash");
  // From the first removal on, the size is summed from the remaining items: 1500 + 3000 = 4500
  // bytes.
  EXPECT_EQ(labelText(*dialog, "review-size"), "4.5 KB selected size");
  EXPECT_EQ(labelText(*dialog, "review-count"), "2 items selected");
  EXPECT_TRUE(dialog->isVisible());
  QTest::mouseClick(button(entry(*dialog, "a"), "remove"), Qt::LeftButton);
  // One left: the singular, and the path-less item's collapsed form is gone
  // because only three were given and all started open.
  EXPECT_EQ(labelText(*dialog, "review-count"), "1 item selected");
  // Dropping the last item closes the dialog with the answer false, the same as choosing to keep
  // reviewing.
  QTest::mouseClick(button(entry(*dialog, "c"), "remove"), Qt::LeftButton);
  EXPECT_EQ(calls.removed, (QStringList{"b", "a", "c"}));
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->answer(), false);
}

// The answer has three states: true from the action button, false from keep-reviewing, and empty
// after Escape. A caller can therefore tell a dismissed dialog from a decision.
TEST(CleanupReviewDialog, AnswersOnlyFromItsButtons) {
  Calls calls;
  auto confirmed = dialogOf({finding({.id = "a"})}, 1000, calls);
  QTest::mouseClick(button(confirmed.get(), "review-action"), Qt::LeftButton);
  EXPECT_EQ(confirmed->answer(), true);
  EXPECT_FALSE(confirmed->isVisible());
  auto kept = dialogOf({finding({.id = "a"})}, 1000, calls);
  QTest::mouseClick(button(kept.get(), "keep-reviewing"), Qt::LeftButton);
  EXPECT_EQ(kept->answer(), false);
  auto escaped = dialogOf({finding({.id = "a"})}, 1000, calls);
  QTest::keyClick(escaped.get(), Qt::Key_Escape);
  EXPECT_FALSE(escaped->isVisible());
  EXPECT_EQ(escaped->answer(), std::nullopt);
}

// An unknown size changes only the row's own label. The item's 4000 bytes still count in the
// category chip and in the total.
TEST(CleanupReviewDialog, EmptyPathAndUnknownSize) {
  Calls calls;
  Map unknown = finding({.id = "u", .category = "Logs", .bytes = 4000, .path = "-"});
  unknown.set("bytesKnown", false);
  // Four items are needed here so that the rows start closed and show the one-line form.
  auto dialog = dialogOf({unknown, finding({.id = "a"}), finding({.id = "b"}), finding({.id = "c"})}, 0, calls);
  QWidget* item = entry(*dialog, "u");
  EXPECT_FALSE(button(item, "reveal")->isEnabled());
  EXPECT_EQ(item->findChild<platform::ui::ElidedLabel*>("line")->text(), "Logs · Recommended · in ");
  EXPECT_EQ(item->findChild<QLabel*>("size")->text(), "Size unknown");
  EXPECT_TRUE(texts(*dialog, "review-chip").contains("Logs · 4.0 KB"));
  QTest::mouseClick(button(entry(*dialog, "a"), "remove"), Qt::LeftButton);
  // With a gone, u, b and c are left: 4000 + 1000 + 1000 bytes.
  EXPECT_EQ(labelText(*dialog, "review-size"), "6.0 KB selected size");
}

TEST(CleanupReviewDialog, JapaneseItemLinesAndNotes) {
  // Must be set before the dialog is built for its texts to be Japanese. The checks below are
  // EXPECT rather than ASSERT, so a failure still reaches the line that restores English for later
  // tests.
  OrvaneStrings::use(QStringLiteral("ja"));
  Calls calls;
  std::vector<Map> four{finding({.id = "a", .category = "Logs"}), finding({.id = "b"}), finding({.id = "c"}),
                        finding({.id = "d"})};
  auto dialog = dialogOf(four, 4000, calls);
  // The composed item line keeps its parts as they are.
  EXPECT_EQ(entry(*dialog, "a")->findChild<platform::ui::ElidedLabel*>("line")->text(),
            "Logs · Recommended · in …/Library/Caches");
  EXPECT_EQ(labelText(*dialog, "review-note-trash"),
            "項目はゴミ箱に移動します。ゴミ箱内で変更されていない間は、アクティビティから復元できます。"
            "ゴミ箱を空にするまで容量は解放されません。");
  OrvaneStrings::use(QStringLiteral("en"));
}

// Many items of two kinds and two categories, each a byte smaller than the
// one before: the Trash group then the tool group, each in the given order.
std::vector<Map> many(int count, std::string_view title = "") {
  std::vector<Map> items;
  for (int i = 0; i < count; ++i) {
    const std::string id = "i" + std::to_string(i);
    items.push_back(finding({.id = id, .category = i % 2 ? "Logs" : "App caches", .action = i % 5 == 0 ? "tool" : "trash",
                             .bytes = 1'000'000 - i, .title = std::string(title) + id}));
  }
  return items;
}

// Works out the dialog's order from the index alone, which holds because sizes in many() fall with
// the index and so largest-first leaves the given order intact. For 12 items: i1 to i4, i6 to i9,
// i11, then the tool items i0, i5 and i10.
std::vector<QString> expectedOrder(int count) {
  std::vector<QString> order;
  for (const bool tool : {false, true})
    for (int i = 0; i < count; ++i)
      if ((i % 5 == 0) == tool) order.push_back(QStringLiteral("i%1").arg(i));
  return order;
}

// Every entry shown on each page of the list from its top to its end: the
// ids in the order their rows lie in the content, and the faults seen.
struct Walk {
  std::vector<QString> order;
  std::vector<QString> faults;
  // The highest number of remove buttons in existence at one stop. With one such button to a row,
  // it measures how many row widgets the dialog keeps.
  std::size_t mostButtons = 0;
};
// Scrolls the list page by page, checks the layout at each stop and notes where the visible rows
// lie in the content. Afterwards it sorts the rows by position to get their order and to find rows
// that overlap. It leaves the list scrolled to its end.
Walk walk(QWidget& dialog) {
  using namespace orvane::testing;
  QAbstractScrollArea* list = listOf(dialog);
  QScrollBar* bar = list->verticalScrollBar();
  // Keyed by id, so a row seen on two neighbouring pages is counted once, at its latest position.
  std::map<QString, std::pair<int, int>> rows;  // id -> content top and bottom, as last seen
  Walk out;
  const CutRules cuts{{"line"}};
  // The step may overshoot: with a maximum of 1000 and pages of 300 the last value is 1200, which
  // the bar clamps to 1000. The loop therefore ends only after the end of the list has been looked
  // at. The maximum is read again at each stop because it may change while scrolling.
  for (int value = 0;; value += bar->pageStep()) {
    bar->setValue(value);
    std::vector<Fault> faults;
    findCutText(&dialog, cuts, faults);
    findOverlaps(&dialog, {}, faults);
    // Reports the bar's own value, as the loop's may lie beyond the maximum.
    for (const Fault& f : faults) out.faults.push_back(QStringLiteral("at %1: ").arg(bar->value()) + f.what);
    for (QWidget* entry : list->viewport()->findChildren<QWidget*>(QRegularExpression("^review-entry-"),
                                                                      Qt::FindDirectChildrenOnly)) {
      // A row widget can exist while hidden or outside the viewport. Such a row is not on show and
      // must not count as seen.
      if (!entry->isVisibleTo(&dialog) || !entry->geometry().intersects(list->viewport()->rect())) continue;
      const int top = entry->y() + bar->value();
      // 13 is the length of "review-entry-", so what is left is the item's id.
      rows[entry->objectName().mid(13)] = {top, top + entry->height()};
    }
    out.mostButtons = std::max<std::size_t>(out.mostButtons, dialog.findChildren<QPushButton*>("remove").size());
    if (value >= bar->maximum()) break;
  }
  std::vector<std::pair<std::pair<int, int>, QString>> byTop;
  for (const auto& [id, at] : rows) byTop.push_back({at, id});
  std::sort(byTop.begin(), byTop.end());
  for (std::size_t i = 0; i < byTop.size(); ++i) {
    out.order.push_back(byTop[i].second);
    // Rows may touch but not overlap: after a row spanning 0 to 80, the next may start at 80 but
    // not at 79.
    if (i > 0 && byTop[i].first.first < byTop[i - 1].first.second)
      out.faults.push_back(byTop[i].second + QStringLiteral(" over ") + byTop[i - 1].second);
  }
  return out;
}

// A window of the given width that the dialog fits itself into.
std::unique_ptr<QWidget> windowOf(int width) {
  // Shown before the dialog is created, so its size is settled when the dialog fits itself in.
  // Keep the window declared before the dialog: locals are destroyed in reverse order, and a Qt
  // parent that went first would delete a child the dialog's unique_ptr still owns.
  auto window = std::make_unique<QWidget>();
  window->resize(width, 840);
  window->show();
  return window;
}

// Runs the same 240 items with closed rows, open rows, and open rows in a narrow window, so that
// row heights differ widely between the cases. Comparing the complete order catches a row that is
// skipped as well as one that is misplaced.
TEST(CleanupReviewDialog, ALongSelectionShowsEveryItemInOrderFromAFewEntries) {
  struct Case {
    const char* name;
    int width;
    bool details;
    std::string_view title;
  } cases[] = {
      {"collapsed", 648, false, ""},
      {"expanded", 648, true, ""},
      // Titles that wrap and action rows that wrap.
      {"narrow and expanded", 400, true, "A title long enough to wrap onto a second line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = windowOf(c.width);
    // No callbacks are given because this test neither reveals nor removes an item.
    auto dialog = std::make_unique<CleanupReviewDialog>(many(240, c.title), 0, nullptr, nullptr, window.get());
    dialog->open();
    EXPECT_EQ(labelText(*dialog, "review-count"), "240 items selected");
    if (c.details) QTest::mouseClick(button(dialog.get(), "review-all-details"), Qt::LeftButton);
    const Walk seen = walk(*dialog);
    EXPECT_EQ(seen.order, expectedOrder(240));
    for (const QString& fault : seen.faults) ADD_FAILURE() << fault.toStdString();
    // The entries are those of a page or so, however long the list.
    EXPECT_LE(seen.mostButtons, 16u);
    if (c.width == 400) {
      // The actions wrap under each other rather than run out of the entry.
      QWidget* item = entry(*dialog, "i1");
      ASSERT_NE(item, nullptr);
      EXPECT_GT(button(item, "remove")->y(), button(item, "reveal")->y());
    }
  }
}

TEST(CleanupReviewDialog, TheEndOfALongListHoldsItsLastItem) {
  Calls calls;
  auto dialog = dialogOf(many(3000), 0, calls);
  QAbstractScrollArea* list = listOf(*dialog);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_End);
  // Tool items come after the trash items, and the last multiple of 5 below 3000 is 2995, so that
  // row ends the list.
  QWidget* last = shown(dialog.get(), "review-entry-i2995");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
  // Its bottom is the content's, as far down as the list shows.
  EXPECT_LE(last->geometry().bottom(), list->viewport()->height());
  // Together with the check above, this allows a gap of about 12 pixels at most below the last
  // row.
  EXPECT_GE(last->geometry().bottom(), list->viewport()->height() - 12);
  EXPECT_LE(dialog->findChildren<QPushButton*>("remove").size(), 16);
  QTest::keyClick(list, Qt::Key_Home);
  // The summary scrolls with the rows, so Home has to bring it back into view.
  EXPECT_NE(shown(dialog.get(), "review-summary"), nullptr);
  EXPECT_EQ(list->verticalScrollBar()->value(), 0);
}

// Changes rows below the top visible one, then rows on both sides of it, and expects that row to
// keep its y in the viewport.
TEST(CleanupReviewDialog, TheRowAtTheTopStaysPutWhileOthersChange) {
  Calls calls;
  auto dialog = dialogOf(many(400), 0, calls);
  QAbstractScrollArea* list = listOf(*dialog);
  // Starting in the middle leaves plenty of rows above the visible ones, whose heights matter once
  // all details open.
  list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
  // Lists the rows at least partly in view from top to bottom. The sort is needed because
  // findChildren follows the order of the child list, not the position on screen. Call it again
  // after a change, as row widgets may be replaced.
  const auto inSight = [&] {
    std::vector<QWidget*> out;
    for (QWidget* w : list->viewport()->findChildren<QWidget*>(QRegularExpression("^review-entry-")))
      if (w->isVisible() && w->geometry().intersects(list->viewport()->rect())) out.push_back(w);
    std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return out;
  };
  // An ASSERT, because the lines below index into the result and would read past its end if it
  // were shorter.
  ASSERT_GE(inSight().size(), 4u);
  // The row is remembered by name rather than by pointer, so the comparison still holds if its
  // widget is rebuilt.
  const QByteArray top = inSight()[0]->objectName().toLatin1();
  const int y = inSight()[0]->y();
  const auto topNow = [&] { return inSight().empty() ? nullptr : inSight()[0]; };
  const QString dropped = inSight()[2]->objectName().mid(13);

  QTest::mouseClick(button(inSight()[2], "remove"), Qt::LeftButton);
  EXPECT_EQ(calls.removed, QStringList{dropped});
  for (QWidget* w : inSight()) EXPECT_NE(w->objectName().mid(13), dropped);
  ASSERT_EQ(topNow()->objectName(), top);
  ASSERT_EQ(topNow()->y(), y);
  // Details opened below it, then every item's: it stays where it was.
  QWidget* below = inSight()[1];
  QTest::mouseClick(button(below, "details"), Qt::LeftButton);
  EXPECT_NE(shown<QLabel>(below, "path"), nullptr);
  EXPECT_EQ(topNow()->objectName(), top);
  EXPECT_EQ(topNow()->y(), y);
  // Rows above the top one grow too, so its place in the content moves down. An unchanged y means
  // the scroll value was moved by the same amount.
  QTest::mouseClick(button(dialog.get(), "review-all-details"), Qt::LeftButton);
  EXPECT_EQ(topNow()->objectName(), top);
  EXPECT_EQ(topNow()->y(), y);
  EXPECT_NE(shown<QLabel>(topNow(), "path"), nullptr);
  EXPECT_EQ(labelText(*dialog, "review-count"), "399 items selected");
}

// Walks the whole tab order forwards, then opens details, selects a path and removes a row without
// the mouse. The steps depend on each other: each group of key presses starts from where the
// previous one left the focus.
TEST(CleanupReviewDialog, TheKeyboardReachesEveryRowsActions) {
  Calls calls;
  auto dialog = dialogOf(many(12), 0, calls);
  dialog->activateWindow();
  QApplication::setActiveWindow(dialog.get());
  QAbstractScrollArea* list = listOf(*dialog);
  list->setFocus(Qt::TabFocusReason);
  const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    // Keys go to the dialog's own focus widget, looked up again for each press because the focus
    // moves. QWidget::focusWidget() also works when the window is not active.
    QTest::keyClick(dialog->focusWidget(), key, modifiers);
  };
  const auto focused = [&] { return dialog->focusWidget(); };
  // The summary's button, then each row's three actions in the rows' order,
  // each brought into sight, then the footer.
  press(Qt::Key_Tab);
  EXPECT_EQ(focused()->objectName(), "review-all-details");
  // Twelve rows start closed, so a row has exactly three stops; its path label joins the tab order
  // only once it is open.
  for (const QString& id : expectedOrder(12)) {
    for (const char* action : {"reveal", "details", "remove"}) {
      press(Qt::Key_Tab);
      // Stops at the first wrong widget, since the remaining steps would fail as a consequence.
      ASSERT_EQ(focused()->objectName(), action) << id.toStdString();
      EXPECT_EQ(focused()->parentWidget()->objectName(), "review-entry-" + id);
      // The button's rectangle in viewport coordinates. contains() requires the whole button to be
      // visible, not just a part of it.
      const QRect at(focused()->mapTo(list->viewport(), QPoint(0, 0)), focused()->size());
      EXPECT_TRUE(list->viewport()->rect().contains(at)) << id.toStdString() << " " << action;
    }
  }
  press(Qt::Key_Tab);
  EXPECT_EQ(focused()->objectName(), "keep-reviewing");
  press(Qt::Key_Backtab);
  // Going back from the footer lands on the list itself, not on the last row's button, so the Home
  // key below reaches the list.
  EXPECT_EQ(focused(), list);

  // From the top into the first row, open its details from the keyboard, and copy its path.
  press(Qt::Key_Home);
  // Three tabs from the list: the summary's button, then reveal and details of the first row, i1.
  press(Qt::Key_Tab);
  press(Qt::Key_Tab);
  press(Qt::Key_Tab);
  ASSERT_EQ(focused()->objectName(), "details");
  QWidget* first = focused()->parentWidget();
  press(Qt::Key_Space);
  // Opening the details must not take the focus off the button, although its text changes and the
  // row grows.
  EXPECT_EQ(focused()->objectName(), "details");
  EXPECT_EQ(button(first, "details")->text(), "Hide details");
  // Back over reveal to the path label, which can take the focus now that the row is open.
  press(Qt::Key_Backtab);
  press(Qt::Key_Backtab);
  auto* path = shown<QLabel>(first, "path");
  ASSERT_NE(path, nullptr);
  ASSERT_EQ(focused(), path);
  press(Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(path->selectedText(), "/Users/me/Library/Caches/i1");

  // Removing from the keyboard hands the focus to the next row's same action.
  press(Qt::Key_Tab);
  press(Qt::Key_Tab);
  press(Qt::Key_Tab);
  ASSERT_EQ(focused()->objectName(), "remove");
  press(Qt::Key_Space);
  EXPECT_EQ(calls.removed, QStringList{"i1"});
  EXPECT_EQ(focused()->objectName(), "remove");
  // i1 is gone and i2 follows it in the trash group, so the next Space would remove i2.
  EXPECT_EQ(focused()->parentWidget()->objectName(), "review-entry-i2");
}

// The parameter is a language code, used both to choose the strings and to name the pictures.
class CleanupReviewDialogShots : public ::testing::TestWithParam<const char*> {};

// Saves two pictures per language for people to look at: a short mixed selection and a long narrow
// one. It has no expectations of its own.
TEST_P(CleanupReviewDialogShots, Pictures) {
  OrvaneStrings::use(QString::fromUtf8(GetParam()));
  Calls calls;
  Map reasoned = finding({.id = "xcode", .category = "Developer", .tier = "review", .bytes = 4200000000,
                          .path = "/Users/me/Library/Developer/Xcode/DerivedData", .title = "Xcode derived data"});
  reasoned.set("reason", "Build products that Xcode recreates on the next build.");
  // Here the total does match the items: 4200000000 + 830000000 + 120000000 = 5150000000. The
  // three items also bring in different categories, a tool action and a written reason.
  auto dialog = dialogOf({reasoned, finding({.id = "npm", .action = "tool", .bytes = 830000000, .title = "npm cache"}),
                          finding({.id = "old.dmg", .category = "Downloads", .bytes = 120000000,
                                   .path = "/Users/me/Downloads/old.dmg"})},
                         5150000000, calls);
  dialog->resize(600, 720);
  orvane::testing::saveShot(*dialog, QStringLiteral("cleanup_review_") + QString::fromUtf8(GetParam()));
  // A long selection in a narrow window, scrolled into its middle, some details open.
  auto window = windowOf(400);
  auto longer = std::make_unique<CleanupReviewDialog>(many(5000, "IMG_"), 0, nullptr, nullptr, window.get());
  longer->open();
  listOf(*longer)->verticalScrollBar()->setValue(listOf(*longer)->verticalScrollBar()->maximum() / 2);
  // Opens the first details button found on show, and skips the click if there is none, so the
  // picture is still taken.
  if (QPushButton* item = shown<QPushButton>(longer.get(), "details")) QTest::mouseClick(item, Qt::LeftButton);
  orvane::testing::saveShot(*longer, QStringLiteral("cleanup_review_long_") + QString::fromUtf8(GetParam()));
  // Later tests compare English texts, so the language is put back.
  OrvaneStrings::use(QStringLiteral("en"));
}

// Both languages run the same body; the code at the end of the file name keeps their pictures from
// overwriting each other.
INSTANTIATE_TEST_SUITE_P(Languages, CleanupReviewDialogShots, ::testing::Values("en", "ja"));

}  // namespace
