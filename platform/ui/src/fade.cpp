#include "platform/ui/fade.hpp"

#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QWidget>

#include "kit_motion.hpp"

namespace platform::ui {

using kit_motion::linear;

FadeEffect::FadeEffect(std::function<double()> opacity, QObject* parent)
    : QGraphicsEffect(parent), opacity_(std::move(opacity)) {}

void FadeEffect::draw(QPainter* painter) {
  const double opacity = opacity_();
  if (opacity >= 1) {
    drawSource(painter);
    return;
  }
  if (opacity <= 0) return;
  QPoint offset;
  const QPixmap picture = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::NoPad);
  painter->save();
  painter->setWorldTransform(QTransform());
  painter->setOpacity(painter->opacity() * opacity);
  painter->drawPixmap(offset, picture);
  painter->restore();
}

// The old picture over the widget, a sibling so the widget's fade does not
// dim it; it follows the widget while the layout moves it.
class ContentFade::Veil : public QWidget {
 public:
  Veil(QWidget* target, const ContentFade* fade) : QWidget(target->parentWidget()), target_(target), fade_(fade) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    target->installEventFilter(this);
  }
  QPixmap picture;
  // The replaced child, in the target's coordinates, painting itself.
  QPointer<QWidget> outgoing;

  void follow() {
    QSize size = picture.deviceIndependentSize().toSize().expandedTo(target_->size());
    if (outgoing) size = size.expandedTo(QSize(outgoing->geometry().right() + 1, outgoing->geometry().bottom() + 1));
    setGeometry(QRect(target_->pos(), size));
    raise();
  }
  void dropOutgoing() { delete outgoing.data(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == target_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) follow();
    return false;
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(1 - fade_->incoming());
    p.drawPixmap(0, 0, picture);
  }

 private:
  QWidget* target_;
  const ContentFade* fade_;
};

ContentFade::ContentFade(QWidget* target, int durationMs)
    : target_(target), duration_(durationMs), fade_(0, linear(), Motion::clock()) {
  fade_.jumpTo(1);
  frames_.setInterval(16);
  QObject::connect(&frames_, &QTimer::timeout, target, [this] {
    target_->update();
    if (veil_) veil_->update();
    if (!fade_.running()) finish();
  });
}

ContentFade::~ContentFade() { delete veil_.data(); }

bool ContentFade::animates() const {
  // A widget with an effect of its own is left to it.
  return duration_ > 0 && !Motion::animationsDisabled() && target_->isVisible() && target_->parentWidget() &&
         (!target_->graphicsEffect() || target_->graphicsEffect() == effect_);
}

void ContentFade::begin() {
  if (!animates()) {
    finish();
    return;
  }
  // A change while one runs starts again from the content drawn in full.
  if (effect_) effect_->setEnabled(false);
  const QPixmap picture = target_->grab();
  if (!veil_) veil_ = new Veil(target_, this);
  veil_->dropOutgoing();
  veil_->picture = picture;
  start();
}

void ContentFade::begin(QWidget* outgoing) {
  if (!animates()) {
    delete outgoing;
    finish();
    return;
  }
  if (!veil_) veil_ = new Veil(target_, this);
  // A change while one runs starts again from the content drawn in full: the
  // child that was coming in is the one going out now.
  veil_->dropOutgoing();
  veil_->picture = QPixmap();
  if (outgoing) {
    const QPoint at = outgoing->mapTo(target_, QPoint(0, 0));
    outgoing->setParent(veil_);
    outgoing->move(at);
    outgoing->setGraphicsEffect(new FadeEffect([this] { return 1 - incoming(); }));
    outgoing->show();
    veil_->outgoing = outgoing;
  }
  start();
}

void ContentFade::start() {
  // Over the widget wherever a layout has moved it since.
  if (veil_->parentWidget() != target_->parentWidget()) veil_->setParent(target_->parentWidget());
  fade_ = AnimatedValue(duration_, linear(), Motion::clock());
  fade_.jumpTo(0);
  fade_.setTarget(1);
  if (!effect_) {
    effect_ = new FadeEffect([this] { return incoming(); });
    target_->setGraphicsEffect(effect_);
  }
  effect_->setEnabled(true);
  veil_->follow();
  veil_->show();
  frames_.start();
}

void ContentFade::finish() {
  frames_.stop();
  fade_.jumpTo(1);
  if (veil_) {
    veil_->hide();
    veil_->dropOutgoing();
  }
  // Done, the widget paints directly again.
  if (effect_ && target_->graphicsEffect() == effect_) target_->setGraphicsEffect(nullptr);
}

}  // namespace platform::ui
