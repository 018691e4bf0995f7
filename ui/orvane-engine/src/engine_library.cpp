/*
 * Binds the user interface to the engine's C entry points and turns each engine call into a task.
 * A call encodes its arguments into a buffer from the engine, opens a one-shot reply port and
 * dispatches the call's number; the engine later posts the reply, which is decoded on the posting
 * thread and settles the task. EngineLibrary::bind has to come first: it compares the interface
 * hashes, hands over the posting function and the runtime table, and arranges the shutdown
 * callback. Until it has succeeded, api() throws.
 */
#include "orvane_engine/engine_library.hpp"

#include <QCoreApplication>

#include <atomic>
#include <cstring>

#include "orvane_engine/reply_ports.hpp"
#include "orvane_engine/wire.hpp"
#include "orvane_interface_hash.hpp"
#include "platform/bridge_runtime/c_api.h"
#include "platform/ui/symbols.hpp"

namespace orvane_engine {

std::int32_t interface_hash() noexcept { return kCompiledInterfaceHash; }

namespace {

class ProcessLibrary final : public Library {
public:
    void* lookup(const char* name, std::string& trace) override { return platform::ui::find_process_symbol(name, trace); }
    std::string describe() const override { return platform::ui::describe_process(); }
};

// Copies the address bit for bit, because a direct cast from an object pointer to a function
// pointer is only conditionally supported in C++. F must be a function pointer type with the exact
// signature of the entry point; nothing checks this at run time.
template <class F>
F as(void* address) {
    F f;
    std::memcpy(&f, &address, sizeof f);
    return f;
}

}  // namespace

Library& process_library() {
    // Allocated once and not deleted, so the reference that EntryPoints keeps stays valid even
    // while the process shuts down.
    static ProcessLibrary* library = new ProcessLibrary;
    return *library;
}

// ---- entry points --------------------------------------------------------------

void* EntryPoints::find(const char* name, void*& slot) {
    // A resolved address is kept in its slot, so the lookup by name happens once per entry point.
    // A failed lookup leaves the slot null, and the next call tries again.
    if (slot != nullptr) return slot;
    std::string trace;
    slot = library_.lookup(name, trace);
    if (slot != nullptr) return slot;
    std::string text = "Couldn't resolve native function '" + std::string(name) + "' in the engine library";
    // the first two lookups of a start: say what was searched and why it failed
    if (std::strcmp(name, "ov_bridge_content_hash") == 0 || std::strcmp(name, "ov_bridge_store_post") == 0)
        text += ".\nThe engine library is not loaded correctly. Library: " + library_.describe() +
                ".\nLookup: " + (trace.empty() ? std::string("no reason given") : trace);
    throw BridgeError(BridgeError::Kind::argument, text);
}

std::int32_t EntryPoints::content_hash() {
    return as<std::int32_t (*)()>(find("ov_bridge_content_hash", content_hash_))();
}
void EntryPoints::store_post(bool (*post)(std::int64_t, ::ov_bridge_message*)) {
    as<void (*)(ov_bridge_post_fn)>(find("ov_bridge_store_post", store_post_))(post);
}
void EntryPoints::init_ui_runtime(void* table) {
    (void)as<intptr_t (*)(void*)>(find("ov_bridge_init_ui_runtime", init_ui_runtime_))(table);
}
void EntryPoints::shutdown_callback() {
    as<void (*)()>(find("ov_bridge_shutdown_callback", shutdown_callback_))();
}
// Only resolves the address and fills the slot, so that a later shutdown_callback() needs no
// lookup and cannot fail on a missing symbol.
void EntryPoints::require_shutdown_callback() { (void)find("ov_bridge_shutdown_callback", shutdown_callback_); }
std::uint8_t* EntryPoints::buffer_new(std::int32_t capacity) {
    return as<std::uint8_t* (*)(std::int32_t)>(find("ov_bridge_buffer_new", buffer_new_))(capacity);
}
std::uint8_t* EntryPoints::buffer_resize(std::uint8_t* block, std::int32_t old_capacity, std::int32_t new_capacity) {
    return as<std::uint8_t* (*)(std::uint8_t*, std::int32_t, std::int32_t)>(
        find("ov_bridge_buffer_resize", buffer_resize_))(block, old_capacity, new_capacity);
}
// The capacity goes along with the number of bytes written because the two usually differ: 14
// bytes of arguments may sit in a block of 16.
void EntryPoints::dispatch(std::int32_t id, std::int64_t port, std::uint8_t* buffer, std::int32_t capacity,
                           std::int32_t written) {
    as<void (*)(std::int32_t, std::int64_t, std::uint8_t*, std::int32_t, std::int32_t)>(
        find("ov_bridge_dispatch", dispatch_))(id, port, buffer, capacity, written);
}

// ---- calls ------------------------------------------------------------------------

namespace {

using wire::Reader;
using wire::Writer;

struct Nothing {};

template <class R>
void read_result(Reader& r, R& v) {
    if constexpr (!std::is_same_v<R, Nothing>) wire::read(r, v);
}

// Decodes one reply into the call's completion, on the thread that posted
// it; the awaiting task resumes on the main thread.
template <class R>
void deliver(platform::ui::Completer<R>& done, std::span<const std::uint8_t> bytes) noexcept {
    using Kind = BridgeError::Kind;
    try {
        Reader r(bytes);
        // The first byte tells how to read the rest: 0 is a result, 1 an engine error with its
        // text, 2 a closed stream and 3 a panic with its text. A successful reply without a result
        // is therefore the single byte 0.
        const std::uint8_t action = *r.take(1, "the action byte");
        switch (action) {
            case 0: {
                if constexpr (std::is_same_v<R, void>) {
                    r.finish();
                    done.complete();
                } else {
                    R value{};
                    wire::read(r, value);
                    // Checked before the task completes, so a reply with bytes left over becomes a
                    // decode failure instead of a value that was only partly understood.
                    r.finish();
                    done.complete(std::move(value));
                }
                return;
            }
            case 1: {
                std::string text;
                wire::read(r, text);
                done.fail_with(BridgeError(Kind::engine, std::move(text)));
                return;
            }
            case 2:
                done.fail_with(BridgeError(Kind::stream_closed, "The reply stream was closed"));
                return;
            case 3: {
                std::string text;
                wire::read(r, text);
                done.fail_with(BridgeError(Kind::panic, "The engine panicked: " + text));
                return;
            }
            default:
                done.fail_with(
                    BridgeError(Kind::unsupported, "Unsupported message (action=" + std::to_string(action) + ")"));
        }
    } catch (const wire::WireError& e) {
        // Short replies, bad enum indexes and leftover bytes all arrive here, since wire::read and
        // finish report them as WireError. The kind is decode, whereas the same exception while
        // encoding becomes an argument error.
        done.fail_with(BridgeError(Kind::decode, std::string("Invalid engine reply: ") + e.what()));
    } catch (...) {
        done.fail(std::current_exception());  // no memory; nothing may escape into the engine's thread
    }
}

// The arguments of one call, written straight into memory from the engine because dispatch hands
// that block over. Use each object for one send only, after all arguments are written.
class Call {
public:
    explicit Call(EntryPoints& entries)
        : entries_(entries),
          writer_(entries.buffer_new(8), 8, [&entries](std::uint8_t* block, std::int32_t old_capacity,
                                                      std::int32_t new_capacity) {
              // Growth goes through the engine's own resize, as the block is the engine's. A
              // six-letter string needs 4 + 6 = 10 bytes, so the first block of 8 grows to 16.
              return entries.buffer_resize(block, old_capacity, new_capacity);
          }) {
        if (writer_.data() == nullptr) throw wire::WireError("the engine gave no argument buffer");
    }
    Writer& args() noexcept { return writer_; }

    // Hands the buffer over with a fresh port; the task ends with the reply.
    template <class R>
    Task<R> send(std::int32_t id) {
        platform::ui::Completer<R> done;
        // The port has to be open before dispatch, because the engine may post the reply from
        // another thread before dispatch returns. The handler holds its own copy of the completer,
        // which keeps the task's end reachable after this function has returned.
        const std::int64_t port = reply_ports::open([done](std::span<const std::uint8_t> bytes) mutable {
            deliver(done, bytes);
        });
        entries_.dispatch(id, port, writer_.data(), writer_.capacity(), writer_.size());
        return done.future();
    }

private:
    EntryPoints& entries_;
    Writer writer_;
};

// Makes a task that has already failed, so callers meet set-up errors at co_await like any error
// from the engine.
template <class R>
Task<R> failed(std::exception_ptr error) {
    platform::ui::Completer<R> done;
    done.fail(std::move(error));
    return done.future();
}

// Encodes the arguments in order and sends them; a failure to encode fails
// the task before anything reaches the engine.
template <class R, class... A>
Task<R> call(EntryPoints& entries, std::int32_t id, const A&... arguments) {
    try {
        // The comma fold below runs from left to right, which puts the arguments on the wire in
        // the order given. For events, a job "ab" and a cursor take 4 + 2 + 8 = 14 bytes.
        Call c(entries);
        (wire::write(c.args(), arguments), ...);
        return c.template send<R>(id);
    } catch (const wire::WireError& e) {
        return failed<R>(std::make_exception_ptr(BridgeError(BridgeError::Kind::argument, e.what())));
    } catch (...) {
        return failed<R>(std::current_exception());
    }
}

// Each method pairs a call number with a result type; number, argument order and argument types
// must match the engine's side, and only the hash check in bind guards that. Passing parameters on
// by reference is fine, since call() has encoded them before it returns. Where two methods share a
// number, they send the same request and differ only in the type the reply is decoded into.
class EngineLibraryApiImpl final : public EngineLibraryApi {
public:
    explicit EngineLibraryApiImpl(EntryPoints& entries) : e_(entries) {}

    Task<> cancel(std::string job) override { return call<void>(e_, 1, job); }
    Task<> configureWorker(std::string worker, std::string home) override { return call<void>(e_, 3, worker, home); }
    Task<dto::List<dto::Event>> events(std::string job, std::uint64_t cursor) override {
        return call<dto::List<dto::Event>>(e_, 4, job, cursor);
    }
    Task<dto::ToolReceipt> executeToolCleanup(std::string job) override {
        return call<dto::ToolReceipt>(e_, 5, job);
    }
    Task<dto::List<dto::Finding>> findings(std::string job) override {
        return call<dto::List<dto::Finding>>(e_, 6, job);
    }
    Task<dto::List<dto::Finding>> folderPhotoSources(std::string job) override {
        return call<dto::List<dto::Finding>>(e_, 7, job);
    }
    Task<dto::FindingChanges> findingChanges(std::string job, std::uint64_t since) override {
        return call<dto::FindingChanges>(e_, 25, job, since);
    }
    // Decodes straight into maps on the posting thread, while the base class version makes them
    // only after the awaiting task has resumed.
    Task<MappedEvents> mappedEvents(std::string job, std::uint64_t cursor) override {
        return call<MappedEvents>(e_, 4, job, cursor);
    }
    Task<MappedFindingChanges> mappedFindingChanges(std::string job, std::uint64_t since) override {
        return call<MappedFindingChanges>(e_, 25, job, since);
    }
    Task<dto::List<dto::HistorySession>> history() override { return call<dto::List<dto::HistorySession>>(e_, 8); }
    Task<> initialize(std::string path) override { return call<void>(e_, 9, path); }
    Task<dto::Strings> installedOwnerCandidates(std::string job) override { return call<dto::Strings>(e_, 10, job); }
    Task<dto::Strings> pausedPhotoJobs() override { return call<dto::Strings>(e_, 12); }
    Task<dto::Strings> photoCleanupAssets(std::string job) override { return call<dto::Strings>(e_, 13, job); }
    Task<dto::CleanupPlan> prepareCleanup(std::string job, std::vector<std::string> ids) override {
        return call<dto::CleanupPlan>(e_, 14, job, ids, true);  // always confirmed
    }
    Task<dto::CleanupPlan> prepareFolderPhotoCleanup(std::string files_job, std::string photo_job,
                                                     std::vector<std::string> assets,
                                                     std::vector<std::string> keeps) override {
        return call<dto::CleanupPlan>(e_, 15, files_job, photo_job, assets, keeps, true);
    }
    Task<dto::RestorePlan> prepareRestore(std::string session) override {
        return call<dto::RestorePlan>(e_, 16, session);
    }
    Task<MappedHistory> mappedHistory() override { return call<MappedHistory>(e_, 8); }
    Task<MappedCleanupPlan> mappedPrepareCleanup(std::string job, std::vector<std::string> ids) override {
        return call<MappedCleanupPlan>(e_, 14, job, ids, true);  // always confirmed
    }
    Task<MappedCleanupPlan> mappedPrepareFolderPhotoCleanup(std::string files_job, std::string photo_job,
                                                            std::vector<std::string> assets,
                                                            std::vector<std::string> keeps) override {
        return call<MappedCleanupPlan>(e_, 15, files_job, photo_job, assets, keeps, true);
    }
    Task<MappedRestorePlan> mappedPrepareRestore(std::string session) override {
        return call<MappedRestorePlan>(e_, 16, session);
    }
    Task<MappedRecovery> mappedRecovery(std::string session) override { return call<MappedRecovery>(e_, 18, session); }
    // The third reading of call 18, after recovery and mappedRecovery; the result type alone
    // selects the decoder.
    Task<MappedRecoveryAccounting> mappedRecoveryAccounting(std::string session) override {
        return call<MappedRecoveryAccounting>(e_, 18, session);
    }
    Task<dto::PreparedScan> prepareScan(std::string job, std::vector<std::string> roots) override {
        return call<dto::PreparedScan>(e_, 17, job, roots);
    }
    Task<dto::Recovery> recovery(std::string session) override { return call<dto::Recovery>(e_, 18, session); }
    Task<dto::List<dto::ResumableScan>> resumableScans() override {
        return call<dto::List<dto::ResumableScan>>(e_, 19);
    }
    Task<dto::ResumeResult> resume(std::string job) override { return call<dto::ResumeResult>(e_, 20, job); }
    Task<> startScan(std::string job, std::string token) override { return call<void>(e_, 21, job, token); }
    Task<> submitInstalledOwners(std::string job, std::vector<std::string> ids) override {
        return call<void>(e_, 22, job, ids);
    }
    Task<dto::Strings> suggestedSelections(std::vector<dto::PhotoSelectionMember> members,
                                           std::vector<std::string> keeps, bool varied) override {
        return call<dto::Strings>(e_, 23, members, keeps, varied);
    }

private:
    // Refers to the entry points that State owns, so it must not outlive them.
    EntryPoints& e_;
};

// One flag for the whole process rather than per EngineLibrary, so a second instance does not
// connect the quit handler again.
std::atomic<bool> shutdown_registered{false};

}  // namespace

// The fallback for an API without incremental answers: it ignores the mark and returns all
// findings as a complete answer, which KnownFindings::apply then treats as a refresh.
Task<dto::FindingChanges> EngineLibraryApi::findingChanges(std::string job_id, std::uint64_t) {
    dto::FindingChanges all;
    all.complete = true;
    all.findings = co_await findings(std::move(job_id));
    co_return all;
}

Task<MappedEvents> EngineLibraryApi::mappedEvents(std::string job_id, std::uint64_t cursor) {
    // The explicit this-> is needed because the new local variable already hides the method of the
    // same name in its own initialiser.
    const dto::List<dto::Event> events = co_await this->events(std::move(job_id), cursor);
    co_return map_events(events);
}

Task<MappedFindingChanges> EngineLibraryApi::mappedFindingChanges(std::string job_id, std::uint64_t since) {
    const dto::FindingChanges changes = co_await findingChanges(std::move(job_id), since);
    co_return map_changes(changes);
}

Task<MappedHistory> EngineLibraryApi::mappedHistory() {
    const dto::List<dto::HistorySession> sessions = co_await history();
    co_return map_history(sessions);
}

Task<MappedCleanupPlan> EngineLibraryApi::mappedPrepareCleanup(std::string scan_job_id,
                                                               std::vector<std::string> finding_ids) {
    // If the engine refuses, co_await rethrows here and the mapping is skipped, so the caller sees
    // the original error.
    const dto::CleanupPlan plan = co_await prepareCleanup(std::move(scan_job_id), std::move(finding_ids));
    co_return map_plan(plan);
}

Task<MappedCleanupPlan> EngineLibraryApi::mappedPrepareFolderPhotoCleanup(std::string files_job_id,
                                                                          std::string photo_job_id,
                                                                          std::vector<std::string> asset_ids,
                                                                          std::vector<std::string> manual_keeps) {
    const dto::CleanupPlan plan = co_await prepareFolderPhotoCleanup(std::move(files_job_id), std::move(photo_job_id),
                                                                     std::move(asset_ids), std::move(manual_keeps));
    co_return map_plan(plan);
}

Task<MappedRestorePlan> EngineLibraryApi::mappedPrepareRestore(std::string session_id) {
    const dto::RestorePlan plan = co_await prepareRestore(std::move(session_id));
    co_return map_restore_plan(plan);
}

Task<MappedRecovery> EngineLibraryApi::mappedRecovery(std::string session_id) {
    const dto::Recovery recovery = co_await this->recovery(std::move(session_id));
    co_return map_recovery(recovery);
}

Task<MappedRecoveryAccounting> EngineLibraryApi::mappedRecoveryAccounting(std::string session_id) {
    MappedRecovery recovery = co_await mappedRecovery(std::move(session_id));
    // Removes the item list from the finished map and leaves the other keys just as mappedRecovery
    // made them.
    recovery.map.erase("items");
    co_return MappedRecoveryAccounting{std::move(recovery.map)};
}

// ---- the binding ------------------------------------------------------------------

struct EngineLibrary::State {
    // Declared before api because members are destroyed in reverse order, and api refers to these
    // entry points.
    std::unique_ptr<EntryPoints> entries;
    std::unique_ptr<EngineLibraryApiImpl> api;
};

EngineLibrary::EngineLibrary() = default;
EngineLibrary::~EngineLibrary() = default;

EngineLibrary& EngineLibrary::instance() {
    static EngineLibrary* library = new EngineLibrary;
    return *library;
}

// Runs before any call is encoded: arguments carry no type information, so two differing
// interfaces would misread each other's bytes.
void EngineLibrary::checkContentHash(EntryPoints& entries) {
    const std::int32_t engine = entries.content_hash();
    const std::int32_t ours = interface_hash();
    if (engine != ours)
        throw BridgeError(BridgeError::Kind::state,
                          "The user interface's bridge interface hash (" + std::to_string(ours) +
                              ") differs from the engine's (" + std::to_string(engine) +
                              "): the two sides were built from different versions of the interface and are out of "
                              "sync.");
}

// Everything is built in a local state and stored in state_ last, so a throw on the way leaves the
// binding unbound and bind may be called again. The library is kept by reference and must outlive
// the binding.
void EngineLibrary::bind(Library& library) {
    if (state_) throw BridgeError(BridgeError::Kind::state, "The engine binding must not be initialised twice.");
    auto state = std::make_unique<State>();
    state->entries = std::make_unique<EntryPoints>(library);
    checkContentHash(*state->entries);
    state->api = std::make_unique<EngineLibraryApiImpl>(*state->entries);
    // Replies arrive through this function, so it is handed over before state_ is set and any call
    // can be made.
    state->entries->store_post(&reply_ports::post);
    state->entries->init_ui_runtime(reply_ports::interface_table());
    if (!shutdown_registered.exchange(true)) {
        // the engine counted this runtime when it took the post function
        EntryPoints* entries = state->entries.get();
        // Resolving the callback now makes a missing symbol fail the binding instead of throwing
        // inside the quit signal. The flag is reset on failure so that the next attempt registers
        // again.
        try {
            entries->require_shutdown_callback();
        } catch (...) {
            shutdown_registered = false;
            throw;
        }
        // Without an application object nothing is connected and the flag stays set, so the
        // application must exist before the first bind.
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, [entries] { entries->shutdown_callback(); });
    }
    state_ = std::move(state);
}

// The binding happens synchronously, and the returned task is already settled; errors from bind
// come through the task rather than as a throw.
Task<> EngineLibrary::init(Library& library) {
    try {
        bind(library);
    } catch (...) {
        return failed<void>(std::current_exception());
    }
    platform::ui::Completer<> done;
    done.complete();
    return done.future();
}

EngineLibraryApi& EngineLibrary::api() const {
    if (!state_)
        throw BridgeError(BridgeError::Kind::state,
                          "The engine binding has not been initialised: await EngineLibrary::init first.");
    return *state_->api;
}

}  // namespace orvane_engine
