// The companion page on the real widgets and the real controller, with a
// scripted host, a scripted native channel and virtual time.

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "../findings/findings_fixture.hpp"
#include "../page_fixture.hpp"
#include "page_host.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/companion_page.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "orvane_engine/testing/scripted_engine.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/services.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using orvane_engine::testing::FakeChannel;
using platform::channel::List;
using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::run_until;

// The page names a device by the first eight characters of its id, so these two must differ there:
// they show as "Device ab12cd34" and "Device 9f9f9f9f".
const QString kDevice = QStringLiteral("ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12");
const QString kOther = QStringLiteral("9f9f9f9f00000000000000000000000000000000000000000000000000000001");

// A linked client whose transfers finish at once and do nothing. The resume button needs only that
// the controller has such a client, so no test here looks at what the methods return.
class AnyClient final : public CompanionClient {
 public:
  bool linked() const override { return true; }
  void cancelTransfers() override {}
  void dispose() override {}
  platform::ui::Task<QString> upload(QString, QString id, Map) override { co_return id; }
  platform::ui::Task<QString> requestCompression(QString, QString) override { co_return QString(); }
  platform::ui::Task<Value> status(QString) override { co_return Value(Map{}); }
  platform::ui::Task<> download(QString, QString) override { co_return; }
};

// Builds one archive entry as the page reads it from controller->archives. Empty optionals leave
// their key out altogether, and so do a count of 0 and a null name, so a test can tell "not
// reported" from a value. For example item("solo", nullopt, nullopt, 0, 5) has empty metadata and
// 5 bytes.
Map item(const char* id, std::optional<const char*> bundle, std::optional<int> index, int count, std::int64_t bytes,
         const char* name = nullptr, bool sizeOnly = false) {
  Map metadata;
  if (bundle) metadata.set("bundleId", *bundle);
  if (index) metadata.set("resourceIndex", Value::int64(*index));
  if (count) metadata.set("resourceCount", Value::int64(count));
  if (name) metadata.set("originalFilename", name);
  Map out{{"id", id}, {"state", "ready"}, {"metadata", std::move(metadata)}};
  // The size goes under "size" or "bytes", one of the two, so that a test can check the page reads
  // either key.
  out.set(sizeOnly ? "size" : "bytes", Value::int64(bytes));
  return out;
}

// Opens the window on the companion page and gives the tests a handle on each side of it: the
// scripted host behind the controller, the native channel's answers and the clipboard. Tests
// change the controller or host and then call refresh(), after which the widgets show the new
// state.
class CompanionPageTest : public PageTest {
 protected:
  // Borrowed: the unique_ptr goes to the controller's side. It is null until the controller's
  // factory has run, and each new host replaces it, so don't keep a copy across a new hosting.
  PageHost* host = nullptr;
  // Kept in memory, so that the tests can read both the text and whether it was marked secret
  // without touching the desktop's clipboard.
  platform::ui::MemoryClipboard clipboard;
  CompanionPage* page = nullptr;

  void SetUp() override {
    open(Destination::companion, [this](OrvaneController::Options& options) {
      // The controller calls this factory whenever it needs a host. The raw pointer has to be
      // taken before the return gives up ownership.
      options.newHost = [this](CompanionHost::Compressor) {
        auto made = std::make_unique<PageHost>();
        host = made.get();
        return made;
      };
    });
    const std::string dir = folder.path().toStdString();
    // Both native calls succeed by default: the folder panel picks the fixture's temporary folder,
    // and revealing a file answers with an empty map.
    native.answer("chooseFolder", Value(Map{{"path", dir}}));
    native.answer("reveal", Value(Map{}));
    page = static_cast<CompanionPage*>(window->page(Destination::companion));
    // Set before the first copy, so that each test's copied code lands in the fixture's clipboard.
    page->setClipboard(&clipboard);
    refresh();
  }
  // Takes the short way to a running host: it makes one through the controller's factory and
  // starts it, without the page's button. The start is a detached task, so the events are drained
  // before the page is refreshed and the payload checked.
  void hosting() {
    controller->host = controller->_newHost();
    platform::ui::detach(controller->startHost());
    drain_events();
    refresh();
    // A failed ASSERT returns from this helper only and not from the test that called it.
    ASSERT_TRUE(controller->pairingPayload.has_value());
  }
  // Finds a descendant of the page by object name and type. The result is null if none matches,
  // and callers that use it directly rely on the widget being there.
  template <class T = QWidget>
  T* child(const char* name) const {
    return page->findChild<T*>(QString::fromLatin1(name));
  }
  // A widget that doesn't exist counts as not shown, so EXPECT_FALSE(shown(...)) holds for a
  // hidden widget and for one never built.
  bool shown(const char* name) const {
    auto* w = child(name);
    // isVisibleTo asks whether the widget would show if the window did, so the answer depends on
    // the page's own hiding and not on the window being on screen.
    return w && w->isVisibleTo(window.get());
  }
  // Two rows from the host: a live photo of two items, then one alone.
  void hostingALivePhotoAndASoloItem() {
    // Calls hosting(), then has the refresh button fetch the archive. Wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or a test would go on without its rows.
    hosting();
    // The two halves of the live photo are apart, with the solo item between them, so three items
    // make two rows only if they are grouped by bundle and not by being neighbours.
    host->archives = {item("a", "live-1", 0, 2, 100, "IMG_1.HEIC"), item("solo", std::nullopt, std::nullopt, 0, 5),
                      item("b", "live-1", 1, 2, 30)};
    QTest::mouseClick(page->archive()->refreshButton(), Qt::LeftButton);
    ASSERT_TRUE(run_until([&] { return page->archive()->rowCount() == 2; }));
  }
  // A click in the middle of a row's button, as a person would.
  static void click(ArchiveBrowser* browser, int row, ArchiveBrowser::RowAction which) {
    // The row buttons are areas inside rows() and not widgets of their own, so the click goes to
    // rows() at a point that buttonRect gives in its coordinates.
    QTest::mouseClick(browser->rows(), Qt::LeftButton, {}, browser->buttonRect(row, which).center());
  }
  // Returns "<absent>" when there is no such label, which keeps a label that was never built apart
  // from one with empty text.
  static QString text(QWidget* in, const char* name) {
    auto* label = in->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<absent>");
  }
};

// Runs through the idle page first, then the same page with other work going on, then in Japanese.
TEST_F(CompanionPageTest, BeforeHostingOnlyTheWayToPairAndTheEmptyArchive) {
  EXPECT_TRUE(shown("create-pairing-code"));
  EXPECT_FALSE(shown("pairing"));
  EXPECT_FALSE(shown("trusted-devices-box"));
  EXPECT_FALSE(shown("pending-computer-job"));
  EXPECT_FALSE(shown("customer-session"));
  EXPECT_TRUE(shown("archive-empty"));
  EXPECT_EQ(page->archive()->rowCount(), 0);
  EXPECT_EQ(page->archive()->refreshButton()->accessibleName(), "Refresh archive");
  EXPECT_EQ(text(page, "companion-status"), "Your devices, working together");
  // starting to host is never blocked by other work
  controller->workState = WorkState::cleaning;
  controller->jobId = QStringLiteral("job");
  refresh();
  EXPECT_TRUE(child<QPushButton>("create-pairing-code")->isEnabled());
  // The same busy state that leaves pairing open turns the archive's refresh off, so the two
  // buttons must not share one enabled rule.
  EXPECT_FALSE(page->archive()->refreshButton()->isEnabled());
  EXPECT_TRUE(child<ActionCard>("compress-and-keep")->button()->isEnabled());
  // The card's button leads to the videos page. It works while busy, because it only changes the
  // destination.
  QTest::mouseClick(child<ActionCard>("compress-and-keep")->button(), Qt::LeftButton);
  EXPECT_EQ(controller->destination, Destination::videos);
  // The work state and the destination, which the click changed, are put back by hand, so that the
  // pictures show the idle companion page.
  controller->workState = WorkState::idle;
  controller->destination = Destination::companion;
  refresh();
  saveShot(*window, "companion_idle_en");
  // Changing the language doesn't redraw the page by itself here; the refresh() after it brings
  // the new texts in.
  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  // Two checks, because either alone could pass wrongly: the name must be what tr gives, and it
  // must differ from the English source.
  EXPECT_EQ(child<QPushButton>("create-pairing-code")->accessibleName(), orvane::tr("Create a pairing code"));
  EXPECT_NE(child<QPushButton>("create-pairing-code")->accessibleName(), "Create a pairing code");
  saveShot(*window, "companion_idle_ja");
}

// Starts from the page's own button, unlike hosting(), and checks the code from the outside: the
// widget is grabbed as a picture and a separate program reads it back.
TEST_F(CompanionPageTest, TheQrCodeReadsAsThePairingText) {
  QTest::mouseClick(child<QPushButton>("create-pairing-code"), Qt::LeftButton);
  ASSERT_TRUE(run_until([&] { return controller->pairingPayload.has_value(); }));
  refresh();
  EXPECT_FALSE(shown("create-pairing-code"));
  ASSERT_TRUE(shown("pairing"));
  EXPECT_EQ(text(page, "companion-status"), "Ready for a private connection");
  saveShot(*window, "companion_pairing_en");
  const QString file = folder.path() + "/qr.png";
  ASSERT_TRUE(page->qrCode()->grab().save(file));
  const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  // Without the tool the test fails rather than skips, so a machine that can't read the code never
  // reports it as checked.
  ASSERT_FALSE(zbar.isEmpty()) << "zbarimg (zbar-tools) is needed";
  QProcess decode;
  // --raw prints the bare text without the symbology in front, and -q leaves out the statistics,
  // so the output can be compared with the payload.
  decode.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), file});
  ASSERT_TRUE(decode.waitForFinished(20000));
  // The tool ends its output with a line break, which trimmed() takes off before the comparison.
  EXPECT_EQ(QString::fromUtf8(decode.readAllStandardOutput()).trimmed(), kPayload);
  // a short text gets a low version, still with its quiet zone inside the square
  const QImage small = qrImage(QStringLiteral("orvane://pair?v=1"), 220);
  EXPECT_EQ(small.size(), QSize(220, 220));
  // Row 20 must be white from edge to edge, so it has to lie in the margin. At version 1 a code is
  // 21 modules wide, 29 with four quiet ones on each side; 220 / 29 gives modules of about 7
  // pixels and a margin of about 28. The column is printed on failure.
  for (int i = 0; i < 220; ++i) EXPECT_EQ(small.pixel(i, 20), QColor(Qt::white).rgb()) << i;

  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  saveShot(*window, "companion_pairing_ja");
  // Closing runs as a task too, so the test waits for the payload to go before it looks at the
  // widgets.
  QTest::mouseClick(child<QPushButton>("close-connection"), Qt::LeftButton);
  ASSERT_TRUE(run_until([&] { return !controller->pairingPayload.has_value(); }));
  refresh();
  EXPECT_TRUE(shown("create-pairing-code"));
  EXPECT_FALSE(shown("pairing"));
}

// Follows one copied code through its three ends: the minute runs out, other text replaces it, or
// the connection closes. Time is virtual, so nothing here really waits a minute.
TEST_F(CompanionPageTest, TheCopiedCodeIsSecretAndGoesAfterAMinuteUnlessReplaced) {
  hosting();
  QTest::mouseClick(page->copyButton(), Qt::LeftButton);
  EXPECT_EQ(QString::fromStdString(clipboard.text()), kPayload);
  // The mark lets a clipboard keep the code out of its history, so it has to be set along with the
  // text.
  EXPECT_TRUE(clipboard.secret());
  auto* message = window->findChild<QLabel*>(QStringLiteral("brief-message"));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->text(), "Pairing code copied.");
  // Checks both sides of the limit: at 59 seconds the code is still there, and one second later it
  // is gone. Each advance is followed by drain_events so that work the timer queued has run.
  clock.advance(59s);
  drain_events();
  EXPECT_EQ(QString::fromStdString(clipboard.text()), kPayload);
  clock.advance(1s);
  drain_events();
  EXPECT_EQ(clipboard.text(), "");

  // something else copied since stays
  QTest::mouseClick(page->copyButton(), Qt::LeftButton);
  // The page's timer is still pending at this point. When it fires it must compare before it
  // clears, or it would wipe text that isn't its own.
  clipboard.set_text("my own note");
  clock.advance(60s);
  drain_events();
  EXPECT_EQ(clipboard.text(), "my own note");

  // copied again, then the connection closes: the code goes at once
  QTest::mouseClick(page->copyButton(), Qt::LeftButton);
  QTest::mouseClick(child<QPushButton>("close-connection"), Qt::LeftButton);
  // The clock isn't advanced here, so the empty clipboard can come only from the closing and not
  // from the timer.
  ASSERT_TRUE(run_until([&] { return !controller->pairingPayload.has_value(); }));
  drain_events();
  EXPECT_EQ(clipboard.text(), "");
}

// Leaving the page must clean up as closing the connection does, and the timer that is still
// pending must not reach back into the destroyed page.
TEST_F(CompanionPageTest, ClosingTheWindowTakesTheCopiedCodeAway) {
  hosting();
  QTest::mouseClick(page->copyButton(), Qt::LeftButton);
  ASSERT_EQ(QString::fromStdString(clipboard.text()), kPayload);
  listening.cancel();
  // The page goes with its window, so the fixture's page pointer is not to be used after this
  // line.
  window.reset();
  EXPECT_EQ(clipboard.text(), "");
  clock.advance(60s);  // the timer of a page that went touches nothing
  drain_events();
}

// Puts items straight into the controller, without a host, and checks how they are grouped,
// titled, summed and judged complete.
TEST_F(CompanionPageTest, ArchiveRowsByBundle) {
  // Each case pairs the items with the rows expected from them. In the first, "a" (100 in "bytes")
  // and "b" (30 in "size") share live-1, which gives 130 B; indexes 0 and 1 cover the count of 2,
  // so the row is verified. In the second, one of two has arrived, so it is incomplete. An item
  // without a count is complete alone, but a lone item with a count of 2 is not. A row without a
  // file name is called "Original asset".
  struct Case {
    std::vector<Map> items;
    std::vector<std::pair<const char*, const char*>> rows;  // title, line
  } cases[] = {
      {{item("a", "live-1", 0, 2, 100, "IMG_1.HEIC"), item("solo", std::nullopt, std::nullopt, 0, 50, "clip.mov"),
        item("b", "live-1", 1, 2, 30, nullptr, true)},
       {{"IMG_1.HEIC", "130 B · 2 original resources · Verified"}, {"clip.mov", "50 B · 1 original resources · Verified"}}},
      {{item("a", "live-1", 0, 2, 100, "IMG_1.HEIC")}, {{"IMG_1.HEIC", "100 B · 1 original resources · Transfer incomplete"}}},
      {{item("lone", std::nullopt, std::nullopt, 2, 10)}, {{"Original asset", "10 B · 1 original resources · Transfer incomplete"}}},
      {{item("x", "two", std::nullopt, 2, 1, "x.jpg"), item("y", "two", std::nullopt, 2, 1)},
       {{"x.jpg", "2 B · 2 original resources · Transfer incomplete"}}},  // no index: one value
  };
  for (const Case& c : cases) {
    controller->archives = c.items;
    refresh();
    // An ASSERT, since the loop below asks for rows by index and must not go past the end.
    ASSERT_EQ(page->archive()->rowCount(), static_cast<int>(c.rows.size()));
    EXPECT_FALSE(shown("archive-empty"));
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(page->archive()->rowTitle(static_cast<int>(i)), c.rows[i].first);
      EXPECT_EQ(page->archive()->rowLine(static_cast<int>(i)), c.rows[i].second);
    }
  }
  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  // The last case is still loaded, so row 0 is the bundle "two": 1 + 1 gives 2 B, and two items
  // without an index don't make it complete.
  EXPECT_EQ(page->archive()->rowLine(0), "2 B · オリジナルリソース 2 件 · 転送が完了していません");
  // Child 0 is the row's title and child 1 its line. A screen reader must get the translated line
  // and not one kept from before the switch.
  const QAccessibleInterface* line = QAccessible::queryAccessibleInterface(page->archive()->rows())->child(1);
  EXPECT_EQ(line->text(QAccessible::Name), page->archive()->rowLine(0));
}

// heightForWidth can be asked for widths the list doesn't have. The answer must be right for each
// of them, and asking must leave the list's real layout untouched. Both are checked against newly
// built lists that were asked less or nothing.
TEST_F(CompanionPageTest, ArchiveRowsLayOutAndPaintAsIfOnlyTheirOwnWidthHadBeenAskedFor) {
  // Short names on one line and long ones that wrap at narrower widths.
  controller->archives = {item("a", "live-1", 0, 2, 100, "IMG_1.HEIC"),
                          item("b", std::nullopt, std::nullopt, 0, 5,
                               "A_very_long_original_file_name_from_a_camera_that_keeps_going_and_going.MOV"),
                          item("c", "live-2", 0, 1, 70, "Holiday at the lake with the whole family, evening swim.HEIC"),
                          item("d", std::nullopt, std::nullopt, 0, 5, "x.jpg")};
  // Builds a separate list from the same controller. WA_DontShowOnScreen lets show() run the real
  // layout without a window appearing, and the events are drained so that the layout is done
  // before anyone measures.
  const auto built = [this](int width) {
    auto browser = std::make_unique<ArchiveBrowser>();
    browser->setAttribute(Qt::WA_DontShowOnScreen);
    browser->resize(width, 600);
    browser->show();
    browser->sync(*controller);
    drain_events();
    return browser;
  };
  // Gives two rectangles for each row, reveal and then copy, so row i has places 2i and 2i + 1.
  const auto rects = [](ArchiveBrowser& browser) {
    std::vector<QRect> out;
    for (int i = 0; i < browser.rowCount(); ++i)
      for (auto which : {ArchiveBrowser::RowAction::reveal, ArchiveBrowser::RowAction::copy})
        out.push_back(browser.buttonRect(i, which));
    return out;
  };
  auto asked = built(420);
  QWidget* rows = asked->rows();
  // Layouts ask about other widths in turn; every answer is a fresh list's.
  for (int width : {180, 700, 180, 90, 700, rows->width(), 180}) {
    SCOPED_TRACE(width);
    auto fresh = built(420);
    EXPECT_EQ(rows->heightForWidth(width), fresh->rows()->heightForWidth(width));
  }
  // Guards the loop above: if the names didn't wrap at 90, all heights could be equal and the
  // comparisons would prove nothing.
  ASSERT_GT(rows->heightForWidth(90), rows->heightForWidth(700));
  // Asked about other widths, the rows still sit and paint as at their own.
  auto fresh = built(420);
  // The pictures below can match only at equal widths, so a difference here ends the test before
  // they are compared.
  ASSERT_EQ(fresh->rows()->width(), rows->width());
  EXPECT_EQ(rects(*asked), rects(*fresh));
  // Compares pixel by pixel, which also catches text wrapped for another width while the button
  // rectangles are still right.
  EXPECT_EQ(rows->grab().toImage(), fresh->rows()->grab().toImage());
  // Narrowed, the long names wrap as in a list built that narrow.
  asked->resize(240, 600);
  drain_events();
  auto narrow = built(240);
  EXPECT_EQ(rects(*asked), rects(*narrow));
  EXPECT_EQ(rows->grab().toImage(), narrow->rows()->grab().toImage());
  // Place 6 is the reveal button of the fourth row (3 × 2 + 0). It must sit lower at 240 than at
  // 420, because long names above it take more lines.
  EXPECT_GT(rects(*narrow)[6].top(), rects(*fresh)[6].top());
}

// Row 0 stands for the two items "a" and "b". Copying asks the host for both, while revealing asks
// for "a" alone.
TEST_F(CompanionPageTest, SecondCopyTakesTheWholeBundleShowInFinderTheFirstItem) {
  ASSERT_NO_FATAL_FAILURE(hostingALivePhotoAndASoloItem());
  ArchiveBrowser* archive = page->archive();
  click(archive, 0, ArchiveBrowser::RowAction::copy);
  ASSERT_TRUE(run_until([&] { return controller->workState == WorkState::complete; }));
  EXPECT_EQ(host->exported, (std::vector<QString>{"a", "b"}));
  click(archive, 0, ArchiveBrowser::RowAction::reveal);
  ASSERT_TRUE(run_until([&] { return native.count("reveal") == 1; }));
  EXPECT_EQ(host->resolved, (std::vector<QString>{"a"}));
  // beside the buttons, and between them, a click does nothing
  const QRect reveal = archive->buttonRect(0, ArchiveBrowser::RowAction::reveal);
  const QRect copy = archive->buttonRect(0, ArchiveBrowser::RowAction::copy);
  ASSERT_LT(reveal.right(), copy.left());
  // The middle of the gap between the two buttons; the next click is 6 pixels above the copy
  // button. Neither may count as a press.
  QTest::mouseClick(archive->rows(), Qt::LeftButton, {}, QPoint((reveal.right() + copy.left()) / 2, reveal.center().y()));
  QTest::mouseClick(archive->rows(), Qt::LeftButton, {}, QPoint(copy.center().x(), copy.top() - 6));
  drain_events();
  EXPECT_EQ(host->resolved.size(), 1u);
  // The one call is from the copy made earlier, so the stray clicks opened no second panel.
  EXPECT_EQ(native.count("chooseFolder"), 1);
  saveShot(*window, "companion_archive_en");

  controller->workState = WorkState::transferring;
  controller->jobId = QStringLiteral("t");
  refresh();
  EXPECT_FALSE(archive->rowButtonsEnabled());
  // Child 2 is the first row's reveal button, after its title (0) and line (1).
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(archive->rows())->child(2);
  EXPECT_TRUE(button->state().disabled);
  click(archive, 0, ArchiveBrowser::RowAction::reveal);
  drain_events();
  EXPECT_EQ(host->resolved.size(), 1u);  // a disabled button takes no click
}

// The rows are one widget that keeps track itself of which button has the focus. The test checks
// that assistive tools and the keyboard nevertheless find separate buttons, by way of the
// accessible children, whose states follow that inner focus.
TEST_F(CompanionPageTest, ArchiveButtonsAreReachedByTabAndPressedByKeyOrByAssistiveTools) {
  ASSERT_NO_FATAL_FAILURE(hostingALivePhotoAndASoloItem());
  ArchiveBrowser* archive = page->archive();
  auto* rows = static_cast<QWidget*>(archive->rows());

  // Each row reads as its title, its line and two named buttons.
  QAccessibleInterface* list = QAccessible::queryAccessibleInterface(rows);
  // Two rows of four parts each, so part p of row r is child 4r + p: child 6 is the second row's
  // reveal button and child 7 its copy button.
  ASSERT_EQ(list->childCount(), 8);
  const std::pair<QAccessible::Role, QString> parts[] = {
      {QAccessible::StaticText, "IMG_1.HEIC"},   {QAccessible::StaticText, "130 B · 2 original resources · Verified"},
      {QAccessible::Button, "Show in Finder"},   {QAccessible::Button, "Create second copy"},
      {QAccessible::StaticText, "Original asset"}, {QAccessible::StaticText, "5 B · 1 original resources · Verified"},
      {QAccessible::Button, "Show in Finder"},   {QAccessible::Button, "Create second copy"}};
  for (int i = 0; i < 8; ++i) {
    QAccessibleInterface* part = list->child(i);
    EXPECT_EQ(part->role(), parts[i].first) << i;
    EXPECT_EQ(part->text(QAccessible::Name), parts[i].second) << i;
    // indexOfChild has to undo child(i), as assistive tools walk the tree in both directions.
    EXPECT_EQ(list->indexOfChild(part), i);
  }
  const QRect second = archive->buttonRect(1, ArchiveBrowser::RowAction::reveal);
  // Accessible rectangles are in screen coordinates while buttonRect is relative to rows(), hence
  // the mapping. childAt below takes a screen point for the same reason.
  EXPECT_EQ(list->child(6)->rect(), QRect(rows->mapToGlobal(second.topLeft()), second.size()));
  EXPECT_EQ(list->childAt(list->child(7)->rect().center().x(), list->child(7)->rect().center().y()), list->child(7));
  list->child(6)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(run_until([&] { return native.count("reveal") == 1; }));
  EXPECT_EQ(host->resolved, (std::vector<QString>{"solo"}));

  // Tab comes from the refresh button to the first row's buttons, one by one.
  window->activateWindow();
  // Focus works only in an active window. Setting it here makes the window active without waiting
  // for the desktop to grant it.
  QApplication::setActiveWindow(window.get());
  archive->refreshButton()->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(archive->refreshButton(), Qt::Key_Tab);
  ASSERT_TRUE(rows->hasFocus());
  // The widget's own focus isn't enough: the first button inside must be the one reported as
  // focused.
  EXPECT_TRUE(list->child(2)->state().focused);
  QTest::keyClick(rows, Qt::Key_Tab);
  EXPECT_TRUE(list->child(3)->state().focused);
  QTest::keyClick(rows, Qt::Key_Space);
  ASSERT_TRUE(run_until([&] { return controller->workState == WorkState::complete; }));
  EXPECT_EQ(host->exported, (std::vector<QString>{"a", "b"}));
  // The copy made the buttons busy, which took their focus, as with any
  // disabled button; back from the refresh button, on to the second row.
  refresh();
  EXPECT_FALSE(rows->hasFocus());
  archive->refreshButton()->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(archive->refreshButton(), Qt::Key_Tab);
  // Entering put the focus on child 2. Tab moves it to 3, Tab to 6, Backtab back to 3 and Tab to 6
  // again, so the walk crosses the border between the rows in both directions.
  for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Backtab, Qt::Key_Tab}) QTest::keyClick(rows, key);
  EXPECT_TRUE(list->child(6)->state().focused);
  QTest::keyClick(rows, Qt::Key_Return);
  ASSERT_TRUE(run_until([&] { return native.count("reveal") == 2; }));
  EXPECT_EQ(host->resolved.back(), "solo");
  // past the last button Tab leaves the rows
  QTest::keyClick(rows, Qt::Key_Tab);
  QTest::keyClick(rows, Qt::Key_Tab);
  EXPECT_FALSE(rows->hasFocus());
  saveShot(*window, "companion_archive_focus_en");

  // Busy, the buttons take no focus and no key.
  controller->workState = WorkState::transferring;
  controller->jobId = QStringLiteral("t");
  refresh();
  // With no focus policy Tab passes the busy rows by, and the empty list of actions keeps
  // assistive tools from pressing what the mouse can't.
  EXPECT_EQ(rows->focusPolicy(), Qt::NoFocus);
  EXPECT_TRUE(list->child(3)->actionInterface()->actionNames().isEmpty());
}

// Two devices are trusted but only the first has reported its storage, so there are two rows and
// one storage box.
TEST_F(CompanionPageTest, TrustedDevicesTheirStorageAndRevoking) {
  hosting();
  host->devices = {kDevice, kOther};
  // Built in local time, the same as the page shows, so 07:05 comes out in whatever time zone the
  // test runs.
  const QDateTime observed(QDate(2026, 3, 4), QTime(7, 5));
  host->storage = {{kDevice, Map{{"totalBytes", Value::int64(128'000'000'000)},
                                 {"freeBytes", Value::int64(200'000'000'000)},
                                 {"observedAt", Value::int64(observed.toMSecsSinceEpoch())}}}};
  refresh();
  ASSERT_TRUE(shown("trusted-devices-box"));
  const auto rows = page->findChildren<QWidget*>(QStringLiteral("trusted-device"));
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(text(rows[0], "device-name"), "Device ab12cd34");
  EXPECT_EQ(text(rows[1], "device-name"), "Device 9f9f9f9f");
  const auto boxes = page->findChildren<InfoBox*>(QStringLiteral("phone-storage"));
  ASSERT_EQ(boxes.size(), 1);  // the second device never reported
  // Sizes count in thousands: 200'000'000'000 bytes read as 200.0 GB.
  EXPECT_EQ(boxes[0]->titleText(), "Paired iPhone · 200.0 GB available");
  // more free than total: used is clamped to 0
  EXPECT_EQ(boxes[0]->bodyText(), "0 B used of 128.0 GB. Measured on the phone at 07:05. Keep the phone app open for updates.");
  saveShot(*window, "companion_devices_en");
  // The second row is used, so a page that revoked the first device whichever button was pressed
  // would fail.
  QTest::mouseClick(rows[1]->findChild<QPushButton*>("revoke-trust"), Qt::LeftButton);
  ASSERT_TRUE(run_until([&] { return !host->revoked.empty(); }));
  EXPECT_EQ(host->revoked.front(), kOther);
  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  saveShot(*window, "companion_devices_ja");
}

// The button needs two things at once: a client, and no other work going on. The test goes from no
// client to an idle client to a busy controller.
TEST_F(CompanionPageTest, AnInterruptedJobCanOnlyBeResumedWithAClient) {
  controller->pendingComputerJob = Map{{"jobId", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
  refresh();
  ASSERT_TRUE(shown("pending-computer-job"));
  EXPECT_FALSE(child<QPushButton>("resume-video-job")->isEnabled());
  controller->client = std::make_unique<AnyClient>();
  refresh();
  EXPECT_TRUE(child<QPushButton>("resume-video-job")->isEnabled());
  controller->workState = WorkState::scanning;
  controller->jobId = QStringLiteral("s");
  refresh();
  EXPECT_FALSE(child<QPushButton>("resume-video-job")->isEnabled());
  controller->client.reset();
}

// The page's browser is synced again and again while the list changes, and a browser built from
// scratch is the yardstick. Whatever the first keeps between syncs must not show in its rows, its
// buttons or the items that clicks reach.
TEST_F(CompanionPageTest, ABurstOfArchiveChangesEndsAsABrowserBuiltFromTheLastState) {
  // Items of bundles arrive one resource at a time, some go, and the
  // controller turns busy and idle between syncs.
  auto shownRows = [](ArchiveBrowser* browser) {
    QStringList out;
    for (int i = 0; i < browser->rowCount(); ++i) out << browser->rowTitle(i) + u'|' + browser->rowLine(i);
    out << QString::number(browser->rowButtonsEnabled()) + QString::number(browser->refreshButton()->isEnabled());
    return out;
  };
  // What clicks on each row's buttons ask the host for: the revealed item of
  // every row, and the copied members of the first, a middle and the last.
  auto clicked = [this](ArchiveBrowser* browser) {
    std::vector<QString> revealed, copied;
    // The host goes on collecting over the whole test, so its lists are cleared before each thing
    // measured.
    host->resolved.clear();
    for (int i = 0; i < browser->rowCount(); ++i) click(browser, i, ArchiveBrowser::RowAction::reveal);
    // All rows are clicked first and the answers awaited together; their order shows which item
    // each row stands for.
    EXPECT_TRUE(run_until([&] { return static_cast<int>(host->resolved.size()) == browser->rowCount(); }));
    revealed = host->resolved;
    for (int i : {0, browser->rowCount() / 2, browser->rowCount() - 1}) {
      host->exported.clear();
      click(browser, i, ArchiveBrowser::RowAction::copy);
      EXPECT_TRUE(run_until([&] { return controller->workState == WorkState::complete; }));
      copied.insert(copied.end(), host->exported.begin(), host->exported.end());
      // The mark ends each row's copied items. Without it, a member that slipped from one row to
      // another could leave the joined list unchanged.
      copied.push_back(QStringLiteral("|"));
      // The state has to leave "complete" before the next click, or the next wait would be
      // satisfied by the copy before it.
      controller->workState = WorkState::idle;
      controller->jobId.reset();
      refresh();
    }
    return std::pair{revealed, copied};
  };
  controller->host = controller->_newHost();
  // A fixed seed repeats the same draws in the next run, so a failure can be repeated.
  std::uint32_t seed = 11;
  // Gives a number from 0 to n - 1, so n must not be 0. The unsigned arithmetic wraps round by
  // design, and the low eight bits are dropped because in such a generator they repeat soonest.
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  std::vector<std::string> names;
  for (int round = 0; round < 24; ++round) {
    // Some rounds change items in place: the list keeps its length.
    const bool inPlace = round % 6 == 2;
    if (inPlace) {
      Map& changed = controller->archives[next(static_cast<std::uint32_t>(controller->archives.size()))];
      changed.set("bytes", Value::int64(5000 + round));
      // Needs three items or more. Round 0 draws 13 and so adds 14, which is enough by round 2.
      std::swap(controller->archives[1], controller->archives[2]);
    }
    for (int k = 0, batch = inPlace ? 0 : 1 + static_cast<int>(next(24)); k < batch; ++k) {
      const int n = static_cast<int>(names.size());
      names.push_back("it" + std::to_string(n));
      // Bundles are drawn from 80 names, so later items often join a bundle that already has a
      // row, perhaps far up the list.
      const std::string bundle = "b" + std::to_string(next(80));
      const bool solo = next(5) == 0;
      // About one item in five has no bundle. The index runs from 0 to 2 and the count from 0 to
      // 3, where 0 leaves the count out, so complete, incomplete and contradictory bundles all can
      // occur.
      controller->archives.push_back(item(names.back().c_str(), solo ? std::nullopt : std::optional<const char*>(bundle.c_str()),
                                          static_cast<int>(next(3)), static_cast<int>(next(4)), 100 + n,
                                          next(3) ? names.back().c_str() : nullptr, next(2) == 0));
    }
    // Every fourth round, the last included, takes away one item at a drawn place, which can
    // shrink a bundle or remove its row.
    if (round % 4 == 3)
      controller->archives.erase(controller->archives.begin() + next(static_cast<std::uint32_t>(controller->archives.size())));
    if (round % 9 == 5) std::swap(controller->archives.front(), controller->archives.back());
    const bool busy = next(2) == 0;
    controller->workState = busy ? WorkState::transferring : WorkState::idle;
    controller->jobId = busy ? std::optional<QString>(QStringLiteral("t")) : std::nullopt;
    // The language changes between syncs too, so texts built in one language must not outlive the
    // switch to the other.
    if (round == 12) OrvaneStrings::use(QStringLiteral("ja"));
    if (round == 18) OrvaneStrings::use(QStringLiteral("en"));
    refresh();
    if (inPlace || round == 23) {
      ArchiveBrowser fresh;
      fresh.setAttribute(Qt::WA_DontShowOnScreen);
      // Given the page's width, so that names wrap alike in both lists.
      fresh.resize(page->archive()->width(), 400);
      fresh.show();
      fresh.sync(*controller);
      // The last round must have more than 50 rows, or the burst would have been too small to mean
      // much.
      ASSERT_GT(fresh.rowCount(), round == 23 ? 50 : 0);
      EXPECT_EQ(shownRows(page->archive()), shownRows(&fresh));
      if (round == 23) {
        // The last draw may have left the controller busy, and disabled buttons take no clicks.
        controller->workState = WorkState::idle;
        controller->jobId.reset();
        refresh();
        // The fresh browser is not part of the window, so refresh() doesn't reach it and it is
        // synced by hand.
        fresh.sync(*controller);
        const auto shownClicks = clicked(page->archive());
        EXPECT_EQ(shownClicks, clicked(&fresh));
        // Two empty results would be equal too, so the number of reveals is checked against the
        // number of rows.
        EXPECT_EQ(shownClicks.first.size(), static_cast<std::size_t>(fresh.rowCount()));
      }
    }
  }
  // Emptied, the card says so again.
  controller->archives.clear();
  refresh();
  EXPECT_EQ(page->archive()->rowCount(), 0);
  EXPECT_TRUE(shown("archive-empty"));
}

}  // namespace
}  // namespace orvane::testing
