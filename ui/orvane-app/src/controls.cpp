/*
 * Draws small themed widgets by hand: a progress ring, counting texts, a fade-in wrapper, a
 * pulsing orb, the brand mark and label chips. AnimatedWidget holds a target and a frame timer;
 * its subclasses turn the current value into text, an arc or a position, and the timer stops when
 * the animation ends. The orb runs its own endless cycle and ticks only while shown. Labels are
 * stored untranslated and pass through tr() when measured and when painted, so size hints and
 * painting must use the same fonts, paddings and line breaks.
 */
#include "orvane_app/controls.hpp"

#include "orvane_app/painters.hpp"
#include "orvane_core/strings.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QRadialGradient>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <cmath>
#include <vector>

namespace orvane {
namespace {

QFont::Weight qtWeight(int css) {
  return static_cast<QFont::Weight>(css);  // Qt 6 weights are CSS weights
}

QFont styleFont(const theme::TextStyle& style) { return themeFont(style.size, style.weight, style.letterSpacing); }

// Goes through UCS-4 because a code point above 0xFFFF needs two QChars.
QString iconText(Icon icon) {
  const char32_t code = iconCodePoint(icon);
  return QString::fromUcs4(&code, 1);
}

}  // namespace

// Lists the CJK family second, as a fallback for characters the first one lacks. Sizes are rounded
// to whole pixels, so 10.5 becomes 11, and held at 1 or more because Qt rejects a pixel size of 0.
QFont themeFont(double size, int weight, double letterSpacing) {
  QFont font(QString::fromLatin1(theme::kFontFamily));
  font.setFamilies({QString::fromLatin1(theme::kFontFamily), QString::fromLatin1(theme::kCjkFontFamily)});
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  font.setWeight(qtWeight(weight));
  if (letterSpacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  return font;
}

AnimatedWidget::AnimatedWidget(int durationMs, QWidget* parent)
    : QWidget(parent), animation_(durationMs, easeOutCubic(), Motion::clock()) {
  // About 60 frames a second. Each tick advances before it checks for the end, so the tick that
  // finds the animation finished still updates the widget.
  frames_.setInterval(16);
  QObject::connect(&frames_, &QTimer::timeout, this, [this] {
    advance();
    if (!animation_.running()) frames_.stop();
  });
}

void AnimatedWidget::animateTo(double target) {
  const double before = animation_.target();
  animation_.setTarget(target, Motion::animationsDisabled());
  if (animation_.running()) frames_.start();
  // A counter is as wide as its final text.
  if (animation_.target() != before) updateGeometry();
  // A changed target or a finished animation updates the widget at once. The same target during a
  // run is left to the timer.
  if (animation_.target() != before || !animation_.running()) advance();
}

StorageRing::StorageRing(QWidget* parent) : AnimatedWidget(1000, parent) {}

void StorageRing::set(double value, const QString& label, const QString& caption, bool ready) {
  label_ = label;
  caption_ = caption;
  ready_ = ready;
  // Named the same whether or not the figures are ready.
  setAccessibleName(orvane::tr(label) + u' ' + orvane::tr(caption));
  animateTo(value);
  // Label, caption or readiness may change while the value stays the same, so a repaint is
  // requested in any case.
  update();
}

void StorageRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  RingPainter(shown()).paint(painter, size());
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QFont big = themeFont(42, 700, -1.5);
  const QFont small = themeFont(11, 400);
  const QFontMetricsF bigMetrics(big), smallMetrics(small);
  const double total = bigMetrics.height() + smallMetrics.height();
  // Figure and caption are centred as one block: in a height of 200, lines of 50 and 14 start at
  // 68, and the caption follows at 118.
  const double top = (height() - total) / 2;
  painter.setFont(big);
  painter.setPen(QColor::fromRgba(theme::kInk));
  painter.drawText(QRectF(0, top, width(), bigMetrics.height()), Qt::AlignCenter, orvane::tr(label_));
  painter.setFont(small);
  painter.setPen(QColor::fromRgba(theme::kGrey));
  painter.drawText(QRectF(0, top + bigMetrics.height(), width(), smallMetrics.height()), Qt::AlignCenter,
                   ready_ ? orvane::tr(caption_) : orvane::tr(QStringLiteral("checking storage")));
}

AnimatedText::AnimatedText(theme::TextStyle style, QWidget* parent) : AnimatedWidget(650, parent), style_(style) {}

// A family set on the widget replaces the whole theme list, including its CJK fallback.
QFont AnimatedText::textFont() const {
  QFont font = styleFont(style_);
  if (!family_.isEmpty()) font.setFamilies({family_});
  return font;
}

// Measures the target, not the value on screen, so the layout does not shift with each frame.
// animateTo() asks for a new layout when the target changes.
QSize AnimatedText::sizeHint() const {
  const QFontMetricsF metrics(textFont());
  return QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance(textFor(target())))) + 2,
               static_cast<int>(std::ceil(metrics.height())));
}

void AnimatedText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(textFont());
  painter.setPen(QColor::fromRgba(style_.color));
  painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, currentText());
}

AnimatedNumber::AnimatedNumber(theme::TextStyle style, QString suffix, QWidget* parent)
    : AnimatedText(style, parent), suffix_(std::move(suffix)) {}

// The suffix is joined before translation, so tr() sees number and unit as one text.
QString AnimatedNumber::textFor(double value) const { return orvane::tr(OrvaneStrings::number(value, 1) + suffix_); }

QString AnimatedBytes::textFor(double value) const {
  // Halves away from zero, so the last frame is exactly the label of the bytes.
  return orvane::tr(bytesLabel(static_cast<std::int64_t>(std::llround(value))));
}

// Takes over the child and wraps it in an opacity effect. place() casts the child's effect back to
// that type, so no other effect may be set on the child.
Appear::Appear(QWidget* child, QWidget* parent) : AnimatedWidget(280, parent), child_(child) {
  child_->setParent(this);
  child_->setGraphicsEffect(new QGraphicsOpacityEffect(child_));
  setSizePolicy(child_->sizePolicy());
  place();
}

// The 8 extra pixels are the room for the entrance movement; place() takes them off the child's
// height again, so a height of 108 gives the child 100.
QSize Appear::sizeHint() const { return child_->sizeHint() + QSize(0, 8); }
QSize Appear::minimumSizeHint() const { return child_->minimumSizeHint() + QSize(0, 8); }
int Appear::heightForWidth(int width) const {
  const int h = child_->heightForWidth(width);
  // A negative height means the child has no height for width, and that answer is passed on
  // unchanged.
  return h < 0 ? -1 : h + 8;
}

bool Appear::event(QEvent* event) {
  // The child is not in a layout, so a change of its contents reaches only
  // this widget; pass it on to the layout that sizes this one.
  if (event->type() == QEvent::LayoutRequest) {
    updateGeometry();
    place();
  }
  return AnimatedWidget::event(event);
}

void Appear::showEvent(QShowEvent*) {
  // The entrance plays once; showing or rebuilding again does not replay it.
  if (!started_) {
    started_ = true;
    animateTo(1);
  }
  place();
}

void Appear::resizeEvent(QResizeEvent*) { place(); }

void Appear::advance() { place(); }

void Appear::place() {
  child_->setGeometry(0, static_cast<int>(std::lround(offset())), width(), std::max(0, height() - 8));
  auto* effect = static_cast<QGraphicsOpacityEffect*>(child_->graphicsEffect());
  effect->setOpacity(opacity());
  // Once in place the child paints directly, not through an offscreen copy.
  effect->setEnabled(opacity() < 1);
}

ScanOrb::ScanOrb(QWidget* parent) : QWidget(parent), clock_(Motion::clock()) {
  frames_.setInterval(16);
  QObject::connect(&frames_, &QTimer::timeout, this, [this] { update(); });
}

// Rises from 0 to 1 in two seconds and falls back in two: 500 ms gives 0.25, 3000 ms gives 0.5.
// The second modulo keeps the result positive if the clock stands before origin_, so -500 becomes
// 3500.
double ScanOrb::value() const {
  if (!running_) return frozen_;
  const std::int64_t elapsed = ((clock_() - origin_) % 4000 + 4000) % 4000;
  return elapsed <= 2000 ? elapsed / 2000.0 : (4000 - elapsed) / 2000.0;
}

void ScanOrb::environmentChanged() {
  const bool run = !Motion::animationsDisabled() && isVisible();
  if (run == running_) return;
  if (run) {
    // Resume rising from where it stood.
    origin_ = clock_() - static_cast<std::int64_t>(std::lround(frozen_ * 2000));
    running_ = true;
    frames_.start();
  } else {
    // Must be read before running_ is cleared, because value() returns the old frozen_ once the
    // orb is not running.
    frozen_ = value();
    running_ = false;
    frames_.stop();
  }
  update();
}

void ScanOrb::showEvent(QShowEvent*) { environmentChanged(); }

void ScanOrb::hideEvent(QHideEvent*) {
  // Ticks only while shown.
  if (running_) {
    frozen_ = value();
    running_ = false;
    frames_.stop();
  }
}

void ScanOrb::paintEvent(QPaintEvent*) {
  const double v = value();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF c(width() / 2.0, height() / 2.0);
  // The disc's radius goes from 37 to 40.5 pixels and the glow reaches 61 to 81.5 pixels from the
  // centre, so a widget under 163 pixels wide clips the widest glow.
  const double radius = (74 + 7 * v) / 2;
  // The shadow: brand blue fading out over the blur radius beyond the spread.
  const double spread = 5 * v, blur = 24 + 12 * v;
  QRadialGradient glow(c, radius + spread + blur);
  QColor blue = QColor::fromRgba(theme::kBrandBlue);
  blue.setAlphaF(static_cast<float>(0.08 + 0.06 * v));
  // The fade starts at the rim of the disc, at 37/61 or about 0.61 when v is 0. The area inside
  // that stop is covered by the disc drawn afterwards.
  glow.setColorAt(radius / (radius + spread + blur), blue);
  blue.setAlphaF(0);
  glow.setColorAt(1, blue);
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(c, radius + spread + blur, radius + spread + blur);
  painter.setBrush(QColor(0xEAF2FF));
  painter.drawEllipse(c, radius, radius);
  QFont icons(QString::fromLatin1(theme::kIconFontFamily));
  icons.setPixelSize(34);
  painter.setFont(icons);
  painter.setPen(QColor::fromRgba(theme::kBrandBlue));
  painter.drawText(QRectF(c.x() - 17, c.y() - 17, 34, 34), Qt::AlignCenter, iconText(Icon::radar));
}

Brand::Brand(double size, QWidget* parent) : QWidget(parent), size_(size) {}

// Mark, gap of 8 and full name side by side. For size 20 the mark is 27 pixels and the letter
// spacing -0.8; paintEvent() uses the same factors, and changing one place alone would cut the
// name or leave a gap.
QSize Brand::sizeHint() const {
  const QFontMetricsF metrics(themeFont(size_, 800, -0.04 * size_));
  const double mark = 1.35 * size_;
  return QSize(static_cast<int>(std::ceil(mark + 8 + metrics.horizontalAdvance(QStringLiteral("tarnwell")))) + 1,
               static_cast<int>(std::ceil(std::max(mark, metrics.height()))));
}

// Just the mark, so a narrow layout may squeeze out the name.
QSize Brand::minimumSizeHint() const {
  const int mark = static_cast<int>(std::ceil(1.35 * size_));
  return QSize(mark, mark);
}

void Brand::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const double mark = 1.35 * size_;
  painter.save();
  painter.translate(0, (height() - mark) / 2);
  BrandMarkPainter{}.paint(painter, QSizeF(mark, mark));
  painter.restore();
  // The product name is never translated; it is cut, never the mark.
  const QFont font = themeFont(size_, 800, -0.04 * size_);
  const QFontMetricsF metrics(font);
  const double left = mark + 8;
  const double room = width() - left;
  if (room <= 0) return;
  const QString name = QStringLiteral("tarnwell");
  const QString shown = metrics.elidedText(name, Qt::ElideRight, room);
  // The colour changes after four letters. A name cut to fewer characters falls wholly into the
  // first part and leaves the second empty.
  const QString first = shown.left(4);
  const QString second = shown.mid(4);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(font);
  const double baseline = (height() - metrics.height()) / 2 + metrics.ascent();
  painter.setPen(QColor::fromRgba(theme::kInk));
  painter.drawText(QPointF(left, baseline), first);
  painter.setPen(QColor::fromRgba(theme::kBrandBlue));
  painter.drawText(QPointF(left + metrics.horizontalAdvance(first), baseline), second);
}

Tag::Tag(QString label, QColor color, std::optional<Icon> icon, QWidget* parent)
    : LabelChip(std::move(label), color, parent), icon_(icon) {
  // Reads the member, since the parameter has already been moved from.
  setAccessibleName(orvane::tr(label_));
  // Shrinks below its one-line width by wrapping, never by cutting words.
  QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void Tag::retranslate() {
  // The accessible name is stored translated and has to be set again; the painted text is
  // translated on each paint and needs only a new size and a repaint.
  setAccessibleName(orvane::tr(label_));
  updateGeometry();
  update();
}

namespace {

QFont tagFont() { return themeFont(9, 600, 0.3); }

// The lines of `text` in `font` within `width`: at word boundaries, and
// inside a run only where the run alone is wider than the line.
std::vector<QTextLine> wrapped(QTextLayout& layout, double width) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  // The lines are handles into the layout, so the layout must outlive them. Their y positions add
  // up, which lets callers take y plus height of the last line as the height of the text.
  std::vector<QTextLine> lines;
  double y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1.0, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
    lines.push_back(line);
  }
  layout.endLayout();
  return lines;
}

// The width of `text` on one line as the lines above measure it (font
// metrics alone may come out narrower, and the text would then wrap).
double oneLineWidth(const QString& text) {
  QTextLayout layout(text, tagFont());
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (line.isValid()) line.setLineWidth(1e6);
  layout.endLayout();
  return line.isValid() ? line.naturalTextWidth() : 0;
}

}  // namespace

QSize Tag::sizeHint() const {
  const QFontMetricsF metrics(tagFont());
  const double width = textLeft() + oneLineWidth(orvane::tr(label_)) + 9;
  // At least 12 pixels for the icon, plus 6 above and 6 below: text 11 pixels high gives 24.
  return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(std::max(12.0, metrics.height()) + 12)));
}

QSize Tag::minimumSizeHint() const {
  const QString text = orvane::tr(label_);
  // The widest stretch between two places where a line may break.
  double widest = 0;
  QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
  qsizetype from = 0;
  // Each stretch is measured without its outer spaces, as a space at a line break needs no room.
  // The finder returns -1 at the end, so an empty label skips the loop.
  for (qsizetype at = breaks.toNextBoundary(); at > 0; at = breaks.toNextBoundary()) {
    widest = std::max(widest, oneLineWidth(text.mid(from, at - from).trimmed()));
    from = at;
  }
  const int width = static_cast<int>(std::ceil(textLeft() + widest + 9));
  return QSize(std::min(width, sizeHint().width()), heightForWidth(width));
}

// Wraps with the same font and width as heightForWidth() and paintEvent(), so it gives the lines
// that are painted; the three must change together.
QStringList Tag::linesFor(int width) const {
  QTextLayout layout(orvane::tr(label_), tagFont());
  QStringList out;
  for (const QTextLine& line : wrapped(layout, width - textLeft() - 9))
    out << layout.text().mid(line.textStart(), line.textLength()).trimmed();
  return out;
}

int Tag::heightForWidth(int width) const {
  QTextLayout layout(orvane::tr(label_), tagFont());
  const std::vector<QTextLine> lines = wrapped(layout, width - textLeft() - 9);
  const double text = lines.empty() ? QFontMetricsF(tagFont()).height() : lines.back().y() + lines.back().height();
  return static_cast<int>(std::ceil(std::max(12.0, text) + 12));
}

void Tag::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor tint = color_;
  tint.setAlphaF(0.08f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tint);
  painter.drawRoundedRect(QRectF(rect()), 8, 8);
  const QRectF inner(0, 6, width(), height() - 12);
  painter.setPen(color_);
  if (icon_) {
    QFont iconFont(QString::fromLatin1(theme::kIconFontFamily));
    iconFont.setPixelSize(12);
    painter.setFont(iconFont);
    painter.drawText(QRectF(9, inner.top(), 12, inner.height()), Qt::AlignCenter, iconText(*icon_));
  }
  QTextLayout layout(orvane::tr(label_), tagFont());
  const std::vector<QTextLine> lines = wrapped(layout, width() - textLeft() - 9);
  if (lines.empty()) return;
  // The lines stand centred in the chip's height, beside the icon.
  const double text = lines.back().y() + lines.back().height();
  // With a height of 40 and text 22 high, the inner area is 28 and the text starts at 6 + 3 = 9.
  layout.draw(&painter, QPointF(textLeft(), inner.top() + (inner.height() - text) / 2));
}

// The padding of 8 at the sides and 3 above and below is the one paintEvent() takes off again.
QSize Pill::sizeHint() const {
  const QFontMetricsF metrics(themeFont(10, 700));
  return QSize(static_cast<int>(std::ceil(8 + metrics.horizontalAdvance(orvane::tr(label_)) + 8)),
               static_cast<int>(std::ceil(metrics.height() + 6)));
}

void Pill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  // Half the height makes the ends round; the cap of 99 matters only for a pill taller than 198
  // pixels.
  const double radius = std::min(99.0, height() / 2.0);
  painter.drawRoundedRect(QRectF(rect()), radius, radius);
  painter.setPen(Qt::white);
  painter.setFont(themeFont(10, 700));
  painter.drawText(rect().adjusted(8, 3, -8, -3), Qt::AlignCenter, orvane::tr(label_));
}

}  // namespace orvane
