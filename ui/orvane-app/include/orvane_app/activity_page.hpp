#pragma once
// The activity page: the recorded cleanup sessions, each with its way back
// (restore, tool guidance or the Photos guide), and the controller's
// activity log. Cards are kept between syncs and only refilled when what
// they show changed, so a sync costs little however long the lists are.
// Also the "Finish freeing space" guide that several screens open.

#include <QString>
#include <QWidget>

#include <vector>

#include "orvane_app/shell.hpp"
#include "platform/ui/async.hpp"

class QBoxLayout;
class QLabel;
class QPushButton;

namespace orvane {

class EmptyState;
class Heading;

// What a recorded session shows.
struct SessionView {
  enum class Kind { files, tool, photos };
  Kind kind = Kind::files;
  QString id;
  QString title;     // shown as it is
  QString subtitle;  // shown as it is
  QString action;    // shown as it is
};
SessionView sessionView(const Map& session);

// The dialog that explains how to free the space for good and opens the
// Trash or Photos' Recently Deleted. Completes when it has closed (and the
// place was asked to open).
platform::ui::Task<> permanentGuide(OrvaneShell& shell, bool photos);

// A short message at the bottom of the window that goes away by itself.
void showBriefMessage(QWidget* window, const QString& text);

class ActivityPage : public ShellPage {
 public:
  explicit ActivityPage(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

  QPushButton* refreshButton() const { return refresh_; }
  int sessionCount() const { return sessionsShown_; }
  int entryCount() const { return entriesShown_; }
  // The card of the n-th session / log entry on show.
  QWidget* sessionCard(int index) const;
  QWidget* entryCard(int index) const;

 private:
  class SessionCard;
  class EntryCard;
  OrvaneController* controller_ = nullptr;
  OrvaneShell* shell_ = nullptr;
  Heading* heading_;
  QPushButton* refresh_;
  QLabel* sessionsTitle_;
  QBoxLayout* sessions_;
  EmptyState* empty_;
  QBoxLayout* entries_;
  std::vector<SessionCard*> sessionCards_;
  std::vector<EntryCard*> entryCards_;
  int sessionsShown_ = 0;
  int entriesShown_ = 0;
};

}  // namespace orvane
