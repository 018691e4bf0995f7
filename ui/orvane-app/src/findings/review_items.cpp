/*
 * Turns a finding into the badge, status word, size text and colours the review shows, and decides
 * whether it passes the search and the tier filter. The functions are free and keep no state
 * beyond a constant list of tier names. Category colours come as a map made by categoryColors,
 * which categoryColor then reads by name. The helpers at the end fill numbered slots in messages
 * and group digits.
 */
#include "orvane_app/findings/review_items.hpp"

#include "orvane_app/findings/finding_rows.hpp"
#include "orvane_app/theme.hpp"
#include "orvane_core/strings.hpp"

#include <vector>

namespace orvane {

// The first match wins, so the order is the rule: an issue kind outranks the tier, protection
// outranks a missing permission, and a finding that cannot be selected is GUIDED even when its
// tier is recommended.
Badge _itemBadge(const Finding& finding) {
  const QString kind = finding.issueKind();
  if (kind == u"unsupported") return {QStringLiteral("MANUAL REVIEW"), palette::kNeutral};
  if (kind == u"failed") return {QStringLiteral("UNAVAILABLE"), palette::kNeutral};
  const QString tier = finding.tier();
  if (tier == u"protected") return {QStringLiteral("PROTECTED"), palette::kNeutral};
  if (finding.needsScanAccess()) return {QStringLiteral("PERMISSION"), palette::kNeutral};
  if (!finding.selectable()) return {QStringLiteral("GUIDED"), palette::kNeutral};
  if (tier == u"recommended") return {QStringLiteral("RECOMMENDED"), palette::kSafe};
  return {QStringLiteral("REVIEW"), palette::kReview};
}

// Matches on the label's text, so a label renamed in _itemBadge must be renamed here too; other
// labels pass through unchanged.
QString statusWord(const Badge& badge) {
  if (badge.label == u"RECOMMENDED") return QStringLiteral("Safe");
  if (badge.label == u"REVIEW") return QStringLiteral("Review");
  return badge.label;
}

QString _sizeText(const Finding& finding) {
  if (finding.bytesKnown()) return bytesLabel(finding.bytes());
  // A lower bound of 0 says nothing about the size, so it reads Unknown like a missing
  // measurement.
  const Value* lower = finding.data().find("measurementLowerBound");
  const bool isLowerBound = lower && lower->get_bool() && *lower->get_bool();
  if (isLowerBound && finding.bytes() >= 1) return bytesLabel(finding.bytes());
  return QStringLiteral("Unknown");
}

bool _matchesSearch(const Finding& finding, const QString& query) {
  // Trimming only decides whether the query is blank; queryMatches gets it as typed.
  const QString needle = query.trimmed();
  if (needle.isEmpty()) return true;
  return queryMatches(searchTextOf(finding), query);
}

const std::array<QString, 6>& tierChoices() {
  static const std::array<QString, 6> choices{QStringLiteral("All"),        QStringLiteral("Recommended"),
                                              QStringLiteral("Review"),     QStringLiteral("Protected"),
                                              QStringLiteral("Permission"), QStringLiteral("Needs attention")};
  return choices;
}

bool _inTier(const Finding& finding, const QString& tier) {
  return tierAccepts(tier, finding.tier(), finding.needsScanAccess(), !finding.issueKind().isEmpty());
}

// Names at most the last two parent folders: "/a/b/c/x" gives "…/b/c", "/a/x" gives "/a", and "/x"
// comes back as it is.
QString _where(const QString& path) {
  const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
  if (parts.size() < 2) return path;
  const QStringList parents = parts.mid(0, parts.size() - 1);
  if (parents.size() > 2) return QStringLiteral("…/") + parents.mid(parents.size() - 2).join(u'/');
  return u'/' + parents.join(u'/');
}

QHash<QString, QColor> paletteColors(const QStringList& orderedNames) {
  static constexpr QRgb kPalette[8] = {0xFF007AFF, 0xFF17856C, 0xFFAE7929, 0xFF7B5CD6,
                                       0xFFD6477A, 0xFF1AA3B8, 0xFFE2733A, 0xFF5C6B80};
  QHash<QString, QColor> colors;
  // Colours go by position and repeat after eight, so the ninth name shares the first one's
  // colour.
  for (qsizetype i = 0; i < orderedNames.size(); ++i) colors.insert(orderedNames[i], QColor::fromRgba(kPalette[i % 8]));
  return colors;
}

QHash<QString, QColor> categoryColors(std::span<const Finding> findings) {
  QStringList names;
  for (const FindingGroup& group : groupFindings(findings)) names.push_back(group.name);
  return paletteColors(names);
}

QColor categoryColor(const QHash<QString, QColor>& colors, const QString& category) {
  return colors.value(category, QColor::fromRgba(theme::kBrandBlue));
}

namespace {

// Replaces %1, %2 … (or {0}, {1} … when `braces`) in one pass.
QString substituted(const QString& pattern, const std::vector<QString>& list, bool braces) {
  QString out;
  out.reserve(pattern.size() + 16);
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar ch = pattern[i];
    const bool slot = braces ? ch == u'{' && i + 2 < pattern.size() && pattern[i + 1].isDigit() && pattern[i + 2] == u'}'
                             : ch == u'%' && i + 1 < pattern.size() && pattern[i + 1].isDigit();
    if (slot) {
      // For "%0" the subtraction wraps to a huge index, which fails the size check, so the text
      // stays as written. Values already put in are not scanned again, so a "%1" inside one
      // survives.
      const auto index = static_cast<std::size_t>(pattern[i + 1].digitValue() - (braces ? 0 : 1));
      if (index < list.size()) {
        out += list[index];
        i += braces ? 2 : 1;
        continue;
      }
    }
    out += ch;
  }
  return out;
}

}  // namespace

// Fills the slots first and translates the finished sentence.
QString translatedWith(const QString& pattern, std::initializer_list<QString> values) {
  return orvane::tr(substituted(pattern, std::vector<QString>(values), false));
}

// Translates the key first and then fills the slots, so the values themselves are not translated.
QString translatedKeyWith(const QString& key, std::initializer_list<QString> values) {
  return substituted(orvane::tr(key), std::vector<QString>(values), true);
}

QString groupedDigits(std::int64_t value) {
  const bool negative = value < 0;
  QString digits = QString::number(value);
  if (negative) digits.remove(0, 1);
  // Works from the right with the sign taken off, so -123 cannot become "-,123"; 1234567 gets
  // commas at 4 and then at 1, giving "1,234,567".
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, u',');
  return negative ? u'-' + digits : digits;
}

}  // namespace orvane
