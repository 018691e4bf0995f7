// Findings arriving as events in the controller, and a facade refresh of a
// job's findings, each beside the plain form it replaces: a linear search by
// id over the list, and a JSON text kept and compared per finding.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>
#include <vector>

#include "orvane_core/controller.hpp"
#include "orvane_engine/orvane_engine.hpp"
#include "orvane_engine/typed_contract.hpp"
#include "platform/channel/main_queue.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/value_json.hpp"

namespace {

using orvane::Finding;
using orvane::Map;
using orvane::Value;
namespace dto = orvane_engine::dto;

// A finding map about the size of a scan's: identity, path, a reason.
Map findingMap(std::size_t i, std::int64_t bytes) {
  const std::string id = "finding-" + std::to_string(i);
  // The inode follows the index, which gives each finding its own identity. The size repeats the
  // finding's bytes, so an event sent again with other bytes differs in both places.
  Map identity{{"device", Value::int64(64768)},  {"inode", Value::int64(1000 + i)}, {"mode", 33188},
               {"links", 1},                     {"size", Value::int64(bytes)},      {"modified", Value::int64(1700000000)},
               {"nanos", 5},                     {"changed", Value::int64(1700000000)}, {"changeNanos", 7}};
  return Map{{"id", id},
             {"title", "file-" + std::to_string(i) + ".bin"},
             {"category", "Large files"},
             {"action", "trash"},
             {"tier", "recommended"},
             {"bytes", Value::int64(bytes)},
             {"bytesKnown", true},
             {"path", "/Users/u/Downloads/folder/file-" + std::to_string(i) + ".bin"},
             {"reason", "Large file you have not opened recently"},
             {"recovery", "Moves to the Trash"},
             {"identity", Value(std::move(identity))}};
}

// The jobId here has to equal the one BM_FindingEvents sets on the controller, so that the events
// belong to its current job.
Map findingEvent(std::size_t i, std::int64_t bytes) {
  return Map{{"type", "finding"}, {"jobId", "job"}, {"item", Value(findingMap(i, bytes))}};
}

// First n new findings, then every tenth of them again. For n = 10000 that is 11000 events but
// only 10000 distinct ids, which exercises both the insert and the replace path.
std::vector<Map> arrivals(std::size_t n) {
  std::vector<Map> events;
  events.reserve(n + n / 10);
  for (std::size_t i = 0; i < n; ++i) events.push_back(findingEvent(i, 1000 + static_cast<std::int64_t>(i)));
  // The repeat keeps id and path and changes only the size: finding-20 first arrives with 1020
  // bytes and later with 5.
  for (std::size_t i = 0; i < n; i += 10) events.push_back(findingEvent(i, 5));  // changed ones come again
  return events;
}


void BM_FindingEvents(benchmark::State& state) {
  const auto events = arrivals(static_cast<std::size_t>(state.range(0)));
  platform::channel::PumpedQueue queue;
  for (auto _ : state) {
    // Each pass needs a new controller, because in a used one the ids would already be known and
    // no event would be an insert. Building it and copying the events stay out of the timing.
    state.PauseTiming();
    platform::ui::ManualClock clock;
    platform::channel::Messenger messenger(queue);
    orvane::OrvaneController::Options options;
    options.endpoint = messenger.ui();
    options.clock = &clock;
    auto controller = std::make_unique<orvane::OrvaneController>(std::move(options));
    controller->jobId = QStringLiteral("job");
    controller->workState = orvane::WorkState::scanning;
    std::vector<Map> batch = events;  // the facade hands over each map it made
    state.ResumeTiming();
    // Calls the handler directly and moves each map in, so neither the messenger's delivery nor a
    // copy of the event is measured. The moved-from batch is of no further use, hence the copy per
    // pass.
    for (Map& event : batch) controller->_nativeEvent(std::move(event));
    benchmark::DoNotOptimize(controller->findings.size());
    state.PauseTiming();
    // Destroyed by hand while the timer is paused, and before the clock and messenger it was given
    // go out of scope at the end of the pass.
    controller.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_FindingEvents)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The plain form: the list searched from the front for each event's id.
void BM_FindingEventsLinearReplace(benchmark::State& state) {
  const auto events = arrivals(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Map> findings;
    for (const Map& event : events) {
      const Value whole(event);
      const Map m = orvane::jsonMap(&whole);
      Map item = orvane::jsonMap(m.find("item"));
      const QString id = Finding(item).id();
      // A new id is compared with the whole list before it is appended. For n = 10000 that makes 0
      // + 1 + ... + 9999 = 49995000 comparisons, each building a Finding, and the 1000 repeats add
      // 4996000 more.
      auto at = std::find_if(findings.begin(), findings.end(), [&](const Map& f) { return Finding(f).id() == id; });
      if (at != findings.end()) *at = std::move(item);
      else findings.push_back(std::move(item));
    }
    benchmark::DoNotOptimize(findings.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
// The work grows with the square of n, so one pass at 10000 is enough; 100000 findings would take
// about a hundred times as long.
BENCHMARK(BM_FindingEventsLinearReplace)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// With changedEvery = 0 no record is altered, and testing it first also avoids a modulo by zero.
// With 100, records 0, 100, 200 and so on get one byte more: record 100 has 1101 instead of 1100.
dto::List<dto::Finding> records(std::size_t n, std::uint64_t changedEvery) {
  std::vector<dto::Finding> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    dto::Finding f;
    f.id = "finding-" + std::to_string(i);
    f.title = "file-" + std::to_string(i) + ".bin";
    f.category = "Large files";
    f.action = dto::FindingAction::trash;
    f.tier = dto::FindingTier::recommended;
    f.bytes = 1000 + i + (changedEvery && i % changedEvery == 0 ? 1 : 0);
    f.bytesKnown = true;
    f.path = "/Users/u/Downloads/folder/file-" + std::to_string(i) + ".bin";
    // Uses 1000 + i for a changed record too, so bytes is the only field in which two lists of
    // records differ.
    f.identity = dto::FileIdentity{64768, 1000 + i, 0100644, 1, 1000 + i, 1700000000, 5, 1700000000, 7, 0};
    f.extras = R"({"reason":"Large file you have not opened recently","recovery":"Moves to the Trash"})";
    out.push_back(std::move(f));
  }
  return dto::List<dto::Finding>(std::move(out));
}

// A refresh once the findings were sent: one in a hundred changed.
void BM_FacadeRefresh(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto first = records(n, 0);
  const auto later = records(n, 100);
  std::size_t sent = 0;
  const orvane_engine::EventCallback count = [&sent](Map) { ++sent; };
  for (auto _ : state) {
    state.PauseTiming();
    // Primed with the first list in each pass, untimed. A kept object would already know the later
    // list from the pass before and meet no change.
    orvane_engine::KnownFindings known;
    known.refresh("job", first, count);
    state.ResumeTiming();
    known.refresh("job", later, count);
  }
  benchmark::DoNotOptimize(sent);
  // Counts the records compared, not the few that changed, so the rate can be set beside that of
  // the JSON text form.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_FacadeRefresh)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The plain form: each finding's JSON text kept under its id and compared.
void BM_FacadeRefreshJsonText(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto first = records(n, 0);
  const auto later = records(n, 100);
  std::size_t sent = 0;
  // Works in three steps: convert all records and collect their ids, forget the known ids that are
  // gone, then compare texts and count what is new or different. order keeps the ids in the
  // sequence they first came.
  auto refresh = [&sent](std::unordered_map<std::string, std::string>& known, std::vector<std::string>& order,
                         const dto::List<dto::Finding>& list) {
    std::vector<Map> current;
    std::unordered_map<std::string, bool> ids;
    for (const auto& record : list) {
      current.push_back(orvane_engine::typed_contract::FindingContract::toPlatformMap(record));
      ids.emplace(*current.back().find("id")->get_string(), true);
    }
    std::vector<std::string> kept;
    for (auto& id : order)
      if (ids.contains(id)) kept.push_back(id);
      else known.erase(id);
    order = std::move(kept);
    for (Map& m : current) {
      std::string text = platform::channel::to_json(Value(m))->dump();
      const std::string id = *m.find("id")->get_string();
      // try_emplace leaves an existing text alone, so slot still holds the old one for the
      // comparison. In the timed refresh record 101 matches and is skipped, while record 100
      // differs, is stored and counted; n = 10000 gives 100 such records.
      auto [slot, fresh] = known.try_emplace(id, text);
      if (!fresh && slot->second == text) continue;
      slot->second = std::move(text);
      if (fresh) order.push_back(id);
      ++sent;
    }
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::unordered_map<std::string, std::string> known;
    std::vector<std::string> order;
    // The untimed first refresh counts too: with n = 10000 each pass adds 10000 + 100 to sent.
    refresh(known, order, first);
    state.ResumeTiming();
    refresh(known, order, later);
  }
  benchmark::DoNotOptimize(sent);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_FacadeRefreshJsonText)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
