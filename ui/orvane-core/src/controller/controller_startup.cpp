// Construction, start-up, shutdown, notification, errors, the activity log,
// the storage refresh and the small setters.

#include <QDir>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "controller_internal.hpp"
#include "orvane_core/strings.hpp"
#include "platform/channel/value_json.hpp"

namespace orvane {

namespace {

// _log inserts at the front and cuts from the back, so the oldest entries are the ones lost past
// this limit.
constexpr std::size_t kActivityLimit = 150;
constexpr std::array<const char*, 8> kLanguageCodes{"en", "de", "es", "fr", "pt-BR", "ja", "ko", "zh-CN"};

// A clock set on the engine's own options wins; otherwise the engine gets the controller's clock,
// which may itself be null.
orvane_engine::OrvaneEngine::Options engineOptions(const OrvaneController::Options& options) {
  orvane_engine::OrvaneEngine::Options engine = options.engine;
  if (engine.clock == nullptr) engine.clock = options.clock;
  return engine;
}

// Turns a missing endpoint into an invalid_argument before anything dereferences it.
platform::channel::Endpoint requireEndpoint(const OrvaneController::Options& options) {
  if (!options.endpoint) throw std::invalid_argument("the controller needs the user interface's messenger endpoint");
  return *options.endpoint;
}

// The folder is created first because canonicalFilePath gives an empty string for a path that does
// not exist. The result of mkpath is not checked; a failed creation shows up as that empty path
// and throws.
std::string defaultApplicationSupport() {
  const QString folder = QString::fromStdString(platform::ui::StandardPaths::application_support());
  QDir().mkpath(folder);
  const QString resolved = QFileInfo(folder).canonicalFilePath();
  if (resolved.isEmpty()) throw std::runtime_error("The application support folder is unavailable.");
  return resolved.toStdString();
}

std::vector<std::string> storedList(const platform::ui::Preferences& prefs, std::string_view key) {
  return prefs.get_strings(key).value_or(std::vector<std::string>());
}

}  // namespace

// clock_ and endpoint_ are built from options_, not from the parameter, because the parameter is
// moved into options_.
OrvaneController::OrvaneController(Options options)
    : nativeChannel(requireEndpoint(options), "orvane/native"),
      mediaChannel(*options.endpoint, "orvane/media"),
      engine(*options.endpoint, engineOptions(options)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &platform::ui::system_clock()),
      endpoint_(*options_.endpoint) {
  // Each empty hook gets its default here, so later code such as newId and _loadPreferences calls
  // the hooks without testing them.
  if (!options_.preferences) options_.preferences = [] { return std::make_unique<platform::ui::Preferences>(); };
  if (!options_.home) options_.home = [] { return platform::ui::StandardPaths::home(); };
  if (!options_.applicationSupport) options_.applicationSupport = defaultApplicationSupport;
  if (!options_.uuid) options_.uuid = [] { return platform::ui::uuid_v4(); };
  if (!options_.temporary) options_.temporary = [] { return platform::ui::StandardPaths::temporary(); };
  nativeEvents_ = std::make_unique<platform::ui::EventStream>(endpoint_, "orvane/events");
  mediaEvents_ = std::make_unique<platform::ui::EventStream>(endpoint_, "orvane/mediaEvents");
}

// Sets the flag that resumed coroutines and timer callbacks test, then stops the timers. The wider
// teardown of subscriptions, host and client is in dispose.
OrvaneController::~OrvaneController() {
  _disposed = true;
  updateTimer.cancel();
  refreshTimer.cancel();
  elapsedTimer.cancel();
}

// The broadcast carries a bool only because it needs a value; listeners never see it.
// Notifications stop when the returned subscription is cancelled.
platform::ui::Subscription OrvaneController::addListener(std::function<void()> listener) {
  return listeners_.listen([listener = std::move(listener)](const bool&) { listener(); });
}

void OrvaneController::_notify() { listeners_.add(true); }

QString OrvaneController::newId() const { return QString::fromStdString(options_.uuid()); }

// ---- start-up ----------------------------------------------------------------------------

Task<> OrvaneController::initialize() {
  if (initialized) co_return;
  platform::ui::Preferences& prefs = _loadPreferences();

  _readStoredPreferences(prefs);

  // Both streams are subscribed before the first await below, so events sent while the engine
  // starts already have a handler.
  eventsSubscription = nativeEvents_->listen([this](const Value& event) { _nativeEvent(event); },
                                             [this](std::exception_ptr e) { _eventError(std::move(e)); });
  mediaEventsSubscription = mediaEvents_->listen([this](const Value& event) { _mediaEvent(event); },
                                                 [this](std::exception_ptr e) { _eventError(std::move(e)); });

  // A failed engine start does not end start-up: the message is kept in error and the steps below
  // still run. _initializeEngine can be called again later.
  try {
    co_await _initializeEngine();
  } catch (...) {
    error = _message(std::current_exception());
  }
  // The controller can be disposed while a coroutine is suspended, so the flag is tested again
  // after each await before more state is touched.
  if (_disposed) co_return;
  co_await refreshInfo();
  if (_disposed) co_return;

  try {
    const Value answer = co_await mediaChannel.invoke("capabilities");
    mediaCapabilities = jsonMap(&answer);
  } catch (...) {
    // A media channel that cannot answer counts as one without capabilities, and no error is shown
    // for it.
    mediaCapabilities = detail::kv("available", false);
  }
  if (_disposed) co_return;

  _readExcludedScanPaths(prefs);

  co_await loadHistory();
  if (_disposed) co_return;

  try {
    host = _newHost();
    if (host) {
      co_await host->openArchive(_companionDirectory());
      archives = host->listLocalArchives();
    }
  } catch (...) {
    error = _message(std::current_exception());
  }
  if (_disposed) co_return;

  // Set only once every step above has run, so a start-up cut short by disposal never counts as
  // initialized.
  initialized = true;

  // Detached, so the resumed clean does not hold up the first full update below.
  if (prefs.get_bool("advancedCleanPending").value_or(false)) platform::ui::detach(_resumeAdvancedClean(), {});

  refreshTimer.start(clock(), std::chrono::seconds(15), [this] { _refreshTick(); }, true);
  _update();
}

// Reads the stored settings before start-up first awaits. The language comes first, so that the
// native side is told of it before anything else is asked of it here.
void OrvaneController::_readStoredPreferences(platform::ui::Preferences& prefs) {
  language = detail::storedString(prefs, "language");
  OrvaneStrings::use(language);
  detail::sendAndForget(call("setUILanguage", detail::kv("uiLanguage", OrvaneStrings::current().toStdString())));

  tourDismissed = prefs.get_bool("desktopTourV1").value_or(false);
  preferencesLoaded = true;
  _readCustomerSessions(prefs);

  _restoreCleanupSummary(prefs.get_string("engineCleanupMetrics"));

  // Only a non-empty object with a UUID as its jobId is taken up; a missing, malformed or
  // unreadable value leaves no pending job.
  try {
    const Value stored = detail::decodeJson(prefs.get_string("pendingComputerJob"));
    const Map pending = jsonMap(&stored);
    // The job id names the download's file: a stored value that is not a
    // UUID is not resumed.
    const std::optional<QString> id = detail::stringValue(pending.find("jobId"));
    pendingComputerJob = pending.empty() || !id || !detail::isUuidText(*id) ? std::nullopt : std::optional<Map>(pending);
  } catch (...) {
    pendingComputerJob = std::nullopt;
  }

  for (const std::string& key : storedList(prefs, "excluded"))
    excluded.insert(QString::fromStdString(key));
  for (const std::string& key : storedList(prefs, "photoKeeps"))
    photoKeeps.insert(QString::fromStdString(key));
  reducedMotion = prefs.get_bool("reducedMotion").value_or(false);
  includeCloud = prefs.get_bool("includeCloud").value_or(false);

  // Entries are stored newest first and appended in that order, which matches the front insertion
  // in _log.
  for (const std::string& text : storedList(prefs, "activity")) {
    try {
      const Value value = detail::decodeJson(text);
      activity.push_back(ActivityEntry::fromJson(jsonMap(&value)));
    } catch (...) {
      // one unreadable entry costs only itself
    }
  }

}

void OrvaneController::_readExcludedScanPaths(platform::ui::Preferences& prefs) {
  try {
    for (const std::string& path : storedList(prefs, "excludedScanPaths"))
      excludedScanPaths.insert(QString::fromStdString(path));
  } catch (...) {
  }
}

// Fields are assigned as they are read, so their order here decides what survives a fault halfway
// through. An empty summary changes nothing, while a non-empty one sets cleanupRecorded first,
// which lets refreshInfo work out the freed space again.
void OrvaneController::_restoreCleanupSummary(const std::optional<std::string>& stored) {
  try {
    const Value decoded = detail::decodeJson(stored);
    const Map summary = jsonMap(&decoded);
    if (summary.empty()) return;
    cleanupRecorded = true;
    baseline = integer(summary.find("baseline"));
    volumeId = detail::optionalText(summary.find("volumeId"));
    cleanupSessionId = detail::optionalText(summary.find("sessionId"));
    freedBytes = integer(summary.find("freedBytes"));
    awaitingBytes = integer(summary.find("awaitingBytes"));
    const Value* known = summary.find("awaitingBytesKnown");
    // Only an explicit false makes the amount unknown. A summary without the key, or with a value
    // that is not a bool, reads as known.
    awaitingBytesKnown = !(known && known->get_bool() && !*known->get_bool());
    cleanedItemCount = integer(summary.find("cleanedItemCount"));
    if (const Value* stored_issues = summary.find("issues"); stored_issues && !stored_issues->is_null()) {
      const Map* entries = stored_issues->get_map();
      if (!entries) throw std::runtime_error("issues is not an object");
      // Reasons are looked up by id here, while the second parse below supplies only the order. An
      // id that is missing from either side is skipped.
      QHash<QString, QString> reasons;
      reasons.reserve(static_cast<qsizetype>(entries->size()));
      for (const auto& entry : *entries) reasons.insert(textForm(&entry.key), textForm(&entry.value));
      // The stored text keeps the order they were reported in; the decoded map sorts its keys.
      const auto ordered = nlohmann::ordered_json::parse(*stored, nullptr, true);
      for (const auto& item : ordered.at("issues").items()) {
        const QString id = QString::fromStdString(item.key());
        if (const auto found = reasons.constFind(id); found != reasons.cend()) issues.insert(id, *found);
      }
    }
    // Reached only when the whole summary was read; after a fault the work state and status stay
    // as they were.
    workState = WorkState::complete;
    status = issues.isEmpty() ? QStringLiteral("Previous cleanup recorded")
                              : QStringLiteral("Previous cleanup needs attention");
  } catch (...) {
    // a summary that cannot be read keeps what was read before the fault
  }
}

// The access check follows only if beginAdvancedClean left both flags set; otherwise the resumed
// clean ends here.
Task<> OrvaneController::_resumeAdvancedClean() {
  co_await beginAdvancedClean();
  if (_disposed) co_return;
  if (preparingScan && advancedPreparation) co_await checkScanAccess();
}

// Periodic refreshes run only while a companion is linked or the host is running, and never during
// a job, whose figures they could disturb.
void OrvaneController::_refreshTick() {
  if (_disposed || busy()) return;
  const bool linked = (client && client->linked()) || (host && host->running());
  if (!linked) return;
  platform::ui::detach(refreshInfo(), {});
}

Task<> OrvaneController::_initializeEngine() {
  // Concurrent callers share one start: the first creates the completer and launches the work,
  // later ones await the same completer. After a success it stays in place, so further calls
  // return without starting the engine again.
  if (!engineStart) {
    auto start = std::make_shared<platform::ui::Completer<>>();
    engineStart = start;
    platform::ui::detach(_runEngineStart(start), {});
  }
  // The local copy keeps this attempt's completer alive and identifies it below, even if another
  // caller replaces engineStart in the meantime.
  std::shared_ptr<platform::ui::Completer<>> start = engineStart;
  std::exception_ptr failure;
  try {
    co_await *start;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Several waiters can wake from the same failure. The comparison stops a late one from
    // discarding a new attempt that an earlier one has begun.
    if (engineStart == start) engineStart.reset();  // the next caller starts again
    std::rethrow_exception(failure);
  }
}

// Runs detached, so a failure must go into the completer; otherwise the callers waiting in
// _initializeEngine would never wake.
Task<> OrvaneController::_runEngineStart(std::shared_ptr<platform::ui::Completer<>> start) {
  try {
    const std::string folder = options_.applicationSupport();
    co_await engine.initialize(folder + "/Orvane/engine-v1.sqlite", options_.home());
    start->complete();
  } catch (...) {
    start->fail(std::current_exception());
  }
}

Task<> OrvaneController::refreshInfo() {
  try {
    std::optional<Map> arguments;
    if (scanRoot) {
      // The scan root is sent only if a listed location with exactly that path has the status
      // "ready"; otherwise systemInfo is asked without a path.
      const bool ready = std::any_of(accessLocations.begin(), accessLocations.end(), [&](const Map& location) {
        const Value* path = location.find("path");
        const Value* state = location.find("status");
        return path && path->get_string() && QString::fromStdString(*path->get_string()) == *scanRoot && state &&
               state->get_string() && *state->get_string() == "ready";
      });
      if (ready) arguments = detail::kv("path", scanRoot->toStdString());
    }
    Map info = co_await call("systemInfo", arguments);
    if (_disposed) co_return;
    systemInfo = std::move(info);
    // The baseline is comparable only with free space on the same volume, so a different volumeId
    // leaves the recorded figures alone. With a baseline of 100 and 130 free now, clampFreed
    // receives 30.
    if (cleanupRecorded && !busy() && volumeId && *volumeId == textForm(systemInfo.find("volumeId"))) {
      freedBytes = detail::clampFreed(freeBytes() - baseline);
      if (cleanupSessionId) {
        const QString session = *cleanupSessionId;
        try {
          Map answer;
          // Sessions known to the native side are refreshed over its channel; all others belong to
          // the engine, which must be started before recovery is asked.
          if (nativeSessions.contains(session)) {
            answer = co_await call("refreshCleanupSession", detail::kv("sessionId", session.toStdString()));
          } else {
            co_await _initializeEngine();
            answer = co_await engine.recovery(session.toStdString());
          }
          awaitingBytes = integer(answer.find("awaitingBytes"));
          const Value* known = answer.find("awaitingBytesKnown");
          awaitingBytesKnown = !(known && known->get_bool() && !*known->get_bool());
        } catch (...) {
          // The last amount is kept but marked as unknown, and the failure is not reported as an
          // error.
          awaitingBytesKnown = false;
        }
      }
    }
  } catch (...) {
    error = _message(std::current_exception());
  }
  _update();
}

// ---- plumbing -------------------------------------------------------------------------------

platform::ui::Preferences& OrvaneController::_loadPreferences() {
  // Created on first use. Code that tests _preferences directly therefore skips storing until
  // something has called this.
  if (!_preferences) _preferences = options_.preferences();
  return *_preferences;
}

Task<Map> OrvaneController::call(QString method, std::optional<Map> arguments) {
  // A named argument: g++ 12 destroys a conditional's temporary twice when
  // the awaited call throws.
  Value argument = arguments ? Value(std::move(*arguments)) : Value();
  const Value answer = co_await nativeChannel.invoke(method.toStdString(), std::move(argument));
  co_return jsonMap(&answer);
}

// An immediate update cancels the pending one, since it already covers it. Throttled calls share
// one timer: calls at 0, 20 and 60 ms give a single notification at 70 ms, and a call at 80 ms
// gives the next at 150 ms.
void OrvaneController::_update(bool throttle) {
  if (_disposed) return;
  if (!throttle) {
    updateTimer.cancel();
    _notify();
    return;
  }
  if (updateTimer.pending()) return;
  updateTimer.start(clock(), std::chrono::milliseconds(70), [this] {
    if (!_disposed) _notify();
  });
}

// PlatformException is caught ahead of std::exception so that its own message is used, or its code
// when it has no message.
QString OrvaneController::_message(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const platform::ui::PlatformException& e) {
    return QString::fromStdString(e.message ? *e.message : e.code);
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  } catch (...) {
    return QStringLiteral("Operation failed");
  }
}

void OrvaneController::_fail(std::exception_ptr failure) { _fail(_message(std::move(failure))); }

void OrvaneController::_fail(const QString& message) {
  // Must be tested before workState is overwritten below, or the interrupted scan could no longer
  // be recognised.
  if (workState == WorkState::scanning) scanInterrupted = true;
  error = message;
  workState = WorkState::failed;
  status = QStringLiteral("This step needs attention");
  _log(QStringLiteral("Operation needs attention"), message, false);
  _update();
}

// The entry is always added in memory. Storing it is skipped while preferences are not loaded or
// while _activityStoreDeferred is set; a later _storeActivity then writes the whole list,
// including the entries held back.
void OrvaneController::_log(const QString& title, const QString& detail, bool success) {
  activity.insert(activity.begin(), ActivityEntry(title, detail, success));
  if (activity.size() > kActivityLimit) activity.erase(activity.begin() + kActivityLimit, activity.end());
  if (!_preferences || _activityStoreDeferred) return;
  _storeActivity();
}

void OrvaneController::_storeActivity() {
  if (!_preferences) return;
  std::vector<std::string> stored;
  stored.reserve(activity.size());
  for (const ActivityEntry& entry : activity) stored.push_back(detail::jsonText(Value(entry.toJson())));
  _preferences->set_strings("activity", stored);
}

// ---- setters --------------------------------------------------------------------------------

Task<> OrvaneController::setLanguage(std::optional<QString> code) {
  // An unlisted code changes nothing: "pt" is ignored while "pt-BR" is accepted. No code at all is
  // valid and removes the stored choice.
  if (code && std::none_of(kLanguageCodes.begin(), kLanguageCodes.end(), [&](const char* c) { return *code == c; }))
    co_return;
  language = code;
  OrvaneStrings::use(code);
  detail::sendAndForget(call("setUILanguage", detail::kv("uiLanguage", OrvaneStrings::current().toStdString())));
  platform::ui::Preferences& prefs = _loadPreferences();
  if (code) prefs.set_string("language", code->toStdString());
  else prefs.remove("language");
  _update();
}

// An empty argument leaves its setting as it is. The value in memory changes even when preferences
// are not loaded, but then nothing is stored.
Task<> OrvaneController::setPreferences(std::optional<bool> cloud, std::optional<bool> motion) {
  if (cloud) {
    includeCloud = *cloud;
    if (_preferences) _preferences->set_bool("includeCloud", *cloud);
  }
  if (motion) {
    reducedMotion = *motion;
    if (_preferences) _preferences->set_bool("reducedMotion", *motion);
  }
  _update();
  co_return;
}

Task<> OrvaneController::dismissOnboarding() {
  tourDismissed = true;
  _loadPreferences().set_bool("desktopTourV1", true);
  _update();
  co_return;
}

void OrvaneController::clearMessage() {
  error.reset();
  notice.reset();
  _update();
}

void OrvaneController::navigate(Destination to) {
  // Moving to another page ends the scan preparation, except while an access check is still
  // running and relies on it.
  if (!checkingAccess) preparingScan = false;
  destination = to;
  _update();
}

Task<> OrvaneController::openSettings(QString section) {
  try {
    co_await call("openSettings", detail::kv("section", section.toStdString()));
  } catch (...) {
    error = _message(std::current_exception());
    _update();
  }
}

void OrvaneController::dispose() {
  // Requested before _disposed is set, because the methods here stop early once they see that
  // flag.
  if (busy() && jobId) platform::ui::detach(cancel(), {});
  _disposed = true;
  updateTimer.cancel();
  eventsSubscription.cancel();
  refreshTimer.cancel();
  elapsedTimer.cancel();
  mediaEventsSubscription.cancel();
  companionSubscription.cancel();
  if (host) platform::ui::detach(host->stop(), {});
  if (client) client->dispose();
  // A fresh broadcast drops the registered listeners, so none of them is called after disposal.
  listeners_ = platform::ui::Broadcast<bool>();
}

// ---- getters --------------------------------------------------------------------------------

bool OrvaneController::busy() const {
  // Idle, complete, failed and cancelled all count as free, so a new operation may start from
  // them.
  return checkingAccess || workState == WorkState::scanning || workState == WorkState::cleaning ||
         workState == WorkState::compressing || workState == WorkState::transferring;
}

std::int64_t OrvaneController::freeBytes() const { return integer(systemInfo.find("freeBytes")); }
std::int64_t OrvaneController::totalBytes() const { return integer(systemInfo.find("totalBytes")); }
std::int64_t OrvaneController::usedBytes() const {
  const std::int64_t total = totalBytes();
  // The upper bound is raised to at least 0 because std::clamp needs ordered bounds. A total of
  // 1000 with 300 free gives 700; a total of 0 with 500 free gives 0, not -500.
  return std::clamp<std::int64_t>(total - freeBytes(), 0, std::max<std::int64_t>(total, 0));
}

}  // namespace orvane
