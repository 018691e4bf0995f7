#pragma once
// Customer sessions for device shops: the card of the settings page, the
// consent dialog that begins a session and the dialog that finishes it
// (the companion page offers the finish too).

#include <QStringList>

#include "orvane_app/shell.hpp"
#include "platform/ui/async.hpp"

class QBoxLayout;
class QLabel;
class QPushButton;

namespace orvane {

// The customer-session card: begin while no session is active, finish
// while one is, and one resume entry per earlier unfinished session.
class CustomerSessionCard : public ShellBlock {
 public:
  explicit CustomerSessionCard(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

  QPushButton* beginButton() const { return begin_; }
  QPushButton* finishButton() const { return finish_; }
  // The resume buttons on show, in the order of the unfinished sessions.
  QList<QPushButton*> resumeButtons() const;

 private:
  OrvaneController* controller_ = nullptr;
  OrvaneShell* shell_ = nullptr;
  QLabel* title_;
  QLabel* text_;
  QPushButton* begin_;
  QPushButton* finish_;
  QBoxLayout* resumes_;
  QStringList resumesShown_;
  QString resumesLanguage_;
};

// Asks for the destination folder, shows the consent dialog and starts the
// session only when the customer agreed. Completes when all of that ended.
platform::ui::Task<> _beginCustomerSession(OrvaneShell& shell);
// Shows the finish dialog and finishes the session with the chosen outcome
// when the operator confirms.
platform::ui::Task<> _finishCustomerSession(OrvaneShell& shell);

}  // namespace orvane
