/*
 * Builds and keeps current the page for reviewing similar photos and large videos. build() creates
 * the widgets once, and sync() then pours the state of the controller and the shell into them,
 * with the group cards and video rows handled by two helpers that redo only what changed. A user
 * action changes the shell's state or starts work through the replaceable functions in calls_, and
 * where the page must redraw it asks the shell for a rebuild. sync() also sets the controller and
 * shell pointers, so handlers test them before use. The suggestion and comparison coroutines watch
 * for the page being destroyed while they wait.
 */
#include "orvane_app/photos/photos_page.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include "orvane_app/activity_page.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/media/media_widgets.hpp"
#include "orvane_app/pages.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photo_compare/photo_compare_view.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {

namespace {

constexpr char32_t kMovie = 0xe02c;
constexpr Glyph kDelete = static_cast<Glyph>(0xe872);

// One segment of a two-way selector.
class Segment : public QPushButton {
 public:
  Segment(std::optional<Glyph> glyph, QWidget* parent) : QPushButton(parent), glyph_(glyph) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFont(themeFont(13, 600));
    setStyleSheet(QStringLiteral(
        "QPushButton { background: white; color: #0A0F1F; border: 1px solid #DCE4EF; border-radius: 12px; padding: 9px 16px; }"
        "QPushButton:checked { background: #EFF5FF; color: #007AFF; border: 1.5px solid #007AFF; }"
        "QPushButton:disabled { color: #9AA3AF; }"));
  }
  // Called on each sync, so the wording follows a change of language.
  void setLabel(const QString& source) { setButton(this, orvane::tr(source), glyph_); }

 protected:
  // Qt calls this on a click and would flip the check by default. Left empty, a click just emits
  // clicked(), and the checked look moves when sync() calls setChecked. A click that a handler
  // refuses therefore leaves the pair as it was.
  void nextCheckState() override {}  // the state decides

 private:
  std::optional<Glyph> glyph_;
};

}  // namespace

// ---- rules ------------------------------------------------------------------------

bool isPhotoGroup(const Finding& finding) {
  // The member list is looked at, not copied: this runs for every finding at every sync.
  const Value* members = finding.data().find("members");
  const auto* list = members ? members->get_list() : nullptr;
  // The pointer test comes first, so findings without a member list skip the string work. The
  // category test ignores case: "Similar Videos" is rejected here.
  return list && !list->empty() && finding.isPhoto() && !finding.category().toLower().contains(QLatin1String("video"));
}

// Cannot hold together with isPhotoGroup, which rejects the categories this one asks for. The test
// for an asset id matters to syncVideos, which takes the first id without checking again.
bool isPhotoVideo(const Finding& finding) {
  return finding.category().toLower().contains(QLatin1String("video")) && !finding.assetIds().empty();
}

namespace {
// One flag is enough to lock a member, and the favourite mark is accepted under either of its two
// keys.
bool lockedByFlags(const Map& member) {
  return isTrue(member.find("favorite")) || isTrue(member.find("isFavorite")) || isTrue(member.find("protected")) ||
         isTrue(member.find("globalKeeperAnchor"));
}
}  // namespace

bool memberLocked(const OrvaneController& c, const Map& member) {
  return lockedByFlags(member) || c.isProtectedPhoto(mediaId(member));
}

// The same flags, with the controller's answer replaced by a ready set. syncGroups collects that
// set once per pass and hands it to the cards it sets.
bool memberLocked(const Map& member, const QSet<QString>& protectedIds) {
  return lockedByFlags(member) || protectedIds.contains(mediaId(member));
}

// Protection belongs to the photo, not to one group: if id "a" is flagged in one finding, "a" is
// locked in the others too, even where its member map lacks the flag. Favourite flags are not
// gathered here; they act through lockedByFlags on the member that carries them.
QSet<QString> protectedPhotoIds(const OrvaneController& c) {
  QSet<QString> ids;
  for (const Finding& f : c.findings) {
    const Value* members = f.data().find("members");
    const auto* list = members ? members->get_list() : nullptr;
    if (!list) continue;
    for (const Value& entry : *list)
      if (const Map* m = entry.get_map(); m && (isTrue(m->find("protected")) || isTrue(m->find("globalKeeperAnchor"))))
        ids.insert(mediaId(*m));
  }
  return ids;
}

// Kept is wider than locked: it adds the photos the user chose to keep, which can be released
// again with togglePhotoKeep.
bool memberKept(const OrvaneController& c, const Map& member) {
  return memberLocked(c, member) || c.photoKeeps.contains(mediaId(member));
}

// Empty when the size is not known, and also when it is marked as known but is zero or negative,
// so no label shows a meaningless size.
QString memberSize(const Map& member) {
  if (!isTrue(member.find("bytesKnown"))) return {};
  const std::int64_t bytes = integer(member.find("bytes"));
  return bytes > 0 ? bytesLabel(bytes) : QString();
}

// The default set of actions behind the page's buttons. Most are started and detached, so the
// click handler returns at once; the suggestion and deletion calls hand back their result for the
// caller to await.
PhotosCalls photoControllerCalls() {
  PhotosCalls calls;
  calls.scan = [](OrvaneController& c) { platform::ui::detach(c.scan(true)); };
  calls.resumePhotoScan = [](OrvaneController& c) { platform::ui::detach(c.resumePhotoScan()); };
  calls.setMacPhotoSource = [](OrvaneController& c, MacPhotoSource s) { platform::ui::detach(c.setMacPhotoSource(s)); };
  calls.openPhotoSettings = [](OrvaneController& c) { platform::ui::detach(c.openSettings(QStringLiteral("photos"))); };
  calls.refreshPhotoSuggestions = [](OrvaneController& c, bool varied) { platform::ui::detach(c.refreshPhotoSuggestions(varied)); };
  calls.suggestPhotoRemovals = [](OrvaneController& c, Map group, bool varied) {
    return c.suggestPhotoRemovals(std::move(group), varied);
  };
  calls.prepareVideo = [](OrvaneController& c, const QString& id) { platform::ui::detach(c.prepareVideo(id)); };
  calls.deletePhotos = [](OrvaneController& c, QStringList ids) { return c.deletePhotos(std::move(ids)); };
  calls.permanentGuide = [](OrvaneShell& shell, bool photos) { platform::ui::detach(permanentGuide(shell, photos)); };
  return calls;
}

// ---- page ---------------------------------------------------------------------------

PhotosPage::PhotosPage(QWidget* parent) : ShellPage(parent), calls_(photoControllerCalls()) {
  setObjectName(QStringLiteral("photos-page"));
  build();
}

// The open comparison goes down with the page; otherwise it would stay on screen with toggles that
// no longer reach a page.
PhotosPage::~PhotosPage() {
  if (compare_) delete compare_.data();
}

PhotoCompareView* PhotosPage::compareView() const { return compare_.data(); }

// Null when the shell's photos page is of another type, so callers have to check.
PhotosPage* PhotosPage::of(OrvaneShell& shell) { return dynamic_cast<PhotosPage*>(shell.page(Destination::photos)); }

// Does nothing before the first sync(), when there is no shell to rebuild.
void PhotosPage::changed() {
  if (shell_) shell_->rebuild();
}

void PhotosPage::notice(const QString& text) {
  if (shell_) FloatingNotice::show(shell_->window(), orvane::tr(text));
}

// Widgets join the column in the order they appear on screen. No wording is set here: sync()
// supplies it, because it depends on the language and on the state.
void PhotosPage::build() {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(16);
  heading_ = new Heading(this);
  scanButton_ = new BusyButton(this);
  scanButton_->setObjectName(QStringLiteral("scan-photos"));
  heading_->setAction(scanButton_);
  column->addWidget(heading_);

  paused_ = new InfoBox(Glyph::photoLibrary, this);
  paused_->setObjectName(QStringLiteral("paused-photo-review"));
  resume_ = themedButton(ButtonKind::text, paused_);
  resume_->setObjectName(QStringLiteral("resume-photo-review"));
  paused_->setAction(resume_);
  column->addWidget(paused_);

  sourceRow_ = new QWidget(this);
  auto* sources = new QHBoxLayout(sourceRow_);
  sources->setContentsMargins(0, 0, 0, 0);
  sources->setSpacing(0);
  folders_ = new Segment(Glyph::folder, sourceRow_);
  folders_->setObjectName(QStringLiteral("source-folders"));
  library_ = new Segment(Glyph::photoLibrary, sourceRow_);
  library_->setObjectName(QStringLiteral("source-library"));
  sources->addWidget(folders_);
  sources->addSpacing(6);
  sources->addWidget(library_);
  sources->addStretch(1);
  column->addWidget(sourceRow_);

  limited_ = new InfoBox(Glyph::photoLibrary, this);
  limited_->setObjectName(QStringLiteral("limited-photo-access"));
  manageAccess_ = themedButton(ButtonKind::text, limited_);
  limited_->setAction(manageAccess_);
  column->addWidget(limited_);

  scanCard_ = new ScanCard(this);
  column->addWidget(scanCard_);

  platform::ui::Card* suggestion = makeCard(this, false, 18);
  suggestionCard_ = suggestion;
  suggestionLabel_ = textLabel(13, 600, QColor(theme::kInk), false, suggestion);
  auto* modes = new QHBoxLayout;
  modes->setSpacing(6);
  varied_ = new Segment(std::nullopt, suggestion);
  varied_->setObjectName(QStringLiteral("suggest-varied"));
  single_ = new Segment(std::nullopt, suggestion);
  single_->setObjectName(QStringLiteral("suggest-single"));
  modes->addWidget(varied_, 1);
  modes->addWidget(single_, 1);
  suggestionNote_ = textLabel(12, 400, QColor(theme::kGrey), true, suggestion);
  suggestion->body()->setSpacing(10);
  suggestion->body()->addWidget(suggestionLabel_);
  suggestion->body()->addLayout(modes);
  suggestion->body()->addWidget(suggestionNote_);
  column->addWidget(suggestion);

  empty_ = new EmptyState(Glyph::photoLibrary, this);
  column->addWidget(empty_);
  countLine_ = textLabel(13, 600, QColor(theme::kGrey), true, this);
  countLine_->setObjectName(QStringLiteral("photo-count-line"));
  column->addWidget(countLine_);
  groupsBox_ = new QWidget(this);
  groupsLayout_ = new QVBoxLayout(groupsBox_);
  groupsLayout_->setContentsMargins(0, 0, 0, 0);
  groupsLayout_->setSpacing(8);  // with the 8 each card's Appear keeps below it
  column->addWidget(groupsBox_);

  videosHeading_ = textLabel(17, 700, QColor(theme::kInk), false, this);
  column->addWidget(videosHeading_);
  videosBox_ = new QWidget(this);
  videosLayout_ = new QVBoxLayout(videosBox_);
  videosLayout_->setContentsMargins(0, 0, 0, 0);
  videosLayout_->setSpacing(8);
  column->addWidget(videosBox_);

  finish_ = new InfoBox(kDelete, this);
  finish_->setObjectName(QStringLiteral("photo-finish"));
  finishButton_ = themedButton(ButtonKind::text, finish_);
  finishButton_->setObjectName(QStringLiteral("show-final-steps"));
  finish_->setAction(finishButton_);
  column->addWidget(finish_);
  column->addStretch(1);

  // The condition is tested again at the click, as the controller may have moved on since sync()
  // last set the button's enabled state.
  connect(resume_, &QPushButton::clicked, this, [this] {
    if (c_ && c_->canResumePhotoScan()) calls_.resumePhotoScan(*c_);
  });
  // Ignored while busy or when the source is already the current one, so a second click on the
  // same segment keeps the marks. Otherwise the marks made under the old source are dropped and
  // redrawn before the switch starts, and none carries over to the new source's photos.
  auto choose = [this](MacPhotoSource source) {
    if (!c_ || !shell_ || c_->busy() || c_->macPhotoSource == source) return;
    shell_->state()._selectedPhotos.clear();
    changed();
    calls_.setMacPhotoSource(*c_, source);
  };
  connect(folders_, &QAbstractButton::clicked, this, [choose] { choose(MacPhotoSource::folders); });
  connect(library_, &QAbstractButton::clicked, this, [choose] { choose(MacPhotoSource::library); });
  connect(manageAccess_, &QPushButton::clicked, this, [this] {
    if (c_) calls_.openPhotoSettings(*c_);
  });
  // The choice is stored in the shell's state before the refresh starts, because suggestFor reads
  // it from there later for a single group.
  auto mode = [this](bool varied) {
    if (!c_ || !shell_) return;
    shell_->state()._variedSuggestions = varied;
    changed();
    calls_.refreshPhotoSuggestions(*c_, varied);
  };
  connect(varied_, &QAbstractButton::clicked, this, [mode] { mode(true); });
  connect(single_, &QAbstractButton::clicked, this, [mode] { mode(false); });
  connect(finishButton_, &QPushButton::clicked, this, [this] {
    if (c_ && shell_) calls_.permanentGuide(*shell_, c_->usesPhotosLibrary());
  });
}

// The two pointers are stored first: syncGroups uses shell_ without a test, and the click handlers
// work through both until the next call. The controller and shell must stay alive for that long.
void PhotosPage::sync(OrvaneController& c, OrvaneShell& shell) {
  c_ = &c;
  shell_ = &shell;
  const bool busy = c.busy();
  const bool scanning = c.workState == WorkState::scanning;
  const bool library = c.usesPhotosLibrary();
  bool anyGroup = false;
  // Only whether a group exists matters here, for the scan button's wording and the empty state,
  // so the search stops at the first one.
  for (const Finding& f : c.findings)
    if (isPhotoGroup(f)) {
      anyGroup = true;
      break;
    }

  heading_->set(QStringLiteral("Keep your best moments"), QStringLiteral("A better shortlist. Less clutter."),
                QStringLiteral("Review duplicates and similar shots. Quality hints help you decide; your taste has the final say."));
  std::function<void()> scan;
  // While work is running the function stays empty, so the button is given no action at all.
  if (!busy) scan = [this] {
    if (c_) calls_.scan(*c_);
  };
  scanButton_->set(scanning, QStringLiteral("Scanning…"), anyGroup ? QStringLiteral("Scan again") : QStringLiteral("Scan photos"),
                   std::move(scan));

  const std::optional<QString> paused = c.pausedPhotoSource();
  paused_->setVisible(paused.has_value());
  if (paused) {
    paused_->set(QStringLiteral("Photo review paused"),
                 *paused + QStringLiteral("\nResume checks current access and scans the source again before offering actions."));
    setButton(resume_, orvane::tr(QStringLiteral("Resume photo review")));
    resume_->setEnabled(c.canResumePhotoScan());
  }

  // build() creates the two source buttons and the two suggestion buttons as Segment, which is
  // what makes these static casts valid.
  static_cast<Segment*>(folders_)->setLabel(QStringLiteral("Folders"));
  static_cast<Segment*>(library_)->setLabel(QStringLiteral("Photos library"));
  folders_->setChecked(!library);
  library_->setChecked(library);
  folders_->setEnabled(!busy);
  library_->setEnabled(!busy);

  const Value* permission = c.systemInfo.find("permission");
  // Applies to the Photos library alone. The pointer test has to stand before textForm, since a
  // system report without a permission entry gives null; the box is then hidden.
  const bool limited = library && permission && textForm(permission) == QLatin1String("limited");
  limited_->setVisible(limited);
  if (limited) {
    limited_->set(QStringLiteral("Only selected photos are visible"),
                  QStringLiteral("Your scan covers the photos you have allowed. Expand access in Settings to review more."));
    setButton(manageAccess_, orvane::tr(QStringLiteral("Manage access")));
  }

  scanCard_->setVisible(scanning);
  if (scanning) scanCard_->sync(c);

  setText(suggestionLabel_, orvane::tr(QStringLiteral("Suggestions keep")));
  static_cast<Segment*>(varied_)->setLabel(QStringLiteral("A varied few"));
  static_cast<Segment*>(single_)->setLabel(QStringLiteral("One per group"));
  varied_->setChecked(shell.state()._variedSuggestions);
  single_->setChecked(!shell.state()._variedSuggestions);
  setText(suggestionNote_, orvane::tr(QStringLiteral("Favourites and photos you mark “Always keep” are never suggested for removal.")));

  // Hidden during a scan, when the scan card takes its place. Findings that hold only videos still
  // show it, because anyGroup counts photo groups alone.
  empty_->setVisible(!anyGroup && !scanning);
  empty_->set(QStringLiteral("Your photo review starts here."),
              library ? QStringLiteral("Tap Scan photos. Everything is analysed on this device and nothing is removed during the scan.")
                      : QStringLiteral("Choose a folder of photos. Photos library packages are protected; export photos to a folder for review."));

  syncGroups(c);
  syncVideos(c);

  if (library)
    finish_->set(QStringLiteral("Finish the job in Photos"),
                 QStringLiteral("Removed photos remain in Recently Deleted. Permanently delete the reviewed items there to release "
                                "their remaining space."));
  else
    finish_->set(QStringLiteral("Finish the job in Trash"),
                 QStringLiteral("Approved duplicate file cleanup moves files to Trash. Permanently delete those reviewed files there "
                                "to reclaim their space."));
  setButton(finishButton_, orvane::tr(QStringLiteral("Show the final steps")));
  // The comparison shows the same marks and keeps as the cards, so it is refreshed in the same
  // pass.
  if (compare_) compare_->refresh();
}

namespace {
// Adds to `into` every id in one of the two sets only.
void addDifference(const QSet<QString>& was, const QSet<QString>& now, QSet<QString>& into) {
  if (was == now) return;
  // With was = {a, b} and now = {b, c}, the first loop adds a and the second adds c; b is in both
  // and stays out.
  for (const QString& id : was)
    if (!now.contains(id)) into.insert(id);
  for (const QString& id : now)
    if (!was.contains(id)) into.insert(id);
}
}  // namespace

// Matches the cards to the findings by id: a known group keeps its card, a new one gets a card,
// and cards without a group are deleted. Keeping the card objects is what spares unchanged groups
// a redraw and a second fade-in.
void PhotosPage::syncGroups(OrvaneController& c) {
  // One pass for the protection that any finding gives an id.
  const QSet<QString> protectedIds = protectedPhotoIds(c);
  const QSet<QString>& marks = shell_->state()._selectedPhotos.set();
  const QSet<QString>& keeps = c.photoKeeps.set();
  const bool busy = c.busy();
  const QString language = OrvaneStrings::current();
  // Only the cards that hold an id whose mark, keep or protection changed
  // are set again, besides those whose group changed.
  const bool everything = !shownState_ || busy != shownBusy_ || language != shownLanguage_;
  // Stays empty when everything is set again, since the cards then need no picking out.
  QSet<QString> touched;
  if (!everything) {
    addDifference(shownMarks_, marks, touched);
    addDifference(shownKeeps_, keeps, touched);
    addDifference(shownProtected_, protectedIds, touched);
  }
  // The shown copies are replaced only after the differences are taken; done earlier, each set
  // would be compared with itself and no card would count as touched. QSet shares its data until
  // one side changes, so the copies are cheap.
  shownState_ = true;
  shownBusy_ = busy;
  shownLanguage_ = language;
  shownMarks_ = marks;
  shownKeeps_ = keeps;
  shownProtected_ = protectedIds;

  QHash<QString, PhotoGroupCard*> kept;
  std::vector<PhotoGroupCard*> shown;
  // Stamps and ids run parallel to the findings: entry i of each describes finding i.
  const std::span<const std::uint64_t> stamps = c.findings.stamps();
  const std::span<const QString> ids = c.findings.ids();
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const Finding& f = c.findings[i];
    const QString& id = ids[i];
    // The first finding with a given id wins. A second one would find its card already taken and
    // would create another under the same id.
    if (!isPhotoGroup(f) || kept.contains(id)) continue;
    // Taking the card out of the old map means that whatever is left there after the loop belongs
    // to a group that is gone. For an unknown id take() gives null.
    PhotoGroupCard* card = cardsById_.take(id);
    // A new group's card fades in once, when first shown; its Appear stays
    // with it across rebuilds.
    if (!card) card = static_cast<PhotoGroupCard*>((new Appear(new PhotoGroupCard(this), groupsBox_))->child());
    // card->take() stands first in the condition so that it runs for every card. Behind a true
    // `everything` it would be skipped, and the card would not be handed its current finding and
    // stamp.
    if (card->take(f, stamps[i]) || everything || card->holdsAny(touched)) card->set(c, *shell_, f, protectedIds);
    kept.insert(id, card);
    shown.push_back(card);
  }
  // The parent is the Appear wrapper, and deleting it deletes the card and removes its place in
  // the layout, so the count below is already right. The old map holds dead pointers until the
  // next line replaces it.
  for (PhotoGroupCard* gone : std::as_const(cardsById_)) delete gone->parentWidget();
  cardsById_ = std::move(kept);
  // Cards keep their place in the layout unless the order changed.
  bool ordered = groupsLayout_->count() == static_cast<int>(shown.size());
  // With A, B, C shown and B gone, the layout holds A, C and matches, so nothing moves. A new card
  // is not in the layout yet, so the counts differ and the loop is skipped.
  for (std::size_t i = 0; ordered && i < shown.size(); ++i)
    ordered = groupsLayout_->itemAt(static_cast<int>(i))->widget() == shown[i]->parentWidget();
  if (!ordered) {
    for (std::size_t i = 0; i < shown.size(); ++i) {
      QWidget* box = shown[i]->parentWidget();
      // removeWidget does nothing for a new wrapper that the layout does not hold, so old and new
      // cards take the same path. After step i, positions 0 to i are final.
      groupsLayout_->removeWidget(box);
      groupsLayout_->insertWidget(static_cast<int>(i), box);
      box->show();
    }
  }
  shownCards_ = std::move(shown);
  const std::size_t n = shownCards_.size();
  countLine_->setVisible(n > 0);
  // Gives "1 group to review" or "3 groups to review", with the noun translated separately from
  // the sentence.
  setText(countLine_, translatedWith(QStringLiteral("%1 %2 to review · tap a photo to compare"),
                                     {QString::number(n), orvane::tr(n == 1 ? QStringLiteral("group") : QStringLiteral("groups"))}));
  groupsBox_->setVisible(n > 0);
}

// Video rows are thrown away and rebuilt as a whole, but only when the key, a list of everything
// compared from the last build, has changed.
void PhotosPage::syncVideos(OrvaneController& c) {
  QStringList key;
  std::vector<Finding> videos;
  for (const Finding& f : c.findings)
    if (isPhotoVideo(f)) {
      videos.push_back(f);
      // A video with id v1, title Clip and a known size of 2048 adds "v1|Clip|2048k"; with the
      // size unknown it ends in "u", so a size that becomes known rebuilds the row.
      key << f.id() + u'|' + f.title() + u'|' + QString::number(f.bytes()) + (f.bytesKnown() ? u'k' : u'u');
    }
  // The button's enabled state and the translated texts are set only while a row is built, so a
  // change of either has to change the key or the rows would go stale.
  key << QString::number(c.busy()) << OrvaneStrings::current();
  videosHeading_->setVisible(!videos.empty());
  setText(videosHeading_, orvane::tr(QStringLiteral("Videos worth a closer look")));
  videosBox_->setVisible(!videos.empty());
  // The heading and the visibility are set before this return, so they are right even when the
  // rows are left alone.
  if (key == videoRowsKey_) return;
  videoRowsKey_ = key;
  // takeAt passes the layout item to the caller, and deleting the item does not delete its widget,
  // so both are deleted.
  while (QLayoutItem* item = videosLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const Finding& f : videos) {
    platform::ui::Card* row = makeCard(videosBox_, false, 14);
    row->setObjectName(QStringLiteral("photo-video-row"));
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    auto* icon = new QLabel(row);
    icon->setFont(glyphFont(22));
    icon->setText(QString::fromUcs4(&kMovie, 1));
    icon->setStyleSheet(QStringLiteral("color: #007AFF;"));
    auto* texts = new QVBoxLayout;
    QLabel* title = textLabel(14, 600, QColor(theme::kInk), false, row);
    title->setObjectName(QStringLiteral("photo-video-title"));
    title->setText(findingTitle(f));
    QLabel* size = textLabel(12, 400, QColor(theme::kGrey), false, row);
    size->setText(f.bytesKnown() ? bytesLabel(f.bytes()) : orvane::tr(QStringLiteral("Size will be measured during export")));
    texts->addWidget(title);
    texts->addWidget(size);
    QPushButton* compress = themedButton(ButtonKind::text, row);
    compress->setObjectName(QStringLiteral("photo-video-compress"));
    setButton(compress, orvane::tr(QStringLiteral("Compress")));
    compress->setEnabled(!c.busy());
    // isPhotoVideo let through only findings with at least one asset id, so front() has something
    // to return. The id is copied into the handler because the local list of videos ends with this
    // call.
    const QString asset = f.assetIds().front();
    connect(compress, &QPushButton::clicked, this, [this, asset] {
      if (c_ && !c_->busy()) calls_.prepareVideo(*c_, asset);
    });
    line->addWidget(icon);
    line->addLayout(texts, 1);
    line->addWidget(compress);
    row->body()->addLayout(line);
    videosLayout_->addWidget(row);
  }
}

void PhotosPage::togglePhotoSelection(const QString& assetId) {
  if (!shell_) return;
  StringSet& marks = shell_->state()._selectedPhotos;
  // remove() reports whether the id was there; if it was not, the tap means to mark it.
  if (!marks.remove(assetId)) marks.insert(assetId);
  changed();
}

void PhotosPage::togglePhotoKeep(const QString& assetId) {
  if (!c_ || !shell_) return;
  c_->togglePhotoKeep(assetId);
  // A photo the user keeps must not stay marked for removal. The mark is also cleared when the
  // keep is turned off, so the photo ends up neither kept nor marked.
  shell_->state()._selectedPhotos.remove(assetId);
  changed();
}

// Replaces the marks within one group by the controller's suggestion. The group is taken by value
// so that it lives in the coroutine across the wait.
platform::ui::Task<> PhotosPage::suggestFor(Map group) {
  if (!c_ || !shell_) co_return;
  OrvaneController& c = *c_;
  // The page or the shell may be destroyed during the wait; these pointers then read null, whereas
  // `this` and shell_ could not be tested.
  QPointer<PhotosPage> self(this);
  QPointer<OrvaneShell> frame(shell_);
  const Finding finding(group);
  // Groups of the category "duplicates" always get the single mode, whatever the page's choice is.
  const bool varied = shell_->state()._variedSuggestions && finding.category() != QLatin1String("duplicates");
  const std::vector<Map> members = finding.members();
  QSet<QString> ids;
  bool failed = false;
  try {
    ids = co_await calls_.suggestPhotoRemovals(c, group, varied);
  } catch (...) {
    // Only noted here: reporting it uses the page, and whether the page still exists is checked
    // after the block.
    failed = true;
  }
  if (!self || !frame) co_return;
  if (failed) {
    notice(QString::fromUtf8("Suggestions are unavailable. Scan again before choosing a shortlist."));
    co_return;
  }
  StringSet& marks = frame->state()._selectedPhotos;
  // Clears this group's old marks and leaves those of other groups. With members a, b, c, marks a
  // and z, and a suggestion of b and c, the result is z, b, c.
  for (const Map& m : members) marks.remove(mediaId(m));
  // In member order, so the marks read as the tiles do.
  for (const Map& m : members)
    if (ids.contains(mediaId(m))) marks.insert(mediaId(m));
  // Picks up suggested ids that the member list does not contain; the others were marked just
  // above.
  for (const QString& id : std::as_const(ids)) marks.insert(id);
  if (ids.isEmpty())
    notice(QString::fromUtf8("Nothing to suggest here. Every photo is worth keeping."));
  else
    notice(QString::fromUtf8("Marked %1 to remove. Tap a photo to change.").arg(ids.size()));
  changed();
}

// Opens the comparison and finishes when it closes, so a caller can await it. It returns early if
// a comparison is already open or the group has no members.
platform::ui::Task<> PhotosPage::viewPhoto(Map group, int startIndex, bool sideBySide) {
  if (!c_ || !shell_) co_return;
  FloatingNotice::hide(shell_->window());
  if (compare_) co_return;
  OrvaneController& c = *c_;
  QPointer<PhotosPage> self(this);
  const Finding finding(group);
  // Shared with the callbacks below, which belong to the view. The list is not changed afterwards,
  // so the pointers memberOf returns stay valid while a callback holds it.
  auto members = std::make_shared<std::vector<Map>>(finding.members());
  if (members->empty()) co_return;
  auto memberOf = [members](const QString& id) -> const Map* {
    for (const Map& m : *members)
      if (mediaId(m) == id) return &m;
    return nullptr;
  };
  PhotoCompareArgs args;
  args.keepLabel = finding.category() == QLatin1String("duplicates") ? QStringLiteral("Keep this") : QStringLiteral("Best pick");
  // Set only for the Photos library; for folders the loader keeps its default.
  if (c.usesPhotosLibrary()) args.loadPreview = [&c](QString id) { return c.photoPreview(std::move(id)); };
  args.members = *members;
  // With four members, -1 becomes 0 and 9 becomes 3. The empty group was turned away above, as
  // clamp needs an upper bound that is not below the lower one.
  args.startIndex = std::clamp(startIndex, 0, static_cast<int>(members->size()) - 1);
  args.heroPrefix = finding.id() + u'/';
  // The view asks through these functions instead of holding a copy of the marks, so a toggle
  // shows at its next refresh. Once the page is gone the answer is false.
  args.isSelected = [self](const QString& id) { return self && self->shell_ && self->shell_->state()._selectedPhotos.contains(id); };
  // An id outside the group counts as not kept. The controller is captured by reference and
  // therefore has to outlive the view.
  args.isKept = [&c, memberOf](const QString& id) {
    const Map* m = memberOf(id);
    return m && memberKept(c, *m);
  };
  args.isLocked = [&c, memberOf](const QString& id) {
    const Map* m = memberOf(id);
    return m && memberLocked(c, *m);
  };
  args.onToggleSelection = [self](const QString& id) {
    if (self) self->togglePhotoSelection(id);
  };
  args.onToggleKeep = [self](const QString& id) {
    if (self) self->togglePhotoKeep(id);
  };
  args.sizeLabel = [](const Map& m) { return memberSize(m); };
  args.sideBySide = sideBySide;
  platform::ui::Completer<> closed;
  // The callback carries its own copy of the completer; completing it when the view closes resumes
  // the wait below.
  compare_ = PhotoCompareView::open(this, std::move(args), [closed]() mutable { closed.complete(); });
  // Nothing of the page is used after this point, since it may be gone by the time the view
  // closes.
  co_await closed;
}

}  // namespace orvane

namespace orvane {

QAbstractButton* PhotosPage::sourceButton(MacPhotoSource source) const {
  return source == MacPhotoSource::library ? library_ : folders_;
}
QAbstractButton* PhotosPage::suggestionButton(bool varied) const { return varied ? varied_ : single_; }
QString PhotosPage::emptyText() const {
  // isVisibleTo(this) disregards whether the page itself is on screen, so the text can be read
  // while another page is shown.
  if (!empty_->isVisibleTo(this)) return {};
  QStringList texts;
  for (QLabel* label : empty_->findChildren<QLabel*>())
    if (!label->text().isEmpty() && label->textFormat() == Qt::PlainText) texts << label->text();
  return texts.join(u'\n');
}
QString PhotosPage::countLine() const { return countLine_->isVisibleTo(this) ? countLine_->text() : QString(); }
// Null when no card is shown for the id.
PhotoGroupCard* PhotosPage::groupCard(const QString& id) const { return cardsById_.value(id); }
QStringList PhotosPage::videoRowTitles() const {
  QStringList out;
  // Finds the labels by the object name that syncVideos gives them, so the two have to be changed
  // together; the same goes for the Compress buttons below.
  for (QLabel* label : videosBox_->findChildren<QLabel*>(QStringLiteral("photo-video-title"))) out << label->text();
  return out;
}
std::vector<QPushButton*> PhotosPage::videoCompressButtons() const {
  const auto list = videosBox_->findChildren<QPushButton*>(QStringLiteral("photo-video-compress"));
  return {list.begin(), list.end()};
}

}  // namespace orvane
