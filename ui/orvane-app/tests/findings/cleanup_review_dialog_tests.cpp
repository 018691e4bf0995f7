#include "orvane_app/findings/cleanup_review_dialog.hpp"
#include "orvane_app/findings/review_widgets.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QAbstractScrollArea>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "findings_fixture.hpp"

namespace {

using namespace orvane;
using orvane::testing::finding;
using orvane::testing::Spec;

struct Calls {
  QStringList revealed;
  QStringList removed;
};

std::unique_ptr<CleanupReviewDialog> dialogOf(std::vector<Map> items, std::int64_t bytes, Calls& calls) {
  auto dialog = std::make_unique<CleanupReviewDialog>(
      std::move(items), bytes, [&calls](const Finding& f) { calls.revealed.push_back(f.path()); },
      [&calls](const Finding& f) { calls.removed.push_back(f.id()); });
  dialog->resize(600, 700);
  dialog->open();
  return dialog;
}

QString labelText(const QWidget& root, const char* name) {
  const auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<absent>");
}

QAbstractScrollArea* listOf(const QWidget& dialog) {
  return dialog.findChild<QAbstractScrollArea*>(QStringLiteral("review-entries"));
}

// The shown child of that name, as a person sees it; none when it is absent or hidden.
template <class T = QWidget>
T* shown(const QWidget* root, const char* name) {
  if (!root) return nullptr;
  for (T* child : root->findChildren<T*>(QString::fromLatin1(name)))
    if (child->isVisibleTo(root)) return child;
  return nullptr;
}

// An item's entry, the list scrolled page by page from its top until it
// shows, as a person looks for it; none when no page shows it.
QWidget* entry(const QWidget& dialog, const char* id) {
  const QByteArray name = QByteArray("review-entry-") + id;
  if (QWidget* found = shown(&dialog, name.constData())) return found;
  QScrollBar* bar = listOf(dialog)->verticalScrollBar();
  for (int value = 0;; value += bar->pageStep()) {
    bar->setValue(value);
    if (QWidget* found = shown(&dialog, name.constData())) return found;
    if (value >= bar->maximum()) return nullptr;
  }
}

QPushButton* button(const QWidget* root, const char* name) {
  return root ? root->findChild<QPushButton*>(QString::fromLatin1(name)) : nullptr;
}

QStringList texts(const QWidget& root, const QString& name) {
  QStringList out;
  for (const auto* label : root.findChildren<QLabel*>(name)) out.push_back(label->text());
  return out;
}

TEST(CleanupReviewDialog, OneTrashItemIsSingularOpenAndPlain) {
  Calls calls;
  auto dialog = dialogOf({finding({.id = "a", .bytes = 2500000, .path = "/Users/me/<img src=x>.zip",
                                   .title = "<img src=x>.zip"})},
                         2500000, calls);
  EXPECT_EQ(labelText(*dialog, "review-count"), "1 item selected");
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
  EXPECT_TRUE(button(dialog.get(), "keep-reviewing")->hasFocus() || !dialog->isActiveWindow());
  QTest::mouseClick(button(item, "reveal"), Qt::LeftButton);
  EXPECT_EQ(calls.revealed, QStringList{"/Users/me/<img src=x>.zip"});
}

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
  EXPECT_EQ(shown<QLabel>(entry(*large, "b"), "path"), nullptr);
  EXPECT_EQ(button(entry(*large, "b"), "details")->text(), "Details");
  EXPECT_EQ(button(large.get(), "review-all-details")->text(), "Show all details");
  // Within a group the largest item comes first.
  const QScrollBar* bar = listOf(*large)->verticalScrollBar();
  const auto top = [&](const char* id) {
    QWidget* found = entry(*large, id);
    return found ? found->y() + bar->value() : -1;
  };
  for (const char* id : {"a", "b", "c"}) EXPECT_LT(top("d"), top(id)) << id;
}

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
    for (const char* action : c.actions) items.push_back(finding({.id = std::to_string(items.size()), .action = action}));
    Calls calls;
    auto dialog = dialogOf(items, 0, calls);
    EXPECT_EQ(dialog->actionLabel(), c.label);
    EXPECT_EQ(button(dialog.get(), "review-action")->text(), c.label);
    EXPECT_EQ(button(dialog.get(), "review-action")->isEnabled(), c.enabled) << c.label;
  }
}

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

TEST(CleanupReviewDialog, DroppingItemsFollowsWhatRemains) {
  Calls calls;
  auto dialog = dialogOf({finding({.id = "a", .bytes = 1500}), finding({.id = "b", .action = "none", .bytes = 100}),
                          finding({.id = "c", .bytes = 3000, .path = "-"})},
                         1000000, calls);
  dialog->findChild<QWidget*>("review-entries")->setFocus();
  EXPECT_EQ(labelText(*dialog, "review-size"), "1.0 MB selected size");
  EXPECT_FALSE(button(dialog.get(), "review-action")->isEnabled());
  EXPECT_FALSE(button(entry(*dialog, "c"), "reveal")->isEnabled());
  QTest::mouseClick(button(entry(*dialog, "b"), "remove"), Qt::LeftButton);
  EXPECT_EQ(calls.removed, QStringList{"b"});
  EXPECT_EQ(entry(*dialog, "b"), nullptr);
  EXPECT_TRUE(button(dialog.get(), "review-action")->isEnabled());
  EXPECT_EQ(dialog->actionLabel(), "Move 2 items to Trash");
  EXPECT_EQ(labelText(*dialog, "review-size"), "4.5 KB selected size");
  EXPECT_EQ(labelText(*dialog, "review-count"), "2 items selected");
  EXPECT_TRUE(dialog->isVisible());
  QTest::mouseClick(button(entry(*dialog, "a"), "remove"), Qt::LeftButton);
  // One left: the singular, and the path-less item's collapsed form is gone
  // because only three were given and all started open.
  EXPECT_EQ(labelText(*dialog, "review-count"), "1 item selected");
  QTest::mouseClick(button(entry(*dialog, "c"), "remove"), Qt::LeftButton);
  EXPECT_EQ(calls.removed, (QStringList{"b", "a", "c"}));
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->answer(), false);
}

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

TEST(CleanupReviewDialog, EmptyPathAndUnknownSize) {
  Calls calls;
  Map unknown = finding({.id = "u", .category = "Logs", .bytes = 4000, .path = "-"});
  unknown.set("bytesKnown", false);
  auto dialog = dialogOf({unknown, finding({.id = "a"}), finding({.id = "b"}), finding({.id = "c"})}, 0, calls);
  QWidget* item = entry(*dialog, "u");
  EXPECT_FALSE(button(item, "reveal")->isEnabled());
  EXPECT_EQ(item->findChild<platform::ui::ElidedLabel*>("line")->text(), "Logs · Recommended · in ");
  EXPECT_EQ(item->findChild<QLabel*>("size")->text(), "Size unknown");
  EXPECT_TRUE(texts(*dialog, "review-chip").contains("Logs · 4.0 KB"));
  QTest::mouseClick(button(entry(*dialog, "a"), "remove"), Qt::LeftButton);
  EXPECT_EQ(labelText(*dialog, "review-size"), "6.0 KB selected size");
}

TEST(CleanupReviewDialog, JapaneseItemLinesAndNotes) {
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

class CleanupReviewDialogShots : public ::testing::TestWithParam<const char*> {};

TEST_P(CleanupReviewDialogShots, Pictures) {
  OrvaneStrings::use(QString::fromUtf8(GetParam()));
  Calls calls;
  Map reasoned = finding({.id = "xcode", .category = "Developer", .tier = "review", .bytes = 4200000000,
                          .path = "/Users/me/Library/Developer/Xcode/DerivedData", .title = "Xcode derived data"});
  reasoned.set("reason", "Build products that Xcode recreates on the next build.");
  auto dialog = dialogOf({reasoned, finding({.id = "npm", .action = "tool", .bytes = 830000000, .title = "npm cache"}),
                          finding({.id = "old.dmg", .category = "Downloads", .bytes = 120000000,
                                   .path = "/Users/me/Downloads/old.dmg"})},
                         5150000000, calls);
  dialog->resize(600, 720);
  orvane::testing::saveShot(*dialog, QStringLiteral("cleanup_review_") + QString::fromUtf8(GetParam()));
  OrvaneStrings::use(QStringLiteral("en"));
}

INSTANTIATE_TEST_SUITE_P(Languages, CleanupReviewDialogShots, ::testing::Values("en", "ja"));

}  // namespace
