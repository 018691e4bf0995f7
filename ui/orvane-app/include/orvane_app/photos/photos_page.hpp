#pragma once
// The photos page: the photo groups of the last photo scan as cards of
// tiles, the source switch, the suggestion mode, the videos worth a closer
// look and the way to finish a cleanup; the compare view opens over it and
// the selection bar under it removes the marked photos after a
// confirmation. Marks live in the shell's state; keeps in the controller.

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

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

namespace orvane {

class BusyButton;
class EmptyState;
class Heading;
class InfoBox;
class PhotoCompareView;
class PhotoGroupCard;
class ScanCard;

// The controller calls of the page and its bar; tests may stand in for them.
struct PhotosCalls {
  std::function<void(OrvaneController&)> scan;
  std::function<void(OrvaneController&)> resumePhotoScan;
  std::function<void(OrvaneController&, MacPhotoSource)> setMacPhotoSource;
  std::function<void(OrvaneController&)> openPhotoSettings;
  std::function<void(OrvaneController&, bool varied)> refreshPhotoSuggestions;
  std::function<platform::ui::Task<QSet<QString>>(OrvaneController&, Map group, bool varied)> suggestPhotoRemovals;
  std::function<void(OrvaneController&, const QString& assetId)> prepareVideo;
  std::function<platform::ui::Task<>(OrvaneController&, QStringList ids)> deletePhotos;
  // The final-steps guide, for the Photos library or for the Trash.
  std::function<void(OrvaneShell&, bool photos)> permanentGuide;
};
PhotosCalls photoControllerCalls();

// A photo group: a photo finding with members whose category is not a video one.
bool isPhotoGroup(const Finding& finding);
// A video finding with at least one asset id.
bool isPhotoVideo(const Finding& finding);
// Favourite, protected, an anchor, or protected in any finding.
bool memberLocked(const OrvaneController& c, const Map& member);
// The same with the ids protected in any finding gathered beforehand.
bool memberLocked(const Map& member, const QSet<QString>& protectedIds);
// The ids of every member, in any finding, that is protected or an anchor.
QSet<QString> protectedPhotoIds(const OrvaneController& c);
// A favourite, locked, or "Always keep".
bool memberKept(const OrvaneController& c, const Map& member);
// The member's known size as a label, else empty.
QString memberSize(const Map& member);
// The columns of a tile grid `width` wide.
int tileColumns(int width);

class PhotosPage : public ShellPage {
 public:
  explicit PhotosPage(QWidget* parent = nullptr);
  ~PhotosPage() override;
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  static PhotosPage* of(OrvaneShell& shell);
  PhotosCalls& calls() { return calls_; }

  void togglePhotoSelection(const QString& assetId);
  void togglePhotoKeep(const QString& assetId);
  // Replaces the group's marks with the engine's suggestion.
  platform::ui::Task<> suggestFor(Map group);
  // Opens the compare view; completes when it is closed.
  platform::ui::Task<> viewPhoto(Map group, int startIndex, bool sideBySide = false);
  // Asks, then removes the photos through the controller.
  platform::ui::Task<> confirmPhotoDelete(QStringList ids);
  // A removal was confirmed and the controller has not answered yet.
  bool removingPhotos() const { return removingPhotos_; }

  // Parts, for tests and the bar.
  BusyButton* scanButton() const { return scanButton_; }
  InfoBox* pausedBox() const { return paused_; }
  QPushButton* resumeButton() const { return resume_; }
  QAbstractButton* sourceButton(MacPhotoSource source) const;
  InfoBox* limitedBox() const { return limited_; }
  ScanCard* scanCard() const { return scanCard_; }
  QAbstractButton* suggestionButton(bool varied) const;
  EmptyState* emptyState() const { return empty_; }
  QString emptyText() const;
  QString countLine() const;
  std::vector<PhotoGroupCard*> groupCards() const { return shownCards_; }
  PhotoGroupCard* groupCard(const QString& id) const;
  QStringList videoRowTitles() const;
  std::vector<QPushButton*> videoCompressButtons() const;
  InfoBox* finishBox() const { return finish_; }
  QPushButton* finishButton() const { return finishButton_; }
  PhotoCompareView* compareView() const;

 private:
  friend class PhotoGroupCard;
  void build();
  void syncGroups(OrvaneController& c);
  void syncVideos(OrvaneController& c);
  void changed();
  void notice(const QString& text);

  PhotosCalls calls_;
  OrvaneController* c_ = nullptr;
  OrvaneShell* shell_ = nullptr;
  bool removingPhotos_ = false;
  Heading* heading_;
  BusyButton* scanButton_;
  InfoBox* paused_;
  QPushButton* resume_;
  QWidget* sourceRow_;
  QAbstractButton* folders_;
  QAbstractButton* library_;
  InfoBox* limited_;
  QPushButton* manageAccess_;
  ScanCard* scanCard_;
  QWidget* suggestionCard_;
  QLabel* suggestionLabel_;
  QAbstractButton* varied_;
  QAbstractButton* single_;
  QLabel* suggestionNote_;
  EmptyState* empty_;
  QLabel* countLine_;
  QWidget* groupsBox_;
  QVBoxLayout* groupsLayout_;
  QHash<QString, PhotoGroupCard*> cardsById_;
  // What the cards were last set with.
  bool shownState_ = false;
  bool shownBusy_ = false;
  QString shownLanguage_;
  QSet<QString> shownMarks_;
  QSet<QString> shownKeeps_;
  QSet<QString> shownProtected_;
  std::vector<PhotoGroupCard*> shownCards_;
  QLabel* videosHeading_;
  QWidget* videosBox_;
  QVBoxLayout* videosLayout_;
  QStringList videoRowsKey_;
  InfoBox* finish_;
  QPushButton* finishButton_;
  QPointer<PhotoCompareView> compare_;
};

// One tile of a group's grid: the picture, its state frame, keeper pill and
// mark toggle, and the caption.
class PhotoTile : public QWidget {
 public:
  PhotoTile(PhotosPage* page, QWidget* parent = nullptr);
  struct State {
    QString id;
    QString thumb;
    bool kept = false;
    bool locked = false;
    bool marked = false;
    bool suggested = false;
    QString pill;
    QString caption;
    int index = 0;
    // The compare view's flight finds the picture by this tag.
    QString heroTag;
  };
  void set(const State& state, bool busy);
  const State& state() const { return state_; }
  QAbstractButton* picture() const { return picture_; }
  QAbstractButton* toggle() const { return toggle_; }
  QString caption() const;
  int side() const;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void place();
  PhotosPage* page_;
  State state_;
  bool busy_ = false;
  QAbstractButton* picture_;
  QAbstractButton* toggle_;
  QWidget* caption_;
  friend class TilePicture;
};

// The grid of tiles: 4 columns above 700 of width, 3 above 440, else 2.
class TileGrid : public QWidget {
 public:
  explicit TileGrid(QWidget* parent = nullptr) : QWidget(parent) {}
  std::vector<PhotoTile*>& tiles() { return tiles_; }
  int columns() const { return tileColumns(width()); }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  void arrange();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::vector<PhotoTile*> tiles_;
};

class PhotoGroupCard : public QWidget {
 public:
  PhotoGroupCard(PhotosPage* page, QWidget* parent = nullptr);
  // Takes the group as the controller holds it, under the stamp of its place
  // in the list; whether it differs from the one last taken (another stamp).
  bool take(const Finding& group, std::uint64_t stamp);
  // Whether one of the members has an id in `ids`.
  bool holdsAny(const QSet<QString>& ids) const;
  // Shows the group last taken.
  void set(OrvaneController& c, OrvaneShell& shell, const Finding& group, const QSet<QString>& protectedIds);
  QString id() const { return id_; }
  QString title() const;
  QString subtitle() const;
  QString reason() const;
  // "{0} to remove", or empty.
  QString markedTag() const { return markedText_; }
  // A change of the number cross-fades the tag over 200 ms.
  const platform::ui::ContentFade& markedTagFade() const { return *tagFade_; }
  TileGrid* grid() const { return grid_; }
  std::vector<PhotoTile*> tiles() const { return grid_->tiles(); }
  QPushButton* suggestButton() const { return suggest_; }
  QPushButton* compareButton() const { return compare_; }
  QPushButton* reviewCleanupButton() const { return review_; }
  // A copy of the group's map as the controller holds it now.
  Map data() const;

 private:
  PhotosPage* page_;
  QString id_;
  Map data_;
  bool taken_ = false;
  std::uint64_t stamp_ = 0;
  std::vector<QString> memberIds_;
  QLabel* title_;
  QWidget* tagSlot_;
  QWidget* tag_ = nullptr;
  std::unique_ptr<platform::ui::ContentFade> tagFade_;
  QString markedText_;
  QLabel* subtitle_;
  QLabel* reason_;
  TileGrid* grid_;
  QPushButton* suggest_;
  QPushButton* compare_;
  QPushButton* review_;
};

// The bar under the photos page while photos are marked.
class PhotoSelectionBar : public ShellBlock {
 public:
  explicit PhotoSelectionBar(QWidget* parent = nullptr);
  void sync(OrvaneController& c, OrvaneShell& shell) override;
  QString countText() const;
  // "About {0}", empty when no marked size is known.
  QString sizeText() const;
  QPushButton* clearButton() const { return clear_; }
  QPushButton* removeButton() const { return remove_; }

 private:
  OrvaneShell* shell_ = nullptr;
  QLabel* count_;
  QLabel* size_;
  QPushButton* clear_;
  QPushButton* remove_;
};

// The known size of the marked photos, each id once.
std::int64_t markedBytes(const OrvaneController& c, const StringSet& marked);

}  // namespace orvane
