/*
 * Walks the videos page through its four steps: pick a video, choose a quality, compress, then
 * compare and replace the original. The step shown follows from the controller's chosen path, work
 * state and compression result, which the tests set directly through choose and result before
 * reading the page. Clicks that would open a panel, compress, preview or clean up reach recording
 * stubs, so the controller does not move on by itself. The review tests follow the one path that
 * removes a file: a verified result, a validation that may take time, a dialog, and then the
 * cleanup.
 */
#include "orvane_app/videos/videos_page.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include "media_fixture.hpp"
#include "orvane_app/media/media_widgets.hpp"

namespace {

using namespace orvane;

// Title and path both default to names made from the id, so video("v0", n) lives at
// /Users/me/Movies/v0.mp4. Tests rely on that path to choose a listed video.
Map video(const std::string& id, std::int64_t bytes, const std::string& path = {}, const std::string& title = {}) {
  return Map{{"id", id},
             {"title", title.empty() ? id + ".mp4" : title},
             {"category", "Large videos"},
             {"tier", "review"},
             {"action", "trash"},
             {"bytes", Value::int64(bytes)},
             {"path", path.empty() ? "/Users/me/Movies/" + id + ".mp4" : path}};
}

// Opens the videos page and records what it asks of the controller. Validation answers at once
// with validAnswer unless a completer is set, which then takes over and lets a test act while the
// review is waiting.
class VideosPageTest : public orvane::testing::MediaPageTest {
 protected:
  VideosPage* page = nullptr;
  std::vector<std::optional<QString>> chosen;
  int compressions = 0;
  QStringList previews;
  QStringList revealed;
  int validations = 0;
  std::optional<platform::ui::Completer<bool>> validation;
  bool validAnswer = true;
  std::vector<QStringList> cleanups;

  static platform::ui::Task<bool> answer(bool value) { co_return value; }
  static platform::ui::Task<bool> waitOn(platform::ui::Completer<bool> c) { co_return co_await c; }
  static platform::ui::Task<> done() { co_return; }

  void SetUp() override {
    MediaPageTest::SetUp();
    open(Destination::videos);
    page = VideosPage::of(*window);
    VideosCalls& calls = page->calls();
    calls.chooseVideo = [this](OrvaneController&, std::optional<QString> path) { chosen.push_back(path); };
    calls.compressLocally = [this](OrvaneController&) { ++compressions; };
    calls.preview = [this](OrvaneController&, const QString& path) { previews << path; };
    calls.reveal = [this](OrvaneController&, const QString& path) { revealed << path; };
    calls.validateOriginal = [this](OrvaneController&) {
      ++validations;
      return validation ? waitOn(*validation) : answer(validAnswer);
    };
    calls.cleanup = [this](OrvaneController&, QStringList ids) {
      cleanups.push_back(ids);
      return done();
    };
    refresh();
  }
  void addVideos(int n, std::int64_t base = 1'000'000'000) {
    // Sizes fall by one byte per video, so v0 is the largest and the sizes have no ties to leave
    // the order open.
    for (int i = 0; i < n; ++i) controller.findings.upsert(video("v" + std::to_string(i), base - i));
  }
  // Without a finding id the video counts as one picked from disk: any id from an earlier choice
  // is cleared, so the two cannot disagree.
  void choose(const QString& path, std::optional<QString> findingId = std::nullopt) {
    controller.videoPath = path;
    controller.videoFindingId = findingId;
    refresh();
  }
  void result(Map r) {
    controller.compressionResult = std::move(r);
    controller.workState = WorkState::complete;
    refresh();
  }
  QPushButton* button(const char* name) const { return page->findChild<QPushButton*>(QString::fromLatin1(name)); }
};

// With nothing chosen and no findings the page shows only a hint. During a scan the hint gives way
// to the measuring state, as the list may still fill.
TEST_F(VideosPageTest, BeforeAnythingIsChosenThePageAsksForAVideo) {
  EXPECT_EQ(page->stepLine(), QStringLiteral("Step 1 of 4  Pick a video"));
  EXPECT_EQ(page->cardTitle(), QStringLiteral("Pick a video"));
  EXPECT_TRUE(page->headerButton()->text().endsWith(QStringLiteral("Choose…")));
  EXPECT_EQ(page->pickHint(), QStringLiteral("Run a scan and your largest videos will be listed here, or choose one yourself."));
  EXPECT_FALSE(page->measuring());
  EXPECT_FALSE(page->qualityShown());
  EXPECT_FALSE(page->resultCard()->isVisibleTo(page));
  QTest::mouseClick(page->headerButton(), Qt::LeftButton);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_FALSE(chosen[0].has_value());  // the file panel
  screenshot(*window, QStringLiteral("videos_step0"));

  controller.workState = WorkState::scanning;
  refresh();
  EXPECT_TRUE(page->measuring());
  EXPECT_TRUE(page->pickHint().isEmpty());
}

// Six is the limit, so six videos need no button while a seventh is held back behind "Show all 7
// videos". The button counts all videos, not just the hidden one.
TEST_F(VideosPageTest, TheListShowsSixRowsUntilExpanded) {
  struct Case {
    int videos;
    int rows;
    QString more;
  } cases[] = {{6, 6, {}}, {7, 6, QStringLiteral("Show all 7 videos")}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.videos);
    controller.findings.clear();
    // The expanded flag lives in the shell's state and outlasts a change of findings, so each case
    // resets it to start collapsed.
    state()._showAllVideos = false;
    addVideos(k.videos);
    refresh();
    EXPECT_EQ(static_cast<int>(page->rows().size()), k.rows);
    EXPECT_EQ(page->showAllButton()->isVisibleTo(page), !k.more.isEmpty());
    if (k.more.isEmpty()) continue;
    EXPECT_EQ(page->showAllButton()->text(), k.more);
    QTest::mouseClick(page->showAllButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(page->rows().size(), 7u);
    EXPECT_EQ(page->showAllButton()->text(), QStringLiteral("Show fewer"));
  }
  // A row's saving is at the balanced ratio on its own size; a tap chooses it.
  EXPECT_EQ(page->rowLines().front(), QStringLiteral("Save about 450.0 MB"));
  QTest::mouseClick(page->rows().front(), Qt::LeftButton);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0], QStringLiteral("/Users/me/Movies/v0.mp4"));
}

// Picking is a mode of its own: a choice arriving while it is on updates the current video but
// does not leave the mode. Only the keep button returns to the video's card.
TEST_F(VideosPageTest, TheChosenVideoIsNeverARowAndPickingStaysUntilKept) {
  addVideos(3);
  choose(QStringLiteral("/Users/me/Movies/v0.mp4"), QStringLiteral("v0"));
  EXPECT_EQ(page->cardTitle(), QStringLiteral("Your video"));
  EXPECT_EQ(page->stepLine(), QStringLiteral("Step 2 of 4  Choose quality"));
  QTest::mouseClick(page->headerButton(), Qt::LeftButton);  // Change
  settle();
  EXPECT_TRUE(state()._pickingVideo);
  EXPECT_EQ(page->cardTitle(), QStringLiteral("Pick a video"));
  // v0 is the current video, so the list offers v1 and v2. Once a file outside the findings is
  // chosen below, v0 is an ordinary row again and the count goes to 3.
  EXPECT_EQ(page->rows().size(), 2u);
  EXPECT_FALSE(page->qualityShown());
  // "Choose…" asks for a file and stays in picking mode.
  QTest::mouseClick(page->headerButton(), Qt::LeftButton);
  choose(QStringLiteral("/Users/me/Elsewhere/new.mov"));
  EXPECT_EQ(page->cardTitle(), QStringLiteral("Pick a video"));
  EXPECT_EQ(page->rows().size(), 3u);
  ASSERT_TRUE(page->keepCurrentButton()->isVisibleTo(page));
  QTest::mouseClick(page->keepCurrentButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(page->cardTitle(), QStringLiteral("Your video"));
  EXPECT_EQ(page->selectedTitle(), QStringLiteral("new.mov"));
}

// All figures derive from the finding's size of 1'000'000'000 bytes. Balanced saves 0.45 and
// leaves about 550 MB, quality saves 200 MB and small saves 650 MB, and the compress button
// repeats the saving of the preset in use.
TEST_F(VideosPageTest, EstimatesFollowEachPreset) {
  controller.findings.upsert(video("big", 1'000'000'000));
  choose(QStringLiteral("/Users/me/Movies/big.mp4"), QStringLiteral("big"));
  ASSERT_TRUE(page->qualityShown());
  EXPECT_TRUE(page->compressButton()->text().endsWith(QStringLiteral("Make smaller copy · save ~450.0 MB")));
  EXPECT_EQ(page->presetCopy(QStringLiteral("balanced")), QStringLiteral("~550.0 MB"));
  // The sign is the typographic minus, U+2212, so a check written with a plain hyphen would fail.
  EXPECT_EQ(page->presetSavingText(QStringLiteral("balanced")), QStringLiteral("\u2212450.0 MB"));
  EXPECT_EQ(page->presetSavingText(QStringLiteral("quality")), QStringLiteral("\u2212200.0 MB"));
  EXPECT_EQ(page->presetSavingText(QStringLiteral("small")), QStringLiteral("\u2212650.0 MB"));
  EXPECT_TRUE(page->preset(QStringLiteral("balanced"))->isChecked());
  EXPECT_EQ(page->selectedLine(), QStringLiteral("1.0 GB"));
  screenshot(*window, QStringLiteral("videos_step1"));

  QTest::mouseClick(page->preset(QStringLiteral("small")), Qt::LeftButton);
  settle();
  EXPECT_EQ(controller.preset, QStringLiteral("small"));
  EXPECT_TRUE(page->compressButton()->text().endsWith(QStringLiteral("save ~650.0 MB")));
  EXPECT_EQ(page->presetText(), QStringLiteral("Up to 720p. Best for sharing; fine detail may soften."));
  QTest::mouseClick(page->compressButton(), Qt::LeftButton);
  EXPECT_EQ(compressions, 1);

  // While compressing: step 3, the busy label, nothing to press.
  controller.workState = WorkState::compressing;
  refresh();
  EXPECT_EQ(page->stepLine(), QStringLiteral("Step 3 of 4  Make a smaller copy"));
  EXPECT_TRUE(page->compressButton()->busy());
  EXPECT_FALSE(page->compressButton()->isEnabled());
  EXPECT_TRUE(page->compressButton()->text().endsWith(QStringLiteral("Making a smaller copy…")));
  // A preset changed mid-run would no longer describe the copy being made, so the click must leave
  // the controller's value alone.
  QTest::mouseClick(page->preset(QStringLiteral("quality")), Qt::LeftButton);
  EXPECT_EQ(controller.preset, QStringLiteral("small"));
  screenshot(*window, QStringLiteral("videos_step2"));
}

// The path matches no finding, so no size is known. Compressing stays on offer, but the estimates
// are left out instead of being shown as zero.
TEST_F(VideosPageTest, AVideoWithoutASizeShowsNoFigures) {
  choose(QStringLiteral("/Users/me/Elsewhere/clip.mov"));
  EXPECT_TRUE(page->compressButton()->text().endsWith(QStringLiteral("Make smaller copy")));
  EXPECT_TRUE(page->presetCopy(QStringLiteral("balanced")).isEmpty());
  EXPECT_TRUE(page->selectedLine().isEmpty());
}

// A name made only of hexadecimal groups tells the user nothing, so a generic word stands in for
// it: "Video" in a row and "Selected video" on the card. The row has the name as its title, while
// the chosen file has it only in its path.
TEST_F(VideosPageTest, IdentifierNamesAreNotShown) {
  const std::string hex = "0123abcd-0123-abcd-0123-0123456789ab";  // 36 characters
  controller.findings.upsert(video("listed", 5'000'000, "/Users/me/Movies/" + hex + ".mp4", hex + ".mp4"));
  refresh();
  EXPECT_EQ(page->rowTitles(), QStringList{QStringLiteral("Video")});
  choose(QString::fromStdString("/Users/me/Other/" + hex + ".mov"));
  EXPECT_EQ(page->selectedTitle(), QStringLiteral("Selected video"));
}

TEST_F(VideosPageTest, ResultFigures) {
  struct Case {
    std::int64_t input, output, percent;
  } cases[] = {{1000, 300, 70}, {3, 2, 33}, {0, 5, 0}};
  for (const Case& k : cases) EXPECT_EQ(savingPercent(k.input, k.output), k.percent) << k.input << " " << k.output;
  EXPECT_EQ(presetSaving(1'000'000'000, 0.45), 450'000'000);
  // The ratio is the share saved, not the share left. An unknown preset name falls back to the
  // balanced value.
  EXPECT_EQ(presetRatio(QStringLiteral("unknown")), 0.45);

  choose(QStringLiteral("/Users/me/Movies/big.mp4"), QStringLiteral("big"));
  result(Map{{"inputBytes", Value::int64(1000)}, {"outputBytes", Value::int64(300)}, {"path", "/out/small.mp4"}, {"verified", true}});
  EXPECT_EQ(page->stepLine(), QStringLiteral("Step 4 of 4  Compare and replace"));
  EXPECT_FALSE(page->qualityShown());
  EXPECT_EQ(page->resultTitle(), QStringLiteral("Your smaller copy is ready."));
  EXPECT_EQ(page->resultPercent(), QStringLiteral("70% smaller · your original is untouched"));
  EXPECT_EQ(page->resultFrom(), QStringLiteral("from 1.0 KB"));
  // The whole card shows, and "from" stands right after its figure.
  tarnwell::qt_test::drain_events();
  QWidget* card = page->resultCard();
  QWidget* box = card->parentWidget();
  EXPECT_GE(card->height(), card->hasHeightForWidth() ? card->heightForWidth(card->width()) : card->sizeHint().height());
  const QWidget* review = page->reviewButton();
  // The bottom edge of the button is mapped into the surrounding box; a box sized too short would
  // cut off the one control that continues the review.
  EXPECT_LE(review->mapTo(box, QPoint(0, review->height())).y(), box->height());
  const QWidget* figure = page->findChild<QWidget*>(QStringLiteral("result-bytes"));
  const QWidget* from = page->findChild<QWidget*>(QStringLiteral("result-from"));
  EXPECT_LE(from->mapTo(page, QPoint()).x() - figure->mapTo(page, QPoint(figure->width(), 0)).x(), 16);
  QTest::mouseClick(page->originalButton(), Qt::LeftButton);
  QTest::mouseClick(page->copyButton(), Qt::LeftButton);
  QTest::mouseClick(page->finderButton(), Qt::LeftButton);
  // The first preview takes the controller's chosen path and the second takes the path inside the
  // result, so a mix-up of the two buttons shows in the order.
  EXPECT_EQ(previews, (QStringList{QStringLiteral("/Users/me/Movies/big.mp4"), QStringLiteral("/out/small.mp4")}));
  EXPECT_EQ(revealed, QStringList{QStringLiteral("/out/small.mp4")});
  screenshot(*window, QStringLiteral("videos_step3"));

  // A skipped result carries no sizes or path, so there is nothing to compare or replace, and the
  // review and preview buttons must go.
  result(Map{{"skipped", true}});
  EXPECT_EQ(page->resultTitle(), QStringLiteral("This video is already a good size."));
  EXPECT_EQ(page->resultReason(), QStringLiteral("No useful savings from this preset. Your original is unchanged."));
  EXPECT_FALSE(page->reviewButton()->isVisibleTo(page));
  EXPECT_FALSE(page->originalButton()->isVisibleTo(page));
}

// The original is removed only after validation succeeds and the dialog is confirmed. The cleanup
// must name the finding reviewed, even if the selection moves on while the dialog is open.
TEST_F(VideosPageTest, ReviewOfTheOriginalRemovesExactlyTheVerifiedOne) {
  controller.findings.upsert(video("big", 1'000'000));
  choose(QStringLiteral("/Users/me/Movies/big.mp4"), QStringLiteral("big"));
  result(Map{{"inputBytes", Value::int64(1'000'000)}, {"outputBytes", Value::int64(400'000)}, {"verified", true}});
  ASSERT_TRUE(page->reviewButton()->isVisibleTo(page));

  // A failed validation stops before the dialog.
  validAnswer = false;
  QTest::mouseClick(page->reviewButton(), Qt::LeftButton);
  settle();
  // The count shows that the click did start a review, so the missing dialog is due to the failed
  // answer and not to a dead button.
  EXPECT_EQ(validations, 1);
  EXPECT_EQ(openDialog(), nullptr);

  validAnswer = true;
  QTest::mouseClick(page->reviewButton(), Qt::LeftButton);
  settle();
  platform::ui::ConfirmDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(labelTexts(dialog).contains(QStringLiteral("The original at /Users/me/Movies/big.mp4 will move to Trash.")));
  EXPECT_EQ(dialog->actionButton()->text(), QStringLiteral("Move original to Trash"));
  screenshot(*dialog, QStringLiteral("videos_review_dialog"));
  // The id is the one taken when the review started.
  controller.videoFindingId = QStringLiteral("other");
  QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_EQ(cleanups[0], QStringList{QStringLiteral("big")});

  // Once the original counts as removed the action is gone.
  controller.videoFindingId = QStringLiteral("big");
  controller.removed.insert(QStringLiteral("big"));
  refresh();
  // Removal is recorded by finding id, so restoring the id above is needed for the page to link
  // the current video to the removed entry.
  EXPECT_FALSE(page->reviewButton()->isVisibleTo(page));
}

// The review button stays visible for a result that is not marked as verified, but a press does
// nothing. The second half destroys the window during validation: the positive answer arrives
// afterwards and must lead to neither a dialog nor a cleanup.
TEST_F(VideosPageTest, ReviewIsInertUnverifiedAndStopsWhenTheShellGoes) {
  choose(QStringLiteral("/Users/me/Movies/big.mp4"), QStringLiteral("big"));
  result(Map{{"inputBytes", Value::int64(10)}, {"outputBytes", Value::int64(4)}});
  ASSERT_TRUE(page->reviewButton()->isVisibleTo(page));
  QTest::mouseClick(page->reviewButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(validations, 0);

  // The result is changed in place without a refresh, so the validation counted below shows that
  // the flag is read at the moment of the press.
  controller.compressionResult->set("verified", true);
  platform::ui::Completer<bool> wait;
  validation = wait;
  QTest::mouseClick(page->reviewButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(validations, 1);
  window.reset();
  wait.complete(true);
  settle();
  EXPECT_EQ(openDialog(), nullptr);
  EXPECT_TRUE(cleanups.empty());
}

// An error raised during validation must not vanish inside the task. Its message reaches the user
// as it stands, in a notice on the window.
TEST_F(VideosPageTest, AReviewFailureBecomesAFloatingNotice) {
  choose(QStringLiteral("/Users/me/Movies/big.mp4"), QStringLiteral("big"));
  result(Map{{"inputBytes", Value::int64(10)}, {"outputBytes", Value::int64(4)}, {"verified", true}});
  page->calls().validateOriginal = [](OrvaneController&) -> platform::ui::Task<bool> {
    throw StateError("The original changed. Compress it again before removal.");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
    // call itself before there was any task to await.
    co_return false;
  };
  QTest::mouseClick(page->reviewButton(), Qt::LeftButton);
  settle();
  FloatingNotice* notice = FloatingNotice::of(window.get());
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->text(), QStringLiteral("The original changed. Compress it again before removal."));
}

}  // namespace

namespace {

using orvane::testing::VirtualTime;

// The step line and the preset's description cross-fade when they change,
// and the button's sparkle and spinner when it turns busy, each for its own
// time; a rebuild that changes none of them starts nothing.
TEST_F(VideosPageTest, StepPresetAndBusyChangesCrossFade) {
  controller.findings.upsert(video("big", 1'000'000'000));
  refresh();
  VirtualTime time;
  Motion::setAnimationsDisabled(false);
  // The three fades are held by reference through every refresh below, so the labels and the
  // button must be updated in place.
  const platform::ui::ContentFade& step = page->stepLineFade();
  const platform::ui::ContentFade& description = page->presetTextFade();
  const platform::ui::ContentFade& busy = page->compressButton()->busyFade();
  // Choosing the video changes the step line from step 1 to step 2, which starts its fade, while
  // the description has no earlier text to fade from.
  choose(QStringLiteral("/Users/me/Movies/big.mp4"), QStringLiteral("big"));
  ASSERT_TRUE(page->qualityShown());
  EXPECT_TRUE(step.fading());
  EXPECT_FALSE(description.fading());  // its first text
  time.now += 200;
  EXPECT_FALSE(step.fading());
  refresh();
  EXPECT_FALSE(step.fading());

  QTest::mouseClick(page->preset(QStringLiteral("small")), Qt::LeftButton);
  settle();
  EXPECT_TRUE(description.fading());
  EXPECT_FALSE(step.fading());
  // The description takes 180 ms, not the 200 of the step line and the button: at 179 it still
  // runs, and one more millisecond ends it.
  time.now += 179;
  EXPECT_TRUE(description.fading());
  time.now += 1;
  EXPECT_FALSE(description.fading());

  controller.workState = WorkState::compressing;
  refresh();
  EXPECT_TRUE(busy.fading());
  EXPECT_TRUE(step.fading());
  time.now += 100;
  EXPECT_DOUBLE_EQ(busy.incoming(), 0.5);
  time.now += 100;
  EXPECT_FALSE(busy.fading());

  // Leaving the busy state changes both the button and the step line, so with animations off both
  // must jump to their final look without starting a fade.
  Motion::setAnimationsDisabled(true);
  controller.workState = WorkState::idle;
  refresh();
  EXPECT_FALSE(page->compressButton()->busy());
  EXPECT_FALSE(busy.fading());
  EXPECT_FALSE(step.fading());
}

}  // namespace
