#include "orvane_app/photo_compare/parts.hpp"

#include <QCache>
#include <QCoreApplication>
#include <QImageReader>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace orvane::compare {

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

}  // namespace orvane::compare
