#pragma once
// The root view of the user interface: it creates the one controller,
// starts its start-up, keeps the interface language in step with the
// user's choice or the device languages, applies the reduce-motion setting
// and the theme, and syncs the window on every notification.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "orvane_core/controller.hpp"
#include "platform/ui/services.hpp"

namespace orvane {

class OrvaneShell;

class OrvaneApp : public QWidget {
 public:
  struct Options {
    OrvaneController::Options controller;
    // The device's preferred locales; the system's when empty.
    platform::ui::SystemLocales::Source locales;
    // Whether start-up runs on mount (tests may drive it themselves).
    bool initialize = true;
    // The desktop's text scale factor; the desktop's own when empty.
    std::function<double()> textScale;
  };
  explicit OrvaneApp(Options options, QWidget* parent = nullptr);
  ~OrvaneApp() override;

  OrvaneController& controller() { return *controller_; }
  OrvaneShell& shell() { return *shell_; }
  // Rebuilds the window as a notification does.
  void rebuild();
  // The device languages changed.
  void didChangeLocales();

 private:
  std::unique_ptr<OrvaneController> controller_;
  std::unique_ptr<platform::ui::SystemLocales> locales_;
  std::function<double()> textScale_;
  OrvaneShell* shell_;
  platform::ui::Subscription subscription_;
};

// The user interface's entry: mounts a new root view in `host` (the
// application window's content), talking to the native side through `ui`.
OrvaneApp* main(QWidget& host, platform::channel::Endpoint ui);

// The application theme on the whole program: palette, font and tooltip delay.
void applyTheme();

}  // namespace orvane
