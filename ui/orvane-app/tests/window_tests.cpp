// The root view and the window frame on real widgets.

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>
#include <gtest/gtest.h>

#include "orvane_app/activity_panel.hpp"
#include "orvane_app/blocks.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/onboarding.hpp"
#include "orvane_app/pages.hpp"
#include "orvane_app/theme.hpp"
#include "window_fixture.hpp"

using namespace orvane;
using orvane::testing::Window;
using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::run_until;
using tarnwell::qt_test::wait_for;

namespace {

// What `source` reads in `language`, from the translator itself.
QString in(const char* language, const QString& source) {
  // The translator has one current language for the whole process. It is switched for a single
  // lookup and put back, so the window under test keeps its own.
  const QString before = OrvaneStrings::current();
  OrvaneStrings::use(QString::fromLatin1(language));
  const QString text = orvane::tr(source);
  OrvaneStrings::use(before);
  return text;
}

// Gives the text of the first label in the top bar that is not hidden within the shell, or an
// empty string if there is none.
QString topTitle(Window& w) {
  for (QLabel* label : w.shell().topBar()->findChildren<QLabel*>())
    if (label->isVisibleTo(&w.shell())) return label->text();
  return {};
}

// A small record that the findings store accepts; tests that need several entries give each a
// different id.
Map finding(const char* id) {
  Map m;
  m["id"] = id;
  m["bytes"] = std::int64_t{1000};
  m["category"] = "Caches";
  return m;
}

}  // namespace

// ---- root --------------------------------------------------------------------------

TEST(Root, FollowsTheDeviceUntilTheStoredLanguageIsRead) {
  Window w({"ja-JP"});
  w.show();
  EXPECT_EQ(OrvaneStrings::current(), QStringLiteral("ja"));
  EXPECT_EQ(topTitle(w), in("ja", QStringLiteral("Overview")));
  // Guards the check above: if the translator handed back the English source, both sides would
  // agree without any translation.
  EXPECT_NE(topTitle(w), QStringLiteral("Overview"));

  // Start-up reads a stored "de"; the next frame is German.
  {
    // This is the file that the window's own preferences open. It is synced and closed before
    // start-up reads it.
    platform::ui::Preferences prefs(w.folder() + "/prefs.ini");
    prefs.set_string("language", "de");
    prefs.sync();
  }
  fprintf(stderr, "before init\n");
  wait_for(w.c().initialize());
  fprintf(stderr, "after init\n");
  drain_events();
  EXPECT_EQ(w.c().language, QStringLiteral("de"));
  EXPECT_EQ(topTitle(w), in("de", QStringLiteral("Overview")));
}

// The first half changes the device language under a chosen "fr", which must stay. The second
// gives up the choice, and the same change then brings Korean.
TEST(Root, ADeviceChangeKeepsAChosenLanguageAndIsFollowedOtherwise) {
  Window w({"en-US"});
  w.show();
  wait_for(w.c().setLanguage(QStringLiteral("fr")));
  // The window reads its locales through a function on this shared list; the event that follows
  // tells it that they have changed.
  w.setLocales({"ko-KR"});
  QCoreApplication::sendEvent(QCoreApplication::instance(), new QEvent(QEvent::LocaleChange));
  drain_events();
  EXPECT_EQ(OrvaneStrings::current(), QStringLiteral("fr"));
  EXPECT_EQ(topTitle(w), in("fr", QStringLiteral("Overview")));

  // No language means following the device again.
  wait_for(w.c().setLanguage(std::nullopt));
  w.setLocales({"ko-KR"});
  QEvent change(QEvent::LocaleChange);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
  drain_events();
  EXPECT_EQ(OrvaneStrings::current(), QStringLiteral("ko"));
  EXPECT_EQ(topTitle(w), in("ko", QStringLiteral("Overview")));
}

TEST(Root, ReducedMotionTurnsAnimationsOffThoughThePlatformAllowsThem) {
  Window w;
  // Qt's general effects flag is what the platform check reads. It is set first, so that only the
  // controller's preference can turn animations off below.
  QApplication::setEffectEnabled(Qt::UI_General, true);
  ASSERT_FALSE(platform::ui::animations_disabled());
  w.c().reducedMotion = true;
  // Writing the field changes nothing by itself; the window takes it over when it is notified.
  w.notify();
  EXPECT_TRUE(Motion::animationsDisabled());
  w.c().reducedMotion = false;
  w.notify();
  EXPECT_FALSE(Motion::animationsDisabled());
  // Without the preference the platform's own setting decides.
  QApplication::setEffectEnabled(Qt::UI_General, false);
  w.notify();
  EXPECT_TRUE(Motion::animationsDisabled());
  // The flag belongs to the whole application, so later tests need it back on.
  QApplication::setEffectEnabled(Qt::UI_General, true);
}

// The desktop's text scale reaches the tiles and both heroes; below 1 it
// counts as 1.
TEST(Root, TheDesktopsTextScaleSizesTheTilesAndStacksTheHeroes) {
  struct Case {
    double desktop;
    int tile;
    bool sideBySide;  // the heroes at a wide window
  };
  // The tile is 180 times the scale: 20/14 gives 257.14, so 257, and 1.5 gives 270. The heroes
  // still fit side by side at 20/14 and stack at 1.5, in the same 1280 pixel window.
  for (const Case k : {Case{1.0, 180, true}, Case{0.8, 180, true}, Case{20.0 / 14, 257, true}, Case{1.5, 270, false}}) {
    SCOPED_TRACE(k.desktop);
    Window w({"en-US"}, false, k.desktop);
    // Start-up, a scan and one finding are entered by hand, so that the pages have results to show
    // without any native call.
    w.c().initialized = true;
    w.c().reducedMotion = true;
    w.c().scanGeneration = 1;
    w.c().findings.upsert(finding("a"));
    w.show({1280, 840});
    w.c().navigate(Destination::findings);
    w.notify();
    FindingsPage* page = FindingsPage::of(w.shell());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->tiles()->tileSide(), k.tile);
    EXPECT_EQ(page->hero()->sideBySide(), k.sideBySide);
    w.c().navigate(Destination::overview);
    w.notify();
    auto* overview = static_cast<OverviewPage*>(w.shell().page(Destination::overview));
    // The overview holds its own hero, separate from the one on the findings page, and both have
    // to follow the scale.
    auto* compact = dynamic_cast<ResultsHero*>(overview->resultsHero());
    ASSERT_NE(compact, nullptr);
    ASSERT_TRUE(compact->isVisible());
    EXPECT_EQ(compact->sideBySide(), k.sideBySide);
  }
}

// ---- theme -------------------------------------------------------------------------

namespace {

// A widget drawn on white.
QImage onWhite(QWidget* widget) {
  // The white ground gives transparent parts of the widget a known colour.
  QImage image(widget->size(), QImage::Format_RGB32);
  image.fill(Qt::white);
  widget->render(&image);
  return image;
}

// The most strongly drawn colour of a widget on white: its darkest pixel,
// where text and fills are opaque.
QColor darkest(QWidget* widget) {
  const QImage image = onWhite(widget);
  QColor best = Qt::white;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Only a darker pixel replaces the best one, so a widget that draws nothing gives white.
      if (c.lightness() < best.lightness()) best = c;
    }
  return best;
}

// The colour painted at a point of a widget.
QColor at(QWidget* widget, QPoint point) { return onWhite(widget).pixelColor(point); }

// `colour` over white, as a grab shows a translucent fill.
QColor overWhite(QRgb colour) {
  // Each channel is mixed with 255 by the alpha: black at alpha 128 comes out as 127.
  const double a = qAlpha(colour) / 255.0;
  const auto mix = [a](int c) { return static_cast<int>(std::lround(c * a + 255 * (1 - a))); };
  return QColor(mix(qRed(colour)), mix(qGreen(colour)), mix(qBlue(colour)));
}

// Up to 6 steps per channel are allowed for blending and rounding; alpha is not compared.
bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6 && std::abs(a.blue() - b.blue()) <= 6;
}

}  // namespace

// Where the theme names a colour the window keeps it; everywhere else the
// colour comes from the scheme generated from the brand blue.
TEST(Theme, ColoursTheThemeDoesNotNameComeFromTheScheme) {
  Window w;
  // The tour appears only when the preferences are loaded and start-up has finished, so both are
  // set by hand.
  w.c().preferencesLoaded = true;
  w.c().initialized = true;
  w.show({1280, 840});
  w.notify();
  DesktopOnboarding* tour = w.shell().tour();
  ASSERT_TRUE(tour->isVisible());
  auto* bar = tour->findChild<platform::ui::ProgressLine*>();
  ASSERT_NE(bar, nullptr);

  QWidget host;
  // The host paints itself white, so the translucent fill of the disabled button ends up over
  // white, just as overWhite() works it out.
  host.setAutoFillBackground(true);
  QPalette white = host.palette();
  white.setColor(QPalette::Window, Qt::white);
  host.setPalette(white);
  auto* layout = new QVBoxLayout(&host);
  QPushButton* text = themedButton(ButtonKind::text, &host);
  text->setText(QStringLiteral("Scan again"));
  QPushButton* filled = themedButton(ButtonKind::filled, &host);
  filled->setText(QStringLiteral("Safe clean"));
  QPushButton* disabled = themedButton(ButtonKind::filled, &host);
  disabled->setText(QStringLiteral("Safe clean"));
  disabled->setEnabled(false);
  for (QWidget* b : {static_cast<QWidget*>(text), static_cast<QWidget*>(filled), static_cast<QWidget*>(disabled)})
    layout->addWidget(b);
  host.show();
  drain_events();

  const QColor primary = QColor::fromRgba(theme::kScheme.primary);
  struct Case {
    const char* what;
    QColor shown;
    QColor expected;
  };
  // Fills are sampled a few pixels in from the left edge at half height, clear of the border and
  // the label. The disabled button is read from a picture of its host, since its colour depends on
  // what lies behind it. For text and icons the darkest pixel is taken.
  const Case cases[] = {
      // The tour is drawn in the theme's primary colour.
      {"tour progress", at(bar, {2, bar->height() / 2}), primary},
      {"tour step icon", darkest(tour->findChild<QLabel*>()), primary},
      {"text button", darkest(text), primary},
      {"disabled filled button", at(&host, disabled->geometry().topLeft() + QPoint(6, disabled->height() / 2)),
       overWhite(theme::kDisabledContainer)},
      // Named by the theme: the filled button's brand blue.
      {"filled button", at(filled, {6, filled->height() / 2}), QColor::fromRgba(theme::kBrandBlue)},
  };
  for (const Case& k : cases)
    EXPECT_TRUE(near(k.shown, k.expected)) << k.what << ": " << k.shown.name().toStdString() << ", not "
                                           << k.expected.name().toStdString();
  // The placeholder colour is set in the application's palette, so it is read there and not from a
  // widget.
  EXPECT_EQ(QApplication::palette().color(QPalette::PlaceholderText), QColor::fromRgba(theme::kScheme.onSurfaceVariant));
}

// ---- frame -------------------------------------------------------------------------

TEST(Frame, TheSidebarFrom850AndTheBottomBarBelow) {
  Window w;
  // 850 is the first width with the sidebar and 849 the last with the bottom bar. The order
  // crosses the limit at each step, so both directions of the change are covered.
  for (auto [width, sidebar] : {std::pair{850, true}, {849, false}, {1280, true}, {800, false}}) {
    SCOPED_TRACE(width);
    w.show({width, 840});
    EXPECT_EQ(w.shell().sidebar()->isVisible(), sidebar);
    EXPECT_EQ(w.shell().bottomBar()->isVisible(), !sidebar);
  }
}

// The narrow bar has five entries, fewer than there are pages. Findings lights entry 0, as the
// overview does, while activity and settings both light entry 4.
TEST(Frame, TheNarrowBarLightsTheEntryThatLeadsToThePage) {
  Window w;
  w.show({800, 840});
  struct Case {
    Destination destination;
    int lit;
  };
  for (Case k : {Case{Destination::activity, 4}, {Destination::findings, 0}, {Destination::settings, 4},
                 {Destination::overview, 0}, {Destination::videos, 2}}) {
    w.c().navigate(k.destination);
    drain_events();
    // All five are compared, so a second lit entry would fail as well.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(w.shell().bottomItem(i)->isChecked(), i == k.lit) << i;
  }
  // Choosing an entry navigates.
  QTest::mouseClick(w.shell().bottomItem(1), Qt::LeftButton);
  EXPECT_EQ(w.c().destination, Destination::photos);
}

TEST(Frame, TheFindingsEntryCountsOnlyWhenThereAreFindings) {
  Window w;
  w.show();
  // With nothing found the count is an empty string, not "0".
  EXPECT_EQ(w.shell().navCount(Destination::findings), QString());
  // Three different ids make three entries, which is the number the sidebar shows.
  for (const char* id : {"a", "b", "c"}) w.c().findings.upsert(finding(id));
  w.notify();
  EXPECT_EQ(w.shell().navCount(Destination::findings), QStringLiteral("3"));
  EXPECT_EQ(w.shell().navCount(Destination::overview), QString());
}

// Walks one window through the states that decide between page, access page and panel. Work in
// progress shows the panel, except during a preparation or when the overview follows a scan
// itself.
TEST(Frame, AnOpenPreparationReplacesThePageAndHidesThePanelAndTheBar) {
  Window w;
  w.show();
  w.c().workState = WorkState::cleaning;
  w.c().navigate(Destination::settings);
  drain_events();
  EXPECT_TRUE(w.shell().activityPanel()->isVisible());
  EXPECT_EQ(w.shell().currentPage(), w.shell().page(Destination::settings));

  // The cleaning state and the settings page are left as they were, so the open preparation alone
  // makes the difference.
  w.c().preparingScan = true;
  w.notify();
  EXPECT_EQ(w.shell().currentPage(), w.shell().scanAccessPage());
  EXPECT_FALSE(w.shell().activityPanel()->isVisible());
  EXPECT_FALSE(w.shell().findingsSelectionBar()->isVisible());

  // A scan on the overview shows the live card in place of the panel.
  w.c().preparingScan = false;
  // These two fields are not notified separately; the navigation that follows brings the window up
  // to date.
  w.c().workState = WorkState::scanning;
  w.c().navigate(Destination::overview);
  drain_events();
  EXPECT_FALSE(w.shell().activityPanel()->isVisible());
  // The scan goes on, but only the overview has the live card, so on another page the panel is
  // needed again.
  w.c().navigate(Destination::settings);
  drain_events();
  EXPECT_TRUE(w.shell().activityPanel()->isVisible());
  // After a cancel the panel stays though nothing is busy.
  w.c().workState = WorkState::cancelled;
  w.notify();
  EXPECT_TRUE(w.shell().activityPanel()->isVisible());
  // Idle is what takes the panel away, unlike cancelled just before.
  w.c().workState = WorkState::idle;
  w.notify();
  EXPECT_FALSE(w.shell().activityPanel()->isVisible());
}

namespace {
// Returns the first visible confirmation, or null. A closed dialog may exist until its deletion is
// handled, so being in the list is not enough.
platform::ui::ConfirmDialog* openDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<platform::ui::ConfirmDialog*>(widget); d && d->isVisible()) return d;
  return nullptr;
}
// Counts them all, because openDialog() stops at the first and could not show that a second one
// opened.
int openDialogs() {
  int n = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<platform::ui::ConfirmDialog*>(widget); d && d->isVisible()) ++n;
  return n;
}
}  // namespace

TEST(Frame, ConfirmOpensOneDialogAtATimeAndAClickOutsideAnswersFalse) {
  Window w;
  w.show();
  // The dialog is already open when confirm() returns, and the result arrives later, once the user
  // has answered.
  auto first = w.shell().confirm(QStringLiteral("Remove original?"), new QLabel(QStringLiteral("x")),
                                 QStringLiteral("Remove"), true);
  ASSERT_NE(openDialog(), nullptr);
  EXPECT_TRUE(w.shell().state()._dialogOpen);
  // Asked while the first question is open, this one is answered with false and opens nothing.
  auto second = w.shell().confirm(QStringLiteral("Again?"), new QLabel(QStringLiteral("y")), QStringLiteral("Remove"));
  EXPECT_FALSE(wait_for(std::move(second)));
  EXPECT_EQ(openDialogs(), 1);

  // The dialog widget reaches beyond its panel, so a click near its corner counts as a click
  // outside.
  QTest::mouseClick(openDialog(), Qt::LeftButton, {}, QPoint(4, 4));
  EXPECT_FALSE(wait_for(std::move(first)));
  EXPECT_FALSE(w.shell().state()._dialogOpen);
  drain_events();

  // A new question can be asked only because the first one cleared _dialogOpen when it closed.
  auto third = w.shell().confirm(QStringLiteral("Remove?"), new QLabel(QStringLiteral("z")), QStringLiteral("Remove"));
  ASSERT_NE(openDialog(), nullptr);
  QTest::mouseClick(openDialog()->actionButton(), Qt::LeftButton);
  EXPECT_TRUE(wait_for(std::move(third)));
}

// The dialog reads like the window: its font, its content with room around
// it, and "Keep reviewing" as a brand-blue text button.
TEST(Frame, TheConfirmationLooksLikeTheWindow) {
  Window w;
  w.show();
  // The font is set on the window and not on the application, so the dialog has to take it from
  // there.
  w.app().setFont(themeFont(13, 400));
  auto* content = new QLabel(QStringLiteral("Review the selected files before continuing."));
  auto asking = w.shell().confirm(QStringLiteral("Remove 1 selected item?"), content, QStringLiteral("Move to Trash"), true);
  platform::ui::ConfirmDialog* dialog = openDialog();
  ASSERT_NE(dialog, nullptr);
  drain_events();
  EXPECT_EQ(dialog->font().families(), w.app().font().families());
  auto* scroll = dialog->findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  // The content's top left corner as seen in the scroll area; 12 pixels or more on both axes is
  // the room around it.
  const QPoint at = content->mapTo(scroll->viewport(), QPoint());
  EXPECT_GE(at.x(), 12);
  EXPECT_GE(at.y(), 12);
  QPushButton* keep = dialog->cancelButton();
  EXPECT_EQ(keep->text(), QStringLiteral("Keep reviewing"));
  EXPECT_GE(keep->font().weight(), QFont::DemiBold);
  const QImage shot = keep->grab().toImage();
  // Counts clearly blue pixels. The loose limits leave room for softened letter edges, and asking
  // for more than 10 keeps a stray pixel from passing.
  int blue = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (c.blue() > 180 && c.red() < 90 && c.green() < 170) ++blue;
    }
  EXPECT_GT(blue, 10);
  // Closing the dialog answers the question with false, so nothing is left waiting when the window
  // goes.
  dialog->reject();
  EXPECT_FALSE(wait_for(std::move(asking)));
}

TEST(Blocks, TheHeadingAndTheCardRowsDecideByTheirWidth) {
  Heading heading;
  heading.set(QStringLiteral("Eyebrow"), QStringLiteral("Title"), QStringLiteral("Text"));
  heading.setAction(new QPushButton(QStringLiteral("Go")));
  heading.show();
  // Two separate limits: from 650 the action sits beside the title, and from 500 the title is 36
  // pixels instead of 28. At 649 and 500 the action has moved while the title is still large.
  for (auto [width, beside, size] : {std::tuple{650, true, 36}, {649, false, 36}, {500, false, 36}, {499, false, 28}}) {
    SCOPED_TRACE(width);
    heading.resize(width, 200);
    EXPECT_EQ(heading.actionBesideTitle(), beside);
    EXPECT_EQ(heading.title()->font().pixelSize(), size);
  }
  ResponsiveCards cards({new QWidget, new QWidget, new QWidget});
  cards.show();
  // The cards form a row from 720 pixels on.
  for (auto [width, row] : {std::pair{720, true}, {719, false}}) {
    cards.resize(width, 300);
    EXPECT_EQ(cards.isRow(), row) << width;
  }
  EXPECT_EQ(formatCount(0), QStringLiteral("0"));
}

namespace {

// Each entry card whole at its place and none over the next.
void expectEntryCardsWhole(Window& w) {
  auto* page = static_cast<OverviewPage*>(w.shell().page(Destination::overview));
  ResponsiveCards* box = page->entryCards();
  QRect previous;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    QWidget* card = page->entryCard(i);
    // A card whose text wraps needs a height that depends on its width, so the plain size hint
    // would be wrong for it.
    const int needed = card->hasHeightForWidth() ? card->heightForWidth(card->width()) : card->sizeHint().height();
    EXPECT_GE(card->height(), needed);
    // QRect::bottom() is the last row inside the rectangle, hence the 1 taken from the height.
    EXPECT_LE(card->geometry().bottom(), box->height() - 1);
    // For the first card `previous` is still an empty rectangle, which intersects nothing.
    EXPECT_FALSE(card->geometry().intersects(previous));
    previous = card->geometry();
  }
}

void expectTopTagIn(Window& w, const char* language) {
  Tag* tag = w.shell().topBar()->findChild<Tag*>(QStringLiteral("top-tag"));
  ASSERT_NE(tag, nullptr);
  // The accessible name holds the whole translated text, however the tag breaks it into lines.
  EXPECT_EQ(tag->accessibleName(), in(language, QStringLiteral("LOCAL PROCESSING")));
  // A width left over from the old language would differ from the hint for the new words.
  EXPECT_EQ(tag->width(), tag->sizeHint().width());
}

}  // namespace

// The words of a new language reach what was measured in the old one: the
// top bar's tag and the entry cards, placed by hand.
TEST(Frame, ALanguageChangeRemeasuresTheTopTagAndTheEntryCards) {
  // One size on each side of the 850 limit, so both the sidebar layout and the narrow one are
  // measured.
  for (QSize size : {QSize(1280, 840), QSize(800, 840)}) {
    SCOPED_TRACE(size.width());
    Window w({"en-US"});
    w.c().reducedMotion = true;
    w.show(size);
    // The same window goes through the languages in turn, so each is laid out over the sizes of
    // the one before.
    for (const char* language : {"de", "zh-CN", "ja"}) {
      SCOPED_TRACE(language);
      wait_for(w.c().setLanguage(QString::fromLatin1(language)));
      drain_events();
      // The tag is checked only at widths that have the sidebar.
      if (size.width() >= 850) expectTopTagIn(w, language);
      expectEntryCardsWhole(w);
    }
  }
}

// Start-up with a stored language other than the system's.
TEST(Frame, TheStoredLanguageAtStartUpPlacesTheEntryCards) {
  Window w({"en-US"});
  {
    platform::ui::Preferences prefs(w.folder() + "/prefs.ini");
    prefs.set_string("language", "de");
    prefs.sync();
  }
  // Shown in English first, so the cards have been measured once before start-up reads the stored
  // German.
  w.show({800, 840});
  wait_for(w.c().initialize());
  drain_events();
  // If the language had not changed, the check below would only prove the English layout, so the
  // test stops here.
  ASSERT_EQ(OrvaneStrings::current(), QStringLiteral("de"));
  expectEntryCardsWhole(w);
}

TEST(Blocks, APrimaryActionCardIsDisabledWhileBusyAndAnOtherIsNot) {
  int pressed = 0;
  ActionCard primary(Glyph::search, true, [&] { ++pressed; });
  ActionCard other(Glyph::film, false, [&] { ++pressed; });
  // The last argument says that work is going on. Only the card built with `true` as its second
  // argument reacts to it.
  for (ActionCard* card : {&primary, &other}) card->set(QStringLiteral("T"), QStringLiteral("x"), QStringLiteral("Go"), true);
  EXPECT_FALSE(primary.button()->isEnabled());
  EXPECT_TRUE(other.button()->isEnabled());
  primary.set(QStringLiteral("T"), QStringLiteral("x"), QStringLiteral("Go"), false);
  EXPECT_TRUE(primary.button()->isEnabled());
  // Both cards share the counter, so the 1 below comes from this click alone.
  QTest::mouseClick(primary.button(), Qt::LeftButton);
  EXPECT_EQ(pressed, 1);
}

// The tour needs loaded preferences, a finished start-up, no work in progress and no earlier
// dismissal. The conditions are met one by one, with a check after each.
TEST(Frame, TheTourWaitsForThePreferencesAndComesBackOnReplay) {
  Window w;
  w.show();
  EXPECT_FALSE(w.shell().tourBox()->isVisible());
  w.c().preferencesLoaded = true;
  w.notify();
  EXPECT_FALSE(w.shell().tourBox()->isVisible());  // start-up has not finished
  w.c().initialized = true;
  w.notify();
  EXPECT_TRUE(w.shell().tourBox()->isVisible());
  w.c().workState = WorkState::cleaning;
  w.notify();
  EXPECT_FALSE(w.shell().tourBox()->isVisible());  // never while busy
  // Finished work does not count as busy, so the tour returns by itself.
  w.c().workState = WorkState::complete;
  w.notify();
  EXPECT_TRUE(w.shell().tourBox()->isVisible());

  QTest::mouseClick(w.shell().tour()->skipButton(), Qt::LeftButton);
  drain_events();
  EXPECT_FALSE(w.shell().tourBox()->isVisible());
  // Skipping is recorded in the controller and not just by hiding the box, so the tour stays away
  // until it is replayed.
  EXPECT_TRUE(w.c().tourDismissed);

  // A replay from Settings shows it again from the first step.
  w.c().navigate(Destination::settings);
  drain_events();
  auto* settings = static_cast<SettingsPage*>(w.shell().page(Destination::settings));
  QTest::mouseClick(settings->replayTour(), Qt::LeftButton);
  drain_events();
  EXPECT_TRUE(w.shell().tourBox()->isVisible());
  EXPECT_EQ(w.shell().tour()->step(), 0);
  // The replay button is on the settings page, and pressing it also leads back to the overview.
  EXPECT_EQ(w.c().destination, Destination::overview);
}

// Japanese wraps the card onto more lines than English at this width.
TEST(Frame, TheTourCardIsWholeInANarrowWindow) {
  Window w;
  w.show({800, 640});
  w.c().preferencesLoaded = true;
  w.c().initialized = true;
  DesktopOnboarding* tour = w.shell().tour();
  for (const char* code : {"en", "ja"}) {
    SCOPED_TRACE(code);
    // The language is switched in the translator directly, past the controller, so the window has
    // to be notified to take up the new words.
    OrvaneStrings::use(QString::fromLatin1(code));
    w.notify();
    drain_events();
    ASSERT_TRUE(tour->isVisible());
    // The height the card needs at the width it has now; a longer translation raises it.
    const int needed = tour->hasHeightForWidth() ? tour->heightForWidth(tour->width()) : tour->minimumSizeHint().height();
    EXPECT_GE(tour->height(), needed);
    // The visible region shrinks where a parent cuts a widget off or another widget covers it, so
    // only a card that is whole matches its own rectangle.
    EXPECT_EQ(tour->visibleRegion().boundingRect(), tour->rect());
    for (QWidget* button : {tour->skipButton(), tour->nextButton()})
      EXPECT_EQ(button->visibleRegion().boundingRect(), button->rect());
  }
}

// The same words serve as tooltip and as accessible name, so a screen reader announces what the
// pointer shows.
TEST(Frame, TheRefreshButtonIsNamedAndRefusesWhileBusy) {
  Window w;
  w.show();
  QAbstractButton* refresh = w.shell().refreshButton();
  EXPECT_EQ(refresh->toolTip(), QStringLiteral("Refresh available storage"));
  EXPECT_EQ(refresh->accessibleName(), QStringLiteral("Refresh available storage"));
  EXPECT_TRUE(refresh->isEnabled());
  // The state is set by hand, so the button is tested against a scan that never runs.
  w.c().workState = WorkState::scanning;
  w.notify();
  EXPECT_FALSE(refresh->isEnabled());
}

TEST(Frame, BannersShowTheControllersMessagesAndCloseClearsBoth) {
  Window w;
  w.show();
  w.c().error = QStringLiteral("Disk unavailable");
  w.c().notice = QStringLiteral("Saved");
  w.notify();
  EXPECT_TRUE(w.shell().errorBanner()->isVisible());
  EXPECT_EQ(w.shell().errorBanner()->text(), QStringLiteral("Disk unavailable"));
  EXPECT_TRUE(w.shell().noticeBanner()->isVisible());
  // Only the error is closed, yet the notice goes too. The controller's error is emptied as well,
  // so the next update does not bring the banner back.
  QTest::mouseClick(w.shell().errorBanner()->closeButton(), Qt::LeftButton);
  drain_events();
  EXPECT_FALSE(w.c().error.has_value());
  EXPECT_FALSE(w.shell().errorBanner()->isVisible());
  EXPECT_FALSE(w.shell().noticeBanner()->isVisible());
}
