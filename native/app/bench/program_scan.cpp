// One scan through the program's own path: the window's plugins, the engine
// facade's scanFiles (binding, bridge, engine, ov-worker) and its event maps
// polled back as the window polls them. Prints the wall time, this process's
// CPU and peak memory (and the worker's), and what reached the event handler. program_scan.sh
// runs it beside the engine alone and the worker alone.
//
// Usage: program_scan DATABASE HOME ROOT [--full-refresh]
// --full-refresh has every findings refresh read all the job's findings, as
// an engine without the changes call answers.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "orvane_engine/orvane_engine.hpp"
#include "platform/ui/services.hpp"
#include "tarnwell_app/application.hpp"
#include "tarnwell_app/main_window.hpp"

namespace {

namespace dto = orvane_engine::dto;
using orvane_engine::EngineLibraryApi;
using orvane_engine::Task;

// The process's engine with the changes call left to the binding's
// fallback, which reads every finding.
class FullRefresh final : public orvane_engine::EngineAccess, public EngineLibraryApi {
public:
    bool started() const override { return real().started(); }
    Task<> start() override { return real().start(); }
    // The real api() is called first and its result dropped, so whatever that call does or throws
    // still happens in this mode. Returning this object is what sends later calls through the
    // forwards below.
    EngineLibraryApi& api() override {
        real().api();
        return *this;
    }

    // The forwards are plain functions, not coroutines: each hands back the inner call's own task.
    // The arguments are copied into the inner call's by-value parameters, so the task never
    // depends on a forward's parameters, which are gone once it returns. A forward for the changes
    // call must not be added here, or both refresh modes would measure the same path.
    Task<> cancel(std::string j) override { return inner().cancel(j); }
    Task<> configureWorker(std::string w, std::string h) override { return inner().configureWorker(w, h); }
    Task<dto::List<dto::Event>> events(std::string j, std::uint64_t c) override { return inner().events(j, c); }
    Task<dto::ToolReceipt> executeToolCleanup(std::string j) override { return inner().executeToolCleanup(j); }
    Task<dto::List<dto::Finding>> findings(std::string j) override { return inner().findings(j); }
    Task<dto::List<dto::Finding>> folderPhotoSources(std::string j) override {
        return inner().folderPhotoSources(j);
    }
    Task<dto::List<dto::HistorySession>> history() override { return inner().history(); }
    Task<> initialize(std::string p) override { return inner().initialize(p); }
    Task<dto::Strings> installedOwnerCandidates(std::string j) override {
        return inner().installedOwnerCandidates(j);
    }
    Task<dto::Strings> pausedPhotoJobs() override { return inner().pausedPhotoJobs(); }
    Task<dto::Strings> photoCleanupAssets(std::string j) override { return inner().photoCleanupAssets(j); }
    Task<dto::CleanupPlan> prepareCleanup(std::string j, std::vector<std::string> ids) override {
        return inner().prepareCleanup(j, ids);
    }
    Task<dto::CleanupPlan> prepareFolderPhotoCleanup(std::string f, std::string p, std::vector<std::string> a,
                                                     std::vector<std::string> k) override {
        return inner().prepareFolderPhotoCleanup(f, p, a, k);
    }
    Task<dto::RestorePlan> prepareRestore(std::string s) override { return inner().prepareRestore(s); }
    Task<dto::PreparedScan> prepareScan(std::string j, std::vector<std::string> r) override {
        return inner().prepareScan(j, r);
    }
    Task<dto::Recovery> recovery(std::string s) override { return inner().recovery(s); }
    Task<dto::List<dto::ResumableScan>> resumableScans() override { return inner().resumableScans(); }
    Task<dto::ResumeResult> resume(std::string j) override { return inner().resume(j); }
    Task<> startScan(std::string j, std::string t) override { return inner().startScan(j, t); }
    Task<> submitInstalledOwners(std::string j, std::vector<std::string> ids) override {
        return inner().submitInstalledOwners(j, ids);
    }
    Task<dto::Strings> suggestedSelections(std::vector<dto::PhotoSelectionMember> m, std::vector<std::string> k,
                                           bool v) override {
        return inner().suggestedSelections(m, k, v);
    }

private:
    // Looked up again on each call, so this class keeps no engine reference or other state of its
    // own.
    static orvane_engine::EngineAccess& real() { return orvane_engine::process_engine(); }
    static EngineLibraryApi& inner() { return real().api(); }
};

// Filled by the event callback in scan() and read by main once the loop has ended. The counters
// count maps, not what a map carries: three progress maps and one finding map give progress 3 and
// findings 1.
struct Tally {
    std::size_t progress = 0, findings = 0, removed = 0, other = 0;
    // Stays empty until a complete or cancelled event arrives; main then prints "none" and exits
    // with 1.
    std::string end;
};

// The strings are taken by value so that the coroutine owns them across its suspensions. The
// engine, tally, done and failure are references into main's frame, so main has to stay in its
// loop until done is set.
Task<> scan(orvane_engine::OrvaneEngine& engine, std::string database, std::string home, std::string root,
            Tally& tally, bool& done, std::string& failure) {
    // Every exception has to end here as text: one that escaped would skip done = true and leave
    // main's loop waiting.
    try {
        co_await engine.initialize(database, home);
        const orvane_engine::EventCallback onEvent = [&tally](platform::channel::Map event) {
            const auto* type = event.find("type")->get_string();
            if (*type == "progress") ++tally.progress;
            else if (*type == "finding") ++tally.findings;
            else if (*type == "findingsRemoved") ++tally.removed;
            else if (*type == "complete" || *type == "cancelled") tally.end = *type;
            else ++tally.other;
        };
        // named: g++ 12 mishandles a braced temporary in a co_await expression
        std::vector<std::string> roots{root};
        // The job id is new for each run. Since done is set right after this await, an event
        // handled once main has left its loop is missing from the tally.
        co_await engine.scanFiles(platform::ui::uuid_v4(), onEvent, std::move(roots));
    } catch (...) {
        failure = platform::ui::describe(std::current_exception());
    }
    done = true;
}

double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// The resident size now, in KiB (second field of /proc/self/statm, in pages).
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    // Zero to begin with, so a statm that cannot be opened gives a size of 0.
    long size = 0, resident = 0;
    statm >> size >> resident;
    // With 4096-byte pages the factor is 4, so 2500 resident pages give 10000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    // The flag is compared only when argc is 5, so argv[4] exists by then. Any other fourth
    // argument is refused with 2, apart from the 1 that a failed scan returns.
    if (argc < 4 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "--full-refresh") != 0)) {
        std::fprintf(stderr, "usage: %s DATABASE HOME ROOT [--full-refresh]\n", argv[0]);
        return 2;
    }
    // Has to come before QApplication, which picks its platform while it is constructed. A
    // platform the caller has set is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    tarnwell_app::prepare_heap();
    QApplication application(argc, argv);
    const bool full = argc == 5;
    // Declared before the engine, which is built on this window's messenger, so it is destroyed
    // after it.
    tarnwell_app::MainWindow window;
    // Static, so it outlives the engine that may hold its address.
    static FullRefresh fullRefresh;
    orvane_engine::OrvaneEngine::Options options;
    if (full) options.engine = &fullRefresh;
    orvane_engine::OrvaneEngine engine(window.messenger().ui(), options);

    Tally tally;
    bool done = false;
    std::string failure;
    // Started after the window and engine are built, so the time covers initialize and the scan
    // but not the program's start.
    const auto start = std::chrono::steady_clock::now();
    // done is a plain bool tested between rounds of events, so the coroutine has to finish on this
    // thread.
    platform::ui::detach(scan(engine, argv[1], argv[2], argv[3], tally, done, failure));
    while (!done) QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // what the allocator holds at the end: in use, and free but kept
    const struct mallinfo2 heap = mallinfo2();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    // Covers only children that have ended and been waited for. Their CPU times are summed, but
    // ru_maxrss is that of the largest single child.
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf(
        "program_scan seconds=%.3f refresh=%s end=%s progress_maps=%zu finding_maps=%zu removal_maps=%zu "
        "cpu_s=%.3f worker_cpu_s=%.3f peak_rss_kib=%ld worker_peak_rss_kib=%ld end_rss_kib=%ld heap_used_kib=%zu "
        "heap_free_kib=%zu%s%s\n",
        seconds, full ? "full" : "changes", tally.end.empty() ? "none" : tally.end.c_str(), tally.progress,
        tally.findings, tally.removed, seconds_of(self.ru_utime) + seconds_of(self.ru_stime),
        seconds_of(children.ru_utime) + seconds_of(children.ru_stime), self.ru_maxrss, children.ru_maxrss,
        resident_kib(),
        (heap.uordblks + heap.hblkhd) / 1024, heap.fordblks / 1024, failure.empty() ? "" : " failure=", failure.c_str());
    // The figures are printed either way; a cancelled scan, or one without a closing event, still
    // exits with 1.
    return failure.empty() && tally.end == "complete" ? 0 : 1;
}
