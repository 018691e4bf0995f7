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
#include <functional>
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
  int rank = 2;  // the safest order's: recommended 0, review 1, any other 2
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
  // The controller's sets, as last looked up: excluded, and in view
  // (neither excluded nor cleaned).
  bool excluded = false;
  bool active = false;
  bool picked = false;  // its id is selected
  // The lower-cased search text and title (read again when missing).
  mutable std::optional<QString> haystack;
  mutable std::optional<QString> nameKey;

  static FindingFacts of(const Finding& finding);
  const QString& searchText(const Finding& finding) const;
  const QString& lowerTitle(const Finding& finding) const;
};

// The search text of a finding: title, subtitle, category and path as stored.
QString searchTextOf(const Finding& finding);
bool queryMatches(const QString& loweredHaystack, const QString& query);
bool tierAccepts(const QString& choice, const QString& tier, bool needsScanAccess, bool hasIssue);
// The same test with the choice looked up once, for passes over many rows.
enum class TierChoice { all, recommended, review, protectedTier, permission, attention };
TierChoice tierChoiceOf(const QString& choice);
bool tierAccepts(TierChoice choice, const FindingFacts& row);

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

// The sums the page shows, kept up to date row by row: each row read or
// flagged anew is taken out with what it added before and added again.
class RowTotals {
 public:
  void add(const FindingFacts& row, int sign);
  // The categories of the rows in view, and of the rows not excluded, each
  // largest first, equal totals by name.
  std::vector<CategoryTotals> activeGroups() const;
  std::vector<CategoryTotals> keptGroups() const;
  std::int64_t reclaimable = 0;  // safe, not photos, in view
  std::int64_t found = 0;        // known sizes, not photos, in view
  std::int64_t needsReview = 0;  // of those, tier review
  std::int64_t scanFound = 0;    // the controller's foundBytes
  // Distinct places among the rows with a coverage issue.
  std::int64_t coveragePlaces() const { return places_.size(); }

 private:
  QHash<QString, CategoryTotals> active_, kept_;
  QHash<QString, int> places_;
};

// What one update changed: the rows read anew (added or replaced, by their
// new index) and the old rows that went (replaced or removed, by their old
// index). `remap` maps every old index to its new one (-1 when gone), only
// when rows moved.
struct RowChanges {
  std::size_t oldCount = 0;
  std::vector<std::size_t> fresh;
  std::vector<std::size_t> dropped;
  std::vector<std::ptrdiff_t> remap;
  bool empty() const { return fresh.empty() && dropped.empty(); }
  // Only rows added past the old end.
  bool appendedOnly() const { return dropped.empty() && (fresh.empty() || fresh.front() >= oldCount); }
};

// The review's order by (sort key, list index): the order a stable sort of
// the list gives, and a total one, so kept orders can be merged into.
struct RowOrder {
  const std::vector<FindingFacts>& facts;
  std::span<const Finding> views;
  FindingSort sort;
  bool operator()(std::size_t a, std::size_t b) const;
};

class FindingRows {
 public:
  // Looks a row up in the controller's sets: sets its excluded and active.
  using Flagger = std::function<void(FindingFacts&)>;
  // Reads the rows of findings that are new or were replaced, matching the
  // others by their stamps (a removal keeps the survivors' order).
  RowChanges update(const FindingList& findings, const Flagger& flag);
  // Looks every row up again (a set changed); the rows whose flags changed.
  std::vector<std::size_t> reflag(const Flagger& flag);
  const std::vector<FindingFacts>& facts() const { return facts_; }
  const RowTotals& totals() const { return totals_; }
  // The selection moved: `picked` is set again, by the selected rows' indices.
  void repick(std::span<const std::size_t> selectedRows);

 private:
  std::vector<FindingFacts> facts_;
  RowTotals totals_;
  std::uint64_t lastStamp_ = 0;
};

}  // namespace orvane
