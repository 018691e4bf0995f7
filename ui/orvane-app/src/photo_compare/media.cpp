/*
 * Reads ids, paths, durations, dates, names and evidence labels from loosely typed media records.
 * Each function takes one record or value and returns display text. Values that cannot be shown
 * come back as nullopt or empty text, so callers can leave that part out.
 */
#include "orvane_app/photo_compare/media.hpp"

#include <QDateTime>
#include <QRegularExpression>

#include <cmath>
#include <cstdint>
#include <string_view>

#include "orvane_core/strings.hpp"

namespace orvane {

namespace {

// The value of `key`, else of `fallback`; a null value counts as absent.
const Value* either(const Map& record, std::string_view key, std::string_view fallback) {
  const Value* value = record.find(key);
  if (value && !value->is_null()) return value;
  value = record.find(fallback);
  return value && !value->is_null() ? value : nullptr;
}

std::optional<double> number(const Value* value) {
  // Unsigned values are asked for separately, as they need not pass as int or real; text and
  // booleans give no number.
  if (!value || !(value->is_int() || value->is_real() || value->get_uint64())) return std::nullopt;
  return value->get_number();
}

QString twoDigits(std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

}  // namespace

QString mediaId(const Map& record) { return textForm(either(record, "assetId", "id")); }

QString mediaThumb(const Map& record) {
  const Value* value = either(record, "thumbnailPath", "thumbnail");
  // A missing path becomes an empty string, so callers need no null check.
  return value ? textForm(value) : QString();
}

std::optional<QString> mediaDuration(const Value* value) {
  // The range test below is written as negated comparisons so that NaN, which fails every
  // comparison, is rejected too.
  const std::optional<double> seconds = number(value);
  // Beyond this a count of seconds no longer means a duration.
  if (!seconds || !(*seconds > 0) || !(*seconds < 1e15)) return std::nullopt;
  // Rounding comes before the split, so the parts cannot show 60: 59.7 becomes 60 and reads
  // "1:00". Likewise 3725.4 becomes 3725, which is 1 h, 2 min and 5 s, or "1:02:05".
  const std::int64_t s = std::llround(*seconds);
  const std::int64_t hours = s / 3600;
  const std::int64_t minutes = s % 3600 / 60;
  const std::int64_t rest = s % 60;
  if (hours == 0) return QString::number(minutes) + u':' + twoDigits(rest);
  return QString::number(hours) + u':' + twoDigits(minutes) + u':' + twoDigits(rest);
}

std::optional<QString> mediaDate(const Map& record, bool time) {
  const std::optional<double> seconds = number(record.find("creationDate"));
  // Past year 275760 a date can no longer be formed.
  if (!seconds || !(*seconds > 0) || !(*seconds < 8.64e12)) return std::nullopt;
  // The record counts seconds since the epoch; multiplying before rounding keeps the milliseconds.
  const QDateTime moment = QDateTime::fromMSecsSinceEpoch(std::llround(*seconds * 1000));
  return OrvaneStrings::date(moment, time);
}

// Gives no name when the part before the first dot is 20 or more hex digits or hyphens, as in
// generated ids. "3f2a9c1b7d4e8f60a1b2.jpg" is dropped, while "IMG_0042.jpg" stays because of its
// other letters and its length.
std::optional<QString> readableFilename(const QString& value) {
  static const QRegularExpression generated(QStringLiteral("^[a-fA-F0-9-]{20,}$"));
  const QString name = value.trimmed();
  if (name.isEmpty()) return std::nullopt;
  // Without a dot the whole name is tested.
  const qsizetype dot = name.indexOf(u'.');
  if (generated.match(dot < 0 ? name : name.left(dot)).hasMatch()) return std::nullopt;
  return name;
}

std::optional<QString> readableFilename(const Value* value) {
  if (!value || value->is_null()) return std::nullopt;
  return readableFilename(textForm(value));
}

QStringList unavailableEvidence(const Map& record) {
  struct Label {
    const char* key;
    const char* label;
  };
  // Keys are matched exactly, including case and spaces.
  static constexpr Label labels[] = {
      {"featurePrint", "similarity evidence"},
      {"faces", "face and eye evidence"},
      {"faceQuality", "face capture quality"},
      {"textRegions", "text regions"},
      {"documentRegions", "document detection"},
      {"classification", "image labels"},
      {"saliency", "subject location"},
      {"isUtility", "utility classification"},
      {"aesthetics", "aesthetic score"},
      {"captureTime", "capture time"},
      {"appearance", "appearance evidence"},
      {"normalized pixels", "image quality evidence"},
      {"malformed native signals", "native analysis"},
  };
  QStringList out;
  const Value* list = record.find("unavailableEvidence");
  if (!list || !list->get_list()) return out;
  for (const Value& entry : *list->get_list()) {
    // Starts as the entry's own text, so a key missing from the table is still listed under its
    // raw name.
    QString label = textForm(&entry);
    for (const Label& known : labels) {
      if (label == QLatin1String(known.key)) {
        label = QString::fromLatin1(known.label);
        break;
      }
    }
    // Compared after the mapping, so "textRegions" and a raw "text regions" give one entry; the
    // order of first appearance is kept.
    if (!out.contains(label)) out.push_back(label);
  }
  return out;
}

}  // namespace orvane
