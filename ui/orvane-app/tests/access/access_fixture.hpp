/*
 * Lets a test write controller state directly and read the outcome off the widgets. A test fills
 * the location list with locations(), sets flags through c(), calls refresh() to push that state
 * into the window, then reads or clicks widgets. Clicks that would start a long operation end in
 * counters and lists instead. Language, animation switch and version text are shared by the whole
 * process, so TearDown puts them back for the next test.
 */
#pragma once
// The real controller over channels nobody answers, the window on top with
// the scan-access page, and recorders in place of the long operations.

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_app/access/scan_access_page.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"

#include "tarnwell/qt_test.hpp"

namespace orvane::testing {

// The defaults describe an included personal folder that has not been probed, so a test case names
// just the fields it is about.
struct Location {
  std::string id;
  std::string kind = "personal";
  std::string status = "unchecked";
  bool included = true;
  std::string title{};  // the id when empty
  std::string path{};   // /Users/me/<id> when empty
  bool advanced = false;
  std::string reason{};
};

class AccessTest : public ::testing::Test {
 protected:
  QTemporaryDir folder;
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  std::unique_ptr<OrvaneController> controller;
  std::unique_ptr<OrvaneShell> window;
  ScanAccessPage* page = nullptr;
  ScanAccessActions* actions = nullptr;
  // std::nullopt stands for the usual places, a string for one folder.
  std::vector<std::optional<QString>> scopes;
  int chooses = 0, reloads = 0, checks = 0, stops = 0, starts = 0;
  QStringList settings;

  void SetUp() override {
    Motion::setAnimationsDisabled(true);
    OrvaneController::Options options;
    options.endpoint = messenger.ui();
    const QString dir = folder.path();
    const std::string file = (dir + QStringLiteral("/prefs.ini")).toStdString();
    // The lambdas copy the path, because they may run after SetUp has returned and its locals are
    // gone.
    options.preferences = [file] { return std::make_unique<platform::ui::Preferences>(file); };
    options.home = [dir] { return dir.toStdString(); };
    options.applicationSupport = [dir] { return dir.toStdString(); };
    controller = std::make_unique<OrvaneController>(std::move(options));
    c().tourDismissed = true;
    c().preparingScan = true;
    window = std::make_unique<OrvaneShell>(c());
    window->resize(1100, 900);
    page = ScanAccessPage::of(*window);
    actions = window->findChild<ScanAccessActions*>(QStringLiteral("scan-access-actions"));
    AccessCalls& calls = page->calls();
    calls.setScanScope = [this](OrvaneController&, std::optional<QString> root) { scopes.push_back(root); };
    calls.chooseDifferentFolder = [this](OrvaneController&) { ++chooses; };
    calls.reloadScanPreparation = [this](OrvaneController&) { ++reloads; };
    calls.checkScanAccess = [this](OrvaneController&) { ++checks; };
    calls.stopAccessCheck = [this](OrvaneController&) { ++stops; };
    calls.startPreparedScan = [this](OrvaneController&) { ++starts; };
    calls.openSettings = [this](OrvaneController&, QString section) { settings << section; };
    window->show();
    refresh();
  }
  void TearDown() override {
    // The window was built on the controller and refers to it, so it has to go first.
    window.reset();
    controller.reset();
    Motion::setAnimationsDisabled(false);
    OrvaneStrings::use(QStringLiteral("en"));
    setSystemVersionText(std::nullopt);
  }

  OrvaneController& c() { return *controller; }
  void refresh() {
    window->sync();
    // Several rounds, because handling one event can post another, such as a layout pass after a
    // resize.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  // Replaces the records and the included set together, so nothing of an earlier case remains. The
  // widgets show the new list after the next refresh().
  void locations(const std::vector<Location>& list) {
    c().accessLocations.clear();
    c().includedLocations.clear();
    for (const Location& l : list) {
      const std::string path = l.path.empty() ? "/Users/me/" + l.id : l.path;
      Map record{{"id", l.id}, {"title", l.title.empty() ? l.id : l.title}, {"path", path},
                 {"kind", l.kind}, {"advanced", l.advanced}, {"status", l.status}};
      // An empty reason is stored as a null value, not as an empty string.
      record.set("reason", l.reason.empty() ? Value() : Value(l.reason));
      c().accessLocations.push_back(std::move(record));
      // Inclusion is kept by path, not by id: {.id = "trash"} enters the set as /Users/me/trash.
      if (l.included) c().includedLocations.insert(QString::fromStdString(path));
    }
  }

  // Every screen's test leaves a picture of it in the build folder.
  void shot(const QString& name) {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
    window->grab().toImage().save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + name + QStringLiteral(".png"));
  }

  static QString label(const QPushButton* button) { return button->accessibleName(); }
  // Asks whether the widget would be visible with the window on screen, so the result does not
  // depend on the window's own visibility.
  bool shown(const QWidget* w) const { return w->isVisibleTo(window.get()); }
};

}  // namespace orvane::testing
