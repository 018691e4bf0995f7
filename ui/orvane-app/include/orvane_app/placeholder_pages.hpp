#pragma once
// Pages whose screens come later: each shows its title and keeps its key,
// so the frame, its navigation and its tests work with every destination.
// The scan-access stand-in already lets a prepared scan start.

#include "orvane_app/shell.hpp"

class QLabel;
class QPushButton;

namespace orvane {

class EmptyState;

class PlaceholderPage : public ShellPage {
 public:
  PlaceholderPage(const char* key, const char* title, const char* text, QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

 private:
  const char* title_;
  const char* text_;
  EmptyState* empty_;
};

class ScanAccessPage : public ShellPage {
 public:
  explicit ScanAccessPage(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  QPushButton* backButton() const { return back_; }

 private:
  OrvaneController* controller_ = nullptr;
  QPushButton* back_;
  QLabel* title_;
  QLabel* text_;
  QLabel* locations_;
};

class ScanAccessActions : public ShellBlock {
 public:
  explicit ScanAccessActions(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  QPushButton* startButton() const { return start_; }

 private:
  OrvaneController* controller_ = nullptr;
  QLabel* line_;
  QPushButton* start_;
};

// The customer-session card of the settings page.
class CustomerSessionCard : public ShellBlock {
 public:
  explicit CustomerSessionCard(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

 private:
  QLabel* title_;
  QLabel* text_;
};

}  // namespace orvane
