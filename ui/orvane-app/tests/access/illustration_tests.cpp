/*
 * Checks the pictures that go with the Full Disk Access steps, without a window or controller.
 * Most checks paint straight into an image and use the list of texts that paint() fills in, so
 * wording is compared as strings and not as pixels. Step number and legacy flag together select
 * the drawing, and its description becomes the accessible name of the widget.
 */
#include "orvane_app/access/full_disk_access_illustration.hpp"

#include <QAccessible>
#include <QDir>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "orvane_core/strings.hpp"

#include "tarnwell/qt_test.hpp"

namespace {

using orvane::FullDiskAccessIllustration;
using orvane::OrvaneStrings;

// Returns the texts as they were drawn, after translation and shortening. A non-empty shot name
// also saves the image as a PNG. The default size has the 8:5 proportion of the drawings, so the
// picture fills it without margins.
QStringList drawnTexts(int step, bool legacy, QSize size = {640, 400}, const QString& shot = {}) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QStringList drawn;
  {
    // The inner scope ends the painter before the image is saved or released.
    QPainter painter(&image);
    FullDiskAccessIllustration::paint(painter, QRectF(QPointF(0, 0), QSizeF(size)), step, legacy, &drawn);
  }
  if (!shot.isEmpty()) {
    QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
    image.save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + shot + QStringLiteral(".png"));
  }
  return drawn;
}

// Both text lists are matched against whole drawn strings, not parts of them. Forbidding "Full
// Disk Access" therefore does not forbid a longer sentence that contains it.
struct Drawing {
  int step;
  bool legacy;
  const char* name;
  const char* description;
  std::vector<const char*> texts;     // drawn
  std::vector<const char*> notTexts;  // not drawn
};

// The forbidden texts keep similar drawings apart. Modern pictures say "Files & Folders" where
// legacy ones say "Files and Folders", and the lock caption separates the legacy unlock step
// ("make changes") from the tab step before it ("prevent further changes").
const std::vector<Drawing>& drawings() {
  static const std::vector<Drawing> list = {
      {1, false, "modernPrivacy", "System Settings with Privacy & Security selected and Full Disk Access highlighted.",
       {"Privacy & Security", "Files & Folders", "Full Disk Access", "Wi-Fi", "Desktop & Dock"}, {"Files and Folders"}},
      {2, false, "modernList", "The Full Disk Access list with tarnwell highlighted and the add button below the list.",
       {"Terminal", "tarnwell", "Xcode", "Not listed? Add it with +"}, {"Files & Folders"}},
      {3, false, "modernSwitch", "tarnwell switched on in the list, with a Touch ID or password confirmation.",
       {"Confirm with Touch ID or password", "tarnwell"}, {"Wi-Fi"}},
      {1, true, "legacyPrivacy", "System Preferences Security & Privacy on the Privacy tab with Full Disk Access highlighted.",
       {"Security & Privacy", "Files and Folders", "FileVault", "Click the lock to prevent further changes."},
       {"Files & Folders", "Click the lock to make changes."}},
      {2, true, "legacyUnlock", "The lock in the bottom-left corner of Security & Privacy.",
       {"Click the lock to make changes.", "Terminal"}, {"Click the lock to prevent further changes."}},
      {3, true, "legacyTick", "The Full Disk Access list with tarnwell ticked.",
       {"Click the lock to prevent further changes.", "tarnwell"}, {}},
      {4, false, "reopenDialog", "A macOS dialog offering Quit & Reopen for tarnwell.",
       {"Later", "Quit & Reopen", "You can quit it now, or do it yourself later."}, {"Full Disk Access"}},
  };
  return list;
}

TEST(Illustration, SevenDrawingsWithTheirDescriptions) {
  for (const Drawing& d : drawings()) {
    const QString name = QString::fromLatin1(d.name);
    EXPECT_EQ(FullDiskAccessIllustration::drawing(d.step, d.legacy), name);
    EXPECT_EQ(FullDiskAccessIllustration::description(d.step, d.legacy), d.description) << d.name;
    const QStringList drawn = drawnTexts(d.step, d.legacy, {640, 400}, QStringLiteral("illustration_") + name);
    for (const char* text : d.texts) EXPECT_TRUE(drawn.contains(QString::fromUtf8(text))) << d.name << ": " << text;
    for (const char* text : d.notTexts) EXPECT_FALSE(drawn.contains(QString::fromUtf8(text))) << d.name << ": " << text;
  }
}

// Zero, negative and large step numbers fall back to the dialog instead of failing, and the legacy
// flag makes no difference to it.
TEST(Illustration, EveryOtherStepDrawsTheDialogInBothLayouts) {
  for (int step : {0, 4, 5, -1, 1000})
    for (bool legacy : {false, true}) {
      EXPECT_EQ(FullDiskAccessIllustration::drawing(step, legacy), "reopenDialog") << step;
      EXPECT_EQ(FullDiskAccessIllustration::description(step, legacy), "A macOS dialog offering Quit & Reopen for tarnwell.");
      EXPECT_TRUE(drawnTexts(step, legacy).contains(QStringLiteral("Quit & Reopen")));
    }
}

// The frame is the largest 8:5 rectangle that fits, centred in the space left over. In 400 x 100
// the height limits it: 100 * 8 / 5 = 160 wide, starting at (400 - 160) / 2 = 120. In 320 x 400
// the width limits it: 200 high, starting at 100.
TEST(Illustration, AnotherAspectRatioKeepsTheProportionsCentred) {
  EXPECT_EQ(FullDiskAccessIllustration::frameIn(QRectF(0, 0, 400, 100)), QRectF(120, 0, 160, 100));
  EXPECT_EQ(FullDiskAccessIllustration::frameIn(QRectF(10, 0, 320, 400)), QRectF(10, 100, 320, 200));
  // The dialog's backdrop fills the frame and nothing is drawn beside it.
  QImage image(400, 100, QImage::Format_ARGB32_Premultiplied);
  // A transparent start lets the alpha checks below tell untouched pixels from painted ones.
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    FullDiskAccessIllustration::paint(painter, QRectF(0, 0, 400, 100), 4, false);
  }
  // The frame spans x from 120 to 280, so 60 and 340 lie in the margins and 125 lies just inside
  // its left edge.
  EXPECT_EQ(qAlpha(image.pixel(60, 50)), 0);
  EXPECT_EQ(qAlpha(image.pixel(340, 50)), 0);
  EXPECT_EQ(image.pixel(125, 50), QColor(0xFFE3E8EF).rgba());
}

// A screen reader meets a single picture: the texts drawn inside are not exposed as children. The
// name follows set(), so reusing the widget for another step does not leave the old description
// behind.
TEST(Illustration, OneImageNamedByItsDescription) {
  FullDiskAccessIllustration picture(3, true);
  picture.resize(320, 200);
  QAccessibleInterface* image = QAccessible::queryAccessibleInterface(&picture);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->role(), QAccessible::Graphic);
  EXPECT_EQ(image->text(QAccessible::Name), "Illustration: The Full Disk Access list with tarnwell ticked.");
  EXPECT_EQ(image->childCount(), 0);
  picture.set(2, false);
  EXPECT_EQ(image->text(QAccessible::Name),
            "Illustration: The Full Disk Access list with tarnwell highlighted and the add button below the list.");
}

TEST(Illustration, JapaneseTextsAreTranslatedAndCutToTheirRows) {
  // The language is shared by the process and these tests have no fixture to restore it, so the
  // last line of the test switches back to English.
  OrvaneStrings::use(QStringLiteral("ja"));
  const QStringList drawn = drawnTexts(1, false, {640, 400}, QStringLiteral("illustration_modernPrivacy_ja"));
  drawnTexts(1, true, {640, 400}, QStringLiteral("illustration_legacyPrivacy_ja"));
  drawnTexts(4, true, {640, 400}, QStringLiteral("illustration_reopenDialog_ja"));
  EXPECT_TRUE(drawn.contains(OrvaneStrings::text(QStringLiteral("Full Disk Access"))));
  EXPECT_FALSE(drawn.contains(QStringLiteral("Files & Folders")));
  // At least one translated text is too long for its row and must end in an ellipsis.
  EXPECT_TRUE(std::any_of(drawn.begin(), drawn.end(), [](const QString& t) { return t.endsWith(u'…'); })) << drawn.join(u'|').toStdString();
  FullDiskAccessIllustration picture(1, false);
  EXPECT_EQ(picture.accessibleName(),
            OrvaneStrings::text(QStringLiteral("Illustration: System Settings with Privacy & Security selected and Full Disk "
                                               "Access highlighted.")));
  // The comparison above would also hold if the lookup returned the English text unchanged; this
  // check rules that out.
  EXPECT_FALSE(picture.accessibleName().contains(QStringLiteral("System Settings")));
  OrvaneStrings::use(QStringLiteral("en"));
}

}  // namespace
