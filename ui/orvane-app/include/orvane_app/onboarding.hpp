#pragma once
// The four-step getting-started card. It keeps no step of its own: the
// window tells it the step and hears the user's choices through callbacks.

#include <QWidget>

#include <functional>

#include "platform/ui/kit.hpp"

class QLabel;
class QPushButton;

namespace orvane {

// The step dots: the current one wide, those up to it in full colour; width
// and colour changes run over 220 ms whatever the motion setting.
class StepDots : public QWidget {
 public:
  explicit StepDots(int count, QWidget* parent = nullptr);
  void setStep(int step);
  double dotWidth(int index) const;
  // 1 for the full primary colour, 0.2 for a later step.
  double dotStrength(int index) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<platform::ui::AnimatedValue> widths_;
  std::vector<platform::ui::AnimatedValue> strengths_;
  platform::ui::FrameTicker ticker_;
};

class DesktopOnboarding : public QWidget {
 public:
  struct Callbacks {
    std::function<void()> onSkip;
    std::function<void()> onFinish;
    std::function<void(int)> onStep;
  };
  explicit DesktopOnboarding(Callbacks callbacks, QWidget* parent = nullptr);
  // Shows `step` (0..3) in the current language.
  void setStep(int step);
  int step() const { return step_; }

  platform::ui::ProgressLine* bar() const { return bar_; }
  StepDots* dots() const { return dots_; }
  QPushButton* skipButton() const { return skip_; }
  QPushButton* backButton() const { return back_; }
  QPushButton* nextButton() const { return next_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Callbacks callbacks_;
  int step_ = -1;
  platform::ui::ProgressLine* bar_;
  QLabel* icon_;
  QLabel* counter_;
  QLabel* title_;
  platform::ui::LineHeightLabel* body_;
  QPushButton* skip_;
  QPushButton* back_;
  QPushButton* next_;
  StepDots* dots_;
};

}  // namespace orvane
