/*
 * Exercises the main window against a live QApplication, which main creates before any test runs
 * and which the tests share. One test replaces the window's plugins and channel objects with
 * recorders that append to a common log, so construction order can be compared as a list. Others
 * pump the event loop by hand or run it until the window closes, because replies and window-system
 * changes arrive through it.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

#include "tarnwell_app/main_window.hpp"
#include "platform/channel/channels.hpp"
#include "platform/desktop/desktop.hpp"
#include "platform/desktop/strings.hpp"

#include <QMenuBar>
#include <functional>

namespace pc = platform::channel;

namespace {

// Outlives each test, so a test clears it before building the window whose construction it
// observes.
std::vector<std::string> steps;

// N is not read here; it only gives each table entry its own function. The logged name comes from
// the registrar's key, which shows that the window passed the right one.
template <int N>
void record_plugin(pc::PluginRegistrar& registrar) {
    steps.push_back("plugin " + registrar.key());
}

// The int is a non-null payload for the window to hold; shared_ptr<void> still remembers how to
// delete it.
template <int N>
std::shared_ptr<void> record_object(const pc::Endpoint&) {
    steps.push_back("object " + std::to_string(N));
    return std::make_shared<int>(N);
}

}  // namespace

TEST(MainWindow, SizedToTheScreenAndCentredOnIt) {
    tarnwell_app::MainWindow window;
    window.show();
    QApplication::processEvents();
    const QRect available = window.screen()->availableGeometry();
    // The title bar height is the frame's height minus the content's, so both are read after the
    // window has been shown and events processed.
    const auto expected = tarnwell_app::content_size(
        {double(available.x()), double(available.y()), double(available.width()), double(available.height())},
        window.frameGeometry().height() - window.geometry().height());
    // content_size has no lower bound and may go negative on a tiny screen, while a widget's size
    // cannot, hence the clamp at zero.
    EXPECT_EQ(window.geometry().width(), std::lround(std::max(0.0, expected.width)));
    EXPECT_EQ(window.geometry().height(), std::lround(std::max(0.0, expected.height)));
    // QRect::center works in whole pixels, so an even and an odd extent can differ by one even
    // when centred.
    const QPoint offset = window.frameGeometry().center() - available.center();
    EXPECT_LE(std::abs(offset.x()), 1) << window.frameGeometry().x() << " in " << available.width();
    EXPECT_LE(std::abs(offset.y()), 1) << window.frameGeometry().y() << " in " << available.height();
    EXPECT_EQ(window.centralWidget(), window.content());
}

TEST(MainWindow, PluginsInOrderThenTheChannelObjects) {
    const auto plugins = tarnwell_app::generated_plugins();
    ASSERT_EQ(plugins.size(), 3u);
    EXPECT_EQ(plugins[2].key, "OrvaneEnginePlugin") << "the engine adapter is always third";

    // The real window registers the real plugins, in order.
    tarnwell_app::MainWindow real;
    EXPECT_EQ(real.registry().keys(), (std::vector<std::string>{"DirectoriesPlugin", "PreferencesPlugin",
                                                               "OrvaneEnginePlugin"}));
    std::optional<pc::Reply> reply;
    pc::MethodChannel(real.messenger().ui(), "orvane/engine_adapter").invoke("adapterInfo", {}, [&](pc::Reply r) {
        reply = std::move(r);
    });
    // The reply arrives through the event loop. The cap of 100 passes turns a missing reply into a
    // failed assertion rather than a hang.
    for (int i = 0; i < 100 && !reply; ++i) QApplication::processEvents();
    ASSERT_TRUE(reply && reply->is_success());
    EXPECT_TRUE(reply->result()->get_map()->find("workerPath")->get_string()->ends_with("/Contents/Helpers/ov-worker"));

    steps.clear();
    const tarnwell_app::PluginEntry recorded[] = {{"First", &record_plugin<1>}, {"Second", &record_plugin<2>},
                                                {"OrvaneEnginePlugin", &record_plugin<3>}};
    const tarnwell_app::ChannelObjectFactory objects[] = {&record_object<1>, &record_object<2>};
    tarnwell_app::MainWindow window(recorded, objects);
    EXPECT_EQ(steps, (std::vector<std::string>{"plugin First", "plugin Second", "plugin OrvaneEnginePlugin",
                                               "object 1", "object 2"}));
    EXPECT_EQ(window.channel_object_count(), 2u);
}

TEST(MainWindow, EveryMenuTitleIsAnEnglishKey) {
    const auto english =
        platform::desktop::read_strings(std::string(TARNWELL_RESOURCES) + "/en.lproj/Localizable.strings");
    ASSERT_TRUE(english);
    tarnwell_app::MainWindow window;
    auto menu = platform::desktop::menu_of(window.menuBar());
    ASSERT_TRUE(menu);
    ASSERT_GE(menu->count(), 3u);
    // A std::function, because the lambda has to call itself for nested submenus.
    std::function<void(platform::desktop::Menu&)> check = [&](platform::desktop::Menu& m) {
        for (std::size_t i = 0; i < m.count(); ++i) {
            EXPECT_TRUE(english->contains(m.item_title(i))) << m.item_title(i);
            if (auto* sub = m.submenu(i)) check(*sub);
        }
    };
    check(*menu);
}

TEST(MainWindow, ClosingTheOnlyWindowQuits) {
    ASSERT_TRUE(QApplication::quitOnLastWindowClosed());
    // Allocated with new because WA_DeleteOnClose makes Qt delete the window once it closes; a
    // stack object would be destroyed twice.
    auto* window = new tarnwell_app::MainWindow;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    // Fires only once exec is running, so the close happens inside the loop it is meant to end.
    QTimer::singleShot(0, window, [window] { window->close(); });
    // Ends the loop with code 1 after ten seconds if closing did not, which fails the expectation
    // below.
    QTimer::singleShot(10'000, [] { QApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0);
}

// The platform variable has to be set before QApplication is constructed, since that is when Qt
// picks its platform plugin.
int main(int argc, char** argv) {
    // Test discovery runs without the tests' environment.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(true);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
