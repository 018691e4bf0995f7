/*
 * Draws groups of related photos as cards, where a card holds a grid of tiles and a tile holds a
 * picture, a mark toggle and a caption. For an update, take copies the finding when its stamp is
 * new and must have run before set, which derives the members' states from that copy, the shell's
 * marks and the controller's keeps and passes them to the tiles. Clicks don't alter a tile: they
 * go to the page, and the tile shows a change when set runs again. The card's handlers fetch the
 * finding again by id.
 */
#include <QAbstractButton>
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <algorithm>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/media/media_widgets.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photos/photos_page.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {

namespace {

constexpr QRgb kRed = 0xFFB84040;
constexpr QRgb kGreen = 0xFF17856C;
constexpr char32_t kImage = 0xe3f4;
constexpr char32_t kHeart = 0xe87d;
constexpr char32_t kCheck = 0xe5ca;
constexpr char32_t kSparkle = 0xe65f;
constexpr char32_t kSplit = 0xe8ec;
// Used with the 6 px gap above the caption by PhotoTile::place, heightForWidth and arrange. The
// three must agree, or captions are cut off or rows overlap.
constexpr int kCaptionHeight = 36;

void paintPhotoPlaceholder(QPainter& p, const QRectF& area) {
  QLinearGradient gradient(area.topLeft(), area.bottomRight());
  gradient.setColorAt(0, QColor(0xFFEFF4FB));
  gradient.setColorAt(1, QColor(0xFFE2EAF5));
  p.fillRect(area, gradient);
  p.setFont(glyphFont(28));
  p.setPen(QColor(0xFF9AAABF));
  p.drawText(area, Qt::AlignCenter, QString::fromUcs4(&kImage, 1));
}

}  // namespace

// The limits themselves belong to the smaller count: a width of 700 gives 3 columns and 440 gives
// 2.
int tileColumns(int width) { return width > 700 ? 4 : width > 440 ? 3 : 2; }

// The picture of a tile: the thumbnail, veiled and framed by its state, with
// the keeper pill; a button that opens the comparison.
class TilePicture : public QAbstractButton {
 public:
  explicit TilePicture(QWidget* parent)
      : QAbstractButton(parent), mark_(180, easeOutCubic(), Motion::clock()), ticker_(this) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    thumb_ = new Thumbnail(paintPhotoPlaceholder, this);
    thumb_->setRadius(14);
    // The thumbnail and the overlay cover the whole button, so both let the mouse through;
    // otherwise clicks would not reach it.
    thumb_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Created after the thumbnail and so stacked above it, which puts the veil, frame and pill
    // over the picture.
    overlay_ = new Overlay(this);
    overlay_->setObjectName(QStringLiteral("photo-overlay"));
    mark_.jumpTo(0);
  }
  void set(const PhotoTile::State& s) {
    thumb_->setSource(s.thumb, 440);
    // Guards the animation and the relayout, so a sync that changes none of these three doesn't
    // restart a run.
    if (s.marked != marked_ || s.kept != kept_ || s.pill != pill_) {
      marked_ = s.marked;
      kept_ = s.kept;
      pill_ = s.pill;
      mark_.setTarget(marked_ ? 1 : 0, Motion::animationsDisabled());
      if (mark_.running()) ticker_.start([this] {
        place();
        return mark_.running();
      });
      // Also called directly, because a new pill or a change of kept alone starts no animation and
      // still needs a repaint.
      place();
    }
  }
  Thumbnail* thumbnail() const { return thumb_; }
  void place() {
    // A marked picture shrinks to 0.94 of its size.
    const double inset = width() * 0.03 * mark_.value();
    const QRect r = QRectF(rect()).adjusted(inset, inset, -inset, -inset).toRect();
    thumb_->setGeometry(r);
    overlay_->setGeometry(r);
    overlay_->update();
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  // The child widgets do all the painting, but QAbstractButton leaves paintEvent pure virtual, so
  // an override has to exist.
  void paintEvent(QPaintEvent*) override {}

 private:
  // Paints the state on top of the thumbnail. It reads the fields of the picture directly, so
  // there is no second copy to keep in step, but the picture has to call update on it after a
  // change.
  class Overlay : public QWidget {
   public:
    explicit Overlay(TilePicture* picture) : QWidget(picture), picture_(picture) {
      setAttribute(Qt::WA_TransparentForMouseEvents);
    }

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      const double m = picture_->mark_.value();
      // Half of the 2.5 px pen falls outside the path, so an inset of 1.25 keeps the frame within
      // the widget.
      const QRectF area = QRectF(rect()).adjusted(1.25, 1.25, -1.25, -1.25);
      if (m > 0) {
        QColor veil(255, 255, 255);
        // The veil follows the same value as the shrinking, up to 54% white; halfway through it is
        // at 27%. The frame below doesn't fade but appears at once.
        veil.setAlphaF(0.54 * m);
        p.setPen(Qt::NoPen);
        p.setBrush(veil);
        p.drawRoundedRect(area, 14, 14);
      }
      if (picture_->marked_ || picture_->kept_) {
        p.setPen(QPen(QColor(picture_->marked_ ? kRed : kGreen), 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(area, 14, 14);
      }
      if (picture_->hasFocus()) {
        p.setPen(QPen(QColor(theme::kBrandBlue), 2));
        p.drawRoundedRect(area.adjusted(2, 2, -2, -2), 12, 12);
      }
      if (!picture_->pill_.isEmpty()) {
        const QFont font = themeFont(10, 700);
        const QString text = orvane::tr(picture_->pill_);
        // The width follows the translated text plus 8 px on either side, so a 60 px text gives a
        // 76 px pill.
        const double w = QFontMetricsF(font).horizontalAdvance(text) + 16;
        const QRectF pill(8, 8, w, 20);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(theme::kBrandBlue));
        p.drawRoundedRect(pill, 10, 10);
        p.setPen(Qt::white);
        p.setFont(font);
        p.drawText(pill, Qt::AlignCenter, text);
      }
    }

   private:
    TilePicture* picture_;
  };

  Thumbnail* thumb_;
  Overlay* overlay_;
  bool marked_ = false;
  bool kept_ = false;
  QString pill_;
  // Runs from 0 for unmarked to 1 for marked and drives both the inset and the veil.
  AnimatedValue mark_;
  platform::ui::FrameTicker ticker_;
};

// The round mark toggle at a tile's top right.
class MarkToggle : public QAbstractButton {
 public:
  explicit MarkToggle(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(28, 28);
  }
  void set(bool kept, bool marked) {
    kept_ = kept;
    marked_ = marked;
    // A kept member's toggle is a mark, not a button.
    setFocusPolicy(kept ? Qt::NoFocus : Qt::StrongFocus);
    setAccessibleName(orvane::tr(kept ? QStringLiteral("Kept") : marked ? QStringLiteral("Undo remove") : QStringLiteral("Mark to remove")));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(kept_ || marked_ ? QPen(Qt::white, 1.5) : QPen(QColor(255, 255, 255, 200), 1.5));
    // Kept is tested before marked, so green and the heart win if both are set.
    p.setBrush(kept_ ? QColor(kGreen) : marked_ ? QColor(kRed) : QColor(0, 0, 0, 90));
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    if (kept_ || marked_) {
      const char32_t glyph = kept_ ? kHeart : kCheck;
      p.setFont(glyphFont(16));
      p.setPen(Qt::white);
      p.drawText(rect(), Qt::AlignCenter, QString::fromUcs4(&glyph, 1));
    }
  }

 private:
  bool kept_ = false;
  bool marked_ = false;
};

PhotoTile::PhotoTile(PhotosPage* page, QWidget* parent) : QWidget(parent), page_(page) {
  picture_ = new TilePicture(this);
  picture_->setObjectName(QStringLiteral("photo-picture"));
  // A child of the picture, created after its overlay, so it lies on top. It handles its own
  // clicks, which therefore don't open the comparison.
  toggle_ = new MarkToggle(picture_);
  toggle_->setObjectName(QStringLiteral("photo-toggle"));
  auto* caption = new platform::ui::Label({}, this);
  caption->setObjectName(QStringLiteral("photo-caption"));
  caption->setMaxLines(2);
  caption->setFont(themeFont(11, 500));
  caption_ = caption;
  connect(toggle_, &QAbstractButton::clicked, this, [this] {
    // The toggle isn't disabled for a kept photo or a busy controller; the click is taken and
    // dropped here. The state is read at click time because set can give the tile another member.
    if (state_.kept || busy_ || !page_) return;
    page_->togglePhotoSelection(state_.id);
  });
  connect(picture_, &QAbstractButton::clicked, this, [this] {
    if (!page_) return;
    PhotoGroupCard* card = nullptr;
    // The tile keeps no pointer to its card, so it climbs the parents until it meets one. The card
    // supplies the group and the tile its position in it.
    for (QWidget* w = parentWidget(); w && !card; w = w->parentWidget()) card = dynamic_cast<PhotoGroupCard*>(w);
    if (card) platform::ui::detach(page_->viewPhoto(card->data(), state_.index, false));
  });
}

void PhotoTile::set(const State& state, bool busy) {
  state_ = state;
  busy_ = busy;
  // The casts in this file rely on the constructor, which makes exactly these types for picture_,
  // toggle_ and caption_.
  static_cast<TilePicture*>(picture_)->set(state);
  if (picture_->property("heroTag").toString() != state.heroTag) picture_->setProperty("heroTag", state.heroTag);
  static_cast<MarkToggle*>(toggle_)->set(state.kept, state.marked);
  auto* caption = static_cast<platform::ui::Label*>(caption_);
  if (caption->text() != state.caption) caption->setText(state.caption);
  caption->setColor(state.kept ? QColor(kGreen) : QColor(theme::kGrey));
  const QString suffix =
      orvane::tr(state.kept ? QStringLiteral(", kept") : state.marked ? QStringLiteral(", marked for removal") : QString());
  // The index counts from 0 and the spoken number from 1: index 2 when marked reads "Photo 3,
  // marked for removal. Opens comparison."
  picture_->setAccessibleName(translatedWith(QStringLiteral("Photo %1%2. Opens comparison."), {QString::number(state.index + 1), suffix}));
}

QString PhotoTile::caption() const { return static_cast<platform::ui::Label*>(caption_)->text(); }
int PhotoTile::side() const { return picture_->width(); }

void PhotoTile::resizeEvent(QResizeEvent*) { place(); }

// The picture is a square as wide as the tile. The toggle's position is relative to the picture:
// at width 200 its 28 px start at x = 164, leaving 8 px on the right.
void PhotoTile::place() {
  const int side = width();
  picture_->setGeometry(0, 0, side, side);
  toggle_->move(side - 28 - 8, 8);
  caption_->setGeometry(2, side + 6, side - 4, kCaptionHeight);
}

// Must use the same sums as arrange. Width 600 gives 3 columns, a side of (600 - 20) / 3 = 193 and
// rows of 235; 7 tiles then need 3 rows, 3 * 235 + 2 * 14 = 733.
int TileGrid::heightForWidth(int width) const {
  const int count = static_cast<int>(tiles_.size());
  if (count == 0) return 0;
  const int columns = tileColumns(width);
  const int side = (width - 10 * (columns - 1)) / columns;
  const int rows = (count + columns - 1) / columns;
  const int rowHeight = side + 6 + kCaptionHeight;
  return rows * rowHeight + (rows - 1) * 14;
}

QSize TileGrid::sizeHint() const { return {600, heightForWidth(600)}; }

void TileGrid::resizeEvent(QResizeEvent*) { arrange(); }

// Fills the rows from left to right. At width 600 tile 4 lands in row 1, column 1, at x = 203 and
// y = 249. Integer division may leave a few pixels free at the right.
void TileGrid::arrange() {
  const int columns = tileColumns(width());
  const int side = (width() - 10 * (columns - 1)) / columns;
  const int rowHeight = side + 6 + kCaptionHeight;
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    const int row = static_cast<int>(i) / columns;
    const int column = static_cast<int>(i) % columns;
    tiles_[i]->setGeometry(column * (side + 10), row * (rowHeight + 14), side, rowHeight);
  }
}

// ---- group card -----------------------------------------------------------------

PhotoGroupCard::PhotoGroupCard(PhotosPage* page, QWidget* parent) : QWidget(parent), page_(page) {
  setObjectName(QStringLiteral("photo-group"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  platform::ui::Card* card = makeCard(this);
  outer->addWidget(card);
  card->body()->setSpacing(10);
  auto* titleRow = new QHBoxLayout;
  title_ = textLabel(17, 700, QColor(theme::kInk), true, card);
  tagSlot_ = new QWidget(card);
  auto* tagLayout = new QHBoxLayout(tagSlot_);
  tagLayout->setContentsMargins(0, 0, 0, 0);
  tagFade_ = std::make_unique<platform::ui::ContentFade>(tagSlot_, 200);
  titleRow->addWidget(title_, 1);
  titleRow->addWidget(tagSlot_, 0, Qt::AlignVCenter);
  card->body()->addLayout(titleRow);
  subtitle_ = textLabel(12, 500, QColor(theme::kGrey), true, card);
  reason_ = textLabel(13, 400, QColor(theme::kInk), true, card);
  card->body()->addWidget(subtitle_);
  card->body()->addWidget(reason_);
  grid_ = new TileGrid(card);
  card->body()->addWidget(grid_);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  suggest_ = themedButton(ButtonKind::outlined, card);
  suggest_->setObjectName(QStringLiteral("suggest"));
  suggest_->setIcon(mediaGlyphIcon(kSparkle, QColor(theme::kBrandBlue)));
  compare_ = themedButton(ButtonKind::outlined, card);
  compare_->setObjectName(QStringLiteral("compare"));
  compare_->setIcon(mediaGlyphIcon(kSplit, QColor(theme::kBrandBlue)));
  buttons->addWidget(suggest_, 1);
  buttons->addWidget(compare_, 1);
  card->body()->addLayout(buttons);
  review_ = themedButton(ButtonKind::text, card);
  review_->setObjectName(QStringLiteral("review-duplicate-cleanup"));
  card->body()->addWidget(review_, 0, Qt::AlignLeft);

  connect(suggest_, &QPushButton::clicked, this, [this] {
    if (page_) platform::ui::detach(page_->suggestFor(data()));
  });
  connect(compare_, &QPushButton::clicked, this, [this] {
    if (page_) platform::ui::detach(page_->viewPhoto(data(), 0, true));
  });
  connect(review_, &QPushButton::clicked, this, [this] {
    if (!page_ || !page_->c_) return;
    OrvaneController& c = *page_->c_;
    if (c.busy()) return;
    // Selects, never toggles: a second press keeps the group selected.
    const std::optional<std::size_t> index = c.findings.indexOf(id_);
    // If the group has gone from the findings, nothing is selected, but the findings page still
    // opens.
    if (index) c.selectMany(std::span<const Finding>(&c.findings[*index], 1));
    c.navigate(Destination::findings);
  });
}

bool PhotoGroupCard::take(const Finding& group, std::uint64_t stamp) {
  // A new stamp comes with every change of the finding: no need to compare
  // the whole group at every sync.
  if (taken_ && stamp == stamp_) return false;
  taken_ = true;
  stamp_ = stamp;
  data_ = group.data();
  id_ = group.id();
  memberIds_.clear();
  if (const Value* list = data_.find("members"); list && list->get_list()) {
    memberIds_.reserve(list->get_list()->size());
    static const Map kEmpty;
    // An entry that isn't a map still gets a place, with the id of an empty map. That keeps
    // memberIds_ in step with the members, which set pairs by position.
    for (const Value& entry : *list->get_list()) memberIds_.push_back(mediaId(entry.get_map() ? *entry.get_map() : kEmpty));
  }
  return true;
}

bool PhotoGroupCard::holdsAny(const QSet<QString>& ids) const {
  if (ids.isEmpty()) return false;
  return std::any_of(memberIds_.begin(), memberIds_.end(), [&](const QString& id) { return ids.contains(id); });
}

// Marks, keeps and the busy state are not part of the finding and can change without a new stamp,
// so skipping this call when take returns false would leave them stale.
void PhotoGroupCard::set(OrvaneController& c, OrvaneShell& shell, const Finding& group, const QSet<QString>& protectedIds) {
  // The members are read in place.
  std::vector<const Map*> members;
  if (const Value* list = data_.find("members"); list && list->get_list()) {
    members.reserve(list->get_list()->size());
    static const Map kEmpty;
    // These pointers reach into data_ and are good only until take replaces it, so they must not
    // outlive this call. kEmpty is static and fills the place of an entry that isn't a map.
    for (const Value& entry : *list->get_list()) members.push_back(entry.get_map() ? entry.get_map() : &kEmpty);
  }
  const StringSet& marks = shell.state()._selectedPhotos;
  const bool busy = c.busy();

  const QString category = group.category();
  const bool duplicates = category == QLatin1String("duplicates");
  const bool similar = category == QLatin1String("similar");
  const QString count = QString::number(members.size());
  setText(title_, orvane::tr(duplicates ? count + QStringLiteral(" identical copies")
                             : similar ? count + QStringLiteral(" similar photos")
                                       : group.title()));
  QStringList sub;
  if (!members.empty())
    if (const auto date = mediaDate(*members.front())) sub << *date;
  if (group.bytesKnown() && group.bytes() > 0) sub << bytesLabel(group.bytes());
  setText(subtitle_, sub.join(QStringLiteral(" · ")));
  subtitle_->setVisible(!sub.isEmpty());
  setText(reason_, orvane::tr(duplicates ? QStringLiteral("Identical copies. Keep one and remove the rest.")
                              : similar  ? QStringLiteral("Taken moments apart. Keep your favourites.")
                                         : group.reason()));

  // The marked count: ids in the set, kept members included.
  int marked = 0;
  for (const QString& id : memberIds_) marked += marks.contains(id) ? 1 : 0;
  const QString tagText = marked > 0 ? QString::number(marked) + QStringLiteral(" to remove") : QString();
  // Rebuilt only when the text changes; otherwise each sync would start the fade again.
  if (tagText != markedText_) {
    markedText_ = tagText;
    // The old tag fades out as it is; a picture of it would cost a walk over
    // every widget of the window.
    QWidget* old = tag_;
    // Cleared first, so that when nothing is marked any more the card doesn't keep pointing at the
    // tag that is fading out.
    tag_ = nullptr;
    tagFade_->begin(old);
    if (!tagText.isEmpty()) {
      tag_ = new Tag(tagText, QColor(kRed), std::nullopt, tagSlot_);
      tagSlot_->layout()->addWidget(tag_);
    }
  }

  // Tiles, one per member, made or dropped as the group changes.
  std::vector<PhotoTile*>& tiles = grid_->tiles();
  // Noted before the loops below, which make the two sizes equal.
  const bool resized = tiles.size() != members.size();
  while (tiles.size() > members.size()) {
    // Tiles go from the end, and deleting one also takes it out of the grid's children. The others
    // are reused and get their new state further down.
    delete tiles.back();
    tiles.pop_back();
  }
  while (tiles.size() < members.size()) {
    auto* tile = new PhotoTile(page_, grid_);
    // Qt leaves a child hidden when it is added to a parent that is already visible, so it must be
    // shown explicitly.
    tile->show();
    tiles.push_back(tile);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Map& m = *members[i];
    PhotoTile::State s;
    s.id = memberIds_[i];
    s.thumb = mediaThumb(m);
    s.locked = memberLocked(m, protectedIds);
    // Keeping outranks marking and suggesting: a kept photo shows neither, even if its id is still
    // among the marks.
    s.kept = s.locked || c.photoKeeps.contains(s.id);
    s.marked = !s.kept && marks.contains(s.id);
    s.suggested = isTrue(m.find("suggestedKeep")) && !s.kept;
    if (s.suggested) s.pill = duplicates ? QStringLiteral("Keep this") : QStringLiteral("Best pick");
    s.index = static_cast<int>(i);
    // The group id in front keeps the tags apart when one photo is in two groups, as in "g1/p7"
    // and "g2/p7".
    s.heroTag = id_ + u'/' + s.id;
    if (s.kept) {
      s.caption = orvane::tr(s.locked ? QStringLiteral("Protected keeper") : QStringLiteral("Always keep"));
    } else if (duplicates) {
      s.caption = orvane::tr(s.suggested ? QStringLiteral("Suggested copy to keep") : QStringLiteral("Identical copy"));
    } else {
      const Value* reasons = m.find("reasons");
      // Hints are read only if there is no "reasons" entry at all, not if it is an empty list. The
      // first text that doesn't start with "Favourite" wins: "Favourite photo", "Sharper" gives
      // "Sharper". If none is left, the size is the caption.
      if (!reasons) reasons = m.find("hints");
      const auto* list = reasons ? reasons->get_list() : nullptr;
      if (list)
        for (const Value& r : *list) {
          const QString text = textForm(&r);
          if (!text.startsWith(QStringLiteral("Favourite"))) {
            s.caption = orvane::tr(text);
            break;
          }
        }
      if (s.caption.isEmpty()) s.caption = memberSize(m);
    }
    tiles[i]->set(s, busy);
  }
  if (resized) {
    // The grid may keep its size for now and get no resize event, so new tiles are placed
    // directly. updateGeometry then tells the layout that the wanted height has changed.
    grid_->arrange();
    grid_->updateGeometry();
  }

  setButton(suggest_, orvane::tr(QStringLiteral("Suggest")));
  suggest_->setEnabled(!busy);
  setButton(compare_, orvane::tr(QStringLiteral("Compare")));
  compare_->setEnabled(members.size() > 1);
  review_->setVisible(group.selectable());
  setButton(review_, orvane::tr(QStringLiteral("Review duplicate file cleanup")));
  review_->setEnabled(!busy);
}

// Reads the finding from the controller at the moment of the call, not from data_, so a click acts
// on the current members. The map is empty if the page, the controller or the finding is gone.
Map PhotoGroupCard::data() const {
  if (!page_ || !page_->c_) return {};
  const std::optional<std::size_t> index = page_->c_->findings.indexOf(id_);
  return index ? page_->c_->findings[*index].data() : Map{};
}

QString PhotoGroupCard::title() const { return title_->text(); }
QString PhotoGroupCard::subtitle() const { return subtitle_->text(); }
QString PhotoGroupCard::reason() const { return reason_->text(); }

}  // namespace orvane
