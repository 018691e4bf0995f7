// History of both back ends, the road of each restore and its access detour.

#include "controller_internal.hpp"
#include "orvane_core/history_rules.hpp"

namespace orvane {

// Publishes in two stages: the engine's sessions first, then the same list with the native
// compression sessions added. A failure in the second stage leaves the first list standing.
Task<> OrvaneController::loadHistory() {
  std::vector<Map> sessions;
  try {
    co_await _initializeEngine();
    sessions = co_await engine.history();
    std::vector<Map> scans = co_await engine.resumableScans();
    if (_disposed) co_return;
    // Copied, not moved, because sessions is extended and published again below.
    history = sessions;
    resumableScans = std::move(scans);
  } catch (...) {
    // the page keeps the sessions it had
    _update();
    co_return;
  }
  try {
    // A failed look for a paused scan must not keep the history from loading.
    co_await loadPausedPhotoScan();
  } catch (...) {
  }
  std::optional<Map> answer;
  try {
    answer = co_await call(QStringLiteral("history"), std::nullopt);
  } catch (...) {
    // only the engine's sessions are listed then
  }
  if (_disposed) co_return;
  if (answer) {
    std::vector<Map> kept = nativeCompressionSessions(*answer);
    for (Map& session : kept) {
      // Remembered so that _usesEngineRestore can take these sessions into account.
      nativeSessions.insert(textForm(session.find("id")));
      sessions.push_back(std::move(session));
    }
    history = std::move(sessions);
  }
  _update();
}

bool OrvaneController::_usesEngineRestore(const QString& sessionId) const {
  return usesEngineRestore(history, nativeSessions.set(), sessionId);
}

// A session that cannot be restored only sets a notice. With access not ready, the session id is
// handed to prepareScan and nothing is restored in this call.
Task<> OrvaneController::restore(QString sessionId) {
  if (busy()) co_return;
  if (auto reason = unrestorableReason(findSession(history, sessionId))) {
    notice = *reason;
    _update();
    co_return;
  }
  if (!recoveryAccessReady()) {
    co_await prepareScan(false, false, sessionId);
    co_return;
  }
  try {
    Map result;
    // The session's origin picks the back end; both answers are read alike below.
    if (_usesEngineRestore(sessionId)) {
      co_await _initializeEngine();
      result = co_await engine.restore(sessionId.toStdString());
    } else {
      result = co_await call("restore", detail::kv("sessionId", sessionId.toStdString()));
    }
    if (_disposed) co_return;
    notice = restoreNotice(result);
    // The size has to be read before result is moved into answer on the next line.
    const Value* items = result.find("items");
    const bool large = items && items->get_list() && items->get_list()->size() >= kLargeJob;
    Value answer(std::move(result));
    _log(QStringLiteral("Restore completed"), *notice);
    co_await refreshInfo();
    co_await loadHistory();
    // after the history's reading, so its pages go back too
    if (large) releaseLater(std::move(answer));
  } catch (...) {
    error = _message(std::current_exception());
  }
  _update();
}

}  // namespace orvane
