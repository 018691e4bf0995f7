/*
 * Turns controller state and findings into the values the videos page displays: the step, labels,
 * estimated savings and the list of videos still open to choose. These readings take their inputs
 * as arguments and keep no state. The one part that acts is videoControllerCalls(), which wraps
 * controller operations in replaceable functions that the page calls from its buttons.
 */
#include "orvane_app/videos/videos_page.hpp"

#include <cmath>

#include "videos_common.hpp"
#include "orvane_app/photo_compare/media.hpp"
#include "orvane_core/controller.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

namespace {

// Points into the static preset table, or is null for an unknown key, which the callers answer
// with the balanced values.
const Preset* findPreset(const QString& key) {
  for (const Preset& p : kPresets)
    if (key == QLatin1String(p.key)) return &p;
  return nullptr;
}

bool containsAsset(const Finding& finding, const QString& assetId) {
  for (const QString& id : finding.assetIds())
    if (id == assetId) return true;
  return false;
}

}  // namespace

// Empty when the finding has no "members", when that entry is not a list, or when the list has no
// items.
std::optional<Map> firstMember(const Finding& finding) {
  const Value* members = finding.data().find("members");
  const auto* list = members ? members->get_list() : nullptr;
  if (!list || list->empty()) return std::nullopt;
  return jsonMap(&list->front());
}

int videoStep(const OrvaneController& c) {
  if (!c.videoPath) return 0;
  // Compressing is tested before the result, so a run in progress shows step 2 even if a result is
  // still set.
  if (c.workState == WorkState::compressing) return 2;
  if (!c.compressionResult) return 1;
  return 3;
}

std::int64_t presetSaving(std::int64_t bytes, double ratio) {
  // Rounded to the nearest byte: 100,000,000 bytes at 0.45 save 45,000,000.
  return static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) * ratio));
}

double presetRatio(const QString& key) {
  const Preset* p = findPreset(key);
  // The fallback ratio equals that of kPresets[1], whose description presetDescription() falls
  // back to; change them together.
  return p ? p->ratio : 0.45;
}

QString presetDescription(const QString& key) {
  const Preset* p = findPreset(key);
  return QString::fromUtf8(p ? p->description : kPresets[1].description);
}

std::int64_t savingPercent(std::int64_t inputBytes, std::int64_t outputBytes) {
  // Avoids dividing by zero. Otherwise 200 bytes reduced to 50 give 1 - 0.25, so 75.
  if (inputBytes < 1) return 0;
  return std::llround((1.0 - static_cast<double>(outputBytes) / static_cast<double>(inputBytes)) * 100.0);
}

VideoLabels videoLabels(const Finding& finding) {
  const std::optional<Map> member = firstMember(finding);
  const std::optional<QString> date = member ? mediaDate(*member) : std::nullopt;
  std::optional<QString> name;
  const Value* original = member ? member->find("originalFilename") : nullptr;
  // The finding's title is used just when the member has no originalFilename entry, not when that
  // entry yields no readable name.
  if (original) {
    name = readableFilename(original);
  } else {
    const Value title(finding.title().toStdString());
    name = readableFilename(&title);
  }
  VideoLabels labels;
  labels.title = date ? *date : name ? *name : orvane::tr(QStringLiteral("Video"));
  // The name moves to the subtitle when the date takes the title; without a date it already is the
  // title, and repeating it is avoided.
  if (date && name) labels.subtitle = *name;
  return labels;
}

bool isChosenVideo(const OrvaneController& c, const Finding& f) {
  // Either match is enough: the same path, or the chosen asset id among the finding's assets.
  return (c.videoPath && f.path() == *c.videoPath) || (c.videoAssetId && containsAsset(f, *c.videoAssetId));
}

std::vector<Finding> pickableVideos(const OrvaneController& c) {
  std::vector<Finding> list;
  for (const Finding& f : c.largeVideos())
    if (!isChosenVideo(c, f)) list.push_back(f);
  return list;
}

VideosCalls videoControllerCalls() {
  VideosCalls calls;
  // The first four calls start their task and return at once; validateOriginal and cleanup hand
  // the task back so that the caller can await its outcome.
  calls.chooseVideo = [](OrvaneController& c, std::optional<QString> path) { platform::ui::detach(c.chooseVideo(std::move(path))); };
  calls.compressLocally = [](OrvaneController& c) { platform::ui::detach(c.compressLocally()); };
  calls.preview = [](OrvaneController& c, const QString& path) { platform::ui::detach(c.preview(path)); };
  calls.reveal = [](OrvaneController& c, const QString& path) { platform::ui::detach(c.reveal(path)); };
  calls.validateOriginal = [](OrvaneController& c) { return c.validateVideoOriginal(); };
  calls.cleanup = [](OrvaneController& c, QStringList ids) { return c.cleanup(std::move(ids)); };
  return calls;
}

}  // namespace orvane
