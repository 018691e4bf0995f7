// The UI thread's share of a cleanup's end: the facade's check for entries
// without a receipt and the controller's handling of every receipt, half of
// them skipped. Each is measured beside the straightforward form (a search
// per entry, the activity log written per skipped item) in the same run.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <memory>
#include <string>

#include "orvane_core/controller.hpp"
#include "orvane_engine/cleanup_receipts.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/qt_main_queue.hpp"
#include "platform/ui/services.hpp"

namespace {

using platform::channel::List;
using platform::channel::Map;
using platform::channel::Value;
namespace cr = orvane_engine::cleanup_receipts;

// Entries and receipts meet through this id: entry-3 names file-3 as its source_finding_id, and
// the receipt for it carries file-3 as its id.
std::string id(std::int64_t i) { return "file-" + std::to_string(i); }

List entries(std::int64_t n) {
    List out;
    for (std::int64_t i = 0; i < n; ++i) out.emplace_back(Map{{"id", "entry-" + std::to_string(i)}, {"source_finding_id", id(i)}});
    return out;
}

// The adapter answered for every other entry.
List answered(std::int64_t n) {
    List out;
    // Steps by two, so n = 1000 yields 500 receipts, file-0 to file-998, and the odd ids are left
    // without one.
    for (std::int64_t i = 0; i < n; i += 2) out.emplace_back(Map{{"id", id(i)}, {"state", "trashed"}, {"bytes", 4096}});
    return out;
}

// One search of the receipts per entry.
void add_missing_by_search(List& items, const List& plan) {
    // Fixed before the loop because items grows inside it; searching the added receipts too would
    // lengthen each later scan. An unanswered id that stood twice in the plan would therefore get
    // two receipts.
    const std::size_t answered_count = items.size();
    for (const Value& entry : plan) {
        const std::string wanted = cr::receipt_id(*entry.get_map());
        bool found = false;
        // Stops at the first match, while an id without a receipt costs the whole list. With n =
        // 1000 the 500 hits need 1 + 2 + ... + 500 = 125250 comparisons and the 500 misses 500 *
        // 500 = 250000. Each item must hold a string id, since the result is dereferenced
        // directly.
        for (std::size_t i = 0; i < answered_count && !found; ++i) found = *items[i].find_string("id") == wanted;
        if (!found) items.emplace_back(cr::no_native_receipt(wanted));
    }
}

template <bool kSet>
void BM_NoReceiptCheck(benchmark::State& state) {
    const List plan = entries(state.range(0));
    const List base = answered(state.range(0));
    for (auto _ : state) {
        // The check appends to the list, so each pass needs a fresh copy; otherwise the second
        // pass would find nothing missing. Both variants include the copy in their time.
        List items = base;
        if constexpr (kSet) cr::add_missing_receipts(items, plan);
        else add_missing_by_search(items, plan);
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(BM_NoReceiptCheck<true>)->Name("NoReceiptCheck/idSet")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoReceiptCheck<false>)->Name("NoReceiptCheck/perEntrySearch")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Receipts for every entry: half trashed, half skipped with a reason.
List receipts(std::int64_t n) {
    List out;
    for (std::int64_t i = 0; i < n; ++i)
        out.emplace_back(i % 2 == 0 ? Map{{"id", id(i)}, {"state", "trashed"}, {"bytes", 4096}}
                                    : Map{{"id", id(i)}, {"state", "skipped"}, {"reason", "Changed since the scan: size"}});
    return out;
}

template <bool kStoreOnce>
void BM_ControllerReceipts(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    // Locals are destroyed in reverse order, so folder, queue and messenger outlive the controller
    // declared after them. The applicationSupport lambda holds folder by reference and relies on
    // this.
    platform::ui::PrivateTempFolder folder("receipts-bench");
    platform::channel::QtMainQueue queue;
    platform::channel::Messenger messenger(queue);
    orvane::OrvaneController::Options options;
    options.endpoint = messenger.ui();
    options.applicationSupport = [&] { return folder.path(); };
    options.home = [] { return std::optional<std::string>(); };
    orvane::OrvaneController controller(std::move(options));
    controller._preferences = std::make_unique<platform::ui::Preferences>(folder.path() + "/prefs.ini");
    for (std::int64_t i = 0; i < n; ++i)
        controller.findings.upsert(Map{{"id", id(i)}, {"path", "/data/" + id(i)}, {"bytes", 4096}});
    const List items = receipts(n);
    const QString job = QStringLiteral("cleanup-job");
    for (auto _ : state) {
        // Gives each delivery the same start, outside the timing: the job is current and cleaning,
        // the result lists are empty and all n ids are selected.
        state.PauseTiming();
        controller.jobId = job;
        controller.workState = orvane::WorkState::cleaning;
        controller.issues.clear();
        controller.removed.clear();
        controller.activity.clear();
        controller.cleanedItemCount = 0;
        controller.selected.clear();
        for (std::int64_t i = 0; i < n; ++i) controller.selected.insert(QString::fromStdString(id(i)));
        state.ResumeTiming();
        controller._deliverReceipts(job, items, kStoreOnce);
    }
    // Cleared before each delivery, so this is the count of the last pass, not a sum over all
    // passes.
    state.counters["issues"] = static_cast<double>(controller.issues.size());
    controller.dispose();
}
BENCHMARK(BM_ControllerReceipts<true>)->Name("ControllerReceipts/storedOnce")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControllerReceipts<false>)->Name("ControllerReceipts/storedPerEntry")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
