#pragma once
// Pages whose screens come later: each shows its title and keeps its key,
// so the frame, its navigation and its tests work with every destination.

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
