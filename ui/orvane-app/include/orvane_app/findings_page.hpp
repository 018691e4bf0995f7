#pragma once
// The findings page: what the current scan found and the way into every
// cleanup of scan findings. A persistent page that reads the controller
// afresh at each sync; its view state lives in the shell's state. Its parts:
// the results hero (also shown compact on the overview), the category tiles,
// the manual review with its toolbar and table, the selection bar the frame
// places under the page, the cleanup confirmation and the cleanup summary.

#include <QHash>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <span>
#include <functional>
#include <optional>
#include <vector>

#include "orvane_app/findings/cleanup_review_dialog.hpp"
#include "orvane_app/findings/finding_rows.hpp"
#include "orvane_app/findings/review_table.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/cleanup_issues.hpp"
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
}  // namespace platform::ui

namespace orvane {

class AnimatedBytes;
class FindingsPage;

// The controller calls of the review that take a while or leave the page;
// tests may stand in for them.
struct FindingsCalls {
  std::function<platform::ui::Task<>(OrvaneController&)> cleanSafeItems;
  std::function<platform::ui::Task<>(OrvaneController&)> cleanup;
  std::function<void(OrvaneController&, const QString& path)> reveal;
  std::function<void(OrvaneController&)> scan;
  std::function<void(OrvaneController&)> prepareScan;
  std::function<void(OrvaneController&)> refreshInfo;
  // The guide to emptying the Trash.
  std::function<void(OrvaneShell&)> permanentGuide;
};
FindingsCalls controllerCalls();

// Figures the hero shows.
struct HeroFigures {
  std::int64_t reclaimable = 0;
  std::int64_t found = 0;
  std::int64_t needsReview = 0;
  std::int64_t coverageIssues = 0;  // the controller's scanCoverageIssueCount
  std::int64_t coverageGaps = 0;    // with the unavailable locations
  QString completionLabel;
  // Some finding is an area a scan left for want of room on the database's disk.
  bool diskStop = false;
};
HeroFigures heroFigures(const OrvaneController& controller);

// What the selection bar sums up: the selected findings' count and bytes,
// and their categories largest first (name and bytes).
struct SelectionFigures {
  qsizetype count = 0;
  std::int64_t bytes = 0;
  std::vector<std::pair<QString, std::int64_t>> groups;
};
SelectionFigures selectionFigures(const OrvaneController& controller);
QString heroStatusText(const OrvaneController& controller, const HeroFigures& figures);

// "results-hero": how much a safe clean would free, with the way to run it
// and into the review.
class ResultsHero : public ShellBlock {
 public:
  explicit ResultsHero(bool compact, QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  bool sideBySide() const { return sideBySide_; }
  void setTextScale(double scale);

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QString shownLanguage_;  // the language its fixed texts were last shown in
  void arrange();
  bool compact_;
  double textScale_ = 1.0;
  bool sideBySide_ = false;
  OrvaneShell* shell_ = nullptr;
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

// The row of category tiles with its overflow arrows.
class CategoryTiles : public QWidget {
 public:
  CategoryTiles(std::function<void(const QString&)> open, QWidget* parent = nullptr);
  void sync(const std::vector<CategoryTotals>& groups, const QHash<QString, QColor>& colors,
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
  QStringList shownKey_, shownFigures_;
  std::optional<QString> shownFocus_;
};

// "cleanup-summary": the outcome of the last cleanup.
class CleanupSummary : public ShellBlock {
 public:
  explicit CleanupSummary(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  QString headline() const { return headline_; }

  // Beyond this many, the skipped items' lines scroll in one list.
  static constexpr qsizetype kIssueLines = 12;

 private:
  // What the card was last built from: a sync that finds the same builds
  // nothing, whatever else the controller changed.
  struct Basis {
    CleanupIssues issues;
    std::int64_t cleaned = 0, freed = 0, awaiting = 0, findingsRevision = 0;
    qsizetype findings = 0;
    bool awaitingKnown = true, mixed = false, wide = false;
    QString note, language;
    bool operator==(const Basis&) const = default;
  };
  std::optional<Basis> built_;
  QWidget* body_ = nullptr;
  QString headline_;
};

// The bar of the manual review: the selection's count, size and categories.
class FindingsSelectionBar : public ShellBlock {
 public:
  explicit FindingsSelectionBar(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

 private:
  QString shownLanguage_;  // the language its fixed texts were last shown in
  OrvaneController* c_ = nullptr;
  OrvaneShell* shell_ = nullptr;
  QLabel* count_;
  platform::ui::ElidedLabel* categories_;
  QPushButton* clear_;
  QPushButton* clean_;
};

class FindingsPage : public ShellPage {
 public:
  explicit FindingsPage(QWidget* parent = nullptr);
  ~FindingsPage() override;
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  // The bar under the page while the manual review is open. The frame
  // places it, decides when it shows and syncs it then.
  ShellBlock* selectionBar() const;

  // The findings page of a shell, when it has one.
  static FindingsPage* of(OrvaneShell& shell);
  FindingsCalls& calls() { return calls_; }

  bool firstRunLayout(const OrvaneController& c) const;
  // The hero's figures from the rows the page keeps.
  HeroFigures figures(const OrvaneController& c);
  // The controller's foundBytes() from the same rows.
  std::int64_t foundBytes(const OrvaneController& c);
  // The selection bar's figures from the same rows.
  const SelectionFigures& selectionFigures(const OrvaneController& c);
  ReviewTable* reviewTable() const { return table_; }
  CategoryTiles* tiles() const { return tiles_; }
  ResultsHero* hero() const { return hero_; }
  CleanupReviewDialog* openDialog() const { return dialog_; }

  void _openManualReview(OrvaneShell& shell, std::optional<QString> category = std::nullopt);
  void _focus(std::optional<QString> category);
  platform::ui::Task<> _safeClean(OrvaneShell& shell);
  platform::ui::Task<> confirmCleanup(OrvaneShell& shell);

 private:
  QString shownLanguage_;  // the language its fixed texts were last shown in
  void build();
  QWidget* buildFindingsToolbar();
  QWidget* buildManualToolbar();
  QToolButton* menu(const QString& key);
  void setMenu(QToolButton* button, const QString& label, const std::vector<std::pair<QString, QString>>& entries,
               std::function<void(const QString&)> choose);
  void syncFolderBox(QWidget* box);
  void arrangeManualToolbar();
  // After a change of the view state: this page at once, the frame next turn.
  void changed();

  OrvaneController* c_ = nullptr;
  QPointer<OrvaneShell> shell_;
  FindingsCalls calls_ = controllerCalls();
  double textScale_ = 1.0;
  FindingRows rows_;
  std::int64_t rowsVersion_ = 0;
  WorkState rowsState_ = WorkState::idle;  // the controller's, when the rows were last brought up to date
  // The controller's sets the rows' flags were last looked up in.
  bool flagsValid_ = false;
  std::uint64_t excludedRevision_ = 0, removedRevision_ = 0, selectedRevision_ = 0;
  // Every row in each sort's order, kept up to date with the rows' changes
  // so that a change of the sort need not sort.
  struct Order {
    bool valid = false;
    std::vector<std::size_t> rows;
  };
  std::array<Order, 3> orders_;
  const std::vector<std::size_t>& orderFor(FindingSort sort, std::span<const Finding> views);
  void keepOrders(const RowChanges& changes, std::span<const Finding> views);
  // The review's rows in order, kept while nothing they depend on changed.
  struct ShownCache {
    bool built = false;
    QString search, tier;
    std::optional<QString> focus;
    FindingSort sort = FindingSort::size;
    std::vector<std::size_t> shown;
    qsizetype tierCount = 0;
    // Selectable rows shown, and those ticked as of the selection's revision.
    std::size_t selectable = 0, ticked = 0;
    std::uint64_t tickRevision = 0;
    // Rows added at the end since it was built, when nothing else changed.
    std::vector<std::size_t> added;
    bool stale = true;
  } shown_;
  // The rows whose search text holds the query, by row; kept while the
  // rows and the query stay.
  struct SearchCache {
    std::int64_t rowsVersion = -1;
    QString needle;
    std::vector<char> hits;
  } search_;
  const std::vector<char>& searchHits(const QString& needle);
  // The last search's hits carried through the rows' changes: moved with
  // the rows, and looked up again only in the fresh rows' texts.
  void keepHits(const RowChanges& changes);
  // The review's rows built again, or the added ones merged in; the table's change.
  ReviewTable::Input reviewRows(const OrvaneController& c, const OrvaneShellState& state);
  // Brings the rows, their flags, the sums and the orders up to date.
  void refreshRows(const OrvaneController& c);
  struct CoverageCache {
    bool valid = false;
    WorkState workState = WorkState::idle;
    bool interrupted = false;
    std::optional<std::int64_t> completed;
    std::int64_t failed = 0, processed = 0, unavailable = 0;
    std::int64_t issues = 0;
    QString label;
  } coverage_;
  struct SelectionCache {
    std::int64_t rowsVersion = -1;
    std::uint64_t revision = 0;
    SelectionFigures figures;
  } selection_;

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
  QPointer<FindingsSelectionBar> selectionBar_;
  QPointer<CleanupReviewDialog> dialog_;
};

// The blocks of the review that the overview shows.
ShellBlock* makeResultsHero(bool compact, QWidget* parent);
ShellBlock* makeCleanupSummary(QWidget* parent);

}  // namespace orvane
