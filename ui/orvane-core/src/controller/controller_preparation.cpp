// Scan preparation: the catalogue of locations, inclusion, access probes
// under a check id, the freeze and the prepared scan's start.

#include <algorithm>

#include "controller_internal.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

namespace {

bool isAdvanced(const Map& location) { return detail::isTrue(location.find("advanced")); }
using detail::pathOf;
QString statusOf(const Map& location) { return detail::field(location, "status"); }
QString kindOf(const Map& location) { return detail::field(location, "kind"); }

// The added slash keeps siblings apart: /a/bc is not inside /a/b, and a path is not inside itself.
bool inside(const QString& path, const QString& folder) { return path.startsWith(folder + QLatin1Char('/')); }

}  // namespace

// An ordinary scan starts with no chosen root, keeping the old one in previousRoot; a photo scan
// keeps its root. _rememberRoot must run before the reset, or leaving the preparation could not
// bring the root back.
Task<> OrvaneController::beginScanSetup(bool photos) {
  if (busy()) co_return;
  _rememberRoot();
  if (!photos) {
    if (scanRoot) previousRoot = scanRoot;
    scanRoot.reset();
  }
  co_await prepareScan(false, photos);
}

Task<> OrvaneController::beginAdvancedClean() {
  if (busy()) co_return;
  // The pending mark is stored before the preparation begins and is removed when the scan's plan
  // is accepted or the preparation is left.
  if (_preferences) _preferences->set_bool("advancedCleanPending", true);
  _rememberRoot();
  if (scanRoot) previousRoot = scanRoot;
  scanRoot.reset();
  co_await prepareScan(true);
}

// Only the first call of a preparation stores the root, so later scope changes do not replace the
// one to return to. The remembered root may itself be none, which is why a separate flag is kept.
void OrvaneController::_rememberRoot() {
  if (rootRemembered) return;
  rememberedRoot = scanRoot;
  rootRemembered = true;
}

// Builds a fresh location list for the chosen mode, dropping any earlier plan token and access
// results. A photo scan without a root asks for a folder first and stops if none was chosen. A
// photo or restore preparation is not advanced, even when advanced is passed as true.
Task<> OrvaneController::prepareScan(bool advanced, bool photos, std::optional<QString> restoreSession) {
  if (busy()) co_return;
  preparingPhotos = photos;
  advancedPreparation = advanced && !photos && !restoreSession;
  if (photos && !scanRoot) {
    co_await chooseScanFolder();
    if (_disposed || !scanRoot) co_return;
  }
  restoreSessionId = restoreSession;
  preparingScan = true;
  error.reset();
  accessToken.reset();
  accessLocations.clear();
  _update();

  try {
    Map arguments;
    if (scanRoot) arguments.set("rootPath", Value(scanRoot->toStdString()));
    const Map answer = co_await call("accessLocations", arguments);
    if (_disposed) co_return;
    std::vector<Map> kept;
    if (const Value* list = answer.find("locations"); list && list->get_list()) {
      for (const Value& entry : *list->get_list()) {
        Map record = jsonMap(&entry);
        // Any status the answer carried is overwritten, so a location counts as ready only after a
        // probe.
        record.set("status", Value("unchecked"));
        if (isAdvanced(record) == advancedPreparation) kept.push_back(std::move(record));
      }
    }
    accessLocations = std::move(kept);
    includedLocations.clear();
    for (const Map& record : accessLocations) {
      const QString path = pathOf(record);
      // A restore includes just the recovery locations and ignores the stored exclusions; other
      // preparations include what the user has not excluded.
      if (restoreSessionId ? kindOf(record) == QLatin1String("recovery") : !excludedScanPaths.contains(path))
        includedLocations.insert(path);
    }
    if (advancedPreparation) {
      // Only the outermost of nested paths stays included: with /a, /a/b and /c, the set ends as
      // /a and /c. The nested paths are collected first and removed together, so each comparison
      // sees the full list.
      const QStringList paths = includedLocations.values();
      QSet<QString> nested;
      for (const QString& path : paths)
        if (std::any_of(paths.begin(), paths.end(), [&](const QString& other) { return inside(path, other); }))
          nested.insert(path);
      includedLocations.removeAll(nested);
    }
  } catch (...) {
    error = _message(std::current_exception());
  }
  _update();
}

Task<> OrvaneController::chooseScanFolder() {
  if (busy()) co_return;
  try {
    const Map answer = co_await call("chooseFolder", detail::kv("uiLanguage", OrvaneStrings::current().toStdString()));
    if (_disposed) co_return;
    if (const Value* path = answer.find("path"); path && !path->is_null()) {
      scanRoot = textForm(path);
      _update();
    }
  } catch (...) {
    error = _message(std::current_exception());
    _update();
  }
}

// Refused while a check runs, outside a preparation, and for photos without a root. Choosing the
// current root again does nothing, which keeps the access results already gathered. Otherwise the
// locations are prepared anew, and not as advanced, since false is passed.
Task<> OrvaneController::setScanScope(std::optional<QString> root) {
  if (busy() || checkingAccess || !preparingScan || (preparingPhotos && !root)) co_return;
  if (root && root == scanRoot) co_return;
  _rememberRoot();
  if (scanRoot) previousRoot = scanRoot;
  scanRoot = root;
  co_await prepareScan(false, preparingPhotos, restoreSessionId);
}

// The choice is held locally until the picker has answered, so a cancelled picker leaves the scope
// as it was. setScanScope then applies its own conditions again, as the state may have changed
// meanwhile.
Task<> OrvaneController::chooseDifferentFolder() {
  if (busy() || checkingAccess) co_return;
  std::optional<QString> chosen;
  try {
    const Map answer = co_await call("chooseFolder", detail::kv("uiLanguage", OrvaneStrings::current().toStdString()));
    if (const Value* path = answer.find("path"); path && !path->is_null()) chosen = textForm(path);
  } catch (...) {
    error = _message(std::current_exception());
    _update();
    co_return;
  }
  if (chosen && !_disposed) co_await setScanScope(chosen);
}

void OrvaneController::useDefaultScope() {
  if (busy()) return;
  scanRoot.reset();
  _update();
}

void OrvaneController::includeScanLocation(const Map& location, bool include) {
  if (checkingAccess) return;
  const QString path = pathOf(location);
  if (!include) {
    includedLocations.remove(path);
    excludedScanPaths.insert(path);
  } else {
    // Including an analysis location drops those that contain it or lie within it: adding /a/b
    // takes out /a. The dropped ones are not written to the stored exclusions, so a later
    // preparation can include them again.
    if (kindOf(location) == QLatin1String("analysis")) {
      // nested protected areas are never both in a scan
      QSet<QString> overlapping;
      for (const Map& other : accessLocations) {
        const QString otherPath = pathOf(other);
        if (kindOf(other) != QLatin1String("analysis") || otherPath == path) continue;
        if (inside(otherPath, path) || inside(path, otherPath)) overlapping.insert(otherPath);
      }
      includedLocations.removeAll(overlapping);
    }
    includedLocations.insert(path);
    excludedScanPaths.remove(path);
  }
  _loadPreferences().set_strings("excludedScanPaths", excludedScanPaths.toStdVector());
  // A token stands for the locations frozen earlier, so a changed choice discards it.
  accessToken.reset();
  _update();
}

// Probes the included locations one after another, skipping those already ready unless recheck is
// set. The fresh id serves both as the job id sent with each probe and as the mark of the running
// check. True means the check ran to its end, not that every location is accessible; with nothing
// to probe it is also true.
Task<bool> OrvaneController::checkScanAccess(bool recheck) {
  if (busy() || !preparingScan) co_return false;
  checkingAccess = true;
  error.reset();
  const QString checkId = newId();
  accessCheckId = checkId;

  struct Work {
    QString id;
    QString path;
    QString kind;
  };
  // The work is copied out of the records before the first await, so the loop does not depend on
  // accessLocations staying the same.
  std::vector<Work> work;
  for (const Map& record : accessLocations) {
    const QString path = pathOf(record);
    if (!includedLocations.contains(path)) continue;
    if (statusOf(record) == QLatin1String("ready") && !recheck) continue;
    work.push_back(Work{detail::field(record, "id"), path, kindOf(record)});
  }
  _update();

  std::exception_ptr failure;
  try {
    for (const Work& item : work) {
      if (accessCheckId != checkId || _disposed) break;
      checkingLocationId = item.id;
      _update();
      Map request = detail::kv("jobId", checkId.toStdString(), "id", item.id.toStdString());
      if (item.kind == QLatin1String("recovery") && restoreSessionId && !_usesEngineRestore(*restoreSessionId))
        request.set("sessionId", Value(restoreSessionId->toStdString()));
      if (scanRoot) request.set("rootPath", Value(scanRoot->toStdString()));
      const Map answer = co_await call("probeAccess", std::move(request));
      if (_disposed || accessCheckId != checkId) break;  // a stopped check drops its answer
      // The record is searched again by id and path, since the list may have changed during the
      // probe. An answer without a status counts as unavailable, and a missing reason clears the
      // earlier one.
      for (Map& record : accessLocations) {
        if (detail::field(record, "id") != item.id || pathOf(record) != item.path) continue;
        const Value* state = answer.find("status");
        record.set("status", state && !state->is_null() ? *state : Value("unavailable"));
        const Value* reason = answer.find("reason");
        record.set("reason", reason ? *reason : Value());
        break;
      }
      _update();
    }
  } catch (...) {
    failure = std::current_exception();
  }

  bool result = !failure && accessCheckId == checkId && !_disposed;
  // After a stop the ids differ, so an error from the interrupted probe is not shown.
  if (failure && accessCheckId == checkId) error = _message(failure);
  checkingAccess = false;
  checkingLocationId.reset();
  accessCheckId.reset();
  _update();
  co_return result;
}

// Clearing the id before the cancel call is what stops checkScanAccess: an answer arriving
// meanwhile no longer matches and is dropped, and the loop ends. Statuses already recorded stay.
Task<> OrvaneController::stopAccessCheck() {
  if (!accessCheckId) co_return;
  const QString id = *accessCheckId;
  accessCheckId.reset();
  try {
    co_await call("cancel", detail::kv("jobId", id.toStdString()));
  } catch (...) {
    error = _message(std::current_exception());
  }
  if (_disposed) co_return;
  notice = QStringLiteral("Access setup stopped. Checked locations are retained.");
  _update();
}

// Holds startingPreparedScan for the whole start, including the scan awaited inside, so a second
// call returns at once. The exception is parked and rethrown so that the flag is cleared on
// failure too.
Task<> OrvaneController::startPreparedScan() {
  if (busy() || startingPreparedScan || !preparingScan) co_return;
  startingPreparedScan = true;
  std::exception_ptr failure;
  try {
    co_await _startPreparedScan();
  } catch (...) {
    failure = std::current_exception();
  }
  startingPreparedScan = false;
  if (failure) std::rethrow_exception(failure);
}

// Takes one of two ways. A restore needs a ready recovery location and hands its session to
// restore. A scan freezes the ready locations into a token and then runs. An ordinary scan checks
// access here first; an advanced one relies on a check made earlier and ends quietly when nothing
// is ready.
Task<> OrvaneController::_startPreparedScan() {
  if (!restoreSessionId && !advancedPreparation) {
    const bool checked = co_await checkScanAccess();
    if (!checked || _disposed || !preparingScan) co_return;
    if (readyScanLocations().empty()) {
      error = QStringLiteral(
          "None of the selected locations are available. Choose another folder or review access in System Settings, "
          "then scan again.");
      _update();
      co_return;
    }
  }
  if (restoreSessionId) {
    if (!recoveryAccessReady()) co_return;
    const QString session = *restoreSessionId;
    // The preparation is closed before restore runs; the session id was copied out above because
    // this clears it.
    restoreSessionId.reset();
    preparingScan = false;
    co_await restore(session);
    co_return;
  }
  if (readyScanLocations().empty()) co_return;

  std::exception_ptr failure;
  try {
    platform::channel::List ids;
    for (const Map& record : accessLocations)
      if (includedLocations.contains(pathOf(record)) && statusOf(record) == QLatin1String("ready"))
        ids.emplace_back(detail::field(record, "id").toStdString());
    Map arguments = detail::kv("ids", Value(std::move(ids)));
    if (scanRoot) arguments.set("rootPath", Value(scanRoot->toStdString()));
    const Map answer = co_await call("freezeAccess", std::move(arguments));
    if (_disposed) co_return;
    accessToken = detail::stringValue(answer.find("token"));
    // Without a token the preparation stays open and the error is shown, so access can be checked
    // again.
    if (!accessToken) throw StateError("Access setup did not return a scan plan. Check access again.");
    preparingScan = false;
    if (advancedPreparation) _loadPreferences().remove("advancedCleanPending");
    advancedPreparation = false;
    // The chosen root is now accepted, so leaving a later preparation must not bring back the one
    // remembered before this scan.
    rootRemembered = false;
    if (scanRoot) previousRoot = scanRoot;
    co_await scan(preparingPhotos, true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !_disposed) {
    error = _message(failure);
    _update();
  }
}

// Repeats the current kind of preparation, which sets the statuses back to unchecked; the stored
// exclusions still apply.
Task<> OrvaneController::reloadScanPreparation() {
  co_await prepareScan(advancedPreparation, preparingPhotos, restoreSessionId);
}

// Undoes the preparation: the root goes back to the one remembered at its start, even if that was
// none. Ignored while a check is running.
void OrvaneController::leaveScanPreparation() {
  if (checkingAccess) return;
  preparingScan = false;
  if (advancedPreparation) _loadPreferences().remove("advancedCleanPending");
  advancedPreparation = false;
  restoreSessionId.reset();
  if (rootRemembered) {
    scanRoot = rememberedRoot;
    rootRemembered = false;
  }
  _update();
}

// ---- getters --------------------------------------------------------------------------------

std::vector<Map> OrvaneController::readyScanLocations() const {
  std::vector<Map> out;
  for (const Map& record : accessLocations)
    if (includedLocations.contains(pathOf(record)) && statusOf(record) == QLatin1String("ready") &&
        kindOf(record) != QLatin1String("recovery"))
      out.push_back(record);
  return out;
}

// Counts included locations that are neither ready nor missing, so an unchecked one counts as well
// as a denied one. With ready, missing, denied and unchecked all included, the result is 2.
std::int64_t OrvaneController::unresolvedScanLocations() const {
  return std::count_if(accessLocations.begin(), accessLocations.end(), [&](const Map& record) {
    const QString state = statusOf(record);
    return includedLocations.contains(pathOf(record)) && state != QLatin1String("ready") &&
           state != QLatin1String("missing");
  });
}

// Counts ready advanced locations whether or not they are included, unlike readyScanLocations.
std::int64_t OrvaneController::readyAdvancedLocations() const {
  return std::count_if(accessLocations.begin(), accessLocations.end(), [](const Map& record) {
    return isAdvanced(record) && statusOf(record) == QLatin1String("ready");
  });
}

// Only a denied or unavailable result blocks; an included location still unchecked does not.
bool OrvaneController::advancedAccessBlocked() const {
  return std::any_of(accessLocations.begin(), accessLocations.end(), [&](const Map& record) {
    const QString state = statusOf(record);
    return isAdvanced(record) && includedLocations.contains(pathOf(record)) &&
           (state == QLatin1String("denied") || state == QLatin1String("unavailable"));
  });
}

bool OrvaneController::recoveryAccessReady() const {
  return std::any_of(accessLocations.begin(), accessLocations.end(), [&](const Map& record) {
    return kindOf(record) == QLatin1String("recovery") && includedLocations.contains(pathOf(record)) &&
           statusOf(record) == QLatin1String("ready");
  });
}

}  // namespace orvane
