/*
 * Prepares an isolated controller and shell window for one page test. A test calls open() first,
 * which wires the scripted channel, the manual clock and a temporary folder into the controller's
 * options, sets the starting state and then builds the window over it. From then on a controller
 * notification makes the window sync, while refresh() syncs by hand and drains the pending events.
 * TearDown() undoes this in a fixed order and resets the motion and language settings, which live
 * outside the fixture.
 */
#pragma once
// A page of the window on the real controller, over a scripted native
// channel, with virtual time, reduced motion and the window following the
// controller's notifications as the application's root does.

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "orvane_app/controls.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "orvane_engine/testing/scripted_engine.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/services.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::testing {

class PageTest : public ::testing::Test {
 protected:
  QTemporaryDir folder;
  platform::ui::ManualClock clock;
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  orvane_engine::testing::FakeChannel native{messenger.native(), "orvane/native"};
  std::unique_ptr<OrvaneController> controller;
  std::unique_ptr<OrvaneShell> window;
  platform::ui::Subscription listening;

  // The controller on `destination`, then the window over it.
  void open(Destination destination, const std::function<void(OrvaneController::Options&)>& adjust = {}) {
    Motion::setAnimationsDisabled(true);
    OrvaneController::Options options;
    options.endpoint = messenger.ui();
    options.clock = &clock;
    const std::string dir = folder.path().toStdString();
    options.preferences = [dir] { return std::make_unique<platform::ui::Preferences>(dir + "/prefs.ini"); };
    options.home = [dir] { return std::optional<std::string>(dir); };
    options.applicationSupport = [dir] { return dir; };
    // Runs after the defaults are set and before the options are moved into the controller, so a
    // test can replace any of them.
    if (adjust) adjust(options);
    controller = std::make_unique<OrvaneController>(std::move(options));
    controller->tourDismissed = true;
    controller->reducedMotion = true;
    controller->destination = destination;
    controller->_preferences = std::make_unique<platform::ui::Preferences>(dir + "/prefs.ini");
    window = std::make_unique<OrvaneShell>(*controller);
    window->resize(1200, 900);
    window->show();
    listening = controller->addListener([this] {
      if (window) window->sync();
    });
  }
  // Needs open() to have run, as the controller is used unchecked. The listener goes first so that
  // nothing syncs a window being destroyed, and events are drained while the controller still
  // exists.
  void TearDown() override {
    listening.cancel();
    window.reset();
    controller->dispose();
    tarnwell::qt_test::drain_events();
    controller.reset();
    Motion::setAnimationsDisabled(false);
    OrvaneStrings::use(QStringLiteral("en"));
  }
  void refresh() {
    window->sync();
    tarnwell::qt_test::drain_events();
  }
};

}  // namespace orvane::testing
