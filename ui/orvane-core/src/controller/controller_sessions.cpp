// Customer sessions: a device shop runs the companion for one customer in a
// private folder of its own, "<destination>/tarnwell-customer-<id>", and
// ends it by revoking every device trusted there and closing pairing.

#include <nlohmann/json.hpp>

#include "controller_internal.hpp"
#include "companion_protocol/shared.hpp"
#include "orvane_core/strings.hpp"

namespace orvane {

namespace {

constexpr std::string_view kSessionKey = "customerSessionId";
constexpr std::string_view kArchiveRootKey = "archiveRootPath";
constexpr std::string_view kUnfinishedKey = "unfinishedCustomerSessions";

// Begins with the slash, so it is appended directly to the chosen folder: "/data" and an id of abc
// give "/data/tarnwell-customer-abc".
const QString kFolderPrefix = QStringLiteral("/tarnwell-customer-");

// The id as an opaque id; it becomes part of a folder name, so anything
// else is refused (CompanionException invalid_id).
QString checkedSessionId(const QString& id) {
  // Turns the protocol library's exception into the controller's own type, keeping its code and
  // message. validSessionId catches only that type.
  try {
    return QString::fromStdString(companion::_checkedId(nlohmann::json(id.toStdString())));
  } catch (const companion::CompanionException& e) {
    throw CompanionException(QString::fromStdString(e.error), QString::fromStdString(e.message));
  }
}

bool validSessionId(const QString& id) {
  try {
    checkedSessionId(id);
    return true;
  } catch (const CompanionException&) {
    return false;
  }
}

// Writes the pending changes, or fails: a session whose state was not kept
// would come back wrong after a restart.
void saved(platform::ui::Preferences& prefs) {
  if (!prefs.sync()) throw StateError("The customer session could not be saved in the preferences.");
}

}  // namespace

QString customerSessionOutcomeName(CustomerSessionOutcome outcome) {
  switch (outcome) {
    case CustomerSessionOutcome::completed:
      return QStringLiteral("completed");
    case CustomerSessionOutcome::failed:
      return QStringLiteral("failed");
    case CustomerSessionOutcome::cancelled:
      return QStringLiteral("cancelled");
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return QStringLiteral("completed");
}

// Rebuilds the session state from the preferences and repairs it on the way: invalid ids are
// dropped, repeated ones are kept once, and the active session is put on the unfinished list if it
// is not there.
void OrvaneController::_readCustomerSessions(platform::ui::Preferences& prefs) {
  bool dropped = false;
  customerSessionId.reset();
  if (std::optional<QString> stored = detail::storedString(prefs, kSessionKey)) {
    if (validSessionId(*stored)) {
      customerSessionId = *stored;
    } else {
      dropped = true;
      prefs.remove(kSessionKey);
    }
  }
  archiveRootPath = detail::storedString(prefs, kArchiveRootKey);

  unfinishedCustomerSessions.clear();
  bool listChanged = false;
  if (const std::optional<std::string> text = prefs.get_string(kUnfinishedKey)) {
    // With exceptions turned off, broken JSON yields a discarded value. That is not an array, so
    // it takes the same path as JSON of the wrong shape.
    const nlohmann::json list = nlohmann::json::parse(*text, nullptr, false);
    if (!list.is_array()) {
      dropped = listChanged = true;
    } else {
      for (const nlohmann::json& entry : list) {
        // An entry that is not a string goes through the same check as an empty id.
        const QString id = entry.is_string() ? QString::fromStdString(entry.get<std::string>()) : QString();
        if (!validSessionId(id)) {
          dropped = listChanged = true;
        } else if (!unfinishedCustomerSessions.contains(id)) {
          unfinishedCustomerSessions.push_back(id);
        }
      }
    }
  }
  // Keeps the rule that an active session is also an unfinished one, which _enterCustomerSession
  // sets up and finishCustomerSession ends.
  if (customerSessionId && !unfinishedCustomerSessions.contains(*customerSessionId)) {
    unfinishedCustomerSessions.push_back(*customerSessionId);
    listChanged = true;
  }
  if (listChanged) prefs.set_strings(kUnfinishedKey, detail::toStd(unfinishedCustomerSessions));
  // The sync and the message are for dropped ids only. Adding the active session to the list
  // changes the preferences without telling the user.
  if (dropped) {
    prefs.sync();
    error = QStringLiteral("A stored customer session id was not valid and was dropped.");
  }
}

// Writes the active id and the unfinished list together, so that they agree after a restart.
// Throws if they cannot be synced; without preferences it does nothing and the session lives in
// memory only.
void OrvaneController::_storeCustomerSession() {
  if (!_preferences) return;
  if (customerSessionId)
    _preferences->set_string(kSessionKey, customerSessionId->toStdString());
  else
    _preferences->remove(kSessionKey);
  _preferences->set_strings(kUnfinishedKey, detail::toStd(unfinishedCustomerSessions));
  saved(*_preferences);
}

// Shared by start and resume, which check the id first because it becomes part of the folder name.
// The order matters: the session is stored, the old host stopped and released, the new folder
// stored, and only then a host started.
Task<> OrvaneController::_enterCustomerSession(QString id, QString folder) {
  // Active from here on: a host that fails to restart leaves the session
  // open, to be retried or finished.
  customerSessionId = id;
  // A resumed session is usually on the list already and must not appear twice.
  if (!unfinishedCustomerSessions.contains(id)) unfinishedCustomerSessions.push_back(id);
  _storeCustomerSession();

  co_await stopHost();
  if (_disposed) co_return;
  // The next start makes a host of its own for the new folder.
  host.reset();

  // Built from the chosen parent folder and the id, so resuming with the same parent leads back to
  // the same customer folder.
  archiveRootPath = folder + kFolderPrefix + id;
  if (_preferences) {
    _preferences->set_string(kArchiveRootKey, archiveRootPath->toStdString());
    saved(*_preferences);
  }
  co_await startHost();
}

Task<> OrvaneController::startCustomerSession(QString folder) {
  // Only one customer session can be active; it has to be finished before another is started or
  // resumed.
  if (busy() || customerSessionId) co_return;
  error.reset();
  try {
    const QString id = checkedSessionId(newId());
    co_await _enterCustomerSession(id, folder);
    if (_disposed) co_return;
    // startHost can return without an exception and still leave no running host, so the result is
    // checked here. The session stays open in that case.
    if (!host || !host->running()) {
      // error was cleared at the start of this method, so any text found now was set while the
      // session was being entered. It is worked into the message instead of being lost.
      const QString cause = error.value_or(QString());
      if (cause.isEmpty())
        throw StateError("The customer session is open, but pairing did not start. Retry pairing on the companion "
                         "page or finish the session.");
      throw StateError(("The customer session is open, but pairing did not start: " + cause +
                        " Retry pairing on the companion page or finish the session.")
                           .toStdString());
    }
    destination = Destination::companion;
    _log(QStringLiteral("Customer session started"), QStringLiteral("Consent recorded; private destination selected."));
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
  }
  _update();
}

// Closes in a fixed order: revoke each trusted device, stop the host, then forget the session. A
// failure in the first two steps leaves customerSessionId set, so finishing can be tried again.
Task<> OrvaneController::finishCustomerSession(CustomerSessionOutcome outcome) {
  if (busy() || !customerSessionId) co_return;
  error.reset();
  try {
    // Without the devices of this folder nothing could be revoked, and the
    // session must not be reported closed.
    if (!host)
      throw StateError("No companion host is open for this customer session, so device trust was not revoked. The "
                       "session stays open.");
    // A list that was not loaded must not pass for one without devices; the loop below would
    // revoke nothing and the session would still be reported closed.
    if (!host->trustLoaded())
      throw StateError("The trusted devices of this customer session could not be read, so device trust was not "
                       "revoked. The session stays open.");
    // One after the other: each waits on the host's trust chain.
    for (const QString& device : host->trustedDevices()) {
      co_await host->revoke(device);
      if (_disposed) co_return;
    }
    co_await stopHost();
    if (_disposed) co_return;
    // The host object may outlive the stop, so what counts is whether it still runs.
    if (host && host->running())
      throw StateError("Pairing could not be closed, so the customer session stays open. Try finishing again.");

    // Copied before the reset, because the id is still needed to take the session off the
    // unfinished list.
    const QString id = *customerSessionId;
    customerSessionId.reset();
    unfinishedCustomerSessions.removeAll(id);
    _storeCustomerSession();

    const QString name = customerSessionOutcomeName(outcome);
    _log(QStringLiteral("Customer session ") + name, QStringLiteral("Customer pairing closed; device trust revoked."));
    // The outcome changes only the log entry and the notice; revoking and closing are the same for
    // all of them.
    switch (outcome) {
      case CustomerSessionOutcome::completed:
        notice = QStringLiteral("Session completed. Hand over the verified archive and final deletion instructions.");
        break;
      case CustomerSessionOutcome::failed:
        notice = QStringLiteral("Session marked as failed. Customer pairing is closed and device trust revoked.");
        break;
      case CustomerSessionOutcome::cancelled:
        notice = QStringLiteral("Session cancelled. Customer pairing is closed and device trust revoked.");
        break;
    }
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
  }
  _update();
}

// The user picks the parent folder again and the session is entered under its old id. It need not
// be on the unfinished list, since _enterCustomerSession adds it.
Task<> OrvaneController::resumeCustomerSession(QString id) {
  if (busy() || customerSessionId) co_return;
  error.reset();
  Map chosen;
  try {
    // Checked before the folder picker opens, so an invalid id fails without asking the user
    // anything.
    id = checkedSessionId(id);
    chosen = co_await call("chooseFolder", detail::kv("uiLanguage", OrvaneStrings::current().toStdString()));
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
    _update();
    co_return;
  }
  if (_disposed) co_return;
  const std::optional<QString> folder = detail::stringValue(chosen.find("path"));
  // No folder chosen: return without an error and without having touched the session state.
  if (!folder || folder->isEmpty()) co_return;
  try {
    co_await _enterCustomerSession(id, *folder);
    if (_disposed) co_return;
    destination = Destination::companion;
    notice = QStringLiteral("Approved customer session resumed.");
  } catch (...) {
    if (_disposed) co_return;
    error = _message(std::current_exception());
  }
  _update();
}

}  // namespace orvane
