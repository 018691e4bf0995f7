// The controller on the real engine, bridge and engine adapter, in a
// temporary home: a scanned tree's selected findings go to the home's Trash,
// the summary shows them, and the restore brings them back without
// overwriting what took their place.

#include <QDir>
#include <QFile>

#include <filesystem>
#include <fstream>

#include "controller_operations_fixture.hpp"
#include "engine_adapter/plugin.hpp"
#include "platform/channel/plugin_registry.hpp"
#include "platform/system/testing.hpp"

namespace orvane::testing {
namespace {

namespace stdfs = std::filesystem;

std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> activityTitles(const OrvaneController& controller) {
    std::vector<std::string> out;
    for (const ActivityEntry& entry : controller.activity) out.push_back(entry.title.toStdString());
    return out;
}

void write(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path) << text;
}

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() {
        base = folder.path();
        home = base + "/home";
        tree = base + "/tree";
        stdfs::create_directories(home + "/.Trash");
        stdfs::create_directories(base + "/support");
        stdfs::create_directories(base + "/bundle/Contents/Helpers");
        stdfs::copy_file(OV_WORKER_PATH, base + "/bundle/Contents/Helpers/ov-worker");
        stdfs::permissions(base + "/bundle/Contents/Helpers/ov-worker", stdfs::perms::owner_all);
        plugin = orvane_engine::OrvaneEnginePlugin::register_with(
            registry.registrar_for("OrvaneEnginePlugin"),
            {std::make_shared<platform::system::FakeSystem>(), home, base + "/bundle", [] { return 3; },
             []() -> ov_apple::Result<std::vector<std::string>> { return std::vector<std::string>{"Finder"}; }});
        native.answer("systemInfo", Value(Map{{"freeBytes", Value::int64(5000)}, {"totalBytes", Value::int64(9000)},
                                              {"volumeId", "vol-1"}}));
        native.answer("history", Value(Map{{"sessions", List{}}}));
    }
    ~EndToEnd() override {
        controller.dispose();
        drain_events();
    }

    OrvaneController::Options options() {
        OrvaneController::Options o;
        o.endpoint = messenger.ui();
        o.home = [this] { return std::optional<std::string>(home); };
        o.applicationSupport = [this] { return base + "/support"; };
        o.preferences = [this] { return std::make_unique<platform::ui::Preferences>(base + "/prefs.ini"); };
        return o;
    }

    platform::ui::PrivateTempFolder folder{"controller-e2e"};
    std::string base, home, tree;
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger{queue};
    platform::channel::PluginRegistry registry{messenger.native()};
    std::shared_ptr<orvane_engine::OrvaneEnginePlugin> plugin;
    FakeChannel native{messenger.native(), "orvane/native"};
    FakeChannel media{messenger.native(), "orvane/media"};
    OrvaneController controller{options()};
};

TEST_F(EndToEnd, SelectedFindingsGoToTheTrashAndComeBack) {
    const std::string payload(256 * 1024, 'd');
    write(tree + "/Documents/report.pdf", payload);
    write(tree + "/Documents/report copy.pdf", payload);
    write(tree + "/Downloads/installer.dmg", std::string(512 * 1024, 'i'));
    write(tree + "/Projects/app/package.json", "{}");
    write(tree + "/Projects/app/node_modules/left-pad/index.js", "module.exports = 1;");

    controller.accessLocations = {Map{{"id", "selected"}, {"path", tree}, {"kind", "selected"}, {"status", "ready"}},
                                  Map{{"id", "trash"}, {"path", home + "/.Trash"}, {"kind", "recovery"}, {"status", "ready"}}};
    controller.includedLocations.insert(QString::fromStdString(tree));
    controller.includedLocations.insert(QString::fromStdString(home + "/.Trash"));
    controller.accessToken = QStringLiteral("frozen");
    wait_for(controller.scan(false, true), std::chrono::seconds(60));
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();

    QStringList chosen;
    for (const Finding& f : controller.findings)
        if (f.path().endsWith(u"/report copy.pdf") || f.path().endsWith(u"/Downloads")) chosen.push_back(f.id());
    ASSERT_EQ(chosen.size(), 2);
    for (const QString& id : chosen) controller.selected.insert(id);

    wait_for(controller.cleanup(), std::chrono::seconds(60));
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();
    EXPECT_EQ(controller.status, QStringLiteral("Your cleanup is complete"));
    EXPECT_EQ(controller.cleanedItemCount, 2);
    EXPECT_TRUE(controller.issues.isEmpty());
    EXPECT_TRUE(controller.cleanupRecorded);
    ASSERT_TRUE(controller.cleanupSessionId.has_value());
    EXPECT_GT(controller.awaitingBytes, 512 * 1024);
    EXPECT_FALSE(stdfs::exists(tree + "/Documents/report copy.pdf"));
    EXPECT_FALSE(stdfs::exists(tree + "/Downloads"));
    EXPECT_EQ(read(tree + "/Documents/report.pdf"), payload);  // the kept copy stays
    std::size_t inTrash = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(home + "/.Trash")) inTrash += entry.is_regular_file();
    EXPECT_EQ(inTrash, 2u);
    ASSERT_TRUE(run_until([&] { return !controller.history.empty(); }));  // the session is listed
    EXPECT_EQ(activityTitles(controller).front(), "Cleanup completed");

    // something new took the folder's place: the restore must not overwrite it
    write(tree + "/Downloads/new.txt", "mine");
    wait_for(controller.restore(*controller.cleanupSessionId), std::chrono::seconds(60));
    EXPECT_FALSE(controller.error.has_value()) << controller.error->toStdString();
    ASSERT_TRUE(controller.notice.has_value());
    EXPECT_TRUE(controller.notice->startsWith(u"1 items restored. 1 skipped.")) << controller.notice->toStdString();
    EXPECT_EQ(read(tree + "/Documents/report copy.pdf"), payload);
    EXPECT_EQ(read(tree + "/Downloads/new.txt"), "mine");
    EXPECT_FALSE(stdfs::exists(tree + "/Downloads/installer.dmg"));
    EXPECT_EQ(activityTitles(controller).front(), "Restore completed");
}

}  // namespace
}  // namespace orvane::testing
