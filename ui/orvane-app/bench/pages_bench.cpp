// The activity page with many recorded cleanups and a full log, and the
// companion page's archive with many items, against small lists in the
// same run: one sync after a change of the controller plus one paint.
// The findings page's cleanup summary with a dozen skipped items and with
// thousands. Reports the median and the 99th percentile per frame, and the
// first build of each page once, with the heap it left in use.
//
//   orvane_pages_bench [frames]

#include <malloc.h>

#include <QApplication>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "frame_figures.hpp"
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

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The heap in use, in KiB.
long heapKib() {
  const struct mallinfo2 heap = mallinfo2();
  return static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
}

std::vector<Map> sessions(int n) {
  std::vector<Map> out;
  for (int i = 0; i < n; ++i) {
    platform::channel::List items;
    for (int k = 0; k < 3; ++k) items.push_back(Value(Map{{"id", "item-" + std::to_string(k)}}));
    Map session{{"id", "session-" + std::to_string(i)},
                {"created", Value::int64(1'772'614'800 + i * 60)},
                {"items", std::move(items)}};
    if (i % 7 == 0) session.set("destination", "owningTool");
    if (i % 11 == 0) session.set("restorable", false);
    out.push_back(std::move(session));
  }
  return out;
}

std::vector<Map> archive(int n) {
  std::vector<Map> out;
  for (int i = 0; i < n; ++i) {
    Map metadata{{"bundleId", "bundle-" + std::to_string(i / 2)},
                 {"resourceIndex", Value::int64(i % 2)},
                 {"resourceCount", Value::int64(2)},
                 {"originalFilename", "IMG_" + std::to_string(i) + ".HEIC"}};
    out.push_back(Map{{"id", "item-" + std::to_string(i)}, {"bytes", Value::int64(1000 + i)}, {"metadata", metadata}});
  }
  return out;
}

class Bench {
 public:
  Bench() {
    OrvaneController::Options options;
    options.endpoint = messenger_.ui();
    const std::string dir = folder_.path();
    options.preferences = [dir] { return std::make_unique<platform::ui::Preferences>(dir + "/prefs.ini"); };
    options.applicationSupport = [dir] { return dir; };
    options.home = [dir] { return std::optional<std::string>(dir); };
    controller_ = std::make_unique<OrvaneController>(std::move(options));
    controller_->tourDismissed = true;
    controller_->reducedMotion = true;
  }

  // Builds the page once, then times frames that each sync and paint the
  // window: with `flipBusy` the controller turns busy and idle in turn (every
  // card's buttons change), else a notification that changes nothing shown
  // (progress elsewhere).
  // `arrive`, where given, changes the controller once the window shows, before the first build is timed;
  // `step`, where given, is each frame's change instead.
  Figures frames(Destination where, int count, double* firstBuild, bool flipBusy, long* builtKib = nullptr,
                 const std::function<void(OrvaneController&)>& arrive = {},
                 const std::function<void(OrvaneShell&)>& step = {}) {
    OrvaneController& c = *controller_;
    c.destination = where;
    auto shell = std::make_unique<OrvaneShell>(c);
    shell->resize(1280, 840);
    shell->show();
    QApplication::processEvents();
    if (arrive) arrive(c);
    const long before = heapKib();
    const auto built = Clock::now();
    shell->sync();
    (void)shell->grab();
    *firstBuild = since(built);
    if (builtKib) *builtKib = heapKib() - before;
    std::vector<double> ms;
    for (int f = 0; f < count; ++f) {
      if (step)
        step(*shell);
      else if (flipBusy)
        c.workState = f % 2 == 0 ? WorkState::cleaning : WorkState::complete;
      else
        c.progress = f / static_cast<double>(count);
      const auto start = Clock::now();
      shell->sync();
      (void)shell->grab();
      ms.push_back(since(start));
    }
    c.workState = WorkState::idle;
    return figures(ms);
  }

  OrvaneController& c() { return *controller_; }

 private:
  platform::channel::QtMainQueue queue_;
  platform::channel::Messenger messenger_{queue_};
  platform::ui::PrivateTempFolder folder_;
  std::unique_ptr<OrvaneController> controller_;
};

void report(const char* name, Figures f, double firstBuild) {
  std::printf("%-44s median %7.2f ms   p99 %7.2f ms   first build %8.2f ms\n", name, f.median, f.p99, firstBuild);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  Bench bench;
  OrvaneController& c = bench.c();
  double first = 0;

  for (auto [n, log] : {std::pair{5, 20}, std::pair{500, 150}}) {
    c.history = sessions(n);
    c.activity.clear();
    for (int i = 0; i < log; ++i)
      c.activity.emplace_back(QStringLiteral("Cleanup completed"), QString::number(i) + QStringLiteral(" items cleaned"), i % 3 != 0);
    for (bool flip : {false, true}) {
      const Figures f = bench.frames(Destination::activity, count, &first, flip);
      const std::string name = "activity: " + std::to_string(n) + " sessions, " + std::to_string(log) + " log lines" +
                               (flip ? ", busy flips" : "");
      report(name.c_str(), f, first);
    }
  }
  c.history.clear();
  c.activity.clear();
  for (int n : {20, 2000}) {
    c.archives = archive(n);
    for (bool flip : {false, true}) {
      const Figures f = bench.frames(Destination::companion, count, &first, flip);
      const std::string name = "companion: archive of " + std::to_string(n) + " items" + (flip ? ", busy flips" : "");
      report(name.c_str(), f, first);
    }
  }
  c.archives.clear();

  // Skipped items that are still listed, one in ten with a reason longer than the card is wide.
  c.cleanupRecorded = true;
  c.scanGeneration = 1;
  c.cleanedItemCount = 3;
  for (int n : {12, 20000}) {
    c.findings.clear();
    c.issues.clear();
    for (int i = 0; i < n; ++i)
      c.findings.upsert(Map{{"id", "skipped-" + std::to_string(i)}, {"title", "IMG_" + std::to_string(10000 + i) + ".HEIC"},
                            {"category", "Large files"}, {"tier", "review"}, {"action", "trash"},
                            {"bytes", Value::int64(1000 + i)},
                            {"path", "/home/user/Pictures/IMG_" + std::to_string(10000 + i) + ".HEIC"}});
    c.workState = WorkState::complete;
    // The card is shown without skipped items; the first build is of their lines.
    const auto skipped = [n](OrvaneController& c) {
      for (int i = 0; i < n; ++i)
        c.issues.insert(QStringLiteral("skipped-%1").arg(i),
                        i % 10 == 0 ? QStringLiteral("The file changed after the scan, so it was left where it is; scan "
                                                     "again to review it with what it holds now")
                                    : QStringLiteral("In use"));
    };
    long kib = 0;
    const Figures f = bench.frames(Destination::findings, count, &first, false, &kib, skipped);
    const std::string name = "findings: summary of " + std::to_string(n) + " skipped items";
    report(name.c_str(), f, first);
    std::printf("%-44s heap left in use by the first build %ld KiB\n", "", kib);
    if (n <= 12) continue;
    c.issues.clear();
    c.workState = WorkState::complete;
    // Its lines scrolled a page a frame, each page's rows measured as they come into sight.
    const auto page = [](OrvaneShell& shell) {
      for (auto* list : shell.findChildren<QListView*>(QStringLiteral("summary-issues")))
        if (list->isVisible()) list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + list->verticalScrollBar()->pageStep());
    };
    const Figures scrolled = bench.frames(Destination::findings, count, &first, false, nullptr, skipped, page);
    report((name + ", a page a frame").c_str(), scrolled, first);
  }
  std::printf("target: one 16 ms frame, independent of the count\n");
  return 0;
}
