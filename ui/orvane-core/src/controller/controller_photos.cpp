// Photo suggestions under the revision guard, the keeps, and the guarded
// removal of chosen photos.

#include "controller_internal.hpp"
#include "orvane_core/photo_rules.hpp"

namespace orvane {

namespace {

// Reads the suggestions stored in the finding itself; an absent key or a value that is not a list
// gives an empty set.
QSet<QString> carriedSuggestions(const Finding& finding) {
  QSet<QString> out;
  const Value* ids = finding.data().find("suggestedAssetIds");
  if (const auto* list = ids ? ids->get_list() : nullptr)
    for (const Value& id : *list) out.insert(textForm(&id));
  return out;
}

bool containsAny(const std::vector<QString>& assets, const QSet<QString>& ids) {
  return std::any_of(assets.begin(), assets.end(), [&](const QString& id) { return ids.contains(id); });
}

}  // namespace

// The keeps are part of the key, so an answer computed under other keeps is not found again.
QString OrvaneController::_photoSuggestionKey(const Finding& finding, bool varied) const {
  return photoSuggestionKey(finding.id(), varied, photoKeeps.values());
}

bool OrvaneController::isProtectedPhoto(const QString& assetId) const {
  return orvane::isProtectedPhoto(findings.view(), assetId);
}

// A cached engine answer wins even when it is empty; the finding's own suggestions are used only
// for varied groups without one. The result is filtered against the current keeps and findings on
// each call, so the cache may hold the raw answer.
QSet<QString> OrvaneController::photoSuggestions(const Finding& finding, bool varied) const {
  if (suggestsNothing(finding.category())) return {};
  QSet<QString> base;
  if (auto cached = photoSuggestionCache.find(_photoSuggestionKey(finding, varied));
      cached != photoSuggestionCache.end())
    base = cached->second.set();
  else if (varied)
    base = carriedSuggestions(finding);
  return allowedSuggestions(finding.data(), base, photoKeeps.set(), findings.view());
}

// The revision, keeps and key are all taken before the first suspension, so they describe the same
// moment. The finding is taken by value because group is a view onto it and must stay valid across
// the awaits.
Task<QSet<QString>> OrvaneController::suggestPhotoRemovals(Map finding, bool varied) {
  const Finding group(finding);
  if (suggestsNothing(group.category())) co_return QSet<QString>{};
  const std::int64_t revision = findingsRevision;
  const std::vector<std::string> keeps = photoKeeps.toStdVector();
  const QString key = _photoSuggestionKey(group, varied);
  co_await _initializeEngine();
  const std::vector<std::string> answer = co_await engine.suggestedSelections(keeps, group.members(), varied);
  // Keeps or findings changed while the engine worked, so the answer is dropped without touching
  // the cache.
  if (revision != findingsRevision || _disposed) co_return QSet<QString>{};  // stale
  StringSet ids;
  for (const std::string& id : answer) ids.insert(QString::fromStdString(id));
  photoSuggestionCache[key] = std::move(ids);
  _update();
  co_return photoSuggestions(group, varied);
}

// Asks for one group at a time. Each await may let the findings change, so the revision and size
// are compared again before the next index is used; a change ends the pass. The first failure also
// ends it, leaving the answers already cached.
Task<> OrvaneController::refreshPhotoSuggestions(bool varied) {
  const std::int64_t revision = findingsRevision;
  const qsizetype count = findings.size();
  for (qsizetype i = 0; i < count; ++i) {
    if (_disposed || revision != findingsRevision || findings.size() != count) co_return;
    const Finding& finding = findings[static_cast<std::size_t>(i)];
    if (!finding.isPhoto() || finding.members().empty() || finding.category().toLower().contains(u"video")) continue;
    const bool exact = finding.category() == u"duplicates";
    // A copy, since the finding reference may not outlive the await below. Groups in the
    // duplicates category are asked for as not varied, whatever the caller passed.
    Map group = finding.data();
    try {
      co_await suggestPhotoRemovals(std::move(group), varied && !exact);
    } catch (...) {
      if (_disposed) co_return;
      error = _message(std::current_exception());
      _update();
      co_return;
    }
  }
}

// A keep that was there is removed, otherwise it is added, and the new list is stored at once. The
// revision must rise before the refresh starts: running requests then see themselves as stale,
// while the new pass captures the new number.
void OrvaneController::togglePhotoKeep(const QString& assetId) {
  if (busy() || isProtectedPhoto(assetId)) return;
  if (!photoKeeps.remove(assetId)) photoKeeps.insert(assetId);
  if (_preferences) _preferences->set_strings("photoKeeps", photoKeeps.toStdVector());
  ++findingsRevision;
  photoSuggestionCache.clear();
  platform::ui::detach(refreshPhotoSuggestions(true), {});
  _update();
}

Task<std::optional<QString>> OrvaneController::photoPreview(QString) { co_return std::nullopt; }

// One kept or protected photo refuses the whole request, before the engine is called. The removal
// also needs the id of an engine scan.
Task<> OrvaneController::deletePhotos(QStringList assetIds) {
  if (busy() || assetIds.isEmpty()) co_return;
  error.reset();
  const QSet<QString> requested(assetIds.begin(), assetIds.end());
  if (std::any_of(assetIds.begin(), assetIds.end(),
                  [&](const QString& id) { return photoKeeps.contains(id) || isProtectedPhoto(id); })) {
    error = QStringLiteral(
        "A selected photo is protected or marked Always keep. Keep protected photos and unpin any manual keep before "
        "reviewing removal.");
    _update();
    co_return;
  }
  try {
    if (!engineScanJobId) throw std::runtime_error("Scan this photo source before reviewing removal.");
    co_await _initializeEngine();
    const Map result =
        co_await engine.deletePhotos(detail::toStd(assetIds), photoKeeps.toStdVector(), engineScanJobId->toStdString());
    if (_disposed) co_return;
    const Value* removedCount = result.find("removed");
    // Findings, notice and log change only when the confirmed count equals the requested one. If 5
    // were requested and 4 confirmed, this throws and the list stays as it was.
    if (!removedCount || integer(removedCount) != assetIds.size())
      throw std::runtime_error("Not every requested removal was confirmed. Scan again before choosing more items.");
    const std::string* destination = result.find("destination") ? result.find("destination")->get_string() : nullptr;
    // Without the Photos library the items count as moved to Trash even if the answer names no
    // destination. A guide text in the answer replaces either notice.
    const bool toTrash = (destination && *destination == "trash") || !usesPhotosLibrary();
    const QString count = QString::number(integer(removedCount));
    if (const std::string* guide = result.find("guide") ? result.find("guide")->get_string() : nullptr)
      notice = QString::fromStdString(*guide);
    else if (toTrash)
      notice = count + QStringLiteral(" items moved to Trash. Review the recorded recovery session before emptying Trash.");
    else
      notice = count + QStringLiteral(
                           " items moved to Recently Deleted. Finish permanent deletion in Photos to reclaim space.");
    _log(toTrash ? QStringLiteral("Folder photos moved to Trash") : QStringLiteral("Photos moved to Recently Deleted"),
         *notice);
    // A finding goes as a whole when any of its assets was requested: removing 1 photo of a group
    // of 5 takes the group off the list.
    findings.removeIf([&](const Finding& finding) { return containsAny(finding.assetIds(), requested); });
    if (videoAssetId && requested.contains(*videoAssetId)) videoAssetId.reset();
    co_await refreshInfo();
    co_await loadHistory();
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
  }
  _update();
}

}  // namespace orvane
