/*
 * Builds the videos page once and afterwards updates the same widgets from the controller and the
 * shell's state. Button handlers either write a choice into that state and ask the shell to
 * rebuild, or start a controller operation through calls_. sync() stores the controller and shell
 * pointers, then refreshes the step line, the video card, the quality section and the result card
 * in turn. Replacing an original runs as a coroutine that validates, asks for confirmation and
 * cleans up. The accessors at the end report what is on display.
 */
#include "orvane_app/videos/videos_page.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "preset_card.hpp"
#include "steps_indicator.hpp"
#include "video_row.hpp"
#include "video_thumb.hpp"
#include "videos_common.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/media/media_widgets.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {

namespace {

constexpr Glyph kAdd = static_cast<Glyph>(0xe145);

QString reviewTitle() { return QStringLiteral("Move the original video to Trash?"); }
QString reviewAction() { return QStringLiteral("Move original to Trash"); }
// Built without a parent; the widget is handed to confirm() as the dialog's content.
QWidget* reviewText(const QString& path) {
  auto* text = textLabel(14, 400, QColor(theme::kInk), true);
  text->setText(orvane::tr(QStringLiteral("Preview the smaller copy first. The original at %1 will move to Trash. Permanently "
                                          "delete the approved original there to reclaim its remaining space. Keep another "
                                          "copy if you may need full quality again.")
                               .arg(path)));
  return text;
}

}  // namespace

// The handlers connected in build() can exist before the first sync() because they test c_ and
// shell_ before using them.
VideosPage::VideosPage(QWidget* parent) : ShellPage(parent), calls_(videoControllerCalls()) {
  setObjectName(QStringLiteral("videos-page"));
  build();
}

// Null when the shell's page for this destination is not a VideosPage.
VideosPage* VideosPage::of(OrvaneShell& shell) { return dynamic_cast<VideosPage*>(shell.page(Destination::videos)); }

// Called after a handler has changed shared state. The handlers do not touch the widgets
// themselves, so the display follows from the state alone.
void VideosPage::changed() {
  if (shell_) shell_->rebuild();
}

// Creates the widgets and their connections, mostly without texts; those are filled in by the sync
// functions. It must run once, before any sync, since these use the member pointers unchecked.
void VideosPage::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  heading_ = new Heading(this);
  column->addWidget(heading_);
  steps_ = new StepsIndicator(this);
  steps_->setObjectName(QStringLiteral("video-steps"));
  column->addWidget(steps_);

  // The video card: its header and a body that follows its content's height.
  card_ = makeCard(this);
  card_->setObjectName(QStringLiteral("video-card"));
  card_->body()->setSpacing(14);
  auto* header = new QHBoxLayout;
  cardTitle_ = textLabel(17, 700, QColor(theme::kInk), false, card_);
  headerButton_ = themedButton(ButtonKind::text, card_);
  headerButton_->setObjectName(QStringLiteral("video-header-button"));
  header->addWidget(cardTitle_, 1);
  header->addWidget(headerButton_);
  card_->body()->addLayout(header);

  // Holds both the picking view and the selected view. syncCard() shows one of them at a time, and
  // the AnimatedHeight around this widget follows the change in height.
  auto* body = new QWidget;
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(10);

  pickBody_ = new QWidget(body);
  auto* pick = new QVBoxLayout(pickBody_);
  pick->setContentsMargins(0, 0, 0, 0);
  pick->setSpacing(10);
  caption_ = textLabel(12, 500, QColor(theme::kGrey), true, pickBody_);
  rowsBox_ = new QWidget(pickBody_);
  rowsLayout_ = new QVBoxLayout(rowsBox_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(8);
  showAll_ = themedButton(ButtonKind::text, pickBody_);
  showAll_->setObjectName(QStringLiteral("show-all-videos"));
  measuringRow_ = new QWidget(pickBody_);
  auto* measuring = new QHBoxLayout(measuringRow_);
  measuring->setContentsMargins(0, 0, 0, 0);
  measuring->addWidget(new platform::ui::Spinner(16, QColor::fromRgba(theme::kScheme.primary), measuringRow_));
  measuringText_ = textLabel(13, 400, QColor(theme::kGrey), true, measuringRow_);
  measuring->addWidget(measuringText_, 1);
  hint_ = textLabel(13, 400, QColor(theme::kGrey), true, pickBody_);
  keepCurrent_ = themedButton(ButtonKind::text, pickBody_);
  keepCurrent_->setObjectName(QStringLiteral("keep-current-video"));
  pick->addWidget(caption_);
  pick->addWidget(rowsBox_);
  pick->addWidget(showAll_, 0, Qt::AlignHCenter);
  pick->addWidget(measuringRow_);
  pick->addWidget(hint_);
  pick->addWidget(keepCurrent_, 0, Qt::AlignRight);

  selectedBody_ = new QWidget(body);
  selectedBody_->setObjectName(QStringLiteral("selected-video"));
  selectedBody_->setAttribute(Qt::WA_StyledBackground);
  // The selector names this widget's object name, which must stay in step with it; the child
  // labels do not pick up the background or radius.
  selectedBody_->setStyleSheet(QStringLiteral("#selected-video { background: #EFF5FF; border-radius: 16px; }"));
  auto* selected = new QHBoxLayout(selectedBody_);
  selected->setContentsMargins(14, 12, 14, 12);
  selected->setSpacing(14);
  selectedThumb_ = new VideoThumb(64, selectedBody_);
  auto* selectedTexts = new QVBoxLayout;
  selectedTexts->setSpacing(3);
  selectedTitle_ = new platform::ui::ElidedLabel({}, 1, selectedBody_);
  selectedTitle_->setObjectName(QStringLiteral("selected-video-title"));
  selectedTitle_->setFont(themeFont(15, 700));
  selectedLine_ = new platform::ui::ElidedLabel({}, 1, selectedBody_);
  selectedLine_->setObjectName(QStringLiteral("selected-video-line"));
  selectedLine_->setFont(themeFont(12, 500));
  selectedLine_->setColor(QColor(theme::kGrey));
  selectedTexts->addWidget(selectedTitle_);
  selectedTexts->addWidget(selectedLine_);
  play_ = themedButton(ButtonKind::text, selectedBody_);
  play_->setObjectName(QStringLiteral("play-original"));
  play_->setFont(glyphFont(24));
  play_->setText(glyphText(Glyph::play));
  selected->addWidget(selectedThumb_);
  selected->addLayout(selectedTexts, 1);
  selected->addWidget(play_);

  bodyColumn->addWidget(pickBody_);
  bodyColumn->addWidget(selectedBody_);
  bodyBox_ = new platform::ui::AnimatedHeight(body, 240, card_);
  card_->body()->addWidget(bodyBox_);
  column->addWidget(card_);

  // The quality section.
  auto* quality = new QWidget;
  quality->setObjectName(QStringLiteral("video-quality"));
  auto* qualityColumn = new QVBoxLayout(quality);
  qualityColumn->setContentsMargins(0, 0, 0, 0);
  qualityColumn->setSpacing(12);
  qualityTitle_ = textLabel(17, 700, QColor(theme::kInk), false, quality);
  auto* cards = new QHBoxLayout;
  cards->setSpacing(10);
  // Iterating by reference matters here: the card stores a reference to the preset, and a loop
  // copy would be gone after its turn.
  for (const Preset& preset : kPresets) {
    auto* card = new PresetCard(preset, quality);
    card->setObjectName(QStringLiteral("preset-") + QString::fromLatin1(preset.key));
    presets_.push_back(card);
    cards->addWidget(card, 1);
    connect(card, &QAbstractButton::clicked, this, [this, key = QString::fromLatin1(preset.key)] {
      // While the controller is busy the click is dropped, so the preset cannot change under a
      // running operation.
      if (!c_ || c_->busy()) return;
      // Writing the key is all the selection needs; syncQuality() compares it with each card's key
      // and sets the checked one.
      c_->preset = key;
      changed();
    });
  }
  presetText_ = textLabel(13, 400, QColor(theme::kGrey), true, quality);
  presetFade_ = std::make_unique<platform::ui::ContentFade>(presetText_, 180);
  compress_ = new BusyButton(quality);
  compress_->setObjectName(QStringLiteral("make-smaller-copy"));
  qualityNote_ = textLabel(12, 400, QColor(theme::kGrey), true, quality);
  qualityColumn->addWidget(qualityTitle_);
  qualityColumn->addLayout(cards);
  qualityColumn->addWidget(presetText_);
  qualityColumn->addWidget(compress_);
  qualityColumn->addWidget(qualityNote_);
  qualityBox_ = new platform::ui::AnimatedHeight(quality, 260, this);
  column->addWidget(qualityBox_);

  // The result card.
  result_ = makeCard(nullptr);
  result_->setObjectName(QStringLiteral("compression-result"));
  result_->body()->setSpacing(10);
  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(glyphLabel(Glyph::checkCircle, 22, QColor(kGreen), result_));
  resultTitle_ = textLabel(17, 700, QColor(theme::kInk), true, result_);
  titleRow->addWidget(resultTitle_, 1);
  result_->body()->addLayout(titleRow);
  resultReason_ = textLabel(13, 400, QColor(theme::kGrey), true, result_);
  result_->body()->addWidget(resultReason_);
  resultFigures_ = new QWidget(result_);
  auto* figures = new QVBoxLayout(resultFigures_);
  figures->setContentsMargins(0, 0, 0, 0);
  figures->setSpacing(10);
  auto* bytesRow = new QHBoxLayout;
  resultBytes_ = new AnimatedBytes(theme::kHeadlineMedium, resultFigures_);
  resultBytes_->setObjectName(QStringLiteral("result-bytes"));
  resultFrom_ = textLabel(14, 500, QColor(theme::kGrey), false, resultFigures_);
  resultFrom_->setObjectName(QStringLiteral("result-from"));
  bytesRow->addWidget(resultBytes_);
  bytesRow->addWidget(resultFrom_, 0, Qt::AlignBottom);
  bytesRow->addStretch(1);
  figures->addLayout(bytesRow);
  resultPercent_ = textLabel(13, 600, QColor(kGreen), true, resultFigures_);
  figures->addWidget(resultPercent_);
  auto* plays = new QHBoxLayout;
  original_ = themedButton(ButtonKind::outlined, resultFigures_);
  original_->setIcon(mediaGlyphIcon(static_cast<char32_t>(Glyph::play), QColor(theme::kInk)));
  original_->setObjectName(QStringLiteral("preview-original"));
  copy_ = themedButton(ButtonKind::outlined, resultFigures_);
  copy_->setIcon(mediaGlyphIcon(static_cast<char32_t>(Glyph::play), QColor(theme::kInk)));
  copy_->setObjectName(QStringLiteral("preview-copy"));
  plays->addWidget(original_, 1);
  plays->addWidget(copy_, 1);
  figures->addLayout(plays);
  review_ = themedButton(ButtonKind::filled, resultFigures_);
  review_->setObjectName(QStringLiteral("review-original-removal"));
  figures->addWidget(review_);
  finder_ = themedButton(ButtonKind::text, resultFigures_);
  finder_->setObjectName(QStringLiteral("show-in-finder"));
  figures->addWidget(finder_, 0, Qt::AlignLeft);
  resultNote_ = textLabel(12, 400, QColor(theme::kGrey), true, resultFigures_);
  figures->addWidget(resultNote_);
  result_->body()->addWidget(resultFigures_);
  // The card sits inside this wrapper, and syncResult() shows or hides the wrapper instead of the
  // card.
  auto* appear = new Appear(result_, this);
  resultBox_ = appear;
  column->addWidget(resultBox_);
  column->addStretch(1);

  connect(headerButton_, &QPushButton::clicked, this, [this] {
    if (!c_ || !shell_ || c_->busy()) return;
    // The same test as in syncCard(), so the action matches the button's label: "Choose…" calls
    // chooseVideo with no path, "Change" just switches to the picking view.
    const bool picking = !c_->videoPath || shell_->state()._pickingVideo;
    if (picking) {
      calls_.chooseVideo(*c_, std::nullopt);
    } else {
      shell_->state()._pickingVideo = true;
      changed();
    }
  });
  // Leaves the picking view and touches nothing but shell state; the chosen video was kept all
  // along, so there is nothing to restore.
  connect(keepCurrent_, &QPushButton::clicked, this, [this] {
    if (!shell_) return;
    shell_->state()._pickingVideo = false;
    changed();
  });
  connect(showAll_, &QPushButton::clicked, this, [this] {
    if (!shell_) return;
    shell_->state()._showAllVideos = !shell_->state()._showAllVideos;
    changed();
  });
  connect(play_, &QPushButton::clicked, this, [this] {
    if (c_ && c_->videoPath) calls_.preview(*c_, *c_->videoPath);
  });
  connect(original_, &QPushButton::clicked, this, [this] {
    if (c_ && c_->videoPath) calls_.preview(*c_, *c_->videoPath);
  });
  connect(copy_, &QPushButton::clicked, this, [this] {
    // The path is read from the result at the moment of the click, so a later result is followed
    // without reconnecting the button.
    if (c_ && c_->compressionResult) calls_.preview(*c_, textForm(c_->compressionResult->find("path")));
  });
  connect(finder_, &QPushButton::clicked, this, [this] {
    if (c_ && c_->compressionResult) calls_.reveal(*c_, textForm(c_->compressionResult->find("path")));
  });
  connect(review_, &QPushButton::clicked, this, [this] {
    // The slot cannot await, so the review runs as a detached task and reports its own failures.
    if (shell_) platform::ui::detach(reviewVideoOriginal(*shell_));
  });
}

// The pointers are stored first because syncQuality() and the handlers reach the shell and
// controller through them. Both objects must stay alive for as long as the buttons can be clicked.
void VideosPage::sync(OrvaneController& c, OrvaneShell& shell) {
  c_ = &c;
  shell_ = &shell;
  heading_->set(QStringLiteral("Your videos"), QStringLiteral("Make big videos smaller."),
                QStringLiteral("Make a smaller copy, compare it with the original, then decide. Your original stays until "
                               "you approve removing it."));
  steps_->set(videoStep(c));
  syncCard(c, shell);
  syncQuality(c);
  syncResult(c);
}

void VideosPage::syncCard(OrvaneController& c, OrvaneShell& shell) {
  // Without a video there is nothing else to show, so the picking view appears even if the flag is
  // off.
  const bool picking = !c.videoPath || shell.state()._pickingVideo;
  if (picking) {
    setText(cardTitle_, orvane::tr(QStringLiteral("Pick a video")));
    setButton(headerButton_, orvane::tr(QStringLiteral("Choose…")), kAdd);
  } else {
    setText(cardTitle_, orvane::tr(QStringLiteral("Your video")));
    setButton(headerButton_, orvane::tr(QStringLiteral("Change")));
  }
  headerButton_->setEnabled(!c.busy());
  pickBody_->setVisible(picking);
  selectedBody_->setVisible(!picking);
  if (picking) {
    syncRows(c, shell);
    // Offered when the user went back to picking with a video already chosen; with no video there
    // is nothing to keep.
    keepCurrent_->setVisible(shell.state()._pickingVideo && c.videoPath.has_value());
    setButton(keepCurrent_, orvane::tr(QStringLiteral("Keep current video")));
  } else {
    // The chosen video's finding among the large videos, when it is one.
    std::optional<Finding> chosen;
    for (const Finding& f : c.largeVideos()) {
      if (isChosenVideo(c, f)) {
        chosen = f;
        break;
      }
    }
    QString title;
    QString subtitle;
    if (chosen) {
      const VideoLabels labels = videoLabels(*chosen);
      title = labels.title;
      subtitle = labels.subtitle;
      selectedThumb_->setMember(firstMember(*chosen));
    } else {
      // A video that is not among the findings is named after the last part of its path:
      // "/a/b/clip.mov" is reduced to "clip.mov" before readableFilename() sees it.
      const Value last(c.videoPath->section(u'/', -1).toStdString());
      title = readableFilename(&last).value_or(orvane::tr(QStringLiteral("Selected video")));
      // Clears the picture and duration left by a video shown earlier.
      selectedThumb_->setMember(std::nullopt);
    }
    QStringList parts;
    const std::int64_t bytes = c.inputVideoBytes();
    // Size and subtitle are collected only if present, so joining them leaves no stray separator.
    if (bytes >= 1) parts << bytesLabel(bytes);
    if (!subtitle.isEmpty()) parts << subtitle;
    selectedTitle_->setText(title);
    selectedLine_->setText(parts.join(QStringLiteral(" · ")));
    const QString tip = orvane::tr(QStringLiteral("Play original"));
    play_->setToolTip(tip);
    play_->setAccessibleName(tip);
  }
  // Comes last, once visibility and texts are settled, so that the box measures the final content.
  bodyBox_->refresh();
}

// Reconciles the rows with the current list instead of rebuilding them. Rows whose finding is
// still listed move from rowsById_ into kept, missing ones are created, and what is left in
// rowsById_ belongs to findings no longer shown and is deleted. The wrappers are then put in list
// order.
void VideosPage::syncRows(OrvaneController& c, OrvaneShell& shell) {
  const std::vector<Finding> list = pickableVideos(c);
  const bool showAll = shell.state()._showAllVideos;
  // With 9 videos, 6 rows are shown until the user asks for the rest.
  const std::size_t count = showAll ? list.size() : std::min<std::size_t>(list.size(), 6);
  // Rows are kept by finding id, so rows that stay keep their pictures.
  QHash<QString, VideoRow*> kept;
  std::vector<VideoRow*> shown;
  for (std::size_t i = 0; i < count; ++i) {
    const Finding& f = list[i];
    // take() also removes the entry, which is what makes the leftovers after the loop the rows to
    // delete.
    VideoRow* row = rowsById_.take(f.id());
    if (!row) {
      row = new VideoRow;
      row->setObjectName(QStringLiteral("video-row"));
      connect(row, &QAbstractButton::clicked, this, [this, row] {
        // A click during a running operation is ignored, before the picking flag is changed.
        if (!c_ || !shell_ || c_->busy()) return;
        shell_->state()._pickingVideo = false;
        // The path is asked of the row at the click, since set() may have refreshed it after this
        // connection was made.
        calls_.chooseVideo(*c_, row->path());
      });
      // The loops below reach this wrapper through row->parentWidget(), so the row must remain its
      // direct child.
      auto* appear = new Appear(row, rowsBox_);
      appear->setFixedHeight(row->sizeHint().height() + 8);
    }
    bool keep = false;
    // One kept asset is enough to mark the whole finding as protected, which replaces the saving
    // estimate with "copy only".
    for (const QString& id : f.assetIds()) keep = keep || c.photoKeeps.contains(id);
    row->set(f, keep);
    kept.insert(f.id(), row);
    shown.push_back(row);
  }
  // Deleting the wrapper takes the row with it. The deletion waits for the event loop, so a row is
  // not destroyed while its own click signal may still be running.
  for (VideoRow* gone : std::as_const(rowsById_)) gone->parentWidget()->deleteLater();
  rowsById_ = std::move(kept);
  // Order the wrappers as the list orders their rows.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    QWidget* wrapper = shown[i]->parentWidget();
    // After round i the first i + 1 layout places are right. With wrappers A, B, C and a list of
    // C, A, B, moving C to place 0 gives C, A, B and the later rounds leave that order as it is.
    rowsLayout_->removeWidget(wrapper);
    rowsLayout_->insertWidget(static_cast<int>(i), wrapper);
  }
  // Replaced in the same pass as rowsById_, so the accessors do not hold pointers to rows
  // scheduled for deletion.
  shownRows_ = std::move(shown);

  const bool any = !list.empty();
  caption_->setVisible(any);
  setText(caption_, orvane::tr(QStringLiteral("Largest first · tap one to start")));
  rowsBox_->setVisible(any);
  // The button stays visible in both modes, because the test uses the full list and not the number
  // of rows shown; otherwise there would be no way back to the short list.
  showAll_->setVisible(list.size() > 6);
  setButton(showAll_, showAll ? orvane::tr(QStringLiteral("Show fewer"))
                              : translatedWith(QStringLiteral("Show all %1 videos"), {QString::number(list.size())}));
  // Exactly one of three displays is chosen: the rows if there are videos, the measuring line if a
  // scan is running without any yet, or the hint to scan or choose.
  const bool scanning = !any && c.workState == WorkState::scanning;
  measuringRow_->setVisible(scanning);
  setText(measuringText_, orvane::tr(QStringLiteral("Measuring your videos. The biggest appear here first.")));
  hint_->setVisible(!any && !scanning);
  setText(hint_, orvane::tr(QStringLiteral("Run a scan and your largest videos will be listed here, or choose one yourself.")));
}

void VideosPage::syncQuality(OrvaneController& c) {
  const bool picking = !c.videoPath || (shell_ && shell_->state()._pickingVideo);
  // The section is open between choosing a video and getting a result. It stays open during
  // compression, as long as no result is set, so the button can show its busy state.
  const bool show = c.videoPath && !picking && !c.compressionResult;
  qualityBox_->setOpen(show);
  // The texts are left as they were while the box is closed, and shownPreset_ with them.
  if (!show) return;
  setText(qualityTitle_, orvane::tr(QStringLiteral("Choose a quality")));
  const std::int64_t bytes = c.inputVideoBytes();
  // At most one card matches, since the keys in kPresets differ. A size below 1 clears the cards'
  // estimates.
  for (PresetCard* card : presets_) card->set(bytes, card->key() == c.preset);
  // The description cross-fades when the preset changes.
  if (!shownPreset_.isEmpty() && c.preset != shownPreset_) presetFade_->begin();
  // Empty until the section is first shown, which is why the first description appears without a
  // fade.
  shownPreset_ = c.preset;
  setText(presetText_, orvane::tr(presetDescription(c.preset)));
  // The estimate appears once the size is known: 60,000,000 bytes with the "quality" preset at 0.2
  // offer a saving of about 12,000,000.
  const QString idle = bytes < 1 ? QStringLiteral("Make smaller copy")
                                 : QStringLiteral("Make smaller copy · save ~") + bytesLabel(presetSaving(bytes, presetRatio(c.preset)));
  // Left empty while the controller is busy, so the button gets no action to start a second run.
  std::function<void()> action;
  if (!c.busy()) action = [this] {
    if (c_) calls_.compressLocally(*c_);
  };
  compress_->set(c.workState == WorkState::compressing, QStringLiteral("Making a smaller copy…"), idle, std::move(action));
  setText(qualityNote_, orvane::tr(QStringLiteral("Sizes are estimates. Videos that are already efficient are left as they are.")));
  // The description can wrap to a different number of lines for another preset, so the height is
  // measured again.
  qualityBox_->refresh();
}

// Shows one of two outcomes for a finished run: a skipped video with a reason, or a copy with its
// figures. The two sets of widgets are switched both ways, because the same card is reused for
// later results.
void VideosPage::syncResult(OrvaneController& c) {
  resultBox_->setVisible(c.compressionResult.has_value());
  if (!c.compressionResult) return;
  const Map& result = *c.compressionResult;
  if (isTrue(result.find("skipped"))) {
    setText(resultTitle_, orvane::tr(QStringLiteral("This video is already a good size.")));
    // A missing or empty reason is replaced by a general sentence.
    const std::optional<QString> reason = stringValue(result.find("reason"));
    resultReason_->setVisible(true);
    setText(resultReason_, orvane::tr(reason && !reason->isEmpty()
                                          ? *reason
                                          : QStringLiteral("No useful savings from this preset. Your original is unchanged.")));
    resultFigures_->setVisible(false);
    // The figures are hidden at this point, so the code below, which needs the two sizes, is not
    // run for a skipped video.
    return;
  }
  resultReason_->setVisible(false);
  resultFigures_->setVisible(true);
  setText(resultTitle_, orvane::tr(QStringLiteral("Your smaller copy is ready.")));
  // Both sizes come from the result itself, so the percentage describes the run that made the
  // copy. An input of 50,000,000 and an output of 20,000,000 show as 60% smaller.
  const std::int64_t input = integer(result.find("inputBytes"));
  const std::int64_t output = integer(result.find("outputBytes"));
  resultBytes_->setBytes(output);
  setText(resultFrom_, translatedWith(QStringLiteral("from %1"), {bytesLabel(input)}));
  setText(resultPercent_, translatedWith(QStringLiteral("%1% smaller · your original is untouched"), {QString::number(savingPercent(input, output))}));
  setButton(original_, orvane::tr(QStringLiteral("Original")));
  setButton(copy_, orvane::tr(QStringLiteral("Smaller copy")));
  // Removal works on a finding, so the button needs its id and disappears once that finding has
  // been removed. A busy controller merely disables it.
  review_->setVisible(c.videoFindingId && !c.isRemoved(*c.videoFindingId));
  review_->setEnabled(!c.busy());
  setButton(review_, orvane::tr(QStringLiteral("Review original removal")));
  setButton(finder_, orvane::tr(QStringLiteral("Show in Finder")));
  setText(resultNote_, orvane::tr(QStringLiteral("Watch the smaller copy first. Space comes back once you replace the original.")));
}

// Validates the original, asks the user and then hands the finding to cleanup. Each await lets
// other code run, so the shell and the controller's state are checked again before they are used.
platform::ui::Task<> VideosPage::reviewVideoOriginal(OrvaneShell& shell) {
  OrvaneController& c = shell.c();
  // Ends quietly unless there is a finding, a path and a result marked "verified"; an unverified
  // copy does not get as far as the confirmation.
  if (!c.videoFindingId || !c.compressionResult || !isTrue(c.compressionResult->find("verified")) || !c.videoPath)
    co_return;
  QStringList ids;
  // The id is copied before the first await, so cleanup gets the finding the review started with
  // even if another video is chosen meanwhile.
  ids << *c.videoFindingId;
  // Turns null if the shell is destroyed during an await.
  QPointer<OrvaneShell> frame(&shell);
  // A local copy, so that nothing after this line uses the page's members and the page may be gone
  // when the coroutine resumes.
  const VideosCalls calls = calls_;
  std::optional<QString> failure;
  try {
    const bool valid = co_await calls.validateOriginal(c);
    // The shell is tested before the controller is read again. The path needs a fresh check as
    // well, because it may have been cleared during validation and is dereferenced next.
    if (!valid || !frame || !c.videoPath) co_return;
    const bool confirmed = co_await frame->confirm(reviewTitle(), reviewText(*c.videoPath), reviewAction(), true);
    // Declining the dialog ends the review with nothing moved.
    if (!confirmed || !frame) co_return;
    co_await calls.cleanup(c, ids);
  } catch (const std::exception& error) {
    // Kept for after the handler; a failed validation, dialog or cleanup all end up in the same
    // notice, provided the shell still exists.
    failure = QString::fromUtf8(error.what());
  }
  if (failure && frame) FloatingNotice::show(frame->window(), orvane::tr(*failure));
}

// ---- readings for tests -----------------------------------------------------------------

QWidget* VideosPage::resultCard() const { return result_; }
QString VideosPage::stepLine() const { return steps_->line(); }
const platform::ui::ContentFade& VideosPage::stepLineFade() const { return steps_->lineFade(); }
QString VideosPage::cardTitle() const { return cardTitle_->text(); }
// isVisibleTo(this) asks whether the label would be visible if the page were, so the answer does
// not depend on the page itself being on screen.
QString VideosPage::pickHint() const { return hint_->isVisibleTo(this) ? hint_->text() : QString(); }
bool VideosPage::measuring() const { return measuringRow_->isVisibleTo(this); }
std::vector<QAbstractButton*> VideosPage::rows() const {
  // The rows survive while the selected view is shown, hence the check on the picking view before
  // returning them.
  if (!pickBody_->isVisibleTo(this)) return {};
  return {shownRows_.begin(), shownRows_.end()};
}
QStringList VideosPage::rowTitles() const {
  QStringList out;
  if (pickBody_->isVisibleTo(this))
    for (VideoRow* row : shownRows_) out << row->title();
  return out;
}
QStringList VideosPage::rowLines() const {
  QStringList out;
  if (pickBody_->isVisibleTo(this))
    for (VideoRow* row : shownRows_) out << row->line();
  return out;
}
bool VideosPage::qualityShown() const { return qualityBox_->isOpen(); }
// Null for a key that no card carries; presetCopy() and presetSavingText() return an empty string
// in that case.
QAbstractButton* VideosPage::preset(const QString& key) const {
  for (PresetCard* card : presets_)
    if (card->key() == key) return card;
  return nullptr;
}
QString VideosPage::presetCopy(const QString& key) const {
  for (PresetCard* card : presets_)
    if (card->key() == key) return card->copyText();
  return {};
}
QString VideosPage::presetSavingText(const QString& key) const {
  for (PresetCard* card : presets_)
    if (card->key() == key) return card->savingText();
  return {};
}
QString VideosPage::presetText() const { return presetText_->text(); }
QString VideosPage::selectedTitle() const { return selectedBody_->isVisibleTo(this) ? selectedTitle_->text() : QString(); }
QString VideosPage::selectedLine() const { return selectedBody_->isVisibleTo(this) ? selectedLine_->text() : QString(); }
// The label keeps its last text after the result card is hidden, so this alone does not tell
// whether a result is shown.
QString VideosPage::resultTitle() const { return resultTitle_->text(); }
// Measured against the card, not the page, so it tells a skipped result from a finished copy even
// when the wrapper is hidden.
QString VideosPage::resultReason() const { return resultReason_->isVisibleTo(result_) ? resultReason_->text() : QString(); }
QString VideosPage::resultPercent() const { return resultPercent_->text(); }
QString VideosPage::resultFrom() const { return resultFrom_->text(); }

}  // namespace orvane
