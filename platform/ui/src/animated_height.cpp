/*
 * Grows and shrinks a widget to its child's natural height, or to zero when closed. refresh()
 * makes wanted() the target of an animated value, and a ticker callback copies that value into the
 * widget's fixed height until it comes to rest. Opening, closing, resizing and layout requests
 * from the child can lead back to refresh().
 */
#include "platform/ui/kit.hpp"

#include <QEvent>

#include <algorithm>
#include <cmath>

namespace platform::ui {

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
      // Read before the height is set, so an answer of false means the final height has just been
      // applied.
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
  // Another width can wrap the child differently. The check for a running animation keeps its own
  // height steps from restarting it here.
  if (!height_.running() && shownHeight() != wanted()) refresh();
}

bool AnimatedHeight::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees the request before the child does, so refreshing waits for the event loop,
  // when the child's size hint is up to date.
  if (watched == child_ && event->type() == QEvent::LayoutRequest) QTimer::singleShot(0, this, [this] { refresh(); });
  return QWidget::eventFilter(watched, event);
}

}  // namespace platform::ui
