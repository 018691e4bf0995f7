/*
 * Sets the application-wide look and builds the root widget that joins the controller to the shell
 * on screen. The constructor creates the controller, themes the application, picks the language
 * and then lays out the shell. After that, controller notifications, a change of screen DPI and,
 * while no language is chosen, a change of locale all end in rebuild, which passes the current
 * settings to the shell and syncs it. main places one such widget in a host and hands its
 * controller the channel endpoint.
 */
#include "orvane_app/app.hpp"

#include <QApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "orvane_app/controls.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/strings.hpp"
#include "platform/ui/kit.hpp"

namespace orvane {
namespace {

QStringList qt(const std::vector<std::string>& values) {
  QStringList out;
  for (const std::string& v : values) out << QString::fromStdString(v);
  return out;
}

}  // namespace

void applyTheme() {
  // A delay style already in place is kept, so building a second app does not replace the
  // application's style again.
  if (!dynamic_cast<platform::ui::ToolTipDelayStyle*>(QApplication::style()))
    QApplication::setStyle(new platform::ui::ToolTipDelayStyle(theme::kTooltipDelayMs));
  QApplication::setFont(themeFont(13, 400));
  QPalette palette = QApplication::palette();
  palette.setColor(QPalette::Window, QColor(theme::kPageBackground));
  palette.setColor(QPalette::WindowText, QColor(theme::kInk));
  palette.setColor(QPalette::Base, QColor(theme::kTextFieldFill));
  palette.setColor(QPalette::Text, QColor(theme::kInk));
  palette.setColor(QPalette::Button, QColor(theme::kSurface));
  palette.setColor(QPalette::ButtonText, QColor(theme::kInk));
  // What the theme does not name comes from the colour scheme: selected text
  // under the primary colour at 40 %, hints, links and disabled content.
  const theme::ColorScheme& scheme = theme::kScheme;
  palette.setColor(QPalette::Highlight, QColor::fromRgba(theme::withOpacity(scheme.primary, 0.40)));
  palette.setColor(QPalette::HighlightedText, QColor(theme::kInk));
  palette.setColor(QPalette::PlaceholderText, QColor::fromRgba(scheme.onSurfaceVariant));
  palette.setColor(QPalette::Link, QColor::fromRgba(scheme.primary));
  palette.setColor(QPalette::Shadow, QColor::fromRgba(scheme.shadow));
  // setColor without a group writes the active, inactive and disabled groups alike, so the
  // disabled colours have to be set after the lines above.
  for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(QPalette::Disabled, role, QColor::fromRgba(theme::kDisabledContent));
  QApplication::setPalette(palette);
}

OrvaneApp::OrvaneApp(Options options, QWidget* parent)
    : QWidget(parent),
      controller_(std::make_unique<OrvaneController>(std::move(options.controller))),
      locales_(std::make_unique<platform::ui::SystemLocales>(std::move(options.locales))),
      textScale_(options.textScale ? std::move(options.textScale) : std::function<double()>(platform::ui::text_scale)) {
  setObjectName(QStringLiteral("orvane-app"));
  setWindowTitle(QStringLiteral("tarnwell"));
  applyTheme();
  // Before the preferences are read the choice is none: the device decides.
  OrvaneStrings::use(controller_->language, qt(locales_->locales()));
  Motion::setAnimationsDisabled(controller_->reducedMotion || platform::ui::animations_disabled());
  setLocale(OrvaneStrings::locale());

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  shell_ = new OrvaneShell(*controller_, this);
  layout->addWidget(shell_);
  shell_->setTextScale(textScale_());
  if (shell_->textScale() != 1) shell_->sync();
  // A change of the desktop's text scaling reaches the window at once.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] { rebuild(); });

  subscription_ = controller_->addListener([this] { rebuild(); });
  QObject::connect(locales_.get(), &platform::ui::SystemLocales::changed, this, [this] { didChangeLocales(); });
  // Started last, once the shell and the listener are in place, so that notifications sent while
  // it runs reach rebuild.
  if (options.initialize && !controller_->initialized) platform::ui::detach(controller_->initialize());
}

// Qt would delete the shell as a child only after the members, the controller among them, are
// gone, so it is deleted by hand here. The locale watch and the subscription end first, which
// keeps their callbacks from reaching a window that is half torn down.
OrvaneApp::~OrvaneApp() {
  locales_.reset();
  subscription_.cancel();
  // The window reads the controller: it goes first.
  delete shell_;
  shell_ = nullptr;
  controller_->dispose();
}

void OrvaneApp::rebuild() {
  // Once the destructor has cleared shell_, a late call finds nothing to update.
  if (!shell_) return;
  // The reduce-motion preference turns animations off whatever the desktop
  // allows; without it the desktop's own setting decides.
  Motion::setAnimationsDisabled(controller_->reducedMotion || platform::ui::animations_disabled());
  setLocale(OrvaneStrings::locale());
  shell_->setTextScale(textScale_());
  shell_->sync();
}

void OrvaneApp::didChangeLocales() {
  if (controller_->language) return;  // a chosen language stays
  OrvaneStrings::use(std::nullopt, qt(locales_->locales()));
  rebuild();
}

OrvaneApp* main(QWidget& host, platform::channel::Endpoint ui) {
  OrvaneApp::Options options;
  options.controller.endpoint = ui;
  // The host owns the app through Qt's parent link, so the returned pointer is good only while the
  // host lives.
  auto* app = new OrvaneApp(std::move(options), &host);
  auto* layout = host.layout() ? host.layout() : new QVBoxLayout(&host);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(app);
  return app;
}

}  // namespace orvane
