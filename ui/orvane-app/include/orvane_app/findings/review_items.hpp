#pragma once
// What the findings review says about one finding: its status badge, its
// size text, whether it passes the search and the tier filter, and the short
// location hint of the cleanup review. Pure functions on the UI thread.

#include <QColor>
#include <QHash>
#include <QString>

#include <array>
#include <initializer_list>
#include <cstdint>
#include <span>

#include "orvane_core/models.hpp"

namespace orvane {

namespace palette {
constexpr QRgb kSafe = 0xFF17856C;
constexpr QRgb kReview = 0xFFAE7929;
constexpr QRgb kNeutral = 0xFF687280;
constexpr QRgb kDestructive = 0xFFB84040;
}  // namespace palette

// An upper-case English label, translated where it is shown, and its colour.
struct Badge {
  QString label;
  QRgb color;
};

Badge _itemBadge(const Finding& finding);
// The badge as the review table words it: "Safe" and "Review" for the two
// selectable states, the badge's own label otherwise.
QString statusWord(const Badge& badge);
// English; the caller translates it.
QString _sizeText(const Finding& finding);

// The query is taken as typed: trimmed and lower-cased here.
bool _matchesSearch(const Finding& finding, const QString& query);
bool _inTier(const Finding& finding, const QString& tier);
// The six tier filter choices in menu order.
const std::array<QString, 6>& tierChoices();

// The parent folders of a path, shortened to the last two.
QString _where(const QString& path);

// Category name to palette colour, in the order of groupFindings over the
// findings given (the caller passes those that are not excluded).
QHash<QString, QColor> categoryColors(std::span<const Finding> findings);
// The palette given to category names in their order.
QHash<QString, QColor> paletteColors(const QStringList& orderedNames);
QColor categoryColor(const QHash<QString, QColor>& colors, const QString& category);

// The pattern with %1, %2 … replaced in one pass (a value holding "%2" stays
// as it is), then translated as a whole.
QString translatedWith(const QString& pattern, std::initializer_list<QString> values);

// The translation of `key` with {0}, {1} … filled in one pass: for keys that
// are too short to be matched as patterns ("{0}m {1}s"). Values are given
// already translated.
QString translatedKeyWith(const QString& key, std::initializer_list<QString> values);

// A count with a comma before every group of three digits, in every language.
QString groupedDigits(std::int64_t value);

}  // namespace orvane
