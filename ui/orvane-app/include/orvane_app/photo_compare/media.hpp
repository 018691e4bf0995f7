#pragma once
// Readings of photo member and media records that the photos page, the
// videos page and the compare view share. Records are read loosely: a
// number counts only when it is a number, a fallback key only when the
// first key is absent (or null).

#include <QString>
#include <QStringList>

#include <optional>

#include "orvane_core/models.hpp"

namespace orvane {

// "assetId", else "id", in its text form; "null" when the record has
// neither, so all such records share one id.
QString mediaId(const Map& record);
// "thumbnailPath", else "thumbnail", in its text form; empty when neither.
QString mediaThumb(const Map& record);
// A positive number of seconds as m:ss, or h:mm:ss from an hour on,
// rounded to whole seconds; none for anything else.
std::optional<QString> mediaDuration(const Value* value);
// The record's "creationDate" (seconds since 1970) as the current
// language's date, with the time of day when asked; none unless it is a
// positive number.
std::optional<QString> mediaDate(const Map& record, bool time = false);
// The trimmed name, extension included; none when blank or when the part
// before the first "." looks like a generated identifier (20 or more
// hexadecimal digits and dashes).
std::optional<QString> readableFilename(const Value* value);
std::optional<QString> readableFilename(const QString& value);
// The labels of the record's "unavailableEvidence" keys, in list order,
// each once; a key without a label stays as it is.
QStringList unavailableEvidence(const Map& record);

}  // namespace orvane
