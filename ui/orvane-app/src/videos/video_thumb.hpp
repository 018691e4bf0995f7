/*
 * Extends the shared thumbnail with a placeholder for videos and a badge painted over the picture.
 * setMember() supplies the image source and duration together, and paintEvent() lets the base
 * class draw before adding the badge.
 */
#pragma once
// A square video thumbnail with its duration badge.

#include <QPainter>

#include <cmath>

#include "orvane_app/blocks.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/media/media_widgets.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_app/theme.hpp"

namespace orvane {

constexpr Glyph kMovie = static_cast<Glyph>(0xe02c);

// Handed to Thumbnail as its placeholder painter.
inline void paintVideoPlaceholder(QPainter& p, const QRectF& area) {
  p.fillRect(area, QColor(0xFFEEF1F5));
  p.setFont(glyphFont(20));
  p.setPen(QColor(theme::kBrandBlue));
  p.drawText(area, Qt::AlignCenter, glyphText(kMovie));
}

class VideoThumb : public Thumbnail {
 public:
  explicit VideoThumb(int size, QWidget* parent = nullptr) : Thumbnail(paintVideoPlaceholder, parent), size_(size) {
    setFixedSize(size, size);
    setRadius(12);
  }
  void setMember(const std::optional<Map>& member) {
    // Asks for three times the widget's side, so a 56-pixel thumbnail requests 168. No member
    // means an empty source.
    setSource(member ? mediaThumb(*member) : QString(), static_cast<int>(std::lround(size_ * 3.0)));
    // An empty duration, from a missing member or an unreadable value, makes paintEvent() leave
    // out the badge.
    duration_ = member ? mediaDuration(member->find("duration")).value_or(QString()) : QString();
    update();
  }
  QString duration() const { return duration_; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    Thumbnail::paintEvent(event);
    if (duration_.isEmpty()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFont font = themeFont(9, 600);
    const int w = QFontMetrics(font).horizontalAdvance(duration_) + 8;
    // Anchored 3 pixels from the right and bottom edges: at size 56 with text 20 wide, w is 28, x
    // is 25 and y is 39, so the badge ends at 53 both ways.
    const QRectF badge(width() - w - 3, height() - 17, w, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xB3000000));
    p.drawRoundedRect(badge, 4, 4);
    p.setPen(Qt::white);
    p.setFont(font);
    p.drawText(badge, Qt::AlignCenter, duration_);
  }

 private:
  int size_;
  QString duration_;
};

}  // namespace orvane
