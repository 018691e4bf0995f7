#pragma once
// The full-window viewer of one photo group: one photo at a time in a
// swipeable pager with double-click zoom, or two side by side (panes A and
// B) on one shared zoom, with the focused member's details, the group's
// filmstrip and the Always keep and Remove actions. It keeps no decisions of
// its own: it asks the callbacks again at every rebuild.

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QTransform>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "orvane_core/models.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/async.hpp"

class QLabel;
class QToolButton;

namespace platform::ui {
class CrossFadeStack;
}

namespace orvane {

namespace compare {
class ActionButton;
class ComparePager;
class ComparePanes;
class Filmstrip;
class SharedZoom;
}  // namespace compare

// What the photos page hands the view, in its order of arguments.
struct PhotoCompareArgs {
  // Badge text of a suggested keeper ("Keep this" or "Best pick").
  QString keepLabel;
  // A larger image of a member by media id, or none; may be empty.
  std::function<platform::ui::Task<std::optional<QString>>(QString)> loadPreview;
  // At least one member; every index refers to this list.
  std::vector<Map> members;
  int startIndex = 0;
  // The hero tag of the page at startIndex is this followed by its media id.
  QString heroPrefix;
  std::function<bool(const QString&)> isSelected;
  std::function<bool(const QString&)> isKept;
  std::function<bool(const QString&)> isLocked;
  std::function<void(const QString&)> onToggleSelection;
  std::function<void(const QString&)> onToggleKeep;
  // Empty when the size is unknown.
  std::function<QString(const Map&)> sizeLabel;
  bool sideBySide = false;
};

class PhotoCompareView : public QWidget {
 public:
  explicit PhotoCompareView(PhotoCompareArgs args, QWidget* parent = nullptr);
  ~PhotoCompareView() override;

  // Opens the view over the whole window of `over`; it deletes itself when
  // closed and calls `onClosed` first (may be empty).
  static PhotoCompareView* open(QWidget* over, PhotoCompareArgs args, std::function<void()> onClosed = {});
  // The Close button: hides the view, calls onClosed, deletes it later.
  void dismiss();
  // A widget of the window whose "heroTag" property is heroPrefix followed
  // by the start member's media id flies into the start page on opening and
  // back on closing.
  void flyHero(bool opening);
  // Reads the callbacks again (the photos page changed a mark or a keep).
  void refresh();

  const PhotoCompareArgs& args() const { return args_; }
  int current() const { return current_; }
  int other();
  bool sideBySide();
  bool focusOther() const { return focusOther_; }
  bool zoomed() const { return zoomed_; }
  int focused();
  QTransform sharedZoom() const;
  compare::SharedZoom* sharedZoomModel() const { return sharedZoom_; }

  int _defaultOther(int a) const;
  void _toggleMode();
  // A click on the filmstrip's thumbnail `index`.
  void _show(int index);
  // A click on a pane: B when `other`, else A.
  void _focusPane(bool other);
  // The pager's reports: its middle page changed; its page's zoom changed.
  void onPageChanged(int index);
  void onPageZoom(bool zoomed);
  const Map& member(int index) const;
  int count() const { return static_cast<int>(args_.members.size()); }

  // The parts, for tests and the photos page's screenshots.
  QLabel* titleLabel() const { return title_; }
  QToolButton* modeButton() const { return mode_; }
  QWidget* modeBlank() const { return blank_; }
  QToolButton* closeButton() const { return close_; }
  compare::ComparePager* pager() const;
  compare::ComparePanes* panes() const;
  compare::Filmstrip* filmstrip() const { return strip_; }
  compare::ActionButton* keepAction() const { return keep_; }
  compare::ActionButton* removeAction() const { return remove_; }
  QWidget* details() const;
  platform::ui::CrossFadeStack* body() const { return body_; }
  QLabel* hint() const { return hint_; }
  // The opacity of the view while it fades in on opening, 1 once in.
  double entrance() const { return entrance_.value(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void buildBody();
  void syncDetails();
  void fitDetails();
  void syncActions();
  // Fades the view in over what it opens on, over 260 ms.
  void enter();

  PhotoCompareArgs args_;
  std::function<void()> onClosed_;
  int current_ = 0;
  std::optional<int> other_;
  std::optional<bool> sideBySide_;
  bool focusOther_ = false;
  bool zoomed_ = false;
  compare::SharedZoom* sharedZoom_;
  int pagerPage_ = 0;  // the page the pager last showed; it keeps it

  QToolButton* close_ = nullptr;
  QLabel* title_ = nullptr;
  QToolButton* mode_ = nullptr;
  QWidget* blank_ = nullptr;
  platform::ui::CrossFadeStack* body_ = nullptr;
  QPointer<compare::ComparePager> pager_;
  QPointer<compare::ComparePanes> panes_;
  platform::ui::CrossFadeStack* detailsStack_ = nullptr;
  compare::Filmstrip* strip_ = nullptr;
  compare::ActionButton* keep_ = nullptr;
  compare::ActionButton* remove_ = nullptr;
  QLabel* hint_ = nullptr;
  platform::ui::AnimatedValue entrance_;
  QTimer entranceFrames_;
};

}  // namespace orvane
