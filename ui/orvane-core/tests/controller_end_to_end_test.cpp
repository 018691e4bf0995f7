// The controller over the real bridge, engine and scan worker, with fake
// native and adapter handlers: a prepared scan shows its findings, a pause
// from the adapter's side is resumed to the end, and a stop ends a scan.

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <string>

#include "orvane_core/controller.hpp"
#include "orvane_engine/testing/scripted_engine.hpp"
#include "ov_ffi/c_entry_points.h"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "tarnwell/qt_test.hpp"

namespace orvane {
namespace {

using orvane_engine::testing::FakeChannel;
using platform::channel::List;
using tarnwell::qt_test::run_until;
using tarnwell::qt_test::wait_for;

// The process's engine, with a hook after each scan start: the moment a
// worker runs, as the adapter would see a thermal pause arrive.
class StartHook final : public orvane_engine::EngineAccess, public orvane_engine::EngineLibraryApi {
 public:
  // Called with the job id once the engine's startScan has finished. When empty, scans start with
  // no interference.
  std::function<void(const std::string&)> afterStart;

  bool started() const override { return real().started(); }
  Task<> start() override { return real().start(); }
  // Returns this object rather than the engine's own interface, so the controller's calls pass
  // through the overrides below. All of them forward unchanged except startScan.
  orvane_engine::EngineLibraryApi& api() override {
    real().api();  // the binding's not-started error
    return *this;
  }

  // Like the other forwarders, this asks for the engine's interface at each call instead of
  // keeping a reference.
  Task<> cancel(std::string j) override { return inner().cancel(j); }
  Task<> configureWorker(std::string w, std::string h) override { return inner().configureWorker(w, h); }
  Task<orvane_engine::dto::List<orvane_engine::dto::Event>> events(std::string j, std::uint64_t c) override {
    return inner().events(j, c);
  }
  Task<orvane_engine::dto::ToolReceipt> executeToolCleanup(std::string j) override {
    return inner().executeToolCleanup(j);
  }
  Task<orvane_engine::dto::List<orvane_engine::dto::Finding>> findings(std::string j) override {
    return inner().findings(j);
  }
  Task<orvane_engine::dto::FindingChanges> findingChanges(std::string j, std::uint64_t since) override {
    return inner().findingChanges(j, since);
  }
  Task<orvane_engine::dto::List<orvane_engine::dto::Finding>> folderPhotoSources(std::string j) override {
    return inner().folderPhotoSources(j);
  }
  Task<orvane_engine::dto::List<orvane_engine::dto::HistorySession>> history() override { return inner().history(); }
  Task<> initialize(std::string p) override { return inner().initialize(p); }
  Task<orvane_engine::dto::Strings> installedOwnerCandidates(std::string j) override {
    return inner().installedOwnerCandidates(j);
  }
  Task<orvane_engine::dto::Strings> pausedPhotoJobs() override { return inner().pausedPhotoJobs(); }
  Task<orvane_engine::dto::Strings> photoCleanupAssets(std::string j) override { return inner().photoCleanupAssets(j); }
  Task<orvane_engine::dto::CleanupPlan> prepareCleanup(std::string j, std::vector<std::string> ids) override {
    return inner().prepareCleanup(j, ids);
  }
  Task<orvane_engine::dto::CleanupPlan> prepareFolderPhotoCleanup(std::string f, std::string p,
                                                                  std::vector<std::string> a,
                                                                  std::vector<std::string> k) override {
    return inner().prepareFolderPhotoCleanup(f, p, a, k);
  }
  Task<orvane_engine::dto::RestorePlan> prepareRestore(std::string s) override { return inner().prepareRestore(s); }
  Task<orvane_engine::dto::PreparedScan> prepareScan(std::string j, std::vector<std::string> r) override {
    return inner().prepareScan(j, r);
  }
  Task<orvane_engine::dto::Recovery> recovery(std::string s) override { return inner().recovery(s); }
  Task<orvane_engine::dto::List<orvane_engine::dto::ResumableScan>> resumableScans() override {
    return inner().resumableScans();
  }
  Task<orvane_engine::dto::ResumeResult> resume(std::string j) override { return inner().resume(j); }
  // The work is in a static coroutine that receives this object as a plain pointer, so the hook
  // object has to outlive any start still in progress.
  Task<> startScan(std::string j, std::string t) override { return startThenHook(this, j, t); }
  Task<> submitInstalledOwners(std::string j, std::vector<std::string> ids) override {
    return inner().submitInstalledOwners(j, ids);
  }
  Task<orvane_engine::dto::Strings> suggestedSelections(std::vector<orvane_engine::dto::PhotoSelectionMember> m,
                                                        std::vector<std::string> k, bool v) override {
    return inner().suggestedSelections(m, k, v);
  }

 private:
  // The strings are taken by value so they live in the coroutine frame and are still there for the
  // hook after the await. The hook is read only then, so one that is set or cleared during the
  // start takes effect. If the start throws, the hook is not called.
  static Task<> startThenHook(StartHook* self, std::string job, std::string token) {
    co_await self->inner().startScan(job, token);
    if (self->afterStart) self->afterStart(job);
  }
  static orvane_engine::EngineAccess& real() { return orvane_engine::process_engine(); }
  static orvane_engine::EngineLibraryApi& inner() { return orvane_engine::process_engine().api(); }
};

// A failed open ends only this helper, not the test. The file is flushed and closed when the QFile
// goes out of scope, so the bytes are on disk before any scan begins.
void write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// Runs three scans in turn on one controller and one tree: one to completion, one paused and
// resumed, one stopped. The steps depend on their order, since the later ones reuse the scan root
// and the call counts add up.
TEST(EndToEnd, PreparedScansShowFindingsResumeAfterAPauseAndStopSafely) {
  platform::ui::PrivateTempFolder folder("controller-e2e");
  ASSERT_TRUE(folder.valid());
  const QString base = QString::fromStdString(folder.path());
  ASSERT_TRUE(QDir(base).mkpath("support") && QDir(base).mkpath("home") && QDir(base).mkpath("tree/sub"));
  const QString tree = base + "/tree";
  // Two files with the same 4096 bytes in different folders form the duplicate pair. The third
  // differs in size and content, so it must not be grouped with them.
  write(tree + "/a.bin", QByteArray(4096, 'x'));
  write(tree + "/sub/b.bin", QByteArray(4096, 'x'));
  write(tree + "/c.bin", QByteArray(100, 'y'));

  // The queue, messenger and channels are declared before the controller, so they are destroyed
  // after it.
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  FakeChannel native(messenger.native(), "orvane/native");
  FakeChannel media(messenger.native(), "orvane/media");
  FakeChannel adapter(messenger.native(), "orvane/engine_adapter");
  // The event channels get handlers of their own, apart from the method answers, so that the
  // controller's subscriptions find a stream on the other side.
  auto nativeEvents = std::make_shared<orvane_engine::testing::FakeEvents>();
  auto mediaEvents = std::make_shared<orvane_engine::testing::FakeEvents>();
  platform::channel::EventChannel(messenger.native(), "orvane/events").set_stream_handler(nativeEvents);
  platform::channel::EventChannel(messenger.native(), "orvane/mediaEvents").set_stream_handler(mediaEvents);
  native.answer("setUILanguage", Value(Map{{"updated", true}}));
  // Reports 1 << 30, or 1073741824 free bytes. The shift is done on a 64-bit value to match the
  // integer type the channel value is built from.
  native.answer("systemInfo", Value(Map{{"freeBytes", Value::int64(std::int64_t{1} << 30)}, {"volumeId", "v"}}));
  // Offers the temporary tree as the one selected location, matching the scan root set further
  // down.
  native.answer("accessLocations",
                Value(Map{{"locations", Value(List{Value(Map{{"id", "selected"},
                                                            {"title", "tree"},
                                                            {"path", tree.toStdString()},
                                                            {"kind", "selected"},
                                                            {"advanced", false}})})}}));
  native.answer("probeAccess", Value(Map{{"status", "ready"}}));
  native.answer("freezeAccess", Value(Map{{"token", "frozen"}}));
  media.answer("capabilities", Value(Map{{"available", false}}));
  // The path comes from the build, so the scan runs in the real worker program and not in a fake.
  adapter.answer("adapterInfo", Value(Map{{"workerPath", OV_WORKER_PATH}}));
  adapter.answer("installedOwners", Value(Map{{"bundleIds", Value(List{})}}));
  adapter.answer("cancel", Value(Map{}));

  // Declared before the controller, which holds only a pointer to it through the options.
  StartHook engine;
  OrvaneController::Options options;
  options.endpoint = messenger.ui();
  options.engine.engine = &engine;
  const std::string prefs = folder.path() + "/prefs.ini";
  // The path is captured by value, while the two callbacks below hold a reference to the temporary
  // folder and so need it to outlive the controller. Together they keep settings, home and support
  // data inside that folder.
  options.preferences = [prefs] { return std::make_unique<platform::ui::Preferences>(prefs); };
  options.home = [&folder] { return std::optional<std::string>(folder.path() + "/home"); };
  options.applicationSupport = [&folder] { return folder.path() + "/support"; };
  OrvaneController controller(std::move(options));
  wait_for(controller.initialize());
  ASSERT_FALSE(controller.error) << controller.error->toStdString();
  // The engine's database appearing under the temporary support folder shows that the real engine
  // was initialized there.
  ASSERT_TRUE(QFile::exists(base + "/support/Orvane/engine-v1.sqlite"));

  // a prepared scan of the tree shows its duplicates
  controller.scanRoot = tree;
  wait_for(controller.prepareScan());
  wait_for(controller.startPreparedScan(), std::chrono::seconds(60));
  ASSERT_EQ(controller.workState, WorkState::complete) << controller.error.value_or("").toStdString();
  EXPECT_EQ(controller.status, "Scan complete");
  QStringList paths;
  // Cutting off the root leaves short paths that do not depend on the temporary folder's name:
  // base/tree/sub/b.bin becomes /sub/b.bin. Sorting then makes the comparison independent of the
  // order in which findings arrive.
  for (const Finding& f : controller.findings) paths.push_back(f.category() + " " + f.path().mid(tree.size()));
  paths.sort();
  EXPECT_EQ(paths.join(", ").toStdString(),
            "Exact duplicates /a.bin, Exact duplicates /sub/b.bin, Personal files /c.bin, Personal files /sub");
  EXPECT_EQ(native.count("freezeAccess"), 1u);

  // paused the moment its worker runs, as the adapter pauses on thermal pressure
  std::string paused;
  engine.afterStart = [&paused](const std::string& job) {
    const std::string reason = "thermal_pressure";
    paused = job;
    // The entry point takes each text as a pointer and a length, so no terminator is needed. Zero
    // means the pause was accepted.
    ASSERT_EQ(ov_submit_pause(reinterpret_cast<const std::uint8_t*>(job.data()), job.size(),
                              reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()),
              0);
  };
  wait_for(controller.prepareScan());
  wait_for(controller.startPreparedScan(), std::chrono::seconds(60));
  // Removed before anything else runs, so the pause is not submitted a second time and the hook's
  // reference to the local string is no longer used.
  engine.afterStart = {};
  ASSERT_FALSE(paused.empty());
  // A pause and a stop both end in the cancelled state; the status text is what tells them apart,
  // "Scan paused safely" here and "Stopped safely" for the last scan.
  EXPECT_EQ(controller.workState, WorkState::cancelled);
  EXPECT_EQ(controller.status, "Scan paused safely");
  // The list is fetched straight from the engine and put into the controller, whose check for a
  // resumable scan is tested on it next. The paused job has to be the first entry.
  controller.resumableScans = wait_for(controller.engine.resumableScans());
  ASSERT_TRUE(controller.canResumeFilesystemScan());
  EXPECT_EQ(*controller.resumableScans.front().find("jobId"), Value(paused));
  // the killed worker is reaped before the engine lets the job go on
  bool resumed = false;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a busy machine reaps slowly
  // An attempt that comes too early leaves the work state short of complete, and the loop tries
  // again after 100 ms. qWait keeps handling events meanwhile, where a plain sleep would hold up
  // the main queue. The deadline stops new attempts after a minute.
  while (!resumed && std::chrono::steady_clock::now() < patience) {
    wait_for(controller.resumeFilesystemScan(QString::fromStdString(paused)), std::chrono::seconds(60));
    resumed = controller.workState == WorkState::complete;
    if (!resumed) QTest::qWait(100);
  }
  ASSERT_TRUE(resumed) << controller.error.value_or("").toStdString();
  // The resumed scan keeps its job id instead of getting a new one, and ends with the same number
  // of findings as the uninterrupted scan, so none are lost or doubled.
  EXPECT_EQ(controller.jobId, QString::fromStdString(paused));
  EXPECT_EQ(controller.findings.size(), 4);

  // stopped as soon as it runs: the job ends cancelled and nothing is left running
  engine.afterStart = [&controller](const std::string&) { platform::ui::detach(controller.cancel(), {}); };
  wait_for(controller.prepareScan());
  wait_for(controller.startPreparedScan(), std::chrono::seconds(60));
  EXPECT_EQ(controller.workState, WorkState::cancelled);
  EXPECT_EQ(controller.status, "Stopped safely");
  // The request mark must be gone once the job has ended, so that it does not carry over to
  // another job.
  EXPECT_FALSE(controller.cancelRequestedJobId);
  // the stop reaches the adapter, then the engine, after the observation has ended
  EXPECT_TRUE(run_until([&] { return adapter.count("cancel") == 1; }));
  EXPECT_EQ(controller.activity.front().title, "Job stopped");
  // Disposed by hand while the engine hook, the channels and the queue still exist, rather than
  // leaving it to the end of the scope.
  controller.dispose();
}

}  // namespace
}  // namespace orvane
