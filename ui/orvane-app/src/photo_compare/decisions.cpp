/*
 * Turns a member's data and its decision flags into what the view shows: badge, button looks,
 * details text, reasons and pane layout. These are functions without stored state, so the same
 * input gives the same look in the panes and the single view.
 */
#include "orvane_app/photo_compare/parts.hpp"

#include <cmath>

#include "compare_helpers.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_core/strings.hpp"

namespace orvane::compare {

namespace {

constexpr char32_t kHeartOutlined = 0xe87e;
constexpr char32_t kTrashOutlined = 0xe92e;
constexpr char32_t kUndo = 0xe166;

// Only integer and real values count; a missing key or another type gives no number instead of
// zero.
std::optional<double> number(const Map& member, std::string_view key) {
  const Value* v = member.find(key);
  if (!v || !(v->is_int() || v->is_real())) return std::nullopt;
  return v->get_number();
}

}  // namespace

// The first match wins: a photo that is selected and kept reads "Removing", and a lock shows only
// together with kept.
std::optional<BadgeLook> badgeFor(const Decision& d, const QString& keepLabel) {
  if (d.selected) return BadgeLook{QStringLiteral("Removing"), kRed};
  if (d.kept && d.locked) return BadgeLook{QStringLiteral("Protected"), kGreen};
  if (d.kept) return BadgeLook{QStringLiteral("Keeping"), kGreen};
  if (d.suggested) return BadgeLook{keepLabel, kBlue};
  return std::nullopt;
}

ActionLook keepActionFor(const Decision& d) {
  const QString label = d.locked ? QStringLiteral("Protected")
                        : d.kept ? QStringLiteral("Always keeping")
                                 : QStringLiteral("Always keep");
  return {label, d.kept, !d.locked, d.kept ? kHeartFilled : kHeartOutlined};
}

ActionLook removeActionFor(const Decision& d) {
  if (d.selected) return {QStringLiteral("Undo remove"), true, !d.kept, kUndo};
  return {QStringLiteral("Remove"), false, !d.kept, kTrashOutlined};
}

QString detailsLine(const Map& member, const QString& size) {
  QStringList parts;
  if (auto date = mediaDate(member, true)) parts << *date;
  const auto width = number(member, "pixelWidth");
  const auto height = number(member, "pixelHeight");
  if (width && height && *width > 0) {
    parts << QString::number(std::llround(*width)) + QStringLiteral(" × ") + QString::number(std::llround(*height));
  }
  if (!size.isEmpty()) parts << size;
  return parts.join(QStringLiteral("  ·  "));
}

QStringList detailReasons(const Map& member) {
  const Value* list = member.find("reasons");
  // Hints stand in when reasons are missing or null. An empty reasons list is still used, and
  // yields no reasons.
  if (!list || list->is_null()) list = member.find("hints");
  QStringList out;
  if (!list || !list->get_list()) return out;
  for (const Value& entry : *list->get_list()) {
    const QString text = textForm(&entry);
    // Skipped before the count, so these entries do not use up one of the three places.
    if (text.startsWith(QStringLiteral("Favourite"))) continue;
    out << text;
    if (out.size() == 3) break;
  }
  return out;
}

double aspectRatio(const Map& member) {
  const auto width = number(member, "pixelWidth");
  const auto height = number(member, "pixelHeight");
  // Both sides must be positive, or the photo counts as square; this also keeps zero away from the
  // divisions in panesInRow().
  if (width && height && *width > 0 && *height > 0) return *width / *height;
  return 1;
}

// Compares the height a photo of ratio r gets in each layout. With r = 1.5 in 1000 by 800, side by
// side gives 333 and stacked gives 400, so the panes stack. A tie goes to the row.
bool panesInRow(double r, double width, double height) {
  const double side = std::min(width / 2 / r, height);
  const double stacked = std::min(width / r, height / 2);
  return side >= stacked;
}

}  // namespace orvane::compare
