#include "orvane_app/media/media_widgets.hpp"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using orvane::Thumbnail;

QString picture(const QTemporaryDir& dir, const char* name, QSize size, QColor color) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  const QString path = dir.filePath(QString::fromLatin1(name));
  image.save(path);
  return path;
}

bool settled(Thumbnail& thumb) { return QTest::qWaitFor([&] { return !thumb.loading(); }, 5000); }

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

}  // namespace
