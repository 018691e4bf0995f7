#pragma once
// The one controller of the user interface: it holds every piece of state
// the pages show and runs every operation they call (start-up, events, scan
// preparation, scans and resume, selection, cleanup, history, photos,
// video and the companion). Pages read its fields and listen for its
// change notifications; progress and finding events are coalesced into one
// notification per 70 ms. Single UI thread.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_core/cleanup_issues.hpp"
#include "orvane_core/companion.hpp"
#include "orvane_core/models.hpp"
#include "orvane_engine/orvane_engine.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/ui/async.hpp"
#include "platform/ui/channels.hpp"
#include "platform/ui/services.hpp"

namespace orvane {

template <class T = void>
using Task = platform::ui::Task<T>;

// A failure of the controller's own making; its text is the banner's.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The findings of the current scan, in arrival order: each map is owned
// here and seen through a Finding view that stays valid until the finding
// is removed or the list cleared; replacing a finding keeps its place and
// its view. An id -> index map finds a finding by id. Each place carries a
// stamp, new whenever its finding is added or replaced, so readers that keep
// what they read of a finding know when to read it again.
class FindingList {
 public:
  FindingList() = default;
  FindingList(const FindingList&) = delete;
  FindingList& operator=(const FindingList&) = delete;

  std::span<const Finding> view() const { return views_; }
  // Parallel to view(); never reused, not even after clear().
  std::span<const std::uint64_t> stamps() const { return stamps_; }
  // Parallel to view(): each finding's id as read when it arrived, the same
  // text the index holds, for readers to share rather than read again.
  std::span<const QString> ids() const { return ids_; }
  operator std::span<const Finding>() const { return views_; }
  qsizetype size() const { return static_cast<qsizetype>(views_.size()); }
  bool empty() const { return views_.empty(); }
  const Finding& operator[](std::size_t i) const { return views_[i]; }
  auto begin() const { return views_.cbegin(); }
  auto end() const { return views_.cend(); }

  // The index of the first finding with `id`.
  std::optional<std::size_t> indexOf(const QString& id) const;
  // Replaces the first finding with the same id in place, or appends.
  void upsert(Map finding);
  // Removes every finding for which `drop` holds; how many went.
  std::size_t removeIf(const std::function<bool(const Finding&)>& drop);
  void clear();
  // Gives back the room kept for findings still to come, once they have
  // stopped arriving: grown by doubling, the list would keep up to as much
  // again.
  void shrink();
  // Removed findings stay readable until the window has synced, so views a
  // page took before the removal (rows it shows, or a page out of sight) do
  // not dangle in between; how many removals there were, to tell a page.
  void releaseRemoved() { removed_.clear(); }
  std::uint64_t removals() const { return removals_; }

 private:
  void reindex(std::size_t room);
  // Where `id` is in slots_, or the empty slot it would take.
  std::size_t slotOf(const QString& id) const;
  std::vector<std::unique_ptr<Map>> maps_;
  std::vector<std::unique_ptr<Map>> removed_;
  std::uint64_t removals_ = 0;
  std::vector<Finding> views_;
  std::vector<std::uint64_t> stamps_;
  std::vector<QString> ids_;
  std::uint64_t lastStamp_ = 0;
  // The id -> index map, over ids_ rather than copies of them: open
  // addressing, each slot a place + 1 (0 when empty), at most half full.
  std::vector<std::uint32_t> slots_;
};

// A cancellable one-shot or periodic timer on a clock.
class ClockTimer {
 public:
  ClockTimer() = default;
  ClockTimer(const ClockTimer&) = delete;
  ClockTimer& operator=(const ClockTimer&) = delete;
  ~ClockTimer() { cancel(); }
  void start(platform::ui::Clock& clock, std::chrono::milliseconds interval, std::function<void()> tick,
             bool periodic = false);
  void cancel();
  // Started, and (one-shot) not fired yet.
  bool pending() const { return token_ && *token_; }

 private:
  static void arm(platform::ui::Clock* clock, std::chrono::milliseconds interval,
                  std::shared_ptr<bool> token, std::shared_ptr<std::function<void()>> tick, bool periodic);
  std::shared_ptr<bool> token_;
};

// How a customer session ended.
enum class CustomerSessionOutcome { completed, failed, cancelled };
// The outcome's name as the activity log writes it ("completed").
QString customerSessionOutcomeName(CustomerSessionOutcome outcome);

class OrvaneController {
 public:
  // Services the controller reaches; every one has a default.
  struct Options {
    // The messenger endpoint of the user interface (required).
    std::optional<platform::channel::Endpoint> endpoint;
    platform::ui::Clock* clock = nullptr;  // the system clock
    orvane_engine::OrvaneEngine::Options engine;
    std::function<std::unique_ptr<platform::ui::Preferences>()> preferences;  // the application's own
    std::function<std::optional<std::string>()> home;                        // HOME
    std::function<std::string()> applicationSupport;                         // the standard folder
    std::function<std::string()> temporary;                                  // the per-user temporary folder
    std::function<std::string()> uuid;                                       // random version-4 UUID text
    // Makes the companion host with its compression callback.
    std::function<std::unique_ptr<CompanionHost>(CompanionHost::Compressor)> newHost;
  };

  explicit OrvaneController(Options options);
  ~OrvaneController();
  OrvaneController(const OrvaneController&) = delete;
  OrvaneController& operator=(const OrvaneController&) = delete;

  // ---- change notification --------------------------------------------------
  // Each listener is told of every notification until its subscription ends.
  platform::ui::Subscription addListener(std::function<void()> listener);

  // ---- services and plumbing --------------------------------------------------
  platform::ui::MethodChannelClient nativeChannel;  // orvane/native
  platform::ui::MethodChannelClient mediaChannel;   // orvane/media
  orvane_engine::OrvaneEngine engine;
  std::shared_ptr<platform::ui::Completer<>> engineStart;
  std::unique_ptr<platform::ui::Preferences> _preferences;
  bool _disposed = false;
  platform::ui::Subscription eventsSubscription;
  platform::ui::Subscription mediaEventsSubscription;
  platform::ui::Subscription companionSubscription;
  ClockTimer updateTimer;
  ClockTimer refreshTimer;
  ClockTimer elapsedTimer;

  // ---- page, work and progress --------------------------------------------------
  Destination destination = Destination::overview;
  WorkState workState = WorkState::idle;
  QString status = QStringLiteral("Ready when you are");
  std::optional<QString> error;
  std::optional<QString> notice;
  std::optional<QString> jobId;
  std::optional<QString> cancelRequestedJobId;
  double progress = 0.0;
  std::int64_t processed = 0;
  std::int64_t total = 0;
  QString phase;
  std::int64_t phaseIndex = 0;
  std::int64_t phaseCount = 0;

  // ---- scan results and bookkeeping ---------------------------------------------
  FindingList findings;
  StringSet selected;
  StringSet excluded;
  StringSet removed;
  CleanupIssues issues;  // finding id -> why the last cleanup skipped it, in the order reported
  std::optional<std::chrono::steady_clock::time_point> scanStartedAt;
  std::int64_t elapsedSeconds = 0;
  std::int64_t scanProcessed = 0;
  std::int64_t scanGeneration = 0;
  bool scanInterrupted = false;
  std::optional<std::int64_t> completedLocations;
  std::int64_t failedLocations = 0;
  std::int64_t unavailableLocations = 0;
  std::optional<QString> engineScanJobId;
  StringSet engineJobs;

  // ---- cleanup summary ----------------------------------------------------------
  std::int64_t baseline = 0;
  std::optional<QString> volumeId;
  std::optional<QString> cleanupSessionId;
  bool cleanupRecorded = false;
  std::int64_t freedBytes = 0;
  std::int64_t awaitingBytes = 0;
  bool awaitingBytesKnown = true;
  std::int64_t cleanedItemCount = 0;
  StringSet nativeCleanupJobs;

  // ---- storage, history and activity ----------------------------------------------
  Map systemInfo;
  Map mediaCapabilities;
  std::vector<Map> history;
  std::vector<Map> resumableScans;
  StringSet nativeSessions;
  std::vector<ActivityEntry> activity;  // newest first, at most 150

  // ---- scan preparation ---------------------------------------------------------
  bool preparingScan = false;
  bool checkingAccess = false;
  bool preparingPhotos = false;
  bool advancedPreparation = false;
  std::optional<QString> checkingLocationId;
  std::optional<QString> accessCheckId;
  std::optional<QString> restoreSessionId;
  std::vector<Map> accessLocations;  // id, title, path, kind, advanced, status, reason
  StringSet includedLocations;       // paths
  StringSet excludedScanPaths;
  std::optional<QString> accessToken;
  std::optional<QString> scanRoot;
  std::optional<QString> previousRoot;
  std::optional<QString> rememberedRoot;
  bool rootRemembered = false;
  bool startingPreparedScan = false;

  // ---- photos -------------------------------------------------------------------
  MacPhotoSource macPhotoSource = MacPhotoSource::folders;
  std::optional<QString> photoScanJobId;
  std::optional<QStringList> photoScanRoots;
  std::optional<QString> pausedPhotoJobId;
  std::optional<QStringList> pausedPhotoRoots;
  std::optional<Map> photoResumeDescriptor;
  StringSet photoKeeps;
  std::map<QString, StringSet> photoSuggestionCache;
  std::int64_t findingsRevision = 0;

  // ---- video --------------------------------------------------------------------
  std::optional<QString> videoPath;
  std::optional<QString> videoAssetId;
  std::optional<QString> videoFindingId;
  std::optional<Map> videoExport;
  std::optional<Map> verifiedOriginal;
  std::optional<Map> compressionResult;
  QString preset = QStringLiteral("balanced");
  std::map<QString, platform::ui::Completer<Map>> pendingCompressions;

  // ---- companion ----------------------------------------------------------------
  std::unique_ptr<CompanionHost> host;
  std::unique_ptr<CompanionClient> client;
  std::optional<QString> pairingPayload;
  std::vector<Map> archives;
  StringSet archivedAssetIds;
  std::optional<Map> pendingComputerJob;
  QString companionStatus = QStringLiteral("Your devices, working together");
  std::optional<QString> customerSessionId;
  std::optional<QString> archiveRootPath;
  // Sessions begun and not finished yet, oldest first (the active one
  // among them); kept under the preference "unfinishedCustomerSessions".
  QStringList unfinishedCustomerSessions;

  // ---- settings and start-up flags ------------------------------------------------
  std::optional<QString> language;
  bool preferencesLoaded = false;
  bool tourDismissed = false;
  bool initialized = false;
  bool includeCloud = false;
  bool reducedMotion = false;
  double targetGigabytes = 10.0;

  // ---- start-up, shutdown, notification, errors (controller_startup.cpp) --------
  Task<> initialize();
  void dispose();
  Task<Map> call(QString method, std::optional<Map> arguments = std::nullopt);
  void _update(bool throttle = false);
  static QString _message(std::exception_ptr error);
  void _fail(std::exception_ptr error);
  void _fail(const QString& message);
  void _log(const QString& title, const QString& detail, bool success = true);
  Task<> refreshInfo();
  Task<> _initializeEngine();
  Task<> setLanguage(std::optional<QString> code);
  Task<> setPreferences(std::optional<bool> cloud = std::nullopt, std::optional<bool> motion = std::nullopt);
  Task<> dismissOnboarding();
  void clearMessage();
  void navigate(Destination destination);
  Task<> openSettings(QString section);
  bool busy() const;
  std::int64_t freeBytes() const;
  std::int64_t totalBytes() const;
  std::int64_t usedBytes() const;
  bool usesPhotosLibrary() const { return macPhotoSource == MacPhotoSource::library; }
  // The preference store, fetched when not loaded yet.
  platform::ui::Preferences& _loadPreferences();

  // ---- native and media events (controller_events.cpp) ----------------------------
  void _nativeEvent(const Value& event);
  // An event map the handler may take apart (the facade's).
  void _nativeEvent(Map event);
  void _handleEvent(Map event);
  void _mediaEvent(const Value& event);
  void _eventError(std::exception_ptr error);
  bool cancellationRequested() const;
  std::int64_t unreadableCount() const;
  std::int64_t scanCoverageIssueCount() const;
  QString scanCompletionLabel() const;
  // The same with the coverage count (scanCoverageIssueCount) already known.
  QString scanCompletionLabel(std::int64_t coverageIssues) const;
  QString scanProgressTitle() const;
  std::optional<QString> scanProgressDetail() const;
  // The stored form of the cleanup summary (preference engineCleanupMetrics).
  std::string _cleanupSummaryJson() const;
  void _onProgress(const Map& event);
  void _onFinding(Map& event);
  void _onFindingsRemoved(const Map& event);
  void _onItemComplete(const Map& event);
  void _onComplete(const Map& event);
  void _onCancelled(const Map& event);

  // ---- scan preparation and access checks (controller_preparation.cpp) -------------
  Task<> beginScanSetup(bool photos = false);
  Task<> beginAdvancedClean();
  Task<> prepareScan(bool advanced = false, bool photos = false,
                     std::optional<QString> restoreSession = std::nullopt);
  Task<> chooseScanFolder();
  Task<> setScanScope(std::optional<QString> root);
  Task<> chooseDifferentFolder();
  void useDefaultScope();
  void includeScanLocation(const Map& location, bool include);
  Task<bool> checkScanAccess(bool recheck = false);
  Task<> stopAccessCheck();
  Task<> startPreparedScan();
  Task<> _startPreparedScan();
  Task<> reloadScanPreparation();
  void leaveScanPreparation();
  void _rememberRoot();
  std::vector<Map> readyScanLocations() const;
  std::int64_t unresolvedScanLocations() const;
  std::int64_t readyAdvancedLocations() const;
  bool advancedAccessBlocked() const;
  bool recoveryAccessReady() const;

  // ---- scans, resume and cancel (controller_scans.cpp) ---------------------------
  Task<> scan(bool photos = false, bool prepared = false, bool videos = false);
  Task<> scanFolder();
  Task<> resumeFilesystemScan(QString jobId);
  bool canResumeFilesystemScan() const;
  Task<> loadPausedPhotoScan();
  void _clearPhotoResumeDescriptor();
  Task<> resumePhotoScan();
  bool canResumePhotoScan() const;
  std::optional<QString> pausedPhotoSource() const;
  Task<> setMacPhotoSource(MacPhotoSource source);
  Task<> cancel();
  // The event handler handed to the facade for every scan and resume.
  orvane_engine::EventCallback _engineEvents();

  // ---- selection and exclusions (controller_selection.cpp) -------------------------
  void toggle(const Finding& finding);
  void selectMany(std::span<const Finding> list);
  void deselectMany(std::span<const Finding> list);
  void selectTarget();
  void selectRecommended();
  void clearSelection();
  void exclude(const Finding& finding);
  static QString exclusionKey(const Finding& finding);
  bool isExcluded(const Finding& finding) const;
  bool isRemoved(const QString& findingId) const;
  void resetExclusions();
  std::vector<Finding> visibleFindings() const;
  std::int64_t foundBytes() const;
  std::int64_t quickCleanBytes() const;
  std::int64_t selectedBytes() const;

  // ---- used by the above, served by the history, photo and companion operations ----
  Task<> loadHistory();
  Task<> refreshPhotoSuggestions(bool varied = true);
  Task<> restore(QString sessionId);
  bool _usesEngineRestore(const QString& sessionId) const;
  std::unique_ptr<CompanionHost> _newHost();
  QString _companionDirectory() const;

  // ---- cleanup, history, photos, video and companion operations --------------------
  // (their members go here)

  // Cleanup (controller_cleanup.cpp): the engine road for findings of the last
  // engine scan, the native road for one verified compression original.
  Task<> cleanup(std::optional<QStringList> onlyIds = std::nullopt);
  // Hands each receipt to the event handling as an itemComplete event; the
  // activity log is written once for all of them unless told otherwise.
  void _deliverReceipts(const QString& job, const platform::channel::List& items, bool storeOnce = true);
  // Writes the activity log to the preferences now.
  void _storeActivity();
  // While set, _log leaves the write to whoever set it.
  bool _activityStoreDeferred = false;
  Task<> cleanSafeItems();
  Task<> reveal(QString path);

  // Photo suggestions, keeps and removal (controller_photos.cpp).
  QSet<QString> photoSuggestions(const Finding& finding, bool varied) const;
  Task<QSet<QString>> suggestPhotoRemovals(Map finding, bool varied);
  bool isProtectedPhoto(const QString& assetId) const;
  QString _photoSuggestionKey(const Finding& finding, bool varied) const;
  void togglePhotoKeep(const QString& assetId);
  Task<std::optional<QString>> photoPreview(QString assetId);
  Task<> deletePhotos(QStringList assetIds);

  // Video compression (controller_video.cpp).
  struct CompressRequest {
    std::optional<QString> input;
    std::optional<QString> outputDirectory;
    std::optional<QString> requestedJobId;
    std::optional<QString> requestedPreset;
  };
  Task<> chooseVideo(std::optional<QString> path = std::nullopt);
  Task<> prepareVideo(QString assetId);
  Task<Map> compress(CompressRequest request = {});
  Task<> compressLocally();
  Task<bool> validateVideoOriginal();
  std::vector<Finding> largeVideos() const;
  std::int64_t inputVideoBytes() const;
  Task<> clearTemporaryFiles();
  Task<> preview(QString path);
  // progress, phaseCount, phaseIndex, total and processed back to 0.
  void _resetProgress();

  // Companion hosting and archives (controller_hosting.cpp).
  Task<> startHost();
  Task<> stopHost();
  void _companionEvent(const CompanionEvent& event);
  Task<> refreshArchives();
  Task<> exportArchiveBundle(std::vector<Map> items);
  Task<> revealArchive(QString id);
  Task<> revokeDevice(QString id);
  Task<Map> _compressForHost(Map request);

  // Customer sessions (controller_sessions.cpp): one private archive folder
  // per customer under a chosen destination, the host restarted there, and
  // every device trusted in it revoked at the end. None of them throws.
  Task<> startCustomerSession(QString folder);
  Task<> finishCustomerSession(CustomerSessionOutcome outcome);
  Task<> resumeCustomerSession(QString id);
  // Reads the session preferences at start; an id that is not an opaque id
  // is dropped from them, with an error.
  void _readCustomerSessions(platform::ui::Preferences& prefs);
  // Writes customerSessionId and the unfinished sessions; throws when the
  // store does not keep them.
  void _storeCustomerSession();
  // Steps shared by start and resume: the session active, the host dropped
  // and started again in the session's folder under `folder`.
  Task<> _enterCustomerSession(QString id, QString folder);

  // Compression on the paired computer, phone side (controller_computer.cpp);
  // every step ends at once without a client.
  Task<> compressOnComputer(std::optional<QString> requestedJobId = std::nullopt);
  Task<> resumeComputerJob();
  Task<> _receiveComputerResult(QString remoteJobId, QString localJobId);
  void _savePendingComputerJob();
  // The private folder the computer's results are received into; throws
  // when it cannot be made or is not this user's alone.
  std::string _computerResultFolder() const;

 public:
  // ---- helpers shared by the operations ---------------------------------------------
  platform::ui::Clock& clock() const { return *clock_; }
  const Options& options() const { return options_; }
  // A new random version-4 UUID text.
  QString newId() const;
  void _restoreCleanupSummary(const std::optional<std::string>& stored);
  void _readStoredPreferences(platform::ui::Preferences& prefs);
  void _readExcludedScanPaths(platform::ui::Preferences& prefs);
  Task<> _resumeAdvancedClean();
  void _refreshTick();
  Task<> _runEngineStart(std::shared_ptr<platform::ui::Completer<>> start);
  Task<> _runScan(bool photos, bool videos, bool library, std::optional<QStringList> roots,
                  std::optional<QString> resumeId);
  Task<> _runResumeFilesystemScan(QString jobId);
  void _startElapsedTicker();
  std::int64_t _countUnavailableLocations() const;

 private:
  void _notify();
  Options options_;

  platform::ui::Clock* clock_;
  platform::channel::Endpoint endpoint_;
  std::unique_ptr<platform::ui::EventStream> nativeEvents_;
  std::unique_ptr<platform::ui::EventStream> mediaEvents_;
  platform::ui::Broadcast<bool> listeners_;
};

}  // namespace orvane
