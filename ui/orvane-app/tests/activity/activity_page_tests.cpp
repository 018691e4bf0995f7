// The activity page and the "Finish freeing space" guide on the real widgets
// and the real controller, over a scripted native channel.

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "../findings/findings_fixture.hpp"
#include "../page_fixture.hpp"
#include "orvane_app/activity_page.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "orvane_engine/testing/scripted_engine.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/kit.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::testing {
namespace {

using orvane_engine::testing::FakeChannel;
using platform::channel::List;
using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::run_until;

// Whole seconds since the epoch, the numeric form of a session's date; the ISO text form is tested
// beside it. The day and hour shown depend on the machine's time zone, so expected titles are
// computed from this value, not written out.
constexpr std::int64_t kCreated = 1772614800;  // 2026-03-04 09:00 UTC

// Builds n placeholder items, so items(3) gives item-0, item-1 and item-2, and 0 gives an empty
// list. The tests here check only how many there are, through the count in a card's subtitle.
List items(int n) {
  List out;
  for (int i = 0; i < n; ++i) out.push_back(Value(Map{{"id", "item-" + std::to_string(i)}}));
  return out;
}

// Each test puts data straight into the controller, calls refresh() so the page reads it again,
// then finds widgets by object name and checks what they show. Clicks go to the real buttons, and
// the native side answers only as the test has scripted it.
class ActivityPageTest : public PageTest {
 protected:
  ActivityPage* page = nullptr;

  void SetUp() override {
    open(Destination::activity);
    // The cast is unchecked, so it relies on the window keeping an ActivityPage under this
    // destination.
    page = static_cast<ActivityPage*>(window->page(Destination::activity));
    refresh();
  }
  // A missing label gives "<absent>" instead of a null dereference, so the comparison fails with a
  // readable value and stays distinct from a label that exists but is empty.
  QString text(QWidget* in, const char* name) const {
    auto* label = in->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<absent>");
  }
  // The index must be below sessionCount(), because sessionCard() gives null past the end. The
  // lookup is by object name, so it finds the button whatever its caption or language.
  QPushButton* action(int index) const {
    return page->sessionCard(index)->findChild<QPushButton*>(QStringLiteral("session-action"));
  }
  // isVisibleTo() asks whether the widget would show if the window did, so the result does not
  // depend on the window being on screen. A widget that does not exist counts as not shown.
  bool shown(const char* name) const {
    auto* widget = page->findChild<QWidget*>(QString::fromLatin1(name));
    return widget && widget->isVisibleTo(window.get());
  }
  // Looked up again on each call because a dialog comes and goes within a test. A closed dialog
  // may still be found for a while, which is why callers test isVisible() as well as null.
  platform::ui::ConfirmDialog* dialog() const {
    return window->findChild<platform::ui::ConfirmDialog*>(QStringLiteral("confirm-dialog"));
  }
  // No message bar and a bar with empty text both give an empty string, so expecting "" means that
  // nothing was said to the user.
  QString briefMessage() const {
    auto* bar = window->findChild<QLabel*>(QStringLiteral("brief-message"));
    return bar ? bar->text() : QString();
  }
};

TEST_F(ActivityPageTest, SessionCardsByKindWithAnEmptyLogShowBothListAndEmptyState) {
  // The rows vary one fact at a time: a date as text, as seconds or absent; a tool cleanup marked
  // by destination or by kind; a photo cleanup, which is not restorable and has no tool mark. The
  // third has no items at all and must count as 0.
  controller->history = {
      Map{{"id", "native-1"}, {"created", "2026-03-04T09:05:00Z"}, {"items", items(3)}},
      Map{{"id", "engine-1"}, {"created", Value::int64(kCreated)}, {"items", items(1)}},
      Map{{"sessionId", "undated"}},
      Map{{"id", "tool-1"}, {"destination", "owningTool"}, {"status", "pending"}, {"restorable", false}, {"items", items(2)}},
      Map{{"id", "tool-2"}, {"kind", "toolCleanup"}, {"status", "completed"}, {"restorable", false}},
      Map{{"id", "photos-1"}, {"restorable", false}, {"status", "completed"}, {"items", items(4)}},
      Map{{"id", "photos-2"}, {"restorable", false}, {"status", "pending"}},
  };
  refresh();
  // An assertion rather than an expectation, because the loop below dereferences seven cards.
  ASSERT_EQ(page->sessionCount(), 7);
  EXPECT_TRUE(shown("sessions-title"));
  // The empty state belongs to the log, not to the sessions: no entry has been logged yet, so it
  // shows together with the seven cards.
  EXPECT_TRUE(shown("activity-empty"));
  EXPECT_EQ(text(page, "sessions-title"), "Cleanup sessions");

  const QString iso = OrvaneStrings::date(QDateTime::fromString("2026-03-04T09:05:00Z", Qt::ISODate));
  // Row i describes history entry i, so the two lists must keep the same order and length. The
  // count is put into one fixed wording, hence "1 recorded items" for a single item.
  struct Case {
    QString title;
    const char* subtitle;
    const char* button;
  } cases[] = {
      {iso, "3 recorded items", "Restore"},
      {OrvaneStrings::date(QDateTime::fromSecsSinceEpoch(kCreated)), "1 recorded items", "Restore"},
      {"Cleanup session", "0 recorded items", "Restore"},
      {"Cleanup session", "2 recorded tool cleanup · needs review", "Tool guidance"},
      {"Cleanup session", "0 recorded tool cleanup · completed by owning tool", "Tool guidance"},
      {"Cleanup session", "4 recorded photos · Recently Deleted", "Open Photos guide"},
      {"Cleanup session", "0 recorded photos · removal unverified", "Open Photos guide"},
  };
  for (int i = 0; i < 7; ++i) {
    QWidget* card = page->sessionCard(i);
    EXPECT_EQ(text(card, "session-title"), cases[i].title) << i;
    EXPECT_EQ(text(card, "session-subtitle"), cases[i].subtitle) << i;
    EXPECT_EQ(action(i)->accessibleName(), cases[i].button) << i;
  }
  // a local date with the time, not the stored text
  EXPECT_TRUE(iso.contains(u"2026")) << iso.toStdString();
  // The expected titles come from the same date helper the page is compared with, so equality
  // alone would also hold if the helper returned its input. These checks rule that out.
  EXPECT_NE(iso, "2026-03-04T09:05:00Z");
  EXPECT_TRUE(cases[1].title.contains(u"2026"));
  saveShot(*window, "activity_sessions_en");

  OrvaneStrings::use(QStringLiteral("ja"));
  // The cards already exist with English text, so the page is refreshed after the language changes
  // and before they are read.
  refresh();
  EXPECT_EQ(text(page->sessionCard(0), "session-subtitle"), "記録された項目 3 件");
  EXPECT_EQ(text(page->sessionCard(2), "session-title"), "クリーンアップセッション");
  EXPECT_NE(action(3)->accessibleName(), "Tool guidance");
  EXPECT_EQ(text(page, "sessions-title"), orvane::tr("Cleanup sessions"));
  // If the table had no entry and tr() handed back the English text, the comparison above would
  // still pass. This one makes sure a translation exists.
  EXPECT_NE(text(page, "sessions-title"), "Cleanup sessions");
  saveShot(*window, "activity_sessions_ja");

  // fewer sessions later: the extra cards go away
  controller->history.resize(1);
  refresh();
  EXPECT_EQ(page->sessionCount(), 1);
  EXPECT_FALSE(page->sessionCard(1));
  int visible = 0;
  // Counts visible cards rather than children, since surplus cards may stay in the widget tree as
  // long as they are hidden.
  for (QWidget* card : page->findChildren<QWidget*>(QStringLiteral("session-card")))
    visible += card->isVisibleTo(window.get());
  EXPECT_EQ(visible, 1);
}

TEST_F(ActivityPageTest, NoSessionsNoListAndTheLogNewestFirst) {
  refresh();
  EXPECT_FALSE(shown("sessions-title"));
  EXPECT_TRUE(shown("activity-empty"));
  saveShot(*window, "activity_empty_en");
  // The success flag is left at its default here and passed as false on the next call; the icon
  // checks below tell the two apart.
  controller->_log("Restore completed", "2 items restored. 0 skipped.");
  controller->_log("Operation needs attention", "Trash unavailable", false);
  refresh();
  EXPECT_FALSE(shown("activity-empty"));
  ASSERT_EQ(page->entryCount(), 2);
  // Index 0 is the entry logged last, so the failure comes before the restore.
  QWidget* newest = page->entryCard(0);
  EXPECT_EQ(text(newest, "entry-title"), "Operation needs attention");
  EXPECT_FALSE(newest->findChild<QLabel*>("entry-icon")->property("success").toBool());
  // The colour is read from the WindowText role, the one a QLabel draws its text with: amber for a
  // failure, green for a success.
  EXPECT_EQ(newest->findChild<QLabel*>("entry-icon")->palette().color(QPalette::WindowText), QColor(0xAE7929));
  QWidget* older = page->entryCard(1);
  EXPECT_EQ(older->findChild<QLabel*>("entry-icon")->palette().color(QPalette::WindowText), QColor(0x17856C));
  // The controller's own list is newest first too, so index 1 there and card 1 on the page are the
  // same entry.
  EXPECT_EQ(text(older, "entry-date"), OrvaneStrings::date(controller->activity[1].date, true));
  saveShot(*window, "activity_log_en");

  // details built at run time are translated through their patterns
  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  // The pointer was taken before the language change. Reading it here relies on refresh() updating
  // the existing cards when the number of entries is unchanged.
  EXPECT_EQ(text(older, "entry-title"), orvane::tr("Restore completed"));
  EXPECT_NE(text(older, "entry-title"), "Restore completed");
  EXPECT_NE(text(older, "entry-detail"), "2 items restored. 0 skipped.");
  saveShot(*window, "activity_log_ja");
}

TEST_F(ActivityPageTest, WhileCleaningSessionButtonsAreOffButRefreshWorks) {
  controller->history = {Map{{"id", "a"}, {"items", items(1)}}, Map{{"id", "t"}, {"destination", "owningTool"}}};
  // The state is written by hand and no job runs behind it, so it stays at cleaning until the test
  // changes it.
  controller->workState = WorkState::cleaning;
  controller->jobId = QStringLiteral("job");
  refresh();
  EXPECT_FALSE(action(0)->isEnabled());
  EXPECT_FALSE(action(1)->isEnabled());
  // A click on a disabled button does nothing, so this must hold before the click below can prove
  // anything.
  ASSERT_TRUE(page->refreshButton()->isEnabled());
  EXPECT_EQ(page->refreshButton()->accessibleName(), "Refresh history");
  QTest::mouseClick(page->refreshButton(), Qt::LeftButton);
  EXPECT_TRUE(controller->engineStart);  // the history reload has started
  controller->workState = WorkState::complete;
  // The state was set directly on the field, so the page is told to read it again before the
  // button is checked.
  refresh();
  EXPECT_TRUE(action(0)->isEnabled());
}

TEST_F(ActivityPageTest, ToolGuidanceAsksTheControllerWhichExplains) {
  controller->history = {Map{{"id", "tool-1"}, {"destination", "owningTool"}, {"restorable", false}}};
  refresh();
  QTest::mouseClick(action(0), Qt::LeftButton);
  // The explanation arrives as a controller notice some time after the click, so the test pumps
  // events until it is there.
  ASSERT_TRUE(run_until([&] { return controller->notice.has_value(); }));
  EXPECT_TRUE(controller->notice->startsWith(u"This cache cleanup was handled by its owning tool."));
  // Unlike the photo sessions, a tool session is answered by the notice alone, with no guide
  // dialog.
  EXPECT_FALSE(dialog());
}

TEST_F(ActivityPageTest, ThePhotosGuideOpensPhotosOrSaysHowByHand) {
  controller->history = {Map{{"id", "photos-1"}, {"restorable", false}, {"status", "completed"}}};
  refresh();
  // Each row scripts one native reply and the message it must lead to: opened gives none, not
  // opened gives the standard hint or the reply's own message if it has one, and a failed call
  // gives the standard hint again.
  struct Case {
    std::function<void()> script;
    const char* message;
  } cases[] = {
      {[&] { native.answer("openPhotos", Value(Map{{"opened", true}})); }, ""},
      {[&] { native.answer("openPhotos", Value(Map{{"opened", false}})); },
       "Open Photos manually, then find Recently Deleted."},
      {[&] { native.answer("openPhotos", Value(Map{{"opened", false}, {"message", "Photos is not installed."}})); },
       "Photos is not installed."},
      {[&] { native.fail("openPhotos", "unavailable", "no"); }, "Open Photos manually, then find Recently Deleted."},
  };
  for (const Case& c : cases) {
    // Removes the message of the previous row so that it cannot pass for the new one. On the first
    // row there may be none, and deleting null does nothing.
    delete window->findChild<QLabel*>(QStringLiteral("brief-message"));
    c.script();
    QTest::mouseClick(action(0), Qt::LeftButton);
    ASSERT_TRUE(run_until([&] { return dialog() != nullptr && dialog()->isVisible(); }));
    platform::ui::ConfirmDialog* open = dialog();
    EXPECT_EQ(open->windowTitle(), "Finish freeing space");
    EXPECT_TRUE(open->findChild<QLabel*>("guide-steps")->text().startsWith(u"1. Open Photos and find Recently Deleted.\n\n2."));
    EXPECT_TRUE(open->findChild<QLabel*>("guide-shared-library"));
    EXPECT_EQ(open->findChild<QLabel*>("guide-warning")->palette().color(QPalette::WindowText), QColor(0x9C2F1F));
    EXPECT_EQ(open->actionButton()->text(), "Open Photos");
    EXPECT_EQ(open->cancelButton()->text(), "Close");
    if (*c.message == '\0') saveShot(*window, "activity_photos_guide_en");
    // Calls add up over the rows, so the wait compares with the count just before the click, not
    // with a fixed number.
    const std::size_t before = native.count("openPhotos");
    QTest::mouseClick(open->actionButton(), Qt::LeftButton);
    ASSERT_TRUE(run_until([&] { return native.count("openPhotos") == before + 1; }));
    drain_events();
    // Looks the dialog up again instead of using the earlier pointer, which may no longer be valid
    // after the button closed it.
    EXPECT_FALSE(dialog() && dialog()->isVisible());  // closed before the call
    EXPECT_EQ(briefMessage(), c.message);
    // The window's flag must be cleared whichever way the native call ended.
    EXPECT_FALSE(window->state()._dialogOpen);
  }
}

TEST_F(ActivityPageTest, TheTrashGuideFallsBackToStorageSettings) {
  // Scripted for both passes, although only the failing one should call it; the count at the end
  // of the loop shows whether it did.
  native.answer("openSettings", Value(Map{}));
  for (bool fails : {false, true}) {
    if (fails)
      native.fail("openTrash", "unavailable", "no file manager");
    else
      native.answer("openTrash", Value(Map{}));
    // The guide finishes only after its dialog is answered, so it is started without waiting;
    // otherwise the test could never reach the click.
    platform::ui::detach(permanentGuide(*window, false));
    ASSERT_TRUE(run_until([&] { return dialog() != nullptr && dialog()->isVisible(); }));
    EXPECT_TRUE(dialog()->findChild<QLabel*>("guide-steps")->text().startsWith(u"1. Open Trash in Finder."));
    EXPECT_FALSE(dialog()->findChild<QLabel*>("guide-shared-library"));
    EXPECT_EQ(dialog()->actionButton()->text(), "Open Trash");
    if (fails) saveShot(*window, "activity_trash_guide_en");
    QTest::mouseClick(dialog()->actionButton(), Qt::LeftButton);
    drain_events();
    // Counts carry over between passes: 1 after the first, 2 after the second.
    ASSERT_TRUE(run_until([&] { return native.count("openTrash") == (fails ? 2u : 1u); }));
    // The failure must travel back before the fallback is called, so events are drained once more
    // before openSettings is counted.
    drain_events();
    EXPECT_EQ(native.count("openSettings"), fails ? 1u : 0u);
  }
  // The loop leaves a single openSettings call, the fallback of the second pass, so index 0 is the
  // one to inspect.
  EXPECT_EQ(textForm(native.callsOf("openSettings")[0].arguments.find("section")), "storage");
}

TEST_F(ActivityPageTest, TheGuideInJapanese) {
  OrvaneStrings::use(QStringLiteral("ja"));
  platform::ui::detach(permanentGuide(*window, true));
  ASSERT_TRUE(run_until([&] { return dialog() != nullptr && dialog()->isVisible(); }));
  EXPECT_EQ(dialog()->windowTitle(), orvane::tr("Finish freeing space"));
  EXPECT_NE(dialog()->windowTitle(), "Finish freeing space");
  EXPECT_FALSE(dialog()->findChild<QLabel*>("guide-steps")->text().startsWith(u"1. Open"));
  saveShot(*window, "activity_photos_guide_ja");
  QTest::mouseClick(dialog()->cancelButton(), Qt::LeftButton);
  drain_events();
  // Closing the guide must not reach the native side, and it has to clear the dialog flag just as
  // the action button does.
  EXPECT_EQ(native.count("openPhotos"), 0u);
  EXPECT_FALSE(window->state()._dialogOpen);
}

}  // namespace
}  // namespace orvane::testing
