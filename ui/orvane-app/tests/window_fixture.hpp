#pragma once
// A window on a private messenger with no native side: every native call
// fails as unserved, preferences live in a private folder, and the device
// languages are whatever the test says.

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "orvane_app/app.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/services.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane::testing {

struct VirtualTime {
  std::int64_t now = 50'000;
  VirtualTime() {
    Motion::setClock([this] { return now; });
  }
  ~VirtualTime() { Motion::setClock({}); }
};

class Window {
 public:
  // `textScale`: the desktop's text scale factor the window is given.
  explicit Window(std::vector<std::string> locales = {"en-US"}, bool initialize = false, double textScale = 1.0)
      : locales_(std::make_shared<std::vector<std::string>>(std::move(locales))) {
    OrvaneApp::Options options;
    options.controller.endpoint = messenger_.ui();
    const std::string dir = folder_.path();
    options.controller.preferences = [dir] { return std::make_unique<platform::ui::Preferences>(dir + "/prefs.ini"); };
    options.controller.applicationSupport = [dir] { return dir + "/support"; };
    options.controller.home = [dir] { return std::optional<std::string>(dir); };
    auto shared = locales_;
    options.locales = [shared] { return *shared; };
    options.initialize = initialize;
    options.textScale = [textScale] { return textScale; };
    app_ = std::make_unique<OrvaneApp>(std::move(options));
    app_->resize(1280, 840);
  }
  ~Window() {
    app_.reset();
    tarnwell::qt_test::drain_events();
    OrvaneStrings::use(QStringLiteral("en"));
    Motion::setAnimationsDisabled(false);
  }

  OrvaneApp& app() { return *app_; }
  OrvaneController& c() { return app_->controller(); }
  OrvaneShell& shell() { return app_->shell(); }
  std::string folder() const { return folder_.path(); }
  // Where a test may serve native calls for a while.
  platform::channel::Messenger& messenger() { return messenger_; }
  void setLocales(std::vector<std::string> locales) { *locales_ = std::move(locales); }

  void show(QSize size = {1280, 840}) {
    app_->resize(size);
    app_->show();
    QApplication::processEvents();
  }
  // Notifies as the controller does after a change of its fields.
  void notify() {
    c()._update();
    QApplication::processEvents();
  }
  template <class T>
  T* find(const QString& name) const {
    return app_->findChild<T*>(name);
  }
  // A PNG of the window in the build folder, for people to look at.
  void screenshot(const QString& name) {
    QApplication::processEvents();
    QDir().mkpath(QStringLiteral(ORVANE_SCREENSHOT_OUT));
    app_->grab().save(QStringLiteral(ORVANE_SCREENSHOT_OUT "/") + name + QStringLiteral(".png"));
  }

 private:
  platform::channel::QtMainQueue queue_;
  platform::channel::Messenger messenger_{queue_};
  platform::ui::PrivateTempFolder folder_;
  std::shared_ptr<std::vector<std::string>> locales_;
  std::unique_ptr<OrvaneApp> app_;
};

}  // namespace orvane::testing
