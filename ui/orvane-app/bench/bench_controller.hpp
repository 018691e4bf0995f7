#pragma once

// The controller of the window's benchmarks: its channels on Qt's main
// queue, its preferences in a temporary folder of its own (which a benchmark
// may fill with files too).

#include <QTemporaryDir>

#include <memory>
#include <string>

#include "orvane_core/controller.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/services.hpp"

namespace orvane::bench {

struct BenchController {
  QTemporaryDir folder;
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  std::unique_ptr<OrvaneController> controller;

  BenchController() {
    OrvaneController::Options options;
    options.endpoint = messenger.ui();
    const std::string prefs = (folder.path() + QStringLiteral("/prefs.ini")).toStdString();
    options.preferences = [prefs] { return std::make_unique<platform::ui::Preferences>(prefs); };
    controller = std::make_unique<OrvaneController>(std::move(options));
  }
};

}  // namespace orvane::bench
