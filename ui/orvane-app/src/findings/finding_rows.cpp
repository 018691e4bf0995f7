#include "orvane_app/findings/finding_rows.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace orvane {

namespace {

std::size_t mix(std::size_t seed, std::size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

std::size_t digestOf(const Value& value) {
  if (const std::string* text = value.get_string()) return std::hash<std::string_view>{}(*text);
  if (const auto number = value.get_int()) return std::hash<std::int64_t>{}(*number);
  if (const bool* flag = value.get_bool()) return *flag ? 0x51u : 0x50u;
  if (const double* real = value.get_real()) return std::hash<double>{}(*real);
  if (const platform::channel::List* list = value.get_list()) {
    std::size_t seed = list->size();
    for (const Value& item : *list) seed = mix(seed, digestOf(item));
    return seed;
  }
  if (const Map* map = value.get_map()) {
    std::size_t seed = map->size();
    for (const platform::channel::MapEntry& entry : *map) seed = mix(mix(seed, digestOf(entry.key)), digestOf(entry.value));
    return seed;
  }
  return static_cast<std::size_t>(value.kind()) * 0x1000193u;
}

// Only the values the rows read; a finding's reason, snapshot or owner may be
// long and never matter here. Lists count by their length.
bool readByRows(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"id",   "title",  "subtitle",   "category",  "path",     "tier",
                                               "action", "bytes", "bytesKnown", "issueKind", "assetIds", "members"};
  for (std::string_view known : kKeys) {
    if (key == known) return true;
  }
  return false;
}

std::size_t digestOf(const Map& map) {
  std::size_t seed = map.size();
  for (const platform::channel::MapEntry& entry : map) {
    const std::string* key = entry.key.get_string();
    if (!key || !readByRows(*key)) continue;
    const platform::channel::List* list = entry.value.get_list();
    seed = mix(mix(seed, std::hash<std::string_view>{}(*key)), list ? list->size() : digestOf(entry.value));
  }
  return seed;
}

}  // namespace

FindingFacts FindingFacts::of(const Finding& finding) {
  FindingFacts facts;
  facts.map = &finding.data();
  facts.digest = digestOf(finding.data());
  facts.id = finding.id();
  facts.category = finding.category();
  const QString path = finding.path();
  facts.exclusionKey = path.isEmpty() ? facts.id : path;
  facts.tier = finding.tier();
  facts.bytes = finding.bytes();
  facts.selectable = finding.selectable();
  facts.photo = finding.isPhoto();
  facts.bytesKnown = finding.bytesKnown();
  facts.needsScanAccess = finding.needsScanAccess();
  facts.hasIssue = !finding.issueKind().isEmpty();
  facts.safe = facts.selectable && facts.tier == u"recommended";
  return facts;
}

bool FindingFacts::current(const Map& other) const { return map == &other && digest == digestOf(other); }

const QString& FindingFacts::searchText(const Finding& finding) const {
  if (!haystack) haystack = searchTextOf(finding);
  return *haystack;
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

bool FindingRows::update(std::span<const Finding> findings) {
  bool changed = facts_.size() != findings.size();
  facts_.resize(findings.size());
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (facts_[i].current(findings[i].data())) continue;
    facts_[i] = FindingFacts::of(findings[i]);
    changed = true;
  }
  return changed;
}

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
