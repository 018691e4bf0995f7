/*
 * Drives the photos page through real clicks and direct controller changes, and checks what its
 * cards, tiles, compare view, dialogs and notices then show. Findings enter through add, marks
 * live in the shell's state and keeps in the controller, and a refresh or settle brings the
 * widgets in line before they are read. Outgoing calls land in the fixture's records, so a test
 * can prove both that a call was made and that it was not. One long test compares a page updated
 * many times with a page built once from the same state, and the last group steps a virtual clock
 * through the fades.
 */
#include "orvane_app/photos/photos_page.hpp"

#include "orvane_app/blocks.hpp"
#include "orvane_app/media/media_widgets.hpp"
#include "orvane_app/photo_compare/photo_compare_view.hpp"
#include "photos_fixture.hpp"
#include "platform/ui/kit.hpp"

namespace {

using namespace orvane;
using orvane::testing::group;
using orvane::testing::member;
using orvane::testing::MemberSpec;
using orvane::testing::PhotosPageTest;

// Gives an empty string both when the window has no notice and when the notice is hidden, so text
// left over from an earlier notice cannot satisfy a check.
QString noticeText(QWidget* window) {
  FloatingNotice* notice = FloatingNotice::of(window);
  return notice && notice->isVisible() ? notice->text() : QString();
}

// With no findings there is no count line, and the scan button reads "Scan photos"; once groups
// exist the same button reads "Scan again". The source is set on the controller rather than by
// clicking, so each pass checks only what the page draws for it.
TEST_F(PhotosPageTest, BeforeAScanEachSourceShowsItsOwnEmptyStateAndFinishBox) {
  struct Case {
    MacPhotoSource source;
    const char* empty;
    const char* finish;
  } cases[] = {
      {MacPhotoSource::folders, "Choose a folder of photos. Photos library packages are protected; export photos to a folder for review.",
       "Finish the job in Trash"},
      {MacPhotoSource::library, "Tap Scan photos. Everything is analysed on this device and nothing is removed during the scan.",
       "Finish the job in Photos"},
  };
  for (const Case& k : cases) {
    controller.macPhotoSource = k.source;
    refresh();
    EXPECT_TRUE(page->emptyText().contains(QString::fromUtf8(k.empty)));
    EXPECT_EQ(page->finishBox()->titleText(), QString::fromUtf8(k.finish));
    EXPECT_TRUE(page->scanButton()->text().endsWith(QStringLiteral("Scan photos")));
    EXPECT_TRUE(page->sourceButton(k.source)->isChecked());
    EXPECT_TRUE(page->countLine().isEmpty());
  }
  QTest::mouseClick(page->scanButton(), Qt::LeftButton);
  EXPECT_EQ(scans, 1);

  // A paused review offers to resume; a running scan disables the switch.
  controller.pausedPhotoJobId = QStringLiteral("job");
  controller.pausedPhotoRoots = QStringList{QStringLiteral("/Users/me/Pictures")};
  controller.workState = WorkState::scanning;
  refresh();
  ASSERT_TRUE(page->pausedBox()->isVisibleTo(page));
  // The body lists the paused folder first, then a line break and the resume text, so the prefix
  // check covers both the order and the separator.
  EXPECT_TRUE(page->pausedBox()->bodyText().startsWith(QStringLiteral("/Users/me/Pictures\nResume checks")));
  EXPECT_FALSE(page->resumeButton()->isEnabled());
  EXPECT_FALSE(page->sourceButton(MacPhotoSource::folders)->isEnabled());
  EXPECT_TRUE(page->scanButton()->busy());
  EXPECT_TRUE(page->emptyText().isEmpty());
}

// Duplicate and similar groups get a title made from their member count, so the "Group" title
// passed by default does not show. Quality groups keep the finding's own title and reason.
TEST_F(PhotosPageTest, GroupCardsReadTheirMembers) {
  add(group("dup", "duplicates",
            {member({.id = "a", .bytes = 2'000'000, .suggested = true}), member({.id = "b", .bytes = 2'000'000}),
             member({.id = "c", .locked = true})}));
  add(group("sim", "similar", {member({.id = "d", .reasons = {"Favourite", "Sharpest of the set"}}), member({.id = "e", .bytes = 1500})}));
  add(group("q", "quality", {member({.id = "f"})}, "photoDelete", "Blurry shots"));
  EXPECT_EQ(page->countLine(), QStringLiteral("3 groups to review · tap a photo to compare"));
  EXPECT_TRUE(page->scanButton()->text().endsWith(QStringLiteral("Scan again")));
  EXPECT_EQ(card("dup")->title(), QStringLiteral("3 identical copies"));
  EXPECT_EQ(card("dup")->reason(), QStringLiteral("Identical copies. Keep one and remove the rest."));
  EXPECT_EQ(card("sim")->title(), QStringLiteral("2 similar photos"));
  EXPECT_EQ(card("q")->title(), QStringLiteral("Blurry shots"));
  EXPECT_EQ(card("q")->reason(), QStringLiteral("Engine reason"));
  struct Case {
    const char* group;
    std::size_t index;
    const char* caption;
    const char* pill;
    bool kept;
  } cases[] = {
      {"dup", 0, "Suggested copy to keep", "Keep this", false},
      {"dup", 1, "Identical copy", "", false},
      {"dup", 2, "Protected keeper", "", true},
      {"sim", 0, "Sharpest of the set", "", false},
      {"sim", 1, "1.5 KB", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.group) + " " + std::to_string(k.index));
    PhotoTile* t = tile(k.group, k.index);
    EXPECT_EQ(t->caption(), QString::fromUtf8(k.caption));
    EXPECT_EQ(t->state().pill, QString::fromUtf8(k.pill));
    EXPECT_EQ(t->state().kept, k.kept);
  }
  EXPECT_EQ(tile("dup", 2)->toggle()->accessibleName(), QStringLiteral("Kept"));
  EXPECT_EQ(tile("dup", 1)->picture()->accessibleName(), QStringLiteral("Photo 2. Opens comparison."));

  // A locked member's toggle is inert; another toggles its mark.
  QTest::mouseClick(tile("dup", 2)->toggle(), Qt::LeftButton);
  QTest::mouseClick(tile("dup", 1)->toggle(), Qt::LeftButton);
  settle();
  // Comparing the whole list, not just looking for b, also proves that the click on the protected
  // c left nothing behind.
  EXPECT_EQ(state()._selectedPhotos.values(), QStringList{QStringLiteral("b")});
  EXPECT_TRUE(tile("dup", 1)->state().marked);
  EXPECT_EQ(tile("dup", 1)->toggle()->accessibleName(), QStringLiteral("Undo remove"));
  EXPECT_EQ(tile("dup", 1)->picture()->accessibleName(), QStringLiteral("Photo 2, marked for removal. Opens comparison."));
  EXPECT_EQ(card("dup")->markedTag(), QStringLiteral("1 to remove"));
  screenshot(*window, QStringLiteral("photos_page"));
}

// QLabel guesses the format of its text by default and would render these tags and turn &amp; into
// a plain ampersand. Titles and reasons come from the finding, so they must appear character for
// character.
TEST_F(PhotosPageTest, MemberAndFindingTextsArePlain) {
  add(group("sim", "similar", {member({.id = "a", .reasons = {"<b>bold</b> &amp;"}}), member({.id = "b"})}));
  add(group("x", "utility", {member({.id = "c"})}, "photoDelete", "<i>Receipts</i>"));
  EXPECT_EQ(tile("sim", 0)->caption(), QStringLiteral("<b>bold</b> &amp;"));
  EXPECT_EQ(card("x")->title(), QStringLiteral("<i>Receipts</i>"));
  // Walks every label in the card, so a label added later without the plain format fails here even
  // if its text has no tags today. The failing label's text is printed to identify it.
  for (QLabel* label : card("x")->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

// The singular form has its own wording, in Japanese as well as English. A group of one has
// nothing to compare side by side, so its compare button is disabled, yet a click on the picture
// still opens the view with a count of 1.
TEST_F(PhotosPageTest, OneGroupAndOneMember) {
  add(group("solo", "similar", {member({.id = "a"})}));
  EXPECT_EQ(page->countLine(), QStringLiteral("1 group to review · tap a photo to compare"));
  OrvaneStrings::use(QStringLiteral("ja"));
  refresh();
  EXPECT_TRUE(page->countLine().contains(QStringLiteral("グループ"))) << page->countLine().toStdString();
  EXPECT_FALSE(page->countLine().contains(QStringLiteral("group")));
  // The language is set by a static call, not on the page, so it is put back here before the rest
  // of the test and any later test reads English text.
  OrvaneStrings::use(QStringLiteral("en"));
  refresh();
  EXPECT_FALSE(card("solo")->compareButton()->isEnabled());
  QTest::mouseClick(tile("solo", 0)->picture(), Qt::LeftButton);
  settle();
  ASSERT_NE(page->compareView(), nullptr);
  EXPECT_EQ(page->compareView()->count(), 1);
  page->compareView()->dismiss();
  settle();
  EXPECT_EQ(page->compareView(), nullptr);
}

// The column count depends on the width alone, which is why a bare grid without tiles is enough
// for the table. The pairs sit on both sides of each limit: 440 gives 2 and 441 gives 3, 700 gives
// 3 and 701 gives 4.
TEST_F(PhotosPageTest, GridColumnsFollowTheWidth) {
  struct Case {
    int width, columns;
  } cases[] = {{700, 3}, {701, 4}, {440, 2}, {441, 3}, {300, 2}};
  TileGrid grid;
  for (const Case& k : cases) {
    grid.resize(k.width, 100);
    EXPECT_EQ(grid.columns(), k.columns) << k.width;
  }
  // Square tiles, 10 apart: 701 wide makes four of (701 - 30) / 4.
  add(group("g", "similar", {member({.id = "a"}), member({.id = "b"}), member({.id = "c"}), member({.id = "d"}), member({.id = "e"})}));
  TileGrid* g = card("g")->grid();
  // The grid is sized by hand because the card's own layout would give it another width, and
  // arrange places the tiles before their positions are read.
  g->resize(701, g->heightForWidth(701));
  g->arrange();
  // (701 - 30) / 4 is 167.75, cut down to 167, so the fourth tile starts at 3 * (167 + 10) = 531.
  // The fifth wraps to a second row, which starts 14 below the first, not 10.
  EXPECT_EQ(tile("g", 0)->side(), 167);
  EXPECT_EQ(tile("g", 3)->x(), 3 * 177);
  EXPECT_EQ(tile("g", 4)->y(), tile("g", 0)->height() + 14);
}

// Marks and keeps belong to the photo id, not to a card, so one click shows in each group that
// holds the id. The compare view reads the same sets through its arguments, and a keep set there
// reaches the tile behind it.
TEST_F(PhotosPageTest, MarksAndKeepsAcrossTheCompareView) {
  add(group("sim", "similar", {member({.id = "a"}), member({.id = "b"}), member({.id = "c"})}));
  add(group("dup", "duplicates", {member({.id = "a"}), member({.id = "z"})}));
  QTest::mouseClick(tile("sim", 0)->toggle(), Qt::LeftButton);
  settle();
  // An id in two groups counts in both.
  EXPECT_EQ(card("sim")->markedTag(), QStringLiteral("1 to remove"));
  EXPECT_EQ(card("dup")->markedTag(), QStringLiteral("1 to remove"));

  QTest::mouseClick(card("sim")->compareButton(), Qt::LeftButton);
  settle();
  PhotoCompareView* view = page->compareView();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->sideBySide());
  EXPECT_TRUE(view->args().isSelected(QStringLiteral("a")));
  // The group id prefixes the hero tag because photo a sits in two groups; without it both tiles
  // would carry the same tag. The tile's own tag, such as sim/b, must be built the same way for
  // the view to find it.
  EXPECT_EQ(view->args().heroPrefix, QStringLiteral("sim/"));
  EXPECT_EQ(tile("sim", 1)->picture()->property("heroTag").toString(), QStringLiteral("sim/b"));
  EXPECT_EQ(view->args().keepLabel, QStringLiteral("Best pick"));
  // Keeping a marked photo must also take its mark away, or it would stay in the set that removal
  // works from. A keep chosen by the user is not a lock: isKept turns true while isLocked stays
  // false, so it can be undone.
  view->args().onToggleKeep(QStringLiteral("a"));
  settle();
  EXPECT_FALSE(state()._selectedPhotos.contains(QStringLiteral("a")));
  EXPECT_TRUE(controller.photoKeeps.contains(QStringLiteral("a")));
  EXPECT_TRUE(view->args().isKept(QStringLiteral("a")));
  EXPECT_FALSE(view->args().isLocked(QStringLiteral("a")));
  EXPECT_EQ(tile("sim", 0)->caption(), QStringLiteral("Always keep"));
  screenshot(*window, QStringLiteral("photos_compare_side_by_side"));
  view->_toggleMode();
  screenshot(*window, QStringLiteral("photos_compare_single"));
  view->dismiss();
  settle();

  // A kept id left in the set is drawn unmarked, yet counted.
  state()._selectedPhotos.insert(QStringLiteral("a"));
  refresh();
  EXPECT_FALSE(tile("sim", 0)->state().marked);
  EXPECT_EQ(card("sim")->markedTag(), QStringLiteral("1 to remove"));
}

// A suggestion replaces the marks of its own group's members and leaves other marks alone.
// Starting from a and d, the answer b and c for the first group drops a and keeps d.
TEST_F(PhotosPageTest, SuggestReplacesOneGroupsMarks) {
  add(group("sim", "similar", {member({.id = "a"}), member({.id = "b"}), member({.id = "c"})}));
  add(group("dup", "duplicates", {member({.id = "d"}), member({.id = "e"})}));
  state()._selectedPhotos.insert(QStringLiteral("a"));
  state()._selectedPhotos.insert(QStringLiteral("d"));
  suggestAnswer = {QStringLiteral("b"), QStringLiteral("c")};
  QTest::mouseClick(card("sim")->suggestButton(), Qt::LeftButton);
  settle();
  // The order matters here: d was there first and b and c were added after it, so the set is
  // expected to keep insertion order.
  EXPECT_EQ(state()._selectedPhotos.values(), (QStringList{QStringLiteral("d"), QStringLiteral("b"), QStringLiteral("c")}));
  EXPECT_EQ(noticeText(window.get()), QStringLiteral("Marked 2 to remove. Tap a photo to change."));
  // Identical copies are always asked for one keeper; the others follow the mode.
  suggestAnswer = {QStringLiteral("e")};
  QTest::mouseClick(card("dup")->suggestButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(suggestions.size(), 2u);
  EXPECT_TRUE(suggestions[0].second);
  EXPECT_FALSE(suggestions[1].second);
  // The second answer drops d, which belongs to the duplicates group, and adds e. That leaves b, c
  // and e, the three marks the failing request below must not touch.
  EXPECT_EQ(state()._selectedPhotos.values(), (QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("e")}));

  // A failure leaves the marks.
  suggestFails = true;
  QTest::mouseClick(card("sim")->suggestButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(noticeText(window.get()), QStringLiteral("Suggestions are unavailable. Scan again before choosing a shortlist."));
  EXPECT_EQ(state()._selectedPhotos.size(), 3);

  // The mode selector only refreshes the controller's cache.
  QTest::mouseClick(page->suggestionButton(false), Qt::LeftButton);
  settle();
  EXPECT_FALSE(state()._variedSuggestions);
  // One recorded refresh with false shows that the choice is handed on once, with the new mode and
  // not the old one.
  EXPECT_EQ(refreshes, std::vector<bool>{false});
}

// The fixture's stub is replaced by the controller's own call, so the empty answer comes from real
// code. An empty answer still counts as a success: the group's marks are cleared and the notice
// says there is nothing to suggest, unlike a failure, which keeps them.
TEST_F(PhotosPageTest, SuggestOnQualityAndUtilityGroupsClearsThemWithTheControllersEmptyAnswer) {
  page->calls().suggestPhotoRemovals = photoControllerCalls().suggestPhotoRemovals;
  for (const char* category : {"quality", "utility"}) {
    SCOPED_TRACE(category);
    add(group(category, category, {member({.id = "a"}), member({.id = "b"})}));
    state()._selectedPhotos.insert(QStringLiteral("a"));
    QTest::mouseClick(card(category)->suggestButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(state()._selectedPhotos.empty());
    EXPECT_EQ(noticeText(window.get()), QStringLiteral("Nothing to suggest here. Every photo is worth keeping."));
    // Hiding the notice between passes matters because both categories expect the same text; a
    // notice left up from the first would let the second pass without showing its own.
    FloatingNotice::hide(window.get());
  }
}

// The suggestion is still waiting when the window, and the page with it, is destroyed. Completing
// it afterwards resumes the code behind the click, which must notice that the page is gone before
// touching it. Reaching the end without a crash is the whole check.
TEST_F(PhotosPageTest, APageGoneDuringSuggestIsLeftAlone) {
  add(group("sim", "similar", {member({.id = "a"}), member({.id = "b"})}));
  platform::ui::Completer<QSet<QString>> wait;
  // The optional holds a copy of the completer, and the test completes its own; the two share one
  // result, so the waiting task wakes.
  suggestWait = wait;
  QTest::mouseClick(card("sim")->suggestButton(), Qt::LeftButton);
  settle();
  window.reset();
  wait.complete(QSet<QString>{QStringLiteral("a")});
  settle();
  SUCCEED();
}

// Marks made in one source must not carry over to the other. Clicking the source already in use is
// not a switch, so it neither clears the marks nor calls the controller; the single recorded
// source proves the latter.
TEST_F(PhotosPageTest, ASourceSwitchEmptiesTheMarks) {
  add(group("sim", "similar", {member({.id = "a"}), member({.id = "b"})}));
  state()._selectedPhotos.insert(QStringLiteral("a"));
  QTest::mouseClick(page->sourceButton(MacPhotoSource::folders), Qt::LeftButton);  // already the source
  EXPECT_EQ(state()._selectedPhotos.size(), 1);
  QTest::mouseClick(page->sourceButton(MacPhotoSource::library), Qt::LeftButton);
  settle();
  EXPECT_TRUE(state()._selectedPhotos.empty());
  EXPECT_EQ(sources, std::vector<MacPhotoSource>{MacPhotoSource::library});
}

// The cleanup button depends on the finding's action: "trash" shows it and "none" hides it.
// Pressing it selects the group and leads to the findings page.
TEST_F(PhotosPageTest, ReviewDuplicateFileCleanupKeepsTheGroupSelected) {
  add(group("dup", "duplicates", {member({.id = "a"}), member({.id = "b"})}, "trash"));
  add(group("sim", "similar", {member({.id = "c"}), member({.id = "d"})}, "none"));
  EXPECT_FALSE(card("sim")->reviewCleanupButton()->isVisibleTo(page));
  ASSERT_TRUE(card("dup")->reviewCleanupButton()->isVisibleTo(page));
  // The second press is the point: a handler that toggled the selection would pass once and then
  // deselect the group. The press moves the destination to findings, so each pass first sets it
  // back to photos.
  for (int press = 0; press < 2; ++press) {
    controller.destination = Destination::photos;
    refresh();
    QTest::mouseClick(card("dup")->reviewCleanupButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(controller.selected.contains(QStringLiteral("dup"))) << press;
    EXPECT_EQ(controller.destination, Destination::findings);
  }
}

// The finding's id is v1, but the compression call must receive a photo asset id, and with two
// listed it takes the first. The recorded asset-1 tells these apart.
TEST_F(PhotosPageTest, VideoRowsLeadToCompression) {
  Map clip{{"id", "v1"}, {"title", "Holiday.mov"}, {"category", "Videos"}, {"bytesKnown", false},
           {"assetIds", Value(platform::channel::List{Value("asset-1"), Value("asset-2")})}};
  add(clip);
  EXPECT_EQ(page->videoRowTitles(), QStringList{QStringLiteral("Holiday.mov")});
  ASSERT_EQ(page->videoCompressButtons().size(), 1u);
  QTest::mouseClick(page->videoCompressButtons().front(), Qt::LeftButton);
  EXPECT_EQ(prepared, QStringList{QStringLiteral("asset-1")});
}

}  // namespace

namespace {

using namespace orvane;
using orvane::testing::group;
using orvane::testing::member;
using orvane::testing::PhotosPageTest;

// Only the second group says that a is protected, yet the first group's tile must show the lock
// and refuse the mark. Protection therefore has to be gathered over all groups before tiles are
// drawn, and a change in one group can alter another's card.
TEST_F(PhotosPageTest, AnIdProtectedInAnotherGroupIsLockedEverywhere) {
  add(group("one", "similar", {member({.id = "a"}), member({.id = "b"})}));
  add(group("two", "similar", {member({.id = "a", .locked = true}), member({.id = "c"})}));
  EXPECT_EQ(tile("one", 0)->caption(), QStringLiteral("Protected keeper"));
  EXPECT_TRUE(tile("one", 0)->state().locked);
  QTest::mouseClick(tile("one", 0)->toggle(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(state()._selectedPhotos.empty());
  // While the controller is busy no toggle marks.
  controller.workState = WorkState::cleaning;
  refresh();
  QTest::mouseClick(tile("one", 1)->toggle(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(state()._selectedPhotos.empty());
  EXPECT_FALSE(card("one")->suggestButton()->isEnabled());
}

// Everything a page shows of its groups, in order.
QStringList shownGroups(PhotosPage* page) {
  // Flattening the widgets to text lets one list comparison cover the number and order of cards
  // and tiles along with their state, and a mismatch prints as readable lines. Anything a card
  // newly shows has to be added here, or the comparison below will not see it go stale.
  QStringList out{page->countLine(), page->scanButton()->text(), page->videoRowTitles().join(u'|')};
  for (PhotoGroupCard* card : page->groupCards()) {
    out << card->id() + u'|' + card->title() + u'|' + card->subtitle() + u'|' + card->reason() + u'|' + card->markedTag() +
               u'|' + QString::number(card->suggestButton()->isEnabled()) + QString::number(card->compareButton()->isEnabled()) +
               QString::number(card->reviewCleanupButton()->isVisibleTo(card)) +
               QString::number(card->reviewCleanupButton()->isEnabled()) + u'|' + card->reviewCleanupButton()->text();
    for (PhotoTile* tile : card->tiles()) {
      const PhotoTile::State& s = tile->state();
      out << QStringLiteral("  ") + s.id + u'|' + tile->caption() + u'|' + s.pill + u'|' + s.heroTag + u'|' + s.thumb + u'|' +
                 QString::number(s.index) + QString::number(s.kept) + QString::number(s.locked) + QString::number(s.marked) +
                 QString::number(s.suggested) + u'|' + tile->toggle()->accessibleName() + u'|' + tile->picture()->accessibleName();
    }
  }
  return out;
}

TEST_F(PhotosPageTest, ABurstOfChangesEndsAsAPageBuiltFromTheLastState) {
  // Groups arrive in batches and change, some go, marks, keeps, protection,
  // the busy state and the language change between syncs; ids repeat
  // across groups so one change reaches several cards.
  std::uint32_t seed = 7;
  // The fixed seed makes a failing sequence repeatable. Unsigned arithmetic wraps at 32 bits by
  // definition, and the shift drops the low bits, which repeat quickly in this kind of generator.
  // From seed 7 the first step gives 1025555898, which shifted is 4006077; next(8) is then 5, so
  // the first round adds 6 groups.
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const char* categories[] = {"duplicates", "similar", "quality", "utility"};
  auto makeGroup = [&](int g) {
    std::vector<Map> members;
    const int count = 1 + static_cast<int>(next(6));
    for (int m = 0; m < count; ++m) {
      // Drawing from only 400 ids makes repeats across groups common, so a lock or mark on one id
      // has to reach several cards.
      const std::string id = "p" + std::to_string(next(400));
      members.push_back(member({.id = id,
                                .bytes = next(3) ? 1000 + g * 10 + m : 0,
                                .favorite = next(17) == 0,
                                .locked = next(23) == 0,
                                .suggested = next(4) == 0,
                                .reasons = next(2) ? std::vector<std::string>{"Favourite", "Sharp " + id} : std::vector<std::string>{}}));
    }
    return group("g" + std::to_string(g), categories[next(4)], std::move(members), next(3) ? "photoDelete" : "trash",
                 "Group " + std::to_string(g));
  };
  int made = 0;
  for (int round = 0; round < 24; ++round) {
    for (int k = 0, batch = 1 + static_cast<int>(next(8)); k < batch; ++k) controller.findings.upsert(makeGroup(made++));
    // Reusing a number already handed out replaces that group with new members and perhaps a new
    // category, or brings back one that was removed.
    if (made > 0)
      for (int k = 0; k < 3; ++k) controller.findings.upsert(makeGroup(static_cast<int>(next(static_cast<std::uint32_t>(made)))));
    // Removal happens in rounds 4, 9, 14 and 19. The chosen number may already be gone, in which
    // case nothing is removed.
    if (round % 5 == 4) {
      const QString gone = QStringLiteral("g%1").arg(next(static_cast<std::uint32_t>(made)));
      controller.findings.removeIf([&](const Finding& f) { return f.id() == gone; });
    }
    for (int k = 0; k < 6; ++k) {
      const QString id = QStringLiteral("p%1").arg(next(400));
      StringSet& marks = state()._selectedPhotos;
      // Each draw flips a mark: remove reports whether the id was there, and only an absent one is
      // inserted. The id may belong to no group at all, which the page must tolerate.
      if (!marks.remove(id)) marks.insert(id);
    }
    const QString keep = QStringLiteral("p%1").arg(next(400));
    if (!controller.photoKeeps.remove(keep)) controller.photoKeeps.insert(keep);
    // Rounds 3, 10 and 17 are busy. The last round, 23, is idle again, and English is back from
    // round 18, so leftovers of the busy state or of Japanese text would show as differences at
    // the end.
    controller.workState = round % 7 == 3 ? WorkState::cleaning : WorkState::idle;
    if (round == 12) OrvaneStrings::use(QStringLiteral("ja"));
    if (round == 18) OrvaneStrings::use(QStringLiteral("en"));
    refresh();
  }
  controller.findings.upsert(Map{{"id", "v"}, {"title", "Clip"}, {"category", "videos"}, {"assetIds", Value(platform::channel::List{Value("m")})}});
  refresh();
  // Guards the comparison itself: two nearly empty pages would match without proving much.
  ASSERT_GT(page->groupCards().size(), 60u);

  OrvaneShell fresh(controller);
  // The marks and the suggestion mode live in each shell's own state, not in the shared
  // controller, so they are copied over. Without this the new page would differ for reasons
  // unrelated to updating.
  fresh.state()._selectedPhotos = state()._selectedPhotos;
  fresh.state()._variedSuggestions = state()._variedSuggestions;
  fresh.resize(1200, 900);
  fresh.show();
  fresh.sync();
  QApplication::processEvents();
  EXPECT_EQ(shownGroups(page), shownGroups(PhotosPage::of(fresh)));
}

}  // namespace

namespace {

using orvane::testing::VirtualTime;

// The card sits directly inside its entrance widget. If that nesting changes the cast gives null,
// which the tests check before reading an opacity.
Appear* entranceOf(PhotoGroupCard* card) { return dynamic_cast<Appear*>(card->parentWidget()); }

// A group's card fades in once, when first shown; rebuilds keep the card and
// its finished entrance, and a group listed later fades in on its own.
TEST_F(PhotosPageTest, GroupCardsFadeInOnceWhenFirstShown) {
  VirtualTime time;
  Motion::setAnimationsDisabled(false);
  add(group("dup", "duplicates", {member({.id = "a"}), member({.id = "b"})}));
  PhotoGroupCard* first = card("dup");
  ASSERT_NE(entranceOf(first), nullptr);
  EXPECT_DOUBLE_EQ(entranceOf(first)->opacity(), 0);
  EXPECT_DOUBLE_EQ(entranceOf(first)->offset(), 8);
  time.now += 280;
  EXPECT_DOUBLE_EQ(entranceOf(first)->opacity(), 1);

  QTest::mouseClick(tile("dup", 1)->toggle(), Qt::LeftButton);
  settle();
  add(group("sim", "similar", {member({.id = "c"}), member({.id = "d"})}));
  // Comparing pointers proves that the card was kept, not replaced by an equal one; a new card
  // would bring a new entrance and fade in again after a simple mark.
  EXPECT_EQ(card("dup"), first);
  EXPECT_DOUBLE_EQ(entranceOf(first)->opacity(), 1);
  ASSERT_NE(entranceOf(card("sim")), nullptr);
  EXPECT_DOUBLE_EQ(entranceOf(card("sim"))->opacity(), 0);
  time.now += 280;
  EXPECT_DOUBLE_EQ(entranceOf(card("sim"))->opacity(), 1);

  // With animations off a new card must start at full opacity, since no clock step follows to
  // finish its entrance.
  Motion::setAnimationsDisabled(true);
  add(group("q", "quality", {member({.id = "e"})}, "photoDelete", "Blurry shots"));
  EXPECT_DOUBLE_EQ(entranceOf(card("q"))->opacity(), 1);
}

// The marked count cross-fades over 200 ms when its number changes, also to
// and from no tag; the same number changes nothing; reduced motion is instant.
TEST_F(PhotosPageTest, TheMarkedCountCrossFadesWhenItsNumberChanges) {
  add(group("dup", "duplicates", {member({.id = "a"}), member({.id = "b"}), member({.id = "c"})}));
  VirtualTime time;
  Motion::setAnimationsDisabled(false);
  // The reference is held across all rebuilds below, so it relies on the card and its tag
  // surviving them.
  const platform::ui::ContentFade& fade = card("dup")->markedTagFade();
  struct Step {
    const char* toggle;
    const char* tag;
  } steps[] = {{"b", "1 to remove"}, {"c", "2 to remove"}, {"c", "1 to remove"}, {"b", ""}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tag);
    page->togglePhotoSelection(QString::fromLatin1(step.toggle));
    settle();
    EXPECT_EQ(card("dup")->markedTag(), QString::fromLatin1(step.tag));
    ASSERT_TRUE(fade.fading());
    EXPECT_DOUBLE_EQ(fade.incoming(), 0);
    // Halfway through the 200 ms the incoming text stands at 0.5, and the second 100 ends the fade
    // before the next step starts its own.
    time.now += 100;
    EXPECT_DOUBLE_EQ(fade.incoming(), 0.5);
    time.now += 100;
    EXPECT_FALSE(fade.fading());
  }
  state()._selectedPhotos.insert(QStringLiteral("zzz"));  // another group's mark: same number here
  refresh();
  EXPECT_FALSE(fade.fading());
  Motion::setAnimationsDisabled(true);
  page->togglePhotoSelection(QStringLiteral("a"));
  settle();
  EXPECT_EQ(card("dup")->markedTag(), QStringLiteral("1 to remove"));
  EXPECT_FALSE(fade.fading());
}


// "Show the final steps" opens the final-steps guide in the form of the
// source, before any cleanup and after one; closing it calls nothing.
TEST_F(PhotosPageTest, TheFinishBoxOpensTheFinalStepsOfItsSource) {
  struct Case {
    MacPhotoSource source;
    const char* firstStep;
    const char* action;
    bool sharedLibraryNote;
  } cases[] = {
      {MacPhotoSource::folders, "1. Open Trash in Finder.", "Open Trash", false},
      {MacPhotoSource::library, "1. Open Photos and find Recently Deleted.", "Open Photos", true},
  };
  add(group("dup", "duplicates", {member({.id = "a"}), member({.id = "b"})}));
  // The pass without a cleanup has to come first, because the cleanup is done once and its effect
  // on the page stays for the passes that follow.
  for (const bool afterCleanup : {false, true}) {
    if (afterCleanup) {
      state()._selectedPhotos.insert(QStringLiteral("b"));
      refresh();
      QTest::mouseClick(bar()->removeButton(), Qt::LeftButton);
      settle();
      ASSERT_NE(openDialog(), nullptr);
      QTest::mouseClick(openDialog()->actionButton(), Qt::LeftButton);
      settle();
      ASSERT_EQ(deletions.size(), 1u);
    }
    for (const Case& k : cases) {
      SCOPED_TRACE(::testing::Message() << k.action << (afterCleanup ? " after a cleanup" : " before a cleanup"));
      controller.macPhotoSource = k.source;
      refresh();
      ASSERT_TRUE(page->finishButton()->isVisibleTo(window.get()));
      EXPECT_EQ(page->finishButton()->text(), QStringLiteral("Show the final steps"));
      QTest::mouseClick(page->finishButton(), Qt::LeftButton);
      settle();
      platform::ui::ConfirmDialog* guide = openDialog();
      ASSERT_NE(guide, nullptr);
      EXPECT_EQ(guide->windowTitle(), QStringLiteral("Finish freeing space"));
      EXPECT_TRUE(guide->findChild<QLabel*>(QStringLiteral("guide-steps"))->text().startsWith(QString::fromUtf8(k.firstStep)));
      // The label is created only for the photo library, so its presence, not its visibility, is
      // compared with the flag.
      EXPECT_EQ(guide->findChild<QLabel*>(QStringLiteral("guide-shared-library")) != nullptr, k.sharedLibraryNote);
      EXPECT_EQ(guide->actionButton()->text(), QString::fromUtf8(k.action));
      QTest::mouseClick(guide->cancelButton(), Qt::LeftButton);
      settle();
      EXPECT_EQ(openDialog(), nullptr);
      // The flag is checked along with the dialog because the two are separate: one left set after
      // closing would not show in openDialog.
      EXPECT_FALSE(state()._dialogOpen);
    }
  }
}

}  // namespace
