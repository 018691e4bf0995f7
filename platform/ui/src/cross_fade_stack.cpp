/*
 * Shows one child at a time and fades from the old one to the new. On a switch it takes a picture
 * of the old child, hides that child, shows the new one and lets a veil on top paint the picture
 * at the fade's opacity. Former children stay parented but hidden, so they can be shown again.
 */
#include "platform/ui/kit.hpp"

#include <QPainter>

#include <algorithm>

#include "kit_motion.hpp"

namespace platform::ui {

using kit_motion::linear;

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
    // Drawing the picture once more after the fade has ended is what takes the veil away.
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
  // Children deleted elsewhere leave null pointers behind; they are dropped at the next switch.
  std::erase_if(children_, [](const QPointer<QWidget>& c) { return c.isNull(); });
  const int duration = Motion::animationsDisabled() ? 0 : duration_;
  // Without an old child, a visible stack or a duration there is nothing to fade, and the new
  // child appears at once.
  if (current_ && duration > 0 && isVisible()) {
    // Taken before the old child is hidden below, while it still has its size and contents. The
    // veil needs just this picture, not the live widget.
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

}  // namespace platform::ui
