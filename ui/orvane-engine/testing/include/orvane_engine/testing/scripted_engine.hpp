#pragma once
// Test doubles for code above the engine facade: an engine whose event log,
// findings and answers a test scripts, and a channel handler on the real
// messenger that answers each method as the test says and records the calls.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/engine_library.hpp"
#include "orvane_engine/orvane_engine.hpp"
#include "platform/channel/channels.hpp"
#include "platform/channel/messenger.hpp"

namespace orvane_engine::testing {

// The engine's side of the bridge, as a script.
class ScriptedEngine final : public EngineAccess, public EngineLibraryApi {
public:
    // ---- start ------------------------------------------------------------
    bool bound = true;
    int starts = 0;
    std::optional<std::string> startFailure;  // the next start fails with it (once)

    bool started() const override { return bound; }
    Task<> start() override;
    EngineLibraryApi& api() override;

    // ---- script -----------------------------------------------------------
    // Every call as "name arg...", in order.
    std::vector<std::string> calls;
    // A method whose next call fails with the engine's text (consumed).
    std::map<std::string, std::string> failNext;
    std::map<std::string, std::vector<dto::Event>> log;
    std::uint64_t nextSequence = 1;
    std::map<std::string, std::vector<dto::Finding>> findingsOf;
    // Findings as the store keeps them: writeFinding and removeFinding stamp
    // the id, and with `incrementalFindings` findingChanges answers only the
    // ids stamped after the mark it is given (otherwise every finding, as an
    // engine without the call does).
    bool incrementalFindings = false;
    void writeFinding(const std::string& job, dto::Finding finding);
    void removeFinding(const std::string& job, const std::string& id);
    std::map<std::string, std::vector<dto::Finding>> photoSourcesOf;
    std::map<std::string, dto::ResumeResult> resumes;
    std::vector<std::string> installedCandidates;
    std::vector<std::string> submittedOwners;
    std::vector<std::string> pausedPhotos;
    std::vector<dto::ResumableScan> resumable;
    std::map<std::string, dto::Recovery> recoveries;
    // Runs when a job's events are read, before the answer is made.
    std::function<void(const std::string& job, std::uint64_t cursor)> onEvents;
    // When set, the next events call waits until release() is called.
    bool holdNextEvents = false;
    void releaseEvents();
    bool eventsHeld() const { return held_.has_value(); }

    // Appends one event; `fields` hold the payload (type-specific keys go to
    // their typed fields, the rest to the extras).
    std::uint64_t append(const std::string& job, const std::string& type, const Map& fields = {});
    static dto::Finding finding(const std::string& id, std::uint64_t bytes, const Map& extras = {},
                                const std::string& path = {});
    std::size_t count(const std::string& prefix) const;

    // ---- the bridge -------------------------------------------------------------
    Task<> cancel(std::string job_id) override;
    Task<> configureWorker(std::string worker_path, std::string home_path) override;
    Task<dto::List<dto::Event>> events(std::string job_id, std::uint64_t cursor) override;
    Task<dto::ToolReceipt> executeToolCleanup(std::string tool_job_id) override;
    Task<dto::List<dto::Finding>> findings(std::string job_id) override;
    Task<dto::List<dto::Finding>> folderPhotoSources(std::string scan_job_id) override;
    Task<dto::FindingChanges> findingChanges(std::string job_id, std::uint64_t since) override;
    Task<dto::List<dto::HistorySession>> history() override;
    Task<> initialize(std::string database_path) override;
    Task<dto::Strings> installedOwnerCandidates(std::string scan_job_id) override;
    Task<dto::Strings> pausedPhotoJobs() override;
    Task<dto::Strings> photoCleanupAssets(std::string photo_job_id) override;
    Task<dto::CleanupPlan> prepareCleanup(std::string scan_job_id, std::vector<std::string> finding_ids) override;
    Task<dto::CleanupPlan> prepareFolderPhotoCleanup(std::string files_job_id, std::string photo_job_id,
                                                     std::vector<std::string> asset_ids,
                                                     std::vector<std::string> manual_keeps) override;
    Task<dto::RestorePlan> prepareRestore(std::string session_id) override;
    Task<dto::PreparedScan> prepareScan(std::string job_id, std::vector<std::string> roots) override;
    Task<dto::Recovery> recovery(std::string session_id) override;
    Task<dto::List<dto::ResumableScan>> resumableScans() override;
    Task<dto::ResumeResult> resume(std::string job_id) override;
    Task<> startScan(std::string job_id, std::string access_token) override;
    Task<> submitInstalledOwners(std::string scan_job_id, std::vector<std::string> bundle_ids) override;
    Task<dto::Strings> suggestedSelections(std::vector<dto::PhotoSelectionMember> members,
                                           std::vector<std::string> manual_keeps, bool varied) override;

private:
    // Throws the scripted failure of `method`, if any.
    void maybeFail(const std::string& method);
    std::optional<platform::ui::Completer<dto::List<dto::Event>>> held_;
    std::map<std::string, std::map<std::string, std::uint64_t>> stamps_;
    std::uint64_t clock_ = 100;
    dto::List<dto::Event> heldAnswer_;
};

// One channel's handler on the native side of the messenger.
class FakeChannel {
public:
    struct Call {
        std::string method;
        Value arguments;
    };
    // Answers a call: a value, or throws FakeChannel::Error for a channel error.
    using Handler = std::function<Value(const Value& arguments)>;
    struct Error {
        std::string code;
        std::string message;
    };

    FakeChannel(platform::channel::Endpoint native, std::string name);
    ~FakeChannel();

    // The answer of `method`; methods without one answer not implemented.
    void on(const std::string& method, Handler handler);
    void answer(const std::string& method, Value reply);
    void fail(const std::string& method, std::string code, std::string message);
    // Calls of `method` wait for reply() / replyError() instead.
    void hold(const std::string& method);
    bool holding(const std::string& method) const;
    void reply(const std::string& method, Value value = {});
    void replyError(const std::string& method, std::string code, std::string message);

    std::vector<Call> calls;
    std::vector<Call> callsOf(const std::string& method) const;
    std::size_t count(const std::string& method) const { return callsOf(method).size(); }

private:
    platform::channel::MethodChannel channel_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, bool> held_;
    std::map<std::string, std::deque<platform::channel::Responder>> waiting_;
};

// The producing side of an event channel; send() reaches the listener.
class FakeEvents final : public platform::channel::StreamHandler {
public:
    std::optional<platform::channel::MethodError> on_listen(const Value&, platform::channel::EventSink s) override {
        sink = s;
        ++listens;
        return std::nullopt;
    }
    std::optional<platform::channel::MethodError> on_cancel(const Value&) override {
        sink = {};
        ++cancels;
        return std::nullopt;
    }
    void send(Value event) const {
        if (sink) sink.success(std::move(event));
    }
    platform::channel::EventSink sink;
    int listens = 0;
    int cancels = 0;
};

}  // namespace orvane_engine::testing
