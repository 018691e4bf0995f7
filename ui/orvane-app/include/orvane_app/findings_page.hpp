#pragma once
// The findings review and the blocks of it that other pages show: the
// results hero, the cleanup summary and the selection bar of the manual
// review. These are stand-ins that say where the review will be; each keeps
// the key its real form has.

#include "orvane_app/shell.hpp"

class QLabel;
class QPushButton;

namespace orvane {

class FindingsSelectionBar;

class FindingsPage : public ShellPage {
 public:
  explicit FindingsPage(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  // The bar under the page while the manual review is open. The frame
  // places it, decides when it shows and syncs it then.
  ShellBlock* selectionBar() const;

 private:
  QLabel* title_;
  QLabel* text_;
  FindingsSelectionBar* bar_;
};

// The blocks of the review that the overview shows.
ShellBlock* makeResultsHero(bool compact, QWidget* parent);
ShellBlock* makeCleanupSummary(QWidget* parent);

// "results-hero": the space the scan found, with the way into the review.
class ResultsHero : public ShellBlock {
 public:
  explicit ResultsHero(bool compact, QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

 private:
  bool compact_;
  QLabel* eyebrow_;
  QLabel* bytes_;
};

// "cleanup-summary": the card after a cleanup.
class CleanupSummary : public ShellBlock {
 public:
  explicit CleanupSummary(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  QString headline() const;

 private:
  QLabel* title_;
  QLabel* text_;
};

// The bar of the manual findings review.
class FindingsSelectionBar : public ShellBlock {
 public:
  explicit FindingsSelectionBar(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

 private:
  QLabel* text_;
};

}  // namespace orvane
