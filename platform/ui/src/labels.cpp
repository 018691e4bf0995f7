/*
 * Draws plain text wrapped to the widget's width, if wanted with a line limit and an ellipsis. The
 * wrapping is done in lay, which remembers its results for two widths and serves sizeHint,
 * heightForWidth, lines, elided and paintEvent. Whatever changes the wrapping must call
 * forgetLayout, which also drops the prepared texts that paintEvent reuses. Line height, colour
 * and alignment only affect where and how finished lines are drawn, so they leave the cache alone.
 */
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace platform::ui {

// Qt takes a single ampersand in button text as a shortcut marker. Doubled, it is drawn as one:
// "Q&A" becomes "Q&&A".
QString escapeMnemonics(const QString& text) {
  if (!text.contains(u'&')) return text;
  return QString(text).replace(u'&', QStringLiteral("&&"));
}

// Reverses escapeMnemonics; a lone ampersand stays.
QString unescapeMnemonics(const QString& text) {
  if (!text.contains(u'&')) return text;
  return QString(text).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

Label::Label(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void Label::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  forgetLayout();
  updateGeometry();
  update();
}
// Zero, or a negative number raised to zero, means no limit.
void Label::setMaxLines(int lines) {
  maxLines_ = std::max(0, lines);
  forgetLayout();
  updateGeometry();
}
void Label::setLineHeight(double factor) {
  lineHeight_ = factor;
  updateGeometry();
}
void Label::setMaxTextWidth(int width) {
  maxTextWidth_ = width;
  forgetLayout();
  updateGeometry();
}

void Label::forgetLayout() {
  // No lookup can match -1, because lay raises each width to at least 1.
  for (LaidAt& at : laid_) at.width = -1;
  drawnWidth_ = -1;
  drawn_.clear();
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
  // A factor of zero or less selects the font's own line spacing.
  return lineHeight_ > 0 ? metrics.height() * lineHeight_ : metrics.lineSpacing();
}

const Label::Laid& Label::lay(int width) const {
  // The cap is applied before the lookup, so all widths beyond it share one cached result.
  if (maxTextWidth_ > 0) width = std::min(width, maxTextWidth_);
  width = std::max(width, 1);
  for (const LaidAt& at : laid_)
    if (at.width == width) return at.laid;
  // The two slots are overwritten in turn, so a layout that measures at one width while the label
  // paints at another does not wrap the text anew each time. The returned reference points into a
  // slot and must not be kept across later calls with other widths.
  LaidAt& slot = laid_[nextLaid_];
  nextLaid_ ^= 1;
  slot.width = width;
  Laid& laid = slot.laid;
  laid = Laid();
  const QFontMetricsF metrics(font());
  const QStringList paragraphs = text_.split(u'\n');
  for (int pi = 0; pi < paragraphs.size(); ++pi) {
    QTextLayout layout(paragraphs[pi], font());
    QTextOption option;
    // A word longer than the line is broken inside rather than left to stick out.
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
        // Line breaks in the remainder become spaces, since it all has to fit on this one line.
        for (int more = pi + 1; more < paragraphs.size(); ++more) restText += u' ' + paragraphs[more];
        const QString cut = metrics.elidedText(restText, Qt::ElideRight, width);
        // elidedText gives the text back unchanged when it fits, so a difference means something
        // was cut.
        laid.elided = cut != restText;
        laid.lines << cut;
        layout.endLayout();
        return laid;
      }
      // Trimming drops the space at which the line wrapped, which would otherwise shift centred
      // and right-aligned lines.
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
  // The spare pixel leaves room for rounding, so a text given its preferred width stays on one
  // line.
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
  if (event->type() == QEvent::FontChange) {
    forgetLayout();
    updateGeometry();
  }
  QWidget::changeEvent(event);
}

bool Label::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    // A cut text shows in full as a tooltip, unless the label has a tooltip of its own.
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
  const Laid& laid = lay(contentsRect().width());
  const QFontMetricsF metrics(font());
  const double step = lineStep();
  // Half of the extra line height goes above the text: a font 16 high with factor 1.5 has a step
  // of 24 and a lead of 4.
  const double lead = (step - metrics.height()) / 2;
  double y = contentsRect().top();
  int textWidth = contentsRect().width();
  if (maxTextWidth_ > 0) textWidth = std::min(textWidth, maxTextWidth_);
  int left = contentsRect().left();
  // When the width cap is narrower than the widget, the text block itself is centred: 300 within
  // 400 starts 50 further right.
  if (alignment_ & Qt::AlignHCenter) left += (contentsRect().width() - textWidth) / 2;
  if (drawnWidth_ != contentsRect().width()) {
    drawn_.clear();
    drawnWidth_ = contentsRect().width();
    for (const QString& line : laid.lines) {
      QStaticText& text = drawn_.emplace_back(line);
      // In its default format QStaticText would treat text that looks like HTML as rich text.
      text.setTextFormat(Qt::PlainText);
      text.prepare(QTransform(), font());
    }
  }
  // In a right-to-left layout this swaps left and right, unless the alignment is absolute.
  const Qt::Alignment horizontal = QStyle::visualAlignment(layoutDirection(), alignment_) & Qt::AlignHorizontal_Mask;
  for (const QStaticText& line : drawn_) {
    const double width = line.size().width();
    double x = left;
    if (horizontal & Qt::AlignHCenter) x += (textWidth - width) / 2;
    if (horizontal & Qt::AlignRight) x += textWidth - width;
    p.drawStaticText(QPointF(x, y + lead + (metrics.height() - line.size().height()) / 2), line);
    y += step;
  }
}

ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent) : Label(text, parent) {
  setMaxLines(maxLines);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The call above replaced the whole policy and with it the height-for-width flag set by Label,
  // so the flag is set again.
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

LineHeightLabel::LineHeightLabel(const QString& text, double lineHeight, QWidget* parent) : Label(text, parent) {
  setLineHeight(lineHeight);
}

}  // namespace platform::ui
