// The whole program's memory through one scan, as a person runs it: the real
// main window and its plugins on the offscreen platform, on the home named by
// HOME, its storage card's scan started and the findings page shown with its
// manual review open. Prints this process's resident size (its workers are
// processes of their own) before the scan, at its peak, once the page shows
// and once the window has settled, with the number of findings and what the
// allocator holds, and then the review table scrolled from its top to its
// end a page at a time, each page painted. window_memory.sh seeds the home
// and runs it.
//
// Usage: window_memory [SETTLE_SECONDS]   (default 5)

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvane_app/app.hpp"
#include "orvane_app/findings/review_table.hpp"
#include "orvane_app/onboarding.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"
#include "tarnwell_app/application.hpp"
#include "tarnwell_app/main_window.hpp"
#include "window_bench.hpp"

namespace {

using namespace std::chrono_literals;

using window_bench::clickable;
using window_bench::labelled;
using window_bench::named;
using window_bench::peak_kib;
using window_bench::resident_kib;
using window_bench::run_for;
using window_bench::run_until;

struct Scroll {
    int pages = 0;
    int lastRow = -1;  // the last row in view at the end
    double medianMs = 0, p99Ms = 0, maxMs = 0, seconds = 0;
};

// The table from its top to its end, a page at a time (at most 2,000 steps),
// each step painted as a person sees it.
Scroll scroll_through(QListView& list, QWidget& window) {
    QScrollBar* bar = list.verticalScrollBar();
    bar->setValue(bar->minimum());
    QApplication::processEvents();
    const int step = std::max({bar->pageStep(), (bar->maximum() - bar->minimum()) / 2000, 1});
    std::vector<double> ms;
    const auto start = std::chrono::steady_clock::now();
    while (bar->value() < bar->maximum()) {
        const auto frame = std::chrono::steady_clock::now();
        bar->setValue(std::min(bar->maximum(), bar->value() + step));
        QApplication::processEvents();
        (void)window.grab();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - frame).count());
    }
    Scroll out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const QModelIndex last = list.indexAt(QPoint(1, list.viewport()->height() - 2));
    out.lastRow = last.isValid() ? last.row() : -1;
    out.pages = static_cast<int>(ms.size());
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        out.medianMs = ms[ms.size() / 2];
        out.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        out.maxMs = ms.back();
    }
    return out;
}

int fail(orvane::OrvaneApp& app, const char* what) {
    const orvane::OrvaneController& c = app.controller();
    std::fprintf(stderr, "window_memory: %s (error: %s; notice: %s; status: %s)\n", what,
                 c.error.value_or(QString()).toStdString().c_str(), c.notice.value_or(QString()).toStdString().c_str(),
                 c.status.toStdString().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const auto settle = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 5);
    window_bench::Window program(argc, argv);
    tarnwell_app::MainWindow& window = program.window;
    orvane::OrvaneApp* app = program.app;
    orvane::OrvaneShell& shell = app->shell();

    QAbstractButton* scan = named(shell, "storage-scan");
    if (!run_until([&] { return clickable(scan); }, 60s)) return fail(*app, "the scan was never offered");
    if (orvane::DesktopOnboarding* tour = shell.tour(); tour && tour->isVisible()) {
        if (QAbstractButton* skip = labelled(*tour, orvane::tr(QStringLiteral("Skip tour")))) skip->click();
        run_until([&] { return !tour->isVisible(); }, 10s);
    }
    run_for(1s);
    const long before = resident_kib();
    const long startPeak = peak_kib();

    const auto start = std::chrono::steady_clock::now();
    scan->click();
    if (!run_until([&] { return shell.currentPage() == shell.scanAccessPage(); }, 30s))
        return fail(*app, "the scan access page never showed");
    QAbstractButton* begin = named(shell, "start-prepared-scan");
    if (!run_until([&] { return clickable(begin); }, 30s)) return fail(*app, "the scan could not start");
    begin->click();

    orvane::ShellPage* findings = shell.page(orvane::Destination::findings);
    QAbstractButton* review = named(*findings, "open-review");
    if (!run_until([&] { return shell.currentPage() == findings && clickable(review) &&
                                app->controller().workState == orvane::WorkState::complete; },
                   3600s))
        return fail(*app, "the scan did not end on the findings page");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (app->controller().error) return fail(*app, "the scan failed");
    (void)window.grab();  // painted, as a person sees it
    const long shown = resident_kib();

    review->click();
    // (not a QObject of its own type: found by name)
    auto* table = dynamic_cast<orvane::ReviewTable*>(findings->findChild<QWidget*>(QStringLiteral("review-table")));
    if (!run_until([&] { return table && table->isVisible() && table->model()->rowCount() > 0; }, 120s))
        return fail(*app, "the manual review showed no rows");
    (void)window.grab();
    run_for(settle);
    const long settled = resident_kib();
    const struct mallinfo2 heap = mallinfo2();
    const auto count = static_cast<long>(app->controller().findings.size());
    const long perFinding = count > 0 ? (settled - before) * 1024 / count : 0;
    const Scroll scrolled = scroll_through(*table->list(), window);

    std::printf(
        "window_memory seconds=%.3f findings=%ld review_rows=%d start_peak_kib=%ld before_kib=%ld peak_kib=%ld "
        "shown_kib=%ld settled_kib=%ld bytes_per_finding=%ld heap_used_kib=%zu heap_free_kib=%zu "
        "coverage_issues=%lld scroll_pages=%d scroll_last_row=%d scroll_median_ms=%.2f scroll_p99_ms=%.2f "
        "scroll_max_ms=%.2f scroll_seconds=%.2f\n",
        seconds, count, table->model()->rowCount(), startPeak, before, peak_kib(), shown, settled, perFinding,
        (heap.uordblks + heap.hblkhd) / 1024, heap.fordblks / 1024,
        static_cast<long long>(app->controller().scanCoverageIssueCount()), scrolled.pages, scrolled.lastRow,
        scrolled.medianMs, scrolled.p99Ms, scrolled.maxMs, scrolled.seconds);
    // Left without tearing the window down, so that a heap profiler's
    // "leaked at exit" is the settled heap, owner by owner.
    std::fflush(stdout);
    std::_Exit(0);
}
