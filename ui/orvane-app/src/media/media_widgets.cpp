/*
 * Widgets for pages that show pictures: a button that shows a spinner while work runs, a picture
 * decoded off the interface thread, and a short message floating over a window. A picture goes
 * from setSource, which only records the request, to the first paint, which starts the decoding,
 * and back through a queued call that stores the result and repaints. A generation number ties
 * each result to its request. The message is kept to one per window, found again by its object
 * name.
 */
#include "orvane_app/media/media_widgets.hpp"

#include <QApplication>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRunnable>
#include <QThreadPool>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"
#include "platform/ui/mnemonics.hpp"

namespace orvane {

namespace {
constexpr char32_t kSparkle = 0xe65f;
}

QIcon mediaGlyphIcon(char32_t glyph, QColor color, int size) { return glyphIcon(glyph, color, size); }

BusyButton::BusyButton(QWidget* parent) : QPushButton(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFont(themeFont(13, 600));
  setStyleSheet(QStringLiteral(
      "QPushButton { background: #007AFF; color: white; border: none; border-radius: 14px; padding: 12px 22px; }"
      "QPushButton:disabled { background: #A9C9F5; }"
      "QPushButton:focus { border: 2px solid #0A0F1F; }"));
  spinner_ = new platform::ui::Spinner(16, Qt::white, this);
  spinner_->hide();
  fade_ = std::make_unique<platform::ui::ContentFade>(this, 200);
  connect(this, &QPushButton::clicked, this, [this] {
    if (!busy_ && action_) action_();
  });
}

// The first call skips the fade, since there is no earlier look to fade from. The action is stored
// even while busy but cannot run then, and an empty action leaves the button disabled.
void BusyButton::set(bool busy, const QString& busyLabel, const QString& idleLabel, std::function<void()> action) {
  if (shown_ && busy != busy_) fade_->begin();
  shown_ = true;
  busy_ = busy;
  action_ = std::move(action);
  const QString label = orvane::tr(busy ? busyLabel : idleLabel);
  // The spinner stands where the sparkle would: the label keeps a gap for it.
  const QString shown = platform::ui::escapeMnemonics(busy ? QStringLiteral("      ") + label : label);
  if (text() != shown) setText(shown);
  // The icon is null exactly while busy, so this runs only when the two disagree, which includes a
  // first idle call.
  if (icon().isNull() != busy) {
    setIcon(busy ? QIcon() : glyphIcon(kSparkle, Qt::white, 16));
    setProperty(kGlyphProperty, busy ? QVariant() : QVariant(static_cast<uint>(kSparkle)));
  }
  setAccessibleName(label);
  setEnabled(!busy && action_ != nullptr);
  spinner_->setVisible(busy);
  // The label may have changed width without a resize, so the spinner is placed again; the null
  // event skips the base class.
  resizeEvent(nullptr);
}

void BusyButton::resizeEvent(QResizeEvent* event) {
  if (event) QPushButton::resizeEvent(event);
  const int textWidth = fontMetrics().horizontalAdvance(platform::ui::unescapeMnemonics(text()));
  // The spinner goes where the centred text begins, which while busy is the run of spaces: 200
  // wide with 100 of text gives 50.
  const int left = std::max(8, (width() - textWidth) / 2);
  spinner_->move(left, (height() - 16) / 2);
}

Thumbnail::Thumbnail(Placeholder placeholder, QWidget* parent) : QWidget(parent), placeholder_(std::move(placeholder)) {}

void Thumbnail::setSource(const QString& path, int decodeWidth) {
  // A repeated request for the same path and width is dropped, also after a failure, so a broken
  // file is not decoded on every refresh.
  if (path == path_ && decodeWidth == width_ && (started_ || loading_ || !image_.isNull() || failed_)) return;
  path_ = path;
  width_ = decodeWidth;
  failed_ = false;
  started_ = false;
  // Results still on their way for the old source carry a lower number and deliver drops them. The
  // old picture stays on screen until the new one arrives, except for an empty path, which clears
  // it at once.
  ++generation_;
  if (path.isEmpty()) {
    loading_ = false;
    image_ = {};
    shown_ = {};
    update();
    return;
  }
  loading_ = true;
  if (isVisible()) update();
}

void Thumbnail::load() {
  if (started_ || path_.isEmpty()) return;
  started_ = true;
  loading_ = true;
  const std::uint64_t generation = generation_;
  const QString path = path_;
  const int width = width_;
  QPointer<Thumbnail> self(this);
  QThreadPool::globalInstance()->start([self, generation, path, width] {
    QImage image = decode(path, width);
    // Delivered through the application object, which outlives every page;
    // the thumbnail may be gone by then.
    QMetaObject::invokeMethod(
        qApp, [self, generation, image = std::move(image)]() mutable {
          if (self) self->deliver(generation, std::move(image));
        },
        Qt::QueuedConnection);
  });
}

QImage Thumbnail::decode(const QString& path, int width) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  // Lets the reader decode at the small size: 4000 by 3000 at width 400 is read as 400 by 300. The
  // height stays at 1 or more for very flat pictures.
  if (width > 0 && size.isValid() && size.width() > width)
    reader.setScaledSize(QSize(width, std::max(1, static_cast<int>(std::lround(double(size.height()) * width / size.width())))));
  QImage image = reader.read();
  // Catches pictures whose size was not known beforehand or that became wider when the stored
  // orientation was applied.
  if (!image.isNull() && width > 0 && image.width() > width)
    image = image.scaledToWidth(width, Qt::SmoothTransformation);
  return image;
}

void Thumbnail::deliver(std::uint64_t generation, QImage image) {
  if (generation != generation_) return;  // a later source replaced it
  loading_ = false;
  if (image.isNull()) {
    failed_ = true;
    image_ = {};
    shown_ = {};
  } else {
    image_ = std::move(image);
  }
  update();
}

void Thumbnail::paintEvent(QPaintEvent*) {
  // Decoding waits for the first paint, so a thumbnail that never comes into view costs no
  // decoding.
  if (loading_ && !started_) load();
  QPainter p(this);
  const QRectF area = rect();
  if (image_.isNull() || path_.isEmpty()) {
    p.setRenderHint(QPainter::Antialiasing);
    if (radius_ > 0) {
      QPainterPath clip;
      clip.addRoundedRect(area, radius_, radius_);
      p.setClipPath(clip);
    }
    if (placeholder_) placeholder_(p, area);
    return;
  }
  // Scaling and the rounded clip are costly per frame: the picture is drawn
  // once per size and then copied, so scrolling only blits.
  const qreal ratio = devicePixelRatioF();
  const QSize pixels = (QSizeF(size()) * ratio).toSize();
  if (shown_.isNull() || shown_.size() != pixels || shownFrom_ != image_.cacheKey() || shownRadius_ != radius_) {
    shown_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    shown_.setDevicePixelRatio(ratio);
    shown_.fill(Qt::transparent);
    QPainter q(&shown_);
    q.setRenderHint(QPainter::Antialiasing);
    q.setRenderHint(QPainter::SmoothPixmapTransform);
    if (radius_ > 0) {
      QPainterPath clip;
      clip.addRoundedRect(area, radius_, radius_);
      q.setClipPath(clip);
    }
    // Cropped to fill: the picture's centre, scaled to cover the area.
    const double scale = std::max(area.width() / image_.width(), area.height() / image_.height());
    // The larger scale wins and the overflow is cut: a 400 by 300 picture in a 100 by 100 area has
    // scale 1/3, covers 300 by 300 and is read from x 50, y 0.
    const QSizeF covered(area.width() / scale, area.height() / scale);
    const QRectF source((image_.width() - covered.width()) / 2, (image_.height() - covered.height()) / 2, covered.width(),
                        covered.height());
    q.drawImage(area, image_, source);
    q.end();
    shownFrom_ = image_.cacheKey();
    shownRadius_ = radius_;
  }
  p.drawImage(QPointF(0, 0), shown_);
}

}  // namespace orvane

namespace orvane {

FloatingNotice::FloatingNotice(QWidget* window) : QWidget(window), timer_(new QTimer(this)) {
  setObjectName(QStringLiteral("floating-notice"));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_->setSingleShot(true);
  timer_->setInterval(4000);
  connect(timer_, &QTimer::timeout, this, &QWidget::hide);
  window->installEventFilter(this);
  QWidget::hide();
}

FloatingNotice* FloatingNotice::of(QWidget* window) {
  if (!window) return nullptr;
  return window->findChild<FloatingNotice*>(QStringLiteral("floating-notice"), Qt::FindDirectChildrenOnly);
}

// A second message reuses the notice, and starting the timer again gives the new text its full
// four seconds. Raising it lifts it above siblings added since.
FloatingNotice* FloatingNotice::show(QWidget* window, const QString& text) {
  if (!window) return nullptr;
  FloatingNotice* notice = of(window);
  if (!notice) notice = new FloatingNotice(window);
  notice->text_ = text;
  notice->setAccessibleName(text);
  notice->place();
  notice->QWidget::show();
  notice->raise();
  notice->update();
  notice->timer_->start();
  return notice;
}

void FloatingNotice::hide(QWidget* window) {
  if (FloatingNotice* notice = of(window)) notice->QWidget::hide();
}

bool FloatingNotice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parent() && event->type() == QEvent::Resize) place();
  return false;
}

void FloatingNotice::place() {
  auto* window = parentWidget();
  const QFont font = themeFont(13, 500);
  const QFontMetrics metrics(font);
  const int maxWidth = std::min(560, window->width() - 40);
  // The 32 and the 24 below are the padding paintEvent insets by, 16 at the sides and 12 above and
  // below; change them together. In a window 400 wide the text wraps at 328.
  const QRect textRect = metrics.boundingRect(QRect(0, 0, maxWidth - 32, 1000), Qt::TextWordWrap, text_);
  const int w = textRect.width() + 32;
  const int h = textRect.height() + 24;
  setGeometry((window->width() - w) / 2, window->height() - h - 28, w, h);
}

void FloatingNotice::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xF01F2633));
  p.drawRoundedRect(QRectF(rect()), 12, 12);
  p.setPen(Qt::white);
  p.setFont(themeFont(13, 500));
  p.drawText(rect().adjusted(16, 12, -16, -12), Qt::TextWordWrap | Qt::AlignCenter, text_);
}

}  // namespace orvane
