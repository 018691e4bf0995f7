#pragma once
// The pieces of the compare view: the decisions each member shows (badge,
// actions, details), off-thread thumbnail decoding, the detail image with
// its loader, the zoomable viewers, the pager, the panes, the filmstrip and
// the action buttons.

#include <QAbstractButton>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QTransform>
#include <QGraphicsView>

#include <functional>
#include <map>
#include <optional>

#include "orvane_core/models.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/async.hpp"

class QGraphicsProxyWidget;
class QLabel;

namespace platform::ui {
class Spinner;
}

namespace orvane {

class PhotoCompareView;

namespace compare {
class BadgePill;
}

namespace compare {

constexpr QRgb kBackdrop = 0xFF0E1218;
constexpr QRgb kRed = 0xFFE5484D;
constexpr QRgb kGreen = 0xFF30A46C;
constexpr QRgb kBlue = 0xFF3E7BFA;

// What the callbacks answer for one member.
struct Decision {
  bool selected = false;
  bool kept = false;
  bool locked = false;
  bool suggested = false;  // suggestedKeep is exactly true
};

struct BadgeLook {
  QString text;  // English source, or the keep label as given
  QRgb color = 0;
};
// None when no rule applies.
std::optional<BadgeLook> badgeFor(const Decision& d, const QString& keepLabel);

struct ActionLook {
  QString label;  // English source
  bool active = false;
  bool enabled = false;
  char32_t glyph = 0;
};
ActionLook keepActionFor(const Decision& d);
ActionLook removeActionFor(const Decision& d);

// The parts of the details line, in order, left out when empty.
QString detailsLine(const Map& member, const QString& size);
// At most three reasons ("reasons", else "hints"), those that begin with
// "Favourite" left out.
QStringList detailReasons(const Map& member);
// pixelWidth / pixelHeight when both are positive numbers, else 1.
double aspectRatio(const Map& member);
// Side by side (true) or stacked for a photo of ratio r in W x H.
bool panesInRow(double r, double width, double height);

// The largest scale on either axis.
double maxScale(const QTransform& t);
// The scaling by 2.5 about `d`: p -> 2.5 p - 1.5 d.
QTransform zoomAbout(QPointF d);

// Decodes image files on the thread pool at a width (0: full size), with a
// small cache; answers on the main thread, and never to a receiver that is
// gone.
class ImageDecoder {
 public:
  using Done = std::function<void(const QImage&)>;
  static void request(const QString& path, int width, QObject* receiver, Done done);
  static QImage decode(const QString& path, int width);
  // Decodes started and not yet answered.
  static int pending();
  static void clearCache();
};

// A member's thumbnail: a placeholder glyph without a path, a broken-image
// glyph when the file does not decode, else the picture fitted (or cropped
// to fill). The previous picture stays while a new one decodes.
class ThumbnailImage : public QWidget {
 public:
  enum class Fit { contain, cover };
  enum class Status { placeholder, loading, ready, broken };
  ThumbnailImage(Fit fit, int decodeWidth, QWidget* parent = nullptr);
  void setPath(const QString& path);
  QString path() const { return path_; }
  Status status() const { return status_; }
  const QImage& image() const { return image_; }
  // Paints the picture (or glyph) in `area`.
  void paintInto(QPainter& p, const QRectF& area) const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Fit fit_;
  int width_;
  QString path_;
  Status status_ = Status::placeholder;
  QImage image_;
  int generation_ = 0;
};

// A small dark pill with a spinner and "Loading detail"; fades in and out.
class LoadingPill : public QWidget {
 public:
  explicit LoadingPill(QWidget* parent = nullptr);
  void setShown(bool shown);
  bool shown() const { return shown_; }
  double opacity() const { return fade_.value(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  bool shown_ = false;
  platform::ui::AnimatedValue fade_;
  QTimer frames_;
};

// The thumbnail with a larger image over it and a "Loading detail" pill
// while the loader has not answered. The loader is called once, when the
// image is made; an answer that comes after the image is gone is dropped.
class DetailedImage : public QWidget {
 public:
  using Loader = std::function<platform::ui::Task<std::optional<QString>>()>;
  DetailedImage(const QString& thumbnail, Loader loader, QWidget* parent = nullptr);
  bool loading() const { return loading_; }
  std::optional<QString> detailPath() const { return detailPath_; }
  bool detailReady() const { return !detail_.isNull(); }
  double detailOpacity() const { return fade_.value(); }
  ThumbnailImage* thumbnail() const { return thumb_; }
  LoadingPill* pill() const { return pill_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  static platform::ui::Task<> awaitAnswer(QPointer<DetailedImage> self, platform::ui::Task<std::optional<QString>> answer);
  void answered(const std::optional<QString>& path);
  ThumbnailImage* thumb_;
  LoadingPill* pill_ = nullptr;
  bool loading_ = false;
  std::optional<QString> detailPath_;
  QImage detail_;
  platform::ui::AnimatedValue fade_;
  QTimer frames_;
};

// One transformation that several viewers work on.
class SharedZoom : public QObject {
 public:
  using QObject::QObject;
  QTransform value() const { return value_; }
  void set(const QTransform& t);
  void onChange(QObject* context, std::function<void()> callback);

 private:
  QTransform value_;
  std::vector<std::pair<QPointer<QObject>, std::function<void()>>> listeners_;
};

// An interactive viewer: wheel, pinch and drag transform the content, which
// fills the view, at a scale of 1 to 6; the content never leaves the view.
class ZoomableView : public QGraphicsView {
 public:
  // Without `zoom` the view has a transformation of its own.
  ZoomableView(QWidget* content, SharedZoom* zoom, bool panAlways, QWidget* parent = nullptr);
  SharedZoom* zoom() const { return zoom_; }
  QWidget* content() const { return content_; }
  // The transformation the content is drawn with.
  QTransform contentTransform() const;
  void setPanning(bool on) { panning_ = on; }
  bool panning() const { return panning_; }
  // Scales by `factor` about the view point `focal`, within the bounds.
  void scaleBy(double factor, QPointF focal);
  void panBy(QPointF delta);
  // A transformation kept within the bounds at this view's size.
  QTransform bounded(const QTransform& t) const;
  std::function<void()> onPress;  // any press in the view
  // A drag while panning is off: the horizontal move in screen pixels, then
  // its end.
  std::function<void(double dx)> onSwipe;
  std::function<void()> onSwipeEnd;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool viewportEvent(QEvent*) override;

 private:
  void apply();
  QWidget* content_;
  QGraphicsProxyWidget* proxy_;
  SharedZoom* zoom_;
  bool panAlways_;
  bool panning_ = false;
  std::optional<QPointF> dragFrom_;
  std::optional<QPointF> swipeFrom_;  // global
  bool swiping_ = false;
};

// One page of the pager: a viewer of its own with double-click zoom.
class ZoomablePhoto : public ZoomableView {
 public:
  ZoomablePhoto(QWidget* image, std::function<void(bool)> onZoomChanged, QWidget* parent = nullptr);
  bool isZoomed() const { return zoomed_; }
  QTransform transformation() const { return zoom()->value(); }
  bool animating() const { return animation_.running(); }
  QPointF lastDoubleClick() const { return doubleClick_; }
  // Applies the animation's present value; the frame timer calls it.
  void tick();

 protected:
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:
  void changed();
  std::function<void(bool)> onZoomChanged_;
  platform::ui::AnimatedValue animation_;
  QTransform from_;
  QTransform to_;
  QTimer frames_;
  QPointF doubleClick_;
  bool zoomed_ = false;
};

// The hero flight: a picture of the source flies from its place in the
// window to the destination's over 300 ms, on top of everything, then the
// overlay goes. With animations off there is no flight.
class HeroFlight : public QWidget {
 public:
  // The widget in `window` (outside `except`) that carries `tag` in its
  // "heroTag" property and is shown; null when none.
  static QWidget* find(QWidget* window, const QString& tag, const QWidget* except);
  static HeroFlight* fly(QWidget* window, const QPixmap& picture, QRect from, QRect to);
  QRectF shownRect() const;
  bool flying() const { return progress_.running(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  HeroFlight(QWidget* window, const QPixmap& picture, QRect from, QRect to);
  QPixmap picture_;
  QRect from_;
  QRect to_;
  platform::ui::AnimatedValue progress_;
  QTimer frames_;
};

// A horizontal strip that builds only the items in view.
class LazyRow : public QScrollArea {
 public:
  using Make = std::function<QWidget*(int index, QWidget* parent)>;
  // itemWidth 0: each item is as wide as the view.
  LazyRow(int count, int itemWidth, int spacing, int padding, Make make, QWidget* parent = nullptr);
  int count() const { return count_; }
  QWidget* item(int index) const;
  std::vector<int> built() const;
  int itemWidth() const;
  int itemLeft(int index) const;
  void layoutItems();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  int count_;
  int itemWidth_;
  int spacing_;
  int padding_;
  Make make_;
  QWidget* row_;
  std::map<int, QPointer<QWidget>> items_;
};

// The one-photo pager: a page per member, snapping, swiping off while the
// page is zoomed.
class ComparePager : public LazyRow {
 public:
  ComparePager(PhotoCompareView* view, int startPage, QWidget* parent = nullptr);
  int page() const;
  ZoomablePhoto* photo(int index) const;
  bool swipeEnabled() const { return swipe_; }
  void setSwipeEnabled(bool on);
  // Runs to `index` over 280 ms.
  void animateTo(int index);
  // A swipe moves the pages with the pointer and snaps to a page at its end.
  void swipeBy(double dx);
  void swipeEnd();
  bool animating() const { return scroll_.running(); }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  PhotoCompareView* view_;
  int start_;
  bool swipe_ = true;
  platform::ui::AnimatedValue scroll_;
  QTimer frames_;
  int lastPage_ = -1;
  bool resizing_ = false;
  std::optional<int> swipeStart_;  // the scroll value where the swipe began
};

// One pane: a framed viewer on the shared zoom, the letter disc and badge.
class ComparePane : public QWidget {
 public:
  ComparePane(bool isB, QWidget* parent = nullptr);
  bool isB() const { return b_; }
  void show(const Map& member, DetailedImage::Loader loader, SharedZoom* zoom, std::function<void()> onPress);
  void setState(bool focused, std::optional<BadgeLook> badge);
  bool focused() const { return focused_; }
  QString memberId() const { return id_; }
  ZoomableView* viewer() const { return viewer_; }
  DetailedImage* image() const { return image_; }
  BadgePill* badge() const { return badge_; }
  double borderWidth() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  bool b_;
  bool focused_ = false;
  QString id_;
  ZoomableView* viewer_ = nullptr;
  DetailedImage* image_ = nullptr;
  QLabel* disc_;
  BadgePill* badge_;
  platform::ui::AnimatedValue border_;
  QTimer frames_;
};

// Panes A and B, in a row or a column by the A member's shape.
class ComparePanes : public QWidget {
 public:
  explicit ComparePanes(PhotoCompareView* view, QWidget* parent = nullptr);
  ComparePane* a() const { return a_; }
  ComparePane* b() const { return b_; }
  bool inRow() const { return row_; }
  void sync();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void arrange();
  PhotoCompareView* view_;
  ComparePane* a_;
  ComparePane* b_;
  bool row_ = true;
};

// One filmstrip thumbnail, a button labelled "Photo {0} of {1}".
class FilmThumb : public QAbstractButton {
 public:
  FilmThumb(int index, int count, QWidget* parent = nullptr);
  void setState(const QString& path, bool focused, bool marked, bool kept);
  bool focused() const { return focused_; }
  bool marked() const { return marked_; }
  bool kept() const { return kept_; }
  double opacity() const { return opacity_.value(); }
  double outline() const { return outline_.value(); }
  ThumbnailImage* image() const { return image_; }
  QSize sizeHint() const override { return {56, 56}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  ThumbnailImage* image_;
  bool focused_ = false;
  bool marked_ = false;
  bool kept_ = false;
  platform::ui::AnimatedValue opacity_;
  platform::ui::AnimatedValue outline_;
  QTimer frames_;
};

class Filmstrip : public LazyRow {
 public:
  explicit Filmstrip(PhotoCompareView* view, QWidget* parent = nullptr);
  FilmThumb* thumb(int index) const;
  void sync();

 private:
  void syncThumb(int index, FilmThumb* thumb);
  PhotoCompareView* view_;
};

// A member's badge: a fully rounded pill whose text cross-fades on a change.
class BadgePill : public QWidget {
 public:
  explicit BadgePill(QWidget* parent = nullptr);
  // None: no badge.
  void setLook(const std::optional<BadgeLook>& look);
  QString text() const { return text_; }  // translated; empty without a badge
  QColor color() const { return color_; }
  bool fading() const { return fade_.running(); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QSize pillSize(const QString& text) const;
  void paintPill(QPainter& p, const QString& text, QColor color, double opacity) const;
  QString text_;
  QColor color_;
  QString previousText_;
  QColor previousColor_;
  platform::ui::AnimatedValue fade_;
  QTimer frames_;
};

// The focused member's details: its badge (one-photo mode), the line of
// date, dimensions and size, up to three reasons and the unavailable
// evidence. One block per member; a new member gets a new block.
class DetailsBlock : public QWidget {
 public:
  explicit DetailsBlock(const QString& id, QWidget* parent = nullptr);
  QString id() const { return id_; }
  // `badge` is shown only when `withBadge`.
  void set(bool withBadge, const std::optional<BadgeLook>& badge, const QString& line, const QStringList& reasons,
           const QString& unavailable);
  BadgePill* badge() const { return badge_; }

 private:
  QString id_;
  BadgePill* badge_;
  QWidget* line_;
  QWidget* reasons_;
  QWidget* unavailable_;
};

// One of the two large actions, 52 high.
class ActionButton : public QAbstractButton {
 public:
  explicit ActionButton(QColor color, QWidget* parent = nullptr);
  void set(const ActionLook& look, std::function<void()> action);
  bool active() const { return active_; }
  char32_t glyph() const { return glyph_; }
  bool swapping() const { return swap_.running(); }
  QSize sizeHint() const override { return {160, 52}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void paintContent(QPainter& p, const QString& label, char32_t glyph, double scale) const;
  QColor color_;
  bool active_ = false;
  char32_t glyph_ = 0;
  QString previousLabel_;
  char32_t previousGlyph_ = 0;
  platform::ui::AnimatedValue swap_;
  std::function<void()> action_;
  platform::ui::AnimatedValue background_;
  QTimer frames_;
};

}  // namespace compare
}  // namespace orvane
