/*
 * Drives the photo compare view with synthetic mouse, pinch and timing input, then checks its
 * titles, badges, zoom, loading and transitions. The CompareTest fixture plays the host page: its
 * sets of marked, kept and locked ids answer the view's callbacks, and the toggle callbacks write
 * back to them. Most checks follow one path: build member maps, turn them into args, open the
 * view, settle, act, then read the widgets. Clock, animation switch and language are process-wide,
 * so whatever a case changes must be put back before the next one runs.
 */
#include "orvane_app/photo_compare/photo_compare_view.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photo_compare/parts.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "tarnwell/qt_test.hpp"

namespace {

using namespace orvane;
using namespace orvane::compare;
using platform::channel::List;
using platform::ui::Motion;
using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::run_until;

// Replaces the clock that Motion reads, so time stands still until a case adds to now. The
// installed function holds this object's address, so the object must stay where it was built until
// its destructor hands back an empty function.
struct VirtualTime {
  std::int64_t now = 100'000;
  VirtualTime() {
    Motion::setClock([this] { return now; });
  }
  ~VirtualTime() { Motion::setClock({}); }
};

// Extras are applied after assetId, one entry at a time.
Map member(const QString& id, Map extra = {}) {
  Map m{{"assetId", id.toStdString()}};
  for (const auto& entry : extra) m.set(entry.key, entry.value);
  return m;
}

// Ids follow the index, m0, m1 and so on. An empty suggestedAt equals no i, so without it nobody
// gets the suggestedKeep flag; with 2, only m2 does.
std::vector<Map> members(int n, std::optional<int> suggestedAt = std::nullopt) {
  std::vector<Map> out;
  for (int i = 0; i < n; ++i) {
    Map m = member(QStringLiteral("m%1").arg(i));
    if (suggestedAt == i) m.set("suggestedKeep", true);
    out.push_back(std::move(m));
  }
  return out;
}

// The photos page's side of the view: marks, keeps and locks in sets.
class CompareTest : public ::testing::Test {
 protected:
  // The callbacks built in args() capture the fixture and read these sets at call time, so
  // changing a set changes the next answer the view gets. The two string lists log every toggle
  // request in order, which lets a case prove that a press was not passed on.
  QTemporaryDir folder;
  QSet<QString> marked;
  QSet<QString> kept;
  QSet<QString> locked;
  QStringList keepToggles;
  QStringList selectionToggles;
  // Declared last so that it is destroyed before the sets its callbacks refer to.
  std::unique_ptr<PhotoCompareView> view;

  // Animations are off by default, so state can be read straight after an action. Cases about
  // transitions switch them on themselves.
  void SetUp() override { Motion::setAnimationsDisabled(true); }
  // The view goes first, while everything its callbacks touch still exists, and draining then
  // delivers what its destruction left queued. Animation and language settings are restored last
  // because they would otherwise carry over into the next case.
  void TearDown() override {
    view.reset();
    drain_events();
    Motion::setAnimationsDisabled(false);
    OrvaneStrings::use(QStringLiteral("en"));
  }

  // A PNG of `size` in one colour.
  QString picture(const QString& name, QSize size, QColor color) {
    // The top left third is painted darker than the rest, so pixel checks have to sample outside
    // it. For a 320 by 240 picture the dark part is about 107 by 80.
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    // The painter is a temporary that ends with this statement, so painting is finished before the
    // image is saved.
    QPainter(&image).fillRect(QRect(QPoint(), size / 3), color.darker(150));
    const QString path = folder.filePath(name);
    image.save(path);
    return path;
  }

  PhotoCompareArgs args(std::vector<Map> ms, int start = 0, bool sideBySide = false) {
    PhotoCompareArgs a;
    a.keepLabel = QStringLiteral("Best pick");
    a.members = std::move(ms);
    a.startIndex = start;
    a.heroPrefix = QStringLiteral("group-1/");
    a.isSelected = [this](const QString& id) { return marked.contains(id); };
    // A locked member is reported as kept too, so the view sees both flags for it and has to let
    // the lock win.
    a.isKept = [this](const QString& id) { return kept.contains(id) || locked.contains(id); };
    a.isLocked = [this](const QString& id) { return locked.contains(id); };
    // As the photos page does: a keep clears the mark.
    a.onToggleKeep = [this](const QString& id) {
      keepToggles << id;
      // QSet::remove tells whether the id was present, which makes this a toggle: a kept id is
      // dropped, any other is added.
      if (!kept.remove(id)) kept.insert(id);
      marked.remove(id);
    };
    a.onToggleSelection = [this](const QString& id) {
      selectionToggles << id;
      // The same toggle for the mark, except that it leaves the keep set alone.
      if (!marked.remove(id)) marked.insert(id);
    };
    // A member without a byte count gets an empty label, which the details line then leaves out.
    a.sizeLabel = [](const Map& m) { return m.contains("bytes") ? bytesLabel(integer(m.find("bytes"))) : QString(); };
    a.sideBySide = sideBySide;
    return a;
  }

  // Shows the view at a fixed size, so layout and pointer positions are repeatable, and returns
  // once pending loads are done. The reference is good only until the view is reset or another one
  // is opened.
  PhotoCompareView& open(PhotoCompareArgs a, QSize size = {900, 700}) {
    view = std::make_unique<PhotoCompareView>(std::move(a));
    view->resize(size);
    view->show();
    settle();
    return *view;
  }
  // Qt holds DeferredDelete events back when no event loop is executing, so they are sent by type
  // to make widgets released with deleteLater really go. After that it waits for the decoder to be
  // idle, and the last drain delivers results that were queued meanwhile.
  static void settle() {
    drain_events();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    run_until([] { return ImageDecoder::pending() == 0; });
    drain_events();
  }
  // Pages lie side by side, each one viewport wide, so page 2 starts at twice that width. It needs
  // the paged mode, as there is no pager side by side.
  void pageTo(int index) {
    ComparePager* pager = view->pager();
    pager->horizontalScrollBar()->setValue(index * pager->viewport()->width());
    settle();
  }
  QString title() const { return view->titleLabel()->text(); }
  QString line() const { return view->details()->findChild<platform::ui::Label*>("details-line")->text(); }
  // The cast relies on details() handing out a DetailsBlock, declared there as a plain widget.
  QString detailsBadge() const { return static_cast<DetailsBlock*>(view->details())->badge()->text(); }
  // Settles first so the picture shows decoded thumbnails instead of placeholders. The output
  // folder is a string literal set at build time, which is why it can be joined to the slash
  // directly.
  void save(const QString& name) {
    settle();
    QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
    view->grab().save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + name + QStringLiteral(".png"));
  }
};

// For a native zoom gesture the value is the change in scale, not the scale itself: from rest,
// 0.01 leads to 1.01 and 1.0 leads to 2.0. The event is delivered synchronously, so the new
// transform can be read on return.
void pinch(QWidget* target, double delta, QPointF at) {
  QNativeGestureEvent event(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, at, at,
                            target->mapToGlobal(at), delta, QPointF());
  QCoreApplication::sendEvent(target, &event);
}

// With one member there is nothing to compare, so a request for side by side is dropped and the
// view pages instead. A 48 wide blank stands where the mode button would be.
TEST_F(CompareTest, OneMemberHasNoStripNoModeAndIgnoresSideBySide) {
  auto& v = open(args(members(1), 0, true));
  EXPECT_FALSE(v.sideBySide());
  EXPECT_EQ(v.filmstrip(), nullptr);
  EXPECT_EQ(v.modeButton(), nullptr);
  ASSERT_NE(v.modeBlank(), nullptr);
  EXPECT_EQ(v.modeBlank()->width(), 48);
  EXPECT_EQ(title(), "1 of 1");
  // The count's key is too short to be matched as a pattern.
  OrvaneStrings::use(QStringLiteral("ja"));
  // The title is read again only after a refresh, which asks for the strings in the language now
  // in use.
  v.refresh();
  EXPECT_EQ(title(), "1/1");
  OrvaneStrings::use(QStringLiteral("en"));
  ASSERT_NE(v.pager(), nullptr);
  EXPECT_EQ(v.panes(), nullptr);
  EXPECT_FALSE(v.hint()->isVisible());
  EXPECT_EQ(v.pager()->photo(0)->property("heroTag").toString(), "group-1/m0");
}

// B is the first suggested member if that is not A, otherwise the one after A, wrapping round.
// With 5 members and 3 suggested, A at 0 gives 3 and A at 3 gives 4; with 4 members, A at 3 wraps
// to 0. A lone member is paired with itself.
TEST_F(CompareTest, DefaultOtherPrefersTheFirstSuggestedKeeper) {
  struct Case {
    int count;
    std::optional<int> suggestedAt;
    int a;
    int b;
  } cases[] = {
      {5, 3, 0, 3}, {5, 3, 3, 4}, {4, 3, 3, 0}, {4, 3, 1, 3}, {3, std::nullopt, 0, 1},
      {3, std::nullopt, 2, 0}, {1, std::nullopt, 0, 0}, {3, 0, 0, 1},
  };
  for (const Case& c : cases) {
    // Built but not shown, since the choice depends only on the args.
    PhotoCompareView v(args(members(c.count, c.suggestedAt)));
    EXPECT_EQ(v._defaultOther(c.a), c.b) << c.count << " members, A at " << c.a;
  }
  // A second suggested keeper further on is never taken in place of A.
  auto ms = members(4, 1);
  ms[3].set("suggestedKeep", true);
  PhotoCompareView v(args(ms));
  // Members 1 and 3 are both suggested and A is 1. The first suggested one is A itself, so the
  // rule falls to the neighbour, 2, and not to 3.
  EXPECT_EQ(v._defaultOther(1), 2);
}

// A starts at index 0 and B at index 1, here both the suggested member and the next one. The title
// counts from one, hence 1 and 2.
TEST_F(CompareTest, SideBySideFromTheStartWithThreeMembers) {
  auto ms = members(3);
  ms[0].set("thumbnailPath", picture("a.png", {400, 300}, QColor(0x3E7BFA)).toStdString());
  ms[1].set("thumbnailPath", picture("b.png", {400, 300}, QColor(0x30A46C)).toStdString());
  ms[1].set("suggestedKeep", true);
  auto& v = open(args(ms, 0, true));
  EXPECT_TRUE(v.sideBySide());
  EXPECT_EQ(title(), "Comparing 1 and 2 of 3");
  ASSERT_NE(v.panes(), nullptr);
  EXPECT_EQ(v.panes()->a()->memberId(), "m0");
  EXPECT_EQ(v.panes()->b()->memberId(), "m1");
  EXPECT_TRUE(v.panes()->a()->focused());
  EXPECT_EQ(v.panes()->b()->badge()->text(), "Best pick");
  EXPECT_EQ(v.panes()->a()->badge()->text(), "");
  // Ready at this point because open() waited until the decoder had nothing pending.
  EXPECT_EQ(v.panes()->a()->image()->thumbnail()->status(), ThumbnailImage::Status::ready);
  EXPECT_EQ(v.modeButton()->text(), "One");
  EXPECT_TRUE(v.hint()->isVisible());
  EXPECT_EQ(v.hint()->text(), "Tap A or B to choose which photo you are deciding on. Zoom moves both.");
  save("photo_compare_side_by_side_en");
}

TEST_F(CompareTest, PagedThenSwitchedGivesBTheNextMember) {
  auto& v = open(args(members(3)));
  EXPECT_EQ(v.modeButton()->text(), "Compare");
  pageTo(1);
  EXPECT_EQ(v.current(), 1);
  EXPECT_EQ(title(), "2 of 3");
  QTest::mouseClick(v.modeButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(v.sideBySide());
  EXPECT_EQ(v.other(), 2);  // first computed from the start index as 1, which equals A
  EXPECT_EQ(title(), "Comparing 2 and 3 of 3");
  EXPECT_EQ(v.panes()->a()->memberId(), "m1");
  EXPECT_EQ(v.panes()->b()->memberId(), "m2");

  // B focused, then B given the same member as A.
  QTest::mousePress(v.panes()->b()->viewer()->viewport(), Qt::LeftButton);
  EXPECT_TRUE(v.focusOther());
  EXPECT_EQ(v.focused(), 2);
  // The strip acts on the focused side, so this changes B and leaves A at 1. The same photo on
  // both sides is allowed.
  QTest::mouseClick(v.filmstrip()->thumb(1), Qt::LeftButton);
  settle();
  EXPECT_EQ(v.other(), 1);
  EXPECT_EQ(title(), "Comparing 2 and 2 of 3");
  EXPECT_EQ(v.panes()->b()->memberId(), "m1");

  // One photo and back: A focused again and B back to its default.
  v._toggleMode();
  EXPECT_EQ(title(), "2 of 3");
  EXPECT_EQ(v.pager()->page(), 1);
  v._toggleMode();
  EXPECT_FALSE(v.focusOther());
  EXPECT_EQ(v.other(), 2);
}

// Strip and pager must agree on the current member: a click in the strip moves the pager, the
// title and the checked thumbnail together. Accessible names count from one.
TEST_F(CompareTest, FilmstripLabelsAndPagesThePager) {
  auto& v = open(args(members(3)));
  EXPECT_EQ(v.filmstrip()->thumb(0)->accessibleName(), "Photo 1 of 3");
  EXPECT_EQ(v.filmstrip()->thumb(2)->accessibleName(), "Photo 3 of 3");
  EXPECT_TRUE(v.filmstrip()->thumb(0)->focused());
  QTest::mouseClick(v.filmstrip()->thumb(2), Qt::LeftButton);
  settle();
  EXPECT_EQ(v.current(), 2);
  EXPECT_EQ(v.pager()->page(), 2);
  EXPECT_EQ(title(), "3 of 3");
  EXPECT_TRUE(v.filmstrip()->thumb(2)->isChecked());
  EXPECT_FALSE(v.filmstrip()->thumb(0)->isChecked());
  // A second click on the focused thumbnail leaves it selected.
  QTest::mouseClick(v.filmstrip()->thumb(2), Qt::LeftButton);
  EXPECT_TRUE(v.filmstrip()->thumb(2)->isChecked());
  // Only the page in view is built.
  EXPECT_EQ(v.pager()->built(), std::vector<int>{2});
}

// The flags are weighed in the order locked, kept, selected, suggested, and the first one set
// decides the badge. So kept and suggested reads Keeping, and selected and suggested reads
// Removing. Remove is disabled for kept and locked members, while keep is disabled only for locked
// ones.
TEST(CompareDecisions, BadgeAndActionsFollowTheFirstRule) {
  struct Case {
    const char* name;
    Decision d;
    const char* badge;  // "" for none
    QRgb badgeColor;
    const char* keep;
    bool keepActive, keepEnabled;
    const char* remove;
    bool removeActive, removeEnabled;
  } cases[] = {
      {"locked", {.kept = true, .locked = true}, "Protected", kGreen, "Protected", true, false, "Remove", false, false},
      {"kept", {.kept = true}, "Keeping", kGreen, "Always keeping", true, true, "Remove", false, false},
      {"marked", {.selected = true}, "Removing", kRed, "Always keep", false, true, "Undo remove", true, true},
      {"marked suggested", {.selected = true, .suggested = true}, "Removing", kRed, "Always keep", false, true,
       "Undo remove", true, true},
      {"suggested", {.suggested = true}, "Best pick", kBlue, "Always keep", false, true, "Remove", false, true},
      {"kept suggested", {.kept = true, .suggested = true}, "Keeping", kGreen, "Always keeping", true, true, "Remove",
       false, false},
      {"nothing", {}, "", 0, "Always keep", false, true, "Remove", false, true},
  };
  for (const Case& c : cases) {
    const auto badge = badgeFor(c.d, QStringLiteral("Best pick"));
    EXPECT_EQ(badge ? badge->text : QString(), c.badge) << c.name;
    // The colour is compared only when there is a badge; the 0 in the last row is a filler.
    if (badge) EXPECT_EQ(badge->color, c.badgeColor) << c.name;
    const ActionLook keep = keepActionFor(c.d);
    EXPECT_EQ(keep.label, c.keep) << c.name;
    EXPECT_EQ(keep.active, c.keepActive) << c.name;
    EXPECT_EQ(keep.enabled, c.keepEnabled) << c.name;
    const ActionLook remove = removeActionFor(c.d);
    EXPECT_EQ(remove.label, c.remove) << c.name;
    EXPECT_EQ(remove.active, c.removeActive) << c.name;
    EXPECT_EQ(remove.enabled, c.removeEnabled) << c.name;
  }
}

// Each member starts in a different state: m0 marked, m1 locked, m2 suggested. The view keeps no
// copy of these decisions that could go stale: after a press it must show what the callbacks now
// answer.
TEST_F(CompareTest, ActionsAskTheCallbacksAgainAfterEachPress) {
  auto ms = members(3, 2);
  ms[0].set("thumbnailPath", picture("m0.png", {600, 400}, QColor(0xAE7929)).toStdString());
  ms[0].set("pixelWidth", 6000);
  ms[0].set("pixelHeight", 4000);
  ms[0].set("bytes", 3200000);
  ms[0].set("reasons", List{"Slightly blurred", "Eyes closed"});
  ms[1].set("thumbnailPath", picture("m1.png", {600, 400}, QColor(0x687280)).toStdString());
  locked.insert("m1");
  marked.insert("m0");
  auto& v = open(args(ms));
  EXPECT_EQ(detailsBadge(), "Removing");
  EXPECT_EQ(v.removeAction()->text(), "Undo remove");
  EXPECT_TRUE(v.removeAction()->active());
  EXPECT_TRUE(v.filmstrip()->thumb(0)->marked());
  EXPECT_DOUBLE_EQ(v.filmstrip()->thumb(0)->opacity(), 0.45);
  save("photo_compare_one_photo_en");

  // Always keep on a marked member: the page keeps it and clears the mark.
  QTest::mouseClick(v.keepAction(), Qt::LeftButton);
  EXPECT_EQ(keepToggles, QStringList{"m0"});
  EXPECT_EQ(v.keepAction()->text(), "Always keeping");
  EXPECT_TRUE(v.keepAction()->active());
  EXPECT_FALSE(v.removeAction()->isEnabled());
  EXPECT_EQ(detailsBadge(), "Keeping");
  EXPECT_TRUE(v.filmstrip()->thumb(0)->kept());
  EXPECT_FALSE(v.filmstrip()->thumb(0)->marked());
  EXPECT_DOUBLE_EQ(v.filmstrip()->thumb(0)->opacity(), 1.0);
  // A disabled button swallows the click, so the log must stay empty; a kept member has to be
  // released before it can be marked.
  QTest::mouseClick(v.removeAction(), Qt::LeftButton);
  EXPECT_TRUE(selectionToggles.isEmpty());

  // The locked member.
  v._show(1);
  EXPECT_EQ(v.keepAction()->text(), "Protected");
  EXPECT_TRUE(v.keepAction()->active());
  EXPECT_FALSE(v.keepAction()->isEnabled());
  EXPECT_FALSE(v.removeAction()->isEnabled());
  EXPECT_EQ(detailsBadge(), "Protected");
  // Likewise for a locked member: the log still holds only the earlier m0.
  QTest::mouseClick(v.keepAction(), Qt::LeftButton);
  EXPECT_EQ(keepToggles, QStringList{"m0"});

  // The suggested member, then marked from the view.
  v._show(2);
  EXPECT_EQ(detailsBadge(), "Best pick");
  EXPECT_EQ(v.removeAction()->text(), "Remove");
  QTest::mouseClick(v.removeAction(), Qt::LeftButton);
  EXPECT_EQ(selectionToggles, QStringList{"m2"});
  EXPECT_EQ(detailsBadge(), "Removing");
  EXPECT_EQ(v.removeAction()->text(), "Undo remove");
}

// The zoom runs for 220 ms of the virtual clock, up to 2.5 times. Since that clock moves only by
// hand, each step is advanced and then applied with tick().
TEST_F(CompareTest, DoubleClickZoomsAboutThePointAndASecondRestores) {
  VirtualTime time;
  Motion::setAnimationsDisabled(false);
  auto& v = open(args(members(3)));
  ZoomablePhoto* page = v.pager()->photo(0);
  ASSERT_NE(page, nullptr);
  const QPoint d(300, 200);
  QTest::mouseDClick(page->viewport(), Qt::LeftButton, {}, d);
  EXPECT_EQ(page->lastDoubleClick(), QPointF(d));
  EXPECT_TRUE(page->animating());
  EXPECT_FALSE(v.zoomed());
  time.now += 110;
  page->tick();
  // After 110 of 220 ms the scale is only required to lie between its ends, past 1.5 and short of
  // 2.5, so the easing curve can change without breaking this.
  const double halfway = page->transformation().m11();
  EXPECT_GT(halfway, 1.5);
  EXPECT_LT(halfway, 2.5);
  time.now += 110;
  page->tick();
  EXPECT_FALSE(page->animating());
  const QPointF p(40, 500);
  // Scaling about d maps p to d + 2.5(p - d), which is 2.5p - 1.5d. With p at (40, 500) and d at
  // (300, 200) the result is (-350, 950), and d itself stays where it is.
  EXPECT_EQ(page->transformation().map(p), 2.5 * p - 1.5 * QPointF(d));
  EXPECT_TRUE(v.zoomed());
  // While zoomed, a drag must pan the photo, so the pager gives up swiping; both switch back
  // together on return to rest.
  EXPECT_FALSE(v.pager()->swipeEnabled());
  EXPECT_TRUE(page->panning());

  // The point is far from the first one on purpose: when zoomed, a double click goes back to
  // identity wherever it lands.
  QTest::mouseDClick(page->viewport(), Qt::LeftButton, {}, QPoint(10, 10));
  time.now += 220;
  page->tick();
  EXPECT_TRUE(page->transformation().isIdentity());
  EXPECT_FALSE(v.zoomed());
  EXPECT_TRUE(v.pager()->swipeEnabled());
  EXPECT_FALSE(page->panning());

  // A pinch that stays at 1.01 is not zoomed; a larger one is.
  pinch(page->viewport(), 0.01, QPointF(100, 100));
  EXPECT_DOUBLE_EQ(page->transformation().m11(), 1.01);
  EXPECT_FALSE(v.zoomed());
  pinch(page->viewport(), 0.5, QPointF(100, 100));
  EXPECT_TRUE(v.zoomed());
  EXPECT_FALSE(v.pager()->swipeEnabled());
  // Scale stays within 1 to 6.
  for (int i = 0; i < 10; ++i) pinch(page->viewport(), 1.0, QPointF(100, 100));
  EXPECT_DOUBLE_EQ(maxScale(page->transformation()), 6.0);
}

// Both panes draw with one transform owned by the view, so a pinch in either moves both. Focus
// changes and a new member in B keep it; switching mode resets it to identity.
TEST_F(CompareTest, PanesShareOneZoomUntilTheModeChanges) {
  auto& v = open(args(members(3), 0, true));
  ComparePanes* panes = v.panes();
  pinch(panes->b()->viewer()->viewport(), 1.0, QPointF(50, 60));
  EXPECT_DOUBLE_EQ(maxScale(v.sharedZoom()), 2.0);
  EXPECT_EQ(panes->a()->viewer()->contentTransform(), v.sharedZoom());
  EXPECT_EQ(panes->b()->viewer()->contentTransform(), v.sharedZoom());
  const QTransform zoom = v.sharedZoom();
  QTest::mousePress(panes->b()->viewer()->viewport(), Qt::LeftButton);
  QTest::mouseRelease(panes->b()->viewer()->viewport(), Qt::LeftButton);
  EXPECT_TRUE(v.focusOther());
  QTest::mouseClick(v.filmstrip()->thumb(2), Qt::LeftButton);
  settle();
  EXPECT_EQ(v.sharedZoom(), zoom);
  EXPECT_EQ(v.panes()->b()->memberId(), "m2");
  // Thumbnails of the new member join the same zoom.
  EXPECT_EQ(v.panes()->b()->viewer()->contentTransform(), zoom);
  v._toggleMode();
  EXPECT_TRUE(v.sharedZoom().isIdentity());
  v._toggleMode();
  EXPECT_TRUE(v.sharedZoom().isIdentity());
  EXPECT_FALSE(v.focusOther());
}

// In these cases the panes sit in a row when width over height is at least A's aspect ratio, which
// gives the larger pictures. A square photo in 900 by 500 can be 450 high in a row but only 250
// when stacked. At 800 by 800 both give 400, and the tie goes to the row.
TEST(CompareArrangement, RowOrColumnByTheAMembersShape) {
  struct Case {
    double r, w, h;
    bool row;
  } cases[] = {
      {1, 900, 500, true}, {1, 500, 900, false}, {1.5, 900, 300, true},
      {1.5, 600, 800, false}, {0.75, 600, 500, true}, {1, 800, 800, true},
  };
  for (const Case& c : cases) EXPECT_EQ(panesInRow(c.r, c.w, c.h), c.row) << c.r << " " << c.w << "x" << c.h;
  EXPECT_DOUBLE_EQ(aspectRatio(Map{{"pixelWidth", 400}, {"pixelHeight", 200}}), 2.0);
  // Without two usable numbers the shape counts as square: an absent height, a height held as text
  // and a height of zero each give 1.0, which also avoids dividing by zero.
  EXPECT_DOUBLE_EQ(aspectRatio(Map{{"pixelWidth", 400}}), 1.0);
  EXPECT_DOUBLE_EQ(aspectRatio(Map{{"pixelWidth", 400}, {"pixelHeight", "200"}}), 1.0);
  EXPECT_DOUBLE_EQ(aspectRatio(Map{{"pixelWidth", 400}, {"pixelHeight", 0}}), 1.0);
}

TEST_F(CompareTest, PanesStackForAWideMemberInATallWindow) {
  auto ms = members(2);
  ms[0].set("pixelWidth", 4000);
  ms[0].set("pixelHeight", 1000);
  // A's ratio is 4 and the window's is 600 / 900, about 0.67, so the panes are stacked with A on
  // top.
  auto& v = open(args(ms, 0, true), {600, 900});
  EXPECT_FALSE(v.panes()->inRow());
  EXPECT_LT(v.panes()->a()->geometry().bottom(), v.panes()->b()->geometry().top());
}

TEST_F(CompareTest, DetailsLineReasonsAndUnavailableEvidence) {
  // Each value probes one rule: a creation date of 0 is left out of the line, 640.4 is rounded,
  // the favourite entry is dropped before the reasons are cut to three, and the repeated faces
  // entry is named once. The key depthMap has no wording of its own and appears as it is.
  Map m = member("m0", Map{{"creationDate", 0},
                           {"pixelWidth", 640.4},
                           {"pixelHeight", 480},
                           {"bytes", 2500000},
                           {"reasons", List{"Favourite in Photos", "Sharpest face", "Eyes open", "Best exposure",
                                            "Least noise", "Centred subject"}},
                           {"unavailableEvidence", List{"faces", "featurePrint", "faces", "depthMap"}}});
  auto& v = open(args({m, member("m1", Map{{"hints", List{"<b>Bold</b> name"}}})}));
  EXPECT_EQ(line(), "640 × 480  ·  2.5 MB");
  QStringList reasons;
  for (auto* label : v.details()->findChildren<platform::ui::Label*>("details-reason")) reasons << label->text();
  EXPECT_EQ(reasons, (QStringList{"Sharpest face", "Eyes open", "Best exposure"}));
  // The block is as tall as its lines: none is cut off.
  EXPECT_GE(v.details()->parentWidget()->height(), v.details()->heightForWidth(v.details()->width()));
  auto* unavailable = v.details()->findChild<platform::ui::Label*>("details-unavailable");
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->text(), "Unavailable: face and eye evidence, similarity evidence, depthMap.");

  // The second member has neither size nor evidence, so its line is empty and the unavailable
  // label is hidden. Having no reasons, it shows its hints, with the tags kept as plain
  // characters.
  v._show(1);
  settle();
  EXPECT_EQ(line(), "");
  EXPECT_TRUE(v.details()->findChild<platform::ui::Label*>("details-unavailable")->isHidden());
  auto* hint = v.details()->findChild<platform::ui::Label*>("details-reason");
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(hint->text(), "<b>Bold</b> name");
}

TEST(CompareDetails, LineParts) {
  // There is no fixture here to set the language, so it is chosen explicitly.
  OrvaneStrings::use(QStringLiteral("en"));
  const Map dated{{"creationDate", 1700000000}, {"pixelWidth", 4032}, {"pixelHeight", 3024}};
  // The expected date comes from the same mediaDate call, so the check does not depend on the
  // machine's time zone.
  EXPECT_EQ(detailsLine(dated, "3.1 MB"), *mediaDate(dated, true) + "  ·  4032 × 3024  ·  3.1 MB");
  // A width of zero drops the dimensions, and so does a height held as text. A numeric height of
  // zero does not: 639.5 by 0 is shown as 640 × 0.
  EXPECT_EQ(detailsLine(Map{{"pixelWidth", 0}, {"pixelHeight", 480}}, ""), "");
  EXPECT_EQ(detailsLine(Map{{"pixelWidth", 640}, {"pixelHeight", "480"}}, "1 B"), "1 B");
  EXPECT_EQ(detailsLine(Map{{"pixelWidth", 639.5}, {"pixelHeight", 0}}, ""), "640 × 0");
  // An empty reasons list still counts as given, so the hints are not used in its place. Below,
  // with no reasons at all, they are: the favourite entry goes and the number 3 becomes text.
  EXPECT_EQ(detailReasons(Map{{"reasons", List{}}, {"hints", List{"h"}}}), QStringList{});
  EXPECT_EQ(detailReasons(Map{{"hints", List{"Favourite", "a", 3}}}), (QStringList{"a", "3"}));
}

// Follows one widget through its states. A new path keeps the old picture until the new one is
// decoded, so there is no blank in between, whereas a failed decode clears it.
TEST_F(CompareTest, ThumbnailsPlaceholderBrokenAndKeepingThePreviousPicture) {
  const QString red = picture("red.png", {320, 240}, Qt::red);
  const QString blue = picture("blue.png", {320, 240}, Qt::blue);
  QFile broken(folder.filePath("broken.jpg"));
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  broken.write("not a picture");
  broken.close();

  ThumbnailImage image(ThumbnailImage::Fit::contain, 160);
  EXPECT_EQ(image.status(), ThumbnailImage::Status::placeholder);
  image.setPath(red);
  settle();
  EXPECT_EQ(image.status(), ThumbnailImage::Status::ready);
  EXPECT_EQ(image.image().width(), 160);  // decoded at the asked width
  image.setPath(blue);
  EXPECT_EQ(image.status(), ThumbnailImage::Status::loading);
  // At 160 wide the picture is 120 high and its dark corner ends near (53, 40), so (100, 100) lies
  // in the plain colour.
  EXPECT_EQ(image.image().pixelColor(100, 100), QColor(Qt::red));  // the previous picture stays
  settle();
  EXPECT_EQ(image.image().pixelColor(100, 100), QColor(Qt::blue));
  image.setPath(broken.fileName());
  settle();
  EXPECT_EQ(image.status(), ThumbnailImage::Status::broken);
  EXPECT_TRUE(image.image().isNull());
  image.setPath(QString());
  EXPECT_EQ(image.status(), ThumbnailImage::Status::placeholder);

  // Two quick changes: only the last answer counts.
  image.setPath(red);
  // Set while red is still being loaded. An answer for red must not replace blue, whichever is
  // decoded first.
  image.setPath(blue);
  settle();
  EXPECT_EQ(image.image().pixelColor(100, 100), QColor(Qt::blue));
}

// The loader's answers, completed by the test.
struct Previews {
  QHash<QString, std::vector<platform::ui::Completer<std::optional<QString>>>> asked;
  std::function<platform::ui::Task<std::optional<QString>>(QString)> loader() {
    return [this](QString id) {
      platform::ui::Completer<std::optional<QString>> answer;
      // A copy is stored while the future is taken from the local one; completing the stored copy
      // later resolves the future the view is waiting on.
      asked[id].push_back(answer);
      return answer.future();
    };
  }
  // value() gives an empty list for an id never asked for, so the count is 0 and nothing is
  // inserted.
  int calls(const QString& id) const { return static_cast<int>(asked.value(id).size()); }
};

TEST_F(CompareTest, DetailImageLoadsOnceAndDropsALateAnswer) {
  Previews previews;
  auto ms = members(3);
  ms[0].set("thumbnailPath", picture("t0.png", {64, 48}, Qt::darkGreen).toStdString());
  const QString large = picture("large.png", {800, 600}, Qt::yellow);
  auto a = args(ms);
  a.loadPreview = previews.loader();
  auto& v = open(std::move(a));
  EXPECT_EQ(previews.calls("m0"), 1);
  auto* first = static_cast<DetailedImage*>(v.pager()->photo(0)->content());
  EXPECT_TRUE(first->loading());
  EXPECT_TRUE(first->pill()->shown());
  EXPECT_DOUBLE_EQ(first->pill()->opacity(), 1.0);

  // The page leaves the view before its answer comes.
  QPointer<DetailedImage> gone(first);
  // pageTo settles, which carries out the deferred deletion, so the guarded pointer is null right
  // afterwards.
  pageTo(1);
  EXPECT_TRUE(gone.isNull());
  EXPECT_EQ(previews.calls("m1"), 1);
  previews.asked["m0"][0].complete(large);
  settle();

  // Back again: a new image and a new load; the old answer was not applied.
  pageTo(0);
  EXPECT_EQ(previews.calls("m0"), 2);
  auto* again = static_cast<DetailedImage*>(v.pager()->photo(0)->content());
  EXPECT_TRUE(again->loading());
  EXPECT_EQ(again->detailPath(), std::nullopt);

  // Index 1 is the second request for m0, made when its page was built again.
  previews.asked["m0"][1].complete(large);
  settle();
  EXPECT_FALSE(again->loading());
  EXPECT_FALSE(again->pill()->shown());
  EXPECT_DOUBLE_EQ(again->pill()->opacity(), 0.0);
  EXPECT_EQ(again->detailPath(), large);
  EXPECT_TRUE(again->detailReady());

  // None: the pill goes and the thumbnail stays.
  pageTo(1);
  auto* second = static_cast<DetailedImage*>(v.pager()->photo(1)->content());
  // Returning to page 1 asked for m1 a second time; back() picks that request, the one the current
  // image is waiting for.
  previews.asked["m1"].back().complete(std::nullopt);
  settle();
  EXPECT_FALSE(second->loading());
  EXPECT_FALSE(second->detailReady());

  // An answer after the view closed is ignored.
  pageTo(2);
  // The request for m2 is still open when the view is destroyed. Nothing is asserted after it is
  // answered: the point is that the answer touches no dead widget.
  view.reset();
  previews.asked["m2"].back().complete(large);
  settle();
}

// Moving the focus or refreshing must not load again, so the count for m1 stays at 1. With B
// focused, showing member 2 puts it in B and asks for it once.
TEST_F(CompareTest, PanesLoadTheirMembersDetailOnce) {
  Previews previews;
  auto a = args(members(3), 0, true);
  a.loadPreview = previews.loader();
  auto& v = open(std::move(a));
  EXPECT_EQ(previews.calls("m0"), 1);
  EXPECT_EQ(previews.calls("m1"), 1);
  v._focusPane(true);
  v.refresh();
  EXPECT_EQ(previews.calls("m1"), 1);
  v._show(2);
  EXPECT_EQ(previews.calls("m2"), 1);
}

// The view is opened from an inner page but covers that page's whole window, and follows the
// window when it is resized. Closing reports once and the view then deletes itself, which is why
// it is held in a QPointer and settled before the null check.
TEST_F(CompareTest, OpenCoversTheWindowAndCloseReportsOnce) {
  QWidget window;
  window.resize(800, 600);
  auto* page = new QWidget(&window);
  window.show();
  int closed = 0;
  QPointer<PhotoCompareView> opened = PhotoCompareView::open(page, args(members(2)), [&closed] { ++closed; });
  drain_events();
  EXPECT_EQ(opened->geometry(), window.rect());
  window.resize(700, 500);
  drain_events();
  EXPECT_EQ(opened->geometry(), window.rect());
  EXPECT_EQ(opened->closeButton()->toolTip(), "Close");
  QTest::mouseClick(opened->closeButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(opened.isNull());
}

// The sentence is translated as a whole with both numbers placed in it. Starting at index 2 makes
// A the third photo and B, by default, the fourth.
TEST_F(CompareTest, TitlesTranslateWhole) {
  OrvaneStrings::use(QStringLiteral("de"));
  auto& v = open(args(members(8), 2, true));
  EXPECT_EQ(title(), "Vergleiche 3 und 4 von 8");
  EXPECT_EQ(v.filmstrip()->thumb(0)->accessibleName(), "Foto 1 von 8");
  save("photo_compare_side_by_side_de");
}

}  // namespace

namespace {

// The first switch runs with animations off and is complete at once. In the second, current()
// already names the pager while the fade is still drawn; the fade ends when the clock has moved
// 240 ms.
TEST_F(CompareTest, ModeSwitchCrossFadesUnlessAnimationsAreReduced) {
  VirtualTime time;
  auto& v = open(args(members(2)));
  v._toggleMode();
  EXPECT_FALSE(v.body()->fading());
  EXPECT_EQ(v.body()->current(), v.panes());
  Motion::setAnimationsDisabled(false);
  v._toggleMode();
  EXPECT_TRUE(v.body()->fading());
  EXPECT_EQ(v.body()->current(), v.pager());
  time.now += 240;
  EXPECT_FALSE(v.body()->fading());
}

// Opened over a window the view fades in over 260 ms, the window showing
// through; with animations reduced it is there at once.
TEST_F(CompareTest, OpeningFadesTheViewInUnlessAnimationsAreReduced) {
  VirtualTime time;
  QWidget window;
  window.resize(800, 600);
  window.show();
  drain_events();
  Motion::setAnimationsDisabled(false);
  QPointer<PhotoCompareView> opened = PhotoCompareView::open(&window, args(members(2)));
  EXPECT_DOUBLE_EQ(opened->entrance(), 0);
  EXPECT_NE(opened->graphicsEffect(), nullptr);
  time.now += 130;
  // 130 of 260 ms is half the time and must give half the opacity, so the curve is symmetric about
  // its middle.
  EXPECT_NEAR(opened->entrance(), 0.5, 1e-9);
  time.now += 130;
  EXPECT_DOUBLE_EQ(opened->entrance(), 1);
  // The clock alone does not take the effect off; that happens while events are processed, so the
  // loop has to run.
  run_until([&] { return opened->graphicsEffect() == nullptr; });  // drawn directly once in
  EXPECT_EQ(opened->graphicsEffect(), nullptr);
  opened->dismiss();
  settle();

  Motion::setAnimationsDisabled(true);
  opened = PhotoCompareView::open(&window, args(members(2)));
  EXPECT_DOUBLE_EQ(opened->entrance(), 1);
  EXPECT_EQ(opened->graphicsEffect(), nullptr);
  opened->dismiss();
  settle();
}

TEST_F(CompareTest, ADragAtRestTurnsThePageAndAZoomedPageStaysPut) {
  auto& v = open(args(members(3)));
  QWidget* surface = v.pager()->photo(0)->viewport();
  // Pointer events straight to the pressed widget, as its implicit grab
  // would deliver them, at fixed screen positions.
  auto drag = [&](QWidget* on, int dx) {
    const QPointF local(500, 300);
    // Only the shift is added to the screen position, so it stays steady even when the pressed
    // page scrolls away beneath the pointer.
    const QPointF global(1000, 600);
    auto send = [&](QEvent::Type type, double shift, Qt::MouseButtons buttons) {
      QMouseEvent event(type, local + QPointF(shift, 0), global + QPointF(shift, 0), Qt::LeftButton, buttons, {});
      QCoreApplication::sendEvent(on, &event);
    };
    send(QEvent::MouseButtonPress, 0, Qt::LeftButton);
    // Ten even steps, as a hand would make, so the pager follows the drag instead of seeing a
    // single jump.
    for (int i = 1; i <= 10; ++i) send(QEvent::MouseMove, dx * i / 10.0, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, dx, Qt::NoButton);
    settle();
  };
  drag(surface, -100);  // under a fifth of the page: it springs back
  EXPECT_EQ(v.current(), 0);
  EXPECT_EQ(v.pager()->horizontalScrollBar()->value(), 0);
  // A page is at most as wide as the 900 wide view, so 400 is well past a fifth of it and the page
  // turns.
  drag(surface, -400);
  EXPECT_EQ(v.current(), 1);
  // The offset is a whole number of pages, so the turn came to rest and did not stop between two.
  EXPECT_EQ(v.pager()->horizontalScrollBar()->value() % v.pager()->viewport()->width(), 0);

  // Fetched afresh because a page that leaves the view is destroyed, so the surface taken from
  // page 0 must not be used any more.
  ZoomablePhoto* page = v.pager()->photo(1);
  ASSERT_NE(page, nullptr);
  QTest::mouseDClick(page->viewport(), Qt::LeftButton, {}, QPoint(400, 300));
  ASSERT_TRUE(v.zoomed());
  const QTransform before = page->transformation();
  drag(page->viewport(), -200);
  EXPECT_EQ(v.current(), 1);
  EXPECT_EQ(v.pager()->horizontalScrollBar()->value(), v.pager()->viewport()->width());
  EXPECT_NE(page->transformation(), before);  // the drag panned instead

  // Unzoomed again, a swipe back; none turns past the first page.
  QTest::mouseDClick(page->viewport(), Qt::LeftButton, {}, QPoint(400, 300));
  drag(page->viewport(), 400);
  EXPECT_EQ(v.current(), 0);
  drag(v.pager()->photo(0)->viewport(), 400);
  EXPECT_EQ(v.current(), 0);
  EXPECT_EQ(v.pager()->horizontalScrollBar()->value(), 0);
}

// The file stores 400 by 200 pixels with a note to turn them, so it is shown as 200 by 400. The
// asked width applies after the turn: 100 gives 100 by 200, whereas scaling first would give 50 by
// 100. A width of 0 means full size.
TEST(ThumbnailDecode, WidthIsTheShownWidthAfterTheTurn) {
  QTemporaryDir dir;
  QImage image(400, 200, QImage::Format_RGB32);
  image.fill(Qt::gray);
  const QString path = dir.filePath("turned.jpg");
  QImageWriter writer(path);
  writer.setTransformation(QImageIOHandler::TransformationRotate90);
  ASSERT_TRUE(writer.write(image));
  const QImage shown = ImageDecoder::decode(path, 100);
  EXPECT_EQ(shown.size(), QSize(100, 200));
  EXPECT_EQ(ImageDecoder::decode(path, 0).size(), QSize(200, 400));
  EXPECT_EQ(ImageDecoder::decode(path, 1000).size(), QSize(200, 400));  // never enlarged
}

}  // namespace

namespace {

// The two transitions have different lengths: the button label swaps in 160 ms and the badge fades
// in 200 ms. At 160 the label is done while the badge still runs, and 40 ms more finish that as
// well.
TEST_F(CompareTest, BadgeAndActionLabelChangesRunTheirTransitions) {
  VirtualTime time;
  auto& v = open(args(members(2)));
  // Switched on only after opening, so the transitions seen below come from the press alone.
  Motion::setAnimationsDisabled(false);
  QWidget* block = v.details();
  QTest::mouseClick(v.removeAction(), Qt::LeftButton);
  EXPECT_EQ(v.details(), block);  // the same member keeps its block
  auto* badge = static_cast<DetailsBlock*>(block)->badge();
  EXPECT_EQ(badge->text(), "Removing");
  EXPECT_TRUE(badge->fading());
  EXPECT_TRUE(v.removeAction()->swapping());
  time.now += 160;
  EXPECT_FALSE(v.removeAction()->swapping());
  EXPECT_TRUE(badge->fading());
  time.now += 40;
  EXPECT_FALSE(badge->fading());
  // Another member cross-fades its own block in.
  v._show(1);
  EXPECT_NE(v.details(), block);
  EXPECT_TRUE(static_cast<platform::ui::CrossFadeStack*>(v.details()->parentWidget())->fading());
}

}  // namespace

namespace {

// The tile is matched by its hero tag, the prefix group-1/ plus the id of the start member m1. The
// flight goes from the tile's rectangle to that of the page, and back on closing, 300 ms each way.
TEST_F(CompareTest, TheTileFliesInAndBack) {
  VirtualTime time;
  QWidget window;
  window.resize(800, 600);
  auto* tile = new QWidget(&window);
  tile->setGeometry(40, 50, 120, 90);
  tile->setProperty("heroTag", "group-1/m1");
  window.show();
  drain_events();
  Motion::setAnimationsDisabled(false);
  QPointer<PhotoCompareView> opened = PhotoCompareView::open(tile, args(members(3), 1));
  auto* flight = window.findChild<HeroFlight*>("hero-flight");
  ASSERT_NE(flight, nullptr);
  EXPECT_EQ(flight->shownRect(), QRectF(40, 50, 120, 90));
  time.now += 300;
  EXPECT_FALSE(flight->flying());
  const QWidget* page = opened->pager()->item(1);
  // The page's corner is mapped into window coordinates, the same space as the tile's rectangle,
  // since the tile is a direct child of the window.
  EXPECT_EQ(flight->shownRect(), QRectF(QRect(page->mapTo(&window, QPoint()), page->size())));
  // A landed flight goes at its next frame, whenever a busy machine runs it.
  const auto landed = [&] { return window.findChild<HeroFlight*>("hero-flight") == nullptr; };
  EXPECT_TRUE(QTest::qWaitFor(landed, 30'000));

  // Paged away, closing has no flight; on the start page it flies back.
  opened->_show(2);
  time.now += 280;
  ASSERT_TRUE(QTest::qWaitFor([&] { return opened->pager()->page() == 2; }, 30'000));
  // On page 2 the tile no longer matches the photo in view, so closing must not create a flight.
  opened->dismiss();
  EXPECT_EQ(window.findChild<HeroFlight*>("hero-flight"), nullptr);
  opened = PhotoCompareView::open(tile, args(members(3), 1));
  time.now += 300;
  ASSERT_TRUE(QTest::qWaitFor(landed, 30'000));
  opened->dismiss();
  flight = window.findChild<HeroFlight*>("hero-flight");
  ASSERT_NE(flight, nullptr);
  time.now += 300;
  EXPECT_EQ(flight->shownRect(), QRectF(40, 50, 120, 90));
}

}  // namespace

namespace {

// Records whether a paint of the watched widget had the picture to draw.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(FilmThumb* thumb) : thumb_(thumb) { thumb->installEventFilter(this); }
  bool paintedPicture = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    // An event filter runs before the widget handles the event, so the status read here is what
    // that very paint will find.
    if (event->type() == QEvent::Paint && thumb_->image()->status() == ThumbnailImage::Status::ready)
      paintedPicture = true;
    // Returning false lets the paint go on to the thumbnail.
    return false;
  }

 private:
  FilmThumb* thumb_;
};

// The thumbnail's picture arrives after the thumbnail was painted dark; the
// thumbnail itself paints again with it.
TEST_F(CompareTest, FilmThumbPaintsItsPictureWhenItArrives) {
  const QString path = picture(QStringLiteral("bright.png"), QSize(120, 120), QColor(0xFF, 0xE0, 0x40));
  FilmThumb thumb(0, 1);
  thumb.resize(56, 56);
  thumb.show();
  drain_events();
  // Installed after the first dark paint and before the path is set, so it reports only paints
  // from then on.
  PaintWatch watch(&thumb);
  thumb.setState(path, false, false, false);
  ASSERT_TRUE(run_until([&] { return thumb.image()->status() == ThumbnailImage::Status::ready; }));
  ASSERT_TRUE(run_until([&] { return watch.paintedPicture; }));
  // Grabbing paints the widget too, so it comes after the watch has been checked; earlier it would
  // itself cause the paint being waited for. The dark corner covers a third of the picture, so
  // (40, 40) of 56 falls in the bright part.
  const QColor centre = thumb.grab().toImage().pixelColor(40, 40);
  EXPECT_GT(centre.red(), 200);
}

}  // namespace
