#pragma once
// Pieces the photos and videos pages share: the filled action button with a
// busy state, and a thumbnail that decodes its file off the UI thread at a
// given width, keeps the previous picture until the new one is ready and
// draws it cropped to fill.

#include <QIcon>
#include <QImage>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ui/fade.hpp"

class QPainter;

namespace platform::ui {
class Spinner;
}

namespace orvane {

// A glyph of the icon font drawn as a button icon.
QIcon mediaGlyphIcon(char32_t glyph, QColor color, int size = 18);

// A filled button with a sparkle before its label; while busy a small
// spinner takes the sparkle's place, the busy label shows and the button is
// disabled whatever its action.
class BusyButton : public QPushButton {
 public:
  explicit BusyButton(QWidget* parent = nullptr);
  // Labels are English sources. Without an action the button is disabled.
  void set(bool busy, const QString& busyLabel, const QString& idleLabel, std::function<void()> action);
  bool busy() const { return busy_; }
  // A change between idle and busy cross-fades the sparkle and the spinner
  // (with the label) over 200 ms.
  const platform::ui::ContentFade& busyFade() const { return *fade_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  std::unique_ptr<platform::ui::ContentFade> fade_;
  bool shown_ = false;
  bool busy_ = false;
  std::function<void()> action_;
  platform::ui::Spinner* spinner_;
};

// A square-cropped picture of a file. Decoding starts when the thumbnail is
// first painted, so rows that never come into view decode nothing.
class Thumbnail : public QWidget {
 public:
  using Placeholder = std::function<void(QPainter&, const QRectF&)>;
  explicit Thumbnail(Placeholder placeholder, QWidget* parent = nullptr);

  // The file to show, decoded `decodeWidth` pixels wide at most; the same
  // file and width change nothing. An empty path shows the placeholder.
  void setSource(const QString& path, int decodeWidth);
  void setRadius(double radius) { radius_ = radius; }
  QString path() const { return path_; }
  // A decode was asked for and has not answered yet.
  bool loading() const { return loading_; }
  // A decoded picture is on screen (perhaps the previous file's).
  bool hasPicture() const { return !image_.isNull(); }
  QSize pictureSize() const { return image_.size(); }
  // Starts the decode now, as a first paint would.
  void load();

  // The decode itself: the file at `path`, scaled down to `width` pixels
  // wide when it is wider; a null image when it cannot be read.
  static QImage decode(const QString& path, int width);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void deliver(std::uint64_t generation, QImage image);
  Placeholder placeholder_;
  QString path_;
  int width_ = 0;
  double radius_ = 0;
  QImage image_;
  // The picture as last painted, and what it was painted from.
  QImage shown_;
  qint64 shownFrom_ = 0;
  double shownRadius_ = 0;
  bool failed_ = false;
  bool loading_ = false;
  bool started_ = false;
  std::uint64_t generation_ = 0;
};

// A dark message floating near the bottom of a window, gone after a few
// seconds; one per window.
class FloatingNotice : public QWidget {
 public:
  // The window's notice, made on first use. Shows `text` as it is.
  static FloatingNotice* show(QWidget* window, const QString& text);
  // Hides the window's notice when one is on screen.
  static void hide(QWidget* window);
  static FloatingNotice* of(QWidget* window);
  QString text() const { return text_; }

 protected:
  explicit FloatingNotice(QWidget* window);
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();
  QString text_;
  QTimer* timer_;
};

}  // namespace orvane
