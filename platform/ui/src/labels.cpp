#include "platform/ui/kit.hpp"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStyleOption>
#include <QTextLayout>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace platform::ui {
namespace {

QEasingCurve linear() { return QEasingCurve(QEasingCurve::Linear); }

std::int64_t now() { return Motion::clock()(); }

}  // namespace

// ---- frame ticker ----------------------------------------------------------------

FrameTicker::FrameTicker(QWidget* widget, bool relayout) {
  timer_.setInterval(16);
  QObject::connect(&timer_, &QTimer::timeout, widget, [this, widget, relayout] {
    if (relayout) widget->updateGeometry();
    widget->update();
    if (!running_ || !running_()) timer_.stop();
  });
}

void FrameTicker::start(std::function<bool()> running) {
  running_ = std::move(running);
  timer_.start();
}

// ---- card ------------------------------------------------------------------------

Card::Card(QWidget* parent) : QWidget(parent), body_(new QVBoxLayout(this)) {
  body_->setSpacing(0);
  margins();
}

void Card::setRadius(double radius) {
  radius_ = radius;
  update();
}
void Card::setPadding(int padding) {
  padding_ = padding;
  margins();
}
void Card::setBackground(QColor color) {
  background_ = color;
  gradient_.reset();
  update();
}
void Card::setGradient(QColor from, QColor to) {
  gradient_ = std::pair{from, to};
  update();
}
void Card::setBorder(QColor color, double width) {
  border_ = color;
  borderWidth_ = width;
  update();
}
void Card::setShadow(std::optional<Shadow> shadow) {
  shadow_ = std::move(shadow);
  margins();
  update();
}

void Card::margins() {
  int left = padding_, top = padding_, right = padding_, bottom = padding_;
  if (shadow_) {
    const double reach = shadow_->blur / 2;
    left += static_cast<int>(std::ceil(std::max(0.0, reach - shadow_->offset.x())));
    right += static_cast<int>(std::ceil(std::max(0.0, reach + shadow_->offset.x())));
    top += static_cast<int>(std::ceil(std::max(0.0, reach - shadow_->offset.y())));
    bottom += static_cast<int>(std::ceil(std::max(0.0, reach + shadow_->offset.y())));
  }
  body_->setContentsMargins(left, top, right, bottom);
}

QRectF Card::surface() const {
  const QMargins m = body_->contentsMargins();
  return QRectF(rect()).adjusted(m.left() - padding_, m.top() - padding_, padding_ - m.right(),
                                 padding_ - m.bottom());
}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = surface();
  if (shadow_ && shadow_->color.alpha() > 0) {
    // A soft shadow from stacked, widening outlines whose alphas add up to
    // the shadow's colour at the centre.
    const int steps = std::max(1, static_cast<int>(std::lround(shadow_->blur / 2)));
    QColor layer = shadow_->color;
    layer.setAlphaF(shadow_->color.alphaF() / steps * 1.6);
    p.setPen(Qt::NoPen);
    for (int i = steps; i >= 1; --i) {
      const double grow = shadow_->blur / 2 * i / steps;
      QColor c = layer;
      c.setAlphaF(layer.alphaF() * (1.0 - static_cast<double>(i - 1) / steps));
      p.setBrush(c);
      const QRectF r = box.translated(shadow_->offset).adjusted(-grow, -grow, grow, grow);
      p.drawRoundedRect(r, radius_ + grow, radius_ + grow);
    }
  }
  const double inset = borderWidth_ / 2;
  const QRectF r = box.adjusted(inset, inset, -inset, -inset);
  if (gradient_) {
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, gradient_->first);
    g.setColorAt(1, gradient_->second);
    p.setBrush(g);
  } else {
    p.setBrush(background_);
  }
  p.setPen(borderWidth_ > 0 ? QPen(border_, borderWidth_) : QPen(Qt::NoPen));
  p.drawRoundedRect(r, radius_, radius_);
}

// ---- flow layout -----------------------------------------------------------------

FlowLayout::FlowLayout(QWidget* parent, int hSpacing, int vSpacing)
    : QLayout(parent), hSpacing_(hSpacing), vSpacing_(vSpacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }
int FlowLayout::count() const { return static_cast<int>(items_.size()); }
QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}
QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

int FlowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  int width = 0, height = 0, visible = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    width += hint.width() + (visible++ ? hSpacing_ : 0);
    height = std::max(height, hint.height());
  }
  const QMargins m = contentsMargins();
  return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

int FlowLayout::place(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int y = area.y();
  std::size_t start = 0;
  std::vector<QLayoutItem*> visible;
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) visible.push_back(item);
  while (start < visible.size()) {
    // One row: as many items as fit, at least one.
    int x = area.x(), rowHeight = 0;
    std::size_t end = start;
    while (end < visible.size()) {
      const int w = std::min(visible[end]->sizeHint().width(), area.width());
      if (end > start && x + w > area.right() + 1) break;
      x += w + hSpacing_;
      rowHeight = std::max(rowHeight, visible[end]->sizeHint().height());
      ++end;
    }
    if (apply) {
      x = area.x();
      for (std::size_t i = start; i < end; ++i) {
        const QSize hint = visible[i]->sizeHint();
        const int w = std::min(hint.width(), area.width());
        visible[i]->setGeometry(QRect(x, y + (rowHeight - hint.height()) / 2, w, hint.height()));
        x += w + hSpacing_;
      }
    }
    y += rowHeight + (end < visible.size() ? vSpacing_ : 0);
    start = end;
  }
  return y - rect.y() + contentsMargins().bottom();
}

// ---- switch ----------------------------------------------------------------------

Switch::Switch(QWidget* parent)
    : QAbstractButton(parent), thumb_(150, easeOutCubic(), Motion::clock()), ticker_(this) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  thumb_.jumpTo(0);
}

void Switch::checkStateSet() {
  QAbstractButton::checkStateSet();
  follow();
}
void Switch::nextCheckState() {
  QAbstractButton::nextCheckState();
  follow();
}

void Switch::follow() {
  thumb_.setTarget(isChecked() ? 1.0 : 0.0, Motion::animationsDisabled());
  if (thumb_.running()) ticker_.start([this] { return thumb_.running(); });
  update();
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(QPointF(0, 0), QSizeF(sizeHint())).translated(0, (height() - sizeHint().height()) / 2.0);
  const double t = thumb_.value();
  const QColor off(0xFFCBD5E1), on(0xFF007AFF);
  QColor fill = QColor::fromRgbF(off.redF() + (on.redF() - off.redF()) * t, off.greenF() + (on.greenF() - off.greenF()) * t,
                                 off.blueF() + (on.blueF() - off.blueF()) * t);
  if (!isEnabled()) fill.setAlphaF(0.45);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double d = track.height() - 4;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(track.left() + 2 + (track.width() - d - 4) * t, track.top() + 2, d, d));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor::fromRgba(0x66007AFF), 2));
    p.drawRoundedRect(track.adjusted(1, 1, -1, -1), track.height() / 2, track.height() / 2);
  }
}

// ---- spinner ---------------------------------------------------------------------

Spinner::Spinner(int diameter, QColor color, QWidget* parent) : QWidget(parent), diameter_(diameter), color_(color) {
  setFixedSize(diameter, diameter);
  timer_.setInterval(16);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
}

void Spinner::showEvent(QShowEvent*) {
  if (!Motion::animationsDisabled()) timer_.start();
}
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double pen = std::max(2.0, diameter_ / 8.0);
  const QRectF box = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
  QColor track = color_;
  track.setAlphaF(0.15);
  p.setPen(QPen(track, pen));
  p.drawEllipse(box);
  const int angle = Motion::animationsDisabled() ? 90 : static_cast<int>((now() % 1000) * 360 / 1000);
  p.setPen(QPen(color_, pen, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(box, -angle * 16, 100 * 16);
}

// ---- progress line ---------------------------------------------------------------

ProgressLine::ProgressLine(int thickness, QWidget* parent)
    : QWidget(parent), thickness_(thickness), fill_(0, linear(), Motion::clock()), ticker_(this) {
  setFixedHeight(thickness);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  fill_.jumpTo(0);
  sweep_.setInterval(16);
  QObject::connect(&sweep_, &QTimer::timeout, this, [this] { update(); });
}

void ProgressLine::setTransition(int durationMs, QEasingCurve curve, bool always) {
  const double shownNow = fill_.value();
  fill_ = AnimatedValue(durationMs, std::move(curve), Motion::clock());
  fill_.jumpTo(shownNow);
  always_ = always;
}

void ProgressLine::setColors(QColor bar, QColor track) {
  bar_ = bar;
  track_ = track;
  update();
}

void ProgressLine::setValue(std::optional<double> fraction) {
  const bool was = determinate_;
  determinate_ = fraction.has_value();
  if (fraction) {
    const double f = std::clamp(*fraction, 0.0, 1.0);
    if (!was) {
      fill_.jumpTo(f);
    } else {
      fill_.setTarget(f, !always_ && Motion::animationsDisabled());
      if (fill_.running()) ticker_.start([this] { return fill_.running(); });
    }
  }
  sweep();
  update();
}

void ProgressLine::sweep() {
  if (!determinate_ && isVisible() && !Motion::animationsDisabled())
    sweep_.start();
  else
    sweep_.stop();
}
void ProgressLine::showEvent(QShowEvent*) { sweep(); }
void ProgressLine::hideEvent(QHideEvent*) { sweep_.stop(); }

void ProgressLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const double r = height() / 2.0;
  p.setBrush(track_);
  p.drawRoundedRect(QRectF(rect()), r, r);
  p.setBrush(bar_);
  if (determinate_) {
    const double w = width() * fill_.value();
    if (w > 0) p.drawRoundedRect(QRectF(0, 0, w, height()), r, r);
    return;
  }
  // A third of the width sweeping across every 1.4 s; parked while still.
  const double phase = Motion::animationsDisabled() ? 0.35 : static_cast<double>(now() % 1400) / 1400.0;
  const double w = width() / 3.0;
  const double x = -w + (width() + w) * phase;
  p.setClipRect(rect());
  p.drawRoundedRect(QRectF(x, 0, w, height()), r, r);
}

// ---- labels ----------------------------------------------------------------------

Label::Label(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void Label::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}
void Label::setMaxLines(int lines) {
  maxLines_ = std::max(0, lines);
  updateGeometry();
}
void Label::setLineHeight(double factor) {
  lineHeight_ = factor;
  updateGeometry();
}
void Label::setMaxTextWidth(int width) {
  maxTextWidth_ = width;
  updateGeometry();
}
void Label::setColor(QColor color) {
  color_ = color;
  update();
}
void Label::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

double Label::lineStep() const {
  const QFontMetricsF metrics(font());
  return lineHeight_ > 0 ? metrics.height() * lineHeight_ : metrics.lineSpacing();
}

Label::Laid Label::lay(int width) const {
  Laid laid;
  if (maxTextWidth_ > 0) width = std::min(width, maxTextWidth_);
  width = std::max(width, 1);
  const QFontMetricsF metrics(font());
  const QStringList paragraphs = text_.split(u'\n');
  for (int pi = 0; pi < paragraphs.size(); ++pi) {
    QTextLayout layout(paragraphs[pi], font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      if (maxLines_ > 0 && laid.lines.size() == maxLines_ - 1) {
        // The last allowed line takes the rest, cut with an ellipsis.
        QString restText = paragraphs[pi].mid(line.textStart());
        for (int more = pi + 1; more < paragraphs.size(); ++more) restText += u' ' + paragraphs[more];
        const QString cut = metrics.elidedText(restText, Qt::ElideRight, width);
        laid.elided = cut != restText;
        laid.lines << cut;
        layout.endLayout();
        return laid;
      }
      laid.lines << paragraphs[pi].mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  if (laid.lines.isEmpty()) laid.lines << QString();
  return laid;
}

QStringList Label::lines() const { return lay(contentsRect().width()).lines; }
bool Label::elided() const { return lay(contentsRect().width()).elided; }

int Label::heightForWidth(int width) const {
  return static_cast<int>(std::ceil(lay(width).lines.size() * lineStep()));
}

QSize Label::sizeHint() const {
  const QFontMetricsF metrics(font());
  double widest = 0;
  for (const QString& paragraph : text_.split(u'\n')) widest = std::max(widest, metrics.horizontalAdvance(paragraph));
  int w = static_cast<int>(std::ceil(widest)) + 1;
  if (maxTextWidth_ > 0) w = std::min(w, maxTextWidth_);
  return {w, heightForWidth(w)};
}

QSize Label::minimumSizeHint() const {
  const QFontMetricsF metrics(font());
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("…")))) + 1,
          static_cast<int>(std::ceil(lineStep()))};
}

void Label::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(event);
}

bool Label::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    if (elided() && toolTip().isEmpty()) {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text_, this);
      return true;
    }
  }
  return QWidget::event(event);
}

void Label::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
  const Laid laid = lay(contentsRect().width());
  const QFontMetricsF metrics(font());
  const double step = lineStep();
  const double lead = (step - metrics.height()) / 2;
  double y = contentsRect().top();
  int textWidth = contentsRect().width();
  if (maxTextWidth_ > 0) textWidth = std::min(textWidth, maxTextWidth_);
  int left = contentsRect().left();
  if (alignment_ & Qt::AlignHCenter) left += (contentsRect().width() - textWidth) / 2;
  for (const QString& line : laid.lines) {
    p.drawText(QRectF(left, y + lead, textWidth, metrics.height()),
               static_cast<int>((alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter), line);
    y += step;
  }
}

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent) : Label(text, parent) {
  setMaxLines(maxLines);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

LineHeightLabel::LineHeightLabel(const QString& text, double lineHeight, QWidget* parent) : Label(text, parent) {
  setLineHeight(lineHeight);
}

// ---- cross-fade stack ------------------------------------------------------------

// Draws the old child's last picture over the new one while it fades.
class CrossFadeStack::Veil : public QWidget {
 public:
  explicit Veil(CrossFadeStack* stack) : QWidget(stack), stack_(stack) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }
  QPixmap picture;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(stack_->fadeOpacity());
    p.drawPixmap(0, 0, picture);
    if (!stack_->fading()) hide();
  }

 private:
  CrossFadeStack* stack_;
};

CrossFadeStack::CrossFadeStack(QWidget* parent)
    : QWidget(parent), fade_(0, linear(), Motion::clock()), veil_(new Veil(this)), ticker_(this) {
  fade_.jumpTo(1);
}

bool CrossFadeStack::fading() const { return fade_.running(); }

void CrossFadeStack::setCurrent(QWidget* child) {
  if (child == current_) return;
  if (child && std::find(children_.begin(), children_.end(), child) == children_.end()) {
    child->setParent(this);
    children_.emplace_back(child);
  }
  std::erase_if(children_, [](const QPointer<QWidget>& c) { return c.isNull(); });
  const int duration = Motion::animationsDisabled() ? 0 : duration_;
  if (current_ && duration > 0 && isVisible()) {
    veil_->picture = current_->grab();
    fade_ = AnimatedValue(duration, linear(), Motion::clock());
    fade_.jumpTo(0);
    fade_.setTarget(1);
    veil_->setGeometry(rect());
    veil_->show();
    veil_->raise();
    ticker_.start([this] { return fade_.running(); });
  } else {
    fade_.jumpTo(1);
    veil_->hide();
  }
  if (current_) current_->hide();
  current_ = child;
  if (child) {
    child->setGeometry(rect());
    child->show();
    if (veil_->isVisible()) veil_->raise();
  }
  updateGeometry();
}

QSize CrossFadeStack::sizeHint() const { return current_ ? current_->sizeHint() : QSize(); }
QSize CrossFadeStack::minimumSizeHint() const { return current_ ? current_->minimumSizeHint() : QSize(); }

void CrossFadeStack::resizeEvent(QResizeEvent*) {
  if (current_) current_->setGeometry(rect());
  veil_->setGeometry(rect());
}

// ---- animated height -------------------------------------------------------------

AnimatedHeight::AnimatedHeight(QWidget* child, int durationMs, QWidget* parent)
    : QWidget(parent), child_(child), height_(durationMs, easeOutCubic(), Motion::clock()), ticker_(this, true) {
  child_->setParent(this);
  child_->installEventFilter(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  height_.jumpTo(wanted());
}

namespace {
int naturalHeight(const QWidget* child, int width) {
  const int byWidth = child->hasHeightForWidth() ? child->heightForWidth(width) : -1;
  const int h = byWidth >= 0 ? byWidth : child->sizeHint().height();
  return std::max({h, child->minimumHeight(), 0});
}
}  // namespace

int AnimatedHeight::wanted() const {
  if (!open_) return 0;
  return naturalHeight(child_, width() > 0 ? width() : child_->sizeHint().width());
}

int AnimatedHeight::shownHeight() const { return static_cast<int>(std::lround(height_.value())); }

void AnimatedHeight::setOpen(bool open) {
  if (open == open_) return;
  open_ = open;
  refresh();
}

void AnimatedHeight::refresh() {
  height_.setTarget(wanted(), Motion::animationsDisabled());
  if (height_.running()) {
    ticker_.start([this] {
      const bool running = height_.running();
      setFixedHeight(shownHeight());
      return running;
    });
  }
  setFixedHeight(shownHeight());
  updateGeometry();
}

QSize AnimatedHeight::sizeHint() const { return {child_->sizeHint().width(), shownHeight()}; }
QSize AnimatedHeight::minimumSizeHint() const { return {child_->minimumSizeHint().width(), shownHeight()}; }

void AnimatedHeight::resizeEvent(QResizeEvent*) {
  const int w = width();
  child_->setGeometry(0, 0, w, naturalHeight(child_, w));
  if (!height_.running() && shownHeight() != wanted()) refresh();
}

bool AnimatedHeight::eventFilter(QObject* watched, QEvent* event) {
  if (watched == child_ && event->type() == QEvent::LayoutRequest) QTimer::singleShot(0, this, [this] { refresh(); });
  return QWidget::eventFilter(watched, event);
}

// ---- expandable section ----------------------------------------------------------

ExpandableSection::ExpandableSection(const QString& title, QWidget* body, bool open, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new QToolButton(this);
  header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  header->setAutoRaise(true);
  header->setCheckable(true);
  header->setChecked(open);
  header->setFocusPolicy(Qt::StrongFocus);
  header_ = header;
  box_ = new AnimatedHeight(body, 220, this);
  box_->setOpen(open);
  layout->addWidget(header_);
  layout->addWidget(box_);
  setTitle(title);
  QObject::connect(header_, &QAbstractButton::toggled, this, [this](bool on) {
    box_->setOpen(on);
    static_cast<QToolButton*>(header_)->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  });
  header->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
}

void ExpandableSection::setOpen(bool open) { header_->setChecked(open); }
void ExpandableSection::setTitle(const QString& title) {
  header_->setText(title);
  header_->setAccessibleName(title);
}

// ---- message bar -----------------------------------------------------------------

MessageBar::MessageBar(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 8, 10, 8);
  row->setSpacing(10);
  icon_ = new QLabel(this);
  text_ = new Label({}, this);
  QFont small = text_->font();
  small.setPixelSize(12);
  text_->setFont(small);
  text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* close = new QToolButton(this);
  close->setText(QStringLiteral("✕"));
  close->setAutoRaise(true);
  close->setFocusPolicy(Qt::StrongFocus);
  close->setAccessibleName(QStringLiteral("Close"));
  close_ = close;
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addWidget(text_, 1, Qt::AlignVCenter);
  row->addWidget(close_, 0, Qt::AlignVCenter);
  QObject::connect(close_, &QAbstractButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
}

void MessageBar::set(const QString& glyph, const QFont& iconFont, const QString& text, Style style) {
  icon_->setFont(iconFont);
  icon_->setText(glyph);
  QPalette palette = icon_->palette();
  palette.setColor(QPalette::WindowText, style.icon);
  icon_->setPalette(palette);
  text_->setText(text);
  text_->setColor(style.text);
  background_ = style.background;
  update();
}

QString MessageBar::text() const { return text_->text(); }

void MessageBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), background_);
}

// ---- confirmation dialog ---------------------------------------------------------

ConfirmDialog::ConfirmDialog(QWidget* parent, ConfirmOptions options) : QDialog(parent ? parent->window() : nullptr) {
  setObjectName(QStringLiteral("confirm-dialog"));
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setWindowModality(Qt::WindowModal);
  setWindowTitle(options.title);

  auto* outer = new QVBoxLayout(this);
  outer->setAlignment(Qt::AlignCenter);
  auto* panel = new Card(this);
  panel->setObjectName(QStringLiteral("confirm-panel"));
  panel->setRadius(24);
  panel->setShadow(Shadow{QColor(0, 0, 0, 40), QPointF(0, 12), 32});
  panel_ = panel;
  outer->addWidget(panel_, 0, Qt::AlignCenter);

  auto* title = new QLabel(options.title, panel);
  QFont font = title->font();
  font.setPixelSize(21);
  font.setWeight(QFont::Bold);
  title->setFont(font);
  title->setWordWrap(true);
  panel->body()->addWidget(title);
  panel->body()->addSpacing(16);

  auto* scroll = new QScrollArea(panel);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFixedWidth(options.contentWidth);
  if (options.content) {
    scroll->setWidget(options.content);
    scroll->setMinimumHeight(std::min(360, options.content->sizeHint().height()));
  }
  panel->body()->addWidget(scroll);
  panel->body()->addSpacing(20);

  auto* actions = new QHBoxLayout();
  actions->addStretch(1);
  cancel_ = new QPushButton(options.cancelLabel, panel);
  cancel_->setFlat(true);
  action_ = new QPushButton(options.actionLabel, panel);
  action_->setDefault(true);
  action_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 14px; "
                                        "padding: 12px 22px; font-weight: 600; }")
                             .arg(options.actionColor.name()));
  actions->addWidget(cancel_);
  actions->addWidget(action_);
  panel->body()->addLayout(actions);

  QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  QObject::connect(action_, &QPushButton::clicked, this, &QDialog::accept);
}

void ConfirmDialog::showEvent(QShowEvent* event) {
  if (QWidget* owner = parentWidget()) setGeometry(owner->geometry());
  action_->setFocus();
  QDialog::showEvent(event);
}

void ConfirmDialog::mousePressEvent(QMouseEvent* event) {
  if (!panel_->geometry().contains(event->position().toPoint())) {
    reject();
    return;
  }
  QDialog::mousePressEvent(event);
}

void ConfirmDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(10, 15, 31, 90));
}

namespace {

Task<bool> awaitConfirmation(ConfirmDialog* dialog) {
  Completer<bool> answer;
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int result) mutable {
    answer.complete(result == QDialog::Accepted);
  });
  QObject::connect(dialog, &QObject::destroyed, [answer]() mutable { answer.complete(false); });
  dialog->open();
  const bool accepted = co_await answer;
  co_return accepted;
}

}  // namespace

Task<bool> confirm(QWidget* parent, ConfirmOptions options) {
  auto* dialog = new ConfirmDialog(parent, std::move(options));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  return awaitConfirmation(dialog);
}

// ---- style -----------------------------------------------------------------------

int ToolTipDelayStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                                 QStyleHintReturn* returnData) const {
  if (hint == QStyle::SH_ToolTip_WakeUpDelay) return delay_;
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}

}  // namespace platform::ui
