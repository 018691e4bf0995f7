#pragma once
// The strip under the page while the controller works, and after a job was
// cancelled or failed: what runs, how far it came, how long it ran, a safe
// stop, and the resume of a filesystem scan the engine kept resumable.

#include <QWidget>

class QLabel;
class QPushButton;

namespace platform::ui {
class ElidedLabel;
class ProgressLine;
class Spinner;
}  // namespace platform::ui

namespace orvane {

class OrvaneController;
class OrvaneShell;

class ActivityPanel : public QWidget {
 public:
  explicit ActivityPanel(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell);

  QString title() const;
  QString detail() const;
  QString stepLine() const;
  QString detailLine() const;
  // "spinner", "info" or "check".
  QString indicator() const;
  platform::ui::ProgressLine* bar() const { return bar_; }
  QPushButton* stopButton() const { return stop_; }
  QPushButton* resumeButton() const { return resume_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  OrvaneController* controller_ = nullptr;
  platform::ui::Spinner* spinner_;
  QLabel* icon_;
  platform::ui::ElidedLabel* title_;
  platform::ui::ElidedLabel* detail_;
  QPushButton* stop_;
  QPushButton* resume_;
  QWidget* progress_;
  platform::ui::ProgressLine* bar_;
  QLabel* step_;
  QLabel* line_;
};

}  // namespace orvane
