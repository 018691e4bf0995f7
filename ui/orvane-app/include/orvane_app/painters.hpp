#pragma once
// Painters of the brand mark and the storage ring.

#include <QPainterPath>
#include <QSizeF>

class QPainter;

namespace orvane {

class BrandMarkPainter {
 public:
  // The outline in design units of a 48 x 52 box; a new path on every call.
  static QPainterPath shape();
  // Centred and fitted to the shorter side of the box.
  void paint(QPainter& painter, QSizeF size) const;
  // The mark never changes, so a new painter never asks for a repaint.
  bool shouldRepaint(const BrandMarkPainter&) const { return false; }
};

class RingPainter {
 public:
  explicit RingPainter(double value) : value_(value) {}
  double value() const { return value_; }
  // Track and progress arc, the arc clamped to 0..1 of a turn.
  void paint(QPainter& painter, QSizeF size) const;
  // Exactly when the value differs; a value that is not a number always does.
  bool shouldRepaint(const RingPainter& old) const;

 private:
  double value_;
};

}  // namespace orvane
