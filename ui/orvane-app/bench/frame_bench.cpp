// Notification to painted frame: finding events arrive, the controller
// notifies, the window syncs and is painted (grab). Each case reports the
// median and the 99th percentile per frame against the same frame without
// findings, measured in the same run.
//
//   orvane_app_frame_bench [frames] [findings]
//
// `findings` (or ORVANE_BENCH_FINDINGS), one number or several separated by
// commas, replaces the default sizes (10,000 and 100,000 findings); the
// review table is scrolled at the largest.

#include <QApplication>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame_figures.hpp"
#include "orvane_app/app.hpp"
#include "orvane_app/findings_page.hpp"
#include "orvane_app/shell.hpp"
#include "orvane_core/controller.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/services.hpp"

using namespace orvane;
using Clock = std::chrono::steady_clock;
using orvane::bench::Figures;
using orvane::bench::figures;

namespace {

Value findingEvent(const QString& job, std::int64_t n) {
  Map item;
  item["id"] = "finding-" + std::to_string(n);
  item["path"] = "/home/u/Library/Caches/item-" + std::to_string(n);
  item["title"] = "item-" + std::to_string(n);
  item["category"] = n % 3 == 0 ? "Caches" : n % 3 == 1 ? "Large files" : "Build output";
  item["tier"] = "Recommended";
  item["bytes"] = std::int64_t{1000 + n};
  item["selectable"] = true;
  Map event;
  event["type"] = "finding";
  event["jobId"] = job.toStdString();
  event["item"] = Value(std::move(item));
  return Value(std::move(event));
}

Value receiptEvent(const QString& job, std::int64_t n) {
  Map event;
  event["type"] = "itemComplete";
  event["jobId"] = job.toStdString();
  event["id"] = "finding-" + std::to_string(n);
  event["state"] = n % 10 == 0 ? "skipped" : "trashed";
  event["reason"] = "Changed since the scan";
  event["bytes"] = std::int64_t{1000 + n};
  return Value(std::move(event));
}

class Bench {
 public:
  Bench() {
    OrvaneApp::Options options;
    options.controller.endpoint = messenger_.ui();
    const std::string dir = folder_.path();
    options.controller.preferences = [dir] { return std::make_unique<platform::ui::Preferences>(dir + "/prefs.ini"); };
    options.controller.applicationSupport = [dir] { return dir + "/support"; };
    options.controller.home = [dir] { return std::optional<std::string>(dir); };
    options.locales = [] { return std::vector<std::string>{"en-US"}; };
    options.initialize = false;
    app_ = std::make_unique<OrvaneApp>(std::move(options));
    app_->resize(1280, 840);
    app_->show();
    OrvaneController& c = app_->controller();
    c.initialized = c.preferencesLoaded = c.tourDismissed = true;
    c.reducedMotion = true;
  }
  OrvaneController& c() { return app_->controller(); }

  // A scan with `existing` findings; each frame brings 16 new ones (1,000 a
  // second at 60 frames a second).
  Figures scanning(std::int64_t existing, int frames, Destination where) {
    OrvaneController& ctl = c();
    ctl.findings.clear();
    ctl.jobId = QStringLiteral("scan-job");
    ctl.workState = WorkState::scanning;
    ctl.navigate(where);
    for (std::int64_t i = 0; i < existing; ++i) ctl._nativeEvent(findingEvent(*ctl.jobId, i));
    ctl._update();
    QApplication::processEvents();
    std::int64_t next = existing;
    std::vector<double> ms;
    for (int f = 0; f < frames; ++f) {
      const auto start = Clock::now();
      for (int k = 0; k < 16; ++k) ctl._nativeEvent(findingEvent(*ctl.jobId, next++));
      ctl._update();
      (void)app_->grab();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    ctl.updateTimer.cancel();
    return figures(ms);
  }

  // The manual review's table over `count` findings, scrolled down by a
  // wheel step (three rows) at a time; each step is painted (grab). The
  // review's opening and first paint are timed apart, in `opening`.
  Figures scrolling(std::int64_t count, int steps, double& opening) {
    OrvaneController& ctl = c();
    ctl.findings.clear();
    ctl.jobId = QStringLiteral("scan-job");
    ctl.workState = WorkState::scanning;
    for (std::int64_t i = 0; i < count; ++i) ctl._nativeEvent(findingEvent(*ctl.jobId, i));
    ctl.workState = WorkState::complete;
    ctl.navigate(Destination::findings);
    ctl._update();
    QApplication::processEvents();
    FindingsPage* page = FindingsPage::of(app_->shell());
    const auto open = Clock::now();
    page->_openManualReview(app_->shell());
    QApplication::processEvents();
    // Batched layout of the rows finishes first.
    for (int i = 0; i < 100; ++i) QApplication::processEvents();
    (void)app_->grab();
    opening = std::chrono::duration<double, std::milli>(Clock::now() - open).count();
    QListView* list = page->reviewTable()->list();
    QScrollBar* bar = list->verticalScrollBar();
    const int step = 3 * list->visualRect(list->model()->index(0, 0)).height();
    std::vector<double> ms;
    for (int s = 0; s < steps; ++s) {
      const auto start = Clock::now();
      bar->setValue(bar->value() + step);
      QApplication::processEvents();
      (void)app_->grab();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    ctl.updateTimer.cancel();
    return figures(ms);
  }

  // A cleanup result of `count` receipts, reported per receipt and per
  // paint; every 100 receipts the event loop runs (a due coalesced
  // notification syncs there) and the window is painted. `total` is the
  // interface thread's time for the whole cleanup, the job's end included.
  std::pair<Figures, Figures> cleanup(std::int64_t count, double& total) {
    OrvaneController& ctl = c();
    ctl.findings.clear();
    ctl.jobId = QStringLiteral("scan-job");
    ctl.workState = WorkState::scanning;
    for (std::int64_t i = 0; i < count; ++i) ctl._nativeEvent(findingEvent(*ctl.jobId, i));
    ctl.jobId = QStringLiteral("cleanup-job");
    ctl.workState = WorkState::cleaning;
    ctl.navigate(Destination::findings);
    ctl._update();
    QApplication::processEvents();
    std::vector<double> receipts, paints;
    const auto whole = Clock::now();
    for (std::int64_t i = 0; i < count; ++i) {
      const auto start = Clock::now();
      ctl._nativeEvent(receiptEvent(*ctl.jobId, i));
      receipts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (i % 100 == 0) {
        const auto paint = Clock::now();
        QApplication::processEvents();
        (void)app_->grab();
        paints.push_back(std::chrono::duration<double, std::milli>(Clock::now() - paint).count());
      }
    }
    Map end;
    end["type"] = "complete";
    end["jobId"] = ctl.jobId->toStdString();
    end["cleanup"] = true;
    ctl._nativeEvent(Value(std::move(end)));
    QApplication::processEvents();
    (void)app_->grab();
    total = std::chrono::duration<double, std::milli>(Clock::now() - whole).count();
    ctl.updateTimer.cancel();
    return {figures(receipts), figures(paints)};
  }

 private:
  platform::channel::QtMainQueue queue_;
  platform::channel::Messenger messenger_{queue_};
  platform::ui::PrivateTempFolder folder_;
  std::unique_ptr<OrvaneApp> app_;
};

// "100,000 findings" and the like, for the figures' names.
std::string counted(std::int64_t n, const char* what) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits + " " + what;
}

void line(const std::string& name, Figures f, Figures base) {
  std::printf("%-34s median %7.3f ms  p99 %7.3f ms   (x%.2f / x%.2f of the frame without findings)\n", name.c_str(), f.median,
              f.p99, f.median / base.median, f.p99 / base.p99);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  const std::vector<std::int64_t> counts =
      argc > 2 ? orvane::bench::findingCounts(argv[2], {10'000, 100'000}) : orvane::bench::findingCounts({10'000, 100'000});
  const std::int64_t largest = *std::max_element(counts.begin(), counts.end());
  Bench bench;
  for (Destination where : {Destination::overview, Destination::findings}) {
    std::printf("-- page: %s\n", where == Destination::overview ? "overview (live scan card)" : "findings");
    const Figures base = bench.scanning(0, frames, where);
    line("no findings, 16 events a frame", base, base);
    for (std::int64_t n : counts) line(counted(n, "findings, 16 events a frame"), bench.scanning(n, frames, where), base);
  }
  const Figures base = bench.scanning(0, frames, Destination::findings);
  std::printf("-- review table scrolled by a wheel step, painted\n");
  double opening = 0;
  line(counted(largest, "rows, per step"), bench.scrolling(largest, frames, opening), base);
  std::printf("%-34s %9.1f ms\n", "opening and first paint", opening);
  double total = 0;
  const auto [receipts, paints] = bench.cleanup(10'000, total);
  std::printf("-- cleanup of 10,000 receipts, a frame every 100\n");
  line("per receipt (event, notify, sync)", receipts, base);
  line("per paint during the cleanup", paints, base);
  std::printf("%-34s %9.1f ms of interface-thread time\n", "whole cleanup", total);
  return 0;
}
