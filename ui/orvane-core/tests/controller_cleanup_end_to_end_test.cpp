// The controller on the real engine, bridge and engine adapter, in a
// temporary home: a scanned tree's selected findings go to the home's Trash,
// the summary shows them, and the restore brings them back without
// overwriting what took their place; and a first run on a fresh home, which
// has no Trash until the program's start-up step makes it.

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "controller_operations_fixture.hpp"
#include "engine_adapter/plugin.hpp"
#include "platform/channel/plugin_registry.hpp"
#include "platform/system/testing.hpp"
#include "platform/trash/home_trash.hpp"

namespace orvane::testing {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the checks compare against non-empty
// contents.
std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the controller's order; the tests look at the front for the latest activity.
std::vector<std::string> activityTitles(const OrvaneController& controller) {
    std::vector<std::string> out;
    for (const ActivityEntry& entry : controller.activity) out.push_back(entry.title.toStdString());
    return out;
}

// Creates missing parent folders. The temporary stream closes at the end of the statement, so the
// contents are on file when this returns.
void write(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path) << text;
}

// Every entry under `root` but the Trash: its kind, mode, size, modification
// time and contents, by path.
using Entry = std::tuple<unsigned, long long, long long, std::string>;
std::map<std::string, Entry> treeOf(const std::string& root) {
    std::map<std::string, Entry> out;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string relative = stdfs::relative(it->path(), root).string();
        if (relative == ".Trash") {
            // Skipping the entry alone would still descend into it. The comparison is with the
            // relative path, so only a .Trash directly under the root is left out.
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        // lstat describes a symbolic link itself, not its target.
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        const long long modified = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        // Size, time and contents are zero or empty for anything but regular files. A folder's
        // modification time changes when entries move out and back, so recording it would make a
        // correct restore look different.
        out[relative] = {static_cast<unsigned>(st.st_mode), S_ISREG(st.st_mode) ? st.st_size : 0,
                         S_ISREG(st.st_mode) ? modified : 0, S_ISREG(st.st_mode) ? read(it->path()) : std::string()};
    }
    return out;
}

// A home without a Trash: each test makes it the way it needs.
class EndToEnd : public ::testing::Test {
protected:
    // The controller member is already constructed when this body runs. Its options hold lambdas
    // that read home and base when called, so calls made after this point see the paths set here.
    EndToEnd() {
        base = folder.path();
        home = base + "/home";
        tree = base + "/tree";
        stdfs::create_directories(home);
        stdfs::create_directories(base + "/support");
        stdfs::create_directories(base + "/bundle/Contents/Helpers");
        stdfs::copy_file(OV_WORKER_PATH, base + "/bundle/Contents/Helpers/ov-worker");
        // The engine has to be able to run the copied worker.
        stdfs::permissions(base + "/bundle/Contents/Helpers/ov-worker", stdfs::perms::owner_all);
        // The engine plugin is the real one, but its home and bundle lie inside the temporary
        // folder.
        plugin = orvane_engine::OrvaneEnginePlugin::register_with(
            registry.registrar_for("OrvaneEnginePlugin"),
            {std::make_shared<platform::system::FakeSystem>(), home, base + "/bundle", [] { return 3; },
             []() -> ov_apple::Result<std::vector<std::string>> { return std::vector<std::string>{"Finder"}; }});
        native.answer("systemInfo", Value(Map{{"freeBytes", Value::int64(5000)}, {"totalBytes", Value::int64(9000)},
                                              {"volumeId", "vol-1"}}));
        // The native side reports no sessions, so what the history lists later comes from the
        // engine.
        native.answer("history", Value(Map{{"sessions", List{}}}));
    }
    // Disposes and drains while the queue, channels and registry still exist, since members are
    // destroyed after this body.
    ~EndToEnd() override {
        controller.dispose();
        drain_events();
    }

    // Each path lies in the temporary folder, preferences included, so a test leaves the user's
    // own files alone.
    OrvaneController::Options options() {
        OrvaneController::Options o;
        o.endpoint = messenger.ui();
        o.home = [this] { return std::optional<std::string>(home); };
        o.applicationSupport = [this] { return base + "/support"; };
        o.preferences = [this] { return std::make_unique<platform::ui::Preferences>(base + "/prefs.ini"); };
        return o;
    }

    // Declaration order matters: each object needs the ones above it, and destruction runs
    // backwards, so the controller goes first and the folder last.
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

// Cleans one duplicate file and one whole folder, then restores them with the folder's old place
// occupied.
TEST_F(EndToEnd, SelectedFindingsGoToTheTrashAndComeBack) {
    stdfs::create_directories(home + "/.Trash");
    // Two files with these same 256 KiB form the duplicate pair; the copy is selected and the
    // other has to survive.
    const std::string payload(256 * 1024, 'd');
    write(tree + "/Documents/report.pdf", payload);
    write(tree + "/Documents/report copy.pdf", payload);
    write(tree + "/Downloads/installer.dmg", std::string(512 * 1024, 'i'));
    write(tree + "/Projects/app/package.json", "{}");
    write(tree + "/Projects/app/node_modules/left-pad/index.js", "module.exports = 1;");

    // Access is set up by hand: both places are ready and included. The Trash needs the recovery
    // kind, because a restore requires ready recovery access.
    controller.accessLocations = {Map{{"id", "selected"}, {"path", tree}, {"kind", "selected"}, {"status", "ready"}},
                                  Map{{"id", "trash"}, {"path", home + "/.Trash"}, {"kind", "recovery"}, {"status", "ready"}}};
    controller.includedLocations.insert(QString::fromStdString(tree));
    controller.includedLocations.insert(QString::fromStdString(home + "/.Trash"));
    controller.accessToken = QStringLiteral("frozen");
    wait_for(controller.scan(false, true), std::chrono::seconds(60));
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();

    QStringList chosen;
    // The scan may report more than is wanted here; these two suffixes pick one file and one
    // folder.
    for (const Finding& f : controller.findings)
        if (f.path().endsWith(u"/report copy.pdf") || f.path().endsWith(u"/Downloads")) chosen.push_back(f.id());
    ASSERT_EQ(chosen.size(), 2);
    for (const QString& id : chosen) controller.selected.insert(id);

    wait_for(controller.cleanup(), std::chrono::seconds(60));
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();
    EXPECT_EQ(controller.status, QStringLiteral("Your cleanup is complete"));
    // The Downloads folder counts as one item, whatever it contains.
    EXPECT_EQ(controller.cleanedItemCount, 2);
    EXPECT_TRUE(controller.issues.isEmpty());
    EXPECT_TRUE(controller.cleanupRecorded);
    ASSERT_TRUE(controller.cleanupSessionId.has_value());
    // The installer alone has 512 KiB, so a larger sum shows that the duplicate is counted too.
    EXPECT_GT(controller.awaitingBytes, 512 * 1024);
    EXPECT_FALSE(stdfs::exists(tree + "/Documents/report copy.pdf"));
    EXPECT_FALSE(stdfs::exists(tree + "/Downloads"));
    EXPECT_EQ(read(tree + "/Documents/report.pdf"), payload);  // the kept copy stays
    // Counts files at any depth: the duplicate, and the installer inside the trashed folder.
    std::size_t inTrash = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(home + "/.Trash")) inTrash += entry.is_regular_file();
    EXPECT_EQ(inTrash, 2u);
    // The history may arrive after the cleanup has finished, so the event loop runs until it does.
    ASSERT_TRUE(run_until([&] { return !controller.history.empty(); }));  // the session is listed
    EXPECT_EQ(activityTitles(controller).front(), "Cleanup completed");

    // something new took the folder's place: the restore must not overwrite it
    write(tree + "/Downloads/new.txt", "mine");
    wait_for(controller.restore(*controller.cleanupSessionId), std::chrono::seconds(60));
    // The message is evaluated only if the check fails, so reading the optional there needs no
    // guard.
    EXPECT_FALSE(controller.error.has_value()) << controller.error->toStdString();
    ASSERT_TRUE(controller.notice.has_value());
    // The duplicate returns, and the folder is skipped because its path exists again.
    EXPECT_TRUE(controller.notice->startsWith(u"1 items restored. 1 skipped.")) << controller.notice->toStdString();
    EXPECT_EQ(read(tree + "/Documents/report copy.pdf"), payload);
    EXPECT_EQ(read(tree + "/Downloads/new.txt"), "mine");
    // A skipped folder is not merged into the new one, so the installer stays in the Trash.
    EXPECT_FALSE(stdfs::exists(tree + "/Downloads/installer.dmg"));
    EXPECT_EQ(activityTitles(controller).front(), "Restore completed");
}

// Starts without a Trash, creates it, and compares the whole home before and after a cleanup and
// restore.
TEST_F(EndToEnd, AFreshHomeIsCleanedIntoItsNewTrashAndRestoredAsItWas) {
    const std::string trash = home + "/.Trash";
    const std::string payload(256 * 1024, 'd');
    write(home + "/Documents/report.pdf", payload);
    write(home + "/Documents/report copy.pdf", payload);
    write(home + "/Documents/notes.txt", "keep me");
    write(home + "/Downloads/installer.dmg", std::string(512 * 1024, 'i'));
    write(home + "/Downloads/old/archive.zip", std::string(300 * 1024, 'z'));
    ::chmod((home + "/Documents/notes.txt").c_str(), 0640);
    // symlink_status does not follow links, so a dangling link at this path would count as
    // existing too.
    ASSERT_FALSE(stdfs::exists(stdfs::symlink_status(trash)));
    // Taken before the Trash exists; treeOf leaves the Trash out, so the later comparison is
    // unaffected by its creation.
    const auto before = treeOf(home);

    // What the program does first when it starts.
    auto made = platform::trash::prepare_home_trash(home);
    ASSERT_TRUE(made) << made.error();
    // The result must say that the folder was created by this call.
    EXPECT_EQ(*made, platform::trash::HomeTrash::made);

    const std::string documents = home + "/Documents";
    const std::string downloads = home + "/Downloads";
    controller.accessLocations = {
        Map{{"id", "documents"}, {"path", documents}, {"kind", "selected"}, {"status", "ready"}},
        Map{{"id", "downloads"}, {"path", downloads}, {"kind", "selected"}, {"status", "ready"}},
        Map{{"id", "trash"}, {"path", trash}, {"kind", "recovery"}, {"status", "ready"}}};
    for (const std::string& path : {documents, downloads, trash}) controller.includedLocations.insert(QString::fromStdString(path));
    controller.accessToken = QStringLiteral("frozen");
    wait_for(controller.scan(false, true), std::chrono::seconds(60));
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();

    // Selects two files and one nested folder, as far as the scan reports them as separate
    // findings.
    for (const Finding& f : controller.findings)
        if (f.path().endsWith(u"/report copy.pdf") || f.path().endsWith(u"/installer.dmg") ||
            f.path().endsWith(u"/Downloads/old"))
            controller.selected.insert(f.id());
    ASSERT_GE(controller.selected.size(), 2) << "findings: " << controller.findings.size();
    // Read before the cleanup, as the selection can be empty afterwards; the later counts are
    // compared with this number.
    const auto approved = controller.selected.size();

    wait_for(controller.cleanup(), std::chrono::seconds(60));
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();
    EXPECT_TRUE(controller.issues.isEmpty()) << controller.issues.first().toStdString();
    EXPECT_EQ(controller.cleanedItemCount, static_cast<int>(approved));
    EXPECT_FALSE(stdfs::exists(home + "/Documents/report copy.pdf"));
    EXPECT_EQ(read(home + "/Documents/report.pdf"), payload);
    std::size_t inTrash = 0;
    // Looks at the top level only, where each approved finding is one entry with this prefix; a
    // trashed folder therefore counts once.
    for (const auto& entry : stdfs::directory_iterator(trash)) inTrash += entry.path().filename().string().starts_with("orvane-");
    EXPECT_EQ(inTrash, approved);
    ASSERT_TRUE(controller.cleanupSessionId.has_value());

    wait_for(controller.restore(*controller.cleanupSessionId), std::chrono::seconds(60));
    EXPECT_FALSE(controller.error.has_value()) << controller.error->toStdString();
    // Covers paths, modes, sizes, file times and contents, including the 0640 mode of the
    // untouched notes file.
    EXPECT_EQ(treeOf(home), before);
    // A full restore leaves no entry behind in the Trash.
    EXPECT_TRUE(stdfs::is_empty(trash));
}

}  // namespace
}  // namespace orvane::testing
