#include "orvane_app/media/media_widgets.hpp"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "tarnwell/qt_test.hpp"

namespace {

using orvane::Thumbnail;

QString picture(const QTemporaryDir& dir, const char* name, QSize size, QColor color) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  const QString path = dir.filePath(QString::fromLatin1(name));
  image.save(path);
  return path;
}

bool settled(Thumbnail& thumb) {
  return tarnwell::qt_test::run_until([&] { return !thumb.loading(); });
}

TEST(Thumbnail, DecodesAtItsWidthAndKeepsThePreviousPictureWhileLoading) {
  QTemporaryDir dir;
  const QString wide = picture(dir, "wide.png", {1200, 600}, Qt::red);
  const QString small = picture(dir, "small.png", {100, 80}, Qt::blue);
  EXPECT_EQ(Thumbnail::decode(wide, 440).size(), QSize(440, 220));
  EXPECT_EQ(Thumbnail::decode(small, 440).size(), QSize(100, 80));  // never scaled up
  EXPECT_TRUE(Thumbnail::decode(dir.filePath(QStringLiteral("missing.png")), 440).isNull());

  int placeholders = 0;
  Thumbnail thumb([&](QPainter&, const QRectF&) { ++placeholders; });
  thumb.resize(64, 64);
  thumb.setSource(wide, 192);
  EXPECT_TRUE(thumb.loading());
  thumb.load();
  ASSERT_TRUE(settled(thumb));
  EXPECT_EQ(thumb.pictureSize(), QSize(192, 96));

  // A new source keeps the old picture until it is decoded.
  thumb.setSource(small, 192);
  thumb.load();
  EXPECT_TRUE(thumb.loading());
  EXPECT_EQ(thumb.pictureSize(), QSize(192, 96));
  ASSERT_TRUE(settled(thumb));
  EXPECT_EQ(thumb.pictureSize(), QSize(100, 80));

  // A late answer for a replaced source is dropped.
  thumb.setSource(wide, 192);
  thumb.load();
  thumb.setSource(dir.filePath(QStringLiteral("broken.png")), 192);
  thumb.load();
  ASSERT_TRUE(settled(thumb));
  QTest::qWait(50);
  EXPECT_FALSE(thumb.hasPicture());  // unreadable: the placeholder
  thumb.grab();
  EXPECT_GT(placeholders, 0);
}

TEST(Thumbnail, WhatIsShownFollowsThePictureTheSizeAndTheCorners) {
  // The painted picture is kept between frames: each of these must paint anew.
  QTemporaryDir dir;
  // Left half red, right half green: the crop to fill shows where the centre went.
  QImage halves(200, 100, QImage::Format_RGB32);
  halves.fill(Qt::red);
  for (int y = 0; y < 100; ++y)
    for (int x = 100; x < 200; ++x) halves.setPixel(x, y, qRgb(0, 255, 0));
  const QString split = dir.filePath(QStringLiteral("split.png"));
  ASSERT_TRUE(halves.save(split));
  const QString blue = picture(dir, "blue.png", {80, 80}, Qt::blue);

  Thumbnail thumb([](QPainter&, const QRectF&) {});
  thumb.resize(40, 40);
  thumb.setSource(split, 200);
  thumb.load();
  ASSERT_TRUE(settled(thumb));
  const auto at = [&](int x, int y) { return thumb.grab().toImage().pixelColor(x, y).rgb(); };
  EXPECT_EQ(at(5, 20), qRgb(255, 0, 0));
  EXPECT_EQ(at(35, 20), qRgb(0, 255, 0));
  EXPECT_EQ(at(0, 0), qRgb(255, 0, 0));

  // Wider: the crop keeps the centre over the new width, to its right edge.
  thumb.resize(120, 40);
  EXPECT_EQ(at(115, 20), qRgb(0, 255, 0));
  EXPECT_EQ(at(4, 20), qRgb(255, 0, 0));

  // Rounded corners: the corner pixel is no longer painted.
  thumb.setRadius(12);
  thumb.update();
  EXPECT_NE(at(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(at(20, 20), qRgb(255, 0, 0));

  // Another picture replaces the one painted before.
  thumb.setSource(blue, 200);
  thumb.load();
  ASSERT_TRUE(settled(thumb));
  EXPECT_EQ(at(60, 20), qRgb(0, 0, 255));
}

}  // namespace
