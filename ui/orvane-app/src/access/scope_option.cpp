/*
 * Shows a selectable option as a rounded box with a radio mark, an icon, a title over a subtitle
 * and room for a trailing widget. The constructor builds the labels once; set() then brings in the
 * texts and the selection, and a change of selection starts the shade_ animation. Painting takes
 * the fill from shade_ and the border from selected_, so the two must change together. A click
 * alone toggles only the button's checked state; selected_ follows set().
 */
#include "orvane_app/access/scan_access_page.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>

#include "access_accessibility.hpp"
#include "access_parts.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"

namespace orvane {

using namespace access;

ScopeOption::ScopeOption(Glyph glyph, QWidget* parent)
    : QPushButton(parent), glyph_(glyph), shade_(200, easeOutCubic(), Motion::clock()), ticker_(this) {
  installAccessAccessibility();
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setFlat(true);
  // A button's own policy would keep the option as wide as its unwrapped
  // texts, and as tall as one line of them.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(12);
  radio_ = glyphLabel(kRadioOff, 20, QColor(theme::kGrey), this);
  icon_ = glyphLabel(glyph, 22, QColor(theme::kGrey), this);
  auto* column = new QVBoxLayout();
  column->setSpacing(2);
  title_ = textLabel(14, 600, QColor(theme::kInk), true, this);
  subtitle_ = new platform::ui::Label({}, this);
  subtitle_->setObjectName(QStringLiteral("scope-subtitle"));
  subtitle_->setFont(themeFont(12, 400));
  subtitle_->setColor(QColor(theme::kGrey));
  subtitle_->setMaxLines(2);
  column->addWidget(title_);
  column->addWidget(subtitle_);
  // The labels cover most of the button, so they let the pointer through and a press on a text
  // reaches the button itself. A widget added by setTrailing() is not treated this way.
  for (QWidget* w : {static_cast<QWidget*>(radio_), static_cast<QWidget*>(icon_), static_cast<QWidget*>(title_),
                     static_cast<QWidget*>(subtitle_)})
    w->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(radio_, 0, Qt::AlignVCenter);
  row->addWidget(icon_, 0, Qt::AlignVCenter);
  row->addLayout(column, 1);
  shade_.jumpTo(0);
}

void ScopeOption::set(const QString& title, const QString& subtitle, bool selected) {
  // The qualifier is needed: inside this class a plain setText would find the button's own method.
  orvane::setText(title_, title);
  subtitle_->setText(subtitle);
  setAccessibleName(title);
  setAccessibleDescription(subtitle);
  // Runs even when the selection is unchanged, because a click has already toggled the checkable
  // button and this brings it back to the caller's state.
  setChecked(selected);
  if (selected != selected_) {
    selected_ = selected;
    radio_->setText(glyphText(selected ? kRadioOn : kRadioOff));
    const QColor mark(selected ? theme::kBrandBlue : theme::kGrey);
    for (QLabel* glyph : {radio_, icon_}) {
      QPalette palette = glyph->palette();
      palette.setColor(QPalette::WindowText, mark);
      glyph->setPalette(palette);
    }
    shade_.setTarget(selected ? 1 : 0, Motion::animationsDisabled());
    ticker_.start([this] { return shade_.running(); });
    update();
  }
}

void ScopeOption::setTrailing(QWidget* trailing) {
  trailing->setParent(this);
  // The cast relies on the constructor having installed a QHBoxLayout. Each call appends another
  // widget at the right end.
  static_cast<QBoxLayout*>(layout())->addWidget(trailing, 0, Qt::AlignVCenter);
}

QString ScopeOption::titleText() const { return title_->text(); }
QString ScopeOption::subtitleText() const { return subtitle_->text(); }
QSize ScopeOption::sizeHint() const { return layout()->sizeHint(); }
QSize ScopeOption::minimumSizeHint() const { return layout()->minimumSize(); }

void ScopeOption::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = shade_.value();
  auto mix = [t](QColor a, QColor b) {
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
  };
  const double border = selected_ ? 1.5 : 1.0;
  // The pen is centred on the path, so the box shrinks by half the border, 0.75 for a width of
  // 1.5, to keep the stroke inside the widget.
  const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
  p.setBrush(mix(Qt::white, QColor(kPaleBlue)));
  p.setPen(QPen(selected_ ? QColor(theme::kBrandBlue) : QColor(kLightBorder), border));
  p.drawRoundedRect(box, 14, 14);
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(theme::kBrandBlue), 2));
    p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 13, 13);
  }
}

}  // namespace orvane
