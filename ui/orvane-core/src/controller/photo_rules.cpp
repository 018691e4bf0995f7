/*
 * Works out which photos of a group may be suggested for removal, and builds text keys from a
 * finding id, a flag and the kept ids. The removal path narrows a base set of ids in steps: first
 * by the group's own members, then by the kept ids, then by protection found in any finding.
 */
#include "orvane_core/photo_rules.hpp"

#include <algorithm>

#include "orvane_core/models.hpp"

namespace orvane {

namespace {

// A missing key, a null, the text "true" or the number 1 all count as false; the value must be a
// real boolean.
bool exactlyTrue(const Map& map, std::string_view key) {
  const auto* value = map.find(key);
  const bool* flag = value ? value->get_bool() : nullptr;
  return flag && *flag;
}

bool memberProtected(const Map& member) {
  return exactlyTrue(member, "protected") || exactlyTrue(member, "globalKeeperAnchor");
}

}  // namespace

QString jsonString(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  out += u'"';
  for (QChar c : text) {
    const char16_t u = c.unicode();
    switch (u) {
      case u'"': out += QLatin1String("\\\""); break;
      case u'\\': out += QLatin1String("\\\\"); break;
      case u'\b': out += QLatin1String("\\b"); break;
      case u'\f': out += QLatin1String("\\f"); break;
      case u'\n': out += QLatin1String("\\n"); break;
      case u'\r': out += QLatin1String("\\r"); break;
      case u'\t': out += QLatin1String("\\t"); break;
      default:
        if (u < 0x20)
          out += QStringLiteral("\\u%1").arg(static_cast<int>(u), 4, 16, QLatin1Char('0'));
        else
          out += c;
    }
  }
  out += u'"';
  return out;
}

// The closing quote and colon keep ids apart: the prefix for f1 does not match a key made for f12.
QString photoSuggestionPrefix(const QString& findingId) { return jsonString(findingId) + u':'; }

// Sorting a by-value copy makes the key independent of keep order: f1, true and keeps b, a give
// "f1":true:["a","b"].
QString photoSuggestionKey(const QString& findingId, bool varied, QStringList keeps) {
  std::sort(keeps.begin(), keeps.end());  // QString orders by UTF-16 code units
  QString key = photoSuggestionPrefix(findingId) + (varied ? QLatin1String("true") : QLatin1String("false")) + QLatin1String(":[");
  for (qsizetype i = 0; i < keeps.size(); ++i) {
    if (i) key += u',';
    key += jsonString(keeps[i]);
  }
  return key + u']';
}

bool suggestsNothing(const QString& category) { return category == u"utility" || category == u"quality"; }

QString memberAssetId(const Map& member) {
  const auto* value = member.find("assetId");
  if (!value) value = member.find("id");
  return value ? textForm(value) : QString();
}

bool memberGuarded(const Map& member) {
  return exactlyTrue(member, "favorite") || exactlyTrue(member, "isFavorite") || memberProtected(member);
}

bool isProtectedPhoto(std::span<const Finding> findings, const QString& assetId) {
  for (const Finding& finding : findings)
    for (const Map& member : finding.members())
      if (memberProtected(member) && memberAssetId(member) == assetId) return true;
  return false;
}

QSet<QString> allowedSuggestions(const Map& group, const QSet<QString>& base, const QSet<QString>& keeps,
                                 std::span<const Finding> findings) {
  QSet<QString> open;
  for (const Map& member : Finding(group).members())
    if (!memberGuarded(member)) open.insert(memberAssetId(member));
  QSet<QString> out;
  for (const QString& id : base)
    if (open.contains(id) && !keeps.contains(id) && !isProtectedPhoto(findings, id)) out.insert(id);
  return out;
}

}  // namespace orvane
