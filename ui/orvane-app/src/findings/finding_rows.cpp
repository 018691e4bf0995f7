/*
 * Keeps per-row facts about findings, with the keys, search texts and totals derived from them, so
 * that lists can be filtered, sorted and summed without reading every finding again.
 * FindingRows::update() compares stamps to tell which rows stayed, went or arrived, and reads only
 * the new ones. facts_, keys_ and stamps_ are parallel by row, while SearchTexts holds the texts
 * in one buffer with its own mapping to rows. RowTotals is adjusted by adding or subtracting
 * single rows, so a row must be subtracted with the same facts it was added with.
 */
#include "orvane_app/findings/finding_rows.hpp"

#include "orvane_core/controller.hpp"

#include <string.h>

#include <algorithm>
#include <functional>
#include <string_view>

namespace orvane {

// Copies out what filtering, sorting and totals need. The excluded and active flags are not set
// here; the Flagger passed to update() sees to them.
FindingFacts FindingFacts::of(const Finding& finding, const QString& id) {
  FindingFacts facts;
  facts.id = id;
  facts.category = finding.category();
  const QString path = finding.path();
  // A finding without a path is identified by its id instead, so the key that RowTotals counts by
  // falls back to something of its own.
  facts.exclusionKey = path.isEmpty() ? facts.id : path;
  facts.tier = finding.tier();
  // Lower comes first when sorting by safety: recommended 0, review 1, and any other tier 2,
  // protected and unreadable alike.
  facts.rank = facts.tier == u"recommended" ? 0 : facts.tier == u"review" ? 1 : 2;
  facts.bytes = finding.bytes();
  facts.selectable = finding.selectable();
  facts.photo = finding.isPhoto();
  facts.bytesKnown = finding.bytesKnown();
  facts.needsScanAccess = finding.needsScanAccess();
  facts.hasIssue = !finding.issueKind().isEmpty();
  facts.safe = facts.selectable && facts.tier == u"recommended";
  const Value* measured = finding.data().find("measurementComplete");
  // A missing or non-boolean value counts as incomplete. A finding with an issue therefore counts
  // as a coverage issue unless its measurement is expressly marked complete; an unreadable one
  // counts either way.
  const bool complete = measured && measured->get_bool() && *measured->get_bool();
  facts.coverageIssue = facts.tier == u"unreadable" || (facts.hasIssue && !complete);
  facts.diskStop = finding.stoppedForDiskSpace();
  // Read now, as the finding arrives, so that a sort by name later need not
  // read every finding at once.
  facts.nameKey = finding.title().toLower();
  facts.nameRead = true;
  return facts;
}

// Fills the name on first request and returns the stored one afterwards. Rows made by of() already
// have it, so the branch serves facts that were built another way.
const QString& FindingFacts::lowerTitle(const Finding& finding) const {
  if (!nameRead) {
    nameKey = finding.title().toLower();
    nameRead = true;
  }
  return nameKey;
}

// The fields are joined by single spaces, so a query can match across the end of one and the start
// of the next. FindingRows stores this lowered text, which is why patterns searched there need to
// be lower case too.
QString searchTextOf(const Finding& finding) {
  return (finding.title() + u' ' + finding.subtitle() + u' ' + finding.category() + u' ' + finding.path()).toLower();
}

// Only the query is trimmed and lowered here; the haystack must already be lower case. A blank
// query matches everything.
bool queryMatches(const QString& loweredHaystack, const QString& query) {
  const QString needle = query.trimmed().toLower();
  return needle.isEmpty() || loweredHaystack.contains(needle);
}

// Permission and Needs attention exclude each other: a finding with an issue that also needs scan
// access shows only under Permission. keyOf() sets its flags by the same conditions, so a change
// here belongs there as well. An unrecognised choice accepts every tier.
bool tierAccepts(const QString& choice, const QString& tier, bool needsScanAccess, bool hasIssue) {
  if (choice == u"Recommended") return tier == u"recommended";
  if (choice == u"Review") return tier == u"review";
  if (choice == u"Protected") return tier == u"protected";
  if (choice == u"Permission") return needsScanAccess;
  if (choice == u"Needs attention") return hasIssue && !needsScanAccess;
  return true;
}

bool RowOrder::operator()(std::size_t a, std::size_t b) const {
  const FindingFacts &x = facts[a], &y = facts[b];
  switch (sort) {
    case FindingSort::safest:
      if (x.rank != y.rank) return x.rank < y.rank;
      // Equal ranks are ordered by size: a recommended row of 10 bytes precedes a review row of
      // 900, but two recommended rows go larger first.
      [[fallthrough]];
    case FindingSort::size:
      if (x.bytes != y.bytes) return x.bytes > y.bytes;
      break;
    case FindingSort::name: {
      const QString &p = x.lowerTitle(views[a]), &q = y.lowerTitle(views[b]);
      if (p != q) return p < q;
      break;
    }
  }
  // The row index settles ties, so no two different rows compare equal and even an unstable sort
  // gives one definite order.
  return a < b;
}

TierChoice tierChoiceOf(const QString& choice) {
  if (choice == u"Recommended") return TierChoice::recommended;
  if (choice == u"Review") return TierChoice::review;
  if (choice == u"Protected") return TierChoice::protectedTier;
  if (choice == u"Permission") return TierChoice::permission;
  if (choice == u"Needs attention") return TierChoice::attention;
  return TierChoice::all;
}

std::uint16_t tierFlag(TierChoice choice) {
  switch (choice) {
    case TierChoice::recommended: return RowKey::recommended;
    case TierChoice::review: return RowKey::review;
    case TierChoice::protectedTier: return RowKey::protectedTier;
    case TierChoice::permission: return RowKey::permission;
    case TierChoice::attention: return RowKey::attention;
    case TierChoice::all: break;
  }
  // Zero stands for no flag required, which is what the choice of all tiers comes to.
  return 0;
}

// Segments lie end to end, so each ends where the next starts and the last at the end of the text.
// With starts 0, 5, 9 and 12 bytes of text, segment 1 covers 5 to 9 and segment 2 covers 9 to 12.
std::size_t SearchTexts::endOf(std::size_t segment) const {
  return segment + 1 < starts_.size() ? starts_[segment + 1] : text_.size();
}

std::string_view SearchTexts::segment(std::size_t s) const {
  return std::string_view(text_).substr(starts_[s], endOf(s) - starts_[s]);
}

QString SearchTexts::textOf(std::size_t row) const {
  if (row >= segments_.size()) return {};
  const std::string_view text = segment(segments_[row]);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Text is only ever added at the end, so segments follow the order of arrival, not of rows. A row
// that already has a text must be dropped first, or its old segment would keep the row as owner
// and still match in mark().
void SearchTexts::append(std::size_t row, QStringView text) {
  // Rows skipped over get 0 as a placeholder, which is why drop() checks the owner before trusting
  // a segment number.
  if (row >= segments_.size()) segments_.resize(row + 1, 0);
  segments_[row] = static_cast<std::uint32_t>(starts_.size());
  starts_.push_back(text_.size());
  owners_.push_back(static_cast<std::ptrdiff_t>(row));
  const QByteArray utf8 = text.toUtf8();
  text_.append(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  compactWhenOutweighed();
}

// Both conditions must hold: 70000 dead bytes out of 120000 lead to compacting, while 70000 out of
// 200000 do not, nor do 50000 out of 60000.
void SearchTexts::compactWhenOutweighed() {
  // Compacting costs the live text once it is outweighed, so each byte is
  // copied a bounded number of times.
  if (dead_ > 65536 && dead_ > text_.size() / 2) compact();
}

// Only marks the segment as ownerless and counts its bytes as dead; the text stays until
// compact(). The owner check makes a second drop of the same row harmless to dead_.
void SearchTexts::drop(std::size_t row) {
  if (row >= segments_.size()) return;
  const std::size_t s = segments_[row];
  if (owners_[s] != static_cast<std::ptrdiff_t>(row)) return;
  owners_[s] = -1;
  dead_ += endOf(s) - starts_[s];
}

// Moves the texts to new row numbers without copying them. With a map of 0, -1, 1 the text of row
// 2 becomes that of row 1, and the text of row 1 is dead. Owners beyond the end of the map count
// as gone.
void SearchTexts::remap(std::span<const std::ptrdiff_t> remap, std::size_t rows) {
  segments_.assign(rows, 0);
  for (std::size_t s = 0; s < owners_.size(); ++s) {
    std::ptrdiff_t& owner = owners_[s];
    // Already dead, so its bytes are in dead_ and must not be counted twice.
    if (owner < 0) continue;
    owner = static_cast<std::size_t>(owner) < remap.size() ? remap[static_cast<std::size_t>(owner)] : -1;
    if (owner < 0) {
      dead_ += endOf(s) - starts_[s];
      continue;
    }
    segments_[static_cast<std::size_t>(owner)] = static_cast<std::uint32_t>(s);
  }
  compactWhenOutweighed();
}

void SearchTexts::compact() {
  std::string text;
  text.reserve(text_.size() - dead_);
  std::vector<std::size_t> starts;
  std::vector<std::ptrdiff_t> owners;
  for (std::size_t s = 0; s < owners_.size(); ++s) {
    if (owners_[s] < 0) continue;
    // The new number is the count of segments kept so far, so it has to be taken before the push
    // below.
    segments_[static_cast<std::size_t>(owners_[s])] = static_cast<std::uint32_t>(owners.size());
    starts.push_back(text.size());
    owners.push_back(owners_[s]);
    text.append(segment(s));
  }
  // Replaced only after the loop, because segment() reads the old text and starts while copying.
  text_ = std::move(text);
  starts_ = std::move(starts);
  owners_ = std::move(owners);
  dead_ = 0;
}

void SearchTexts::shrink() {
  if (dead_ > 0) compact();
  text_.shrink_to_fit();
  starts_.shrink_to_fit();
  owners_.shrink_to_fit();
  segments_.shrink_to_fit();
}

namespace {

// Where `pattern` next is in `text` from `from`: glibc's memmem skips by a
// table, where a search for the first byte would stop at every 'f' of a
// path full of them.
std::size_t nextMatch(std::string_view text, std::string_view pattern, std::size_t from) {
  // Without this check the subtraction below would wrap around. A start equal to the size is
  // allowed and searches an empty rest.
  if (from > text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

}  // namespace

// Remembers the last pattern converted, so testing many rows for the same one converts it once.
// The reference returned holds only until a different pattern is asked for.
const std::string& SearchTexts::utf8Of(const QString& pattern) const {
  if (!lastUtf8_ || pattern != lastPattern_) {
    lastPattern_ = pattern;
    // The texts are whole characters: a lone surrogate, which UTF-8 cannot
    // carry, is in none of them.
    if (pattern.isValidUtf16()) lastUtf8_ = pattern.toStdString();
    else lastUtf8_ = std::string("\xff");  // no UTF-8 text holds this byte
  }
  return *lastUtf8_;
}

bool SearchTexts::contains(std::size_t row, const QString& pattern) const {
  // A row without a text behaves like an empty text, which contains only the empty pattern.
  if (row >= segments_.size()) return pattern.isEmpty();
  return nextMatch(segment(segments_[row]), utf8Of(pattern), 0) != std::string_view::npos;
}

// Finds all matching rows in one pass over the joined text. It only sets entries to 1, so the
// caller clears hits beforehand and makes it large enough for every row that owns a text.
void SearchTexts::mark(const QString& needle, std::vector<char>& hits) const {
  const std::string& pattern = utf8Of(needle);
  // Every text holds the empty pattern, an empty text too, which the scan
  // below would step over; without rows there is nothing to mark.
  if (pattern.empty()) {
    for (const std::ptrdiff_t owner : owners_)
      if (owner >= 0) hits[static_cast<std::size_t>(owner)] = 1;
    return;
  }
  const std::string_view all(text_);
  auto segment = starts_.cbegin();
  std::size_t at = nextMatch(all, pattern, 0);
  while (at != std::string_view::npos) {
    // Matches come in ascending order and mostly in the next row: stepping
    // on costs each row one comparison over the whole pass, where a binary
    // search would cost every match a search of all the rows after it.
    while (segment + 1 != starts_.cend() && *(segment + 1) <= at) ++segment;
    const auto s = static_cast<std::size_t>(segment - starts_.cbegin());
    const std::size_t end = endOf(s);
    // A match that runs into the next row's text is no match: look again
    // one place on.
    if (at + pattern.size() > end) {
      // With the texts "abc" and "def", the pattern "cd" is found at 2 but would end at 4, beyond
      // the end of its row at 3, so the search resumes at 3.
      at = nextMatch(all, pattern, at + 1);
      continue;
    }
    if (owners_[s] >= 0) hits[static_cast<std::size_t>(owners_[s])] = 1;
    // One match settles a row, so the search jumps to the start of the next segment.
    at = end < all.size() ? nextMatch(all, pattern, end) : std::string_view::npos;
  }
}

std::optional<std::uint32_t> FindingRows::categoryId(const QString& category) const {
  const auto it = categories_.constFind(category);
  if (it == categories_.cend()) return std::nullopt;
  return *it;
}

// Packs the conditions the filters test into flags, with the category as a number. Numbers are
// given in order of first appearance: the first category gets 0, the next new one 1. The active
// and picked flags are copied from the row, so they must be set before this is called.
RowKey FindingRows::keyOf(const FindingFacts& row) {
  RowKey key;
  key.set(RowKey::active, row.active);
  key.set(RowKey::recommended, row.rank == 0);
  key.set(RowKey::review, row.rank == 1);
  key.set(RowKey::protectedTier, row.tier == u"protected");
  key.set(RowKey::permission, row.needsScanAccess);
  key.set(RowKey::attention, row.hasIssue && !row.needsScanAccess);
  key.set(RowKey::selectable, row.selectable);
  key.set(RowKey::picked, row.picked);
  const auto id = categories_.constFind(row.category);
  if (id != categories_.cend()) {
    key.category = *id;
  } else {
    key.category = static_cast<std::uint32_t>(categories_.size());
    categories_.insert(row.category, key.category);
  }
  return key;
}

// Replaces the whole selection rather than adding to it. The mark is kept in both facts_ and
// keys_, and the two must agree because keyOf() copies one to the other. Indices past the end are
// ignored.
void FindingRows::repick(std::span<const std::size_t> selectedRows) {
  for (FindingFacts& row : facts_) row.picked = false;
  for (RowKey& key : keys_) key.set(RowKey::picked, false);
  for (std::size_t i : selectedRows) {
    if (i >= facts_.size()) continue;
    facts_[i].picked = true;
    keys_[i].set(RowKey::picked, true);
  }
}

// Brings the rows in line with the list and reports which were read, which were dropped and, when
// rows moved, where each old one went. fresh holds new row numbers and dropped holds old ones.
// Rows whose stamp is unchanged are not read again.
RowChanges FindingRows::update(const FindingList& findings, const Flagger& flag) {
  const std::span<const Finding> views = findings.view();
  const std::span<const std::uint64_t> stamps = findings.stamps();
  const std::span<const QString> ids = findings.ids();
  RowChanges changes;
  changes.oldCount = facts_.size();
  // Taken before any reading, because read() raises lastStamp_ and the comparisons below need the
  // value from the previous update.
  const std::uint64_t known = lastStamp_;
  const auto read = [&](std::size_t i) {
    FindingFacts row = FindingFacts::of(views[i], ids[i]);
    // The set returns the string it already holds when an equal one exists, so rows with the same
    // category or tier share one buffer.
    row.category = *words_.insert(row.category);
    row.tier = *words_.insert(row.tier);
    // Must precede the totals, which depend on the excluded and active flags it sets.
    flag(row);
    totals_.add(row, +1);
    lastStamp_ = std::max(lastStamp_, stamps[i]);
    changes.fresh.push_back(i);
    return row;
  };
  // Nothing moved when every old place still holds its finding or one put
  // in its place (a stamp newer than any read).
  bool inPlace = views.size() >= facts_.size();
  // With old stamps 4, 7, 10, a list of 4, 12, 10, 13 is in place: row 1 was replaced and row 3 is
  // new. A list of 4, 10 is not, as stamp 10 now stands where 7 was and is no newer than any read.
  for (std::size_t i = 0; inPlace && i < facts_.size(); ++i)
    inPlace = stamps[i] == stamps_[i] || stamps[i] > known;
  // The fresh rows' keys and search texts, once the rows are in place.
  const auto index = [&] {
    keys_.resize(facts_.size());
    stamps_.resize(facts_.size());
    for (std::size_t i : changes.fresh) {
      stamps_[i] = stamps[i];
      keys_[i] = keyOf(facts_[i]);
      texts_.append(i, searchTextOf(views[i]));
    }
  };
  if (inPlace) {
    for (std::size_t i = 0; i < facts_.size(); ++i) {
      if (stamps[i] == stamps_[i]) continue;
      // The old row has to leave the totals and the texts before it is overwritten, since both
      // need what it held.
      totals_.add(facts_[i], -1);
      changes.dropped.push_back(i);
      texts_.drop(i);
      facts_[i] = read(i);
    }
    // Grown by push_back, so that a few rows a frame do not move them all.
    for (std::size_t i = facts_.size(); i < views.size(); ++i) facts_.push_back(read(i));
    index();
    return changes;
  }
  // Rows went: the survivors keep their order, so one walk pairs them.
  std::vector<FindingFacts> next;
  next.reserve(views.size());
  // Every old row counts as gone until the walk finds it; for old stamps 4, 7, 10 and new ones 4,
  // 10 the map ends as 0, -1, 1.
  changes.remap.assign(facts_.size(), -1);
  std::size_t j = 0;
  // Unlike the in-place path this leaves the search text alone, because texts_.remap() below
  // retires it.
  const auto drop = [&](std::size_t at) {
    totals_.add(facts_[at], -1);
    changes.dropped.push_back(at);
  };
  for (std::size_t i = 0; i < views.size(); ++i) {
    // A stamp not above the known one should belong to an old row, so the old rows passed over on
    // the way to it are gone. If none matches, the finding is read as a new one.
    if (stamps[i] <= known) {
      while (j < facts_.size() && stamps_[j] != stamps[i]) drop(j++);
      if (j < facts_.size()) {
        changes.remap[j] = static_cast<std::ptrdiff_t>(i);
        next.push_back(std::move(facts_[j++]));
        continue;
      }
    }
    next.push_back(read(i));
  }
  while (j < facts_.size()) drop(j++);
  std::vector<RowKey> keys(next.size());
  std::vector<std::uint64_t> kept(next.size());
  // Surviving rows take their key and stamp along to the new place; the gaps left for fresh rows
  // are filled by index().
  for (std::size_t old = 0; old < changes.remap.size(); ++old) {
    if (changes.remap[old] < 0) continue;
    keys[static_cast<std::size_t>(changes.remap[old])] = keys_[old];
    kept[static_cast<std::size_t>(changes.remap[old])] = stamps_[old];
  }
  keys_ = std::move(keys);
  stamps_ = std::move(kept);
  // Has to run before index(), whose appends use the new row numbers.
  texts_.remap(changes.remap, next.size());
  facts_ = std::move(next);
  index();
  return changes;
}

bool FindingRows::shrink() {
  // Rows grow by doubling, their texts too: only a large spare room is
  // worth a copy of every row.
  const std::size_t spare = facts_.capacity() - facts_.size();
  // Skips the copy only if the spare room is both under 1024 rows and under an eighth of those in
  // use: 1000 spare on 10000 rows stays, 600 spare on 4000 is given back.
  if (spare < 1024 && spare * 8 < facts_.size()) return false;
  facts_.shrink_to_fit();
  stamps_.shrink_to_fit();
  keys_.shrink_to_fit();
  texts_.shrink();
  return true;
}

// Runs the flagger over all rows again and returns those whose excluded or active state changed,
// leaving the other rows' totals alone.
std::vector<std::size_t> FindingRows::reflag(const Flagger& flag) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < facts_.size(); ++i) {
    FindingFacts& row = facts_[i];
    const bool excluded = row.excluded, active = row.active;
    flag(row);
    if (row.excluded == excluded && row.active == active) continue;
    const bool nowExcluded = row.excluded, nowActive = row.active;
    // The old flags are put back for the subtraction, so that it undoes exactly the sums the row
    // was added to; the new ones then apply to the addition.
    row.excluded = excluded;
    row.active = active;
    totals_.add(row, -1);
    row.excluded = nowExcluded;
    row.active = nowActive;
    totals_.add(row, +1);
    keys_[i].set(RowKey::active, nowActive);
    changed.push_back(i);
  }
  return changed;
}

namespace {

// Adds or takes away one row from its category's sums. A group whose count reaches zero is
// removed, so emptied categories do not show up; this has to be the last step, as it ends the life
// of the totals reference.
void count(QHash<QString, CategoryTotals>& groups, const FindingFacts& row, int sign) {
  CategoryTotals& totals = groups[row.category];
  if (totals.name.isEmpty()) totals.name = row.category;
  totals.bytes += sign * row.bytes;
  totals.count += sign;
  totals.safe += row.safe ? sign : 0;
  totals.unknownSize += row.bytesKnown ? 0 : sign;
  if (totals.count == 0) groups.remove(row.category);
}

std::vector<CategoryTotals> sortedGroups(const QHash<QString, CategoryTotals>& groups) {
  std::vector<CategoryTotals> out;
  out.reserve(static_cast<std::size_t>(groups.size()));
  for (const CategoryTotals& totals : groups) out.push_back(totals);
  sortCategoryTotals(out);
  return out;
}

}  // namespace

void RowTotals::add(const FindingFacts& row, int sign) {
  if (row.coverageIssue) {
    // Counts uses per place, so two rows with the same key make one place, which disappears only
    // when both are gone.
    int& uses = places_[row.exclusionKey];
    uses += sign;
    if (uses == 0) places_.remove(row.exclusionKey);
  }
  if (row.diskStop) diskStops_ += sign;
  if (!row.excluded) count(kept_, row, sign);
  if (!row.active) return;
  count(active_, row, sign);
  const std::int64_t bytes = sign * row.bytes;
  if (row.safe && !row.photo) reclaimable += bytes;
  // Wider than reclaimable, which takes only safe rows. An active, selectable review row of 300
  // known bytes that is no photo adds 300 to scanFound, found and needsReview, and nothing to
  // reclaimable.
  if (row.selectable && !row.photo && row.tier != u"protected" && row.tier != u"unreadable") scanFound += bytes;
  if (row.photo || !row.bytesKnown) return;
  found += bytes;
  if (row.tier == u"review") needsReview += bytes;
}

std::vector<CategoryTotals> RowTotals::activeGroups() const { return sortedGroups(active_); }
std::vector<CategoryTotals> RowTotals::keptGroups() const { return sortedGroups(kept_); }

// Larger sums first, with equal ones by name, so the order does not depend on that of the hash the
// groups come from.
void sortCategoryTotals(std::vector<CategoryTotals>& totals) {
  std::stable_sort(totals.begin(), totals.end(), [](const CategoryTotals& a, const CategoryTotals& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.name < b.name;
  });
}

QStringList namesOf(const std::vector<CategoryTotals>& totals) {
  QStringList names;
  names.reserve(static_cast<qsizetype>(totals.size()));
  for (const CategoryTotals& t : totals) names.push_back(t.name);
  return names;
}

}  // namespace orvane
