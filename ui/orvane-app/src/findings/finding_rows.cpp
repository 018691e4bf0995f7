#include "orvane_app/findings/finding_rows.hpp"

#include "orvane_core/controller.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace orvane {

FindingFacts FindingFacts::of(const Finding& finding) {
  FindingFacts facts;
  facts.map = &finding.data();
  facts.id = finding.id();
  facts.category = finding.category();
  const QString path = finding.path();
  facts.exclusionKey = path.isEmpty() ? facts.id : path;
  facts.tier = finding.tier();
  facts.rank = facts.tier == u"recommended" ? 0 : facts.tier == u"review" ? 1 : 2;
  facts.bytes = finding.bytes();
  facts.selectable = finding.selectable();
  facts.photo = finding.isPhoto();
  facts.bytesKnown = finding.bytesKnown();
  facts.needsScanAccess = finding.needsScanAccess();
  facts.hasIssue = !finding.issueKind().isEmpty();
  facts.safe = facts.selectable && facts.tier == u"recommended";
  const Value* measured = finding.data().find("measurementComplete");
  const bool complete = measured && measured->get_bool() && *measured->get_bool();
  facts.coverageIssue = facts.tier == u"unreadable" || (facts.hasIssue && !complete);
  // Read now, as the finding arrives, so that a search or a sort by name
  // later need not read every finding at once.
  facts.haystack = searchTextOf(finding);
  facts.nameKey = finding.title().toLower();
  return facts;
}

const QString& FindingFacts::searchText(const Finding& finding) const {
  if (!haystack) haystack = searchTextOf(finding);
  return *haystack;
}

const QString& FindingFacts::lowerTitle(const Finding& finding) const {
  if (!nameKey) nameKey = finding.title().toLower();
  return *nameKey;
}

QString searchTextOf(const Finding& finding) {
  return (finding.title() + u' ' + finding.subtitle() + u' ' + finding.category() + u' ' + finding.path()).toLower();
}

bool queryMatches(const QString& loweredHaystack, const QString& query) {
  const QString needle = query.trimmed().toLower();
  return needle.isEmpty() || loweredHaystack.contains(needle);
}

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

bool tierAccepts(TierChoice choice, const FindingFacts& row) {
  switch (choice) {
    case TierChoice::recommended: return row.rank == 0;
    case TierChoice::review: return row.rank == 1;
    case TierChoice::protectedTier: return row.tier == u"protected";
    case TierChoice::permission: return row.needsScanAccess;
    case TierChoice::attention: return row.hasIssue && !row.needsScanAccess;
    case TierChoice::all: break;
  }
  return true;
}

void FindingRows::repick(std::span<const std::size_t> selectedRows) {
  for (FindingFacts& row : facts_) row.picked = false;
  for (std::size_t i : selectedRows)
    if (i < facts_.size()) facts_[i].picked = true;
}

RowChanges FindingRows::update(const FindingList& findings, const Flagger& flag) {
  const std::span<const Finding> views = findings.view();
  const std::span<const std::uint64_t> stamps = findings.stamps();
  RowChanges changes;
  changes.oldCount = facts_.size();
  const std::uint64_t known = lastStamp_;
  const auto read = [&](std::size_t i) {
    FindingFacts row = FindingFacts::of(views[i]);
    row.stamp = stamps[i];
    flag(row);
    totals_.add(row, +1);
    lastStamp_ = std::max(lastStamp_, row.stamp);
    changes.fresh.push_back(i);
    return row;
  };
  // Nothing moved when every old place still holds its finding or one put
  // in its place (a stamp newer than any read).
  bool inPlace = views.size() >= facts_.size();
  for (std::size_t i = 0; inPlace && i < facts_.size(); ++i)
    inPlace = stamps[i] == facts_[i].stamp || stamps[i] > known;
  if (inPlace) {
    for (std::size_t i = 0; i < facts_.size(); ++i) {
      if (stamps[i] == facts_[i].stamp) continue;
      totals_.add(facts_[i], -1);
      changes.dropped.push_back(i);
      facts_[i] = read(i);
    }
    // Grown by push_back, so that a few rows a frame do not move them all.
    for (std::size_t i = facts_.size(); i < views.size(); ++i) facts_.push_back(read(i));
    return changes;
  }
  // Rows went: the survivors keep their order, so one walk pairs them.
  std::vector<FindingFacts> next;
  next.reserve(views.size());
  changes.remap.assign(facts_.size(), -1);
  std::size_t j = 0;
  const auto drop = [&](std::size_t at) {
    totals_.add(facts_[at], -1);
    changes.dropped.push_back(at);
  };
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (stamps[i] <= known) {
      while (j < facts_.size() && facts_[j].stamp != stamps[i]) drop(j++);
      if (j < facts_.size()) {
        changes.remap[j] = static_cast<std::ptrdiff_t>(i);
        next.push_back(std::move(facts_[j++]));
        continue;
      }
    }
    next.push_back(read(i));
  }
  while (j < facts_.size()) drop(j++);
  facts_ = std::move(next);
  return changes;
}

std::vector<std::size_t> FindingRows::reflag(const Flagger& flag) {
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < facts_.size(); ++i) {
    FindingFacts& row = facts_[i];
    const bool excluded = row.excluded, active = row.active;
    flag(row);
    if (row.excluded == excluded && row.active == active) continue;
    const bool nowExcluded = row.excluded, nowActive = row.active;
    row.excluded = excluded;
    row.active = active;
    totals_.add(row, -1);
    row.excluded = nowExcluded;
    row.active = nowActive;
    totals_.add(row, +1);
    changed.push_back(i);
  }
  return changed;
}

namespace {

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
    int& uses = places_[row.exclusionKey];
    uses += sign;
    if (uses == 0) places_.remove(row.exclusionKey);
  }
  if (!row.excluded) count(kept_, row, sign);
  if (!row.active) return;
  count(active_, row, sign);
  const std::int64_t bytes = sign * row.bytes;
  if (row.safe && !row.photo) reclaimable += bytes;
  if (row.selectable && !row.photo && row.tier != u"protected" && row.tier != u"unreadable") scanFound += bytes;
  if (row.photo || !row.bytesKnown) return;
  found += bytes;
  if (row.tier == u"review") needsReview += bytes;
}

std::vector<CategoryTotals> RowTotals::activeGroups() const { return sortedGroups(active_); }
std::vector<CategoryTotals> RowTotals::keptGroups() const { return sortedGroups(kept_); }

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
