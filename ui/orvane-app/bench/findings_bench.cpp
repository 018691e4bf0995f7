// The findings page with N findings and the manual review open: a whole
// page sync (what each controller notification costs), a change of the
// search text (a filter change), of the sort, of the tier filter and of the
// category, a search typed letter by letter, a search changed while findings
// arrive and findings arriving while a search is shown, beside a bare pass
// over the findings that reads each one's title, as the floor of any work
// per finding. Each reports the median and 99th percentile of its rounds
// beside the mean. Each runs at 10,000 and 100,000 findings, or at the
// numbers ORVANE_BENCH_FINDINGS gives ("376000", or several separated by
// commas), and each page in two states of its scan (the second argument):
// 0, the findings alone, which read "No locations could be scanned" as no
// check was counted; 1, a completed scan that counted a check per finding,
// which reads "Finished with skipped areas".
#include "orvane_app/findings_page.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "platform/ui/kit.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_controller.hpp"
#include "frame_figures.hpp"

namespace {

using namespace orvane;

Map findingMap(int i) {
  static const char* const kCategories[] = {"App caches", "Developer", "Downloads", "Logs", "Personal files",
                                            "App leftovers", "Flutter build output", "Application data"};
  static const char* const kTiers[] = {"recommended", "review", "review", "protected", "unreadable"};
  const std::string id = "file-" + std::to_string(i);
  Map map;
  map.set("id", id);
  map.set("title", "Item " + std::to_string(i) + ".cache");
  map.set("subtitle", "Rebuilds when needed");
  map.set("category", kCategories[i % 8]);
  map.set("tier", kTiers[i % 5]);
  map.set("action", i % 7 == 0 ? "tool" : "trash");
  map.set("path", "/Users/me/Library/Caches/app" + std::to_string(i % 97) + "/" + id);
  map.set("bytes", Value::int64(1000 + (static_cast<std::int64_t>(i) * 7919) % 5000000));
  return map;
}

void findingSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : orvane::bench::findingCounts({10'000, 100'000})) b->Arg(n);
}

enum ScanState : int { nothingCounted = 0, completed = 1 };

void pageSizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : orvane::bench::findingCounts({10'000, 100'000}))
    for (ScanState scan : {nothingCounted, completed}) b->Args({n, scan});
}

// Runs `round` once per iteration and adds the rounds' median and p99.
template <class Round>
void timedRounds(benchmark::State& state, Round round) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    round();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const orvane::bench::Figures f = orvane::bench::figures(std::move(ms));
  state.counters["median_ms"] = f.median;
  state.counters["p99_ms"] = f.p99;
}

struct Page : orvane::bench::BenchController {
  std::unique_ptr<OrvaneShell> shell;
  FindingsPage* page = nullptr;

  explicit Page(int count, ScanState scan = nothingCounted) {
    for (int i = 0; i < count; ++i) controller->findings.upsert(findingMap(i));
    controller->scanGeneration = 1;
    controller->workState = WorkState::complete;
    if (scan == completed) {
      controller->scanProcessed = count;
      controller->completedLocations = 1;
    }
    controller->tourDismissed = true;
    controller->destination = Destination::findings;
    for (int i = 0; i < count; i += 3) controller->selected.insert(QStringLiteral("file-%1").arg(i));
    shell = std::make_unique<OrvaneShell>(*controller);
    shell->resize(1280, 840);
    shell->show();
    page = FindingsPage::of(*shell);
    page->_openManualReview(*shell);
    QApplication::processEvents();
  }
};

void BM_PassOverFindings(benchmark::State& state) {
  Page page(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qsizetype sum = 0;
    for (const Finding& f : page.controller->findings) sum += f.title().size();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PassOverFindings)->Apply(findingSizes)->Unit(benchmark::kMillisecond);

void BM_PageSync(benchmark::State& state) {
  Page page(static_cast<int>(state.range(0)), static_cast<ScanState>(state.range(1)));
  timedRounds(state, [&] { page.page->sync(*page.controller, *page.shell); });
}
BENCHMARK(BM_PageSync)->Apply(pageSizes)->Unit(benchmark::kMillisecond);

void BM_FilterChange(benchmark::State& state) {
  Page page(static_cast<int>(state.range(0)), static_cast<ScanState>(state.range(1)));
  bool flip = false;
  timedRounds(state, [&] {
    page.shell->state()._search = (flip = !flip) ? QStringLiteral("app1") : QString();
    page.page->sync(*page.controller, *page.shell);
  });
}
BENCHMARK(BM_FilterChange)->Apply(pageSizes)->Unit(benchmark::kMillisecond);

void BM_SortChange(benchmark::State& state) {
  Page page(static_cast<int>(state.range(0)), static_cast<ScanState>(state.range(1)));
  int next = 0;
  timedRounds(state, [&] {
    page.shell->state()._sort = static_cast<FindingSort>(++next % 3);
    page.page->sync(*page.controller, *page.shell);
  });
}
BENCHMARK(BM_SortChange)->Apply(pageSizes)->Unit(benchmark::kMillisecond);

// Sets each of `values` in turn into the view state, one sync a round.
template <std::size_t N, class Set>
void cycleViews(benchmark::State& state, const char* const (&values)[N], Set set) {
  Page page(static_cast<int>(state.range(0)), static_cast<ScanState>(state.range(1)));
  std::size_t next = 0;
  timedRounds(state, [&] {
    set(page.shell->state(), QString::fromUtf8(values[++next % N]));
    page.page->sync(*page.controller, *page.shell);
  });
}

void BM_TierChange(benchmark::State& state) {
  static const char* const kTiers[] = {"All", "Recommended", "Review", "Protected", "Permission", "Needs attention"};
  cycleViews(state, kTiers, [](OrvaneShellState& view, const QString& tier) { view._tierFilter = tier; });
}
BENCHMARK(BM_TierChange)->Apply(pageSizes)->Unit(benchmark::kMillisecond);

void BM_CategoryChange(benchmark::State& state) {
  static const char* const kFocus[] = {"", "Logs", "Developer", "App caches"};
  cycleViews(state, kFocus, [](OrvaneShellState& view, const QString& focus) {
    view._focusedCategory = focus.isEmpty() ? std::nullopt : std::optional(focus);
  });
}
BENCHMARK(BM_CategoryChange)->Apply(pageSizes)->Unit(benchmark::kMillisecond);

// Each letter typed, then the text cleared.
void BM_SearchTyped(benchmark::State& state) {
  static const char* const kTyped[] = {"c", "ca", "cac", "cach", "cache", "caches/app4", ""};
  cycleViews(state, kTyped, [](OrvaneShellState& view, const QString& text) { view._search = text; });
}
BENCHMARK(BM_SearchTyped)->Apply(pageSizes)->Unit(benchmark::kMillisecond);

// A scan's batch of 100 findings, half new and half replacing others, with
// the search changed in the same sync, or kept as it was.
void findingsArrive(benchmark::State& state, bool changeSearch) {
  const int count = static_cast<int>(state.range(0));
  Page page(count, static_cast<ScanState>(state.range(1)));
  int added = count;
  bool flip = false;
  page.shell->state()._search = QStringLiteral("app1");
  page.page->sync(*page.controller, *page.shell);
  timedRounds(state, [&] {
    for (int k = 0; k < 50; ++k) {
      page.controller->findings.upsert(findingMap(added++));
      page.controller->findings.upsert(findingMap(static_cast<int>((std::int64_t{added} * 7919) % count)));
    }
    if (changeSearch) page.shell->state()._search = (flip = !flip) ? QStringLiteral("app1") : QStringLiteral("item 1");
    page.page->sync(*page.controller, *page.shell);
  });
}

void BM_SearchWhileFindingsArrive(benchmark::State& state) { findingsArrive(state, true); }
BENCHMARK(BM_SearchWhileFindingsArrive)->Apply(pageSizes)->Unit(benchmark::kMillisecond);

void BM_FindingsArriveWhileSearching(benchmark::State& state) { findingsArrive(state, false); }
BENCHMARK(BM_FindingsArriveWhileSearching)->Apply(pageSizes)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  platform::ui::Motion::setAnimationsDisabled(true);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
