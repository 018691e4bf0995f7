#include "platform/ui/kit.hpp"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/ui/column_layout.hpp"
#include "platform/ui/fade.hpp"
#include "tarnwell/qt_test.hpp"

using namespace platform::ui;

namespace {

// A clock the test moves; animations read it through Motion.
struct VirtualTime {
  std::int64_t now = 10'000;
  VirtualTime() {
    Motion::setClock([this] { return now; });
  }
  ~VirtualTime() {
    Motion::setClock({});
    Motion::setAnimationsDisabled(false);
  }
};

QWidget* fixed(QSize size) {
  auto* w = new QWidget;
  w->setFixedSize(size);
  return w;
}

}  // namespace

TEST(FlowLayout, WrapsRowsAndCentresEachRowVertically) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 10, 6);
  QWidget* a = fixed({100, 20});
  QWidget* b = fixed({100, 40});
  QWidget* c = fixed({100, 30});
  for (QWidget* w : {a, b, c}) flow->addWidget(w);
  struct Case {
    int width;
    int height;
    int cRow;  // top of c
  };
  for (Case k : {Case{320, 40, 5}, Case{210, 40 + 6 + 30, 46}, Case{209, 20 + 6 + 40 + 6 + 30, 72}}) {
    SCOPED_TRACE(k.width);
    EXPECT_EQ(flow->heightForWidth(k.width), k.height);
    flow->setGeometry(QRect(0, 0, k.width, k.height));
    EXPECT_EQ(c->geometry().top(), k.cRow);
  }
  // In the one-row case the short item sits in the middle of the row.
  flow->setGeometry(QRect(0, 0, 320, 40));
  EXPECT_EQ(a->geometry().top(), 10);
  EXPECT_EQ(b->geometry().left(), 110);
}

// An item that wraps its text and is wider than the line takes the line's
// width and the height its text needs there.
TEST(FlowLayout, AWrappingItemWiderThanTheLineGrowsTaller) {
  QWidget host;
  auto* flow = new FlowLayout(&host, 10, 6);
  auto* label = new QLabel(QStringLiteral("A longer line of several words that wraps in a narrow flow"));
  label->setWordWrap(true);
  QWidget* below = fixed({50, 20});
  flow->addWidget(label);
  flow->addWidget(below);
  const int width = label->sizeHint().width() / 2;
  const int wrapped = label->heightForWidth(width);
  ASSERT_GT(wrapped, label->sizeHint().height());
  EXPECT_EQ(flow->heightForWidth(width), wrapped + 6 + 20);
  flow->setGeometry(QRect(0, 0, width, wrapped + 6 + 20));
  EXPECT_EQ(label->geometry(), QRect(0, 0, width, wrapped));
  EXPECT_EQ(below->geometry().top(), wrapped + 6);
}

TEST(ColumnLayout, AnswersAsABoxLayoutAtEveryWidthAndFollowsChanges) {
  // The same wrapped labels, spacing and margins in a column and in a box.
  QWidget column, box;
  auto* ours = new ColumnLayout(&column);
  auto* plain = new QVBoxLayout(&box);
  std::vector<QLabel*> labels;
  for (QBoxLayout* layout : {static_cast<QBoxLayout*>(ours), static_cast<QBoxLayout*>(plain)}) {
    layout->setContentsMargins(4, 6, 4, 10);
    layout->setSpacing(3);
    for (const char* text : {"A short line", "A longer line of several words that wraps in a narrow column", "x"}) {
      auto* label = new QLabel(QString::fromLatin1(text));
      label->setWordWrap(true);
      layout->addWidget(label);
      labels.push_back(label);
    }
    layout->addSpacing(7);
  }
  // Shown, as children of a hidden widget tell their layout nothing.
  for (QWidget* host : {&column, &box}) {
    host->setAttribute(Qt::WA_DontShowOnScreen);
    host->show();
  }
  const auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    // Widths in turn, as a scroll area asks with and without its bar; the
    // first two are the last two asked before.
    for (int width : {400, 60, 120, 400, 120, 60, 400}) {
      SCOPED_TRACE(width);
      EXPECT_EQ(ours->heightForWidth(width), plain->heightForWidth(width));
      EXPECT_EQ(ours->minimumHeightForWidth(width), plain->minimumHeightForWidth(width));
      EXPECT_EQ(ours->totalHeightForWidth(width), plain->totalHeightForWidth(width));
    }
  };
  same("as built");
  ASSERT_GT(plain->heightForWidth(60), plain->heightForWidth(400));
  // A child's new text, a hidden child and new spacing reach the kept heights.
  for (std::size_t at : {std::size_t{0}, std::size_t{3}})
    labels[at]->setText(QStringLiteral("Now a much longer text than before, which wraps onto more lines at every one of "
                                       "the widths asked about, the widest included"));
  same("after a text changed");
  labels[1]->hide();
  labels[4]->hide();
  same("after a label was hidden");
  ours->setSpacing(20);
  plain->setSpacing(20);
  same("after the spacing changed");
}

TEST(Switch, SpaceTogglesAndTheThumbRunsUnlessMotionIsOff) {
  VirtualTime time;
  Switch toggle;
  int changes = 0;
  QObject::connect(&toggle, &QAbstractButton::toggled, [&](bool) { ++changes; });
  toggle.show();
  toggle.setFocus();
  QTest::keyClick(&toggle, Qt::Key_Space);
  EXPECT_TRUE(toggle.isChecked());
  EXPECT_EQ(changes, 1);
  EXPECT_DOUBLE_EQ(toggle.thumb(), 0.0);
  time.now += 150;
  EXPECT_DOUBLE_EQ(toggle.thumb(), 1.0);

  Motion::setAnimationsDisabled(true);
  toggle.setChecked(false);
  EXPECT_DOUBLE_EQ(toggle.thumb(), 0.0);
  toggle.setEnabled(false);
  QTest::keyClick(&toggle, Qt::Key_Space);
  EXPECT_FALSE(toggle.isChecked());
}

TEST(Label, CutsToItsLinesAndSpacesThemByTheLineHeight) {
  ElidedLabel one(QStringLiteral("a long line of words that cannot fit in a narrow label at all"));
  one.resize(80, 20);
  EXPECT_EQ(one.lines().size(), 1);
  EXPECT_TRUE(one.elided());
  EXPECT_TRUE(one.lines().front().endsWith(QStringLiteral("…")));

  ElidedLabel roomy(QStringLiteral("short"));
  roomy.resize(300, 20);
  EXPECT_FALSE(roomy.elided());
  EXPECT_EQ(roomy.lines(), QStringList{QStringLiteral("short")});

  LineHeightLabel body(QStringLiteral("one two three four five six seven eight nine ten"));
  const double line = QFontMetricsF(body.font()).height();
  const int lines = static_cast<int>(body.heightForWidth(60) / (line * 1.5) + 0.5);
  EXPECT_GT(lines, 2);
  EXPECT_EQ(body.heightForWidth(60), static_cast<int>(std::ceil(lines * line * 1.5)));
  body.setMaxTextWidth(60);
  EXPECT_EQ(body.heightForWidth(2000), body.heightForWidth(60));
  EXPECT_LE(body.sizeHint().width(), 60);
}

TEST(Label, LinesKeptBetweenPaintsFollowEveryChangeOfTextWidthFontAndLimits) {
  // Each change below must lay the text out again; what a paint draws is
  // checked too, as ink in the label's rows.
  const auto inkRows = [](Label& label) {
    const QImage shot = label.grab().toImage();
    int rows = 0;
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x)
        if (qGray(shot.pixel(x, y)) < 100) {
          ++rows;
          break;
        }
    return rows;
  };
  Label label(QStringLiteral("alpha beta gamma delta"));
  label.setColor(Qt::black);
  label.resize(400, 80);
  EXPECT_EQ(label.lines(), QStringList{QStringLiteral("alpha beta gamma delta")});
  const int oneLine = inkRows(label);
  EXPECT_GT(oneLine, 0);

  label.resize(60, 80);
  EXPECT_GT(label.lines().size(), 2);
  EXPECT_GT(inkRows(label), oneLine * 2);
  label.setMaxLines(2);
  EXPECT_EQ(label.lines().size(), 2);
  EXPECT_TRUE(label.elided());

  label.setText(QStringLiteral("omega"));
  EXPECT_EQ(label.lines(), QStringList{QStringLiteral("omega")});
  EXPECT_FALSE(label.elided());
  const int smallOmega = inkRows(label);
  EXPECT_LE(smallOmega, oneLine);

  // A bigger font takes more room: asked at one width, then painted at another.
  QFont big = label.font();
  big.setPixelSize(40);
  label.setFont(big);
  label.setText(QStringLiteral("omega omega"));
  EXPECT_EQ(label.heightForWidth(1000), static_cast<int>(std::ceil(QFontMetricsF(big).lineSpacing())));
  EXPECT_EQ(label.lines().size(), 2);
  EXPECT_GT(inkRows(label), smallOmega * 2);
  label.setMaxTextWidth(30);
  EXPECT_EQ(label.heightForWidth(1000), label.heightForWidth(30));
}

TEST(CrossFadeStack, FadesTheOldPageOverTheDurationOrSwitchesAtOnce) {
  VirtualTime time;
  CrossFadeStack stack;
  stack.resize(200, 100);
  auto* first = new QWidget;
  auto* second = new QWidget;
  stack.setCurrent(first);
  stack.show();
  EXPECT_FALSE(stack.fading());

  stack.setCurrent(second);
  EXPECT_TRUE(stack.fading());
  EXPECT_TRUE(second->isVisible());
  EXPECT_FALSE(first->isVisible());
  time.now += 130;
  EXPECT_NEAR(stack.fadeOpacity(), 0.5, 1e-9);
  time.now += 130;
  EXPECT_FALSE(stack.fading());

  Motion::setAnimationsDisabled(true);
  stack.setCurrent(first);
  EXPECT_FALSE(stack.fading());
  EXPECT_EQ(stack.current(), first);
  EXPECT_EQ(first->geometry(), QRect(0, 0, 200, 100));
}

namespace {
void fill(QWidget* w, QColor colour) {
  QPalette palette = w->palette();
  palette.setColor(QPalette::Window, colour);
  w->setPalette(palette);
  w->setAutoFillBackground(true);
}

// A white window with a box in it, the box the widget that changes.
class ContentFadeTest : public ::testing::Test {
 protected:
  VirtualTime time;
  QWidget parent;
  QWidget* box = new QWidget(&parent);
  void SetUp() override {
    parent.resize(120, 60);
    fill(&parent, Qt::white);
    box->setGeometry(20, 10, 60, 30);
    parent.show();
  }
  // The colour at the box's middle.
  QColor shown() { return parent.grab().toImage().pixelColor(50, 25); }
};
}  // namespace

// A change in place: the parent shows the old picture, then both, then the
// new content only, drawn directly again; hidden or with motion off it is
// the new one at once.
TEST_F(ContentFadeTest, TheOldPictureGivesWayToTheNewInPlace) {
  fill(box, Qt::red);
  ContentFade fade(box, 200);
  auto change = [&](QColor colour) {
    fade.begin();
    fill(box, colour);
  };
  change(Qt::blue);
  EXPECT_EQ(shown(), QColor(Qt::red));
  time.now += 100;
  const QColor half = shown();
  EXPECT_GT(half.red(), 60);
  EXPECT_GT(half.blue(), 60);
  // A layout that moves the box moves the old picture with it.
  box->move(30, 10);
  EXPECT_EQ(parent.grab().toImage().pixelColor(25, 25), QColor(Qt::white));
  time.now += 100;
  EXPECT_FALSE(fade.fading());
  EXPECT_EQ(shown(), QColor(Qt::blue));
  tarnwell::qt_test::run_until([&] { return box->graphicsEffect() == nullptr; });
  EXPECT_EQ(box->graphicsEffect(), nullptr);

  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "hidden" : "motion off");
    Motion::setAnimationsDisabled(!hidden);
    box->setVisible(!hidden);
    change(hidden ? Qt::green : Qt::yellow);
    EXPECT_FALSE(fade.fading());
    box->show();
    EXPECT_EQ(shown(), QColor(hidden ? Qt::green : Qt::yellow));
  }
}

// A change that replaces a child: the old child goes on showing where it
// stood, fading out over the new one, and is gone at the end; with motion
// off, or hidden, it is gone at once.
TEST_F(ContentFadeTest, AReplacedChildFadesOutWhereItStood) {
  ContentFade fade(box, 200);
  const auto child = [&](QColor colour) {
    auto* w = new QWidget(box);
    w->setGeometry(10, 5, 40, 20);
    fill(w, colour);
    w->show();
    return w;
  };
  QPointer<QWidget> old = child(Qt::red);
  fade.begin(old);
  child(Qt::blue);
  ASSERT_TRUE(old);
  EXPECT_NE(old->parentWidget(), box);
  EXPECT_TRUE(old->isVisible());
  EXPECT_EQ(old->mapTo(&parent, QPoint(0, 0)), QPoint(30, 15));
  EXPECT_EQ(shown(), QColor(Qt::red));
  time.now += 100;
  const QColor half = shown();
  EXPECT_GT(half.red(), 60);
  EXPECT_GT(half.blue(), 60);
  time.now += 100;
  EXPECT_FALSE(fade.fading());
  tarnwell::qt_test::run_until([&] { return !old; });  // at the next frame
  EXPECT_FALSE(old);
  EXPECT_EQ(shown(), QColor(Qt::blue));

  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden ? "hidden" : "motion off");
    Motion::setAnimationsDisabled(!hidden);
    box->setVisible(!hidden);
    QPointer<QWidget> gone = child(Qt::green);
    fade.begin(gone);
    EXPECT_FALSE(gone);
    EXPECT_FALSE(fade.fading());
    box->show();
  }
  Motion::setAnimationsDisabled(false);
  fade.begin(nullptr);  // from nothing: only the new content fades in
  EXPECT_TRUE(fade.fading());
}

TEST(AnimatedHeight, RunsToItsChildsHeightAndToZero) {
  VirtualTime time;
  auto* child = fixed({100, 80});
  AnimatedHeight box(child, 220);
  box.resize(100, box.sizeHint().height());
  EXPECT_EQ(box.shownHeight(), 80);
  box.setOpen(false);
  EXPECT_EQ(box.shownHeight(), 80);
  time.now += 110;
  EXPECT_GT(box.shownHeight(), 0);
  EXPECT_LT(box.shownHeight(), 40);  // ease-out: more than half the way at half the time
  time.now += 110;
  EXPECT_EQ(box.shownHeight(), 0);

  Motion::setAnimationsDisabled(true);
  box.setOpen(true);
  EXPECT_EQ(box.shownHeight(), 80);
}

TEST(ProgressLine, RunsItsTransitionEvenWithMotionOffWhenAskedTo) {
  VirtualTime time;
  Motion::setAnimationsDisabled(true);
  ProgressLine bar;
  bar.setTransition(280, QEasingCurve(QEasingCurve::Linear), true);
  bar.setValue(0.5);  // first value: no run
  EXPECT_DOUBLE_EQ(bar.shown(), 0.5);
  bar.setValue(0.75);
  time.now += 140;
  EXPECT_NEAR(bar.shown(), 0.625, 1e-9);
  time.now += 140;
  EXPECT_DOUBLE_EQ(bar.shown(), 0.75);

  // The filled part is the bar's colour; the rest shows the pale track.
  bar.resize(200, 4);
  bar.setValue(std::nullopt);
  bar.setValue(0.5);
  const QImage picture = bar.grab().toImage();
  EXPECT_EQ(picture.pixelColor(50, 2), QColor(0xFF007AFF));
  EXPECT_NE(picture.pixelColor(150, 2), picture.pixelColor(50, 2));

  ProgressLine plain;
  plain.setValue(0.2);
  plain.setValue(0.9);
  EXPECT_DOUBLE_EQ(plain.shown(), 0.9);
  plain.setValue(std::nullopt);
  EXPECT_TRUE(plain.indeterminate());
}

TEST(Card, LeavesRoomForItsShadowOutsideTheSurface) {
  Card card;
  card.setPadding(24);
  card.resize(300, 200);
  EXPECT_EQ(card.surface(), QRectF(0, 0, 300, 200));
  card.setShadow(Shadow{QColor(0, 0, 0, 20), QPointF(0, 8), 24});
  const QRectF surface = card.surface();
  EXPECT_GT(surface.left(), 0);
  EXPECT_GT(200 - surface.bottom(), surface.top());  // the shadow falls downward
  EXPECT_EQ(card.body()->contentsMargins().left() - static_cast<int>(surface.left()), 24);
}

namespace {

ConfirmDialog* openDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<ConfirmDialog*>(w); d && d->isVisible()) return d;
  return nullptr;
}

Task<bool> ask(QWidget* window) {
  return confirm(window, ConfirmOptions{QStringLiteral("Remove?"), new QLabel(QStringLiteral("Body")),
                                        QStringLiteral("Keep"), QStringLiteral("Remove"), QColor(0xFFB84040)});
}

}  // namespace

TEST(Confirm, AnswersTrueOnlyForTheActionButton) {
  QWidget window;
  window.resize(800, 600);
  window.show();
  enum class Close { action, cancel, outside, escape };
  for (auto [how, expected] : {std::pair{Close::action, true}, {Close::cancel, false}, {Close::outside, false},
                               {Close::escape, false}}) {
    SCOPED_TRACE(static_cast<int>(how));
    Task<bool> answer = ask(&window);
    ConfirmDialog* dialog = openDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isModal());
    switch (how) {
      case Close::action: QTest::mouseClick(dialog->actionButton(), Qt::LeftButton); break;
      case Close::cancel: QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton); break;
      case Close::outside: QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3)); break;
      case Close::escape: QTest::keyClick(dialog, Qt::Key_Escape); break;
    }
    EXPECT_EQ(tarnwell::qt_test::wait_for(std::move(answer)), expected);
    tarnwell::qt_test::drain_events();
    EXPECT_EQ(openDialog(), nullptr);
  }
}

TEST(ToolTipDelayStyle, WakesTooltipsAfterItsDelay) {
  ToolTipDelayStyle style(350);
  EXPECT_EQ(style.styleHint(QStyle::SH_ToolTip_WakeUpDelay), 350);
}
