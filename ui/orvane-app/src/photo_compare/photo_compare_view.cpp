/*
 * Runs the full-window photo view, with one photo in a pager or two side by side, plus details, a
 * filmstrip and the keep and remove buttons. Input changes a few fields (current, other, focused
 * pane, mode), and refresh() then pushes them to the child widgets. Decisions stay with the
 * caller: they are read through callbacks at each refresh and changed through toggle callbacks.
 * open() puts the view over a window and dismiss() takes it away.
 */
#include "orvane_app/photo_compare/photo_compare_view.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "orvane_app/blocks.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photo_compare/parts.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/fade.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

namespace orvane {

using namespace compare;

namespace {

constexpr char32_t kCloseGlyph = 0xe5cd;
constexpr char32_t kSplitGlyph = 0xe949;   // vertical split
constexpr char32_t kSingleGlyph = 0xe3c6;  // one square

QString glyphOf(char32_t code) { return QString::fromUcs4(&code, 1); }

bool suggested(const Map& member) {
  const Value* v = member.find("suggestedKeep");
  // A missing key or a value that is not a boolean counts as not suggested.
  return v && v->get_bool() && *v->get_bool();
}

QToolButton* topButton(QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setCursor(Qt::PointingHandCursor);
  button->setStyleSheet(QStringLiteral("QToolButton{color:white;border:none;border-radius:10px;padding:6px 10px;"
                                       "font-size:13px;font-weight:600;}"
                                       "QToolButton:hover{background:rgba(255,255,255,20);}"));
  return button;
}

}  // namespace

PhotoCompareView::PhotoCompareView(PhotoCompareArgs args, QWidget* parent)
    : QWidget(parent),
      args_(std::move(args)),
      sharedZoom_(new SharedZoom(this)),
      entrance_(260, QEasingCurve(QEasingCurve::Linear), platform::ui::Motion::clock()) {
  // Starts at the end value, so a view built without open() has no entrance pending.
  entrance_.jumpTo(1);
  if (args_.members.empty()) args_.members.push_back(Map{});  // the view needs one member to show
  // Clamping needs at least one member, since an upper bound of -1 would be below the lower one;
  // the fill-in above must come first.
  args_.startIndex = std::clamp(args_.startIndex, 0, count() - 1);
  // Missing queries get a default answer, so later code can call them without a check.
  for (auto* callback : {&args_.isSelected, &args_.isKept, &args_.isLocked}) {
    if (!*callback) *callback = [](const QString&) { return false; };
  }
  if (!args_.sizeLabel) args_.sizeLabel = [](const Map&) { return QString(); };
  current_ = args_.startIndex;
  pagerPage_ = current_;
  setObjectName(QStringLiteral("photo-compare"));
  // Tells Qt not to clear the area first; paintEvent() must then fill all of it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  build();
  refresh();
}

PhotoCompareView::~PhotoCompareView() = default;

// The view becomes a child of the window and deletes itself in dismiss(), so the returned pointer
// is valid only until then.
PhotoCompareView* PhotoCompareView::open(QWidget* over, PhotoCompareArgs args, std::function<void()> onClosed) {
  QWidget* window = over->window();
  auto* view = new PhotoCompareView(std::move(args), window);
  view->onClosed_ = std::move(onClosed);
  // Lets the view follow the window's size, as it sits in no layout.
  window->installEventFilter(view);
  view->setGeometry(window->rect());
  view->show();
  view->raise();
  view->setFocus();
  view->enter();
  // Comes after show(), because the flight needs a built page with its real place and size.
  view->flyHero(true);
  return view;
}

void PhotoCompareView::enter() {
  entrance_.jumpTo(0);
  entrance_.setTarget(1, platform::ui::Motion::animationsDisabled());
  // With animations off the value is already at its end, so no effect or timer is set up.
  if (!entrance_.running()) return;
  // Not opaque while it enters: the page below shows through.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  // The effect asks for the current value through this function, so repainting is enough to move
  // the fade on.
  setGraphicsEffect(new platform::ui::FadeEffect([this] { return entrance_.value(); }));
  entranceFrames_.setInterval(16);
  connect(&entranceFrames_, &QTimer::timeout, this, [this] {
    update();
    if (entrance_.running()) return;
    entranceFrames_.stop();
    // The effect goes once the fade is done, so later repaints do not pass through it, and the
    // opaque flag can return.
    setGraphicsEffect(nullptr);
    setAttribute(Qt::WA_OpaquePaintEvent);
  });
  entranceFrames_.start();
}

// Needs a built pager page and a visible tile with the same tag. If one of them is missing, the
// view opens or closes without a flight.
void PhotoCompareView::flyHero(bool opening) {
  QWidget* window = parentWidget();
  if (!window || !pager_) return;
  QWidget* page = pager_->item(args_.startIndex);
  // Closing flies back only from the page it came to.
  if (!page || (!opening && pager_->page() != args_.startIndex)) return;
  const QString tag = args_.heroPrefix + mediaId(member(args_.startIndex));
  QWidget* tile = HeroFlight::find(window, tag, this);
  if (!tile) return;
  // Both rectangles are mapped to the window, since tile and page have different parents.
  const QRect tileRect(tile->mapTo(window, QPoint()), tile->size());
  const QRect pageRect(page->mapTo(window, QPoint()), page->size());
  // The picture is taken from the end the flight leaves: the tile on opening, the page on closing.
  const QPixmap picture = opening ? tile->grab() : page->grab();
  HeroFlight::fly(window, picture, opening ? tileRect : pageRect, opening ? pageRect : tileRect);
}

bool PhotoCompareView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void PhotoCompareView::dismiss() {
  // A second call finds the view hidden and does nothing, so the closing steps run once.
  if (!isVisible()) return;
  // Must come before hide(), while the page can still be measured and grabbed.
  flyHero(false);
  hide();
  if (parentWidget()) parentWidget()->removeEventFilter(this);
  // Moved out before the call, so the callback cannot run twice even if it reaches this view
  // again.
  if (auto closed = std::move(onClosed_)) closed();
  // The close button's click can be what led here, so the view must outlive that handler.
  deleteLater();
}

const Map& PhotoCompareView::member(int index) const {
  // An index out of range gives the nearest member; the constructor made sure there is one.
  return args_.members[static_cast<std::size_t>(std::clamp(index, 0, count() - 1))];
}

int PhotoCompareView::other() {
  // Chosen on first use and then kept, which is why this getter is not const.
  if (!other_) other_ = _defaultOther(args_.startIndex);
  return *other_;
}

bool PhotoCompareView::sideBySide() {
  // A request for two panes is ignored when there is a single member.
  if (!sideBySide_) sideBySide_ = args_.sideBySide && count() >= 2;
  return *sideBySide_;
}

// This is the member that the details and both buttons refer to; the pane focus counts only in the
// paired view.
int PhotoCompareView::focused() { return sideBySide() && focusOther_ ? other() : current_; }

QTransform PhotoCompareView::sharedZoom() const { return sharedZoom_->value(); }

compare::ComparePager* PhotoCompareView::pager() const { return pager_; }
compare::ComparePanes* PhotoCompareView::panes() const { return panes_; }
QWidget* PhotoCompareView::details() const { return detailsStack_->current(); }

// Picks a partner for member a: the first suggested one, or the next in order if that is a itself
// or none is suggested. The order wraps, so with four members and no suggestion, a = 3 gives 0. A
// lone member is its own partner.
int PhotoCompareView::_defaultOther(int a) const {
  const int n = count();
  if (n < 2) return a;
  for (int i = 0; i < n; ++i) {
    if (suggested(member(i))) {
      if (i != a) return i;
      // Stops at the first suggestion even when it is a; later ones are not considered.
      break;
    }
  }
  return (a + 1) % n;
}

void PhotoCompareView::_toggleMode() {
  sideBySide_ = !sideBySide();
  focusOther_ = false;
  // Paging may have reached the photo that was the partner, and the two panes would then show the
  // same one.
  if (*sideBySide_ && other() == current_) other_ = _defaultOther(current_);
  // Zoom belongs to the old body, so the new one starts at normal size.
  sharedZoom_->set(QTransform());
  zoomed_ = false;
  // The new body is empty of state until refresh() runs, so the order matters.
  buildBody();
  refresh();
}

void PhotoCompareView::_show(int index) {
  index = std::clamp(index, 0, count() - 1);
  if (sideBySide()) {
    // In the paired view a thumbnail replaces the photo in the focused pane and leaves the other
    // as it is.
    if (focusOther_) {
      other_ = index;
    } else {
      current_ = index;
    }
  } else {
    // Set before the pager moves, so a page report for this index finds current_ already equal.
    current_ = index;
    if (pager_) pager_->animateTo(index);
  }
  refresh();
}

void PhotoCompareView::_focusPane(bool isB) {
  if (focusOther_ == isB) return;
  focusOther_ = isB;
  refresh();
}

// Keeps the fields in line with the page the pager has reached. Leaving a zoomed page also counts
// as a change, and swiping is turned on again because the zoom flag is cleared.
void PhotoCompareView::onPageChanged(int index) {
  pagerPage_ = index;
  const bool changed = current_ != index || zoomed_;
  current_ = index;
  zoomed_ = false;
  if (pager_) pager_->setSwipeEnabled(true);
  if (changed) refresh();
}

void PhotoCompareView::onPageZoom(bool zoomed) {
  if (zoomed == zoomed_) return;
  zoomed_ = zoomed;
  // While a photo is enlarged, a drag must not turn the page.
  if (pager_) pager_->setSwipeEnabled(!zoomed);
}

// Creates the widgets that last as long as the view; the body is made apart in buildBody() because
// a mode change replaces it. The mode button and the filmstrip exist only with two or more
// members, so other code checks those pointers.
void PhotoCompareView::build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 8, 16, 12);
  root->setSpacing(10);

  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  close_ = topButton(this);
  close_->setObjectName(QStringLiteral("compare-close"));
  close_->setText(glyphOf(kCloseGlyph));
  // The added rule comes later in the sheet, so its 22 px wins over the 13 px from topButton().
  close_->setStyleSheet(close_->styleSheet() + QStringLiteral("QToolButton{font-family:'%1';font-size:22px;}")
                                                   .arg(QString::fromLatin1(theme::kIconFontFamily)));
  close_->setToolTip(orvane::tr(QStringLiteral("Close")));
  close_->setAccessibleName(orvane::tr(QStringLiteral("Close")));
  close_->setFixedSize(48, 40);
  connect(close_, &QToolButton::clicked, this, [this] { dismiss(); });
  top->addWidget(close_);
  title_ = new QLabel(this);
  title_->setObjectName(QStringLiteral("compare-title"));
  title_->setTextFormat(Qt::PlainText);
  title_->setAlignment(Qt::AlignCenter);
  title_->setStyleSheet(QStringLiteral("color:white;font-size:15px;font-weight:600;"));
  top->addWidget(title_, 1);
  if (count() >= 2) {
    mode_ = topButton(this);
    mode_->setObjectName(QStringLiteral("compare-mode"));
    mode_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    mode_->setMinimumWidth(48);
    connect(mode_, &QToolButton::clicked, this, [this] { _toggleMode(); });
    top->addWidget(mode_);
  } else {
    blank_ = new QWidget(this);
    blank_->setObjectName(QStringLiteral("compare-mode-blank"));
    // As wide as the close button, so the title stays centred without a mode button.
    blank_->setFixedWidth(48);
    top->addWidget(blank_);
  }
  root->addLayout(top);

  body_ = new platform::ui::CrossFadeStack(this);
  body_->setDuration(240);
  body_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  root->addWidget(body_, 1);

  detailsStack_ = new platform::ui::CrossFadeStack(this);
  detailsStack_->setObjectName(QStringLiteral("compare-details"));
  detailsStack_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  root->addWidget(detailsStack_);

  if (count() >= 2) {
    strip_ = new Filmstrip(this, this);
    root->addWidget(strip_);
  }

  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  keep_ = new ActionButton(QColor(kGreen), this);
  keep_->setObjectName(QStringLiteral("compare-keep"));
  remove_ = new ActionButton(QColor(kRed), this);
  remove_->setObjectName(QStringLiteral("compare-remove"));
  actions->addWidget(keep_, 1);
  actions->addWidget(remove_, 1);
  root->addLayout(actions);

  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("compare-hint"));
  hint_->setTextFormat(Qt::PlainText);
  hint_->setAlignment(Qt::AlignCenter);
  hint_->setWordWrap(true);
  hint_->setStyleSheet(QStringLiteral("color:rgba(255,255,255,120);font-size:11px;"));
  root->addWidget(hint_);

  buildBody();
}

void PhotoCompareView::buildBody() {
  // Fetched before setCurrent(), after which current() would be the new body.
  QWidget* previous = body_->current();
  QWidget* next = nullptr;
  if (sideBySide()) {
    auto* panes = new ComparePanes(this, body_);
    panes_ = panes;
    next = panes;
  } else {
    // The pager agrees with `current` when it comes back.
    pagerPage_ = current_;
    auto* pager = new ComparePager(this, pagerPage_, body_);
    pager_ = pager;
    next = pager;
  }
  body_->setCurrent(next);
  if (previous) previous->deleteLater();
}

// Brings the children in line with the fields and the caller's answers. It changes no choice
// itself, so it can be called after each change, and code that alters a field must call it to make
// the change visible.
void PhotoCompareView::refresh() {
  const int n = count();
  const bool paired = sideBySide();
  if (paired) {
    title_->setText(translatedWith(QStringLiteral("Comparing %1 and %2 of %3"),
                                   {QString::number(current_ + 1), QString::number(other() + 1), QString::number(n)}));
  } else {
    // Too short a key to match as a pattern: filled after translation.
    title_->setText(translatedKeyWith(QStringLiteral("{0} of {1}"), {QString::number(current_ + 1), QString::number(n)}));
  }
  if (mode_) {
    // The label names the mode a click leads to, not the present one.
    mode_->setText(platform::ui::escapeMnemonics(orvane::tr(paired ? QStringLiteral("One") : QStringLiteral("Compare"))));
    QPixmap icon(20, 20);
    icon.fill(Qt::transparent);
    {
      // The inner block ends the painter before the pixmap is copied into the icon.
      QPainter p(&icon);
      p.setFont(glyphFont(18));
      p.setPen(Qt::white);
      p.drawText(icon.rect(), Qt::AlignCenter, glyphOf(paired ? kSingleGlyph : kSplitGlyph));
    }
    mode_->setIcon(QIcon(icon));
  }
  if (paired && panes_) panes_->sync();
  syncDetails();
  syncActions();
  if (strip_) strip_->sync();
  hint_->setText(orvane::tr(QStringLiteral("Tap A or B to choose which photo you are deciding on. Zoom moves both.")));
  hint_->setVisible(paired);
}

void PhotoCompareView::syncDetails() {
  const Map& m = member(focused());
  const QString id = mediaId(m);
  // The values go in by position: selected, kept, locked, suggested.
  const Decision d{args_.isSelected(id), args_.isKept(id), args_.isLocked(id), suggested(m)};
  QStringList reasons;
  for (const QString& reason : detailReasons(m)) reasons << orvane::tr(reason);
  const QStringList missing = unavailableEvidence(m);
  const QString unavailable =
      missing.isEmpty() ? QString()
                        : translatedWith(QStringLiteral("Unavailable: %1."), {missing.join(QStringLiteral(", "))});
  auto* block = static_cast<DetailsBlock*>(detailsStack_->current());
  // The id tells whether the same member is still shown. If so, the block is updated in place, and
  // a changed badge causes no cross-fade.
  if (!block || block->id() != id) {
    // A new member's block cross-fades in over the old one.
    block = new DetailsBlock(id, detailsStack_);
    // The first block appears at once, as there is nothing to fade from.
    detailsStack_->setDuration(detailsStack_->current() ? 180 : 0);
    QWidget* previous = detailsStack_->current();
    // Filled before it becomes current, so it fades in with its final text. The badge is left out
    // in the paired view, where the panes carry their own.
    block->set(!sideBySide(), badgeFor(d, args_.keepLabel), orvane::tr(detailsLine(m, args_.sizeLabel(m))), reasons,
               unavailable);
    detailsStack_->setCurrent(block);
    if (previous) previous->deleteLater();
  } else {
    block->set(!sideBySide(), badgeFor(d, args_.keepLabel), orvane::tr(detailsLine(m, args_.sizeLabel(m))), reasons,
               unavailable);
  }
  fitDetails();
}

// Fixes the stack's height to the current block, so the photo area gets the rest. Long reasons
// wrap, which makes the height depend on the width, so this runs after each content change and
// each resize.
void PhotoCompareView::fitDetails() {
  QWidget* block = detailsStack_->current();
  if (!block) return;
  // Before the first layout the stack may have no width; the view's width less the two side
  // margins of 16 stands in, so 800 gives 768.
  const int width = detailsStack_->width() > 0 ? detailsStack_->width() : this->width() - 32;
  const int wrapped = block->hasHeightForWidth() ? block->heightForWidth(width) : -1;
  // The larger of the two heights is used; -1 stands for no wrapped height and cannot win against
  // 0.
  detailsStack_->setFixedHeight(std::max({wrapped, block->sizeHint().height(), 0}));
}

void PhotoCompareView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitDetails();
}

void PhotoCompareView::syncActions() {
  const Map& m = member(focused());
  const QString id = mediaId(m);
  const Decision d{args_.isSelected(id), args_.isKept(id), args_.isLocked(id), suggested(m)};
  QPointer<PhotoCompareView> self(this);
  // The id is copied, so the button acts on the member it was drawn for even if the focus has
  // moved.
  keep_->set(keepActionFor(d), [self, id] {
    if (!self) return;
    self->args_.onToggleKeep(id);
    // Tested again because the caller's callback may have destroyed the view.
    if (self) self->refresh();
  });
  remove_->set(removeActionFor(d), [self, id] {
    if (!self) return;
    self->args_.onToggleSelection(id);
    if (self) self->refresh();
  });
}

void PhotoCompareView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Covers the whole area, as the opaque flag demands; during the entrance the effect makes this
  // fill translucent.
  p.fillRect(rect(), QColor(kBackdrop));
}

}  // namespace orvane
