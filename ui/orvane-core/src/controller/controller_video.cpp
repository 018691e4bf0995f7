// Video compression: choosing or exporting the video, the compression and
// its waiter, the proof that an original is unchanged, and the videos
// page's readings.

#include "controller_internal.hpp"
#include "orvane_core/strings.hpp"
#include "orvane_core/video_rules.hpp"

namespace orvane {

namespace {

bool hasAsset(const Finding& finding, const QString& assetId) {
  const auto assets = finding.assetIds();
  return std::find(assets.begin(), assets.end(), assetId) != assets.end();
}

}  // namespace

// Shared by every job that reports progress, so a new one does not start with the counts of the
// last. The phase text is not touched.
void OrvaneController::_resetProgress() {
  progress = 0.0;
  phaseCount = 0;
  phaseIndex = 0;
  total = 0;
  processed = 0;
}

// A given path skips the file panel. Both ways then continue with the same inspection, so the path
// from a caller is checked like a chosen one.
Task<> OrvaneController::chooseVideo(std::optional<QString> path) {
  if (busy()) co_return;
  try {
    Map answer;
    if (path) answer = detail::kv("path", path->toStdString());
    else
      answer = co_await call("chooseFile",
                             detail::kv("kind", "video", "uiLanguage", OrvaneStrings::current().toStdString()));
    if (_disposed) co_return;
    const Value* chosen = answer.find("path");
    if (!chosen || chosen->is_null()) co_return;  // the panel was cancelled
    videoPath = textForm(chosen);
    // These all describe the previous video. They are dropped before the inspection, so if it
    // fails the new path is not left paired with old results.
    verifiedOriginal.reset();
    compressionResult.reset();
    videoAssetId.reset();
    videoExport.reset();
    videoFindingId.reset();
    const Map inspected = co_await call("inspectFile", detail::kv("path", videoPath->toStdString()));
    if (_disposed) co_return;
    Map item = jsonMap(inspected.find("item"));
    const QString id = detail::field(item, "id");
    if (!id.isEmpty()) {
      videoFindingId = id;
      // The old finding with this id is removed first, so the fresh reading replaces it as a
      // whole.
      findings.removeIf([&](const Finding& finding) { return finding.id() == id; });
      findings.upsert(std::move(item));
    }
    if (const Value* related = inspected.find("relatedItems"); related && related->get_list())
      for (const Value& element : *related->get_list()) {
        Map relatedItem = jsonMap(&element);
        // Related items only refresh findings that are already listed; they do not add new ones.
        if (findings.indexOf(detail::field(relatedItem, "id"))) findings.upsert(std::move(relatedItem));
      }
    // Cleared a second time because choosing a video does not make the controller busy, so a
    // result may have arrived during the inspection.
    compressionResult.reset();
    _update();
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
    _update();
  }
}

Task<> OrvaneController::prepareVideo(QString assetId) {
  if (busy()) co_return;
  const QString job = newId();
  jobId = job;
  workState = WorkState::transferring;
  status = QStringLiteral("Preparing the original video");
  _resetProgress();
  error.reset();
  _update();
  // The largest known size among the findings that hold this asset: 40, 55 and one unknown give
  // 55. If none is known it stays 0 and no expectation is sent.
  std::int64_t expected = 0;
  for (const Finding& finding : findings)
    if (hasAsset(finding, assetId) && finding.bytesKnown()) expected = std::max(expected, finding.bytes());
  Map request = detail::kv("assetId", assetId.toStdString(), "purpose", "compression", "jobId", job.toStdString(),
                           "includeCloud", includeCloud);
  if (expected > 0) request.set("expectedBytes", Value::int64(expected));
  std::exception_ptr failure;
  try {
    const Map answer = co_await call("exportAsset", std::move(request));
    // A cancelled or replaced job must not overwrite the state of whatever came after it, so its
    // answer is dropped.
    if (_disposed || jobId != job || workState == WorkState::cancelled) co_return;  // stale
    videoPath = detail::field(answer, "path");
    videoExport = answer;
    const std::int64_t bytes = integer(answer.find("bytes"));
    // The changed copies are gathered first because upsert modifies the collection that this loop
    // is walking.
    std::vector<Map> updated;
    for (const Finding& finding : findings)
      if (hasAsset(finding, assetId)) {
        Map copy = finding.data();
        copy.set("bytes", Value::int64(bytes));
        copy.set("bytesKnown", true);
        updated.push_back(std::move(copy));
      }
    for (Map& copy : updated) findings.upsert(std::move(copy));
    videoAssetId = assetId;
    videoFindingId.reset();
    compressionResult.reset();
    workState = WorkState::idle;
    destination = Destination::videos;
    status = QStringLiteral("Original ready for compression");
    _update();
  } catch (...) {
    failure = std::current_exception();
  }
  // The same staleness test as for a good answer: a late failure of a cancelled or replaced job is
  // not shown.
  if (failure && !_disposed && jobId == job && workState != WorkState::cancelled) _fail(failure);
}

// The refusals at the top throw before any state changes, so a running job is not disturbed. Later
// failures are both shown through _fail and thrown to the caller.
Task<Map> OrvaneController::compress(CompressRequest request) {
  if (busy()) throw std::runtime_error("Another operation is running. Wait or stop it first.");
  const std::optional<QString> input = request.input ? request.input : videoPath;
  if (!input) throw std::runtime_error("Choose a video first.");
  // A different input loses its links to the earlier asset, finding and export. The same path
  // keeps them, so the original can still be validated afterwards.
  if (request.input && request.input != videoPath) {
    videoPath = request.input;
    videoAssetId.reset();
    videoFindingId.reset();
    videoExport.reset();
  }
  const QString job = request.requestedJobId ? *request.requestedJobId : newId();
  jobId = job;
  workState = WorkState::compressing;
  status = QStringLiteral("Making a smaller copy");
  _resetProgress();
  compressionResult.reset();
  error.reset();
  platform::ui::Completer<Map> waiter;
  // Registered before the media call, so a completion event that arrives before the call returns
  // still finds its waiter.
  pendingCompressions.insert_or_assign(job, waiter);
  _update();
  Map arguments = detail::kv("jobId", job.toStdString(), "inputPath", input->toStdString(), "preset",
                             (request.requestedPreset ? *request.requestedPreset : preset).toStdString(),
                             "standardCopy", false, "requiresStandardCopy", false);
  if (request.outputDirectory) arguments.set("outputDirectory", request.outputDirectory->toStdString());
  std::exception_ptr failure;
  try {
    co_await mediaChannel.invoke("compress", Value(std::move(arguments)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // No completion will follow a call that failed, so the waiter is removed before the failure is
    // passed on.
    pendingCompressions.erase(job);
    _fail(failure);
    std::rethrow_exception(failure);
  }
  // The media call returning does not deliver the result; that comes through the waiter, which is
  // completed outside this method.
  co_return co_await waiter;
}

Task<> OrvaneController::compressLocally() {
  try {
    co_await compress();
  } catch (...) {
    // a failed media call was shown by compress; its refusals show nothing
  }
}

// Returns true only when the native side confirms that the file still matches the digest of the
// compressed input. Any earlier proof is dropped first, so a refusal or failure leaves
// verifiedOriginal empty.
Task<bool> OrvaneController::validateVideoOriginal() {
  verifiedOriginal.reset();
  if (busy() || !videoFindingId || !compressionResult || !detail::isTrue(compressionResult->find("verified")) ||
      !videoPath)
    co_return false;
  const QString job = newId();
  // Copied because the members may change during the await; the request, the check and the stored
  // proof must all speak of the same file.
  const QString findingId = *videoFindingId;
  const QString path = *videoPath;
  const QString expected = expectedInputDigest(*compressionResult);
  jobId = job;
  workState = WorkState::scanning;  // busy while it verifies
  status = QStringLiteral("Verifying the exact original before removal");
  _resetProgress();  // not the previous job's phase and counts
  phase.clear();
  _update();
  std::exception_ptr failure;
  try {
    const Map answer = co_await call(
        "validateCompressionOriginal",
        detail::kv("id", findingId.toStdString(), "path", path.toStdString(), "sha256",
                   detail::field(*compressionResult, "inputSha256").toStdString(), "jobId", job.toStdString()));
    if (_disposed || workState == WorkState::cancelled || jobId != job) co_return false;
    // The throw is caught just below and shown through _fail, so a changed original ends as a
    // failed step and a false result.
    if (!provesOriginal(answer, findingId, expected))
      throw std::runtime_error("The original changed. Compress it again before removal.");
    verifiedOriginal = detail::kv("id", findingId.toStdString(), "path", path.toStdString(), "sha256",
                                  expected.toStdString());
    workState = WorkState::complete;
    status = QStringLiteral("Original verified for your review");
    _update();
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!_disposed && jobId == job && workState != WorkState::cancelled) _fail(failure);
  co_return false;
}

std::vector<Finding> OrvaneController::largeVideos() const {
  const std::vector<Finding> visible = visibleFindings();
  return orvane::largeVideos(visible);
}

std::int64_t OrvaneController::inputVideoBytes() const {
  return orvane::inputVideoBytes({videoPath, videoAssetId, videoFindingId, videoExport ? &*videoExport : nullptr},
                                 findings.view());
}

// The remembered video and job are forgotten only after the call succeeds; on failure they stay
// usable. Removing the stored job also keeps the next start from restoring it.
Task<> OrvaneController::clearTemporaryFiles() {
  if (busy()) co_return;
  try {
    const Map answer = co_await call("clearTemporaryFiles");
    if (_disposed) co_return;
    videoPath.reset();
    videoAssetId.reset();
    videoFindingId.reset();
    compressionResult.reset();
    videoExport.reset();
    pendingComputerJob.reset();
    _loadPreferences().remove("pendingComputerJob");
    notice = QString::number(integer(answer.find("removed"))) +
             QStringLiteral(" previews cleared. Photos, completed videos and archives retained.");
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
  }
  _update();
}

Task<> OrvaneController::preview(QString path) {
  try {
    co_await call("preview", detail::kv("path", path.toStdString()));
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
    _update();
  }
}

}  // namespace orvane
