// Cleanup on its two roads: engine findings through the facade, one verified
// compression original through the native channel; the safe clean and
// reveal.

#include <QThreadPool>

#include "controller_internal.hpp"
#include "orvane_core/video_rules.hpp"
#include "platform/system/memory.hpp"

namespace orvane {

namespace {

// "/a/b.mov" gives "/a"; "/b.mov" and a path without a slash both give "/".
QString parentFolder(const QString& path) {
  const qsizetype slash = path.lastIndexOf(u'/');
  return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

}  // namespace

// Checks that the removal may start, measures free space, then sends the job down the native or
// the engine road. Members can change during each co_await, so the code looks again at _disposed,
// and where it matters at jobId, before it goes on. A call while busy or with no ids does nothing.
Task<> OrvaneController::cleanup(std::optional<QStringList> onlyIds) {
  if (busy()) co_return;
  const QStringList ids = onlyIds ? *onlyIds : selected.values();
  if (ids.isEmpty()) co_return;
  const bool single = onlyIds && onlyIds->size() == 1;
  // Only an explicit request for exactly one id can take the native road; the same finding reached
  // through the selection goes to the engine.
  const bool native = single && videoFindingId && ids.front() == *videoFindingId;
  if (native) {
    if (!originalRemovalAllowed(verifiedOriginal ? &*verifiedOriginal : nullptr, videoFindingId, videoPath,
                                compressionResult ? &*compressionResult : nullptr)) {
      error = QStringLiteral("Verify the exact compression input before removing its original.");
      _update();
      co_return;
    }
  } else if (!engineScanJobId) {
    error = QStringLiteral("Scan with the shared engine before reviewing this cleanup.");
    _update();
    co_return;
  }

  // The local copy tells this run, after a suspension, whether the controller has since moved on
  // to another job.
  const QString job = newId();
  jobId = job;
  workState = WorkState::cleaning;
  status = QStringLiteral("Checking current storage");
  issues.clear();
  cleanedItemCount = 0;
  // Known to the facade from the start, so a stop during the measurement
  // reaches the plan before anything moves.
  if (!native) engineJobs.insert(job);
  _update();

  std::optional<QString> measuredFolder;
  if (single)
    if (auto index = findings.indexOf(ids.front())) {
      // For a single item the measurement is aimed at the folder that holds it, so the free space
      // and volume id read below come from that item's disk. Without a known path the general
      // refresh is used.
      const QString path = findings[*index].path();
      if (!path.isEmpty()) measuredFolder = parentFolder(path);
    }
  if (measuredFolder) {
    std::exception_ptr failure;
    try {
      Map info = co_await call("systemInfo", detail::kv("path", measuredFolder->toStdString()));
      if (_disposed) co_return;
      systemInfo = std::move(info);
    } catch (...) {
      failure = std::current_exception();
    }
    // Nothing has been removed yet, so a failed measurement ends the run here.
    if (failure) {
      if (!_disposed && jobId == job) _fail(failure);
      co_return;
    }
  } else {
    co_await refreshInfo();
  }
  // The job may have been stopped or replaced during the measurement; the counters below belong to
  // the current job only.
  if (_disposed || jobId != job || workState != WorkState::cleaning) co_return;
  if (native && cancellationRequested()) {
    // The stop came before anything was sent: nothing moves.
    cancelRequestedJobId.reset();
    workState = WorkState::cancelled;
    status = QStringLiteral("Stopped safely");
    _log(QStringLiteral("Job stopped"), QStringLiteral("Completed actions are recorded; unprocessed items remain."));
    _update();
    co_return;
  }

  // Free space before the removal, taken from the measurement just made; a missing figure reads as
  // 0.
  baseline = integer(systemInfo.find("freeBytes"));
  volumeId = textForm(systemInfo.find("volumeId"));
  progress = 0.0;
  processed = 0;
  total = ids.size();
  status = QStringLiteral("Rechecking your selection");
  awaitingBytes = 0;
  error.reset();
  _update();

  std::exception_ptr failure;
  try {
    if (native) {
      nativeCleanupJobs.insert(job);
      verifiedOriginal.reset();  // a second removal needs a new verification
      co_await call("cleanup", detail::kv("jobId", job.toStdString(), "ids", detail::stringList(ids), "confirmed", true));
    } else {
      co_await _initializeEngine();
      // The plan is drawn up against the scan that produced the findings, then carries this job's
      // id into execution.
      Map plan = co_await engine.prepareCleanup(detail::toStd(ids), engineScanJobId->toStdString());
      plan.set("jobId", job.toStdString());
      engineJobs.insert(job);
      Map result = co_await engine.executeCleanup(std::move(plan));
      if (_disposed) co_return;
      const Value* items = result.find("items");
      if (!items || !items->is_list())
        throw std::runtime_error("Cleanup returned no recorded item outcomes. Review recovery before trying again.");
      const bool large = items->get_list()->size() >= kLargeJob;
      // The items pointer refers into result, so the receipts are delivered before the set() calls
      // below change that map.
      _deliverReceipts(job, *items->get_list());
      // Measured again before the completion event goes out, so that its handler runs after the
      // refresh.
      co_await refreshInfo();
      if (_disposed) co_return;
      result.set("jobId", job.toStdString());
      result.set("type", "complete");
      result.set("cleanup", true);
      // the event shares the answer's receipts, which are freed after it
      _nativeEvent(result);
      if (large) releaseLater(Value(std::move(result)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure that arrives after another job has taken over is dropped, so it cannot mark that job
  // as failed.
  if (failure && !_disposed && jobId == job) _fail(failure);
}

// Replays recorded outcomes as "itemComplete" events through _nativeEvent. With storeOnce the
// deferral flag is up during the loop and the activity is stored once at the end.
void OrvaneController::_deliverReceipts(const QString& job, const platform::channel::List& items, bool storeOnce) {
  const std::string id = job.toStdString();
  struct Deferral {
    bool& flag;
    // Lowers the flag even when an event throws; otherwise deferral would stay on after this call.
    ~Deferral() { flag = false; }
  } deferral{_activityStoreDeferred};
  _activityStoreDeferred = storeOnce;
  for (const Value& item : items) {
    Map receipt = jsonMap(&item);
    receipt.set("jobId", id);
    receipt.set("type", "itemComplete");
    _nativeEvent(Value(std::move(receipt)));
  }
  // Lowered before the store, because the guard would do it only afterwards, on leaving the
  // function.
  _activityStoreDeferred = false;
  if (storeOnce) _storeActivity();
}

void releaseLater(Value answer) {
  // The plan, the answer and their readings are gone by then, but the
  // allocator would keep their pages at the job's peak.
  QThreadPool::globalInstance()->start([answer = std::move(answer)]() mutable {
    // Emptied first, since the closure would otherwise hold the answer until after the allocator
    // was asked to give memory back.
    answer = Value();
    platform::system::return_free_memory();
  });
}

Task<> OrvaneController::cleanSafeItems() {
  // Checked before selecting, so a running job does not have the selection changed under it.
  if (busy()) co_return;
  selectRecommended();
  if (!selected.empty()) co_await cleanup();
}

// Leaves jobId and workState alone: a failure shows only as an error message.
Task<> OrvaneController::reveal(QString path) {
  try {
    co_await call("reveal", detail::kv("path", path.toStdString()));
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
    _update();
  }
}

}  // namespace orvane
