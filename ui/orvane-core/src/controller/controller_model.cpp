// The controller's containers: the ordered string set, the finding list and
// the clock timer.

#include "orvane_core/controller.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>

namespace orvane {

namespace {
// Shared by all sets, so two separate changes get different revision numbers even when they happen
// in different sets.
std::atomic<std::uint64_t> lastRevision{0};
}  // namespace

// The revision moves along with the contents, while the emptied source gets a new one from clear.
// Reading other's members after the moves is fine because stale_ and revision_ are plain copies.
StringSet::StringSet(StringSet&& other) noexcept
    : order_(std::move(other.order_)), set_(std::move(other.set_)), stale_(other.stale_), revision_(other.revision_) {
  other.clear();
}

StringSet& StringSet::operator=(StringSet&& other) noexcept {
  if (this == &other) return *this;
  order_ = std::move(other.order_);
  set_ = std::move(other.set_);
  stale_ = other.stale_;
  revision_ = other.revision_;
  other.clear();
  return *this;
}

void StringSet::touch() { revision_ = ++lastRevision; }

// Removal takes a value out of set_ only and marks order_ stale; this drops the leftovers before
// the order is used. With order a, b and a removed, order_ still holds a, b until this leaves b.
// Skipping it before an insert of a would bring the old entry back to life beside the new one.
void StringSet::compact() const {
  if (!stale_) return;
  order_.removeIf([&](const QString& v) { return !set_.contains(v); });
  stale_ = false;
}

bool StringSet::insert(const QString& value) {
  if (set_.contains(value)) return false;
  // A value removed and added again goes to the end, not back to its old place.
  compact();
  set_.insert(value);
  order_.push_back(value);
  touch();
  return true;
}

bool StringSet::remove(const QString& value) {
  if (!set_.remove(value)) return false;
  stale_ = true;
  touch();
  return true;
}

qsizetype StringSet::removeAll(const QSet<QString>& values) {
  if (values.isEmpty() || set_.isEmpty()) return 0;
  // Compacting first makes the returned count cover live values only. With a already removed from
  // a, b, c, removing a and b returns 1, not 2.
  compact();
  const qsizetype before = order_.size();
  order_.removeIf([&](const QString& v) { return values.contains(v); });
  for (const QString& v : values) set_.remove(v);
  if (order_.size() != before) touch();
  return before - order_.size();
}

void StringSet::clear() {
  order_.clear();
  set_.clear();
  stale_ = false;
  touch();
}

std::vector<std::string> StringSet::toStdVector() const {
  compact();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(order_.size()));
  for (const QString& v : order_) out.push_back(v.toStdString());
  return out;
}

// Probes forward from the hash, wrapping by the mask, until it meets the id or an empty slot.
// Slots hold the position plus one, with 0 for empty. It needs a non-empty table whose size is a
// power of two and that has a free slot, or the loop would not end; upsert and reindex keep at
// least half free.
std::size_t FindingList::slotOf(const QString& id) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = qHash(id) & mask;; at = (at + 1) & mask) {
    const std::uint32_t place = slots_[at];
    if (place == 0 || ids_[place - 1] == id) return at;
  }
}

std::optional<std::size_t> FindingList::indexOf(const QString& id) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t place = slots_[slotOf(id)];
  if (place == 0) return std::nullopt;
  return place - 1;
}

void FindingList::upsert(Map finding) {
  auto map = std::make_unique<Map>(std::move(finding));
  const QString id = Finding(*map).id();
  if (auto at = indexOf(id)) {
    // the view points at the owned map, which keeps its address
    *maps_[*at] = std::move(*map);
    stamps_[*at] = ++lastStamp_;
    return;
  }
  ids_.push_back(id);
  views_.emplace_back(*map);
  stamps_.push_back(++lastStamp_);
  maps_.push_back(std::move(map));
  // The table doubles once it would be more than half full: 8 findings fit in 16 slots, and the
  // ninth asks for 18, which becomes 32.
  if (ids_.size() * 2 > slots_.size()) reindex(ids_.size() * 2);
  else slots_[slotOf(id)] = static_cast<std::uint32_t>(ids_.size());
}

// Slides the kept findings forward in one pass, preserving their order. Dropped maps move to
// removed_ instead of being destroyed, so views onto them still point at live maps. Until the
// final reindex the slots do not match the ids, so drop must not look ids up in this list.
std::size_t FindingList::removeIf(const std::function<bool(const Finding&)>& drop) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < views_.size(); ++i) {
    if (drop(views_[i])) {
      removed_.push_back(std::move(maps_[i]));
      continue;
    }
    if (kept != i) {
      maps_[kept] = std::move(maps_[i]);
      views_[kept] = views_[i];
      stamps_[kept] = stamps_[i];
      ids_[kept] = std::move(ids_[i]);
    }
    ++kept;
  }
  const std::size_t gone = views_.size() - kept;
  if (gone == 0) return 0;
  ++removals_;
  maps_.resize(kept);
  stamps_.resize(kept);
  ids_.resize(kept);
  views_.erase(views_.begin() + static_cast<std::ptrdiff_t>(kept), views_.end());
  reindex(slots_.size());
  return gone;
}

void FindingList::clear() {
  if (!maps_.empty()) ++removals_;
  removed_.insert(removed_.end(), std::make_move_iterator(maps_.begin()), std::make_move_iterator(maps_.end()));
  views_.clear();
  maps_.clear();
  stamps_.clear();
  ids_.clear();
  slots_.clear();
}

void FindingList::shrink() {
  maps_.shrink_to_fit();
  views_.shrink_to_fit();
  stamps_.shrink_to_fit();
  ids_.shrink_to_fit();
  removed_.shrink_to_fit();
  reindex(ids_.size() * 2);
  slots_.shrink_to_fit();
}

// Room for `room` slots at the least, twice the findings when they grow, so
// that each addition costs one rebuild's share.
void FindingList::reindex(std::size_t room) {
  if (ids_.empty()) {
    slots_.clear();
    return;
  }
  const std::size_t size = std::bit_ceil(std::max({room, ids_.size() * 2, std::size_t{16}}));
  slots_.assign(size, 0);
  // the first finding of an id wins, as a scan from the front would
  for (std::size_t i = 0; i < ids_.size(); ++i)
    if (std::uint32_t& slot = slots_[slotOf(ids_[i])]; slot == 0) slot = static_cast<std::uint32_t>(i + 1);
}

void ClockTimer::start(platform::ui::Clock& clock, std::chrono::milliseconds interval, std::function<void()> tick,
                       bool periodic) {
  cancel();
  token_ = std::make_shared<bool>(true);
  arm(&clock, interval, token_, std::make_shared<std::function<void()>>(std::move(tick)), periodic);
}

// Each callback holds the token shared, so a cancelled timer's pending callback finds it false and
// returns. The next round is armed before the tick runs, which lets the tick cancel it; a one-shot
// timer marks itself spent first, so its tick may start the timer anew.
void ClockTimer::arm(platform::ui::Clock* clock, std::chrono::milliseconds interval, std::shared_ptr<bool> token,
                     std::shared_ptr<std::function<void()>> tick, bool periodic) {
  clock->call_after(interval, [clock, interval, token, tick, periodic] {
    if (!*token) return;
    if (periodic) arm(clock, interval, token, tick, periodic);
    else *token = false;
    (*tick)();
  });
}

void ClockTimer::cancel() {
  if (token_) *token_ = false;
  token_.reset();
}

}  // namespace orvane
