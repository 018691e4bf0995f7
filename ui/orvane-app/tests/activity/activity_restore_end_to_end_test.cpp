// A person restores a recorded cleanup from the activity page: the page's
// button on the real controller, engine, bridge and engine adapter, which
// move the files back out of a temporary home's Trash.

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "../findings/findings_fixture.hpp"
#include "controller_operations_fixture.hpp"
#include "orvane_app/activity_page.hpp"
#include "orvane_app/controls.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/strings.hpp"
#include "engine_adapter/plugin.hpp"
#include "platform/channel/plugin_registry.hpp"
#include "platform/system/testing.hpp"
#include "platform/ui/kit.hpp"

namespace orvane::testing {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces existing content. The stream is a temporary, closed
// at the end of the statement, so the text is written out before the next step looks at the file.
void write(const std::string& path, const std::string& text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Runs the real engine plugin and controller against one temporary folder, with only the native
// and media channels faked. Tests call cleanTwo() first to create a real session, then
// openActivity() to show it, and check the result on disk as well as on the page.
class RestoreFromThePage : public ::testing::Test {
 protected:
  RestoreFromThePage() {
    // A process-wide switch, so the destructor turns it back on for later tests.
    Motion::setAnimationsDisabled(true);
    base = folder.path();
    home = base + "/home";
    tree = base + "/tree";
    trash = home + "/.Trash";
    stdfs::create_directories(trash);
    stdfs::create_directories(base + "/support");
    stdfs::create_directories(base + "/bundle/Contents/Helpers");
    // The worker is copied to Contents/Helpers inside the bundle folder passed to the plugin
    // below, and given owner permissions so that it can be started.
    stdfs::copy_file(OV_WORKER_PATH, base + "/bundle/Contents/Helpers/ov-worker");
    stdfs::permissions(base + "/bundle/Contents/Helpers/ov-worker", stdfs::perms::owner_all);
    // The plugin gets the same home as the controller does in options(), so both work on the Trash
    // inside the temporary folder.
    plugin = orvane_engine::OrvaneEnginePlugin::register_with(
        registry.registrar_for("OrvaneEnginePlugin"),
        {std::make_shared<platform::system::FakeSystem>(), home, base + "/bundle", [] { return 3; },
         []() -> ov_apple::Result<std::vector<std::string>> { return std::vector<std::string>{"Finder"}; }});
    native.answer("systemInfo", Value(Map{{"freeBytes", Value::int64(5000)}, {"totalBytes", Value::int64(9000)},
                                          {"volumeId", "vol-1"}}));
    // The native side reports no sessions, so a card on the page can only come from the engine's
    // own record.
    native.answer("history", Value(Map{{"sessions", List{}}}));
    // Kept without a status, as the native side lists it; cleanTwo() adds "ready" to a copy when
    // it needs a location that has been checked.
    recovery = Map{{"id", "trash"}, {"title", "Recovery location"}, {"path", trash}, {"kind", "recovery"}};
    native.answer("accessLocations", Value(Map{{"locations", List{Value(recovery)}}}));
    native.answer("probeAccess", Value(Map{{"status", "ready"}}));
    controller.tourDismissed = true;
    controller.reducedMotion = true;
  }
  ~RestoreFromThePage() override {
    // The order matters: the listener uses the window, and the window uses the controller, so they
    // go in that order. Draining then lets queued events run while the channels still exist.
    listening.cancel();
    window.reset();
    controller.dispose();
    drain_events();
    Motion::setAnimationsDisabled(false);
    OrvaneStrings::use(QStringLiteral("en"));
  }

  // Runs while the members are being initialised, before the constructor body has filled in base
  // and home. The lambdas therefore capture this and read the paths when called; copies taken here
  // would be empty.
  OrvaneController::Options options() {
    OrvaneController::Options o;
    o.endpoint = messenger.ui();
    o.home = [this] { return std::optional<std::string>(home); };
    o.applicationSupport = [this] { return base + "/support"; };
    o.preferences = [this] { return std::make_unique<platform::ui::Preferences>(base + "/prefs.ini"); };
    return o;
  }

  // Scans the tree and moves two of its findings to the Trash.
  void cleanTwo() {
    // The two reports have identical content of 262,144 bytes, so one is a copy of the other. Only
    // the copy is selected below, and the original stays in place.
    write(tree + "/Documents/report.pdf", std::string(256 * 1024, 'd'));
    write(tree + "/Documents/report copy.pdf", std::string(256 * 1024, 'd'));
    write(tree + "/Downloads/installer.dmg", std::string(512 * 1024, 'i'));
    Map ready = recovery;
    ready.set("status", "ready");
    // Writes the access state directly, as if both places had been checked already, so the scan
    // can start without the access page.
    controller.accessLocations = {Map{{"id", "selected"}, {"path", tree}, {"kind", "selected"}, {"status", "ready"}}, ready};
    controller.includedLocations.insert(QString::fromStdString(tree));
    controller.includedLocations.insert(QString::fromStdString(trash));
    controller.accessToken = QStringLiteral("frozen");
    wait_for(controller.scan(false, true), std::chrono::seconds(60));
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();
    // Selects by the end of the path. The second match is the Downloads folder itself, so the
    // installer inside it moves along as part of one finding.
    for (const Finding& f : controller.findings)
      if (f.path().endsWith(u"/report copy.pdf") || f.path().endsWith(u"/Downloads")) controller.selected.insert(f.id());
    // Guards against a suffix that matched nothing or matched twice; the later "2 items" texts
    // depend on this number.
    ASSERT_EQ(controller.selected.size(), 2);
    wait_for(controller.cleanup(), std::chrono::seconds(60));
    ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();
    ASSERT_FALSE(stdfs::exists(tree + "/Downloads"));
    // The history is filled separately from the work state, so completion alone does not mean the
    // new session is listed.
    ASSERT_TRUE(run_until([&] { return !controller.history.empty(); }));
  }

  void openActivity() {
    window = std::make_unique<OrvaneShell>(controller);
    window->resize(1200, 900);
    window->show();
    // the window follows the controller as the application's root does
    listening = controller.addListener([this] {
      if (window) window->sync();
    });
    QTest::mouseClick(window->navItem(Destination::activity), Qt::LeftButton);
    drain_events();
    page = static_cast<ActivityPage*>(window->page(Destination::activity));
    ASSERT_EQ(window->currentPage(), page);
  }
  // Takes the first session's button afresh on each call, so at least one session must be listed.
  QPushButton* restoreButton() const {
    return page->sessionCard(0)->findChild<QPushButton*>(QStringLiteral("session-action"));
  }
  // The label must exist, since there is no fallback value for a missing one.
  QString label(QWidget* in, const char* name) const { return in->findChild<QLabel*>(QString::fromLatin1(name))->text(); }

  // Declared first so that it is destroyed last: the controller, plugin and channels are gone
  // before the folder they work in.
  platform::ui::PrivateTempFolder folder{"activity-e2e"};
  std::string base, home, tree, trash;
  Map recovery;
  // Each of the next members is built from an earlier one: the messenger from the queue, then the
  // registry, the fake channels and the controller from the messenger. Reordering them would use
  // an object before it is constructed.
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  platform::channel::PluginRegistry registry{messenger.native()};
  std::shared_ptr<orvane_engine::OrvaneEnginePlugin> plugin;
  FakeChannel native{messenger.native(), "orvane/native"};
  FakeChannel media{messenger.native(), "orvane/media"};
  OrvaneController controller{options()};
  std::unique_ptr<OrvaneShell> window;
  platform::ui::Subscription listening;
  ActivityPage* page = nullptr;
};

TEST_F(RestoreFromThePage, TheRestoreButtonPutsTheFilesBack) {
  cleanTwo();
  openActivity();
  // Both findings were cleaned in one run, so they make one session with two items rather than two
  // cards.
  ASSERT_EQ(page->sessionCount(), 1);
  QWidget* card = page->sessionCard(0);
  EXPECT_EQ(label(card, "session-subtitle"), "2 recorded items");
  // the engine's session is dated by its number of seconds
  EXPECT_NE(label(card, "session-title"), "Cleanup session");
  // The current year proves that the number was read in the right unit; seconds taken as
  // milliseconds would give a date in 1970.
  EXPECT_TRUE(label(card, "session-title").contains(QString::number(QDate::currentDate().year())));
  ASSERT_EQ(restoreButton()->accessibleName(), "Restore");
  saveShot(*window, "activity_restore_before_en");

  QTest::mouseClick(restoreButton(), Qt::LeftButton);
  // Waits for either outcome, so a failed restore ends the wait at once and its error is printed,
  // instead of running into the timeout.
  ASSERT_TRUE(run_until([&] { return controller.notice.has_value() || controller.error.has_value(); },
                        std::chrono::seconds(60)));
  ASSERT_FALSE(controller.error.has_value()) << controller.error->toStdString();
  EXPECT_TRUE(controller.notice->startsWith(u"2 items restored. 0 skipped.")) << controller.notice->toStdString();
  // Compares the whole content, not just the file's existence. The installer on the next line also
  // shows that its folder came back with it.
  EXPECT_EQ(read(tree + "/Documents/report copy.pdf"), std::string(256 * 1024, 'd'));
  EXPECT_EQ(read(tree + "/Downloads/installer.dmg"), std::string(512 * 1024, 'i'));
  // the page shows it once the controller has reloaded the history
  ASSERT_TRUE(run_until([&] {
    // The count is tested first because there may be no entry card to read yet.
    return page->entryCount() >= 1 && label(page->entryCard(0), "entry-title") == u"Restore completed";
  }, std::chrono::seconds(30)));
  EXPECT_EQ(window->noticeBanner()->text(), *controller.notice);
  saveShot(*window, "activity_restore_after_en");
}

TEST_F(RestoreFromThePage, WithoutRecoveryAccessTheRestoreChecksItFirst) {
  cleanTwo();
  // cleanTwo() left both places marked as checked. Clearing them makes the restore ask again,
  // while the recorded session and the files in the Trash remain.
  controller.includedLocations.clear();  // a later start: nothing checked yet
  controller.accessLocations.clear();
  OrvaneStrings::use(QStringLiteral("ja"));
  openActivity();
  EXPECT_EQ(label(page->sessionCard(0), "session-subtitle"), "記録された項目 2 件");
  saveShot(*window, "activity_restore_before_ja");
  QTest::mouseClick(restoreButton(), Qt::LeftButton);
  // The list fills again from the scripted accessLocations reply, which shows that the click led
  // to an access check.
  ASSERT_TRUE(run_until([&] { return !controller.accessLocations.empty(); }));
  EXPECT_TRUE(controller.preparingScan);
  // The session is remembered while access is checked, so that going on later resumes this
  // restore.
  EXPECT_TRUE(controller.restoreSessionId.has_value());
  EXPECT_EQ(window->currentPage(), window->scanAccessPage());
  EXPECT_TRUE(stdfs::exists(trash));
  EXPECT_FALSE(stdfs::exists(tree + "/Downloads"));  // nothing moved before access is checked

  // what the scan-access page does: check, then go on
  ASSERT_TRUE(wait_for(controller.checkScanAccess()));
  // With a restore pending, the prepared step puts the files back, as the notice and the
  // installer's content below confirm.
  wait_for(controller.startPreparedScan(), std::chrono::seconds(60));
  ASSERT_FALSE(controller.error.has_value()) << controller.error->toStdString();
  EXPECT_FALSE(controller.preparingScan);
  // The controller's notice is in English even though the interface is in Japanese, so it is
  // compared with the English text.
  EXPECT_TRUE(controller.notice->startsWith(u"2 items restored.")) << controller.notice->toStdString();
  EXPECT_EQ(read(tree + "/Downloads/installer.dmg"), std::string(512 * 1024, 'i'));
  // The return to the activity page follows from controller changes, so pending events are handled
  // before the current page is read.
  drain_events();
  EXPECT_EQ(window->currentPage(), page);
  saveShot(*window, "activity_restore_after_ja");
}

}  // namespace
}  // namespace orvane::testing
