// Selection, the space target, exclusions, the visible findings and totals.

#include <algorithm>

#include "controller_internal.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

namespace {

// Findings of these tiers are dropped by visibleFindings, and so from the totals and automatic
// selections built on it.
bool hiddenTier(const QString& tier) {
  return tier == QLatin1String("protected") || tier == QLatin1String("unreadable");
}

// The shared rule for selectTarget, selectRecommended and quickCleanBytes, which keeps the
// quick-clean total equal to what selectRecommended picks. Photos are left out even when their
// tier is recommended.
bool recommendedCandidate(const Finding& f) {
  return f.tier() == QLatin1String("recommended") && f.selectable() && !f.isPhoto();
}

}  // namespace

// The path is preferred, so findings with the same path share one exclusion; the id serves only
// when there is no path.
QString OrvaneController::exclusionKey(const Finding& finding) {
  const QString path = finding.path();
  return path.isEmpty() ? finding.id() : path;
}

bool OrvaneController::isExcluded(const Finding& finding) const { return excluded.contains(exclusionKey(finding)); }

bool OrvaneController::isRemoved(const QString& findingId) const { return removed.contains(findingId); }

void OrvaneController::toggle(const Finding& finding) {
  if (!finding.selectable() || busy() || isExcluded(finding) || isRemoved(finding.id())) return;
  const QString id = finding.id();
  // remove reports whether the id was there, so a single lookup decides between taking it out and
  // putting it in.
  if (!selected.remove(id)) selected.insert(id);
  _update();
}

void OrvaneController::selectMany(std::span<const Finding> list) {
  if (busy()) return;
  for (const Finding& f : list)
    if (f.selectable() && !isExcluded(f) && !isRemoved(f.id())) selected.insert(f.id());
  _update();
}

void OrvaneController::deselectMany(std::span<const Finding> list) {
  if (busy()) return;
  // No eligibility test is needed for deselecting: ids that are not selected have no effect.
  QSet<QString> ids;
  for (const Finding& f : list) ids.insert(f.id());
  selected.removeAll(ids);
  _update();
}

// Takes the largest recommended items first until the target is reached. With a target of 5 GB and
// items of 4, 3 and 1 GB it picks 4 and 3, stops at 7 and leaves the last one. Any earlier
// selection is replaced.
void OrvaneController::selectTarget() {
  if (busy()) return;
  selected.clear();
  std::vector<Finding> candidates;
  for (const Finding& f : visibleFindings())
    if (recommendedCandidate(f)) candidates.push_back(f);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Finding& a, const Finding& b) { return a.bytes() > b.bytes(); });
  // Decimal gigabytes: 1.5 becomes 1,500,000,000 bytes.
  const auto target = static_cast<std::int64_t>(targetGigabytes * 1e9);
  std::int64_t sum = 0;
  for (const Finding& f : candidates) {
    if (sum >= target) break;
    selected.insert(f.id());
    sum += f.bytes();
  }
  notice = sum < target ? QStringLiteral("Recommended items provide ") + bytesLabel(sum) +
                              QStringLiteral(". Review other items to reach your target.")
                        : QStringLiteral("A selection for your target is ready to review.");
  _update();
}

void OrvaneController::selectRecommended() {
  if (busy()) return;
  selected.clear();
  for (const Finding& f : visibleFindings())
    if (recommendedCandidate(f)) selected.insert(f.id());
  _update();
}

void OrvaneController::clearSelection() {
  if (busy()) return;
  selected.clear();
  _update();
}

void OrvaneController::exclude(const Finding& finding) {
  excluded.insert(exclusionKey(finding));
  // An excluded finding must not stay selected, because selectedBytes does not look at exclusions.
  selected.remove(finding.id());
  if (_preferences) _preferences->set_strings("excluded", excluded.toStdVector());
  _update();
}

// Brings the findings back into view but does not select them again.
void OrvaneController::resetExclusions() {
  excluded.clear();
  if (_preferences) _preferences->remove("excluded");
  _update();
}

std::vector<Finding> OrvaneController::visibleFindings() const {
  std::vector<Finding> out;
  out.reserve(findings.view().size());
  for (const Finding& f : findings)
    if (!isRemoved(f.id()) && !isExcluded(f) && !hiddenTier(f.tier())) out.push_back(f);
  return out;
}

std::int64_t OrvaneController::foundBytes() const {
  std::int64_t sum = 0;
  for (const Finding& f : visibleFindings())
    if (f.selectable() && !f.isPhoto()) sum += f.bytes();
  return sum;
}

std::int64_t OrvaneController::quickCleanBytes() const {
  std::int64_t sum = 0;
  for (const Finding& f : visibleFindings())
    if (recommendedCandidate(f)) sum += f.bytes();
  return sum;
}

// Goes through all findings, not just the visible ones, and counts selected photos too. Selected
// ids without a finding add nothing.
std::int64_t OrvaneController::selectedBytes() const {
  std::int64_t sum = 0;
  for (const Finding& f : findings)
    if (selected.contains(f.id())) sum += f.bytes();
  return sum;
}

}  // namespace orvane
