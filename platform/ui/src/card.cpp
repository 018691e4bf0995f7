/*
 * Paints a rounded panel with an optional border, gradient and soft shadow around a vertical
 * layout. The shadow is drawn inside the widget's own rectangle, so margins() widens the layout's
 * margins to make room for it, and surface() works back from those margins to the panel's box. A
 * change of padding or shadow therefore has to go through margins() before the next paint.
 */
#include "platform/ui/kit.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace platform::ui {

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
  // paintEvent() prefers a gradient to the plain colour, so a gradient left here would hide the
  // new background.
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
    // Blur 32 with offset (0, 12) reaches 16 pixels: 16 are added left and right, 4 above and 28
    // below. A side the shadow is moved away from by more than its reach keeps the plain padding.
    const double reach = shadow_->blur / 2;
    left += static_cast<int>(std::ceil(std::max(0.0, reach - shadow_->offset.x())));
    right += static_cast<int>(std::ceil(std::max(0.0, reach + shadow_->offset.x())));
    top += static_cast<int>(std::ceil(std::max(0.0, reach - shadow_->offset.y())));
    bottom += static_cast<int>(std::ceil(std::max(0.0, reach + shadow_->offset.y())));
  }
  body_->setContentsMargins(left, top, right, bottom);
}

QRectF Card::surface() const {
  // What the margins hold beyond the padding is the room for the shadow; taking just that off
  // leaves the box with its padding inside.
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
    // Goes from the widest, faintest outline to the narrowest, strongest one. With blur 32 there
    // are 16 steps: the first grows the box by 16 pixels at a sixteenth of the layer's alpha, the
    // last by 1 pixel at its full alpha.
    for (int i = steps; i >= 1; --i) {
      const double grow = shadow_->blur / 2 * i / steps;
      QColor c = layer;
      c.setAlphaF(layer.alphaF() * (1.0 - static_cast<double>(i - 1) / steps));
      p.setBrush(c);
      const QRectF r = box.translated(shadow_->offset).adjusted(-grow, -grow, grow, grow);
      p.drawRoundedRect(r, radius_ + grow, radius_ + grow);
    }
  }
  // A pen is centred on its path, so moving the path in by half the border keeps the outer edge of
  // the stroke on the box.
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

}  // namespace platform::ui
