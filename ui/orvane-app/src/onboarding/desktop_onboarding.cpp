/*
 * Shows a four-step introduction as a card with a progress line, an icon, texts, a row of dots and
 * buttons. A click does not change the step itself: it only reports through the callbacks, and the
 * card moves on when setStep is called, which rewrites every part of it. The dots take the same
 * step number and run their own animation to it. The painted card, its shadow and the progress
 * line's mask all come from one rectangle, so they stay aligned.
 */
#include "orvane_app/onboarding.hpp"

#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QResizeEvent>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {
namespace {

// The texts are untranslated; setStep passes them through tr each time they are shown.
struct TourStep {
  Glyph glyph;
  const char* title;
  const char* body;
};

// The number of steps is also written out in setStep's clamp, fraction and counter, in the next
// button's test and in the count given to StepDots; change them together.
constexpr TourStep kSteps[4] = {
    {Glyph::explore, "Make space with confidence",
     "tarnwell helps you find storage you can reclaim. This short tour shows you a safe first scan. You can skip it "
     "and replay it from Settings."},
    {Glyph::folderOpen, "Choose what to scan",
     "Start a scan to choose locations and check access. Scanning only reads files. Advanced clean is optional and "
     "explains Full Disk Access before you enable it."},
    {Glyph::checklist, "Review before changing anything",
     "Findings explain what each item is, why it was suggested and how removal affects it. Select only what you "
     "approve. Photos and videos have their own review tools."},
    {Glyph::restore, "Know how recovery works",
     "Activity records cleanup and offers recovery when available. Files moved to Trash still occupy storage until "
     "permanently deleted. Rebuilt caches and deleted photo originals have different recovery rules."},
};

QEasingCurve linear() { return QEasingCurve(QEasingCurve::Linear); }

// The theme's primary colour, which the card is drawn in.
QColor primaryAt(double alpha) {
  QColor c(theme::kScheme.primary);
  c.setAlphaF(alpha);
  return c;
}

}  // namespace

// ---- dots ------------------------------------------------------------------------

StepDots::StepDots(int count, QWidget* parent) : QWidget(parent), ticker_(this, true) {
  for (int i = 0; i < count; ++i) {
    widths_.emplace_back(220, linear(), Motion::clock());
    strengths_.emplace_back(220, linear(), Motion::clock());
  }
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The current dot is 22 wide and the others 8; dots up to and including it are at full strength,
// the rest at 0.2. Step 1 of four gives widths 8, 22, 8, 8 and strengths 1, 1, 0.2, 0.2.
void StepDots::setStep(int step) {
  bool first = false;
  for (std::size_t i = 0; i < widths_.size(); ++i) {
    const int index = static_cast<int>(i);
    const double width = index == step ? 22 : 8;
    const double strength = index <= step ? 1.0 : 0.2;
    // With no earlier target there is nothing to move from, so the first call sets the values
    // directly and the ticker is not started.
    if (!widths_[i].hasTarget()) {
      first = true;
      widths_[i].jumpTo(width);
      strengths_[i].jumpTo(strength);
    } else {
      // These run whatever the reduce-motion setting says.
      widths_[i].setTarget(width, false);
      strengths_[i].setTarget(strength, false);
    }
  }
  if (!first)
    ticker_.start([this] {
      for (const auto& w : widths_)
        if (w.running()) return true;
      for (const auto& s : strengths_)
        if (s.running()) return true;
      return false;
    });
  // The size hint is computed from the animated widths, so the layout has to be told.
  updateGeometry();
  update();
}

double StepDots::dotWidth(int index) const { return widths_[static_cast<std::size_t>(index)].value(); }
double StepDots::dotStrength(int index) const { return strengths_[static_cast<std::size_t>(index)].value(); }

QSize StepDots::sizeHint() const {
  double width = 0;
  for (const auto& w : widths_) width += w.value();
  // Four settled dots give 22 + 3 × 8 plus three gaps of 6, which is 64. Widths are fractional
  // during a move, so the sum is rounded up to keep the last dot whole. The gap must match the one
  // in paintEvent.
  return {static_cast<int>(std::ceil(width + 6.0 * (widths_.size() - 1))), 8};
}

void StepDots::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  double x = 0;
  const double y = (height() - 8) / 2.0;
  for (std::size_t i = 0; i < widths_.size(); ++i) {
    p.setBrush(primaryAt(strengths_[i].value()));
    p.drawRoundedRect(QRectF(x, y, widths_[i].value(), 8), 4, 4);
    x += widths_[i].value() + 6;
  }
}

// ---- the card --------------------------------------------------------------------

DesktopOnboarding::DesktopOnboarding(Callbacks callbacks, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
  setObjectName(QStringLiteral("desktop-onboarding"));
  auto* outer = new QVBoxLayout(this);
  // Room for the shadow below the card.
  outer->setContentsMargins(1, 1, 1, 13);
  outer->setSpacing(0);
  bar_ = new platform::ui::ProgressLine(4, this);
  bar_->setTransition(280, linear(), true);
  bar_->setColors(primaryAt(1), primaryAt(0.10));
  bar_->setAccessibleName(QString());
  outer->addWidget(bar_);

  auto* body = new QVBoxLayout();
  body->setContentsMargins(24, 20, 24, 20);
  body->setSpacing(14);
  outer->addLayout(body);

  auto* row = new QHBoxLayout();
  row->setSpacing(16);
  icon_ = new QLabel(this);
  icon_->setFont(glyphFont(24));
  icon_->setAlignment(Qt::AlignCenter);
  icon_->setFixedSize(44, 44);
  icon_->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 12px; }")
                           .arg(theme::css(primaryAt(0.10).rgba()), theme::css(primaryAt(1).rgba())));
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(6);
  counter_ = textLabel(theme::kLabelLarge.size, 700, primaryAt(1), false, this);
  title_ = textLabel(theme::kTitleLarge.size, 700, QColor(theme::kInk), true, this);
  title_->setFont(themeFont(theme::kTitleLarge.size, 700, theme::kTitleLarge.letterSpacing));
  body_ = new platform::ui::LineHeightLabel({}, 1.5, this);
  body_->setFont(themeFont(theme::kBodyMedium.size, 400));
  body_->setColor(QColor(0xFF4A5A6E));
  body_->setMaxTextWidth(760);
  column->addWidget(counter_);
  column->addWidget(title_);
  column->addWidget(body_);
  row->addLayout(column, 1);
  skip_ = themedButton(ButtonKind::text, this);
  row->addWidget(skip_, 0, Qt::AlignTop);
  body->addLayout(row);

  auto* controls = new QWidget(this);
  auto* flow = new platform::ui::FlowLayout(controls, 12, 10);
  dots_ = new StepDots(4, controls);
  back_ = themedButton(ButtonKind::outlined, controls);
  next_ = themedButton(ButtonKind::filled, controls);
  flow->addWidget(dots_);
  flow->addWidget(back_);
  flow->addWidget(next_);
  body->addWidget(controls);

  QObject::connect(skip_, &QPushButton::clicked, this, [this] {
    if (callbacks_.onSkip) callbacks_.onSkip();
  });
  QObject::connect(back_, &QPushButton::clicked, this, [this] {
    if (step_ > 0 && callbacks_.onStep) callbacks_.onStep(step_ - 1);
  });
  QObject::connect(next_, &QPushButton::clicked, this, [this] {
    // The last step ends the tour instead of asking for a step 4, which does not exist.
    if (step_ >= 3) {
      if (callbacks_.onFinish) callbacks_.onFinish();
    } else if (callbacks_.onStep) {
      callbacks_.onStep(step_ + 1);
    }
  });
  // The labels and buttons are created without their texts; this call fills them, so it has to
  // come after all of them exist.
  setStep(0);
}

void DesktopOnboarding::setStep(int step) {
  // Clamped before it indexes kSteps, so a number out of range shows the first or last step
  // instead of reading past the array.
  step = std::clamp(step, 0, 3);
  const TourStep& s = kSteps[step];
  step_ = step;
  // Counts the current step as done: 0.25 on the first, 1 on the last.
  bar_->setValue((step + 1) / 4.0);
  dots_->setStep(step);
  icon_->setText(glyphText(s.glyph));
  const QString counter = QStringLiteral("Step %1 of 4").arg(step + 1);
  setText(counter_, orvane::tr(counter));
  setText(title_, orvane::tr(QString::fromUtf8(s.title)));
  body_->setText(orvane::tr(QString::fromUtf8(s.body)));
  setButton(skip_, orvane::tr(QStringLiteral("Skip tour")));
  setButton(back_, orvane::tr(QStringLiteral("Back")));
  back_->setVisible(step > 0);
  setButton(next_, orvane::tr(step == 3 ? QStringLiteral("Choose scan locations") : QStringLiteral("Next")));
  setAccessibleName(orvane::tr(QStringLiteral("Getting started")));
}

// The half pixel puts the 1 px border on whole pixels; the other 12 below are left for the shadow.
// At 600 by 200 the card runs from 0.5 to 599.5 across and from 0.5 to 187.5 down.
QRectF DesktopOnboarding::cardRect() const { return QRectF(rect()).adjusted(0.5, 0.5, -0.5, -12.5); }

void DesktopOnboarding::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The bar runs along the card's rounded top edge and is clipped to it.
  QPainterPath card;
  card.addRoundedRect(cardRect(), 20, 20);
  // A mask is in the bar's own coordinates, and the outer layout's margins put the bar at (1, 1),
  // hence the shift. The mask is a fixed region, so a new size needs a new one.
  bar_->setMask(QRegion(card.translated(-1, -1).toFillPolygon().toPolygon()));
}

void DesktopOnboarding::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card = cardRect();
  // One soft shadow in the primary colour at 8%, offset (0, 8), blur 24.
  p.setPen(Qt::NoPen);
  for (int i = 6; i >= 1; --i) {
    const double grow = 2.0 * i;
    // The layers overlap, so the tone deepens towards the card: the first grows by 12 at the sides
    // with alpha about 0.007, the last by 2 with 0.04.
    p.setBrush(primaryAt(0.08 / 6 * (7 - i) / 2));
    p.drawRoundedRect(card.translated(0, 8).adjusted(-grow, -grow / 2, grow, grow / 2), 20 + grow, 20 + grow);
  }
  QPainterPath clip;
  clip.addRoundedRect(card, 20, 20);
  p.setBrush(QColor(theme::kSurface));
  p.setPen(QPen(primaryAt(0.18), 1));
  p.drawPath(clip);
}

}  // namespace orvane
