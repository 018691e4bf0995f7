// A long cleanup as a person runs it, through the real main window and its
// plugins, the native channel, the engine and both workers: the home named by
// HOME (window_cleanup.sh seeds it with pairs of exact copies) is scanned by
// the storage card's scan; in the manual review the search "copy-" shows the
// copies and the header's select-all ticks them; "Clean selected" opens the
// review dialog and its button moves them to the Trash; the session's Restore
// button on the activity page brings them back. While the moves and the
// restore run, a heartbeat on the interface thread records how late it fires
// (the window's worst wait), and every second the window switches pages and
// scrolls, each timed until painted; the resident size is read through the
// cleanup's steps. Prints one line of key=value figures; the script compares
// the home with how it began.
//
// Usage: window_cleanup COPIES [SHOTS_FOLDER]
// On the X11 platform the pictures are of the screen, dialogs included.

#include <malloc.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvane_app/activity_page.hpp"
#include "orvane_app/app.hpp"
#include "orvane_app/findings/review_table.hpp"
#include "orvane_app/onboarding.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "window_bench.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using window_bench::clickable;
using window_bench::labelled;
using window_bench::named;
using window_bench::peak_kib;
using window_bench::resident_kib;

// What the heap holds in use, in KiB, beside the resident size that may keep freed pages.
long heap_kib() {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// How late a 10 ms timer on the interface thread fires: the longest the
// window could not answer. Paused while a picture is saved.
struct Heartbeat {
    QTimer timer;
    Clock::time_point last = Clock::now();
    double worstMs = 0;
    Clock::time_point worstAt{};  // when the worst wait ended
    long beats = 0, over100 = 0, over1000 = 0;
    bool paused = false;
    Heartbeat() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { beat(); });
    }
    void beat() {
        const auto now = Clock::now();
        if (!paused) {
            const double gap = std::chrono::duration<double, std::milli>(now - last).count();
            if (gap > worstMs) worstMs = gap, worstAt = now;
            ++beats;
            over100 += gap > 100;
            over1000 += gap > 1000;
        }
        last = now;
    }
    void reset() {
        worstMs = 0;
        beats = over100 = over1000 = 0;
        last = Clock::now();
    }
};

// The event loop until `done` holds, waking for events (the heartbeat's among them).
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit,
               const std::function<void()>& meanwhile = {}) {
    const auto start = Clock::now();
    while (!done()) {
        if (Clock::now() - start > limit) return false;
        // the heartbeat wakes it at least every 10 ms
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (meanwhile) meanwhile();
    }
    return true;
}

struct Pictures {
    QString folder;
    QWidget* window = nullptr;
    Heartbeat* heart = nullptr;
    void take(const char* name, QWidget* shown = nullptr) const {
        if (folder.isEmpty()) return;
        heart->paused = true;
        QApplication::processEvents();
        QPixmap picture;
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            picture = QGuiApplication::primaryScreen()->grabWindow(0);
        else
            picture = (shown ? shown : window)->grab();
        picture.save(folder + u'/' + QString::fromLatin1(name) + QStringLiteral(".png"));
        heart->paused = false;
        heart->last = Clock::now();
    }
};

// Page switches and scrolls while a long step runs, one a second, each timed
// from the click or the scroll until the window has painted it.
struct Probe {
    orvane::OrvaneShell& shell;
    QWidget& window;
    Clock::time_point next = Clock::now();
    int turn = 0;
    std::vector<double> switches, scrolls;

    void operator()() {
        if (Clock::now() < next) return;
        static constexpr std::array kPages = {orvane::Destination::overview, orvane::Destination::activity,
                                              orvane::Destination::findings, orvane::Destination::settings};
        const orvane::Destination to = kPages[static_cast<std::size_t>(turn++) % kPages.size()];
        QAbstractButton* item = shell.navItem(to);
        if (item && item->isVisible()) {
            const auto start = Clock::now();
            QTest::mouseClick(item, Qt::LeftButton);
            while (shell.currentPage() != shell.page(to) && Clock::now() - start < 10s) QApplication::processEvents();
            (void)window.grab();
            switches.push_back(ms_since(start));
        }
        // the page's own scroll, or the review table's when it shows
        QScrollBar* bar = nullptr;
        // (not a QObject of its own type: found by name)
        auto* table = dynamic_cast<orvane::ReviewTable*>(shell.currentPage()->findChild<QWidget*>(QStringLiteral("review-table")));
        if (table && table->isVisible())
            bar = table->list()->verticalScrollBar();
        for (QWidget* up = shell.currentPage(); up && !bar; up = up->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(up)) bar = area->verticalScrollBar();
        if (bar && bar->maximum() > bar->minimum()) {
            const auto start = Clock::now();
            bar->setValue(bar->value() >= bar->maximum() ? bar->minimum()
                                                         : std::min(bar->maximum(), bar->value() + bar->pageStep()));
            QApplication::processEvents();
            (void)window.grab();
            scrolls.push_back(ms_since(start));
        }
        next = Clock::now() + 1s;
    }
    static double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    void clear() { switches.clear(), scrolls.clear(); }
};

// The resident size through a cleanup's steps, read every 100 ms: while its
// plan is made and handed over (until the first copy arrives in the Trash),
// through the moves (until the receipts come back), after, and through the
// restore. With WINDOW_CLEANUP_TIMELINE naming a file, every reading goes
// there too.
struct Resident {
    enum Step { plan, moves, receipts, restore };
    QDir trash = QDir(QDir::homePath() + QStringLiteral("/.Trash"));
    Clock::time_point start = Clock::now(), next = start;
    Step step = plan;
    std::array<std::vector<long>, 4> kib;
    std::FILE* timeline = nullptr;

    Resident() {
        if (const char* path = std::getenv("WINDOW_CLEANUP_TIMELINE")) timeline = std::fopen(path, "w");
    }
    void operator()(bool receiptsBack) {
        if (Clock::now() < next) return;
        next = Clock::now() + 100ms;
        if (step == plan && !trash.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) step = moves;
        if (receiptsBack && step != restore) step = receipts;
        const long now = resident_kib();
        kib[step].push_back(now);
        if (timeline) {
            std::fprintf(timeline, "%.2f %d %ld %ld\n", seconds_since(start), static_cast<int>(step), now, heap_kib());
            std::fflush(timeline);  // the program ends by _Exit
        }
    }
    long most(Step s) const { return kib[s].empty() ? 0 : *std::max_element(kib[s].begin(), kib[s].end()); }
    long median(Step s) const {
        std::vector<long> v = kib[s];
        if (v.empty()) return 0;
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    }
};

int fail(orvane::OrvaneApp& app, const char* what) {
    const orvane::OrvaneController& c = app.controller();
    std::fprintf(stderr, "window_cleanup: %s (error: %s; notice: %s; status: %s)\n", what,
                 c.error.value_or(QString()).toStdString().c_str(), c.notice.value_or(QString()).toStdString().c_str(),
                 c.status.toStdString().c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COPIES [SHOTS_FOLDER]\n", argv[0]);
        return 2;
    }
    const long copies = std::atol(argv[1]);
    window_bench::Window program(argc, argv);
    tarnwell_app::MainWindow& window = program.window;
    orvane::OrvaneApp* app = program.app;
    orvane::OrvaneShell& shell = app->shell();
    orvane::OrvaneController& c = app->controller();
    Heartbeat heart;
    heart.timer.start();
    Pictures pictures{argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString(), &window, &heart};
    if (!pictures.folder.isEmpty()) QDir().mkpath(pictures.folder);
    Probe probe{shell, window, Clock::now(), 0, {}, {}};

    QAbstractButton* scan = named(shell, "storage-scan");
    if (!run_until([&] { return clickable(scan); }, 60s)) fail(*app, "the scan was never offered");
    if (orvane::DesktopOnboarding* tour = shell.tour(); tour && tour->isVisible()) {
        if (QAbstractButton* skip = labelled(*tour, orvane::tr(QStringLiteral("Skip tour")))) skip->click();
        run_until([&] { return !tour->isVisible(); }, 10s);
    }
    const long startKib = resident_kib();

    // The scan of the home's own locations.
    auto at = Clock::now();
    QTest::mouseClick(scan, Qt::LeftButton);
    if (!run_until([&] { return shell.currentPage() == shell.scanAccessPage(); }, 30s))
        fail(*app, "the scan access page never showed");
    QAbstractButton* begin = named(shell, "start-prepared-scan");
    if (!run_until([&] { return clickable(begin); }, 30s)) fail(*app, "the scan could not start");
    QTest::mouseClick(begin, Qt::LeftButton);
    orvane::ShellPage* findings = shell.page(orvane::Destination::findings);
    QAbstractButton* review = named(*findings, "open-review");
    if (!run_until([&] { return shell.currentPage() == findings && clickable(review) &&
                                c.workState == orvane::WorkState::complete; },
                   7200s))
        fail(*app, "the scan did not end on the findings page");
    const double scanSeconds = seconds_since(at);
    if (c.error) fail(*app, "the scan failed");
    pictures.take("1_scanned");

    // The copies found by the review's search, ticked by its header.
    QTest::mouseClick(review, Qt::LeftButton);
    auto* table = dynamic_cast<orvane::ReviewTable*>(findings->findChild<QWidget*>(QStringLiteral("review-table")));
    if (!run_until([&] { return table && table->isVisible() && table->model()->rowCount() > 0; }, 120s))
        fail(*app, "the manual review showed no rows");
    auto* search = named<QLineEdit>(*findings, "review-search");
    if (!search) fail(*app, "no search field");
    at = Clock::now();
    search->setFocus();
    QTest::keyClicks(search, QStringLiteral("copy-"));
    if (!run_until([&] { return table->model()->rowCount() == copies; }, 120s)) fail(*app, "the search did not show the copies");
    auto* selectAll = named<QCheckBox>(*table, "review-select-all");
    if (!clickable(selectAll)) fail(*app, "the select-all box is not offered");
    QTest::mouseClick(selectAll, Qt::LeftButton, {}, QPoint(selectAll->height() / 2, selectAll->height() / 2));
    if (!run_until([&] { return static_cast<long>(c.selected.size()) == copies; }, 120s))
        fail(*app, "select-all did not tick the copies");
    const double selectSeconds = seconds_since(at);
    QWidget* selection = shell.findingsSelectionBar();
    if (!run_until([&] { return selection && selection->isVisible(); }, 30s)) fail(*app, "no selection bar");
    pictures.take("2_selected");

    // The review dialog, then its button.
    at = Clock::now();
    QTest::mouseClick(named(*selection, "clean-selected"), Qt::LeftButton);
    QWidget* dialog = nullptr;
    if (!run_until(
            [&] {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (top->isVisible() && top->objectName() == QLatin1String("cleanup-review-dialog")) dialog = top;
                if (!dialog) dialog = window.findChild<QWidget*>(QStringLiteral("cleanup-review-dialog"));
                return dialog && dialog->isVisible();
            },
            300s))
        fail(*app, "the review dialog never showed");
    const double dialogSeconds = seconds_since(at);
    const long dialogKib = resident_kib();
    pictures.take("3_review_dialog", dialog);
    QAbstractButton* move = named(*dialog, "review-action");
    if (!clickable(move) || move->text() != QStringLiteral("Move %1 items to Trash").arg(copies))
        fail(*app, "the dialog offers no move of the copies");

    heart.reset();
    probe.clear();
    Resident resident;
    at = Clock::now();
    QTest::mouseClick(move, Qt::LeftButton);
    // The bar holds "0 of N" until the moves' receipts come back all at once.
    double held = -1, firstPicture = 0;
    const bool moved = run_until(
        [&] {
            if (held < 0 && c.cleanedItemCount > 0) held = seconds_since(at);
            return c.workState != orvane::WorkState::cleaning && c.cleanupRecorded;
        },
        7200s, [&] {
            if (firstPicture == 0 && seconds_since(at) > 3) {
                firstPicture = seconds_since(at);
                pictures.take("4_moving");
            }
            resident(held >= 0);
            probe();
        });
    if (!moved) fail(*app, "the cleanup did not end");
    const double moveSeconds = seconds_since(at);
    if (held < 0) held = moveSeconds;
    const double moveWorst = heart.worstMs;
    const double moveWorstAt = std::chrono::duration<double>(heart.worstAt - at).count();
    const long moveOver100 = heart.over100, moveOver1000 = heart.over1000;
    const std::vector<double> moveSwitches = probe.switches, moveScrolls = probe.scrolls;
    const long cleaned = c.cleanedItemCount;
    const auto issues = c.issues.size();
    // the summary on the findings page
    QTest::mouseClick(shell.navItem(orvane::Destination::findings), Qt::LeftButton);
    at = Clock::now();
    if (!run_until([&] { return clickable(named(*findings, "put-something-back")); }, 120s))
        fail(*app, "no cleanup summary");
    const double summarySeconds = seconds_since(at);
    const long movedKib = resident_kib(), movedHeapKib = heap_kib();
    const long peakMovedKib = peak_kib();
    pictures.take("5_summary");

    // The activity page's session, restored by its button.
    at = Clock::now();
    QTest::mouseClick(shell.navItem(orvane::Destination::activity), Qt::LeftButton);
    auto* activity = static_cast<orvane::ActivityPage*>(shell.page(orvane::Destination::activity));
    QAbstractButton* restore = nullptr;
    if (!run_until(
            [&] {
                restore = shell.currentPage() == activity && activity->sessionCount() >= 1
                              ? named(*activity->sessionCard(0), "session-action")
                              : nullptr;
                return clickable(restore);
            },
            120s))
        fail(*app, "the activity page offers no restore");
    const double activitySeconds = seconds_since(at);
    pictures.take("6_activity");
    heart.reset();
    probe.clear();
    at = Clock::now();
    resident.step = Resident::restore;
    QTest::mouseClick(restore, Qt::LeftButton);
    bool accessed = false;
    const bool restored = run_until(
        [&] {
            if (!accessed && shell.currentPage() == shell.scanAccessPage()) {
                QAbstractButton* start = named(shell, "start-prepared-scan");
                if (clickable(start)) {
                    accessed = true;
                    QTest::mouseClick(start, Qt::LeftButton);
                }
            }
            return c.notice.has_value() || c.error.has_value();
        },
        7200s, [&] {
            resident(false);
            if (shell.currentPage() != shell.scanAccessPage()) probe();
        });
    if (!restored || c.error) fail(*app, "the restore did not end well");
    const double restoreSeconds = seconds_since(at);
    const QString notice = *c.notice;
    run_until([&] { return shell.noticeBanner()->isVisible(); }, 30s);
    pictures.take("7_restored");

    // settled: the history read again after the restore
    const auto settle = Clock::now();
    run_until([&] { return Clock::now() - settle > 3s; }, 10s);
    // What of the resident size was freed memory the heap kept.
    const long endKib = resident_kib(), endHeapKib = heap_kib();
    ::malloc_trim(0);
    const long trimmedKib = resident_kib();
    std::printf(
        "window_cleanup copies=%ld scan_s=%.2f select_s=%.2f dialog_s=%.2f move_s=%.2f bar_held_s=%.2f "
        "summary_s=%.2f activity_s=%.2f restore_s=%.2f cleaned=%ld issues=%lld "
        "move_worst_ms=%.1f move_worst_at_s=%.2f move_over_100ms=%ld move_over_1s=%ld move_switches=%zu move_switch_median_ms=%.1f "
        "move_switch_worst_ms=%.1f move_scrolls=%zu move_scroll_worst_ms=%.1f "
        "restore_worst_ms=%.1f restore_worst_at_s=%.2f restore_over_100ms=%ld restore_switch_worst_ms=%.1f restore_scroll_worst_ms=%.1f "
        "start_kib=%ld dialog_kib=%ld plan_max_kib=%ld moves_median_kib=%ld moves_max_kib=%ld receipts_max_kib=%ld "
        "peak_by_summary_kib=%ld restore_max_kib=%ld moved_kib=%ld moved_heap_kib=%ld end_kib=%ld end_heap_kib=%ld trimmed_kib=%ld peak_kib=%ld notice=\"%s\"\n",
        copies, scanSeconds, selectSeconds, dialogSeconds, moveSeconds, held, summarySeconds, activitySeconds,
        restoreSeconds, cleaned, static_cast<long long>(issues), moveWorst, moveWorstAt, moveOver100, moveOver1000,
        moveSwitches.size(), Probe::median(moveSwitches), Probe::worst(moveSwitches), moveScrolls.size(),
        Probe::worst(moveScrolls), heart.worstMs, std::chrono::duration<double>(heart.worstAt - at).count(), heart.over100, Probe::worst(probe.switches),
        Probe::worst(probe.scrolls), startKib, dialogKib, resident.most(Resident::plan),
        resident.median(Resident::moves), resident.most(Resident::moves), resident.most(Resident::receipts), peakMovedKib,
        resident.most(Resident::restore),
        movedKib, movedHeapKib, endKib, endHeapKib, trimmedKib, peak_kib(),
        notice.toStdString().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
