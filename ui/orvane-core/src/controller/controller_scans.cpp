// Scans on their four roads, the resume of paused scans, the photo source
// and cancel.

#include <algorithm>

#include "controller_internal.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

namespace {

using detail::pathOf;

// Accepts only a non-empty list of absolute path strings. The empty case needs its own test
// because all_of is true for an empty range. A list of "/a" and "b" fails on the second entry, and
// a null pointer fails at the first test.
bool validRoots(const Value* roots) {
  const platform::channel::List* list = roots ? roots->get_list() : nullptr;
  if (!list || list->empty()) return false;
  return std::all_of(list->begin(), list->end(), [](const Value& root) {
    const std::string* text = root.get_string();
    return text && !text->empty() && text->front() == '/';
  });
}

}  // namespace

// The callback holds a bare this, so it must not run once the controller is gone. File scans,
// photo scans and both kinds of resume pass it to the engine, which brings their events together
// in _nativeEvent.
orvane_engine::EventCallback OrvaneController::_engineEvents() {
  return [this](Map event) { _nativeEvent(std::move(event)); };
}

// With "/a" ready, "/b" missing and "/c" in some other state, all three included, the result is 1.
// Records of kind recovery, or with a path outside includedLocations, add nothing.
std::int64_t OrvaneController::_countUnavailableLocations() const {
  return std::count_if(accessLocations.begin(), accessLocations.end(), [&](const Map& record) {
    // A folder the home does not have holds nothing to scan; counting it sent
    // people to look for areas that were never there.
    const QString status = detail::field(record, "status");
    return includedLocations.contains(pathOf(record)) && detail::field(record, "kind") != QLatin1String("recovery") &&
           status != QLatin1String("ready") && status != QLatin1String("missing");
  });
}

void OrvaneController::_startElapsedTicker() {
  elapsedTimer.start(
      clock(), std::chrono::seconds(1),
      [this] {
        // The ticker ends itself, so code that leaves the scanning state does not have to stop it.
        if (_disposed || workState != WorkState::scanning) {
          elapsedTimer.cancel();
          return;
        }
        // Recomputed from the start time rather than counted up by one per tick, so late ticks
        // cause no drift. The cast truncates: 2.9 seconds becomes 2.
        if (scanStartedAt)
          elapsedSeconds = std::chrono::duration_cast<std::chrono::seconds>(clock().now() - *scanStartedAt).count();
        _update();
      },
      true);
}

// Everything above the reset may return early and leave the earlier results as they were; from the
// reset on they are gone and _runScan does the work. Without prepared, all scans except the photo
// library go to beginScanSetup instead of starting.
Task<> OrvaneController::scan(bool photos, bool prepared, bool videos) {
  if (busy()) co_return;
  const bool library = photos && macPhotoSource == MacPhotoSource::library;
  // Stays empty for the photo library. _runScan uses that to tell the library from folders, and an
  // empty list would not mean the same.
  std::optional<QStringList> roots;
  if (!library) {
    QStringList paths;
    for (const Map& record : readyScanLocations()) paths.push_back(pathOf(record));
    // The comparison with pausedPhotoRoots depends on order, and loadPausedPhotoScan sorts its
    // list as well.
    std::sort(paths.begin(), paths.end());
    roots = paths;
  }
  std::optional<QString> resumeId;
  // A paused job is taken up only for the same scope: both sides empty means the library,
  // otherwise the lists must be equal. Saved "/a" and "/b" with only "/a" ready gives a new job.
  // If nothing is paused, pausedPhotoJobId is empty and resumeId stays empty too.
  if (photos && pausedPhotoRoots == roots) resumeId = pausedPhotoJobId;

  if (!prepared && !library) {
    co_await beginScanSetup(photos);
    co_return;
  }
  if (!library && !accessToken) {
    error = QStringLiteral("Prepare scan access first.");
    _update();
    co_return;
  }
  if (photos && !library && !scanRoot) {
    co_await chooseScanFolder();
    // The controller may have been disposed during the wait, or there may still be no folder;
    // either way the scan ends before anything is cleared.
    if (_disposed || !scanRoot) co_return;
  }

  // reset for the new scan
  findings.clear();
  cleanupRecorded = false;
  cleanupSessionId.reset();
  volumeId.reset();
  _loadPreferences().remove("engineCleanupMetrics");
  selected.clear();
  photoSuggestionCache.clear();
  ++findingsRevision;
  removed.clear();
  issues.clear();
  cleanedItemCount = 0;
  error.reset();
  notice.reset();
  scanProcessed = 0;
  ++scanGeneration;
  scanInterrupted = false;
  completedLocations.reset();
  failedLocations = 0;
  unavailableLocations = _countUnavailableLocations();
  processed = 0;
  total = 0;
  progress = 0.0;
  phase.clear();
  phaseIndex = 0;
  phaseCount = 0;
  elapsedSeconds = 0;
  freedBytes = 0;
  awaitingBytes = 0;
  // The free space last recorded in systemInfo; it is not measured again here.
  baseline = integer(systemInfo.find("freeBytes"));
  // A resumed photo job keeps its old id, because that is the id under which _runScan asks the
  // engine to resume it.
  jobId = resumeId ? *resumeId : newId();
  scanStartedAt = clock().now();
  _startElapsedTicker();
  workState = WorkState::scanning;
  // videos is tested before photos, here, in the destination and in _runScan, so it wins if both
  // are set.
  status = videos   ? QStringLiteral("Measuring your videos")
           : photos ? QStringLiteral("Looking for your best shots")
                    : QStringLiteral("Discovering what is taking space");
  destination = videos ? Destination::videos : photos ? Destination::photos : Destination::findings;
  _update();

  co_await _runScan(photos, videos, library, roots, resumeId);
}

// Expects scan() to have set jobId, which is dereferenced at once. Videos go through the native
// call, the rest through the engine, and an exception from either road ends in _fail.
Task<> OrvaneController::_runScan(bool photos, bool videos, bool library, std::optional<QStringList> roots,
                                  std::optional<QString> resumeId) {
  // A copy, since jobId is shared state and may change while this coroutine is suspended.
  const QString id = *jobId;
  const std::string job = id.toStdString();
  std::exception_ptr failure;
  try {
    if (videos) {
      Map arguments = detail::kv("jobId", job, "scope", "videos");
      if (scanRoot) arguments.set("rootPath", Value(scanRoot->toStdString()));
      arguments.set("includeCloud", Value(includeCloud));
      arguments.set("accessToken", accessToken ? Value(accessToken->toStdString()) : Value());
      co_await call("scan", std::move(arguments));
      // Reached only when the call returned, so a failed scan keeps its token. After this, the
      // next scan that needs a token has to be prepared again.
      accessToken.reset();
    } else {
      co_await _initializeEngine();
      if (_disposed) co_return;
      engineScanJobId = id;
      // Entered before the engine starts, because cancel() looks here to decide whether the stop
      // request goes to the engine or to the native call.
      engineJobs.insert(id);
      photoScanJobId = photos ? std::optional<QString>(id) : std::nullopt;
      photoScanRoots = roots;
      if (photos) {
        Map descriptor = detail::kv("jobId", job, "source", roots ? "folders" : "library");
        if (roots) descriptor.set("roots", detail::stringList(*roots));
        photoResumeDescriptor = descriptor;
        // Written before the engine starts, so loadPausedPhotoScan can find the job again later. A
        // folder scan also stores its roots; a library scan stores only the job id and the source.
        _loadPreferences().set_string("enginePhotoResumeV1", detail::jsonText(Value(descriptor)));
      }
      if (!photos) {
        std::vector<std::string> paths;
        for (const Map& record : readyScanLocations()) paths.push_back(pathOf(record).toStdString());
        co_await engine.scanFiles(job, _engineEvents(), std::move(paths));
      } else if (library) {
        Map answer = co_await engine.permission();
        // Only an undecided permission leads to a request; an earlier decision is used as it is.
        if (detail::field(answer, "permission") == QLatin1String("notDetermined"))
          answer = co_await engine.requestPermission();
        const QString permission = detail::field(answer, "permission");
        // Recorded before the check below, so a refusal is visible in systemInfo even though the
        // scan then fails.
        systemInfo.set("permission", answer.find("permission") ? *answer.find("permission") : Value());
        if (permission != QLatin1String("authorized") && permission != QLatin1String("limited"))
          throw StateError("Allow Photos access in Settings before scanning.");
        if (resumeId) co_await engine.resumePhotos(job, _engineEvents());
        else co_await engine.scanPhotos(job, _engineEvents());
      } else {
        // roots can be dereferenced here because scan() leaves it empty only for the library,
        // which the branch above handles.
        if (resumeId) co_await engine.resumeFolderPhotos(job, _engineEvents(), detail::toStd(*roots));
        else co_await engine._scanFolderPhotos(job, _engineEvents(), detail::toStd(*roots));
      }
      accessToken.reset();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !_disposed) _fail(failure);
}

// Replaces the scan root with a folder the user picks and then prepares a scan of it. It does not
// start the scan itself.
Task<> OrvaneController::scanFolder() {
  if (busy()) co_return;
  std::optional<QString> chosen;
  try {
    const Map answer = co_await call("chooseFolder", detail::kv("uiLanguage", OrvaneStrings::current().toStdString()));
    // A missing or null path means no choice was made: the old root stays and no error is set.
    if (const Value* path = answer.find("path"); path && !path->is_null()) chosen = textForm(path);
  } catch (...) {
    error = _message(std::current_exception());
    _update();
    co_return;
  }
  if (!chosen || _disposed) co_return;
  _rememberRoot();
  // Must come before the assignment below, which overwrites the old root.
  if (scanRoot) previousRoot = scanRoot;
  scanRoot = chosen;
  co_await prepareScan();
}

// Works in two phases. First each saved folder is probed again; only when all of them are ready
// are the old results cleared and the job restarted under its saved id. A refused folder therefore
// costs the user none of the current findings.
Task<> OrvaneController::resumeFilesystemScan(QString resumeJobId) {
  if (busy()) co_return;
  // Points into resumableScans, so it must not be used after a suspension, when that list may have
  // changed. The roots are copied out before the first co_await for this reason.
  const Map* saved = nullptr;
  for (const Map& entry : resumableScans)
    if (detail::field(entry, "jobId") == resumeJobId && detail::isTrue(entry.find("resumeAvailable"))) {
      saved = &entry;
      break;
    }
  if (!saved) {
    error = QStringLiteral("Prepare a new scan; the saved folder authority is unavailable.");
    _update();
    co_return;
  }
  QStringList roots;
  if (const Value* list = saved->find("roots"); list && list->get_list())
    for (const Value& root : *list->get_list()) roots.push_back(textForm(&root));
  if (roots.isEmpty()) co_return;

  const QString checkId = newId();
  checkingAccess = true;
  // Marks this check as the current one. While checkingAccess is set, cancel() goes to
  // stopAccessCheck instead of cancelling a job.
  accessCheckId = checkId;
  error.reset();
  status = QStringLiteral("Rechecking the saved folders");
  _update();

  std::exception_ptr failure;
  bool stopped = false;
  try {
    for (const QString& root : roots) {
      const Map answer = co_await call(
          "probeAccess", detail::kv("jobId", checkId.toStdString(), "id", "selected", "rootPath", root.toStdString()));
      // A changed id means this check was stopped or replaced during the wait. That ends the
      // resume quietly, without an error message.
      if (accessCheckId != checkId || _disposed) {
        stopped = true;
        break;
      }
      // One folder that is not ready fails the whole resume, since the job covers all of its saved
      // roots.
      if (detail::field(answer, "status") != QLatin1String("ready"))
        throw StateError(("Allow access to " + root + " before resuming this scan.").toStdString());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    error = _message(failure);
    _update();
  }
  checkingAccess = false;
  // The id is cleared only if it is still ours; another check may have put its own there.
  if (accessCheckId == checkId) accessCheckId.reset();
  _update();
  if (failure || stopped || _disposed) co_return;

  findings.clear();
  selected.clear();
  photoSuggestionCache.clear();
  ++findingsRevision;
  removed.clear();
  issues.clear();
  cleanedItemCount = 0;
  scanProcessed = 0;
  ++scanGeneration;
  scanInterrupted = false;
  completedLocations.reset();
  failedLocations = 0;
  unavailableLocations = _countUnavailableLocations();
  total = 0;
  processed = 0;
  progress = 0.0;
  elapsedSeconds = 0;
  phase.clear();
  cleanupRecorded = false;
  cleanupSessionId.reset();
  volumeId.reset();
  _loadPreferences().remove("engineCleanupMetrics");
  // The engine finds the saved job by this id, so no new one is made.
  jobId = resumeJobId;
  engineScanJobId = resumeJobId;
  engineJobs.insert(resumeJobId);
  workState = WorkState::scanning;
  destination = Destination::findings;
  status = QStringLiteral("Scanning the saved folders again");
  scanStartedAt = clock().now();
  _startElapsedTicker();
  _update();

  co_await _runResumeFilesystemScan(resumeJobId);
}

Task<> OrvaneController::_runResumeFilesystemScan(QString resumeJobId) {
  std::exception_ptr failure;
  try {
    co_await _initializeEngine();
    if (_disposed) co_return;
    co_await engine.resumeFiles(resumeJobId.toStdString(), _engineEvents());
    if (_disposed) co_return;
    // Runs only after the engine call has returned without an exception. If loading the history
    // throws, that is reported through _fail as well.
    co_await loadHistory();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !_disposed) _fail(failure);
}

bool OrvaneController::canResumeFilesystemScan() const {
  if (busy()) return false;
  return std::any_of(resumableScans.begin(), resumableScans.end(),
                     [](const Map& entry) { return detail::isTrue(entry.find("resumeAvailable")); });
}

// Restores the paused photo job from the preferences, but only when the stored descriptor is well
// formed and the engine still lists the job as paused. In the other cases the descriptor is
// deleted, so it is not tried again.
Task<> OrvaneController::loadPausedPhotoScan() {
  if (busy()) co_return;
  co_await _initializeEngine();
  platform::ui::Preferences& prefs = _loadPreferences();
  if (busy() || _disposed) co_return;
  const std::optional<std::string> text = prefs.get_string("enginePhotoResumeV1");
  Map descriptor;
  // Unreadable JSON leaves descriptor empty. The job id is then empty too, and the validity test
  // below clears the stored entry.
  try {
    const Value decoded = detail::decodeJson(text);
    descriptor = jsonMap(&decoded);
  } catch (...) {
  }
  const QString job = detail::stringValue(descriptor.find("jobId")).value_or(QString());
  const QString source = detail::stringValue(descriptor.find("source")).value_or(QString());
  const bool valid = !job.isEmpty() && (source == QLatin1String("library") ||
                                        (source == QLatin1String("folders") && validRoots(descriptor.find("roots"))));
  if (!valid) {
    _clearPhotoResumeDescriptor();
    co_return;
  }
  const orvane_engine::dto::Strings paused = co_await engine.api().pausedPhotoJobs();
  if (busy() || _disposed) co_return;
  if (prefs.get_string("enginePhotoResumeV1") != text) co_return;  // a scan started meanwhile wrote its own
  const std::string id = job.toStdString();
  if (std::find(paused.begin(), paused.end(), id) == paused.end()) {
    _clearPhotoResumeDescriptor();
    co_return;
  }
  photoResumeDescriptor = descriptor;
  pausedPhotoJobId = job;
  if (source == QLatin1String("folders")) {
    QStringList roots;
    for (const Value& root : *descriptor.find("roots")->get_list()) roots.push_back(textForm(&root));
    // Stored order may differ from the sorted list scan() builds. "/b", "/a" becomes "/a", "/b",
    // and the two then compare equal.
    std::sort(roots.begin(), roots.end());
    pausedPhotoRoots = roots;
  } else {
    pausedPhotoRoots.reset();
  }
  _update();
}

// Memory and preferences are cleared together; if the stored entry stayed, loadPausedPhotoScan
// would bring the job back.
void OrvaneController::_clearPhotoResumeDescriptor() {
  pausedPhotoJobId.reset();
  pausedPhotoRoots.reset();
  photoResumeDescriptor.reset();
  _loadPreferences().remove("enginePhotoResumeV1");
}

// A library job goes straight into scan(). For a single folder only access and selection are set
// up here; a later prepared photo scan picks up the paused id if its ready folders equal the saved
// one. Several folders are not resumed and end in a message.
Task<> OrvaneController::resumePhotoScan() {
  if (busy() || !pausedPhotoJobId) co_return;
  macPhotoSource = pausedPhotoRoots ? MacPhotoSource::folders : MacPhotoSource::library;
  if (!pausedPhotoRoots) {
    co_await scan(true);
    co_return;
  }
  // A copy, because pausedPhotoRoots may be reset during the wait and is reset by the clearing
  // call below.
  const QStringList saved = *pausedPhotoRoots;
  if (saved.size() == 1) {
    scanRoot = saved.front();
    co_await prepareScan(false, true);
    if (_disposed) co_return;
    // Narrows the selection to the saved folder. With "/a" saved and "/a" and "/b" included, "/b"
    // is taken out; otherwise the roots would differ in scan() and a new job would start.
    QSet<QString> others;
    for (const QString& path : includedLocations)
      if (!saved.contains(path)) others.insert(path);
    includedLocations.removeAll(others);
    const bool missing = std::any_of(saved.begin(), saved.end(), [&](const QString& root) {
      return std::none_of(accessLocations.begin(), accessLocations.end(),
                          [&](const Map& record) { return pathOf(record) == root; });
    });
    if (missing) {
      error = QStringLiteral("The saved folder is unavailable. Choose a folder for a fresh photo scan.");
      _clearPhotoResumeDescriptor();
    }
  } else {
    error = QStringLiteral("Prepare a fresh photo scan for this saved multi-folder scope.");
  }
  _update();
}

bool OrvaneController::canResumePhotoScan() const { return !busy() && pausedPhotoJobId.has_value(); }

// Empty when nothing is paused. Missing roots stand for the library, and saved folders are joined,
// as in "/a, /b".
std::optional<QString> OrvaneController::pausedPhotoSource() const {
  if (!pausedPhotoJobId) return std::nullopt;
  if (!pausedPhotoRoots) return QStringLiteral("Photos library");
  return pausedPhotoRoots->join(QStringLiteral(", "));
}

// Changing the source drops the photo findings and the paused photo job, both of which belong to
// the old source. Findings that are not photos stay.
Task<> OrvaneController::setMacPhotoSource(MacPhotoSource source) {
  if (busy() || source == macPhotoSource) co_return;
  macPhotoSource = source;
  engineScanJobId.reset();
  _clearPhotoResumeDescriptor();
  photoSuggestionCache.clear();
  ++findingsRevision;
  findings.removeIf([](const Finding& f) { return f.isPhoto(); });
  // Ids are collected first and removed afterwards, so selected is not changed while it is being
  // iterated. Selected files that are still in findings keep their place.
  QSet<QString> orphaned;
  for (const QString& id : selected)
    if (!findings.indexOf(id)) orphaned.insert(id);
  selected.removeAll(orphaned);
  preparingScan = false;
  _update();
  // Only the library needs the Photos permission, so a switch to folders ends here.
  if (source != MacPhotoSource::library) co_return;
  try {
    co_await _initializeEngine();
    if (_disposed) co_return;
    const Map answer = co_await engine.permission();
    if (_disposed) co_return;
    systemInfo.set("permission", answer.find("permission") ? *answer.find("permission") : Value());
    _update();
  } catch (...) {
    error = _message(std::current_exception());
    _update();
  }
}

// Sends the stop request to whichever side runs the job: the access check, the media channel, the
// transfer client, the engine or the native call. A second request for a job already being
// cancelled does nothing.
Task<> OrvaneController::cancel() {
  if (checkingAccess) {
    co_await stopAccessCheck();
    co_return;
  }
  if (!jobId || cancellationRequested()) co_return;
  const QString id = *jobId;
  cancelRequestedJobId = id;
  status = QStringLiteral("Stopping safely…");
  _update();
  std::exception_ptr failure;
  try {
    if (workState == WorkState::compressing) {
      co_await mediaChannel.invoke("cancel", Value(detail::kv("jobId", id.toStdString())));
    } else if (workState == WorkState::transferring) {
      // Local transfers are told to stop before the native side is. This branch also sets the
      // final state itself, while the other branches leave workState alone.
      if (client) client->cancelTransfers();
      co_await call("cancel", detail::kv("jobId", id.toStdString()));
      workState = WorkState::cancelled;
      cancelRequestedJobId.reset();
      status = QStringLiteral("Transfer paused; originals and verified partials retained");
    } else if (engineJobs.contains(id)) {
      co_await engine.cancel(id.toStdString());
    } else {
      co_await call("cancel", detail::kv("jobId", id.toStdString()));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The stop call failed, so the job must not go on being marked as one that is about to stop.
    cancelRequestedJobId.reset();
    error = _message(failure);
  }
  _update();
}

}  // namespace orvane
