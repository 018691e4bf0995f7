// The cleanup review dialog opened from the findings page on many selected
// findings, as "Clean selected" opens it: the time until it is shown and
// painted, the window's resident size before, once it shows, at its peak and
// after it has closed (as it is, and once the heap's free pages went back),
// beside the floor of the same work: collecting the selected findings that
// the dialog is handed. Then, unless only the opening is asked for, the list
// scrolled a page at a time (per-page times), a jump to its end, "Show all
// details" and one item dropped, each until painted.
//
//   orvane_review_dialog_bench [SELECTED] [FINDINGS] [open]
//
// Prints one line of key=value figures (times in ms, sizes in KiB).
#include "orvane_app/findings/cleanup_review_dialog.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "platform/process/process.hpp"
#include "platform/system/memory.hpp"
#include "platform/ui/async.hpp"
#include "platform/ui/kit.hpp"

#include <sys/resource.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_controller.hpp"
#include "frame_figures.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

long residentKib() { return static_cast<long>(platform::process::resident_bytes().value_or(0) / 1024); }

long peakKib() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  return self.ru_maxrss;
}

// Duplicate copies and caches of a large home: eight categories, one in
// seven cleaned by its tool, paths a few folders deep.
Map findingMap(int i) {
  static const char* const kCategories[] = {"Exact duplicates", "App caches", "Developer", "Downloads",
                                            "Logs", "Personal files", "App leftovers", "Application data"};
  const std::string id = "duplicate-" + std::to_string(i);
  Map map;
  map.set("id", id);
  map.set("title", "IMG_" + std::to_string(10000 + i) + (i % 11 == 0 ? " copy of the holiday album export.jpg" : ".jpg"));
  map.set("category", kCategories[i % 8]);
  map.set("tier", i % 3 == 0 ? "review" : "recommended");
  map.set("action", i % 7 == 0 ? "tool" : "trash");
  map.set("path", "/Users/me/Pictures/Exports/" + std::to_string(i % 97) + "/Album " + std::to_string(i % 13) + "/IMG_" +
                      std::to_string(10000 + i) + ".jpg");
  map.set("reason", "An exact copy of a file that stays.");
  map.set("bytes", Value::int64(1000 + (static_cast<std::int64_t>(i) * 7919) % 5000000));
  return map;
}

// Until every posted event, deferred deletes included, has run.
void settle() {
  for (int i = 0; i < 4; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Runs `change`, lets the dialog lay out, and paints it whole once.
double untilPainted(QWidget& dialog, const std::function<void()>& change) {
  const auto start = Clock::now();
  change();
  settle();
  (void)dialog.grab();
  return since(start);
}

QAbstractButton* shownButton(QWidget& root, const char* name) {
  for (auto* button : root.findChildren<QAbstractButton*>(QString::fromLatin1(name)))
    if (button->isVisibleTo(&root) && button->isEnabled()) return button;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const int selectedCount = argc > 1 ? std::atoi(argv[1]) : 35'000;
  const int findingCount = std::max(selectedCount, argc > 2 ? std::atoi(argv[2]) : 100'000);
  const bool openOnly = argc > 3 && std::strcmp(argv[3], "open") == 0;
  QApplication app(argc, argv);
  platform::ui::Motion::setAnimationsDisabled(true);

  orvane::bench::BenchController bench;
  OrvaneController* controller = bench.controller.get();
  for (int i = 0; i < findingCount; ++i) controller->findings.upsert(findingMap(i));
  controller->scanGeneration = 1;
  controller->workState = WorkState::complete;
  controller->tourDismissed = true;
  controller->reducedMotion = true;
  controller->destination = Destination::findings;
  // Every few findings, as ticking one category's header box selects them.
  const int stride = std::max(1, findingCount / std::max(1, selectedCount));
  for (int i = 0, n = 0; i < findingCount && n < selectedCount; i += stride, ++n)
    controller->selected.insert(QStringLiteral("duplicate-%1").arg(i));
  auto shell = std::make_unique<OrvaneShell>(*controller);
  shell->resize(1280, 840);
  shell->show();
  FindingsPage* page = FindingsPage::of(*shell);
  page->_openManualReview(*shell);
  settle();
  platform::system::return_free_memory();
  const long beforeKib = residentKib();

  // The floor: the selected findings' maps copied in list order, as they are handed over.
  std::vector<Map> handed;
  const auto floorStart = Clock::now();
  const std::span<const QString> ids = controller->findings.ids();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (controller->selected.contains(ids[i])) handed.push_back(controller->findings[i].data());
  const double floorMs = since(floorStart);
  handed = {};

  const auto openStart = Clock::now();
  platform::ui::detach(page->confirmCleanup(*shell));
  QWidget* dialog = page->openDialog();
  if (!dialog) {
    std::fprintf(stderr, "no dialog opened\n");
    return 1;
  }
  settle();
  (void)dialog->grab();
  const double showMs = since(openStart);
  const long shownKib = residentKib();

  std::printf("selected=%d findings=%d floor_ms=%.1f show_ms=%.1f before_kib=%ld shown_kib=%ld", selectedCount, findingCount,
              floorMs, showMs, beforeKib, shownKib);

  if (!openOnly) {
    auto* list = dialog->findChild<QAbstractScrollArea*>(QStringLiteral("review-entries"));
    QScrollBar* bar = list ? list->verticalScrollBar() : nullptr;
    std::vector<double> pages;
    while (bar && pages.size() < 300 && bar->value() < bar->maximum())
      pages.push_back(untilPainted(*dialog, [&] { bar->setValue(bar->value() + bar->pageStep()); }));
    const double endMs = bar ? untilPainted(*dialog, [&] { bar->setValue(bar->maximum()); }) : 0;
    const bool atEnd = bar && bar->value() == bar->maximum();
    if (bar) bar->setValue(0);
    settle();
    QAbstractButton* all = shownButton(*dialog, "review-all-details");
    const double detailsMs = all ? untilPainted(*dialog, [&] { all->click(); }) : 0;
    QAbstractButton* remove = shownButton(*dialog, "remove");
    const double removeMs = remove ? untilPainted(*dialog, [&] { remove->click(); }) : 0;
    const orvane::bench::Figures f = pages.empty() ? orvane::bench::Figures{0, 0} : orvane::bench::figures(pages);
    double slowest = 0;
    for (double ms : pages) slowest = std::max(slowest, ms);
    std::printf(" pages=%zu page_median_ms=%.2f page_p99_ms=%.2f page_max_ms=%.2f end_ms=%.1f at_end=%d details_ms=%.1f "
                "remove_ms=%.1f",
                pages.size(), f.median, f.p99, slowest, endMs, atEnd ? 1 : 0, detailsMs, removeMs);
  }

  if (QAbstractButton* keep = shownButton(*dialog, "keep-reviewing")) keep->click();
  for (int i = 0; i < 100 && page->openDialog(); ++i) settle();
  settle();
  const long closedKib = residentKib();
  const auto trimStart = Clock::now();
  platform::system::return_free_memory();
  const double trimMs = since(trimStart);
  const long trimmedKib = residentKib();
  std::printf(" shown_mib_over_before=%.1f peak_kib=%ld closed_kib=%ld trimmed_kib=%ld trim_ms=%.1f closed=%d\n",
              static_cast<double>(shownKib - beforeKib) / 1024.0, peakKib(), closedKib, trimmedKib, trimMs,
              page->openDialog() ? 0 : 1);
  return 0;
}
