/*
 * Declares the widgets that turn the controller's state into what the user sees. Sync calls carry
 * that state downwards: a page receives the controller and the shell, while the scan and storage
 * cards take the controller without the shell. Step chips sit at the bottom and know no
 * controller; they are handed a label and a state. The card and page constructors take no
 * controller either, so its pointer starts null and a first sync has to come before anything that
 * uses it.
 */
#pragma once
// The pages of the window and the frame's page slots. Every page is a
// ShellPage built once and synced on each notification while it shows.

#include <QColor>
#include <QTimer>
#include <QWidget>

#include <array>
#include <vector>

#include "orvane_app/animation.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/shell.hpp"

class QLabel;
class QPushButton;
class QBoxLayout;

namespace platform::ui {
class Card;
class ElidedLabel;
class FlowLayout;
class Switch;
}  // namespace platform::ui

namespace orvane {

class AnimatedNumber;
class AnimatedBytes;
class ScanOrb;
class StorageRing;
class LanguagePicker;
class Tag;

// One page per destination, the scan-access page with its action bar, and
// the two selection bars under the page.
struct PageSet {
  // The pointers have no default values, so whoever fills a PageSet has to set each one before it
  // is read. Copying the struct copies the pointers, not the widgets.
  ShellPage* overview;
  ShellPage* findings;
  ShellPage* photos;
  ShellPage* videos;
  ShellPage* companion;
  ShellPage* activity;
  ShellPage* settings;
  ShellPage* scanAccess;
  ShellBlock* scanAccessActions;
  ShellBlock* findingsSelectionBar;
  ShellBlock* photoSelectionBar;
};
PageSet makePages();

// A step chip of the live scan card. Its background and border run to a
// new state's colours over 250 ms; the first state shows at once.
class StepChip : public QWidget {
 public:
  enum class State { pending, current, done };
  // Without a parent the creator owns the chip; with one, Qt deletes it together with the parent.
  explicit StepChip(QWidget* parent = nullptr);
  void set(const QString& label, State state);
  // The state last asked for, which the drawn colours may still be running towards. It also reads
  // pending before the first set().
  State state() const { return state_; }
  QString label() const;
  // The colours drawn now.
  QColor shownBackground() const;
  QColor shownBorder() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  struct Look {
    QColor background;
    QColor border;
  };
  // Static, so a look cannot depend on what this chip showed before.
  static Look lookOf(State state);
  State state_ = State::pending;
  // Tells a first set() from a later change, which state_ cannot do because it already starts as
  // pending. Without it the first state would run in from a default Look, whose QColors are
  // invalid.
  bool hasState_ = false;
  Look from_;
  Look to_;
  AnimatedValue shift_;
  QTimer frames_;
  QLabel* icon_;
  QWidget* spinner_;
  QLabel* label_;
};

// The live scan card ("scan-card"), shown by the overview, findings and
// photos pages while a scan runs.
class ScanCard : public QWidget {
 public:
  explicit ScanCard(QWidget* parent = nullptr);
  void sync(OrvaneController& c);
  // With the found figure the caller already keeps.
  void sync(OrvaneController& c, std::int64_t foundBytes);
  QString line() const;
  QPushButton* stopButton() const { return stop_; }
  // The reference lasts only as long as the card. The list is read-only, but the chips it points
  // to can still be changed.
  const std::vector<StepChip*>& chips() const { return chips_; }
  bool chipsShown() const;
  QString elapsedText() const;
  QString checksText() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  OrvaneController* controller_ = nullptr;
  QBoxLayout* heading_;
  ScanOrb* orb_;
  QLabel* title_;
  platform::ui::ElidedLabel* line_;
  QPushButton* stop_;
  std::vector<QLabel*> statLabels_;
  QLabel* elapsed_;
  QLabel* checks_;
  // Takes a byte count that reaches sync() as 64 bits; a signed 32-bit count would end at
  // 2,147,483,647, about 2.1 GB.
  AnimatedBytes* found_;
  QWidget* chipRow_;
  std::vector<StepChip*> chips_;
  QLabel* lockLine_;
};

// The storage card of the overview.
class StorageHero : public QWidget {
 public:
  explicit StorageHero(QWidget* parent = nullptr);
  void sync(OrvaneController& c);
  QString ringLabel() const { return ringLabel_; }
  double ringValue() const { return ringValue_; }
  QString headline() const;
  QString underline() const;
  QString usedLine() const;
  QString volumeLine() const;
  QString lastScanLine() const;
  QPushButton* scanButton() const { return scan_; }
  QPushButton* folderButton() const { return folder_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void arrange(int width);
  OrvaneController* controller_ = nullptr;
  platform::ui::Card* card_;
  QBoxLayout* layout_;
  StorageRing* ring_;
  QString ringLabel_;
  double ringValue_ = 0;
  QLabel* device_;
  QLabel* headlineText_;
  AnimatedNumber* headlineNumber_;
  QLabel* under_;
  QLabel* used_;
  platform::ui::ElidedLabel* volume_;
  QWidget* buttons_;
  QPushButton* scan_;
  QPushButton* folder_;
  QWidget* lock_;
  QLabel* lockText_;
  QWidget* waiting_;
  QLabel* lastScan_;
  bool narrow_ = false;
};

class OverviewPage : public ShellPage {
 public:
  explicit OverviewPage(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

  StorageHero* storage() const { return storage_; }
  ScanCard* scanCard() const { return scanCard_; }
  // Returning a Card as a QWidget needs Card's full definition, so the forward declaration above
  // is not enough and an include has to supply it.
  QWidget* pausedScans() const { return paused_; }
  QWidget* pausedPhotoReview() const { return pausedPhoto_; }
  QWidget* resultsHero() const { return resultsHero_; }
  QWidget* cleanupSummary() const { return summary_; }
  QWidget* advancedCleanCard() const { return advanced_; }
  // The index must be 0, 1 or 2: operator[] checks no bounds, and the cast turns -1 into the
  // largest std::size_t.
  ActionCard* entryCard(int index) const { return entries_[static_cast<std::size_t>(index)]; }
  ResponsiveCards* entryCards() const { return entryCards_; }
  // The root lines of the listed paused scans, one entry each.
  QStringList pausedEntries() const;

 private:
  void syncPaused(OrvaneController& c);
  OrvaneController* controller_ = nullptr;
  Heading* heading_;
  StorageHero* storage_;
  InfoBox* pausedPhoto_;
  QPushButton* resumePhoto_;
  platform::ui::Card* paused_;
  QLabel* pausedTitle_;
  QLabel* pausedText_;
  QWidget* pausedList_;
  QString pausedSignature_;
  ScanCard* scanCard_;
  ShellBlock* resultsHero_;
  // The braces make the entries null until they are filled, so entryCard() never reads an
  // indeterminate pointer for a valid index.
  std::array<ActionCard*, 3> entries_{};
  ResponsiveCards* entryCards_;
  platform::ui::Card* advanced_;
  QBoxLayout* advancedLayout_;
  QLabel* advancedTitle_;
  Tag* optionalTag_;
  QLabel* advancedText_;
  QPushButton* advancedButton_;
  platform::ui::Card* control_;
  QLabel* controlTitle_;
  QLabel* controlText_;
  ShellBlock* summary_;
};

class SettingsPage : public ShellPage {
 public:
  explicit SettingsPage(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;

  QAbstractButton* replayTour() const { return replay_; }
  platform::ui::Switch* motionSwitch() const { return motion_; }
  platform::ui::Switch* cloudSwitch() const { return cloud_; }
  QAbstractButton* scanAccessRow() const { return scanAccess_; }
  QAbstractButton* resetButton() const { return reset_; }
  QAbstractButton* defaultButton() const { return default_; }
  QAbstractButton* activityRow() const { return activity_; }
  QAbstractButton* clearTemporaryRow() const { return temporary_; }
  QAbstractButton* noticesButton() const { return notices_; }
  // Can be null, because picker_ starts that way and has to be created first.
  LanguagePicker* languagePicker() const { return picker_; }
  QString engineLine() const;
  QString exclusionsLine() const;
  QString scanLocationLine() const;

 private:
  OrvaneController* controller_ = nullptr;
  OrvaneShell* shell_ = nullptr;
  Heading* heading_;
  std::vector<QAbstractButton*> rows_;
  QWidget* pickerSlot_;
  LanguagePicker* picker_ = nullptr;
  // Being optional, it keeps "nothing shown yet" apart from an empty string that was shown.
  std::optional<QString> pickerShown_;
  QString pickerLocale_;
  QPushButton* replay_;
  ShellBlock* proPanel_;
  platform::ui::Switch* motion_;
  platform::ui::Switch* cloud_;
  QAbstractButton* scanAccess_;
  QPushButton* reset_;
  QPushButton* default_;
  QAbstractButton* activity_;
  QAbstractButton* temporary_;
  InfoBox* privacy_;
  QLabel* version_;
  QLabel* engine_;
  QLabel* mediaNotice_;
  QPushButton* notices_;
};

}  // namespace orvane
