/*
 * Builds one controller at a time and drives it by hand, so that a test decides when time passes
 * and when queued work runs. The channels are scripted before a controller exists; make() then
 * creates one and counts its notifications, and started() also runs its initialize(). run()
 * carries a task to its end, start() leaves it open, and settleFor() moves the clock with the
 * queue pumped at each step. Each new controller in a test opens the same preferences file, which
 * is how a restart is played through.
 */
#pragma once
// A controller on the real messenger with fake native, media and adapter
// handlers, a scripted engine, preferences in a private folder and a manual
// clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvane_core/controller.hpp"
#include "orvane_engine/testing/drive.hpp"
#include "orvane_engine/testing/scripted_engine.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"

#include "tarnwell/qt_test.hpp"

namespace orvane::testing {

using namespace std::chrono_literals;
using orvane_engine::testing::FakeChannel;
using orvane_engine::testing::FakeEvents;
using orvane_engine::testing::ordered;
using orvane_engine::testing::Outcome;
using orvane_engine::testing::ScriptedEngine;
using platform::channel::List;

// The id doubles as the title, so a test can recognise a location by either.
inline Map location(const std::string& id, const std::string& path, const std::string& kind = "personal",
                    bool advanced = false) {
  Map m;
  m.set("id", Value(id));
  m.set("title", Value(id));
  m.set("path", Value(path));
  m.set("kind", Value(kind));
  m.set("advanced", Value(advanced));
  return m;
}

// An empty path leaves the key out altogether, so by default the finding has no path at all rather
// than an empty one.
inline Map findingMap(const std::string& id, std::int64_t bytes, const std::string& tier = "recommended",
                      const std::string& action = "trash", const std::string& path = {}) {
  Map m;
  m.set("id", Value(id));
  m.set("title", Value(id));
  m.set("category", Value("Large files"));
  m.set("tier", Value(tier));
  m.set("action", Value(action));
  m.set("bytes", Value::int64(bytes));
  if (!path.empty()) m.set("path", Value(path));
  return m;
}

// Drops the result so that a Task<bool> fits run() and start(), which take Task<>. An exception
// from the task still passes through.
inline Task<> ignore(Task<bool> task) { co_await std::move(task); }

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    EXPECT_TRUE(folder.valid());
    native.answer("setUILanguage", Value(Map{{"updated", true}}));
    native.answer("systemInfo", Value(Map{{"freeBytes", Value::int64(5000)},
                                          {"totalBytes", Value::int64(10000)},
                                          {"volumeId", "vol-1"}}));
    native.answer("cancel", Value(Map{}));
    media.answer("capabilities", Value(Map{{"available", true}}));
    adapter.answer("adapterInfo", Value(Map{{"workerPath", "/app/ov-worker"}, {"homePath", "/home/adapter"}}));
    adapter.answer("cancel", Value(Map{}));
    platform::channel::EventChannel(messenger.native(), "orvane/events").set_stream_handler(nativeEvents);
    platform::channel::EventChannel(messenger.native(), "orvane/mediaEvents").set_stream_handler(mediaEvents);
  }
  // Disposes first and then pumps, so queued work still finds a living controller; the members are
  // destroyed only after this body ends.
  ~ControllerTest() override {
    if (controller) {
      controller->dispose();
      orvane_engine::testing::pump();
    }
  }

  std::string prefsFile() const { return folder.path() + "/prefs.ini"; }
  std::string support() const { return folder.path() + "/support"; }

  OrvaneController::Options options() {
    OrvaneController::Options o;
    o.endpoint = messenger.ui();
    o.clock = &clock;
    o.engine.engine = &engine;
    o.engine.clock = &clock;
    const std::string file = prefsFile();
    o.preferences = [file] { return std::make_unique<platform::ui::Preferences>(file); };
    // home is read through the fixture at each call, so a test can change it after the controller
    // is made. The two folder paths are copied into their functions instead.
    o.home = [this] { return home; };
    const std::string folderPath = support();
    o.applicationSupport = [folderPath] { return folderPath; };
    // The counter belongs to the fixture and make() does not reset it: the first id is "id-1", and
    // a second controller goes on from where the first stopped.
    o.uuid = [this] { return "id-" + std::to_string(++ids); };
    return o;
  }

  // The old controller is disposed and its queued work pumped before it is replaced, which ends
  // every reference to it. The listener is added after construction, so notifications counts only
  // what happens from then on.
  OrvaneController& make() {
    if (controller) {
      controller->dispose();
      orvane_engine::testing::pump();
    }
    controller = std::make_unique<OrvaneController>(options());
    notifications = 0;
    listening = controller->addListener([this] { ++notifications; });
    return *controller;
  }

  // Writes preferences as an earlier run would have left them.
  template <class F>
  void stored(F write) {
    // Uses a Preferences object of its own and syncs it to the file, so this has to run before the
    // controller under test opens its preferences.
    platform::ui::Preferences prefs(prefsFile());
    write(prefs);
    prefs.sync();
  }

  // Fails the test if the task does not end within the given steps or ends with an error. The
  // ASSERT macros return from this function only, so the calling test goes on after a failure.
  void run(Task<> task, int steps = 200) {
    Outcome out;
    platform::ui::detach(orvane_engine::testing::settle(std::move(task), &out), {});
    orvane_engine::testing::drive(clock, out, steps);
    ASSERT_TRUE(out.done) << "the task did not end";
    ASSERT_FALSE(out.error) << out.message();
  }
  // Starts a task and pumps, without waiting for its end.
  std::shared_ptr<Outcome> start(Task<> task) {
    // The task writes its result through the raw pointer, so the caller has to keep the returned
    // one until the task has ended.
    auto out = std::make_shared<Outcome>();
    platform::ui::detach(orvane_engine::testing::settle(std::move(task), out.get()), {});
    orvane_engine::testing::pump();
    return out;
  }
  // Small steps let work that is woken by one step set a timer that fires in a later one. A span
  // that is not a multiple of 10 ms is rounded up: 25 ms moves the clock by 30 ms.
  void settleFor(std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 10ms) {
      clock.advance(10ms);
      orvane_engine::testing::pump();
    }
  }

  OrvaneController& started() {
    OrvaneController& c = make();
    run(c.initialize());
    return c;
  }

  platform::ui::PrivateTempFolder folder{"controller-test"};
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  platform::ui::ManualClock clock;
  ScriptedEngine engine;
  FakeChannel native{messenger.native(), "orvane/native"};
  FakeChannel media{messenger.native(), "orvane/media"};
  FakeChannel adapter{messenger.native(), "orvane/engine_adapter"};
  std::shared_ptr<FakeEvents> nativeEvents = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeEvents> mediaEvents = std::make_shared<FakeEvents>();
  std::optional<std::string> home = std::string("/home/u");
  int ids = 0;
  // Declared after the messenger, the clock and the engine it points to, because members are
  // destroyed in reverse order.
  std::unique_ptr<OrvaneController> controller;
  int notifications = 0;
  platform::ui::Subscription listening;
};

}  // namespace orvane::testing
