/*
 * Builds the main window in a fixed order: content, menus, size and place, plugins, then the
 * channel objects on the same messenger. Sizes stay in doubles until Qt needs whole points.
 */
#include "tarnwell_app/main_window.hpp"

#include "tarnwell_app/main_menu.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwell_app {

namespace {

int whole_points(double value) {
    // std::clamp would let a NaN through to lround, which has no defined result for it. Otherwise
    // -12.0 gives 0 and 851.5 gives 852.
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::lround(std::clamp(value, 0.0, double(std::numeric_limits<int>::max() / 2))));
}

}  // namespace

Frame visible_frame_of(const QWidget& window) {
    const QScreen* screen = window.screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return kFallbackVisibleFrame;
    const QRect area = screen->availableGeometry();
    return {double(area.x()), double(area.y()), double(area.width()), double(area.height())};
}

MainWindow::MainWindow(std::span<const PluginEntry> plugins, std::span<const ChannelObjectFactory> objects) {
    setWindowTitle("tarnwell");
    content_ = new QWidget(this);
    setCentralWidget(content_);
    install_main_menu(*this);
    fit_to_screen();
    RegisterGeneratedPlugins(registry_, plugins);
    for (const auto make : objects) channel_objects_.push_back(make(messenger_.native()));
}

MainWindow::~MainWindow() {
    // Members are destroyed after this body and remaining child widgets later still, in QWidget's
    // destructor, so content left to Qt would outlive the messenger.
    delete content_;
    content_ = nullptr;
}

void MainWindow::fit_to_screen() {
    // The frame is only known once the platform window exists.
    (void)winId();
    const Frame visible = visible_frame_of(*this);
    const double title_bar = frameGeometry().height() - geometry().height();
    const ContentSize size = content_size(visible, title_bar);
    // Qt has no negative sizes: a screen smaller than the margins gives an
    // empty window rather than an error.
    resize(whole_points(size.width), whole_points(size.height));
    // Read again after the resize, so that centring uses the new size, title bar included; move()
    // places the frame's corner too.
    QRect frame = frameGeometry();
    frame.moveCenter(QRectF(visible.x, visible.y, visible.width, visible.height).center().toPoint());
    move(frame.topLeft());
}

}  // namespace tarnwell_app
