#pragma once
// The rules that keep photos out of suggestions and removals, and the keys
// of the per-group suggestion cache. Pure functions over finding maps.

#include <QSet>
#include <QString>
#include <QStringList>

#include <span>

#include "orvane_core/models.hpp"

namespace orvane {

using platform::channel::Map;

// The text as a JSON string literal: "a\"b".
QString jsonString(const QString& text);
// The cache key of a group: its id as JSON, ":", the varied flag, ":", the
// keeps sorted by code units as a JSON array.
QString photoSuggestionKey(const QString& findingId, bool varied, QStringList keeps);
// What every key of that group starts with.
QString photoSuggestionPrefix(const QString& findingId);

// Groups of these categories never get suggestions.
bool suggestsNothing(const QString& category);
// "assetId", else "id", as text; empty when neither.
QString memberAssetId(const Map& member);
// A favourite (either flag), protected or an anchor: never suggested.
bool memberGuarded(const Map& member);
// Some member of some finding with this asset id is protected or an anchor.
bool isProtectedPhoto(std::span<const Finding> findings, const QString& assetId);
// Of `base`, the ids that are not kept, not protected anywhere, and belong
// to an unguarded member of this group.
QSet<QString> allowedSuggestions(const Map& group, const QSet<QString>& base, const QSet<QString>& keeps,
                                 std::span<const Finding> findings);

}  // namespace orvane
