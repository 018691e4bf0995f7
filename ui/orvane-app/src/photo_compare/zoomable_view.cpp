#include "orvane_app/photo_compare/parts.hpp"

#include <QCache>
#include <QGestureEvent>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPinchGesture>
#include <QScrollBar>
#include <QThreadPool>
#include <QWheelEvent>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "orvane_app/blocks.hpp"
#include "orvane_app/findings/review_items.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/photo_compare/photo_compare_view.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane::compare {

using platform::ui::AnimatedValue;
using platform::ui::easeOutCubic;
using platform::ui::Motion;

namespace {

constexpr char32_t kPlaceholderGlyph = 0xe3f4;  // image
constexpr char32_t kBrokenGlyph = 0xe3ad;       // broken_image
constexpr char32_t kHeartFilled = 0xe87d;
constexpr char32_t kHeartOutlined = 0xe87e;
constexpr char32_t kTrashOutlined = 0xe92e;
constexpr char32_t kTrashFilled = 0xe872;
constexpr char32_t kUndo = 0xe166;
constexpr int kFrameMs = 16;

QString glyphString(char32_t code) { return QString::fromUcs4(&code, 1); }

bool flag(const Map& member, std::string_view key) {
  const Value* v = member.find(key);
  return v && v->get_bool() && *v->get_bool();
}

std::optional<double> number(const Map& member, std::string_view key) {
  const Value* v = member.find(key);
  if (!v || !(v->is_int() || v->is_real())) return std::nullopt;
  return v->get_number();
}

QColor mix(QColor a, QColor b, double t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
}

// Starts frames while `value` runs; each frame calls `frame`.
void runFrames(QTimer& timer, QObject* owner, std::function<void()> frame) {
  if (!timer.property("wired").toBool()) {
    timer.setInterval(kFrameMs);
    timer.setProperty("wired", true);
    QObject::connect(&timer, &QTimer::timeout, owner, std::move(frame));
  }
  timer.start();
}

// Moves `value` to `target` over its duration (at once with animations off)
// and repaints `widget` on each frame until it settles.
void animate(AnimatedValue& value, double target, QTimer& timer, QWidget* widget) {
  const bool first = !value.hasTarget();
  if (first) {
    value.jumpTo(target);
    return;
  }
  value.setTarget(target, Motion::animationsDisabled());
  if (!value.running()) {
    widget->update();
    return;
  }
  runFrames(timer, widget, [widget, &value, &timer] {
    widget->update();
    if (!value.running()) timer.stop();
  });
}

}  // namespace

// ---- decisions ---------------------------------------------------------------------

std::optional<BadgeLook> badgeFor(const Decision& d, const QString& keepLabel) {
  if (d.selected) return BadgeLook{QStringLiteral("Removing"), kRed};
  if (d.kept && d.locked) return BadgeLook{QStringLiteral("Protected"), kGreen};
  if (d.kept) return BadgeLook{QStringLiteral("Keeping"), kGreen};
  if (d.suggested) return BadgeLook{keepLabel, kBlue};
  return std::nullopt;
}

ActionLook keepActionFor(const Decision& d) {
  const QString label = d.locked ? QStringLiteral("Protected")
                        : d.kept ? QStringLiteral("Always keeping")
                                 : QStringLiteral("Always keep");
  return {label, d.kept, !d.locked, d.kept ? kHeartFilled : kHeartOutlined};
}

ActionLook removeActionFor(const Decision& d) {
  if (d.selected) return {QStringLiteral("Undo remove"), true, !d.kept, kUndo};
  return {QStringLiteral("Remove"), false, !d.kept, kTrashOutlined};
}

QString detailsLine(const Map& member, const QString& size) {
  QStringList parts;
  if (auto date = mediaDate(member, true)) parts << *date;
  const auto width = number(member, "pixelWidth");
  const auto height = number(member, "pixelHeight");
  if (width && height && *width > 0) {
    parts << QString::number(std::llround(*width)) + QStringLiteral(" × ") + QString::number(std::llround(*height));
  }
  if (!size.isEmpty()) parts << size;
  return parts.join(QStringLiteral("  ·  "));
}

QStringList detailReasons(const Map& member) {
  const Value* list = member.find("reasons");
  if (!list || list->is_null()) list = member.find("hints");
  QStringList out;
  if (!list || !list->get_list()) return out;
  for (const Value& entry : *list->get_list()) {
    const QString text = textForm(&entry);
    if (text.startsWith(QStringLiteral("Favourite"))) continue;
    out << text;
    if (out.size() == 3) break;
  }
  return out;
}

double aspectRatio(const Map& member) {
  const auto width = number(member, "pixelWidth");
  const auto height = number(member, "pixelHeight");
  if (width && height && *width > 0 && *height > 0) return *width / *height;
  return 1;
}

bool panesInRow(double r, double width, double height) {
  const double side = std::min(width / 2 / r, height);
  const double stacked = std::min(width / r, height / 2);
  return side >= stacked;
}

double maxScale(const QTransform& t) {
  return std::max(std::hypot(t.m11(), t.m12()), std::hypot(t.m21(), t.m22()));
}

QTransform zoomAbout(QPointF d) { return QTransform(2.5, 0, 0, 2.5, -1.5 * d.x(), -1.5 * d.y()); }

// ---- decoding ----------------------------------------------------------------------

namespace {

std::atomic<int> decodesPending{0};

QCache<QString, QImage>& imageCache() {
  static QCache<QString, QImage> cache(96 * 1024);  // KiB
  return cache;
}

QString cacheKey(const QString& path, int width) { return QString::number(width) + u'|' + path; }

}  // namespace

QImage ImageDecoder::decode(const QString& path, int width) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize stored = reader.size();
  if (width > 0 && stored.isValid() && !stored.isEmpty()) {
    // The width asked for is the width shown, after the EXIF turn.
    const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
    const int shownWidth = turned ? stored.height() : stored.width();
    if (shownWidth > width) {
      const double scale = double(width) / shownWidth;
      reader.setScaledSize(QSize(std::max(1, static_cast<int>(std::lround(stored.width() * scale))),
                                 std::max(1, static_cast<int>(std::lround(stored.height() * scale)))));
    }
  }
  return reader.read();
}

void ImageDecoder::request(const QString& path, int width, QObject* receiver, Done done) {
  const QString key = cacheKey(path, width);
  QPointer<QObject> target(receiver);
  ++decodesPending;
  if (const QImage* cached = imageCache().object(key)) {
    // Answered from the loop as a decode would be, so callers see one order.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [image = *cached, target, done = std::move(done)] {
          --decodesPending;
          if (target) done(image);
        },
        Qt::QueuedConnection);
    return;
  }
  QThreadPool::globalInstance()->start([path, width, key, target, done = std::move(done)]() mutable {
    QImage image = decode(path, width);
    // The answer goes through the main thread's loop; a receiver that is
    // gone by then drops it.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [image = std::move(image), key, target, done = std::move(done)] {
          --decodesPending;
          if (!image.isNull()) {
            imageCache().insert(key, new QImage(image), std::max<qsizetype>(1, image.sizeInBytes() / 1024));
          }
          if (target) done(image);
        },
        Qt::QueuedConnection);
  });
}

int ImageDecoder::pending() { return decodesPending.load(); }
void ImageDecoder::clearCache() { imageCache().clear(); }

// ---- thumbnail ---------------------------------------------------------------------

ThumbnailImage::ThumbnailImage(Fit fit, int decodeWidth, QWidget* parent)
    : QWidget(parent), fit_(fit), width_(decodeWidth) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ThumbnailImage::setPath(const QString& path) {
  if (path == path_ && status_ != Status::placeholder) return;
  path_ = path;
  const int generation = ++generation_;
  if (path.isEmpty()) {
    status_ = Status::placeholder;
    image_ = QImage();
    update();
    return;
  }
  status_ = Status::loading;
  ImageDecoder::request(path, width_, this, [this, generation](const QImage& image) {
    if (generation != generation_) return;
    image_ = image;
    status_ = image.isNull() ? Status::broken : Status::ready;
    update();
  });
}

void ThumbnailImage::paintInto(QPainter& p, const QRectF& area) const {
  if (!image_.isNull()) {
    const QSizeF size = image_.size();
    const double scale = fit_ == Fit::contain ? std::min(area.width() / size.width(), area.height() / size.height())
                                              : std::max(area.width() / size.width(), area.height() / size.height());
    QRectF target(QPointF(), size * scale);
    target.moveCenter(area.center());
    p.save();
    p.setClipRect(area, Qt::IntersectClip);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(target, image_);
    p.restore();
    return;
  }
  if (status_ == Status::loading) return;
  p.save();
  p.setFont(glyphFont(40));
  p.setPen(QColor::fromRgba(0x61FFFFFF));
  p.drawText(area, Qt::AlignCenter, glyphString(status_ == Status::broken ? kBrokenGlyph : kPlaceholderGlyph));
  p.restore();
}

void ThumbnailImage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintInto(p, rect());
}

// ---- detail image ------------------------------------------------------------------

DetailedImage::DetailedImage(const QString& thumbnail, Loader loader, QWidget* parent)
    : QWidget(parent),
      thumb_(new ThumbnailImage(ThumbnailImage::Fit::contain, 0, this)),
      fade_(220, easeOutCubic(), Motion::clock()) {
  thumb_->setPath(thumbnail);
  if (!loader) return;
  loading_ = true;
  pill_ = new LoadingPill(this);
  pill_->setShown(true);
  platform::ui::detach(awaitAnswer(QPointer<DetailedImage>(this), loader()));
}

platform::ui::Task<> DetailedImage::awaitAnswer(QPointer<DetailedImage> self,
                                                platform::ui::Task<std::optional<QString>> answer) {
  std::optional<QString> path;
  try {
    path = co_await std::move(answer);
  } catch (...) {
    path.reset();  // a failed load leaves the thumbnail, like no answer
  }
  if (self) self->answered(path);
}

void DetailedImage::answered(const std::optional<QString>& path) {
  loading_ = false;
  if (pill_) pill_->setShown(false);
  if (path && !path->isEmpty()) {
    detailPath_ = *path;
    ImageDecoder::request(*path, 0, this, [this](const QImage& image) {
      if (image.isNull()) return;  // the thumbnail stays
      detail_ = image;
      fade_.jumpTo(0);
      fade_.setTarget(1, Motion::animationsDisabled());
      runFrames(frames_, this, [this] {
        update();
        if (!fade_.running()) frames_.stop();
      });
      update();
    });
  }
  update();
}

void DetailedImage::paintEvent(QPaintEvent*) {
  if (detail_.isNull()) return;
  QPainter p(this);
  p.setOpacity(fade_.value());
  const QSizeF size = detail_.size();
  const double scale = std::min(width() / size.width(), height() / size.height());
  QRectF target(QPointF(), size * scale);
  target.moveCenter(QRectF(rect()).center());
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, detail_);
}

void DetailedImage::resizeEvent(QResizeEvent*) {
  thumb_->setGeometry(rect());
  thumb_->lower();
  if (pill_) pill_->move(width() - pill_->width() - 12, height() - pill_->height() - 12);
}

LoadingPill::LoadingPill(QWidget* parent)
    : QWidget(parent), fade_(200, easeOutCubic(), Motion::clock()) {
  setObjectName(QStringLiteral("loading-detail"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  QFont small = font();
  small.setPixelSize(11);
  setFont(small);
  text_ = orvane::tr(QStringLiteral("Loading detail"));
  resize(QFontMetrics(small).horizontalAdvance(text_) + 44, 24);
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, [this] {
    update();
    if (!fade_.running() && (!shown_ || Motion::animationsDisabled())) frames_.stop();
  });
}

void LoadingPill::setShown(bool shown) {
  shown_ = shown;
  if (!fade_.hasTarget()) fade_.jumpTo(0);
  fade_.setTarget(shown ? 1 : 0, Motion::animationsDisabled());
  frames_.start();
  update();
}

void LoadingPill::paintEvent(QPaintEvent*) {
  const double opacity = fade_.value();
  if (opacity <= 0) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor::fromRgba(0xA6000000));
  p.drawRoundedRect(QRectF(rect()), 12, 12);
  // A spinning arc, still while animations are off.
  const double turn = Motion::animationsDisabled() ? 0 : double(Motion::clock()() % 1000) / 1000.0;
  p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(QRectF(10, 6, 12, 12), static_cast<int>(-turn * 360 * 16), 270 * 16);
  p.drawText(QRect(30, 0, width() - 36, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

// ---- zoom --------------------------------------------------------------------------

void SharedZoom::set(const QTransform& t) {
  if (t == value_) return;
  value_ = t;
  std::erase_if(listeners_, [](const auto& l) { return l.first.isNull(); });
  const auto listeners = listeners_;
  for (const auto& [context, callback] : listeners) {
    if (context) callback();
  }
}

void SharedZoom::onChange(QObject* context, std::function<void()> callback) {
  listeners_.emplace_back(context, std::move(callback));
}

ZoomableView::ZoomableView(QWidget* content, SharedZoom* zoom, bool panAlways, QWidget* parent)
    : QGraphicsView(parent), content_(content), zoom_(zoom ? zoom : new SharedZoom(this)), panAlways_(panAlways),
      panning_(panAlways) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setTransformationAnchor(QGraphicsView::NoAnchor);
  setResizeAnchor(QGraphicsView::NoAnchor);
  setBackgroundBrush(Qt::NoBrush);
  setStyleSheet(QStringLiteral("background: transparent;"));
  setRenderHint(QPainter::SmoothPixmapTransform);
  auto* scene = new QGraphicsScene(this);
  setScene(scene);
  content_->setAttribute(Qt::WA_TranslucentBackground);
  proxy_ = scene->addWidget(content_);
  proxy_->setAcceptedMouseButtons(Qt::NoButton);
  viewport()->grabGesture(Qt::PinchGesture);
  zoom_->onChange(this, [this] { apply(); });
}

QTransform ZoomableView::contentTransform() const { return proxy_->transform(); }

void ZoomableView::apply() {
  proxy_->setTransform(zoom_->value());
  viewport()->update();
}

QTransform ZoomableView::bounded(const QTransform& t) const {
  const double s = std::clamp(t.m11(), 1.0, 6.0);
  const double w = viewport()->width();
  const double h = viewport()->height();
  const double dx = std::clamp(t.dx(), w * (1 - s), 0.0);
  const double dy = std::clamp(t.dy(), h * (1 - s), 0.0);
  return QTransform(s, 0, 0, s, dx, dy);
}

void ZoomableView::scaleBy(double factor, QPointF focal) {
  const QTransform t = zoom_->value();
  const double s = t.m11();
  const double next = std::clamp(s * factor, 1.0, 6.0);
  // The content point under the focal point stays there.
  const QPointF content = (focal - QPointF(t.dx(), t.dy())) / s;
  const QPointF shift = focal - content * next;
  zoom_->set(bounded(QTransform(next, 0, 0, next, shift.x(), shift.y())));
}

void ZoomableView::panBy(QPointF delta) {
  const QTransform t = zoom_->value();
  zoom_->set(bounded(QTransform(t.m11(), 0, 0, t.m22(), t.dx() + delta.x(), t.dy() + delta.y())));
}

void ZoomableView::resizeEvent(QResizeEvent* event) {
  QGraphicsView::resizeEvent(event);
  const QRectF area(QPointF(), viewport()->size());
  scene()->setSceneRect(area);
  setSceneRect(area);
  proxy_->resize(area.size());
  apply();
}

void ZoomableView::wheelEvent(QWheelEvent* event) {
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return QGraphicsView::wheelEvent(event);
  scaleBy(std::pow(1.2, steps), event->position());
  event->accept();
}

void ZoomableView::mousePressEvent(QMouseEvent* event) {
  if (onPress) onPress();
  if (event->button() == Qt::LeftButton) {
    dragFrom_ = event->position();
    swipeFrom_ = event->globalPosition();
  }
  event->accept();
}

void ZoomableView::mouseMoveEvent(QMouseEvent* event) {
  if (!dragFrom_) return event->ignore();
  if (panning_ || panAlways_) {
    panBy(event->position() - *dragFrom_);
  } else if (onSwipe && swipeFrom_) {
    // Screen positions: the page moves under the pointer while it swipes.
    onSwipe(event->globalPosition().x() - swipeFrom_->x());
    swiping_ = true;
  }
  dragFrom_ = event->position();
  swipeFrom_ = event->globalPosition();
  event->accept();
}

void ZoomableView::mouseReleaseEvent(QMouseEvent* event) {
  dragFrom_.reset();
  swipeFrom_.reset();
  if (std::exchange(swiping_, false) && onSwipeEnd) onSwipeEnd();
  event->accept();
}

bool ZoomableView::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      scaleBy(1.0 + gesture->value(), gesture->position());
      return true;
    }
  }
  if (event->type() == QEvent::Gesture) {
    auto* gestures = static_cast<QGestureEvent*>(event);
    if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
      if (pinch->changeFlags() & QPinchGesture::ScaleFactorChanged) {
        scaleBy(pinch->scaleFactor(), viewport()->mapFromGlobal(pinch->centerPoint().toPoint()));
      }
      gestures->accept(pinch);
      return true;
    }
  }
  return QGraphicsView::viewportEvent(event);
}

ZoomablePhoto::ZoomablePhoto(QWidget* image, std::function<void(bool)> onZoomChanged, QWidget* parent)
    : ZoomableView(image, nullptr, false, parent),
      onZoomChanged_(std::move(onZoomChanged)),
      animation_(220, easeOutCubic(), Motion::clock()) {
  animation_.jumpTo(1);
  zoom()->onChange(this, [this] { changed(); });
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, [this] { tick(); });
}

void ZoomablePhoto::mouseDoubleClickEvent(QMouseEvent* event) {
  doubleClick_ = event->position();
  from_ = zoom()->value();
  to_ = zoomed_ ? QTransform() : zoomAbout(doubleClick_);
  // Each double-click starts the run from its beginning.
  animation_ = AnimatedValue(220, easeOutCubic(), Motion::clock());
  animation_.jumpTo(0);
  animation_.setTarget(1, Motion::animationsDisabled());
  tick();
  if (animation_.running()) frames_.start();
  event->accept();
}

void ZoomablePhoto::tick() {
  const double t = animation_.value();
  if (from_ != to_ || t >= 1) {
    auto lerp = [t](double a, double b) { return a + (b - a) * t; };
    zoom()->set(QTransform(lerp(from_.m11(), to_.m11()), 0, 0, lerp(from_.m22(), to_.m22()), lerp(from_.dx(), to_.dx()),
                        lerp(from_.dy(), to_.dy())));
  }
  if (!animation_.running()) frames_.stop();
}

void ZoomablePhoto::changed() {
  const bool now = maxScale(zoom()->value()) > 1.01;
  if (now == zoomed_) return;
  zoomed_ = now;
  setPanning(now);
  if (onZoomChanged_) onZoomChanged_(now);
}

// ---- hero --------------------------------------------------------------------------

QWidget* HeroFlight::find(QWidget* window, const QString& tag, const QWidget* except) {
  if (!window || tag.isEmpty()) return nullptr;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    if (widget->property("heroTag").toString() != tag || !widget->isVisible()) continue;
    if (except && (widget == except || except->isAncestorOf(widget))) continue;
    return widget;
  }
  return nullptr;
}

HeroFlight* HeroFlight::fly(QWidget* window, const QPixmap& picture, QRect from, QRect to) {
  if (Motion::animationsDisabled() || picture.isNull() || from.isEmpty() || to.isEmpty()) return nullptr;
  return new HeroFlight(window, picture, from, to);
}

HeroFlight::HeroFlight(QWidget* window, const QPixmap& picture, QRect from, QRect to)
    : QWidget(window), picture_(picture), from_(from), to_(to),
      progress_(300, QEasingCurve(QEasingCurve::InOutCubic), Motion::clock()) {
  setObjectName(QStringLiteral("hero-flight"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setGeometry(window->rect());
  progress_.jumpTo(0);
  progress_.setTarget(1);
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, [this] {
    update();
    if (!progress_.running()) {
      frames_.stop();
      deleteLater();
    }
  });
  frames_.start();
  show();
  raise();
}

QRectF HeroFlight::shownRect() const {
  const double t = progress_.value();
  auto lerp = [t](double a, double b) { return a + (b - a) * t; };
  return QRectF(QPointF(lerp(from_.left(), to_.left()), lerp(from_.top(), to_.top())),
                QSizeF(lerp(from_.width(), to_.width()), lerp(from_.height(), to_.height())));
}

void HeroFlight::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF area = shownRect();
  const QSizeF size = QSizeF(picture_.size()).scaled(area.size(), Qt::KeepAspectRatio);
  QRectF target(QPointF(), size);
  target.moveCenter(area.center());
  p.drawPixmap(target, picture_, QRectF(picture_.rect()));
}

// ---- lazy row ----------------------------------------------------------------------

LazyRow::LazyRow(int count, int itemWidth, int spacing, int padding, Make make, QWidget* parent)
    : QScrollArea(parent), count_(count), itemWidth_(itemWidth), spacing_(spacing), padding_(padding),
      make_(std::move(make)), row_(new QWidget) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(false);
  // The strip and pager lie on the view's dark backdrop.
  setStyleSheet(QStringLiteral("background: transparent;"));
  viewport()->setAutoFillBackground(false);
  row_->setAutoFillBackground(false);
  setWidget(row_);
}

int LazyRow::itemWidth() const { return itemWidth_ > 0 ? itemWidth_ : std::max(1, viewport()->width()); }
int LazyRow::itemLeft(int index) const { return padding_ + index * (itemWidth() + spacing_); }

QWidget* LazyRow::item(int index) const {
  auto it = items_.find(index);
  return it == items_.end() ? nullptr : it->second.data();
}

std::vector<int> LazyRow::built() const {
  std::vector<int> out;
  for (const auto& [index, widget] : items_) {
    if (widget) out.push_back(index);
  }
  return out;
}

void LazyRow::layoutItems() {
  const int w = itemWidth();
  const int h = viewport()->height();
  const int total = count_ > 0 ? 2 * padding_ + count_ * w + (count_ - 1) * spacing_ : 0;
  row_->resize(std::max(total, viewport()->width()), h);
  const int left = horizontalScrollBar()->value();
  const int right = left + viewport()->width();
  for (int i = 0; i < count_; ++i) {
    const int x = itemLeft(i);
    const bool inView = x < right && x + w > left;
    auto it = items_.find(i);
    if (inView) {
      QWidget* widget = it == items_.end() ? nullptr : it->second.data();
      if (!widget) {
        widget = make_(i, row_);
        items_[i] = widget;
        widget->show();
      }
      widget->setGeometry(x, 0, w, h);
    } else if (it != items_.end()) {
      if (it->second) {
        it->second->hide();
        it->second->deleteLater();
      }
      items_.erase(it);
    }
  }
}

void LazyRow::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layoutItems();
}

void LazyRow::scrollContentsBy(int dx, int dy) {
  QScrollArea::scrollContentsBy(dx, dy);
  layoutItems();
}

// ---- pager -------------------------------------------------------------------------

namespace {

QWidget* makePage(PhotoCompareView* view, ComparePager* pager, int start, int index, QWidget* parent) {
  const Map& member = view->member(index);
  DetailedImage::Loader loader;
  if (view->args().loadPreview) {
    loader = [load = view->args().loadPreview, id = mediaId(member)] { return load(id); };
  }
  auto* image = new DetailedImage(mediaThumb(member), std::move(loader));
  QPointer<PhotoCompareView> owner(view);
  auto* page = new ZoomablePhoto(image, [owner](bool zoomed) {
    if (owner) owner->onPageZoom(zoomed);
  }, parent);
  page->setObjectName(QStringLiteral("compare-page-%1").arg(index));
  page->onSwipe = [pager](double dx) { pager->swipeBy(dx); };
  page->onSwipeEnd = [pager] { pager->swipeEnd(); };
  if (index == start) page->setProperty("heroTag", view->args().heroPrefix + mediaId(member));
  return page;
}

}  // namespace

ComparePager::ComparePager(PhotoCompareView* view, int startPage, QWidget* parent)
    : LazyRow(view->count(), 0, 0, 0,
              [this, view, startPage](int index, QWidget* row) { return makePage(view, this, startPage, index, row); },
              parent),
      view_(view), start_(startPage), scroll_(280, easeOutCubic(), Motion::clock()) {
  setObjectName(QStringLiteral("compare-pager"));
  lastPage_ = startPage;
  frames_.setInterval(kFrameMs);
  connect(&frames_, &QTimer::timeout, this, [this] {
    horizontalScrollBar()->setValue(static_cast<int>(std::lround(scroll_.value())));
    if (!scroll_.running()) frames_.stop();
  });
  connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int) {
    if (resizing_) return;
    const int now = page();
    if (now != lastPage_) {
      lastPage_ = now;
      view_->onPageChanged(now);
    }
  });
  setSwipeEnabled(true);
}

int ComparePager::page() const {
  const int w = itemWidth();
  return std::clamp(static_cast<int>(std::lround(double(horizontalScrollBar()->value()) / w)), 0,
                    std::max(0, count() - 1));
}

ZoomablePhoto* ComparePager::photo(int index) const { return static_cast<ZoomablePhoto*>(item(index)); }

void ComparePager::setSwipeEnabled(bool on) {
  swipe_ = on;
  if (!on && swipeStart_) swipeEnd();
}

void ComparePager::swipeBy(double dx) {
  if (!swipe_ || count() < 2) return;
  frames_.stop();
  if (!swipeStart_) swipeStart_ = horizontalScrollBar()->value();
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() - static_cast<int>(std::lround(dx)));
}

void ComparePager::swipeEnd() {
  if (!swipeStart_) return;
  const int start = *std::exchange(swipeStart_, std::nullopt);
  const int w = itemWidth();
  const int moved = horizontalScrollBar()->value() - start;
  const int from = static_cast<int>(std::lround(double(start) / w));
  // A fifth of a page is enough to turn it; a swipe turns one page at most.
  int target = from;
  if (moved > w / 5) target = from + 1;
  if (moved < -w / 5) target = from - 1;
  animateTo(std::clamp(target, 0, count() - 1));
}

void ComparePager::animateTo(int index) {
  const double target = double(index) * itemWidth();
  scroll_.jumpTo(horizontalScrollBar()->value());
  scroll_.setTarget(target, Motion::animationsDisabled() || !isVisible());
  if (!scroll_.running()) {
    horizontalScrollBar()->setValue(static_cast<int>(std::lround(target)));
    return;
  }
  frames_.start();
}

void ComparePager::resizeEvent(QResizeEvent* event) {
  const int page = lastPage_;
  resizing_ = true;
  LazyRow::resizeEvent(event);
  horizontalScrollBar()->setRange(0, std::max(0, widget()->width() - viewport()->width()));
  horizontalScrollBar()->setValue(page * itemWidth());
  resizing_ = false;
  layoutItems();
}

// ---- panes -------------------------------------------------------------------------

ComparePane::ComparePane(bool isB, QWidget* parent)
    : QWidget(parent), b_(isB), disc_(new QLabel(isB ? QStringLiteral("B") : QStringLiteral("A"), this)),
      badge_(new BadgePill(this)), border_(180, easeOutCubic(), Motion::clock()) {
  setObjectName(isB ? QStringLiteral("compare-pane-b") : QStringLiteral("compare-pane-a"));
  disc_->setFixedSize(22, 22);
  disc_->setAlignment(Qt::AlignCenter);
}

void ComparePane::show(const Map& member, DetailedImage::Loader loader, SharedZoom* zoom,
                       std::function<void()> onPress) {
  const QString id = mediaId(member);
  if (viewer_ && id == id_) return;
  id_ = id;
  if (viewer_) {
    viewer_->hide();
    viewer_->deleteLater();
  }
  image_ = new DetailedImage(mediaThumb(member), std::move(loader));
  viewer_ = new ZoomableView(image_, zoom, true, this);
  viewer_->onPress = std::move(onPress);
  viewer_->show();
  resizeEvent(nullptr);
}

double ComparePane::borderWidth() const { return 1 + border_.value(); }

void ComparePane::setState(bool focused, std::optional<BadgeLook> badge) {
  focused_ = focused;
  animate(border_, focused ? 1 : 0, frames_, this);
  disc_->setStyleSheet(focused ? QStringLiteral("background:white;color:#0E1218;border-radius:11px;font-weight:700;")
                               : QStringLiteral("background:rgba(0,0,0,140);color:white;border-radius:11px;font-weight:700;"));
  badge_->setLook(badge);
  badge_->resize(badge_->sizeHint());
}

void ComparePane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = border_.value();
  const double w = 1 + t;
  p.setPen(QPen(mix(QColor::fromRgba(0x33FFFFFF), Qt::white, t), w));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(rect()).adjusted(4 + w / 2, 4 + w / 2, -4 - w / 2, -4 - w / 2), 14, 14);
}

void ComparePane::resizeEvent(QResizeEvent*) {
  const QRect inner = rect().adjusted(6, 6, -6, -6);
  if (viewer_) {
    viewer_->setGeometry(inner);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(), inner.size()), 12, 12);
    viewer_->setMask(QRegion(clip.toFillPolygon().toPolygon()));
  }
  disc_->move(inner.left() + 8, inner.top() + 8);
  disc_->raise();
  badge_->move(inner.left() + 36, inner.top() + 9);
  badge_->raise();
}

ComparePanes::ComparePanes(PhotoCompareView* view, QWidget* parent)
    : QWidget(parent), view_(view), a_(new ComparePane(false, this)), b_(new ComparePane(true, this)) {
  setObjectName(QStringLiteral("compare-panes"));
}

void ComparePanes::sync() {
  QPointer<PhotoCompareView> owner(view_);
  auto loaderFor = [this](const Map& member) {
    DetailedImage::Loader loader;
    if (view_->args().loadPreview) loader = [load = view_->args().loadPreview, id = mediaId(member)] { return load(id); };
    return loader;
  };
  SharedZoom* zoom = view_->sharedZoomModel();
  const Map& a = view_->member(view_->current());
  const Map& b = view_->member(view_->other());
  a_->show(a, loaderFor(a), zoom, [owner] {
    if (owner) owner->_focusPane(false);
  });
  b_->show(b, loaderFor(b), zoom, [owner] {
    if (owner) owner->_focusPane(true);
  });
  const auto decision = [this](const Map& member) {
    const QString id = mediaId(member);
    return Decision{view_->args().isSelected(id), view_->args().isKept(id), view_->args().isLocked(id),
                    flag(member, "suggestedKeep")};
  };
  a_->setState(!view_->focusOther(), badgeFor(decision(a), view_->args().keepLabel));
  b_->setState(view_->focusOther(), badgeFor(decision(b), view_->args().keepLabel));
  arrange();
}

void ComparePanes::arrange() {
  const double r = aspectRatio(view_->member(view_->current()));
  row_ = panesInRow(r, width(), height());
  if (row_) {
    const int half = width() / 2;
    a_->setGeometry(0, 0, half, height());
    b_->setGeometry(half, 0, width() - half, height());
  } else {
    const int half = height() / 2;
    a_->setGeometry(0, 0, width(), half);
    b_->setGeometry(0, half, width(), height() - half);
  }
}

void ComparePanes::resizeEvent(QResizeEvent*) { arrange(); }

// ---- filmstrip ---------------------------------------------------------------------

FilmThumb::FilmThumb(int index, int count, QWidget* parent)
    : QAbstractButton(parent),
      image_(new ThumbnailImage(ThumbnailImage::Fit::cover, 160, this)),
      opacity_(180, easeOutCubic(), Motion::clock()),
      outline_(180, easeOutCubic(), Motion::clock()) {
  setObjectName(QStringLiteral("film-thumb-%1").arg(index));
  setAccessibleName(translatedWith(QStringLiteral("Photo %1 of %2"), {QString::number(index + 1), QString::number(count)}));
  // Checked is how the focused thumbnail reads as selected to assistive tools.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  image_->hide();  // painted through paintInto, clipped to the rounded frame
}

void FilmThumb::setState(const QString& path, bool focused, bool marked, bool kept) {
  image_->setPath(path);
  focused_ = focused;
  marked_ = marked;
  kept_ = kept;
  setChecked(focused);
  animate(opacity_, marked ? 0.45 : 1.0, frames_, this);
  animate(outline_, focused ? 1.0 : 0.0, frames_, this);
  update();
}

void FilmThumb::resizeEvent(QResizeEvent*) { image_->setGeometry(rect()); }

void FilmThumb::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(2, 6, -2, -6);
  QPainterPath clip;
  clip.addRoundedRect(frame, 8, 8);
  p.save();
  p.setClipPath(clip);
  p.setOpacity(opacity_.value());
  p.fillRect(frame, QColor::fromRgba(0x14FFFFFF));
  // The image repaints this button when its picture arrives.
  image_->paintInto(p, frame);
  p.restore();
  if (outline_.value() > 0) {
    QColor white(Qt::white);
    white.setAlphaF(outline_.value());
    p.setPen(QPen(white, 2));
    p.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 8, 8);
  }
  if (marked_ || kept_) {
    const QRectF mark(frame.right() - 18, frame.bottom() - 18, 16, 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(marked_ ? kRed : kGreen));
    p.drawEllipse(mark);
    p.setFont(glyphFont(11));
    p.setPen(Qt::white);
    p.drawText(mark, Qt::AlignCenter, glyphString(marked_ ? kTrashFilled : kHeartFilled));
  }
}

Filmstrip::Filmstrip(PhotoCompareView* view, QWidget* parent)
    : LazyRow(view->count(), 56, 8, 16,
              [this](int index, QWidget* row) {
                auto* thumb = new FilmThumb(index, view_->count(), row);
                connect(thumb, &QAbstractButton::clicked, this, [this, index] { view_->_show(index); });
                syncThumb(index, thumb);
                return thumb;
              },
              parent),
      view_(view) {
  setObjectName(QStringLiteral("compare-filmstrip"));
  setFixedHeight(64);
}

FilmThumb* Filmstrip::thumb(int index) const { return static_cast<FilmThumb*>(item(index)); }

void Filmstrip::syncThumb(int index, FilmThumb* thumb) {
  const Map& member = view_->member(index);
  const QString id = mediaId(member);
  const bool marked = view_->args().isSelected(id);
  thumb->setState(mediaThumb(member), index == view_->focused(), marked, !marked && view_->args().isKept(id));
}

void Filmstrip::sync() {
  for (int index : built()) syncThumb(index, thumb(index));
}

// ---- action button -----------------------------------------------------------------

ActionButton::ActionButton(QColor color, QWidget* parent)
    : QAbstractButton(parent), color_(color), swap_(160, easeOutCubic(), Motion::clock()),
      background_(180, easeOutCubic(), Motion::clock()) {
  swap_.jumpTo(1);
  setFixedHeight(52);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (action_) action_();
  });
}

void ActionButton::set(const ActionLook& look, std::function<void()> action) {
  const QString label = orvane::tr(look.label);
  if (label != text() && !text().isEmpty() && !Motion::animationsDisabled()) {
    // The new label scales in as the old one scales out.
    previousLabel_ = text();
    previousGlyph_ = glyph_;
    swap_.jumpTo(0);
    swap_.setTarget(1);
    runFrames(frames_, this, [this] {
      update();
      if (!swap_.running() && !background_.running()) frames_.stop();
    });
  }
  setText(label);
  active_ = look.active;
  glyph_ = look.glyph;
  action_ = look.enabled ? std::move(action) : std::function<void()>();
  setEnabled(look.enabled && action_);
  animate(background_, look.active ? 1 : 0, frames_, this);
  update();
}

void ActionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor rest = QColor::fromRgba(0x14FFFFFF);
  QColor fill = mix(rest, color_, background_.value());
  if (isDown()) fill = fill.lighter(120);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), 14, 14);
  const double t = swap_.value();
  if (t < 1) paintContent(p, previousLabel_, previousGlyph_, 1 - t);
  paintContent(p, text(), glyph_, t);
}

void ActionButton::paintContent(QPainter& p, const QString& text, char32_t glyph, double scale) const {
  if (scale <= 0) return;
  const QColor faint = QColor::fromRgba(0x61FFFFFF);
  const QColor iconColor = !isEnabled() ? faint : active_ ? QColor(Qt::white) : color_;
  const QColor textColor = isEnabled() ? QColor(Qt::white) : faint;
  QFont font = this->font();
  font.setPixelSize(14);
  font.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(font);
  const int iconSize = 20;
  const int gap = 8;
  const int available = width() - 32 - iconSize - gap;
  const QString label = metrics.elidedText(text, Qt::ElideRight, std::max(0, available));
  const int total = iconSize + gap + metrics.horizontalAdvance(label);
  const int left = (width() - total) / 2;
  p.save();
  const QPointF centre = QRectF(rect()).center();
  p.translate(centre);
  p.scale(scale, scale);
  p.translate(-centre);
  p.setFont(glyphFont(iconSize));
  p.setPen(iconColor);
  p.drawText(QRect(left, 0, iconSize, height()), Qt::AlignCenter, glyphString(glyph));
  p.setFont(font);
  p.setPen(textColor);
  p.drawText(QRect(left + iconSize + gap, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, label);
  p.restore();
}

// ---- badge and details -------------------------------------------------------------

BadgePill::BadgePill(QWidget* parent) : QWidget(parent), fade_(200, easeOutCubic(), Motion::clock()) {
  setObjectName(QStringLiteral("badge"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  fade_.jumpTo(1);
}

void BadgePill::setLook(const std::optional<BadgeLook>& look) {
  const QString text = look ? orvane::tr(look->text) : QString();
  const QColor color = look ? QColor(look->color) : QColor();
  if (text == text_ && color == color_) return;
  previousText_ = text_;
  previousColor_ = color_;
  text_ = text;
  color_ = color;
  fade_.jumpTo(0);
  fade_.setTarget(1, Motion::animationsDisabled() || !isVisible());
  if (fade_.running()) {
    runFrames(frames_, this, [this] {
      update();
      if (!fade_.running()) frames_.stop();
    });
  }
  updateGeometry();
  update();
}

QSize BadgePill::pillSize(const QString& text) const {
  if (text.isEmpty()) return {0, 0};
  QFont font = this->font();
  font.setPixelSize(11);
  font.setBold(true);
  return {QFontMetrics(font).horizontalAdvance(text) + 18, 20};
}

QSize BadgePill::sizeHint() const { return pillSize(text_).expandedTo(fading() ? pillSize(previousText_) : QSize()); }

void BadgePill::paintPill(QPainter& p, const QString& text, QColor color, double opacity) const {
  if (text.isEmpty() || opacity <= 0) return;
  const QSize size = pillSize(text);
  p.save();
  p.setOpacity(opacity);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  const QRectF pill(QPointF(0, (height() - size.height()) / 2.0), size);
  p.drawRoundedRect(pill, size.height() / 2.0, size.height() / 2.0);
  QFont font = this->font();
  font.setPixelSize(11);
  font.setBold(true);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(pill, Qt::AlignCenter, text);
  p.restore();
}

void BadgePill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const double t = fade_.value();
  paintPill(p, previousText_, previousColor_, 1 - t);
  paintPill(p, text_, color_, t);
}

DetailsBlock::DetailsBlock(const QString& id, QWidget* parent)
    : QWidget(parent), id_(id), badge_(new BadgePill(this)) {
  setObjectName(QStringLiteral("details"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 0, 4, 0);
  column->setSpacing(4);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  first->addWidget(badge_);
  auto* line = new platform::ui::ElidedLabel(QString(), 1, this);
  line->setObjectName(QStringLiteral("details-line"));
  line->setColor(Qt::white);
  line_ = line;
  first->addWidget(line, 1);
  column->addLayout(first);
  reasons_ = new QWidget(this);
  auto* reasons = new QVBoxLayout(reasons_);
  reasons->setContentsMargins(0, 0, 0, 0);
  reasons->setSpacing(2);
  column->addWidget(reasons_);
  auto* unavailable = new platform::ui::Label(QString(), this);
  unavailable->setObjectName(QStringLiteral("details-unavailable"));
  QFont small = unavailable->font();
  small.setPixelSize(11);
  unavailable->setFont(small);
  unavailable->setColor(QColor::fromRgba(0x8CFFFFFF));
  unavailable_ = unavailable;
  column->addWidget(unavailable);
}

void DetailsBlock::set(bool withBadge, const std::optional<BadgeLook>& badge, const QString& line,
                       const QStringList& reasons, const QString& unavailable) {
  badge_->setVisible(withBadge);
  badge_->setLook(withBadge ? badge : std::nullopt);
  static_cast<platform::ui::Label*>(line_)->setText(line);
  const auto shown = reasons_->findChildren<platform::ui::Label*>(QString(), Qt::FindDirectChildrenOnly);
  QStringList now;
  for (auto* label : shown) now << label->text();
  if (now != reasons) {
    for (auto* label : shown) delete label;
    for (const QString& reason : reasons) {
      auto* label = new platform::ui::Label(reason, reasons_);
      label->setObjectName(QStringLiteral("details-reason"));
      label->setMaxLines(2);
      label->setColor(QColor::fromRgba(0xD9FFFFFF));
      reasons_->layout()->addWidget(label);
    }
  }
  reasons_->setVisible(!reasons.isEmpty());
  static_cast<platform::ui::Label*>(unavailable_)->setText(unavailable);
  unavailable_->setVisible(!unavailable.isEmpty());
}

}  // namespace orvane::compare
