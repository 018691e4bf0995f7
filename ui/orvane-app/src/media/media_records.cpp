/*
 * Turns loosely typed media records into ids, paths and display texts. Missing or unusable values
 * give an empty result, except for the id, which becomes the text "null".
 */
#include "media_records.hpp"

#include <QRegularExpression>

#include <cmath>

#include "orvane_core/strings.hpp"

namespace orvane {

QString mediaId(const Map& record) {
  const Value* v = record.find("assetId");
  if (!v) v = record.find("id");
  return v ? textForm(v) : QStringLiteral("null");
}

QString mediaThumb(const Map& record) {
  const Value* v = record.find("thumbnailPath");
  if (!v) v = record.find("thumbnail");
  return v ? textForm(v) : QString();
}

namespace {
// Numeric kinds only: a number held as a string gives nothing.
std::optional<double> number(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == platform::channel::Kind::int32 || v->kind() == platform::channel::Kind::int64 ||
      v->kind() == platform::channel::Kind::real || v->kind() == platform::channel::Kind::uint64)
    return decimal(v);
  return std::nullopt;
}
}  // namespace

std::optional<QString> mediaDuration(const Value* value) {
  const auto n = number(value);
  // Written as a negation so that NaN is turned away along with zero and negatives.
  if (!n || !(*n > 0)) return std::nullopt;
  // Rounded before splitting: 3661.6 becomes 3662, shown as 1:01:02, and 59.7 becomes 1:00.
  const auto s = static_cast<std::int64_t>(std::llround(*n));
  const auto h = s / 3600, m = (s % 3600) / 60, c = s % 60;
  if (h == 0) return QStringLiteral("%1:%2").arg(m).arg(c, 2, 10, QLatin1Char('0'));
  return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(c, 2, 10, QLatin1Char('0'));
}

std::optional<QString> mediaDate(const Map& record, bool time) {
  const auto n = number(record.find("creationDate"));
  if (!n || !(*n > 0)) return std::nullopt;
  // The record holds seconds, with fractions kept to the millisecond: 1.5 becomes 1500.
  return OrvaneStrings::date(QDateTime::fromMSecsSinceEpoch(std::llround(*n * 1000)), time);
}

std::optional<QString> readableFilename(const Value* value) {
  if (!value) return std::nullopt;
  const QString text = textForm(value).trimmed();
  if (text.isEmpty()) return std::nullopt;
  static const QRegularExpression identifier(QStringLiteral("^[a-fA-F0-9-]{20,}$"));
  // Tests the part before the first dot: 20 or more hex digits or dashes count as an identifier,
  // while "IMG_0042.jpg" is kept.
  if (identifier.match(text.section(u'.', 0, 0)).hasMatch()) return std::nullopt;
  return text;
}

}  // namespace orvane
