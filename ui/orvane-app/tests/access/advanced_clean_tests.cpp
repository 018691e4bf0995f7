/*
 * Checks the advanced form of the scan-access page, which guides the user through switching on
 * Full Disk Access. Each page test puts protected areas and flags into the controller, refreshes,
 * and compares the setup steps, status box, rows and action bar with the expected texts. The
 * system version text selects between the System Preferences and System Settings wording, and it
 * is set to a fixed value so the results do not depend on the machine. Language and version
 * overrides are undone by the base fixture's TearDown.
 */
#include <QAccessible>
#include <QCheckBox>
#include <QTest>

#include "access_fixture.hpp"
#include "orvane_app/access/full_disk_access_illustration.hpp"

namespace {

using namespace orvane;
using orvane::testing::AccessTest;
using orvane::testing::Location;

// Switches the page to its advanced form after the base SetUp, since the controller exists from
// then on. The version starts as 14.5, which selects the System Settings layout; a test that needs
// the older one overrides it and refreshes.
class AdvancedClean : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    c().advancedPreparation = true;
    setSystemVersionText(QStringLiteral("14.5"));
  }
  AdvancedCleanSetup& setup() { return *page->advanced(); }
  FullDiskAccessStatus& status() { return *setup().status(); }
};

// An advanced location whose title falls back to its id and whose path becomes /Users/me/<id>. The
// three arguments are what the counting rules depend on.
Location area(const char* id, const char* status = "unchecked", bool included = true) {
  return Location{.id = id, .kind = "analysis", .status = status, .included = included, .advanced = true};
}

// Versions below 13 are legacy. The number may follow other words, as in "Version 11.6 (Build
// 20G165)", which gives 11. Text without a number, an empty text and a number too large for a
// 64-bit integer all fall to the modern layout.
TEST(LegacySettings, TheFirstNumberOfTheVersionDecides) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"12", true},       {"12.7.4", true},  {"Version 11.6 (Build 20G165)", true}, {"10.15", true},
      {"13", false},      {"13.0", false},   {"Version 14.2.1 (Build 23C71)", false}, {"", false},
      {"macOS", false},   {"99999999999999999999", false},
  };
  for (const auto& [text, legacy] : cases) EXPECT_EQ(legacySettings(QString::fromUtf8(text)), legacy) << text;
}

// The version is read again on refresh, so one window can go through both layouts. "unknown" holds
// no number and must give the same texts as 13. The fourth step has one title for both layouts,
// while the legacy flag still reaches all four pictures.
TEST_F(AdvancedClean, TheVersionChoosesTextsAndPictures) {
  locations({area("mail")});
  struct Case {
    const char* version;
    const char* line;
    const char* step1;
    const char* step2;
    bool legacy;
  };
  const Case cases[] = {
      {"12", "Four steps in System Preferences. tarnwell can’t switch this on for you; macOS keeps that choice with you.",
       "Open Security & Privacy", "Unlock to make changes", true},
      {"13", "Four steps in System Settings. tarnwell can’t switch this on for you; macOS keeps that choice with you.",
       "Open Full Disk Access", "Find tarnwell", false},
      {"unknown", "Four steps in System Settings. tarnwell can’t switch this on for you; macOS keeps that choice with you.",
       "Open Full Disk Access", "Find tarnwell", false},
  };
  for (const Case& k : cases) {
    setSystemVersionText(QString::fromUtf8(k.version));
    refresh();
    ASSERT_TRUE(shown(&setup()));
    EXPECT_EQ(setup().introText(), k.line) << k.version;
    EXPECT_EQ(setup().step(1)->titleText(), k.step1);
    EXPECT_EQ(setup().step(2)->titleText(), k.step2);
    EXPECT_EQ(setup().step(4)->titleText(), "Quit & Reopen, then check");
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(setup().step(n)->illustration()->legacy(), k.legacy) << n;
  }
  // One included area turned to denied gives the singular "1 area" in the status text.
  c().accessLocations[0].set("status", Value("denied"));
  refresh();
  EXPECT_EQ(status().bodyText(),
            "macOS is still blocking 1 area. Finish the steps in System Settings. If you just switched it on, quit and "
            "reopen tarnwell.");
}

// The widths sit on both sides of each limit: one column up to 479, two from 480, four from 1100.
// There is no three-column layout, as four cards would leave a gap in it.
TEST_F(AdvancedClean, TheStepGridFollowsItsWidth) {
  std::vector<FullDiskAccessStep*> cards;
  for (int n = 1; n <= 4; ++n) cards.push_back(new FullDiskAccessStep(n));
  StepGrid grid(cards);
  grid.show();
  const std::vector<std::pair<int, int>> cases = {{1099, 2}, {1100, 4}, {480, 2}, {479, 1}, {1400, 4}};
  for (const auto& [width, columns] : cases) {
    grid.resize(width, grid.heightForWidth(width));
    QCoreApplication::processEvents();
    EXPECT_EQ(grid.columns(), columns) << width;
    // The 14-pixel gaps come off first, then integer division drops the rest. At 1100 with four
    // columns this is (1100 - 42) / 4 = 264, which puts the second card at x = 278.
    const int cardWidth = (width - (columns - 1) * 14) / columns;
    for (int n = 1; n <= 4; ++n) {
      const QRect box = cards[static_cast<std::size_t>(n - 1)]->geometry();
      EXPECT_EQ(box.width(), cardWidth) << width;
      EXPECT_EQ(box.x(), ((n - 1) % columns) * (cardWidth + 14)) << width << " card " << n;
      // Rows are spaced by the height of the first card, so the cards must share one height. With
      // two columns, card 3 lands in column 0 of row 1.
      EXPECT_EQ(box.y(), ((n - 1) / columns) * (cards[0]->height() + 14)) << width << " card " << n;
    }
  }
}

// The other steps must not hold a button at all, not even a hidden one, which is why the child
// search is made besides the accessor.
TEST_F(AdvancedClean, OnlyTheFirstStepOpensTheSettings) {
  locations({area("mail")});
  refresh();
  ASSERT_NE(setup().step(1)->button(), nullptr);
  EXPECT_EQ(label(setup().step(1)->button()), "Open settings");
  for (int n = 2; n <= 4; ++n) {
    EXPECT_EQ(setup().step(n)->button(), nullptr);
    EXPECT_EQ(setup().step(n)->findChild<QPushButton*>(), nullptr) << n;
  }
  QTest::mouseClick(setup().step(1)->button(), Qt::LeftButton);
  EXPECT_EQ(settings, QStringList{QStringLiteral("privacy")});
}

// A running check takes precedence over earlier results. Otherwise an included area that is
// denied, unavailable or still unchecked counts as blocked once something has been probed: denied,
// unavailable and unchecked together give "3 areas". A missing area is left out of both counts, so
// ready plus missing reads as on with 1 area. The settings button belongs to the off state.
TEST_F(AdvancedClean, TheStatusBoxFollowsTheCheck) {
  struct Case {
    std::vector<Location> list;
    bool checking;
    FullDiskAccessStatus::State state;
    const char* title;
    const char* text;
    bool button;
  };
  const std::vector<Case> cases = {
      {{area("mail"), area("messages")}, false, FullDiskAccessStatus::State::notChecked,
       "Full Disk Access hasn’t been checked yet",
       "Follow the steps below, then press Check Full Disk Access at the bottom.", false},
      {{area("mail", "denied"), area("messages")}, true, FullDiskAccessStatus::State::checking,
       "Checking Full Disk Access…", "tarnwell is reading each protected area. Nothing is scanned yet.", false},
      {{area("mail", "denied"), area("messages", "ready")}, false, FullDiskAccessStatus::State::off,
       "Full Disk Access is off",
       "macOS is still blocking 1 area. Finish the steps in System Settings. If you just switched it on, quit and "
       "reopen tarnwell.",
       true},
      {{area("mail", "denied"), area("messages", "unavailable"), area("safari")}, false,
       FullDiskAccessStatus::State::off, "Full Disk Access is off",
       "macOS is still blocking 3 areas. Finish the steps in System Settings. If you just switched it on, quit and "
       "reopen tarnwell.",
       true},
      {{area("mail", "ready"), area("messages", "missing")}, false, FullDiskAccessStatus::State::on,
       "Full Disk Access is on", "1 protected area is ready. Run advanced clean when you’re ready.", false},
      // An excluded area probed ready still counts.
      {{area("mail", "ready"), area("messages", "ready", false), area("safari", "denied", false)}, false,
       FullDiskAccessStatus::State::on, "Full Disk Access is on",
       "2 protected areas are ready. Run advanced clean when you’re ready.", false},
  };
  for (const Case& k : cases) {
    locations(k.list);
    c().checkingAccess = k.checking;
    refresh();
    EXPECT_EQ(status().state(), k.state) << k.title;
    EXPECT_EQ(status().titleText(), k.title);
    EXPECT_EQ(status().bodyText(), k.text);
    EXPECT_EQ(shown(status().settingsButton()), k.button) << k.title;
  }
  // The loop ends in the on state, where the button is hidden, so a denied area brings it back
  // before the click.
  locations({area("mail", "denied")});
  c().checkingAccess = false;
  refresh();
  QTest::mouseClick(status().settingsButton(), Qt::LeftButton);
  EXPECT_EQ(settings, QStringList{QStringLiteral("privacy")});
}

// Assistive technology has to hear about a change of state without focus moving to the box, and
// must not hear the same state twice.
TEST_F(AdvancedClean, TheStatusBoxIsALiveRegion) {
  locations({area("mail")});
  refresh();
  EXPECT_EQ(status().objectName(), "full-disk-access-status");
  QAccessibleInterface* box = QAccessible::queryAccessibleInterface(&status());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->role(), QAccessible::Notification);
  EXPECT_EQ(box->text(QAccessible::Name), "Full Disk Access hasn’t been checked yet");

  std::vector<QWidget*> announced;
  // Installed after the first refresh, so the initial state is not recorded. The two entries
  // expected below are the change to checking and the change to on.
  setAccessAnnouncementObserver([&](QWidget* w) { announced.push_back(w); });
  c().checkingAccess = true;
  refresh();
  refresh();  // the same state again says nothing new
  c().checkingAccess = false;
  c().accessLocations[0].set("status", Value("ready"));
  refresh();
  // The observer holds a reference to the local vector, so it is removed before that vector goes
  // out of scope.
  setAccessAnnouncementObserver({});
  EXPECT_EQ(announced, (std::vector<QWidget*>{&status(), &status()}));
  EXPECT_EQ(box->text(QAccessible::Name), "Full Disk Access is on");
}

// Coverage compares whole path components. /Users/me/Library/Mail lies inside /Users/me/Library,
// while /Users/me/LibraryMail merely begins with the same characters and gets no note.
TEST_F(AdvancedClean, AreasInsideAnIncludedOneAreCovered) {
  locations({Location{.id = "library", .kind = "analysis", .title = "Library", .path = "/Users/me/Library", .advanced = true},
             Location{.id = "mail", .kind = "analysis", .included = false, .title = "Mail",
                      .path = "/Users/me/Library/Mail", .advanced = true},
             Location{.id = "mailbox", .kind = "analysis", .included = false, .title = "Mailbox",
                      .path = "/Users/me/LibraryMail", .advanced = true}});
  refresh();
  const std::vector<AccessRow*> rows = page->rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]->noteText(), "Already covered by Library.");
  EXPECT_TRUE(rows[2]->noteText().isEmpty());
  EXPECT_EQ(rows[1]->checkbox()->accessibleName(), "Include Mail");
}

// Once one area has been probed, the headline counts the ready ones and those still needing
// access, unchecked included: denied plus unchecked gives 0 and 2. One ready area is enough to
// enable the start button. With nothing probed, the headline is an instruction and the check
// button loses its "again". The bar's own settings button stays hidden even with a denied area.
TEST_F(AdvancedClean, TheActionBarInItsAdvancedForm) {
  locations({area("mail", "denied"), area("messages")});
  refresh();
  EXPECT_EQ(actions->headlineText(), "0 protected areas ready · 2 still need Full Disk Access");
  EXPECT_EQ(label(actions->checkButton()), "Check Full Disk Access again");
  EXPECT_FALSE(shown(actions->settingsButton()));
  EXPECT_EQ(label(actions->startButton()), "Run advanced clean");
  EXPECT_FALSE(actions->startButton()->isEnabled());

  locations({area("mail", "ready"), area("messages", "denied")});
  refresh();
  EXPECT_EQ(actions->headlineText(), "1 protected area ready · 1 still needs Full Disk Access");
  EXPECT_TRUE(actions->startButton()->isEnabled());
  locations({area("mail"), area("messages")});
  refresh();
  EXPECT_EQ(actions->headlineText(), "Turn on Full Disk Access, then check it here.");
  EXPECT_EQ(label(actions->checkButton()), "Check Full Disk Access");

  c().checkingAccess = true;
  refresh();
  EXPECT_EQ(actions->hintText(), "Reading only. Full Disk Access is a single switch in System Settings, so macOS shows no pop-up here.");
  EXPECT_EQ(label(actions->stopButton()), "Stop access setup");
  EXPECT_FALSE(setup().backButton()->isEnabled());
}

// Counts of one and two share the same Japanese wording, so an English singular or plural slipped
// into the sentence would show up here.
TEST_F(AdvancedClean, TheJapaneseHeadlineTranslatesTheAreaWord) {
  OrvaneStrings::use(QStringLiteral("ja"));
  const std::vector<std::pair<std::vector<Location>, const char*>> cases = {
      {{area("mail", "ready")}, "保護された領域 1 か所の準備完了"},
      {{area("mail", "ready"), area("messages", "ready")}, "保護された領域 2 か所の準備完了"},
  };
  for (const auto& [list, headline] : cases) {
    locations(list);
    refresh();
    EXPECT_EQ(actions->headlineText(), headline);
  }
}

// Saves four pictures, from advanced_clean_macos12_en to advanced_clean_macos14_ja. The checks
// after the loops rely on its last round, version 14 in Japanese, with the denied area keeping the
// status at off.
TEST_F(AdvancedClean, PicturesOfBothLayoutsInEnglishAndJapanese) {
  locations({area("mail", "ready"), area("messages", "denied")});
  for (const char* version : {"12", "14"}) {
    setSystemVersionText(QString::fromLatin1(version));
    for (const char* code : {"en", "ja"}) {
      OrvaneStrings::use(QString::fromLatin1(code));
      refresh();
      shot(QStringLiteral("advanced_clean_macos%1_%2").arg(QString::fromLatin1(version), QString::fromLatin1(code)));
    }
  }
  // Japanese: the status and the picture's name are translated as wholes.
  EXPECT_EQ(status().titleText(), OrvaneStrings::text(QStringLiteral("Full Disk Access is off")));
  // An English word left inside the Japanese sentence would mean that a fragment was inserted
  // untranslated.
  EXPECT_FALSE(status().bodyText().contains(QStringLiteral("area")));
  EXPECT_FALSE(setup().step(1)->illustration()->accessibleName().contains(QStringLiteral("System")));
}

}  // namespace
