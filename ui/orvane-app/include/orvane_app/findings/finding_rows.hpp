#pragma once
// What the findings page reads of each finding, read once per finding and
// kept between syncs: a finding's getters parse its map on every call, and
// the page looks at every finding on every notification. A row is read again
// when the list's stamp of its place changed (the finding was replaced).

#include <QColor>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/models.hpp"

namespace orvane {

class FindingList;

struct FindingFacts {
  const Map* map = nullptr;
  std::uint64_t stamp = 0;
  QString id;
  QString category;
  QString exclusionKey;  // the path, or the id when the path is empty
  QString tier;
  std::int64_t bytes = 0;
  bool selectable = false;
  bool photo = false;
  bool bytesKnown = true;
  bool needsScanAccess = false;
  bool hasIssue = false;  // an issue kind of any sort
  bool safe = false;      // recommended and selectable
  // Counts towards the controller's scanCoverageIssueCount: unreadable, or
  // an issue without a complete measurement.
  bool coverageIssue = false;
  // Read on first use: the lower-cased search text.
  mutable std::optional<QString> haystack;

  static FindingFacts of(const Finding& finding);
  const QString& searchText(const Finding& finding) const;
};

// The search text of a finding: title, subtitle, category and path as stored.
QString searchTextOf(const Finding& finding);
bool queryMatches(const QString& loweredHaystack, const QString& query);
bool tierAccepts(const QString& choice, const QString& tier, bool needsScanAccess, bool hasIssue);

class FindingRows {
 public:
  // Reads the rows of findings that are new or were replaced; whether any was.
  // `firstChange` is lowered to the first row read (or the new end when rows
  // went from the end).
  bool update(const FindingList& findings, std::size_t& firstChange);
  const std::vector<FindingFacts>& facts() const { return facts_; }

 private:
  std::vector<FindingFacts> facts_;
};

// One category's totals, in the order of groupFindings.
struct CategoryTotals {
  QString name;
  std::int64_t bytes = 0;
  int count = 0;
  int safe = 0;
  int unknownSize = 0;
};
void sortCategoryTotals(std::vector<CategoryTotals>& totals);
QStringList namesOf(const std::vector<CategoryTotals>& totals);
// The categories of the rows for which `take` holds, largest first, equal
// totals by name.
template <class Take>
std::vector<CategoryTotals> categoryTotals(const std::vector<FindingFacts>& rows, Take take) {
  std::vector<CategoryTotals> out;
  QHash<QString, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!take(i)) continue;
    const FindingFacts& row = rows[i];
    auto it = index.constFind(row.category);
    std::size_t at;
    if (it == index.constEnd()) {
      at = out.size();
      index.insert(row.category, at);
      out.push_back({row.category});
    } else {
      at = *it;
    }
    CategoryTotals& totals = out[at];
    totals.bytes += row.bytes;
    ++totals.count;
    totals.safe += row.safe ? 1 : 0;
    totals.unknownSize += row.bytesKnown ? 0 : 1;
  }
  sortCategoryTotals(out);
  return out;
}
}  // namespace orvane
