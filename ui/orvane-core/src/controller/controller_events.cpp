// Native and media events: progress, findings, cleanup items, job ends,
// stops and failures, and the texts of the progress panel.

#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "controller_internal.hpp"
#include "orvane_core/scan_rules.hpp"

namespace orvane {

namespace {

// The cached suggestions of a group are keyed by the group's id as a JSON
// string followed by ":".
QString suggestionPrefix(const QString& id) {
  // The closing quote and colon keep one id from matching a longer one: ab gives "ab": which is no
  // prefix of "abc": in the cache.
  return QString::fromStdString(nlohmann::json(id.toStdString()).dump()) + QLatin1Char(':');
}

// Prefixes are built once, then each cache entry is tested against them, so the cost is entries
// times ids. Either side being empty skips the work.
void dropSuggestions(std::map<QString, StringSet>& cache, const QSet<QString>& ids) {
  if (cache.empty() || ids.isEmpty()) return;
  std::vector<QString> prefixes;
  prefixes.reserve(static_cast<std::size_t>(ids.size()));
  for (const QString& id : ids) prefixes.push_back(suggestionPrefix(id));
  std::erase_if(cache, [&](const auto& entry) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const QString& prefix) { return entry.first.startsWith(prefix); });
  });
}

// Absent and null are alike to the handlers below: both leave the earlier value or the default
// text in place.
bool hasNonNull(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v && !v->is_null();
}

// Keeps the entries with text keys, as jsonMap reads a map, without a copy.
Map textKeyed(Map map) {
  // In the usual case the map is moved straight through; only a map with a key that is not text
  // pays for the copy.
  if (std::all_of(map.begin(), map.end(), [](const auto& e) { return e.key.is_string(); }))
    return map;
  const Value whole(std::move(map));
  return jsonMap(&whole);
}

}  // namespace

// Two ways in for the same events: this one copies from a shared value, the other takes the map
// over and avoids the copy. Both leave only text keys for _handleEvent.
void OrvaneController::_nativeEvent(const Value& event) { _handleEvent(jsonMap(&event)); }

void OrvaneController::_nativeEvent(Map event) { _handleEvent(textKeyed(std::move(event))); }

// Routes one event. A library change concerns no job and is handled first; everything else must
// belong to the current job. Shared scan state is updated before the handlers run, and one _update
// closes the event.
void OrvaneController::_handleEvent(Map m) {
  const QString t = detail::stringValue(m.find("type")).value_or(QString());

  if (t == QLatin1String("libraryChanged")) {
    notice = QStringLiteral("Your Photos library changed. Scan again before making new selections.");
    if (hasNonNull(m, "permission")) systemInfo.set("permission", *m.find("permission"));
    // The ids and cached suggestions refer to the library as it was, so they are cleared. The
    // findings stay in place, and the raised revision marks that what was derived from them is out
    // of date.
    engineScanJobId.reset();
    pausedPhotoJobId.reset();
    photoSuggestionCache.clear();
    ++findingsRevision;
    _update();
    return;
  }

  const std::optional<QString> eventJob = detail::stringValue(m.find("jobId"));
  // Late events of a replaced job, and events naming no job, end here and cannot alter the current
  // one.
  if (!jobId || !eventJob || *eventJob != *jobId) return;
  // After a cancel request, progress would overwrite the stopping state. Other events still pass,
  // since items finished before the stop must be recorded.
  if (cancellationRequested() && t == QLatin1String("progress")) return;
  // Any of the three ends settles the request, so cancellationRequested() is already false when
  // the handlers run.
  if (t == QLatin1String("complete") || t == QLatin1String("cancelled") || t == QLatin1String("error"))
    cancelRequestedJobId.reset();

  if (workState == WorkState::scanning) {
    // The count never goes down: 40 arriving after 55 leaves 55. scanCompletionLabel reads it, and
    // scanInterrupted too, so both are set before _onComplete asks for the label.
    if (hasNonNull(m, "processed")) scanProcessed = std::max(scanProcessed, integer(m.find("processed")));
    if (t == QLatin1String("cancelled") || t == QLatin1String("error") || detail::isTrue(m.find("cancelled")))
      scanInterrupted = true;
  }

  if (t == QLatin1String("progress")) {
    _onProgress(m);
  } else if (t == QLatin1String("finding")) {
    _onFinding(m);  // takes the item out of m
  } else if (t == QLatin1String("findingsRemoved")) {
    _onFindingsRemoved(m);
  } else if (t == QLatin1String("itemComplete")) {
    _onItemComplete(m);
  } else if (t == QLatin1String("complete")) {
    _onComplete(m);
  } else if (t == QLatin1String("cancelled")) {
    _onCancelled(m);
  } else if (t == QLatin1String("error")) {
    _fail(hasNonNull(m, "message") ? textForm(m.find("message")) : QStringLiteral("Operation failed"));
  }
  // A cleanup's receipts come by the thousand; like progress they share one
  // notification per interval, and the job's end notifies at once.
  _update(t == QLatin1String("progress") || t == QLatin1String("finding") || t == QLatin1String("itemComplete"));
}

void OrvaneController::_onProgress(const Map& m) {
  processed = integer(m.find("processed"));
  total = integer(m.find("total"));
  if (hasNonNull(m, "label")) status = textForm(m.find("label"));
  if (hasNonNull(m, "phase")) phase = textForm(m.find("phase"));
  // Index and count are taken as a pair, so an event without a count cannot leave an index that
  // belongs to another total.
  if (hasNonNull(m, "phaseCount")) {
    phaseIndex = integer(m.find("phaseIndex"));
    phaseCount = integer(m.find("phaseCount"));
  }
  // A running scan is timed by our own clock from its start; the event's figure is used otherwise.
  if (scanStartedAt && workState == WorkState::scanning)
    elapsedSeconds = std::chrono::duration_cast<std::chrono::seconds>(clock().now() - *scanStartedAt).count();
  else
    elapsedSeconds = integer(m.find("elapsedSeconds"));
  // A total below 1 would divide by zero, so the event's own fraction is used. Otherwise 30 of 120
  // gives 0.25, and a count that overtakes its total stays at 1.0.
  progress = total < 1 ? decimal(m.find("progress"))
                       : std::clamp(static_cast<double>(processed) / static_cast<double>(total), 0.0, 1.0);
}

// Moves the item out of the event to spare a copy, so the caller must not read "item" afterwards.
void OrvaneController::_onFinding(Map& m) {
  Value* found = m.find("item");
  Map item = found && found->get_map() ? textKeyed(std::move(*found->get_map())) : Map{};
  // The id is read before the item is moved into findings. Suggestions cached for that group were
  // made from its earlier content and must go with it.
  const QString id = Finding(item).id();
  dropSuggestions(photoSuggestionCache, QSet<QString>{id});
  findings.upsert(std::move(item));
}

void OrvaneController::_onFindingsRemoved(const Map& m) {
  QSet<QString> ids;
  if (const Value* list = m.find("ids"); list && list->get_list())
    for (const Value& id : *list->get_list()) ids.insert(textForm(&id));
  if (ids.isEmpty()) return;
  // When no finding matched, the selection, cache and revision are left alone, so a repeated
  // removal causes no further work.
  if (findings.removeIf([&](const Finding& f) { return ids.contains(f.id()); }) == 0) return;
  selected.removeAll(ids);
  dropSuggestions(photoSuggestionCache, ids);
  ++findingsRevision;
}

// One receipt per item: it either counts as cleaned or becomes an issue with a reason. _onComplete
// builds its summary from these tallies.
void OrvaneController::_onItemComplete(const Map& m) {
  const QString state = detail::field(m, "state");
  const QString id = textForm(m.find("id"));
  if (state == QLatin1String("trashed") || state == QLatin1String("deleted") || state == QLatin1String("cleared")) {
    removed.insert(id);
    ++cleanedItemCount;
    // An item that failed earlier and is cleaned now no longer needs attention.
    issues.remove(id);
    selected.remove(id);
    // Only trashed items still hold their space, so deleted and cleared ones add nothing here.
    if (state == QLatin1String("trashed")) awaitingBytes += integer(m.find("bytes"));
    return;
  }
  const QString reason = hasNonNull(m, "reason") ? textForm(m.find("reason")) : QStringLiteral("Changed since the scan");
  // Keyed by id, so a second failure of the same item replaces its reason and does not raise the
  // count.
  issues.insert(id, reason);
  _log(state == QLatin1String("partial") ? QStringLiteral("Item partly cleaned") : QStringLiteral("Item skipped"),
       reason, false);
}

// The order matters: the event's figures are stored first, then the work state is set, and only
// then are the metrics and texts made, because they read those fields.
void OrvaneController::_onComplete(const Map& m) {
  // Two empty optionals compare equal, hence the test for a value before the comparison. The
  // second branch covers a finished job that is named only by the stored descriptor.
  if (pausedPhotoJobId && pausedPhotoJobId == jobId) {
    _clearPhotoResumeDescriptor();
  } else if (photoResumeDescriptor && jobId && detail::field(*photoResumeDescriptor, "jobId") == *jobId) {
    _clearPhotoResumeDescriptor();
  }
  // Must be worked out before workState is overwritten below, since the cleaning state is one of
  // its two signs.
  const bool cleanupEnd = workState == WorkState::cleaning || detail::isTrue(m.find("cleanup"));
  const bool stopped = detail::isTrue(m.find("cancelled"));

  for (const char* key : {"volumePath", "volumeId", "accountingScope", "bytesKnown", "mixedVolumes", "accountingNote"})
    if (const Value* v = m.find(key)) systemInfo.set(key, *v);
  if (m.contains("freeBytes")) systemInfo.set("freeBytes", Value::int64(integer(m.find("freeBytes"))));
  if (m.contains("totalBytes")) systemInfo.set("totalBytes", Value::int64(integer(m.find("totalBytes"))));
  if (m.contains("awaitingBytes")) {
    awaitingBytes = integer(m.find("awaitingBytes"));
    // A missing flag counts as known; only an explicit false makes the figure unknown.
    awaitingBytesKnown = !detail::isFalse(m.find("awaitingBytesKnown"));
  }

  // A difference in free space means something only on the volume where the baseline was taken, so
  // the id just copied into systemInfo must match. With a baseline of 100 and 130 free now, 30
  // goes to clampFreed; on another volume the result is 0.
  if (cleanupEnd && volumeId && *volumeId == textForm(systemInfo.find("volumeId")))
    freedBytes = detail::clampFreed(freeBytes() - baseline);
  else
    freedBytes = 0;

  if (!cleanupEnd) {
    if (hasNonNull(m, "completedLocations")) completedLocations = integer(m.find("completedLocations"));
    failedLocations = integer(m.find("failedLocations"));
    // a scan that stopped early (the disk ran low) says why in the banner
    if (!stopped && hasNonNull(m, "message")) error = textForm(m.find("message"));
  }
  workState = stopped ? WorkState::cancelled : WorkState::complete;
  // no more findings come for this job
  findings.shrink();

  if (cleanupEnd) {
    cleanupRecorded = true;
    cleanupSessionId = detail::stringValue(m.find("sessionId"));
    // Marks the session as a native one; _usesEngineRestore passes this set on when the road of a
    // restore is chosen.
    if (jobId && nativeCleanupJobs.contains(*jobId) && cleanupSessionId) nativeSessions.insert(*cleanupSessionId);
    // Written after the freed and awaiting bytes are settled, as the summary takes them from the
    // fields.
    if (_preferences) _preferences->set_string("engineCleanupMetrics", _cleanupSummaryJson());
  }
  // A stopped job keeps the progress it had reached.
  if (!stopped) progress = 1.0;

  const QString issueCount = QString::number(issues.size());
  if (stopped) {
    status = QStringLiteral("Stopped safely");
  } else if (cleanupEnd) {
    // With 12 items cleaned and 3 issues this reads "12 items cleaned · 3 need attention"; without
    // issues the count is left to the log.
    status = issues.isEmpty() ? QStringLiteral("Your cleanup is complete")
                              : QString::number(cleanedItemCount) + QStringLiteral(" items cleaned · ") + issueCount +
                                    QStringLiteral(" need attention");
  } else {
    // Reads workState and failedLocations, so it has to come after both are set.
    status = scanCompletionLabel();
  }

  QString title;
  QString detailText;
  if (stopped) title = QStringLiteral("Job stopped");
  else if (cleanupEnd) title = issues.isEmpty() ? QStringLiteral("Cleanup completed") : QStringLiteral("Cleanup needs attention");
  else title = QStringLiteral("Scan completed");
  if (cleanupEnd) {
    detailText = QString::number(cleanedItemCount) + QStringLiteral(" items cleaned · ") + issueCount +
                 QStringLiteral(" need attention · ") + bytesLabel(freedBytes) +
                 QStringLiteral(" observed free-space increase · ") + bytesLabel(awaitingBytes) +
                 QStringLiteral(" awaiting final deletion");
  } else {
    detailText = QString::number(findings.size()) + QStringLiteral(" findings · ") +
                 QString::number(unreadableCount()) + QStringLiteral(" areas not fully scanned");
  }
  // The last argument is true only for a job that ran to its end and, if a cleanup, left no
  // issues.
  _log(title, detailText, !stopped && !(cleanupEnd && !issues.isEmpty()));

  // Both tasks are detached, so the event is finished without waiting for them. Suggestions are
  // refreshed only for jobs listed in engineJobs.
  if (jobId && engineJobs.contains(*jobId)) platform::ui::detach(refreshPhotoSuggestions(), {});
  platform::ui::detach(loadHistory(), {});
}

// Separates a pause from a stop: a pause keeps the resume descriptor, while a stop clears it if it
// belongs to this job.
void OrvaneController::_onCancelled(const Map& m) {
  const bool paused = detail::isTrue(m.find("paused"));
  if (!paused && photoResumeDescriptor && jobId && detail::field(*photoResumeDescriptor, "jobId") == *jobId)
    _clearPhotoResumeDescriptor();
  const bool photoScan = photoScanJobId && photoScanJobId == jobId;
  if (paused) {
    platform::ui::detach(loadHistory(), {});
    if (photoScan) {
      // Job and roots are remembered together for a later resume; a paused scan of another kind
      // only reloads the history.
      pausedPhotoJobId = jobId;
      pausedPhotoRoots = photoScanRoots;
      if (hasNonNull(m, "reason")) notice = textForm(m.find("reason"));
    }
  }
  workState = WorkState::cancelled;
  findings.shrink();
  status = paused ? (photoScan ? QStringLiteral("Photo review paused safely") : QStringLiteral("Scan paused safely"))
                  : QStringLiteral("Stopped safely");
  _log(QStringLiteral("Job stopped"), QStringLiteral("Completed actions are recorded; unprocessed items remain."));
}

// Handles events of compressions still waiting in pendingCompressions, whether or not they are the
// job on screen. Progress and completion reach the waiting side for each of them, but change the
// displayed state only for the current job.
void OrvaneController::_mediaEvent(const Value& event) {
  const Map m = jsonMap(&event);
  const QString j = textForm(m.find("jobId"));
  const QString t = detail::stringValue(m.find("type")).value_or(QString());
  // An end event removes its entry, so a second end for the same job is ignored here.
  auto pending = pendingCompressions.find(j);
  if (pending == pendingCompressions.end()) return;
  const bool current = jobId && *jobId == j;
  if (current) {
    if (cancellationRequested() && t == QLatin1String("progress")) return;
    if (t == QLatin1String("complete") || t == QLatin1String("cancelled") || t == QLatin1String("error"))
      cancelRequestedJobId.reset();
  }

  if (t == QLatin1String("progress")) {
    const bool hasLabel = hasNonNull(m, "label");
    const QString label = hasLabel ? textForm(m.find("label")) : QString();
    // The host is told about jobs that are not on screen as well, so this comes before the check
    // for the current one.
    if (host)
      host->reportProgress(j, hasLabel ? label : QStringLiteral("Compressing on your computer"),
                           decimal(m.find("progress")));
    if (current) {
      progress = std::clamp(decimal(m.find("progress")), 0.0, 1.0);
      status = hasLabel ? label : QStringLiteral("Compressing locally");
      _update(true);
    }
    return;
  }
  if (t == QLatin1String("complete")) {
    // Taken out of the entry first, because erasing destroys the entry and invalidates the
    // iterator.
    platform::ui::Completer<Map> done = pending->second;
    pendingCompressions.erase(pending);
    done.complete(m);
    if (current) {
      compressionResult = m;
      workState = WorkState::complete;
      progress = 1.0;
      const bool skipped = detail::isTrue(m.find("skipped"));
      status = skipped ? QStringLiteral("This video is already efficient") : QStringLiteral("Your smaller video is ready");
      QString detailText;
      if (skipped) {
        detailText = hasNonNull(m, "reason") ? textForm(m.find("reason")) : QStringLiteral("No useful reduction");
      } else {
        // The stored size of the original is preferred; inputBytes serves when it is absent or
        // null.
        const Value* original = hasNonNull(m, "originalStorageBytes") ? m.find("originalStorageBytes") : m.find("inputBytes");
        detailText = bytesLabel(integer(original)) + QStringLiteral(" → ") + bytesLabel(integer(m.find("outputBytes"))) +
                     QStringLiteral(". Original retained.");
      }
      _log(QStringLiteral("Video compression"), detailText);
      _update();
    }
    return;
  }
  if (t == QLatin1String("error") || t == QLatin1String("cancelled")) {
    const QString message = hasNonNull(m, "message") ? textForm(m.find("message")) : QStringLiteral("Compression stopped");
    platform::ui::Completer<Map> done = pending->second;
    pendingCompressions.erase(pending);
    // The waiting side receives the same text as an exception, so its co_await ends by throwing
    // and not with an empty result.
    done.fail_with(StateError(message.toStdString()));
    if (t == QLatin1String("cancelled")) {
      workState = WorkState::cancelled;
      status = QStringLiteral("Compression stopped; original retained");
      _update();
    } else {
      _fail(message);
    }
  }
}

// Only the error text changes; the work state and the current job are left as they are.
void OrvaneController::_eventError(std::exception_ptr failure) {
  error = _message(std::move(failure));
  _update();
}

// ---- getters --------------------------------------------------------------------------------

bool OrvaneController::cancellationRequested() const {
  // Without the first test an idle controller would report a cancel, as two empty optionals are
  // equal.
  return jobId.has_value() && cancelRequestedJobId == jobId;
}

std::int64_t OrvaneController::unreadableCount() const {
  return std::count_if(findings.begin(), findings.end(),
                       [](const Finding& f) { return f.tier() == QLatin1String("unreadable"); });
}

// Counts places, not findings. Two unreadable findings at /a and one with no path count as 2, the
// last one by its id.
std::int64_t OrvaneController::scanCoverageIssueCount() const {
  QSet<QString> keys;
  for (const Finding& f : findings) {
    const bool unreadable = f.tier() == QLatin1String("unreadable");
    // An issue kind counts only while the measurement is not marked complete; a fully measured
    // finding is no gap in coverage.
    const bool unmeasured = !f.issueKind().isEmpty() && !detail::isTrue(f.data().find("measurementComplete"));
    if (!unreadable && !unmeasured) continue;
    const QString path = f.path();
    keys.insert(path.isEmpty() ? f.id() : path);
  }
  return keys.size();
}

QString OrvaneController::scanCompletionLabel() const {
  return scanCompletionLabel(scanCoverageIssueCount());
}

// The first matching case wins, from worst to best: failed, stopped, nothing scanned, partly
// skipped, complete. Callers that already have the coverage count pass it in and spare a walk over
// the findings.
QString OrvaneController::scanCompletionLabel(std::int64_t coverage) const {
  if (workState == WorkState::failed) return QStringLiteral("Scan interrupted — partial results");
  if (scanInterrupted || workState == WorkState::cancelled) return QStringLiteral("Stopped safely · Partial results");
  // Needs a reported count of 0: with 0 completed and 2 failed, no location was scanned. An absent
  // count is left to the next case, which also requires that nothing was processed.
  if (completedLocations && *completedLocations == 0 && failedLocations > 0)
    return QStringLiteral("No locations could be scanned");
  if (scanProcessed == 0 && (!completedLocations || *completedLocations == 0) &&
      (coverage > 0 || unavailableLocations > 0))
    return QStringLiteral("No locations could be scanned");
  if (coverage > 0 || failedLocations > 0 || unavailableLocations > 0) return QStringLiteral("Finished with skipped areas");
  return QStringLiteral("Scan complete");
}

QString OrvaneController::scanProgressTitle() const {
  // A cancel request outranks the phase, so the title answers the user before the job has ended.
  if (cancellationRequested()) return QStringLiteral("Stopping safely…");
  if (const QString name = namedScanPhase(phase); !name.isEmpty()) return QStringLiteral("Checking ") + name;
  return QStringLiteral("Scanning your Mac");
}

// Returns nothing when the status would add nothing: blank, equal to the phase, or a bare
// hexadecimal string of 24 digits or more. A shorter one such as "beef" is still shown.
std::optional<QString> OrvaneController::scanProgressDetail() const {
  static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
  static const QRegularExpression bareId(QStringLiteral("^[0-9A-Fa-f]{24,}$"));
  QString text = status;
  text.replace(breaks, QStringLiteral(" "));
  text = text.trimmed();
  if (text.isEmpty() || text == phase || bareId.match(text).hasMatch()) return std::nullopt;
  return text;
}

// The ordered type writes the keys in the order set here, and absent ids are written as null so
// that each key is present.
std::string OrvaneController::_cleanupSummaryJson() const {
  nlohmann::ordered_json summary;
  summary["baseline"] = baseline;
  summary["volumeId"] = volumeId ? nlohmann::ordered_json(volumeId->toStdString()) : nlohmann::ordered_json(nullptr);
  summary["sessionId"] =
      cleanupSessionId ? nlohmann::ordered_json(cleanupSessionId->toStdString()) : nlohmann::ordered_json(nullptr);
  summary["freedBytes"] = freedBytes;
  summary["awaitingBytes"] = awaitingBytes;
  summary["awaitingBytesKnown"] = awaitingBytesKnown;
  summary["cleanedItemCount"] = cleanedItemCount;
  nlohmann::ordered_json reasons = nlohmann::ordered_json::object();
  for (auto it = issues.cbegin(); it != issues.cend(); ++it) reasons[it.key().toStdString()] = it.value().toStdString();
  summary["issues"] = std::move(reasons);
  // Text that is not valid UTF-8 gets replacement characters; the default handling would throw and
  // lose the summary.
  return summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvane
