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
  return facts;
}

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

bool FindingRows::update(const FindingList& findings, std::size_t& firstChange) {
  const std::span<const Finding> views = findings.view();
  const std::span<const std::uint64_t> stamps = findings.stamps();
  bool changed = facts_.size() != views.size();
  if (views.size() < facts_.size()) firstChange = std::min(firstChange, views.size());
  facts_.resize(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    FindingFacts& row = facts_[i];
    if (row.stamp == stamps[i] && row.map == &views[i].data()) continue;
    row = FindingFacts::of(views[i]);
    row.stamp = stamps[i];
    firstChange = std::min(firstChange, i);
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
