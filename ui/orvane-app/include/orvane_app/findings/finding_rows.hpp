#pragma once
// What the findings page reads of each finding, read once per finding and
// kept between syncs: a finding's getters parse its map on every call, and
// the page looks at every finding on every notification. A row is read again
// when the list's stamp of its place changed (the finding was replaced).

#include <QColor>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/models.hpp"


namespace orvane {

class FindingList;

struct FindingFacts {
  QString id;
  QString category;
  QString exclusionKey;  // the path, or the id when the path is empty
  QString tier;
  // The lower-cased title (read again when not read yet).
  mutable QString nameKey;
  std::int64_t bytes = 0;
  std::int8_t rank = 2;  // the safest order's: recommended 0, review 1, any other 2
  mutable bool nameRead = false;
  bool selectable = false;
  bool photo = false;
  bool bytesKnown = true;
  bool needsScanAccess = false;
  bool hasIssue = false;  // an issue kind of any sort
  bool safe = false;      // recommended and selectable
  // Counts towards the controller's scanCoverageIssueCount: unreadable, or
  // an issue without a complete measurement.
  bool coverageIssue = false;
  // An area a scan left when the database's disk ran low (Finding::stoppedForDiskSpace).
  bool diskStop = false;
  // The controller's sets, as last looked up: excluded, and in view
  // (neither excluded nor cleaned).
  bool excluded = false;
  bool active = false;
  bool picked = false;  // its id is selected

  // `id` is the finding's id as the list read it.
  static FindingFacts of(const Finding& finding, const QString& id);
  const QString& lowerTitle(const Finding& finding) const;
};

// The search text of a finding: title, subtitle, category and path as stored.
QString searchTextOf(const Finding& finding);
bool queryMatches(const QString& loweredHaystack, const QString& query);
bool tierAccepts(const QString& choice, const QString& tier, bool needsScanAccess, bool hasIssue);
// The same test with the choice looked up once, for passes over many rows.
enum class TierChoice { all, recommended, review, protectedTier, permission, attention };
TierChoice tierChoiceOf(const QString& choice);

// A row's filter memberships in one small record, kept beside the rows so
// that a pass over every row reads contiguous memory, not the rows.
struct RowKey {
  enum Flag : std::uint16_t {
    active = 1 << 0,
    recommended = 1 << 1,
    review = 1 << 2,
    protectedTier = 1 << 3,
    permission = 1 << 4,
    attention = 1 << 5,
    selectable = 1 << 6,
    picked = 1 << 7,
  };
  std::uint16_t flags = 0;
  std::uint32_t category = 0;  // FindingRows::categoryId of the row's category
  bool has(Flag flag) const { return (flags & flag) != 0; }
  void set(Flag flag, bool on) { flags = on ? (flags | flag) : (flags & ~flag); }
};
// The flag a tier choice asks for; 0 for "All".
std::uint16_t tierFlag(TierChoice choice);

// The rows' search texts end to end in one buffer, so that a search is one
// run over contiguous text rather than a call per row. Held as UTF-8, half
// the size of the rows' mostly ASCII texts in UTF-16; a pattern matches the
// same rows in either, as each encodes whole characters. A replaced or
// removed row's text stays behind, dead, until dead text outweighs the live.
class SearchTexts {
 public:
  void append(std::size_t row, QStringView text);
  void drop(std::size_t row);
  // Rows moved: `remap` maps each old row to its new one (-1 when gone).
  void remap(std::span<const std::ptrdiff_t> remap, std::size_t rows);
  bool contains(std::size_t row, const QString& pattern) const;
  // Sets hits[row] for every row whose text holds `pattern`; `hits` has a
  // place for every row.
  void mark(const QString& pattern, std::vector<char>& hits) const;
  QString textOf(std::size_t row) const;
  // Drops the dead text and the room kept for more.
  void shrink();

 private:
  std::string_view segment(std::size_t s) const;
  // `pattern` in UTF-8, kept for the calls of one search.
  const std::string& utf8Of(const QString& pattern) const;
  std::size_t endOf(std::size_t segment) const;
  void compactWhenOutweighed();
  void compact();
  std::string text_;
  std::vector<std::size_t> starts_;       // each segment's start, ascending
  std::vector<std::ptrdiff_t> owners_;    // each segment's row, -1 when dead
  std::vector<std::uint32_t> segments_;   // each row's segment
  std::size_t dead_ = 0;
  mutable QString lastPattern_;
  mutable std::optional<std::string> lastUtf8_;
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
  // Whether any row, in view or not, is an area left for want of disk space.
  bool anyDiskStop() const { return diskStops_ > 0; }

 private:
  QHash<QString, CategoryTotals> active_, kept_;
  QHash<QString, int> places_;
  std::int64_t diskStops_ = 0;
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
  // Gives back the room the rows keep for more, once rows have stopped
  // arriving; whether there was much to give back.
  bool shrink();
  // Looks every row up again (a set changed); the rows whose flags changed.
  std::vector<std::size_t> reflag(const Flagger& flag);
  const std::vector<FindingFacts>& facts() const { return facts_; }
  // Parallel to facts().
  const std::vector<RowKey>& keys() const { return keys_; }
  const SearchTexts& texts() const { return texts_; }
  // The number a category's rows carry in their keys; none when no row had it.
  std::optional<std::uint32_t> categoryId(const QString& category) const;
  const RowTotals& totals() const { return totals_; }
  // The selection moved: `picked` is set again, by the selected rows' indices.
  void repick(std::span<const std::size_t> selectedRows);

 private:
  RowKey keyOf(const FindingFacts& row);
  std::vector<FindingFacts> facts_;
  // Each row's stamp, beside the rows: every update compares them all.
  std::vector<std::uint64_t> stamps_;
  std::vector<RowKey> keys_;
  SearchTexts texts_;
  QHash<QString, std::uint32_t> categories_;
  // The tiers and categories met so far: rows hold these texts rather than
  // a copy each, as a handful of them recur in every row.
  QSet<QString> words_;
  RowTotals totals_;
  std::uint64_t lastStamp_ = 0;
};

}  // namespace orvane
