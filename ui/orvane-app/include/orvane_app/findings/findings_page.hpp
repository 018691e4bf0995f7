#pragma once
// The findings page: what the current scan found and the way into every
// cleanup of scan findings. A persistent widget that reads the controller
// afresh at each of its notifications. Its parts: the results hero (also
// shown compact on the overview), the category tiles, the manual review with
// its toolbar and table, the selection bar the window frame places under the
// page, the cleanup confirmation and the cleanup summary.

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvane_app/findings/cleanup_review_dialog.hpp"
#include "orvane_app/findings/review_table.hpp"
#include "orvane_core/controller.hpp"
#include "platform/ui/async.hpp"

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVariantAnimation;

namespace platform::ui {
class Card;
class ElidedLabel;
class FlowLayout;
}

namespace orvane {

class AnimatedBytes;
class CleanupReviewDialog;

// The view state of the review, kept for as long as the window's shell lives.
struct FindingsReviewState {
  std::optional<std::int64_t> manualReviewGeneration;
  std::optional<QString> focusedCategory;
  QString tierFilter = QStringLiteral("All");
  QString search;
  FindingSort sort = FindingSort::size;
  bool safeCleaning = false;
};

// The controller calls the page makes that take a while; tests may stand in.
struct FindingsCalls {
  std::function<platform::ui::Task<>()> cleanSafeItems;
  std::function<platform::ui::Task<>()> cleanup;
  std::function<void(const QString& path)> reveal;
  std::function<void()> scan;
  std::function<void()> prepareScan;
  std::function<void()> refreshInfo;
  // The shell's guide to emptying the Trash.
  std::function<void()> permanentGuide;
};
FindingsCalls controllerCalls(OrvaneController& controller);

// Figures the hero shows.
struct HeroFigures {
  std::int64_t reclaimable = 0;
  std::int64_t found = 0;
  std::int64_t needsReview = 0;
  std::int64_t coverageGaps = 0;
};
HeroFigures heroFigures(const OrvaneController& controller);
QString heroStatusText(const OrvaneController& controller, const HeroFigures& figures);

class ResultsHero : public QWidget {
 public:
  ResultsHero(OrvaneController& controller, bool compact, std::function<void()> safeClean,
              std::function<void()> openReview, QWidget* parent = nullptr);
  void sync(bool safeCleaning, double textScale);
  bool sideBySide() const { return sideBySide_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void arrange();
  OrvaneController& controller_;
  bool compact_;
  double textScale_ = 1.0;
  bool sideBySide_ = false;
  platform::ui::Card* card_;
  QBoxLayout* columns_;
  QWidget* side_;
  AnimatedBytes* bytes_;
  QLabel* ready_;
  QLabel* status_;
  QPushButton* safeClean_;
  QPushButton* review_;
  QLabel* coverage_;
  QLabel* checked_;
  QLabel* scanLabel_;
  QLabel* found_;
};

class CategoryTiles : public QWidget {
 public:
  CategoryTiles(std::function<void(const QString&)> open, QWidget* parent = nullptr);
  void sync(const std::vector<FindingGroup>& groups, const QHash<QString, QColor>& colors,
            std::optional<QString> focused, double textScale, bool reducedMotion);
  bool overflows() const;
  int tileSide() const;
  // Moves the row by 0.8 of its visible width, -1 back or +1 on.
  void move(int direction);
  int offset() const;
  int targetOffset() const { return target_; }
  QScrollArea* scroll() const { return scroll_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void updateArrows();
  std::function<void(const QString&)> open_;
  QWidget* header_;
  QToolButton* previous_;
  QToolButton* next_;
  QScrollArea* scroll_;
  QWidget* row_ = nullptr;
  int count_ = 0;
  double textScale_ = 1.0;
  bool reducedMotion_ = false;
  int target_ = 0;
  QVariantAnimation* animation_;
  QStringList shownKey_;
};

class CleanupSummary : public QWidget {
 public:
  CleanupSummary(OrvaneController& controller, FindingsCalls& calls, QWidget* parent = nullptr);
  void sync();

 private:
  OrvaneController& controller_;
  FindingsCalls& calls_;
  QWidget* body_ = nullptr;
};

class SelectionBar : public QWidget {
 public:
  SelectionBar(OrvaneController& controller, std::function<void()> confirm, QWidget* parent = nullptr);
  void sync(bool wide);

 private:
  OrvaneController& controller_;
  QLabel* count_;
  platform::ui::ElidedLabel* categories_;
  QPushButton* clear_;
  QPushButton* clean_;
};

class FindingsPage : public QWidget {
 public:
  struct Options {
    FindingsCalls calls;  // controllerCalls() when a call is empty
    // Shared with the shell's confirmation dialog: one dialog at a time.
    std::shared_ptr<bool> dialogOpen;
    double textScale = 1.0;
  };
  FindingsPage(OrvaneController& controller, Options options, QWidget* parent = nullptr);
  ~FindingsPage() override;

  // Reads the controller again; the page does this at every notification.
  void sync();
  void setTextScale(double scale);
  void setWindowHeight(int height);

  bool firstRunLayout() const;
  bool manualReview() const;
  FindingsReviewState& state() { return state_; }
  // The bar the window frame places under the page while the review is open.
  SelectionBar* selectionBar() const { return selectionBar_; }
  ReviewTable* reviewTable() const { return table_; }
  CategoryTiles* tiles() const { return tiles_; }
  ResultsHero* hero() const { return hero_; }
  CleanupReviewDialog* openDialog() const { return dialog_; }

  void _openManualReview(std::optional<QString> category = std::nullopt);
  void _focus(std::optional<QString> category);
  platform::ui::Task<> _safeClean();
  platform::ui::Task<> confirmCleanup();

 private:
  struct Derived;
  void build();
  QWidget* buildFindingsToolbar();
  QWidget* buildManualToolbar();
  QToolButton* menu(const QString& key);
  void setMenu(QToolButton* button, const QString& label, const std::vector<std::pair<QString, QString>>& entries,
               std::function<void(const QString&)> choose);
  void syncFolderBox(QWidget* box);
  void arrangeManualToolbar();

  OrvaneController& controller_;
  Options options_;
  FindingsReviewState state_;
  int windowHeight_ = 840;
  platform::ui::Subscription subscription_;

  QWidget* firstRun_;
  QWidget* results_;
  QLineEdit* firstSearch_;
  std::vector<QPushButton*> chips_;
  QWidget* firstFolder_;
  CleanupSummary* firstSummary_;
  ResultsHero* hero_;
  CleanupSummary* summary_;
  QPushButton* scanAgain_;
  QPushButton* firstScanAgain_;
  CategoryTiles* tiles_;
  QWidget* review_;
  QWidget* manualToolbar_;
  QLineEdit* reviewSearch_;
  QToolButton* categoryMenu_;
  QToolButton* tierMenu_;
  QToolButton* sortMenu_;
  QBoxLayout* manualRow_;
  platform::ui::FlowLayout* menus_;
  QWidget* reviewFolder_;
  ReviewTable* table_;
  SelectionBar* selectionBar_;
  QPointer<CleanupReviewDialog> dialog_;
};

}  // namespace orvane
