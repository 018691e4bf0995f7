/*
 * A test sets the controller's fields first, then calls open(), which builds the shell over that
 * controller, shows it and syncs it; later changes reach the screen through refresh(), and
 * settle() lets deferred work finish. Preferences, home and application support all point into one
 * temporary folder. The animation switch and the language outlive a single test, so TearDown sets
 * both back for the next one.
 */
#pragma once
// The real controller over channels nobody answers, a shell on top, and the
// helpers the photos and videos pages' tests share.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <ostream>
#include <string>

#include "orvane_app/controls.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/kit.hpp"
#include "tarnwell/qt_test.hpp"

#include <gtest/gtest.h>

namespace orvane::testing {

inline OrvaneController::Options controllerOptions(platform::channel::Endpoint endpoint, const QString& folder) {
  OrvaneController::Options options;
  options.endpoint = endpoint;
  const std::string file = (folder + QStringLiteral("/prefs.ini")).toStdString();
  // The lambdas hold the path by value, because they can run after this function's arguments are
  // gone.
  options.preferences = [file] { return std::make_unique<platform::ui::Preferences>(file); };
  options.home = [folder] { return folder.toStdString(); };
  options.applicationSupport = [folder] { return folder.toStdString(); };
  return options;
}

// The animations' clock, moved by hand.
struct VirtualTime {
  std::int64_t now = 20'000;
  VirtualTime() {
    // The clock captures this, so the object has to stay in place while animations read the time;
    // the destructor takes the lambda out again.
    Motion::setClock([this] { return now; });
  }
  ~VirtualTime() { Motion::setClock({}); }
};

class MediaPageTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the controller needs the folder's
  // path and the messenger's endpoint, and the folder is deleted last.
  QTemporaryDir folder;
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  OrvaneController controller{controllerOptions(messenger.ui(), folder.path())};
  std::unique_ptr<OrvaneShell> window;

  void SetUp() override {
    Motion::setAnimationsDisabled(true);
    controller.tourDismissed = true;
  }
  void TearDown() override {
    // The shell was built on the controller, so it goes first; events it left queued are then
    // drained while the controller and queue still exist.
    window.reset();
    tarnwell::qt_test::drain_events();
    Motion::setAnimationsDisabled(false);
    OrvaneStrings::use(QStringLiteral("en"));
  }
  void open(Destination destination, int width = 1200, int height = 900) {
    controller.destination = destination;
    window = std::make_unique<OrvaneShell>(controller);
    window->resize(width, height);
    window->show();
    window->sync();
    QApplication::processEvents();
  }
  // Syncs as a notification of the controller would.
  void refresh() {
    window->sync();
    QApplication::processEvents();
  }
  // Lets queued rebuilds run.
  void settle() {
    // Handling one event can post another, and processEvents() leaves deferred deletes waiting, so
    // they are sent explicitly in each round.
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  OrvaneShellState& state() { return window->state(); }

  static platform::ui::ConfirmDialog* openDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<platform::ui::ConfirmDialog*>(widget); d && d->isVisible()) return d;
    // A dialog embedded in the window is not top-level, so the second pass looks through all
    // widgets.
    for (QWidget* widget : QApplication::allWidgets())
      if (auto* d = dynamic_cast<platform::ui::ConfirmDialog*>(widget); d && d->isVisible()) return d;
    return nullptr;
  }
  // The texts of the labels inside a widget, joined by newlines.
  static QString labelTexts(QWidget* root) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>())
      if (!label->text().isEmpty()) texts << label->text();
    return texts.join(u'\n');
  }
  void screenshot(QWidget& widget, const QString& name) {
    settle();
    QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
    widget.grab().toImage().save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + name + QStringLiteral(".png"));
  }
};

}  // namespace orvane::testing
