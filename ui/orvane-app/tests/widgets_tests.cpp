/*
 * Tests the app's small widgets in three ways: pictures compared with stored ones, sizes under
 * narrow layouts, and animated values read at chosen moments. The screenshot fixture runs once per
 * language with animations off, so a grab shows the final state. Most timed tests hold a
 * VirtualTime, whose clock moves only when the test adds to it, so they read exact values without
 * waiting. Language, clock and the animation switch are shared by the whole process, so whatever
 * changes them puts them back.
 */
#include "orvane_app/controls.hpp"
#include "orvane_app/language_controls.hpp"
#include "orvane_app/painters.hpp"
#include "orvane_core/strings.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdlib>

#include "tarnwell/qt_test.hpp"

namespace {

using namespace orvane;

// Writes the picture to the build folder and compares it with the stored one;
// TARNWELL_UPDATE_SCREENSHOTS=1 stores it instead.
void expectScreenshot(const QImage& picture, const QString& name) {
  // Both pictures are brought to the same format, so the channel differences below compare like
  // with like.
  const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
  // The new picture is written before any check, so a failing run still leaves it to look at.
  QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
  image.save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + name + QStringLiteral(".png"));
  const QString stored = QStringLiteral(ORVANE_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
  if (qEnvironmentVariable("TARNWELL_UPDATE_SCREENSHOTS") == u"1") {
    QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_DIR));
    // A failed ASSERT returns from this helper only; the calling test goes on to its next picture.
    ASSERT_TRUE(image.save(stored)) << stored.toStdString();
    return;
  }
  QImage expected(stored);
  ASSERT_FALSE(expected.isNull()) << "no stored screenshot " << stored.toStdString()
                                  << " (run with TARNWELL_UPDATE_SCREENSHOTS=1 to store it)";
  expected = expected.convertToFormat(QImage::Format_ARGB32);
  // The loop reads both pictures at the same coordinates, so the sizes have to agree before it
  // starts.
  ASSERT_EQ(expected.size(), image.size()) << name.toStdString();
  // Anti-aliasing may differ a little between machines; shapes may not.
  constexpr int kTolerance = 40;
  int off = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb a = image.pixel(x, y), b = expected.pixel(x, y);
      // A pixel is judged by its worst channel: a difference of 40 in red alone still passes, 41
      // counts the pixel as off.
      const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
      if (d > kTolerance) ++off;
    }
  }
  // One pixel in 200 may be off. A 220 by 220 ring has 48400 pixels, so 242 are allowed; the 48 by
  // 52 mark has 2496, so 12.
  EXPECT_LE(off, image.width() * image.height() / 200) << name.toStdString() << ": " << off << " pixels differ";
}

// Grabbing renders the widget without showing it, so the size has to be set by hand first.
QImage grab(QWidget& widget, QSize size) {
  widget.resize(size);
  return widget.grab().toImage();
}

// Takes anything with a paint(QPainter&, QSizeF) method. The white ground gives soft edges a fixed
// colour to blend with.
QImage painted(auto&& painter, QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter p(&image);
  painter.paint(p, QSizeF(size));
  return image;
}

// Puts `now`, in milliseconds, in place of Motion's clock. The clock function points at this
// object, so the destructor has to take it out again. Tests declare it before their widgets, which
// are therefore destroyed while the clock still works.
struct VirtualTime {
  std::int64_t now = 5000;
  VirtualTime() {
    Motion::setClock([this] { return now; });
  }
  ~VirtualTime() { Motion::setClock({}); }
};

class Controls : public ::testing::TestWithParam<const char*> {
 protected:
  // The language is set before the test body builds its widgets, and with animations off a ring is
  // drawn at its target instead of at 0.
  void SetUp() override {
    OrvaneStrings::use(QString::fromUtf8(GetParam()));
    Motion::setAnimationsDisabled(true);
  }
  void TearDown() override {
    Motion::setAnimationsDisabled(false);
    OrvaneStrings::use(QStringLiteral("en"));
  }
  // Adds the language to the name, so "mark" is stored as mark_en and mark_ja.
  QString shot(const QString& name) const { return name + u'_' + QString::fromUtf8(GetParam()); }
};

TEST_P(Controls, Screenshots) {
  expectScreenshot(painted(BrandMarkPainter{}, {48, 52}), shot(QStringLiteral("mark")));
  expectScreenshot(painted(BrandMarkPainter{}, {160, 52}), shot(QStringLiteral("mark_wide")));
  // The third value goes past a full ring. The value is part of the file name, as in ring_0.75_en.
  for (auto [value, label] : {std::pair{0.0, "0%"}, {0.75, "75%"}, {1.3, "130%"}}) {
    StorageRing ring;
    ring.set(value, QString::fromUtf8(label), QStringLiteral("used storage"), true);
    expectScreenshot(grab(ring, {220, 220}), shot(QStringLiteral("ring_") + QString::number(value)));
  }
  Brand brand(18);
  expectScreenshot(grab(brand, brand.sizeHint()), shot(QStringLiteral("brand")));
  expectScreenshot(grab(brand, {70, brand.sizeHint().height()}), shot(QStringLiteral("brand_narrow")));
  Tag plain(QStringLiteral("Recommended"), QColor(0x17856C));
  expectScreenshot(grab(plain, plain.sizeHint()), shot(QStringLiteral("tag")));
  Tag withIcon(QStringLiteral("App caches"), QColor(0xAE7929), Icon::layers);
  expectScreenshot(grab(withIcon, withIcon.sizeHint()), shot(QStringLiteral("tag_icon")));
  Pill pill(QStringLiteral("Best pick"), QColor::fromRgba(theme::kBrandBlue));
  expectScreenshot(grab(pill, pill.sizeHint()), shot(QStringLiteral("pill")));
  LanguageMenuButton button(QStringLiteral("pt-BR"), {});
  expectScreenshot(grab(button, button.sizeHint()), shot(QStringLiteral("language_button")));
}

INSTANTIATE_TEST_SUITE_P(Languages, Controls, ::testing::Values("en", "ja"));

// The icon and its gap take 17 pixels, and a tag without an icon must not reserve them.
TEST(ControlsLayout, TagWithoutIconHasNoLeadingGap) {
  Tag plain(QStringLiteral("Recommended"), QColor(0x17856C));
  Tag withIcon(QStringLiteral("Recommended"), QColor(0x17856C), Icon::layers);
  EXPECT_EQ(withIcon.sizeHint().width() - plain.sizeHint().width(), 17);
}

// Given less than its one-line width, a tag wraps its words onto more lines
// and grows taller; every word stays whole and in order.
TEST(ControlsLayout, TagWrapsItsTextWhenGivenLessRoom) {
  struct Case {
    const char* label;
    std::optional<Icon> icon;
    int width;  // 0: the one-line width
    bool wraps;
  };
  const Case cases[] = {
      {"LOCAL PROCESSING", Icon::lock, 0, false},
      {"LOCAL PROCESSING", Icon::lock, 105, true},
      {"Moved to Trash and recoverable", std::nullopt, 80, true},
      {"Optional", std::nullopt, 0, false},
      // No spaces: lines break between the characters.
      {"\u30ed\u30fc\u30ab\u30eb\u51e6\u7406\u306e\u307f", std::nullopt, 48, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    SCOPED_TRACE(k.width);
    const QString label = QString::fromUtf8(k.label);
    Tag tag(label, QColor(0x17856C), k.icon);
    // Measured before the tag is placed, as the size that the cases without wrapping must keep.
    const QSize oneLine = tag.sizeHint();
    // Placed by a layout in a column of the given width.
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    layout->setContentsMargins(0, 0, 0, 0);
    tag.setParent(&column);
    // Aligned left, the tag keeps the width it asks for instead of being stretched across the
    // column.
    layout->addWidget(&tag, 0, Qt::AlignLeft);
    layout->addStretch(1);
    // The one-line cases get 40 pixels to spare, so the column is not what limits them.
    column.resize(k.width ? k.width : oneLine.width() + 40, 200);
    column.show();
    // The layout places the tag only once the column is shown and its events have run.
    QApplication::processEvents();
    const QStringList lines = tag.lines();
    EXPECT_EQ(lines.size() > 1, k.wraps) << lines.join(u'|').toStdString();
    // Spaces are removed on both sides because a line break may take the place of one. What is
    // left must match letter for letter, so nothing is lost or moved.
    EXPECT_EQ(lines.join(QString()).remove(u' '), QString(label).remove(u' '));
    EXPECT_LE(tag.width(), k.width ? k.width : oneLine.width());
    EXPECT_EQ(tag.height(), tag.heightForWidth(tag.width()));
    if (k.wraps) {
      EXPECT_GT(tag.height(), oneLine.height());
    } else {
      EXPECT_EQ(tag.size(), oneLine);
    }
    // The tag is a local declared before the column, so the column is destroyed first and would
    // delete the tag as its child. Detaching it prevents that.
    tag.setParent(nullptr);
  }
}

// A tag shrinks no further than its widest word.
TEST(ControlsLayout, TagIsNoNarrowerThanItsWidestWord) {
  Tag tag(QStringLiteral("Moved to Trash and recoverable"), QColor(0x17856C));
  // The expected width is measured in this font, so the check holds only while the tag draws its
  // text in the same one.
  const QFontMetricsF metrics(themeFont(9, 600, 0.3));
  // About the word's width with the margins, well short of the whole text.
  EXPECT_NEAR(tag.minimumSizeHint().width(), 9 + metrics.horizontalAdvance(QStringLiteral("recoverable")) + 9, 2);
  // No layout is involved here, so the height that belongs to the narrow width is set by hand.
  tag.resize(tag.minimumSizeHint().width(), tag.heightForWidth(tag.minimumSizeHint().width()));
  EXPECT_GE(tag.lines().size(), 3) << tag.lines().join(u'|').toStdString();
  EXPECT_EQ(tag.lines().last(), QStringLiteral("recoverable"));
}

TEST(ControlsLayout, NarrowBrandKeepsTheMarkAndCutsTheName) {
  Brand brand(18);
  brand.resize(70, brand.sizeHint().height());
  const QImage image = brand.grab().toImage();
  // The mark (24.3 wide) is whole: its upper cap is drawn.
  EXPECT_GT(image.pixelColor(20, brand.height() / 2 - 5).blue(), 150);
  EXPECT_LT(brand.width(), brand.sizeHint().width());
  // The mark's 24.3 rounded up to a whole pixel: the name may vanish, the mark may not.
  EXPECT_EQ(brand.minimumSizeHint().width(), 25);
}

// Half-way through its second the ring is past 0.6 of 0.8, where an even pace would show 0.4, so
// it starts fast and slows down.
TEST(ControlsTime, RingRunsOneSecondAndRestartsFromTheShownValue) {
  VirtualTime time;
  StorageRing ring;
  ring.set(0.8, "80%", "used storage", true);
  EXPECT_DOUBLE_EQ(ring.shown(), 0);
  time.now += 500;
  const double half = ring.shown();
  EXPECT_GT(half, 0.6);
  EXPECT_LT(half, 0.8);
  ring.set(0.8, "80%", "used storage", true);  // same value: keeps running as before
  EXPECT_DOUBLE_EQ(ring.shown(), half);
  // A new target starts a new run from the value on show, so the ring does not jump. That run
  // takes a full second again.
  ring.set(0.2, "20%", "used storage", true);
  EXPECT_DOUBLE_EQ(ring.shown(), half);
  time.now += 1000;
  EXPECT_DOUBLE_EQ(ring.shown(), 0.2);
}

TEST(ControlsTime, CountersRun650MsAndEndExactly) {
  VirtualTime time;
  AnimatedBytes bytes(theme::kTitleLarge);
  bytes.setBytes(1234567);
  EXPECT_EQ(bytes.currentText(), "0 B");
  QStringList frames;
  // 13 steps of 50 ms make 650 ms, so the last frame falls exactly on the end of the run.
  for (int step = 0; step < 13; ++step) {
    time.now += 50;
    frames.push_back(bytes.currentText());
  }
  EXPECT_EQ(frames.back(), "1.2 MB");
  EXPECT_NE(frames[2], "1.2 MB");
  time.now += 1;
  EXPECT_EQ(bytes.currentText(), "1.2 MB");
  // Every frame is the label of a rounded count on the way.
  for (const QString& frame : frames) EXPECT_TRUE(frame.endsWith(" KB") || frame.endsWith(" MB") || frame.endsWith(" B"));

  AnimatedNumber free(theme::kHeadlineLarge, " GB");
  free.setValue(120.5);
  // Half of 650 ms. The new target must take over from the number shown at this point, then needs
  // its own 650 ms.
  time.now += 325;
  const double shown = free.shown();
  free.setValue(60);
  EXPECT_DOUBLE_EQ(free.shown(), shown);
  time.now += 650;
  EXPECT_EQ(free.currentText(), "60.0 GB");
  AnimatedBytes zero(theme::kTitleLarge);
  zero.setBytes(0);
  EXPECT_EQ(zero.currentText(), "0 B");
}

TEST(ControlsTime, DisabledAnimationsShowTheTargetAtOnce) {
  VirtualTime time;
  Motion::setAnimationsDisabled(true);
  StorageRing ring;
  ring.set(0.5, "50%", "used storage", true);
  AnimatedBytes bytes(theme::kTitleLarge);
  bytes.setBytes(2500000000);
  // Animations are back on before the values are read, and the clock has not moved, so it was the
  // set calls that put the targets in place.
  Motion::setAnimationsDisabled(false);
  EXPECT_DOUBLE_EQ(ring.shown(), 0.5);
  EXPECT_EQ(bytes.currentText(), "2.5 GB");
}

// The last argument changes nothing in the name. The label is kept as given, while the caption is
// translated from its English text.
TEST(ControlsAccessibility, RingNameIgnoresReady) {
  OrvaneStrings::use(QStringLiteral("de"));
  StorageRing ring;
  ring.set(0.3, "30%", "used storage", false);
  EXPECT_EQ(ring.accessibleName(), "30% belegter Speicher");
  ring.set(0.3, "30%", "used storage", true);
  EXPECT_EQ(ring.accessibleName(), "30% belegter Speicher");
  OrvaneStrings::use(QStringLiteral("en"));
}

// Index 0 is the system entry and the eight languages follow it, so "de" is at 2. "it" is not
// among them and falls back to "Auto" at index 0, just as no choice does.
TEST(LanguageControls, NamesPillAndChoices) {
  struct Case {
    std::optional<QString> chosen;
    const char* pill;
    int pickerIndex;
  } cases[] = {
      {std::nullopt, "Auto", 0}, {QStringLiteral("de"), "DE", 2}, {QStringLiteral("pt-BR"), "PT-BR", 5},
      {QStringLiteral("zh-CN"), "ZH-CN", 8}, {QStringLiteral("it"), "Auto", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(languagePillText(c.chosen), QString::fromUtf8(c.pill));
    LanguagePicker picker(c.chosen, {});
    EXPECT_EQ(picker.currentIndex(), c.pickerIndex) << c.pill;
  }
  LanguagePicker picker(std::nullopt, {});
  LanguageMenuButton button(std::nullopt, {});
  EXPECT_EQ(picker.accessibleName(), "App language");
  EXPECT_EQ(button.accessibleName(), "App language");
  EXPECT_EQ(button.toolTip(), "App language");
  EXPECT_LE(picker.maximumWidth(), 230);
  ASSERT_EQ(picker.count(), 9);
  EXPECT_EQ(picker.itemText(0), "System language");
  EXPECT_EQ(picker.itemText(6), QString::fromUtf8("日本語"));
}

TEST(LanguageControls, ChoosingCallsBackWithTheCodeOrNone) {
  std::vector<std::optional<QString>> calls;
  auto record = [&](std::optional<QString> code) { calls.push_back(code); };
  LanguagePicker picker(QStringLiteral("de"), record);
  // Emitted by hand as if a user had chosen the entry; a combo box does not send this signal when
  // code changes its index.
  picker.activated(0);
  picker.activated(7);
  LanguageMenuButton button(QStringLiteral("ko"), record);
  const auto actions = button.menu()->actions();
  ASSERT_EQ(actions.size(), 9);
  // Checked before anything is triggered: "ko" is at 7, the same place as in the picker.
  EXPECT_TRUE(actions[7]->isChecked());
  EXPECT_FALSE(actions[0]->isChecked());
  actions[0]->trigger();
  actions[1]->trigger();
  // Two calls came from the picker and two from the menu, in that order; the system entry reports
  // no code in both.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], std::nullopt);
  EXPECT_EQ(calls[1], QStringLiteral("ko"));
  EXPECT_EQ(calls[2], std::nullopt);
  EXPECT_EQ(calls[3], QStringLiteral("en"));
}

}  // namespace

namespace {

using namespace orvane;

// Opacity runs from 0 to 1 while the offset runs from 8 to 0. At 140 of 280 ms both are more than
// half-way, so the start is faster than the end.
TEST(ControlsTime, AppearPlaysOnceIn280Ms) {
  VirtualTime time;
  auto* label = new QWidget;
  Appear appear(label);
  appear.resize(100, 40);
  appear.show();
  EXPECT_DOUBLE_EQ(appear.opacity(), 0);
  EXPECT_DOUBLE_EQ(appear.offset(), 8);
  time.now += 140;
  EXPECT_GT(appear.opacity(), 0.5);
  EXPECT_LT(appear.offset(), 4);
  time.now += 140;
  EXPECT_DOUBLE_EQ(appear.opacity(), 1);
  appear.hide();
  appear.show();  // shown again: no replay
  EXPECT_DOUBLE_EQ(appear.opacity(), 1);
  appear.grab();
  EXPECT_EQ(label->y(), 0);
}

// A card filled after it appeared, as a result card is: the box around it
// grows to the card's new height and the card is placed at full size.
TEST(ControlsTime, AppearGrowsWithItsChild) {
  QWidget page;
  auto* column = new QVBoxLayout(&page);
  auto* card = new QWidget;
  auto* lines = new QVBoxLayout(card);
  lines->addWidget(new QLabel(QStringLiteral("Your smaller copy is ready.")));
  auto* appear = new Appear(card);
  column->addWidget(appear);
  column->addStretch();
  page.resize(400, 600);
  page.show();
  QApplication::processEvents();
  const int before = appear->height();
  for (int i = 0; i < 6; ++i) lines->addWidget(new QLabel(QStringLiteral("line %1").arg(i)));
  // These checks wait on real time, as this test does not replace the clock.
  QTRY_VERIFY(card->sizeHint().height() > before + 40);  // the new lines are shown
  // The box keeps 8 pixels more than the card, the same distance as the starting offset in the
  // test above.
  QTRY_VERIFY(appear->height() >= card->sizeHint().height() + 8);
  EXPECT_GT(appear->height(), before);
  QTRY_COMPARE(card->height(), appear->height() - 8);
}

// The orb rises evenly for two seconds and then falls at the same pace: 0.5 after 1000 ms, 1 after
// 2000, 0.75 after 2500.
TEST(ControlsTime, OrbPulsesAndStandsStillWithoutAnimations) {
  VirtualTime time;
  ScanOrb orb;
  orb.show();
  EXPECT_TRUE(orb.running());
  time.now += 1000;
  EXPECT_DOUBLE_EQ(orb.value(), 0.5);
  time.now += 1000;
  EXPECT_DOUBLE_EQ(orb.value(), 1);
  time.now += 500;
  EXPECT_DOUBLE_EQ(orb.value(), 0.75);  // back down
  Motion::setAnimationsDisabled(true);
  // The orb is told of the switch here; it then stops and holds 0.75 however far the clock moves.
  orb.environmentChanged();
  EXPECT_FALSE(orb.running());
  time.now += 1234;
  EXPECT_DOUBLE_EQ(orb.value(), 0.75);
  Motion::setAnimationsDisabled(false);
  orb.environmentChanged();
  EXPECT_DOUBLE_EQ(orb.value(), 0.75);
  // The pulse goes on from the held value and upwards, though it was falling when it stopped: 250
  // ms add 0.125 to 0.75.
  time.now += 250;
  EXPECT_DOUBLE_EQ(orb.value(), 0.875);
  orb.hide();
  EXPECT_FALSE(orb.running());
}

}  // namespace
