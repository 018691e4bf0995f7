// The findings page with N findings and the manual review open: a whole
// page sync (what each controller notification costs), a change of the
// search text (a filter change) and of the sort, beside a bare pass over the findings that
// reads each one's title, as the floor of any work per finding.
#include "orvane_app/findings_page.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/kit.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace {

using namespace orvane;

struct Page {
  QTemporaryDir folder;
  platform::channel::QtMainQueue queue;
  platform::channel::Messenger messenger{queue};
  std::unique_ptr<OrvaneController> controller;
  std::unique_ptr<OrvaneShell> shell;
  FindingsPage* page = nullptr;

  explicit Page(int count) {
    OrvaneController::Options options;
    options.endpoint = messenger.ui();
    const std::string prefs = (folder.path() + QStringLiteral("/prefs.ini")).toStdString();
    options.preferences = [prefs] { return std::make_unique<platform::ui::Preferences>(prefs); };
    controller = std::make_unique<OrvaneController>(std::move(options));
    static const char* const kCategories[] = {"App caches", "Developer", "Downloads", "Logs", "Personal files",
                                              "App leftovers", "Flutter build output", "Application data"};
    static const char* const kTiers[] = {"recommended", "review", "review", "protected", "unreadable"};
    for (int i = 0; i < count; ++i) {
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
      controller->findings.upsert(std::move(map));
    }
    controller->scanGeneration = 1;
    controller->workState = WorkState::complete;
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
BENCHMARK(BM_PassOverFindings)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_PageSync(benchmark::State& state) {
  Page page(static_cast<int>(state.range(0)));
  for (auto _ : state) page.page->sync(*page.controller, *page.shell);
}
BENCHMARK(BM_PageSync)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FilterChange(benchmark::State& state) {
  Page page(static_cast<int>(state.range(0)));
  bool flip = false;
  for (auto _ : state) {
    page.shell->state()._search = (flip = !flip) ? QStringLiteral("app1") : QString();
    page.page->sync(*page.controller, *page.shell);
  }
}
BENCHMARK(BM_FilterChange)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SortChange(benchmark::State& state) {
  Page page(static_cast<int>(state.range(0)));
  int next = 0;
  for (auto _ : state) {
    page.shell->state()._sort = static_cast<FindingSort>(++next % 3);
    page.page->sync(*page.controller, *page.shell);
  }
}
BENCHMARK(BM_SortChange)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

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
