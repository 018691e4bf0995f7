#pragma once
// The videos page: pick a video (the largest of the last scan, or any file),
// choose a quality with size estimates, make a smaller copy, compare it with
// the original and, once the original is proved unchanged, move the
// original to the Trash. Persistent widgets synced from the controller.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "orvane_app/shell.hpp"
#include "platform/ui/async.hpp"
#include "platform/ui/fade.hpp"

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace platform::ui {
class AnimatedHeight;
class Card;
class ElidedLabel;
class Spinner;
}  // namespace platform::ui

namespace orvane {

class AnimatedBytes;
class BusyButton;
class Heading;
class Thumbnail;

// The controller calls of the page; tests may stand in for them.
struct VideosCalls {
  std::function<void(OrvaneController&, std::optional<QString> path)> chooseVideo;
  std::function<void(OrvaneController&)> compressLocally;
  std::function<void(OrvaneController&, const QString& path)> preview;
  std::function<void(OrvaneController&, const QString& path)> reveal;
  std::function<platform::ui::Task<bool>(OrvaneController&)> validateOriginal;
  std::function<platform::ui::Task<>(OrvaneController&, QStringList ids)> cleanup;
};
VideosCalls videoControllerCalls();

// The step the page is at: 0 pick, 1 choose quality, 2 making the copy,
// 3 compare and replace.
int videoStep(const OrvaneController& c);
// The saving of a preset ratio on a size, halves away from zero.
std::int64_t presetSaving(std::int64_t bytes, double ratio);
// A preset key's saving ratio (0.45 for an unknown key) and description.
double presetRatio(const QString& key);
QString presetDescription(const QString& key);
// How much smaller the copy is, as a whole percentage; 0 without an original size.
std::int64_t savingPercent(std::int64_t inputBytes, std::int64_t outputBytes);

struct VideoLabels {
  QString title;
  QString subtitle;
};
// Date, else readable name, else "Video"; the name under a date.
VideoLabels videoLabels(const Finding& finding);
// The large videos of the scan without the chosen one.
std::vector<Finding> pickableVideos(const OrvaneController& c);

// A square video thumbnail with its duration badge.
class VideoThumb;
class VideoRow;
class PresetCard;
class StepsIndicator;

class VideosPage : public ShellPage {
 public:
  explicit VideosPage(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  static VideosPage* of(OrvaneShell& shell);
  VideosCalls& calls() { return calls_; }

  // Checks the original again and, after a confirmation, moves it to the Trash.
  platform::ui::Task<> reviewVideoOriginal(OrvaneShell& shell);

  StepsIndicator* steps() const { return steps_; }
  QString stepLine() const;
  const platform::ui::ContentFade& stepLineFade() const;
  QString cardTitle() const;
  QPushButton* headerButton() const { return headerButton_; }
  QPushButton* keepCurrentButton() const { return keepCurrent_; }
  QPushButton* showAllButton() const { return showAll_; }
  QString pickHint() const;
  bool measuring() const;
  // The rows on show, in order, with their two lines.
  std::vector<QAbstractButton*> rows() const;
  QStringList rowTitles() const;
  QStringList rowLines() const;
  bool qualityShown() const;
  QAbstractButton* preset(const QString& key) const;
  // A preset card's estimated copy and saving; empty without a size.
  QString presetCopy(const QString& key) const;
  QString presetSavingText(const QString& key) const;
  BusyButton* compressButton() const { return compress_; }
  QString presetText() const;
  const platform::ui::ContentFade& presetTextFade() const { return *presetFade_; }
  // The selected-video card's title and second line; empty while picking.
  QString selectedTitle() const;
  QString selectedLine() const;
  QPushButton* playOriginal() const { return play_; }
  QWidget* resultCard() const;
  QString resultTitle() const;
  QString resultReason() const;
  QString resultPercent() const;
  QString resultFrom() const;
  QPushButton* reviewButton() const { return review_; }
  QPushButton* originalButton() const { return original_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* finderButton() const { return finder_; }

 private:
  void build();
  void syncCard(OrvaneController& c, OrvaneShell& shell);
  void syncRows(OrvaneController& c, OrvaneShell& shell);
  void syncQuality(OrvaneController& c);
  void syncResult(OrvaneController& c);
  void changed();

  VideosCalls calls_;
  OrvaneController* c_ = nullptr;
  OrvaneShell* shell_ = nullptr;
  QString shownLanguage_;
  Heading* heading_;
  StepsIndicator* steps_;
  platform::ui::Card* card_;
  QLabel* cardTitle_;
  QPushButton* headerButton_;
  platform::ui::AnimatedHeight* bodyBox_;
  QWidget* pickBody_;
  QLabel* caption_;
  QWidget* rowsBox_;
  QVBoxLayout* rowsLayout_;
  QHash<QString, VideoRow*> rowsById_;
  std::vector<VideoRow*> shownRows_;
  QPushButton* showAll_;
  QWidget* measuringRow_;
  QLabel* measuringText_;
  QLabel* hint_;
  QPushButton* keepCurrent_;
  QWidget* selectedBody_;
  VideoThumb* selectedThumb_;
  platform::ui::ElidedLabel* selectedTitle_;
  platform::ui::ElidedLabel* selectedLine_;
  QPushButton* play_;
  platform::ui::AnimatedHeight* qualityBox_;
  QLabel* qualityTitle_;
  std::vector<PresetCard*> presets_;
  QLabel* presetText_;
  std::unique_ptr<platform::ui::ContentFade> presetFade_;
  QString shownPreset_;
  BusyButton* compress_;
  QLabel* qualityNote_;
  QWidget* resultBox_;
  platform::ui::Card* result_;
  QLabel* resultTitle_;
  QLabel* resultReason_;
  QWidget* resultFigures_;
  AnimatedBytes* resultBytes_;
  QLabel* resultFrom_;
  QLabel* resultPercent_;
  QPushButton* original_;
  QPushButton* copy_;
  QPushButton* review_;
  QPushButton* finder_;
  QLabel* resultNote_;
};

}  // namespace orvane
