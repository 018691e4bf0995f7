#pragma once
// Fades of a widget's picture: an effect that draws a widget at the opacity
// an animation shows at paint time, and a cross-fade of a change of a
// widget's content in place. Both run on Motion's clock.

#include <QGraphicsEffect>
#include <QPointer>
#include <QTimer>

#include <functional>

#include "platform/ui/animation.hpp"

class QWidget;

namespace platform::ui {

// Draws its widget at the opacity `opacity` answers when it paints, so the
// picture always matches the clock.
class FadeEffect : public QGraphicsEffect {
 public:
  explicit FadeEffect(std::function<double()> opacity, QObject* parent = nullptr);

 protected:
  void draw(QPainter* painter) override;

 private:
  std::function<double()> opacity_;
};

// Cross-fades a change of a widget's content in place: call begin() just
// before the change; the old picture fades out over the widget while the new
// content fades in. Shows the change at once while animations are disabled,
// the widget is hidden or it has a graphics effect of its own.
class ContentFade {
 public:
  ContentFade(QWidget* target, int durationMs);
  ~ContentFade();
  ContentFade(const ContentFade&) = delete;
  ContentFade& operator=(const ContentFade&) = delete;
  void begin();
  // The same for a change that replaces one child of the widget by another:
  // `outgoing`, the child being replaced, fades out where it stood and is
  // deleted once it has (at once when nothing fades). No picture is taken:
  // a widget's picture first sends every pending move and resize event of
  // its whole window, which costs as much as the window holds.
  void begin(QWidget* outgoing);
  bool fading() const { return fade_.running(); }
  // The opacity of the new content now; the old picture's is 1 minus it.
  double incoming() const { return fade_.value(); }

 private:
  class Veil;
  bool animates() const;
  void start();
  void finish();
  QWidget* target_;
  int duration_;
  AnimatedValue fade_;
  QPointer<Veil> veil_;
  QPointer<FadeEffect> effect_;
  QTimer frames_;
};

}  // namespace platform::ui
