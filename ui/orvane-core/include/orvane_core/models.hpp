#pragma once
// Typed, defaulted readings of the string-keyed maps that findings, history
// and most native answers arrive as, and the formatting every page shares.
// Pure functions on the UI thread.

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/channel/value.hpp"

namespace orvane {

using platform::channel::Map;
using platform::channel::Value;

// A set of strings that remembers insertion order.
class StringSet {
 public:
  StringSet() = default;
  StringSet(const StringSet&) = default;
  StringSet& operator=(const StringSet&) = default;
  // The moved-from set is left empty, with a revision of its own.
  StringSet(StringSet&& other) noexcept;
  StringSet& operator=(StringSet&& other) noexcept;

  bool contains(const QString& value) const { return set_.contains(value); }
  // Whether it was new.
  bool insert(const QString& value);
  bool remove(const QString& value);
  // Removes every value in `values`; how many went.
  qsizetype removeAll(const QSet<QString>& values);
  void clear();
  qsizetype size() const { return set_.size(); }
  bool empty() const { return set_.isEmpty(); }
  const QStringList& values() const {
    compact();
    return order_;
  }
  const QSet<QString>& set() const { return set_; }
  std::vector<std::string> toStdVector() const;
  auto begin() const {
    compact();
    return order_.cbegin();
  }
  auto end() const {
    compact();
    return order_.cend();
  }
  friend bool operator==(const StringSet& a, const StringSet& b) { return a.values() == b.values(); }
  // Taken afresh by every change from one counter that all sets share, so
  // that an equal revision means equal content (a copy keeps it). Readers
  // that keep what they derived from a set know when to derive it again.
  std::uint64_t revision() const { return revision_; }

 private:
  void touch();
  // A cleanup deselects its items one receipt at a time: removals leave the
  // order list stale and one pass drops them all when it is next read.
  void compact() const;
  mutable QStringList order_;
  QSet<QString> set_;
  mutable bool stale_ = false;
  std::uint64_t revision_ = 0;
};

// Glyphs of the icon set; the last four are the categories' own glyphs.
enum class Icon {
  layers,
  code,
  appTiles,
  storage,
  article,
  backup,
  folder,
  photoLibrary,
  film,
  sparkles,
  lock,
  radar,
  creatorCaches,
  installers,
  duplicates,
  startupItems,
};
// The code point of the icon in the Material Icons font.
char32_t iconCodePoint(Icon icon);

enum class CategoryCare { rebuilds, review, personal };
enum class FindingSort { size, safest, name };
enum class Destination { overview, findings, photos, videos, companion, activity, settings };
enum class WorkState { idle, scanning, cleaning, compressing, transferring, complete, cancelled, failed };
enum class MacPhotoSource { folders, library };

// The sort menu's English label, translated where shown.
QString label(FindingSort sort);
// "WorkState.idle" and so on; name() is the value's own name ("idle").
QString text(CategoryCare value);
QString text(FindingSort value);
QString text(Destination value);
QString text(WorkState value);
QString text(MacPhotoSource value);
QString name(WorkState value);

// The ordinary text form of a value: 5 -> "5", null -> "null", 12.0 -> "12.0".
QString textForm(const Value* value);
// Entries with text keys, in order; anything but a map gives an empty map.
Map jsonMap(const Value* value);
// A number's integer part (toward zero), else its text parsed as an integer
// (white space, a sign and a 0x prefix allowed), else 0.
std::int64_t integer(const Value* value);
// A number as a double, else its text parsed as a decimal, else 0.0.
double decimal(const Value* value);
// Decimal units: 999 B, 1.0 KB, 1.5 MB, 1.0 GB (no terabyte step).
QString bytesLabel(std::int64_t bytes);
QString recoveryText(const QString& recovery);
QString tierText(const QString& tier);

// A view over one finding map. It does not copy the map: the map must
// outlive the view.
class Finding {
 public:
  explicit Finding(const Map& data) : data_(&data) {}

  const Map& data() const { return *data_; }
  QString id() const;
  QString path() const;
  QString title() const;
  QString subtitle() const;
  QString category() const;
  QString tier() const;
  QString action() const;
  QString recovery() const;
  QString reason() const;
  std::int64_t bytes() const;
  bool bytesKnown() const;
  bool selectable() const;
  std::vector<Map> members() const;
  std::vector<QString> assetIds() const;
  bool isPhoto() const;
  // The map's issueKind; else "permission" for an unreadable finding; else empty.
  QString issueKind() const;
  // English; the caller translates it where it shows it.
  QString issueLabel() const;
  bool needsScanAccess() const;
  // An area a scan left unread when the disk that holds the database ran
  // low: unreadable, its reason the engine's sentence for that stop.
  bool stoppedForDiskSpace() const;
  Icon icon() const;

 private:
  QString textOr(std::string_view key, const QString& fallback) const;
  const Map* data_;
};

// Shown untranslated when it is the file's own name, translated otherwise.
QString findingTitle(const Finding& finding);

struct CategoryGuide {
  const char* description;
  const char* consequence;
  Icon icon;
  CategoryCare care;

  static const CategoryGuide& of(const QString& category);
};

class FindingGroup {
 public:
  QString name;
  std::vector<Finding> items;

  std::int64_t bytes() const;
  int count() const { return static_cast<int>(items.size()); }
  std::int64_t selectedBytes(const QSet<QString>& ids) const;
  int selectedCount(const QSet<QString>& ids) const;
  int unknownSizeCount() const;
  std::vector<Finding> safe() const;
  std::int64_t safeBytes() const;
  std::vector<Finding> selectable() const;
  // Distinct recovery values in first-seen order.
  std::vector<QString> recoveries() const;
  const CategoryGuide& guide() const { return CategoryGuide::of(name); }
  std::vector<Finding> sorted(FindingSort sort) const;
};

// One group per category in first-seen order, then largest first; equal
// totals by name in code-unit order.
std::vector<FindingGroup> groupFindings(std::span<const Finding> findings);

struct ActivityEntry {
  QString title;
  QString detail;
  bool success = false;
  QDateTime date;

  // An absent date is now.
  ActivityEntry(QString title, QString detail, bool success, std::optional<QDateTime> date = std::nullopt);

  Map toJson() const;
  static ActivityEntry fromJson(const Map& json);
};

}  // namespace orvane
