#pragma once
// The scan-access page shown while a scan preparation is open: where to look,
// the locations to include with their access state, and the action bar that
// checks access and starts the scan or the restore. The advanced preparation
// shows the advanced-clean set-up with the Full Disk Access guide instead.
// Every widget is built once and synced from the controller.

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvane_app/animation.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/models.hpp"
#include "platform/ui/kit.hpp"

class QCheckBox;
class QLabel;

namespace orvane {

class FullDiskAccessIllustration;

// The controller operations the page starts; tests replace them.
struct AccessCalls {
  std::function<void(OrvaneController&, std::optional<QString> root)> setScanScope;
  std::function<void(OrvaneController&)> chooseDifferentFolder;
  std::function<void(OrvaneController&)> reloadScanPreparation;
  std::function<void(OrvaneController&)> checkScanAccess;  // recheck: every included location
  std::function<void(OrvaneController&)> stopAccessCheck;
  std::function<void(OrvaneController&)> startPreparedScan;
  std::function<void(OrvaneController&, QString section)> openSettings;
};
AccessCalls controllerAccessCalls();

// The record groups and counts the page's texts use.
struct AccessFigures {
  std::vector<const Map*> yourFolders;
  std::vector<const Map*> tools;
  std::int64_t included = 0;  // included, not recovery
  std::int64_t ready = 0;
  std::int64_t unresolved = 0;
  std::int64_t notPresent = 0;  // missing, included or not
  std::int64_t toolsIncluded = 0;
  bool probed = false;
  bool blocked = false;              // an included record denied or unavailable
  bool blockedNeedsFullDisk = false;  // ... of kind analysis or recovery
};
AccessFigures accessFigures(const OrvaneController& c);

// The action bar's headline, detail line and primary button label (English).
QString accessHeadline(const OrvaneController& c, const AccessFigures& f);
QString accessDetail(const OrvaneController& c, const AccessFigures& f);
QString accessPrimaryLabel(const OrvaneController& c, const AccessFigures& f);

// Whether the settings of this macOS version are the older System
// Preferences: the first run of digits in the version text is 12 or less.
bool legacySettings(const QString& versionText);
// The running system's version text; tests may replace it (none: the real one).
QString systemVersionText();
void setSystemVersionText(std::optional<QString> text);

// A choice of the scope card: radio mark, icon, title, subtitle and an
// optional trailing control; a checkable button, so it announces whether it
// is selected.
class ScopeOption : public QPushButton {
 public:
  ScopeOption(Glyph glyph, QWidget* parent = nullptr);
  void set(const QString& title, const QString& subtitle, bool selected);
  void setTrailing(QWidget* trailing);
  bool selected() const { return selected_; }
  QString titleText() const;
  QString subtitleText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void nextCheckState() override {}

 private:
  Glyph glyph_;
  bool selected_ = false;
  QLabel* radio_;
  QLabel* icon_;
  QLabel* title_;
  platform::ui::Label* subtitle_;
  AnimatedValue shade_;
  platform::ui::FrameTicker ticker_;
};

// One access-location record: include checkbox, title, path, note and status.
class AccessRow : public QWidget {
 public:
  explicit AccessRow(QWidget* parent = nullptr);
  void sync(OrvaneController& c, const Map& location, bool first);
  QCheckBox* checkbox() const { return include_; }
  QWidget* statusBox() const { return status_; }
  QString statusText() const;
  QString statusGlyph() const;
  QString titleText() const;
  QString noteText() const;  // empty when none

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  OrvaneController* controller_ = nullptr;
  Map location_;
  bool first_ = true;
  QCheckBox* include_;
  QLabel* title_;
  QLabel* path_;
  QLabel* note_;
  QWidget* status_;
  QLabel* statusIcon_;
  QLabel* statusLabel_;
};

// Rows for a list of records, reused from one sync to the next.
class AccessRowList : public QWidget {
 public:
  explicit AccessRowList(QWidget* parent = nullptr);
  void sync(OrvaneController& c, const std::vector<const Map*>& records);
  std::vector<AccessRow*> rows() const;

 private:
  std::vector<AccessRow*> rows_;
};

// Tests see each announcement of a changed status box (none: no observer).
void setAccessAnnouncementObserver(std::function<void(QWidget*)> observer);

// The Full Disk Access status box ("full-disk-access-status"): a live region.
class FullDiskAccessStatus : public QWidget {
 public:
  enum class State { checking, off, on, notChecked };
  explicit FullDiskAccessStatus(std::shared_ptr<AccessCalls> calls, QWidget* parent = nullptr);
  void sync(OrvaneController& c, const QString& settingsName);
  State state() const { return state_; }
  QString titleText() const;
  QString bodyText() const;
  QPushButton* settingsButton() const { return settings_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::shared_ptr<AccessCalls> calls_;
  OrvaneController* controller_ = nullptr;
  std::optional<State> shown_;
  State state_ = State::notChecked;
  QColor color_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* text_;
  QPushButton* settings_;
};

// One step card: the step's picture above its number, title, text and an
// optional button.
class FullDiskAccessStep : public platform::ui::Card {
 public:
  FullDiskAccessStep(int step, QWidget* parent = nullptr);
  void set(const QString& title, const QString& text, bool legacy);
  void setButton(QPushButton* button);
  FullDiskAccessIllustration* illustration() const { return picture_; }
  QPushButton* button() const { return button_; }
  QString titleText() const;
  QString bodyText() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 private:
  FullDiskAccessIllustration* picture_;
  QLabel* title_;
  QLabel* text_;
  QPushButton* button_ = nullptr;
};

// The four step cards in 4 columns from 1100 of width, 2 from 480, else 1.
class StepGrid : public QWidget {
 public:
  explicit StepGrid(std::vector<FullDiskAccessStep*> cards, QWidget* parent = nullptr);
  static int columnsFor(int width);
  int columns() const { return columnsFor(width()); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  int place(int width, bool apply) const;
  std::vector<FullDiskAccessStep*> cards_;
};

// The set-up page of the advanced preparation.
class AdvancedCleanSetup : public QWidget {
 public:
  AdvancedCleanSetup(std::shared_ptr<AccessCalls> calls, QWidget* parent = nullptr);
  void sync(OrvaneController& c);
  QPushButton* backButton() const { return back_; }
  FullDiskAccessStatus* status() const { return status_; }
  StepGrid* steps() const { return grid_; }
  FullDiskAccessStep* step(int n) const { return cards_[static_cast<std::size_t>(n - 1)]; }
  AccessRowList* rows() const { return rows_; }
  QString introText() const;

 private:
  std::shared_ptr<AccessCalls> calls_;
  OrvaneController* controller_ = nullptr;
  QPushButton* back_;
  QLabel* eyebrow_;
  QLabel* title_;
  QLabel* text_;
  FullDiskAccessStatus* status_;
  QLabel* stepsHeading_;
  QLabel* stepsLine_;
  std::vector<FullDiskAccessStep*> cards_;
  StepGrid* grid_;
  InfoBox* info_;
  QLabel* includeHeading_;
  AccessRowList* rows_;
};

class ScanAccessPage : public ShellPage {
 public:
  explicit ScanAccessPage(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  static ScanAccessPage* of(OrvaneShell& shell);

  AccessCalls& calls() { return *calls_; }
  std::shared_ptr<AccessCalls> sharedCalls() const { return calls_; }
  QPushButton* backButton() const { return back_; }
  QString titleText() const;
  QString descriptionText() const;
  QWidget* scopeCard() const { return scope_; }
  ScopeOption* usualPlaces() const { return usual_; }
  ScopeOption* folderOption() const { return folder_; }
  QPushButton* folderButton() const { return choose_; }
  QPushButton* previousRootButton() const { return previous_; }
  platform::ui::ElidedLabel* previousRootText() const { return previousText_; }
  QWidget* yourFolders() const { return yourFoldersBox_; }
  AccessRowList* yourFolderRows() const { return yourRows_; }
  QAbstractButton* toolsHeader() const { return toolsHeader_; }
  bool toolsOpen() const { return toolsBox_->isOpen(); }
  QWidget* toolsSection() const { return tools_; }
  QString toolsTitle() const;
  QString toolsSubtitle() const;
  AccessRowList* toolRows() const { return toolRows_; }
  QWidget* loading() const { return loading_; }
  AdvancedCleanSetup* advanced() const { return advanced_; }
  // Every access row on show, in order.
  std::vector<AccessRow*> rows() const;

 protected:
  void hideEvent(QHideEvent*) override;

 private:
  void syncScope(OrvaneController& c);
  std::shared_ptr<AccessCalls> calls_;
  OrvaneController* controller_ = nullptr;
  QWidget* regular_;
  AdvancedCleanSetup* advanced_;
  QPushButton* back_;
  QLabel* eyebrow_;
  QLabel* title_;
  QLabel* text_;
  platform::ui::Card* scope_;
  QLabel* scopeHeading_;
  ScopeOption* usual_;
  ScopeOption* folder_;
  QPushButton* choose_;
  QPushButton* previous_;
  platform::ui::ElidedLabel* previousText_;
  InfoBox* control_;
  QWidget* loading_;
  QLabel* loadingText_;
  QPushButton* reload_;
  QWidget* yourFoldersBox_;
  QLabel* yourHeading_;
  AccessRowList* yourRows_;
  QWidget* tools_;
  QAbstractButton* toolsHeader_;
  QLabel* toolsTitle_;
  QLabel* toolsSubtitle_;
  QLabel* toolsArrow_;
  platform::ui::AnimatedHeight* toolsBox_;
  AccessRowList* toolRows_;
  bool toolsShown_ = false;
};

// The bar under the scan-access page.
class ScanAccessActions : public ShellBlock {
 public:
  explicit ScanAccessActions(std::shared_ptr<AccessCalls> calls, QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  QString loadingText() const;
  QString headlineText() const;
  QString detailText() const;
  QString checkingText() const;
  QString hintText() const;
  QPushButton* stopButton() const { return stop_; }
  QPushButton* checkButton() const { return check_; }
  QPushButton* settingsButton() const { return settings_; }
  QPushButton* startButton() const { return start_; }

 private:
  std::shared_ptr<AccessCalls> calls_;
  OrvaneController* controller_ = nullptr;
  QLabel* loading_;
  QWidget* checking_;
  platform::ui::ProgressLine* bar_;
  QLabel* checkingLine_;
  QLabel* hint_;
  QPushButton* stop_;
  QWidget* ready_;
  QLabel* headline_;
  QLabel* detail_;
  QPushButton* check_;
  QPushButton* settings_;
  QString settingsSection_;
  QPushButton* start_;
};

}  // namespace orvane
