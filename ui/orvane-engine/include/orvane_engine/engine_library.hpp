#pragma once
// The user interface's binding of the engine's bridge: the engine's exports
// are looked up by name in the running process, the interface hashes of the
// two sides compared, and each numbered function offered as a task that
// ends with its decoded result or fails with a BridgeError.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_engine/api/dto.hpp"
#include "orvane_engine/mapped.hpp"
#include "platform/ui/async.hpp"

struct ov_bridge_message;

namespace orvane_engine {

template <class T = void>
using Task = platform::ui::Task<T>;

class BridgeError : public std::runtime_error {
public:
    enum class Kind {
        state,          // not bound, bound twice, hashes out of sync
        argument,       // an entry point the process does not export
        engine,         // the engine's own error text, exactly
        panic,          // the engine function panicked
        stream_closed,  // action 2
        unsupported,    // an unknown action
        decode,         // a reply that does not decode
    };
    BridgeError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind(kind) {}
    Kind kind;
};

// The interface hash compiled into the user interface.
std::int32_t interface_hash() noexcept;

// Where the entry points come from: the running process, or a test's table.
class Library {
public:
    virtual ~Library() = default;
    // Null when absent, with the lookup's reason in `trace`.
    virtual void* lookup(const char* name, std::string& trace) = 0;
    virtual std::string describe() const = 0;
};
Library& process_library();

// The engine exports, each looked up the first time it is needed.
class EntryPoints {
public:
    explicit EntryPoints(Library& library) : library_(library) {}

    std::int32_t content_hash();
    void store_post(bool (*post)(std::int64_t, ::ov_bridge_message*));
    void init_ui_runtime(void* table);
    void shutdown_callback();
    // Looks the shutdown callback up without calling it.
    void require_shutdown_callback();
    std::uint8_t* buffer_new(std::int32_t capacity);
    std::uint8_t* buffer_resize(std::uint8_t* block, std::int32_t old_capacity, std::int32_t new_capacity);
    void dispatch(std::int32_t id, std::int64_t port, std::uint8_t* buffer, std::int32_t capacity,
                  std::int32_t written);

private:
    void* find(const char* name, void*& slot);
    Library& library_;
    void* content_hash_ = nullptr;
    void* store_post_ = nullptr;
    void* init_ui_runtime_ = nullptr;
    void* shutdown_callback_ = nullptr;
    void* buffer_new_ = nullptr;
    void* buffer_resize_ = nullptr;
    void* dispatch_ = nullptr;
};

class EngineLibraryApi {
public:
    virtual ~EngineLibraryApi() = default;
    virtual Task<> cancel(std::string job_id) = 0;
    virtual Task<> configureWorker(std::string worker_path, std::string home_path) = 0;
    virtual Task<dto::List<dto::Event>> events(std::string job_id, std::uint64_t cursor) = 0;
    virtual Task<dto::ToolReceipt> executeToolCleanup(std::string tool_job_id) = 0;
    virtual Task<dto::List<dto::Finding>> findings(std::string job_id) = 0;
    virtual Task<dto::List<dto::Finding>> folderPhotoSources(std::string scan_job_id) = 0;
    // The findings changed after `since`, a mark an earlier answer gave (0:
    // all of them). An engine without the call answers every finding as
    // complete, with mark 0, each time.
    virtual Task<dto::FindingChanges> findingChanges(std::string job_id, std::uint64_t since);
    // events and findingChanges with their payloads and findings already
    // maps. The binding makes them on the thread that posts the reply; a
    // double that answers only the two calls above gets them made here.
    virtual Task<MappedEvents> mappedEvents(std::string job_id, std::uint64_t cursor);
    virtual Task<MappedFindingChanges> mappedFindingChanges(std::string job_id, std::uint64_t since);
    virtual Task<dto::List<dto::HistorySession>> history() = 0;
    // history, prepareCleanup, prepareFolderPhotoCleanup, prepareRestore and
    // recovery as their maps, made as mappedEvents makes its maps.
    virtual Task<MappedHistory> mappedHistory();
    virtual Task<MappedCleanupPlan> mappedPrepareCleanup(std::string scan_job_id, std::vector<std::string> finding_ids);
    virtual Task<MappedCleanupPlan> mappedPrepareFolderPhotoCleanup(std::string files_job_id, std::string photo_job_id,
                                                                    std::vector<std::string> asset_ids,
                                                                    std::vector<std::string> manual_keeps);
    virtual Task<MappedRestorePlan> mappedPrepareRestore(std::string session_id);
    virtual Task<MappedRecovery> mappedRecovery(std::string session_id);
    // The recovery's map without its items, which are never mapped.
    virtual Task<MappedRecoveryAccounting> mappedRecoveryAccounting(std::string session_id);
    virtual Task<> initialize(std::string database_path) = 0;
    virtual Task<dto::Strings> installedOwnerCandidates(std::string scan_job_id) = 0;
    virtual Task<dto::Strings> pausedPhotoJobs() = 0;
    virtual Task<dto::Strings> photoCleanupAssets(std::string photo_job_id) = 0;
    virtual Task<dto::CleanupPlan> prepareCleanup(std::string scan_job_id, std::vector<std::string> finding_ids) = 0;
    virtual Task<dto::CleanupPlan> prepareFolderPhotoCleanup(std::string files_job_id, std::string photo_job_id,
                                                             std::vector<std::string> asset_ids,
                                                             std::vector<std::string> manual_keeps) = 0;
    virtual Task<dto::RestorePlan> prepareRestore(std::string session_id) = 0;
    virtual Task<dto::PreparedScan> prepareScan(std::string job_id, std::vector<std::string> roots) = 0;
    virtual Task<dto::Recovery> recovery(std::string session_id) = 0;
    virtual Task<dto::List<dto::ResumableScan>> resumableScans() = 0;
    virtual Task<dto::ResumeResult> resume(std::string job_id) = 0;
    virtual Task<> startScan(std::string job_id, std::string access_token) = 0;
    virtual Task<> submitInstalledOwners(std::string scan_job_id, std::vector<std::string> bundle_ids) = 0;
    virtual Task<dto::Strings> suggestedSelections(std::vector<dto::PhotoSelectionMember> members,
                                                   std::vector<std::string> manual_keeps, bool varied) = 0;
};

// The binding. `instance()` is the process's one, made on first use and
// never destroyed; tests make their own.
class EngineLibrary {
public:
    EngineLibrary();
    ~EngineLibrary();
    EngineLibrary(const EngineLibrary&) = delete;
    EngineLibrary& operator=(const EngineLibrary&) = delete;

    static EngineLibrary& instance();

    // Binds `library` (by default the running process). Fails while bound,
    // on a hash mismatch or a missing export; a failure leaves it unbound.
    Task<> init(Library& library = process_library());
    // The engine's hash against the compiled-in one; a state error names both.
    static void checkContentHash(EntryPoints& entries);

    bool bound() const noexcept { return state_ != nullptr; }
    // Throws the not-initialised state error while unbound.
    EngineLibraryApi& api() const;

private:
    struct State;
    void bind(Library& library);
    std::unique_ptr<State> state_;
};

}  // namespace orvane_engine
