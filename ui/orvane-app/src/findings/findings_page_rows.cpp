// The rows of the manual review as the page keeps them between syncs: the
// findings' facts brought up to date, the search hits and the three sort
// orders carried over row changes, and the rows in view with the runs that
// arrived since the last sync.

#include "orvane_app/findings_page.hpp"

#include "orvane_app/findings/review_items.hpp"
#include "orvane_core/controller.hpp"
#include "platform/system/memory.hpp"

#include <algorithm>

namespace orvane {

ReviewTable::Input FindingsPage::reviewRows(const OrvaneController& c, const OrvaneShellState& state) {
  const std::vector<FindingFacts>& facts = rows_.facts();
  const std::vector<RowKey>& keys = rows_.keys();
  const std::span<const Finding> views = c.findings.view();
  ShownCache& cache = shown_;
  const bool sameView = cache.built && cache.search == state._search && cache.tier == state._tierFilter &&
                        cache.focus == state._focusedCategory && cache.sort == state._sort;
  const QString needle = state._search.trimmed().toLower();
  const bool searching = !needle.isEmpty();
  const std::uint16_t tier = tierFlag(tierChoiceOf(state._tierFilter));
  // A category no row has takes none of them.
  const bool focused = state._focusedCategory.has_value();
  const std::uint32_t focus = focused ? rows_.categoryId(*state._focusedCategory).value_or(UINT32_MAX) : 0;
  // Whether a row is in view and passes the search and the tier (counted
  // for the tier menu), and then the category.
  const auto passes = [&](std::size_t i, bool found, qsizetype& tierCount) {
    const RowKey key = keys[i];
    if (!key.has(RowKey::active) || !found) return false;
    if (tier != 0 && (key.flags & tier) == 0) return false;
    ++tierCount;
    return !focused || key.category == focus;
  };
  const auto entries = [&](std::vector<std::size_t>::const_iterator from, std::vector<std::size_t>::const_iterator to,
                           std::vector<Finding>& rows, std::vector<char>& selectable) {
    const auto n = static_cast<std::size_t>(to - from);
    rows.reserve(n);
    selectable.reserve(n);
    for (auto it = from; it != to; ++it) {
      const RowKey key = keys[*it];
      rows.push_back(views[*it]);
      selectable.push_back(key.has(RowKey::selectable) ? 1 : 0);
      cache.selectable += key.has(RowKey::selectable) ? 1 : 0;
      cache.ticked += key.has(RowKey::selectable) && key.has(RowKey::picked) ? 1 : 0;
    }
  };
  // The ticks shown, counted again when the selection moved.
  const auto ticks = [&](ReviewTable::Input& input) {
    if (cache.tickRevision != c.selected.revision()) {
      cache.ticked = 0;
      constexpr std::uint16_t ticked = RowKey::selectable | RowKey::picked;
      for (std::size_t i : cache.shown) cache.ticked += (keys[i].flags & ticked) == ticked ? 1 : 0;
      cache.tickRevision = c.selected.revision();
    }
    input.selectableCount = cache.selectable;
    input.tickedCount = cache.ticked;
    return std::move(input);
  };
  ReviewTable::Input input;
  if (sameView && !cache.stale) {
    input.change = ReviewTable::Change::keep;
    if (cache.added.empty()) return ticks(input);
    // Rows added at the end come after every row in the list order, so each
    // goes after the rows of equal key: runs at their merged places.
    std::vector<std::size_t> fresh;
    for (std::size_t i : cache.added)
      if (passes(i, !searching || rows_.texts().contains(i, needle), cache.tierCount)) fresh.push_back(i);
    cache.added.clear();
    if (fresh.empty()) return ticks(input);
    const RowOrder before{facts, views, state._sort};
    std::sort(fresh.begin(), fresh.end(), before);
    std::vector<std::size_t>& shown = cache.shown;
    std::vector<std::size_t> merged;
    merged.reserve(shown.size() + fresh.size());
    auto from = shown.cbegin();
    for (auto it = fresh.cbegin(); it != fresh.cend();) {
      const auto at = std::upper_bound(from, shown.cend(), *it, before);
      merged.insert(merged.end(), from, at);
      from = at;
      auto end = it;
      while (end != fresh.cend() && (at == shown.cend() || before(*end, *at))) ++end;
      ReviewModel::Run run;
      run.at = static_cast<int>(at - shown.cbegin());
      entries(it, end, run.rows, run.selectable);
      input.runs.push_back(std::move(run));
      merged.insert(merged.end(), it, end);
      it = end;
    }
    merged.insert(merged.end(), from, shown.cend());
    shown = std::move(merged);
    input.change = ReviewTable::Change::insert;
    return ticks(input);
  }
  cache.built = true;
  cache.stale = false;
  cache.search = state._search;
  cache.tier = state._tierFilter;
  cache.focus = state._focusedCategory;
  cache.sort = state._sort;
  cache.added.clear();
  cache.shown.clear();
  cache.tierCount = 0;
  cache.selectable = cache.ticked = 0;
  cache.tickRevision = c.selected.revision();
  const std::vector<char>& hits = searchHits(needle);
  for (std::size_t i : orderFor(state._sort, views))
    if (passes(i, !searching || hits[i], cache.tierCount)) cache.shown.push_back(i);
  input.change = ReviewTable::Change::replace;
  entries(cache.shown.cbegin(), cache.shown.cend(), input.rows, input.selectable);
  return ticks(input);
}

const std::vector<char>& FindingsPage::searchHits(const QString& needle) {
  SearchCache& cache = search_;
  if (needle.isEmpty() || (cache.rowsVersion == rowsVersion_ && cache.needle == needle)) return cache.hits;
  cache.rowsVersion = rowsVersion_;
  cache.needle = needle;
  cache.hits.assign(rows_.facts().size(), 0);
  rows_.texts().mark(needle, cache.hits);
  return cache.hits;
}

void FindingsPage::keepHits(const RowChanges& changes) {
  SearchCache& cache = search_;
  if (cache.rowsVersion != rowsVersion_ - 1 || cache.needle.isEmpty() || cache.hits.size() != changes.oldCount) return;
  const std::size_t rows = rows_.facts().size();
  if (!changes.remap.empty()) {
    std::vector<char> moved(rows, 0);
    for (std::size_t old = 0; old < changes.remap.size(); ++old)
      if (changes.remap[old] >= 0) moved[static_cast<std::size_t>(changes.remap[old])] = cache.hits[old];
    cache.hits = std::move(moved);
  } else {
    cache.hits.resize(rows, 0);
  }
  for (std::size_t i : changes.fresh) cache.hits[i] = rows_.texts().contains(i, cache.needle) ? 1 : 0;
  cache.rowsVersion = rowsVersion_;
}

const std::vector<std::size_t>& FindingsPage::orderFor(FindingSort sort, std::span<const Finding> views) {
  Order& order = orders_[static_cast<std::size_t>(sort)];
  if (!order.valid) {
    const std::size_t n = rows_.facts().size();
    order.rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) order.rows[i] = i;
    std::sort(order.rows.begin(), order.rows.end(), RowOrder{rows_.facts(), views, sort});
    order.valid = true;
  }
  return order.rows;
}

void FindingsPage::keepOrders(const RowChanges& changes, std::span<const Finding> views) {
  std::vector<char> gone;
  for (std::size_t s = 0; s < orders_.size(); ++s) {
    Order& order = orders_[s];
    // Many new rows sort faster all together.
    if (!order.valid || changes.fresh.size() > order.rows.size() / 2 + 1024) {
      order.valid = false;
      orderFor(static_cast<FindingSort>(s), views);
      continue;
    }
    std::vector<std::size_t> kept;
    if (!changes.remap.empty()) {
      kept.reserve(order.rows.size());
      for (std::size_t i : order.rows)
        if (changes.remap[i] >= 0) kept.push_back(static_cast<std::size_t>(changes.remap[i]));
    } else if (!changes.dropped.empty()) {
      if (gone.empty()) {
        gone.assign(changes.oldCount, 0);
        for (std::size_t i : changes.dropped) gone[i] = 1;
      }
      kept.reserve(order.rows.size());
      for (std::size_t i : order.rows)
        if (!gone[i]) kept.push_back(i);
    } else {
      kept = order.rows;
    }
    const RowOrder before{rows_.facts(), views, static_cast<FindingSort>(s)};
    std::vector<std::size_t> fresh = changes.fresh;
    std::sort(fresh.begin(), fresh.end(), before);
    // Merged into the order's own buffer, which keeps its capacity. Each
    // fresh row finds its place by a binary search and the kept rows between
    // move as blocks, so a few rows cost their searches rather than a
    // comparison per kept row (a name comparison each, in the name order).
    order.rows.resize(kept.size() + fresh.size());
    if (fresh.size() * 16 > kept.size()) {
      std::merge(kept.begin(), kept.end(), fresh.begin(), fresh.end(), order.rows.begin(), before);
      continue;
    }
    auto out = order.rows.begin();
    auto from = kept.cbegin();
    for (std::size_t row : fresh) {
      const auto at = std::upper_bound(from, kept.cend(), row, before);
      out = std::copy(from, at, out);
      *out++ = row;
      from = at;
    }
    std::copy(from, kept.cend(), out);
  }
}

void FindingsPage::refreshRows(const OrvaneController& c) {
  const auto flag = [&c](FindingFacts& row) {
    row.excluded = c.excluded.contains(row.exclusionKey);
    row.active = !row.excluded && !c.removed.contains(row.id);
    row.picked = !c.selected.empty() && c.selected.contains(row.id);
  };
  const RowChanges changes = rows_.update(c.findings, flag);
  if (!changes.empty()) {
    ++rowsVersion_;
    keepHits(changes);
    keepOrders(changes, c.findings.view());
    ShownCache& cache = shown_;
    // Rows kept so far stay where they are only while rows are added at the end.
    if (changes.appendedOnly() && cache.added.size() < 65536) {
      cache.added.insert(cache.added.end(), changes.fresh.begin(), changes.fresh.end());
    } else {
      cache.stale = true;
      cache.added.clear();
    }
  }
  if (!flagsValid_ || excludedRevision_ != c.excluded.revision() || removedRevision_ != c.removed.revision()) {
    if (flagsValid_ && !rows_.reflag(flag).empty()) {
      // Flags are not searched: the hits stand.
      if (search_.rowsVersion == rowsVersion_) ++search_.rowsVersion;
      ++rowsVersion_;
      shown_.stale = true;
      shown_.added.clear();
    }
    flagsValid_ = true;
    excludedRevision_ = c.excluded.revision();
    removedRevision_ = c.removed.revision();
  }
  // Once a scan ends no rows arrive until the next: what the rows and their
  // orders keep for more goes back, and with it the scan's freed heap.
  const bool ended = rowsState_ == WorkState::scanning && c.workState != WorkState::scanning;
  rowsState_ = c.workState;
  if (ended && rows_.shrink()) {
    for (Order& order : orders_) order.rows.shrink_to_fit();
    shown_.added.shrink_to_fit();
    platform::system::return_free_memory();
  }
  if (selectedRevision_ != c.selected.revision()) {
    std::vector<std::size_t> rows;
    rows.reserve(static_cast<std::size_t>(c.selected.size()));
    for (const QString& id : c.selected.set())
      if (const auto index = c.findings.indexOf(id)) rows.push_back(*index);
    rows_.repick(rows);
    selectedRevision_ = c.selected.revision();
  }
}

}  // namespace orvane
