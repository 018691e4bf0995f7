#pragma once
// Readings of member and media records the photos and videos pages use.

#include <QString>

#include <optional>

#include "orvane_core/models.hpp"

namespace orvane {

QString mediaId(const Map& record);
QString mediaThumb(const Map& record);
std::optional<QString> mediaDuration(const Value* value);
std::optional<QString> mediaDate(const Map& record, bool time = false);
std::optional<QString> readableFilename(const Value* value);

}  // namespace orvane
