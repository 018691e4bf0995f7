/*
 * Checks the painters by drawing them into off-screen images and sampling single pixels, and the
 * animated value by moving a hand-driven clock. The painter tests go through render, then judge
 * colours at points worked out from the shape's geometry. The animation tests share no state: each
 * builds its own clock and steps it to just before and exactly at the end of a run.
 */
#include "orvane_app/animation.hpp"
#include "orvane_app/painters.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using namespace orvane;

// A new QImage holds uninitialised memory, so it is cleared first. After that, alpha 0 in a result
// means the painter left the pixel alone.
QImage render(auto&& painter, int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  painter.paint(p, QSizeF(w, h));
  return image;
}

// Where the ring's stroke passes at `turn` (0 at 12 o'clock, clockwise).
QColor ringAt(const QImage& image, double turn) {
  // The stroke's middle lies 12 pixels inside the box. In a 120 by 120 image r is 48, so turn 0.25
  // samples (108, 60) and turn 0.5 samples (60, 108).
  const double r = std::min(image.width(), image.height()) / 2.0 - 12;
  const double a = turn * 2 * std::numbers::pi;
  return image.pixelColor(static_cast<int>(image.width() / 2.0 + r * std::sin(a)),
                          static_cast<int>(image.height() / 2.0 - r * std::cos(a)));
}

bool isTrack(QColor c) { return std::abs(c.red() - 0xD7) < 6 && std::abs(c.green() - 0xE5) < 6 && std::abs(c.blue() - 0xF8) < 6; }
// The track's blue (0xF8) passes the blue test as well; it is red, 0xD7 against the limit of 0x80,
// that tells the two apart.
bool isArc(QColor c) { return c.alpha() == 255 && c.red() < 0x80 && c.blue() > 0xF0; }

TEST(BrandMark, OutlineFitsTheDesignBox) {
  const QRectF bounds = BrandMarkPainter::shape().boundingRect();
  EXPECT_GE(bounds.left(), 2.0);
  EXPECT_LE(bounds.right(), 46.0);
  EXPECT_GE(bounds.top(), 2.0);
  EXPECT_LE(bounds.bottom(), 50.0);
  // The round caps reach out to their half circles' far sides.
  EXPECT_NEAR(bounds.right(), 45.5, 0.01);
  EXPECT_NEAR(bounds.left(), 2.5, 0.01);
  const QPainterPath path = BrandMarkPainter::shape();
  EXPECT_TRUE(path.contains(QPointF(40, 14)));   // upper cap
  EXPECT_TRUE(path.contains(QPointF(8, 38)));    // lower cap
  EXPECT_TRUE(path.contains(QPointF(30, 31)));   // middle stroke
  EXPECT_FALSE(path.contains(QPointF(40, 24)));  // the gap right of the stroke
  EXPECT_FALSE(path.contains(QPointF(8, 27)));   // and left of it
}

TEST(BrandMark, PaintsCentredOnTheShorterSide) {
  // At 48 by 52 the mark is drawn at its design size, so design coordinates can be used as pixel
  // positions.
  const QImage square = render(BrandMarkPainter{}, 48, 52);
  EXPECT_TRUE(isArc(square.pixelColor(40, 14)) || square.pixelColor(40, 14).blue() > 0xD0);
  EXPECT_EQ(square.pixelColor(40, 24).alpha(), 0);
  // A wide box keeps the 52 high mark in the middle: 76 clear columns each side.
  const QImage wide = render(BrandMarkPainter{}, 200, 52);
  for (int x : {0, 70, 129, 199}) EXPECT_EQ(wide.pixelColor(x, 14).alpha(), 0) << x;
  EXPECT_GT(wide.pixelColor(76 + 40, 14).alpha(), 200);
  EXPECT_FALSE(BrandMarkPainter{}.shouldRepaint(BrandMarkPainter{}));
}

TEST(Ring, ArcCoversTheClampedFraction) {
  struct Case {
    double value;
    // Clock positions: turns 0.25, 0.5 and 0.875. A value of 0.75 ends at 9 o'clock, short of
    // 10:30. Values above 1 fill the ring, while negative ones and NaN leave it empty.
    bool at3, at6, at10h30;
  } cases[] = {
      {0, false, false, false},
      {0.75, true, true, false},
      {1.3, true, true, true},
      {-0.5, false, false, false},
      {std::numeric_limits<double>::quiet_NaN(), false, false, false},
  };
  for (const auto& c : cases) {
    const QImage image = render(RingPainter(c.value), 120, 120);
    EXPECT_EQ(isArc(ringAt(image, 0.25)), c.at3) << c.value;
    EXPECT_EQ(isArc(ringAt(image, 0.5)), c.at6) << c.value;
    EXPECT_EQ(isArc(ringAt(image, 0.875)), c.at10h30) << c.value;
    if (!c.at10h30) {
      EXPECT_TRUE(isTrack(ringAt(image, 0.875))) << c.value;
    }
  }
  // A box that is not square uses its shorter side, centred.
  const QImage wide = render(RingPainter(1), 300, 120);
  // The centre is (150, 60) and the radius 48, so (150, 12) is the top of the ring and (80, 60),
  // 70 pixels left of the centre, lies outside it.
  EXPECT_TRUE(isArc(wide.pixelColor(150, 12)));
  EXPECT_EQ(wide.pixelColor(80, 60).alpha(), 0);
}

TEST(Ring, RepaintsOnlyOnANewValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(RingPainter(0.5).shouldRepaint(RingPainter(0.5)));
  EXPECT_TRUE(RingPainter(0.5).shouldRepaint(RingPainter(0.25)));
  EXPECT_TRUE(RingPainter(1.3).shouldRepaint(RingPainter(1.0)));  // same arc, other value
  // NaN is unequal to itself, so it counts as a new value even against another NaN.
  EXPECT_TRUE(RingPainter(nan).shouldRepaint(RingPainter(nan)));
}

// The returned function keeps a pointer to this object, so the clock must outlive the
// AnimatedValue and stay where it is. The tests declare it first for that reason.
struct VirtualClock {
  std::int64_t now = 1000;
  AnimationClock clock() {
    return [this] { return now; };
  }
};

TEST(Animation, EaseOutCubicShape) {
  const QEasingCurve curve = easeOutCubic();
  EXPECT_DOUBLE_EQ(curve.valueForProgress(0), 0);
  EXPECT_NEAR(curve.valueForProgress(1), 1, 1e-9);
  // Fast start, slow end: well past half-way at half the time.
  EXPECT_GT(curve.valueForProgress(0.5), 0.8);
  // A cubic ease-out gives 1 - 0.5^3 = 0.875 here.
  EXPECT_LT(curve.valueForProgress(0.5), 0.95);
}

TEST(Animation, RunsForItsDurationFromZero) {
  VirtualClock time;
  AnimatedValue ring(1000, easeOutCubic(), time.clock());
  ring.setTarget(0.75);
  EXPECT_DOUBLE_EQ(ring.value(), 0);
  EXPECT_TRUE(ring.running());
  time.now += 500;
  // Half the time gives about 0.875 of the way: 0.75 * 0.875 = 0.656.
  EXPECT_GT(ring.value(), 0.6);
  EXPECT_LT(ring.value(), 0.75);
  time.now += 499;
  EXPECT_TRUE(ring.running());
  time.now += 1;
  EXPECT_FALSE(ring.running());
  EXPECT_DOUBLE_EQ(ring.value(), 0.75);
}

TEST(Animation, NewTargetRestartsFromTheShownValue) {
  VirtualClock time;
  AnimatedValue counter(650, easeOutCubic(), time.clock());
  counter.setTarget(100);
  time.now += 200;
  const double shown = counter.value();
  counter.setTarget(100);  // same target: nothing changes
  EXPECT_DOUBLE_EQ(counter.value(), shown);
  counter.setTarget(200);
  EXPECT_DOUBLE_EQ(counter.value(), shown);
  // This is 849 after the first setTarget but 649 after the change to 200, so a value still short
  // of 200 proves that the new target began a full 650 run.
  time.now += 649;
  EXPECT_LT(counter.value(), 200);
  EXPECT_GT(counter.value(), 199);
  time.now += 1;
  EXPECT_DOUBLE_EQ(counter.value(), 200);
}

TEST(Animation, DisabledShowsTheTargetAtOnce) {
  VirtualClock time;
  AnimatedValue appear(280, easeOutCubic(), time.clock());
  appear.setTarget(1, true);
  EXPECT_FALSE(appear.running());
  EXPECT_DOUBLE_EQ(appear.value(), 1);
  AnimatedValue zero(650, easeOutCubic(), time.clock());
  zero.setTarget(0);  // start and target are equal
  EXPECT_DOUBLE_EQ(zero.value(), 0);
}

}  // namespace
