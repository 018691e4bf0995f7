#pragma once
// The user interface's one door to the engine and the engine adapter: it
// starts the binding, runs and resumes scans, observes a job by polling its
// stored events and hands the controller event maps of the same shape as
// the native event channel's, remembers which jobs belong together so that
// one cancel reaches all of them, and offers the small reads. Single UI
// thread; every operation is a task.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane_engine/engine_library.hpp"
#include "platform/channel/messenger.hpp"
#include "platform/channel/value.hpp"
#include "platform/ui/async.hpp"
#include "platform/ui/channels.hpp"

namespace orvane_engine {

using platform::channel::Map;
using platform::channel::Value;

// Receives the event maps of one scan or resume, one call per event.
using EventCallback = std::function<void(Map event)>;

// Where the facade finds the engine: the binding, started on first need.
class EngineAccess {
public:
    virtual ~EngineAccess() = default;
    virtual bool started() const = 0;
    // Binds the engine of the running process.
    virtual Task<> start() = 0;
    // Throws the binding's not-started error while unbound.
    virtual EngineLibraryApi& api() = 0;
};
// The process's one binding (EngineLibrary::instance() on the running process).
EngineAccess& process_engine();

// The end of an adapter call that an observation watches without waiting.
struct NativeOperation {
    bool done = false;
    std::exception_ptr failure;
};

// What one observation has sent of a job's findings: a digest of each map
// under its id, and when it was first sent. A refresh sends the ids that
// went, in the order they were first sent, then every finding that is new or
// changed, in the engine's order.
class KnownFindings {
public:
    // `records` are all the job's visible findings.
    void refresh(const std::string& jobId, const dto::List<dto::Finding>& records, const EventCallback& onEvent);
    // An answer of findingChanges asked from mark(): a complete one as
    // refresh; otherwise only its findings and removals are looked at, which
    // sends the same maps, since every finding that changed since the mark
    // is among them.
    void apply(const std::string& jobId, const dto::FindingChanges& changes, const EventCallback& onEvent);
    // The same with the maps already made; what the interface thread does.
    void apply(const std::string& jobId, MappedFindingChanges changes, const EventCallback& onEvent);
    std::uint64_t mark() const noexcept { return mark_; }
    std::size_t size() const noexcept { return known_.size(); }

private:
    struct Known {
        // The finding map's own id text, shared with it: the entry's key
        // views it, so the id is held once however many keep it.
        Value id;
        std::uint64_t digest;
        std::uint64_t order;
    };
    void refresh(const std::string& jobId, std::vector<MappedFinding> findings, const EventCallback& onEvent);
    std::vector<Map> changedMaps(std::vector<MappedFinding> findings);
    template <class Ids>
    platform::channel::List takeGone(const Ids& ids);
    static void send(const std::string& jobId, platform::channel::List gone, std::vector<Map> changed,
                     const EventCallback& onEvent);

    std::unordered_map<std::string_view, Known> known_;
    std::uint64_t next_ = 0;
    std::uint64_t mark_ = 0;
};

class OrvaneEngine {
public:
    struct Options {
        EngineAccess* engine = nullptr;          // process_engine() when null
        platform::ui::Clock* clock = nullptr;    // the system clock when null
        std::chrono::milliseconds pollInterval{100};
        // Microseconds since the Unix epoch, for folder sub-job ids.
        std::function<std::int64_t()> nowMicros;
    };

    // `ui` is the user interface's endpoint of the messenger.
    explicit OrvaneEngine(platform::channel::Endpoint ui, Options options);
    explicit OrvaneEngine(platform::channel::Endpoint ui);
    // A running observation ends quietly at its next step once its facade is gone.
    ~OrvaneEngine();
    OrvaneEngine(const OrvaneEngine&) = delete;
    OrvaneEngine& operator=(const OrvaneEngine&) = delete;

    // ---- state ----------------------------------------------------------------
    platform::ui::MethodChannelClient channel;  // orvane/engine_adapter
    bool initialized = false;
    std::set<std::string> cancelledJobs;
    std::set<std::string> engineJobs;
    std::set<std::string> ownerCheckJobs;
    std::map<std::string, std::vector<std::string>> toolJobs;
    std::map<std::string, std::string> cleanupJobs;
    std::map<std::string, std::string> folderFileJobs;
    std::int64_t subJobCounter = 0;

    // ---- set-up and scans -----------------------------------------------------
    Task<> initialize(std::string databasePath, std::optional<std::string> home);
    Task<> scanFiles(std::string jobId, EventCallback onEvent, std::vector<std::string> roots);
    Task<> resumeFiles(std::string jobId, EventCallback onEvent);
    Task<> scanPhotos(std::string jobId, EventCallback onEvent);
    Task<> resumePhotos(std::string jobId, EventCallback onEvent);
    Task<> _scanFolderPhotos(std::string jobId, EventCallback onEvent, std::vector<std::string> roots,
                             std::optional<std::uint64_t> eventCursor = std::nullopt);
    Task<> resumeFolderPhotos(std::string jobId, EventCallback onEvent, std::vector<std::string> roots);
    Task<> _observe(std::string jobId, EventCallback onEvent, std::optional<std::uint64_t> eventCursor = std::nullopt,
                    std::shared_ptr<NativeOperation> nativeOperation = nullptr);
    Task<> cancel(std::string jobId);

    // ---- small reads ----------------------------------------------------------
    Task<Map> permission();
    Task<Map> requestPermission();
    Task<std::vector<Map>> history();
    Task<std::vector<Map>> resumableScans();
    Task<Map> recovery(std::string sessionId);
    Task<std::vector<std::string>> suggestedSelections(std::vector<std::string> manualKeeps,
                                                       std::vector<Map> members, bool varied);

    // The binding's calls (fails with the not-started error while unbound).
    EngineLibraryApi& api() const { return engine_->api(); }
    platform::ui::Clock& clock() const { return *clock_; }

    // Starts an adapter call and returns what an observation watches of it.
    std::shared_ptr<NativeOperation> _startNative(std::string method, Map arguments);
    // Folder sub-job id: the photo job id, "-files-", microseconds, "-", counter.
    std::string _nextSubJobId(const std::string& photoJobId);

    // ---- cleanup, photo deletion and restore ------------------------------------
    // (their members go here)
    // The engine's plan for these findings, after a fresh running-owner push.
    Task<Map> prepareCleanup(std::vector<std::string> findingIds, std::string scanJobId);
    // Carries a plan out: file entries through the adapter, then each
    // owning-tool job; one receipt per item, the recovery summary merged.
    Task<Map> executeCleanup(Map plan);
    // From the Photos library through the adapter, or, for a folder photo
    // job, as a cleanup plan into the Trash.
    Task<Map> deletePhotos(std::vector<std::string> assetIds, std::vector<std::string> manualKeeps,
                           std::string photoJobId);
    Task<Map> restore(std::string sessionId);

private:
    Task<> _checkInstalledOwners(std::string jobId);
    // The adapter's reply to `method`, or an empty map when it is not one.
    Task<Map> _adapterMap(std::string method, Value arguments = {});

    // Held by every observation, which looks at it after each wait.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    EngineAccess* engine_;
    platform::ui::Clock* clock_;
    std::chrono::milliseconds poll_;
    std::function<std::int64_t()> now_micros_;
};


}  // namespace orvane_engine
