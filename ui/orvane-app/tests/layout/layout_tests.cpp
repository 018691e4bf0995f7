// Every page and dialog of the window, filled, in each of the eight
// languages at the narrow, middle and wide widths: no text cut that the
// screens do not cut on purpose, no two sibling widgets over each other, every
// icon from the icon font. Once from start-up in the language and once after
// changing to it from another.

#include <QApplication>
#include <QDialog>
#include <gtest/gtest.h>

#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QPainter>
#include <QToolButton>

#include <functional>
#include <set>

#include "layout/screen_checks.hpp"
#include "orvane_app/activity_page.hpp"
#include "orvane_app/customer_session.hpp"
#include "orvane_app/findings/review_table.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/pages.hpp"
#include "orvane_app/photo_compare/photo_compare_view.hpp"
#include "orvane_app/photos/photos_page.hpp"
#include "orvane_engine/testing/scripted_engine.hpp"
#include "window_fixture.hpp"

using namespace orvane;
using namespace orvane::testing;
using tarnwell::qt_test::drain_events;
using tarnwell::qt_test::run_until;
using tarnwell::qt_test::wait_for;

namespace {

// The narrow window (bottom bar, narrow table), the middle one (sidebar,
// medium table, cards in a column) and the wide one.
constexpr int kWidths[] = {480, 900, 1280};
constexpr int kHeight = 840;

// Texts the screens cut with an ellipsis when there is no room.
const CutRules kCuts{{
    "panel-title", "panel-detail",      // the activity panel's lines
    "measured-volume",                  // the storage card's volume: two lines
    "scan-card-line",                   // the live scan card's step line
    "previous-root",                    // "Use … again" on the scan-access page
    "scope-subtitle",                   // a scope option's subtitle: two lines
    "tile-name",                        // a category tile's name: two lines
    "selection-categories",             // the selection bar's categories
    "line",                             // a collapsed item of the cleanup review
    "photo-caption",                    // a photo tile's caption: two lines
    "details-line", "details-reason",   // the compare view's lines
    "video-row-title", "video-row-line", "selected-video-title", "selected-video-line",
}};

// Views that page sideways by swipes and arrows: the compare view's photos.
const std::set<QString> kPagers{"compare-pager"};

// Category names and titles as the findings carry them.
const TextRules kAsCarried{{"tile-name"}};

// Widgets that lie over others by design.
const OverlapRules kOverlays{{
    "photo-overlay", "photo-toggle",  // a photo tile's frame, pill and mark lie on its picture
}};

Map finding(const std::string& home, const char* id, const char* category, const char* tier, const char* action,
            std::int64_t bytes, const std::string& path) {
  return Map{{"id", id},         {"title", id},       {"category", category}, {"tier", tier},
             {"action", action}, {"bytes", Value::int64(bytes)}, {"path", home + path}};
}

Map photoMember(const char* id, std::int64_t bytes, bool suggested = false, bool favorite = false) {
  Map m{{"assetId", id}, {"bytesKnown", true}, {"bytes", Value::int64(bytes)}};
  if (suggested) m.set("suggestedKeep", true);
  if (favorite) m.set("favorite", true);
  m.set("reasons", Value(platform::channel::List{Value("Sharpest of the set")}));
  return m;
}

Map photoGroup(const char* id, const char* category, std::vector<Map> members) {
  platform::channel::List list, assets;
  for (Map& m : members) {
    assets.emplace_back(*m.find("assetId"));
    list.emplace_back(std::move(m));
  }
  return Map{{"id", id},           {"title", id},      {"category", category},
             {"tier", "review"},   {"action", "photoDelete"}, {"reason", "Engine reason"},
             {"bytesKnown", true}, {"bytes", Value::int64(8'400'000)},
             {"assetIds", Value(std::move(assets))}, {"members", Value(std::move(list))}};
}

Map similarGroup() {
  return photoGroup("similar", "similar",
                    {photoMember("s1", 3'000'000, true, true), photoMember("s2", 3'100'000), photoMember("s3", 2'900'000),
                     photoMember("s4", 3'300'000), photoMember("s5", 3'000'000)});
}

// A controller state that fills every page.
void fill(Window& w) {
  OrvaneController& c = w.c();
  const std::string home = w.folder();
  c.initialized = true;
  c.preferencesLoaded = true;
  c.tourDismissed = true;
  c.reducedMotion = true;
  Map& info = c.systemInfo;
  info["totalBytes"] = Value::int64(500'000'000'000);
  info["freeBytes"] = Value::int64(123'400'000'000);
  info["deviceName"] = "Workstation";
  info["volumePath"] = "/";

  c.findings.clear();
  c.findings.upsert(finding(home, "Xcode DerivedData", "Developer caches", "recommended", "trash", 12'400'000'000,
                            "/Library/Developer/Xcode/DerivedData"));
  c.findings.upsert(finding(home, "npm cache", "Package caches", "recommended", "tool", 3'100'000'000, "/.npm/_cacache"));
  c.findings.upsert(finding(home, "Old installer.dmg", "Downloads", "review", "trash", 2'600'000'000,
                            "/Downloads/Old installer.dmg"));
  c.findings.upsert(finding(home, "Mail attachments", "App data", "protected", "none", 900'000'000, "/Library/Mail"));
  c.findings.upsert(finding(home, "Messages", "App data", "unreadable", "none", 0, "/Library/Messages"));
  c.findings.upsert(finding(home, "target", "Build folders", "review", "trash", 1'800'000'000, "/code/app/target"));
  // A title of one long word, as cache files are often named.
  c.findings.upsert(finding(home, "com.apple.SafariTechnologyPreview.SafeBrowsing.cache", "Developer caches", "recommended",
                            "trash", 640'000'000, "/Library/Caches/com.apple.SafariTechnologyPreview.SafeBrowsing.cache"));
  c.findings.upsert(finding(home, "Holiday.mov", "Large videos", "review", "trash", 4'200'000'000, "/Movies/Holiday.mov"));
  c.findings.upsert(photoGroup("dupes", "duplicates",
                               {photoMember("p1", 4'200'000, true), photoMember("p2", 4'200'000), photoMember("p3", 4'200'000)}));
  c.findings.upsert(similarGroup());
  c.scanProcessed = 48'213;
  c.scanRoot = QString::fromStdString(home);
  c.resumableScans = {Map{{"jobId", "paused-1"}, {"resumeAvailable", true},
                          {"roots", Value(platform::channel::List{Value(home + "/Documents")})}}};

  c.videoPath = QString::fromStdString(home + "/Movies/Holiday.mov");
  c.videoFindingId = QStringLiteral("Holiday.mov");
  c.compressionResult = Map{{"inputBytes", Value::int64(4'200'000'000)}, {"outputBytes", Value::int64(1'000)},
                            {"path", home + "/Movies/Holiday smaller.mp4"}, {"verified", true}};

  c.history = {Map{{"id", "s1"}, {"created", "2026-03-04T09:05:00Z"},
                   {"items", Value(platform::channel::List{Value(Map{{"id", "i1"}}), Value(Map{{"id", "i2"}})})}},
               Map{{"id", "t1"}, {"destination", "owningTool"}, {"status", "pending"}, {"restorable", false}},
               Map{{"id", "ph"}, {"restorable", false}, {"status", "completed"}}};
  c.activity.clear();
  c.archives = {Map{{"id", "a1"}, {"state", "ready"}, {"bytes", Value::int64(2'400'000)},
                    {"metadata", Map{{"originalFilename", "IMG_0042.HEIC"}}}}};
  c.pairingPayload = QStringLiteral("{\"host\":\"192.0.2.1\"}");
  c.workState = WorkState::complete;
  c.freedBytes = 2'400'000'000;
  c.awaitingBytes = 1'100'000'000;
  c.cleanupRecorded = true;
  c.accessLocations.clear();
  c.includedLocations.clear();
  for (const char* id : {"Downloads", "Desktop", "Documents", "Library/Caches"}) {
    const std::string path = home + "/" + id;
    c.accessLocations.push_back(Map{{"id", id}, {"title", id}, {"path", path}, {"kind", "personal"}, {"advanced", false},
                                    {"status", "ready"}, {"reason", Value()}});
    c.includedLocations.insert(QString::fromStdString(path));
  }
}

struct Scene {
  const char* name;
  std::function<void(Window&)> enter;  // sets the scene up
  std::function<QWidget*(Window&)> dialog = {};  // the dialog it opened, checked instead of the window
  std::function<void(Window&)> leave = {};  // puts back what the scene changed
};

QWidget* openDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<QDialog*>(widget) && widget->isVisible()) return widget;
  return nullptr;
}

void closeDialogs() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) dialog->reject();
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (auto* view = dynamic_cast<PhotoCompareView*>(child)) view->dismiss();
  }
  drain_events();
}



void go(Window& w, Destination d, std::function<void(OrvaneController&)> adjust = {}) {
  OrvaneController& c = w.c();
  c.preparingScan = false;
  c.advancedPreparation = false;
  c.workState = WorkState::complete;
  c.error.reset();
  c.notice.reset();
  c.navigate(d);
  if (adjust) adjust(c);
  w.notify();
}

QWidget* compareView(Window& w, bool sideBySide) {
  platform::ui::detach(PhotosPage::of(w.shell())->viewPhoto(similarGroup(), 1, sideBySide));
  drain_events();
  return PhotosPage::of(w.shell())->compareView();
}

// The window before any scan, and back to the filled state after.
void firstRun(Window& w, int generation, bool scanning = false) {
  w.shell().state()._manualReviewGeneration.reset();
  go(w, Destination::findings, [&](OrvaneController& c) {
    if (!scanning) c.findings.clear();
    c.scanGeneration = generation;
    if (scanning) {
      c.workState = WorkState::scanning;
      c.phase = QStringLiteral("Downloads");
    }
  });
}
void refill(Window& w) {
  w.c().scanGeneration = 0;
  fill(w);
  go(w, Destination::overview);
}

const std::vector<Scene>& scenes() {
  static const std::vector<Scene> all = {
      {"overview", [](Window& w) { go(w, Destination::overview); }},
      {"overview-scanning", [](Window& w) {
         go(w, Destination::overview, [](OrvaneController& c) {
           c.workState = WorkState::scanning;
           c.phaseCount = 6;
           c.phaseIndex = 3;
           c.phase = QStringLiteral("Downloads");
           c.processed = 48'213;
           c.elapsedSeconds = 83;
         });
       }},
      {"tour", [](Window& w) {
         w.c().tourDismissed = false;
         go(w, Destination::overview);
       }},
      {"findings", [](Window& w) {
         w.c().tourDismissed = true;
         go(w, Destination::findings);
       }},
      {"manual-review", [](Window& w) {
         go(w, Destination::findings, [&](OrvaneController& c) {
           w.shell().state()._manualReviewGeneration = c.scanGeneration;
           c.selected.insert(QStringLiteral("Xcode DerivedData"));
           c.selected.insert(QStringLiteral("target"));
         });
         if (ReviewTable* table = FindingsPage::of(w.shell())->reviewTable(); table && !table->isExpanded("target"))
           table->toggleExpanded(QStringLiteral("target"));
         drain_events();
       }},
      {"cleanup-review", [](Window&) {},
       [](Window& w) -> QWidget* {
         platform::ui::detach(FindingsPage::of(w.shell())->confirmCleanup(w.shell()));
         drain_events();
         return openDialog();
       }},
      // Skipped items past a dozen, some longer than the card is wide: one list of wrapped lines.
      {"cleanup-skipped", [](Window& w) {
         go(w, Destination::findings, [](OrvaneController& c) {
           c.issues.insert(QStringLiteral("Xcode DerivedData"),
                           QStringLiteral("The file changed after the scan, so it was left where it is. Scan again to "
                                          "review it with what it holds now"));
           for (int i = 0; i < 30; ++i) c.issues.insert(QStringLiteral("gone-%1").arg(i), QStringLiteral("In use"));
           c.issues.insert(QStringLiteral("target"), QStringLiteral("/Users/someone/Projects/") + QString(90, u'x'));
         });
       },
       {}, [](Window& w) {
         w.c().issues.clear();
         w.notify();
       }},
      {"findings-first-run", [](Window& w) { firstRun(w, 0); }, {}, refill},
      {"findings-nothing-found", [](Window& w) { firstRun(w, 1); }, {}, refill},
      {"findings-first-scan", [](Window& w) { firstRun(w, 1, true); }, {}, refill},
      {"photos", [](Window& w) {
         go(w, Destination::photos);
         w.shell().state()._selectedPhotos.insert(QStringLiteral("p2"));
         w.notify();
       }},
      {"photo-removal", [](Window&) {},
       [](Window& w) -> QWidget* {
         platform::ui::detach(PhotosPage::of(w.shell())->confirmPhotoDelete({QStringLiteral("p2")}));
         drain_events();
         return openDialog();
       }},
      {"photo-compare", [](Window& w) { go(w, Destination::photos); },
       [](Window& w) { return compareView(w, false); }},
      {"photo-compare-side-by-side", [](Window& w) { go(w, Destination::photos); },
       [](Window& w) { return compareView(w, true); }},
      {"videos", [](Window& w) {
         w.shell().state()._selectedPhotos.clear();
         go(w, Destination::videos);
       }},
      {"companion", [](Window& w) { go(w, Destination::companion); }},
      {"activity", [](Window& w) { go(w, Destination::activity); }},
      {"trash-guide", [](Window&) {},
       [](Window& w) -> QWidget* {
         platform::ui::detach(permanentGuide(w.shell(), false));
         drain_events();
         return openDialog();
       }},
      {"settings-cleaning", [](Window& w) {
         go(w, Destination::settings, [](OrvaneController& c) {
           c.workState = WorkState::cleaning;
           c.progress = 0.4;
           c.processed = 12;
           c.total = 30;
           c.status = QStringLiteral("Cleaning up");
           c.error = QStringLiteral("Not every requested removal was confirmed. Scan again before choosing more items.");
           c.notice = QStringLiteral("Storage refreshed");
         });
       }},
      {"open-source-notices", [](Window& w) { go(w, Destination::settings); },
       [](Window& w) -> QWidget* {
         w.find<SettingsPage>(QStringLiteral("settings"))->noticesButton()->click();
         drain_events();
         return openDialog();
       }},
      {"settings-customer-sessions", [](Window& w) {
         go(w, Destination::settings, [](OrvaneController& c) {
           c.unfinishedCustomerSessions = {QStringLiteral("0f1e2d3c-aaaa"), QStringLiteral("77aa")};
         });
       },
       {}, [](Window& w) { w.c().unfinishedCustomerSessions.clear(); }},
      {"customer-consent", [](Window& w) { go(w, Destination::settings); },
       [](Window& w) -> QWidget* {
         orvane_engine::testing::FakeChannel native(w.messenger().native(), "orvane/native");
         native.answer("chooseFolder", Value(Map{{"path", w.folder() + "/Backups"}}));
         platform::ui::detach(_beginCustomerSession(w.shell()));
         run_until([] { return openDialog() != nullptr; });
         return openDialog();
       }},
      {"customer-finish", [](Window& w) {
         go(w, Destination::companion, [](OrvaneController& c) {
           c.customerSessionId = QStringLiteral("0f1e2d3c-aaaa");
           c.unfinishedCustomerSessions = {QStringLiteral("0f1e2d3c-aaaa")};
         });
       },
       [](Window& w) -> QWidget* {
         platform::ui::detach(_finishCustomerSession(w.shell()));
         drain_events();
         return openDialog();
       },
       [](Window& w) {
         w.c().customerSessionId.reset();
         w.c().unfinishedCustomerSessions.clear();
         w.notify();
       }},
      {"scan-access", [](Window& w) { go(w, Destination::overview, [](OrvaneController& c) { c.preparingScan = true; }); }},
      // One folder the system keeps closed: the settings button names the pane.
      {"scan-access-blocked", [](Window& w) {
         go(w, Destination::overview, [](OrvaneController& c) {
           c.preparingScan = true;
           c.accessLocations.front().set("status", "denied");
         });
       },
       {}, [](Window& w) { w.c().accessLocations.front().set("status", "ready"); }},
      {"advanced-clean", [](Window& w) {
         go(w, Destination::overview, [](OrvaneController& c) {
           c.preparingScan = true;
           c.advancedPreparation = true;
         });
       }},
  };
  return all;
}

// What the checks met on the way, so that a test can tell they looked.
struct Met {
  std::set<char32_t> glyphs;
  std::size_t reviewRows = 0, paintedParts = 0, sidebarEntries = 0;
  std::size_t wrappedTags = 0;
};

// Every scene at every width; the faults named by scene, width and widget.
std::vector<QString> checkAll(Window& w, Met* met = nullptr) {
  std::vector<QString> found;
  for (const Scene& scene : scenes()) {
    w.show({kWidths[std::size(kWidths) - 1], kHeight});
    scene.enter(w);
    QWidget* dialog = scene.dialog ? scene.dialog(w) : nullptr;
    if (scene.dialog && !dialog) {
      found.push_back(QString::fromLatin1(scene.name) + QStringLiteral(": the dialog did not open"));
      continue;
    }
    for (const int width : kWidths) {
      w.show({width, kHeight});
      drain_events();
      QWidget* root = dialog ? dialog : static_cast<QWidget*>(&w.app());
      std::vector<Fault> faults;
      findCutText(root, kCuts, faults);
      findOverlaps(root, kOverlays, faults);
      findWideContent(root, kPagers, faults);
      findUntranslated(root, kAsCarried, faults);
      findMnemonics(root, faults);
      findCutReviewRows(root, faults, met ? &met->reviewRows : nullptr);
      findCutPaintedParts(root, faults, met ? &met->paintedParts : nullptr);
      findCutSidebarEntries(root, faults, met ? &met->sidebarEntries : nullptr);
      if (iconFontInstalled()) findStrayGlyphs(root, faults, met ? &met->glyphs : nullptr);
      if (met)
        for (const QWidget* child : root->findChildren<const QWidget*>())  // a Tag has no meta-object of its own
          if (auto* t = dynamic_cast<const Tag*>(child); t && t->isVisibleTo(root) && t->lines().size() > 1) ++met->wrappedTags;
      // A picture of each screen that shows a fault, for people to look at.
      if (!faults.empty()) {
        QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
        root->grab().save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/layout_%1_%2_%3.png")
                              .arg(OrvaneStrings::current(), QString::fromLatin1(scene.name))
                              .arg(width));
      }
      for (const Fault& f : faults)
        found.push_back(QString::fromLatin1(scene.name) + u' ' + QString::number(width) + QStringLiteral(": ") + f.what);
    }
    if (dialog) closeDialogs();
    if (scene.leave) scene.leave(w);
  }
  return found;
}

void expectClean(const std::vector<QString>& faults) {
  for (const QString& f : faults) ADD_FAILURE() << f.toStdString();
}

// How many faults `find` sees on a small screen that `build` fills.
std::size_t faultsFound(const std::function<void(QWidget&)>& build,
                        const std::function<void(QWidget*, std::vector<Fault>&)>& find) {
  QWidget root;
  root.resize(200, 100);
  build(root);
  root.show();
  std::vector<Fault> faults;
  find(&root, faults);
  return faults.size();
}

// The checks themselves, each on a small screen that has its fault and on
// the same screen without it.
TEST(ScreenChecks, FindWhatAPersonWouldSee) {
  struct Case {
    const char* name;
    std::function<void(QWidget&)> build;
    std::size_t faults;
  };
  const auto label = [](QWidget& root, const QString& text, QRect where, const char* name = "") {
    auto* l = new QLabel(text, &root);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(where);
    return l;
  };
  // A page in a scroll area as the window's, its content at least `least` wide.
  const auto page = [](QWidget& root, int least, Qt::ScrollBarPolicy sideways) {
    auto* area = new QScrollArea(&root);
    area->setGeometry(0, 0, 200, 100);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(sideways);
    auto* content = new QWidget;
    content->setMinimumWidth(least);
    area->setWidget(content);
  };
  // A close cross alone in a fixed box, as the compare view's.
  const auto glyphButton = [](QWidget& root, QRect where) {
    auto* button = new QToolButton(&root);
    button->setText(QString::fromUcs4(U"\ue5cd", 1));
    button->setFont(glyphFont(22));
    button->setGeometry(where);
  };
  // A sidebar entry that paints its label, cut short where it has no room.
  class Entry : public QAbstractButton {
   public:
    using QAbstractButton::QAbstractButton;
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.drawText(rect(), Qt::AlignVCenter, p.fontMetrics().elidedText(text(), Qt::ElideRight, width()));
    }
  };
  const auto entry = [](QWidget& root, const QString& text, QRect where) {
    auto* e = new Entry(&root);
    e->setObjectName(QStringLiteral("nav-entry"));
    e->setText(text);
    e->setGeometry(where);
  };
  const QString longText = QStringLiteral("Every finding explains its purpose");
  // A tag of three short words and a long one.
  const auto tag = [](QWidget& root, int width, int height) {
    (new Tag(QStringLiteral("Moved to Trash and recoverable"), QColor(0x17856C), std::nullopt, &root))
        ->setGeometry(0, 0, width, height);
  };
  const Case cases[] = {
      {"text that fits", [&](QWidget& r) { label(r, "Fits", {0, 0, 200, 30}); }, 0},
      {"text wider than its label", [&](QWidget& r) { label(r, longText, {0, 0, 40, 30}); }, 1},
      {"wrapped text taller than its label", [&](QWidget& r) { label(r, longText, {0, 0, 60, 14})->setWordWrap(true); }, 1},
      {"a label its parent cuts", [&](QWidget& r) { label(r, "Fits", {180, 0, 60, 30}); }, 1},
      {"a label the screens elide", [&](QWidget& r) { label(r, longText, {0, 0, 40, 30}, "line"); }, 0},
      {"siblings side by side", [&](QWidget& r) { label(r, "A", {0, 0, 50, 30}), label(r, "B", {50, 0, 50, 30}); }, 0},
      {"siblings over each other", [&](QWidget& r) { label(r, "A", {0, 0, 50, 30}), label(r, "B", {40, 0, 50, 30}); }, 1},
      {"a badge laid on a picture", [&](QWidget& r) { label(r, "A", {0, 0, 50, 30}), label(r, "B", {40, 0, 50, 30}, "photo-toggle"); }, 0},
      {"a page no wider than its view", [&](QWidget& r) { page(r, 150, Qt::ScrollBarAlwaysOff); }, 0},
      {"a page wider than its view", [&](QWidget& r) { page(r, 400, Qt::ScrollBarAlwaysOff); }, 1},
      {"a wide page that scrolls sideways", [&](QWidget& r) { page(r, 400, Qt::ScrollBarAlwaysOn); }, 0},
      {"a glyph button that holds its glyph", [&](QWidget& r) { glyphButton(r, {0, 0, 48, 40}); }, 0},
      {"a glyph button smaller than its glyph", [&](QWidget& r) { glyphButton(r, {0, 0, 12, 40}); }, 1},
      {"a tag on one line", [&](QWidget& r) { tag(r, 190, 30); }, 0},
      {"a tag wrapped onto more lines", [&](QWidget& r) { tag(r, 80, 70); }, 0},
      {"a tag shorter than its lines", [&](QWidget& r) { tag(r, 80, 24); }, 1},
      {"a tag narrower than its widest word", [&](QWidget& r) { tag(r, 30, 95); }, 1},
      {"a sidebar entry with its label whole", [&](QWidget& r) { entry(r, "Fits", {0, 0, 200, 40}); }, 0},
      {"a sidebar entry with its label cut", [&](QWidget& r) { entry(r, longText, {0, 0, 100, 40}); }, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(faultsFound(k.build, [](QWidget* root, std::vector<Fault>& faults) {
                findCutText(root, kCuts, faults);
                findOverlaps(root, kOverlays, faults);
                findWideContent(root, kPagers, faults);
                findCutSidebarEntries(root, faults);
              }),
              k.faults);
  }
}

// An English text whose translation exists is found in another language;
// the translated text and a category name as carried are not.
TEST(ScreenChecks, FindTextsLeftInEnglish) {
  OrvaneStrings::use(QStringLiteral("ja"));
  ASSERT_EQ(OrvaneStrings::current(), "ja");
  QWidget root;
  root.resize(300, 100);
  (new QLabel(QStringLiteral("Scan again"), &root))->setGeometry(0, 0, 150, 30);
  (new QLabel(orvane::tr(QStringLiteral("Scan again")), &root))->setGeometry(0, 30, 150, 30);
  auto* name = new QLabel(QStringLiteral("Downloads"), &root);
  name->setObjectName(QStringLiteral("tile-name"));
  name->setGeometry(0, 60, 150, 30);
  root.show();
  std::vector<Fault> faults;
  findUntranslated(&root, kAsCarried, faults);
  OrvaneStrings::use(QStringLiteral("en"));
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_TRUE(faults.front().what.contains(QStringLiteral("\"Scan again\""))) << faults.front().what.toStdString();
}

// A lone "&" on a button, a menu item, a tab or a label with a buddy is
// found; a doubled one, and any "&" on a plain label, is not.
TEST(ScreenChecks, FindAmpersandsTakenForMnemonics) {
  struct Case {
    const char* name;
    std::function<void(QWidget&)> build;
    std::size_t faults;
  };
  const QString lone = QStringLiteral("Open Files & Folders settings");
  const QString doubled = QStringLiteral("Open Files && Folders settings");
  const auto button = [](QWidget& root, const QString& text) { (new QPushButton(text, &root))->setGeometry(0, 0, 200, 40); };
  const auto menu = [](QWidget& root, const QString& text) {
    auto* tool = new QToolButton(&root);
    tool->setMenu(new QMenu(tool));
    tool->menu()->addAction(text);
  };
  const auto label = [](QWidget& root, const QString& text, bool buddy) {
    auto* l = new QLabel(text, &root);
    if (buddy) l->setBuddy(new QLineEdit(&root));
  };
  const Case cases[] = {
      {"a button with a lone &", [&](QWidget& r) { button(r, lone); }, 1},
      {"a button with its & doubled", [&](QWidget& r) { button(r, doubled); }, 0},
      {"a button given its text by the window's helper", [&](QWidget& r) {
         auto* b = themedButton(ButtonKind::text, &r);
         setButton(b, lone);
       }, 0},
      {"a menu item with a lone &", [&](QWidget& r) { menu(r, lone); }, 1},
      {"a menu item with its & doubled", [&](QWidget& r) { menu(r, doubled); }, 0},
      {"a tab with a lone &", [&](QWidget& r) { (new QTabBar(&r))->addTab(lone); }, 1},
      {"a plain label with a lone &", [&](QWidget& r) { label(r, lone, false); }, 0},
      {"a label with a buddy and a lone &", [&](QWidget& r) { label(r, lone, true); }, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(faultsFound(k.build, [](QWidget* root, std::vector<Fault>& faults) { findMnemonics(root, faults); }), k.faults);
  }
  // What the helper's button shows is the text as written.
  QPushButton* b = themedButton(ButtonKind::text);
  setButton(b, lone);
  EXPECT_EQ(textOf(b), lone);
  EXPECT_EQ(b->accessibleName(), lone);
  EXPECT_TRUE(QKeySequence::mnemonic(b->text()).isEmpty());
  delete b;
}

// A glyph in a text font, as a label's text or painted, is found; the same
// glyph from the icon font is not.
TEST(ScreenChecks, FindGlyphsOutsideTheIconFont) {
  if (!iconFontInstalled()) GTEST_SKIP() << "the icon font is not installed";
  class Painted : public QWidget {
   public:
    explicit Painted(QFont font, QWidget* parent) : QWidget(parent), font_(std::move(font)) {}
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.setFont(font_);
      p.drawText(rect(), Qt::AlignCenter, QString::fromUcs4(U"\ue145", 1));
    }
    QFont font_;
  };
  QFont text = themeFont(13, 400);
  for (const bool icon : {false, true}) {
    SCOPED_TRACE(icon);
    QWidget root;
    root.resize(100, 100);
    auto* glyph = new QLabel(QString::fromUcs4(U"\ue14d", 1), &root);
    glyph->setFont(icon ? glyphFont(16) : text);
    glyph->setGeometry(0, 0, 40, 40);
    (new Painted(icon ? glyphFont(16) : text, &root))->setGeometry(50, 0, 40, 40);
    root.show();
    std::vector<Fault> faults;
    std::set<char32_t> seen;
    findStrayGlyphs(&root, faults, &seen);
    // Both are painted in the text font; the label's text counts once more
    // where a text font of the machine has a glyph there.
    const std::size_t fromText = drawingFamily(text, 0xe14d) != iconFamily() ? 1 : 0;
    EXPECT_EQ(faults.size(), icon ? 0u : 2 + fromText);
    EXPECT_EQ(seen, (std::set<char32_t>{0xe145, 0xe14d}));
  }
}

class Layout : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { closeDialogs(); }
};

// From start-up: the stored language differs from the device's.
TEST_P(Layout, EveryScreenFromStartUp) {
  const QString language = QString::fromLatin1(GetParam());
  Window w({"en-US"});
  {
    platform::ui::Preferences prefs(w.folder() + "/prefs.ini");
    prefs.set_string("language", language.toStdString());
    prefs.sync();
  }
  w.show({kWidths[0], kHeight});
  wait_for(w.c().initialize());
  drain_events();
  ASSERT_EQ(OrvaneStrings::current(), language);
  fill(w);
  Met met;
  expectClean(checkAll(w, &met));
  // Painted glyphs were met too: the lock of the top bar's tag.
  if (iconFontInstalled()) {
    EXPECT_TRUE(met.glyphs.contains(iconCodePoint(Icon::lock)));
  }
  // And painted rows: the review table's and the archive's.
  EXPECT_GT(met.reviewRows, 0u);
  EXPECT_GT(met.paintedParts, 0u);
  // And the sidebar's entries, at the widths that show it.
  EXPECT_GT(met.sidebarEntries, 0u);
}

// With the desktop's text scaled up: larger tiles, the heroes and the review
// toolbar stacked, the review table's larger text; tags wrap where narrow.
TEST_P(Layout, EveryScreenWithLargerText) {
  const QString language = QString::fromLatin1(GetParam());
  Window w({"en-US"}, false, 1.5);
  wait_for(w.c().setLanguage(language));
  w.show({kWidths[0], kHeight});
  drain_events();
  ASSERT_EQ(OrvaneStrings::current(), language);
  fill(w);
  Met met;
  expectClean(checkAll(w, &met));
  EXPECT_EQ(FindingsPage::of(w.shell())->tiles()->tileSide(), 270);
  EXPECT_GT(met.reviewRows, 0u);
}

// After a change from the language before it in the list (English from Chinese).
TEST_P(Layout, EveryScreenAfterALanguageChange) {
  const QString language = QString::fromLatin1(GetParam());
  const auto names = OrvaneStrings::languageNames();
  QString before;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (QString::fromLatin1(names[i].code) == language) before = QString::fromLatin1(names[(i + names.size() - 1) % names.size()].code);
  Window w({"en-US"});
  w.show({kWidths[1], kHeight});
  wait_for(w.c().setLanguage(before));
  fill(w);
  for (const Scene& scene : scenes()) {
    scene.enter(w);
    closeDialogs();
    if (scene.leave) scene.leave(w);
  }
  wait_for(w.c().setLanguage(language));
  drain_events();
  ASSERT_EQ(OrvaneStrings::current(), language);
  expectClean(checkAll(w));
}

INSTANTIATE_TEST_SUITE_P(Languages, Layout, ::testing::Values("en", "de", "es", "fr", "pt-BR", "ja", "ko", "zh-CN"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
