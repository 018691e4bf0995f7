#pragma once
// The application window's frame: navigation (a sidebar from 850 of width, a
// bottom bar below), the top bar, the banners, the getting-started tour, the
// page area that cross-fades between destinations, the activity panel and
// the selection bars. Pages are persistent widgets that the frame syncs from
// the controller on every notification; only the page on show is synced.

#include <QSet>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "orvane_core/models.hpp"
#include "platform/ui/async.hpp"

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;

namespace platform::ui {
class AnimatedHeight;
class CrossFadeStack;
class MessageBar;
}  // namespace platform::ui

namespace orvane {

class OrvaneController;
class OrvaneShell;
class DesktopOnboarding;
class ActivityPanel;
class LanguageMenuButton;
class Brand;
class Tag;

// The view state the pages keep between notifications.
struct OrvaneShellState {
  QString _search;
  bool _tourReplay = false;
  bool _tourClosed = false;
  int _tourStep = 0;
  QString _tierFilter = QStringLiteral("All");
  std::optional<QString> _focusedCategory;
  FindingSort _sort = FindingSort::size;
  bool _showTarget = false;
  std::optional<std::int64_t> _manualReviewGeneration;
  bool _safeCleanRunning = false;
  int _categoryScroll = 0;
  StringSet _selectedPhotos;  // photo ids marked for removal, in marking order
  bool _variedSuggestions = true;
  bool _dialogOpen = false;
  bool _showAllVideos = false;
  bool _pickingVideo = false;
};

// Every page of the window: built once, synced on each notification.
class ShellPage : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void sync(OrvaneController& c, OrvaneShell& shell) = 0;
};

// A synced part that is not a page: the bars under the page and the cards
// that several pages share.
class ShellBlock : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void sync(OrvaneController& c, OrvaneShell& shell) = 0;
};

// The label and glyph of a destination.
QString destinationLabel(Destination destination);
int mobileIndex(Destination destination);

class OrvaneShell : public QWidget {
 public:
  explicit OrvaneShell(OrvaneController& controller, QWidget* parent = nullptr);
  ~OrvaneShell() override;

  OrvaneController& c() const { return controller_; }
  OrvaneShellState& state() { return state_; }
  bool wide() const;

  // Reads the controller and the view state again.
  void sync();
  // Called after a change of the view state: syncs on the next turn of the
  // event loop (the view state changes without the controller notifying).
  void rebuild();

  // The confirmation dialog. `title` and `actionLabel` are English sources;
  // `content` is shown as it is. True only when the action was pressed.
  platform::ui::Task<bool> confirm(QString title, QWidget* content, QString actionLabel, bool destructive = false);

  bool manualReview() const;
  bool scanCardVisible() const;
  // The factor by which the desktop enlarges text (14-point text is drawn at
  // 14 times it), never below 1; the root view sets it before each sync.
  double textScale() const { return textScale_; }
  void setTextScale(double scale) { textScale_ = std::max(1.0, scale); }

  // The page of a destination (the scan-access page while preparing).
  ShellPage* page(Destination destination) const;
  ShellPage* scanAccessPage() const { return scanAccess_; }
  ShellPage* currentPage() const { return current_; }
  DesktopOnboarding* tour() const { return tour_; }
  QWidget* tourBox() const;
  ActivityPanel* activityPanel() const { return panel_; }
  QWidget* sidebar() const { return sidebar_; }
  QWidget* bottomBar() const { return bottomBar_; }
  QWidget* topBar() const { return topBar_; }
  QAbstractButton* refreshButton() const;
  QAbstractButton* navItem(Destination destination) const;
  QAbstractButton* bottomItem(int index) const;
  QString navCount(Destination destination) const;
  platform::ui::MessageBar* errorBanner() const { return errorBanner_; }
  platform::ui::MessageBar* noticeBanner() const { return noticeBanner_; }
  QWidget* findingsSelectionBar() const { return selectionBar_; }
  platform::ui::CrossFadeStack* pageSwitch() const { return pages_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* buildSidebar();
  QWidget* buildTopBar();
  QWidget* buildBottomBar();
  QWidget* wrapPage(ShellPage* page, Destination destination);
  void syncTopBar();
  void syncNavigation();
  void syncBanners();
  void syncTour();
  void syncPages();
  void syncBars();

  OrvaneController& controller_;
  OrvaneShellState state_;
  bool lastWide_ = true;
  double textScale_ = 1.0;
  bool syncQueued_ = false;

  QWidget* sidebar_ = nullptr;
  QWidget* topBar_ = nullptr;
  QWidget* bottomBar_ = nullptr;
  QLabel* topTitle_ = nullptr;
  Tag* topTag_ = nullptr;
  Brand* topBrand_ = nullptr;
  QWidget* languageSlot_ = nullptr;
  LanguageMenuButton* languageButton_ = nullptr;
  std::optional<QString> languageShown_;
  QString languageLocale_;
  QPushButton* refresh_ = nullptr;
  std::array<QAbstractButton*, 7> navItems_{};
  std::array<QAbstractButton*, 5> bottomItems_{};
  QLabel* privacyTitle_ = nullptr;
  QLabel* privacyText_ = nullptr;
  QLabel* sectionLabel_ = nullptr;

  platform::ui::MessageBar* errorBanner_ = nullptr;
  platform::ui::MessageBar* noticeBanner_ = nullptr;
  QWidget* tourBox_ = nullptr;
  DesktopOnboarding* tour_ = nullptr;

  platform::ui::CrossFadeStack* pages_ = nullptr;
  std::array<ShellPage*, 7> pageWidgets_{};
  std::array<QWidget*, 7> pageFrames_{};
  ShellPage* scanAccess_ = nullptr;
  QWidget* scanAccessFrame_ = nullptr;
  ShellBlock* scanAccessActions_ = nullptr;
  ShellPage* current_ = nullptr;
  // The findings' removal count the findings page last synced with.
  std::uint64_t findingsRemovals_ = 0;

  ActivityPanel* panel_ = nullptr;
  ShellBlock* selectionBar_ = nullptr;
  ShellBlock* photoBar_ = nullptr;
  platform::ui::AnimatedHeight* photoBarBox_ = nullptr;
};

}  // namespace orvane
