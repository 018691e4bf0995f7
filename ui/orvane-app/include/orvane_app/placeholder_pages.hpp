#pragma once
// Pages whose screens come later: each shows its title and keeps its key,
// so the frame, its navigation and its tests work with every destination.

#include "orvane_app/shell.hpp"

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

}  // namespace orvane
