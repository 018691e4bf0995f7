/*
 * Lets the facade be tested without an engine library by putting plain functions where the bridge
 * calls would be. The facade reaches FakeApi through FakeAccess; a recorded call is noted first
 * and then handed to its script, whose result or exception becomes the outcome of the task. Calls
 * that the tests do not script either return an empty value without being recorded or throw. The
 * builder functions at the end make filled-in replies for the scripts to return.
 */
#pragma once
// An engine binding answered by the test itself: each call is recorded by
// name and served by a scripted function (no script: the call fails), and
// an access object that hands it to the facade.

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvane_engine/orvane_engine.hpp"

namespace fake_api {

using namespace orvane_engine;

// Recording comes before the script is looked up, so a call that then fails as unscripted still
// appears in the list. Tests can thus prove that nothing was sent by comparing the list alone.
class FakeApi final : public EngineLibraryApi {
public:
    // The argument is the job or session id, or the mode for suggestedSelections; history and
    // resumableScans record their bare name. The other arguments are seen only by the scripts.
    std::vector<std::string> calls;  // "name arg" per call
    // Empty until a test assigns it, and a call before that fails with "not scripted". A script
    // may also throw, which is how tests play an engine error.
    std::function<dto::CleanupPlan(const std::string&, const std::vector<std::string>&)> onPrepareCleanup;
    std::function<dto::ToolReceipt(const std::string&)> onExecuteToolCleanup;
    std::function<dto::Recovery(const std::string&)> onRecovery;
    std::function<dto::RestorePlan(const std::string&)> onPrepareRestore;
    std::function<dto::Strings(const std::string&)> onPhotoCleanupAssets;
    std::function<dto::CleanupPlan(const std::string&, const std::string&, const std::vector<std::string>&,
                                   const std::vector<std::string>&)>
        onPrepareFolderPhotoCleanup;
    std::function<dto::List<dto::HistorySession>()> onHistory;
    // Unlike the scripts around it, leaving this one empty is allowed and reads as no resumable
    // scans.
    std::function<dto::List<dto::ResumableScan>()> onResumableScans;
    std::function<dto::Strings(const std::vector<dto::PhotoSelectionMember>&, const std::vector<std::string>&, bool)>
        onSuggestedSelections;
    std::function<void(const std::string&)> onCancel;  // none: every cancel succeeds

    // Counts the entries that start with the prefix: rfind from position 0 can match only there,
    // and the comparison adds 1 or 0. A short prefix can cover several calls; "prepare" would
    // count both prepareCleanup and prepareRestore.
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }

    // The cancel is noted even when onCancel then throws to make it fail.
    Task<> cancel(std::string job) override {
        calls.push_back("cancel " + job);
        if (onCancel) onCancel(job);
        co_return;
    }
    // Succeeds without an entry in calls, so a test cannot tell from the list whether this was
    // called.
    Task<> configureWorker(std::string, std::string) override { co_return; }
    Task<dto::List<dto::Event>> events(std::string, std::uint64_t) override { co_return dto::List<dto::Event>{}; }
    Task<dto::ToolReceipt> executeToolCleanup(std::string job) override {
        calls.push_back("executeToolCleanup " + job);
        co_return script(onExecuteToolCleanup, "executeToolCleanup")(job);
    }
    Task<dto::List<dto::Finding>> findings(std::string) override { co_return dto::List<dto::Finding>{}; }
    Task<dto::List<dto::Finding>> folderPhotoSources(std::string) override { co_return dto::List<dto::Finding>{}; }
    Task<dto::List<dto::HistorySession>> history() override {
        calls.push_back("history");
        co_return script(onHistory, "history")();
    }
    Task<> initialize(std::string) override { co_return; }
    Task<dto::Strings> installedOwnerCandidates(std::string) override { co_return dto::Strings{}; }
    Task<dto::Strings> pausedPhotoJobs() override { co_return dto::Strings{}; }
    Task<dto::Strings> photoCleanupAssets(std::string job) override {
        calls.push_back("photoCleanupAssets " + job);
        co_return script(onPhotoCleanupAssets, "photoCleanupAssets")(job);
    }
    Task<dto::CleanupPlan> prepareCleanup(std::string job, std::vector<std::string> ids) override {
        calls.push_back("prepareCleanup " + job);
        co_return script(onPrepareCleanup, "prepareCleanup")(job, ids);
    }
    Task<dto::CleanupPlan> prepareFolderPhotoCleanup(std::string files, std::string photo, std::vector<std::string> ids,
                                                     std::vector<std::string> keeps) override {
        calls.push_back("prepareFolderPhotoCleanup " + files);
        co_return script(onPrepareFolderPhotoCleanup, "prepareFolderPhotoCleanup")(files, photo, ids, keeps);
    }
    Task<dto::RestorePlan> prepareRestore(std::string session) override {
        calls.push_back("prepareRestore " + session);
        co_return script(onPrepareRestore, "prepareRestore")(session);
    }
    Task<dto::PreparedScan> prepareScan(std::string, std::vector<std::string>) override {
        // With no co_return in the body this is not a coroutine, so the exception leaves the call
        // itself instead of travelling in a task.
        throw std::runtime_error("not scripted: prepareScan");
    }
    Task<dto::Recovery> recovery(std::string session) override {
        calls.push_back("recovery " + session);
        co_return script(onRecovery, "recovery")(session);
    }
    Task<dto::List<dto::ResumableScan>> resumableScans() override {
        calls.push_back("resumableScans");
        // Checked by hand because script() would throw for an empty function.
        co_return onResumableScans ? onResumableScans() : dto::List<dto::ResumableScan>{};
    }
    // Throws at the call, like prepareScan, not when the task is awaited.
    Task<dto::ResumeResult> resume(std::string) override { throw std::runtime_error("not scripted: resume"); }
    Task<> startScan(std::string, std::string) override { co_return; }
    Task<> submitInstalledOwners(std::string, std::vector<std::string>) override { co_return; }
    Task<dto::Strings> suggestedSelections(std::vector<dto::PhotoSelectionMember> members,
                                           std::vector<std::string> keeps, bool varied) override {
        // Notes just the mode; the members and keeps are passed to the script for a test that
        // wants to check them.
        calls.push_back(std::string("suggestedSelections ") + (varied ? "varied" : "plain"));
        co_return script(onSuggestedSelections, "suggestedSelections")(members, keeps, varied);
    }

private:
    // Hands back the assigned function for the caller to invoke, or throws with the call's name.
    // The callers are coroutines, so the throw surfaces as a failed task.
    template <class F>
    static const F& script(const F& f, const char* name) {
        if (!f) throw std::runtime_error(std::string("not scripted: ") + name);
        return f;
    }
};

// Reports the engine as started, and its start() does nothing, so the facade can use the api at
// once. It keeps a reference, so the FakeApi must outlive it; fixtures declare the api first.
class FakeAccess final : public EngineAccess {
public:
    explicit FakeAccess(FakeApi& api) : api_(api) {}
    bool started() const override { return true; }
    Task<> start() override { co_return; }
    EngineLibraryApi& api() override { return api_; }

private:
    FakeApi& api_;
};

// Builds an entry of the job "cleanup-1", with or without a source finding, so that both ways of
// identifying a receipt can be tested.
inline dto::CleanupEntry entry(std::string id, std::optional<std::string> finding) {
    dto::CleanupEntry e;
    e.id = std::move(id);
    e.job_id = "cleanup-1";
    // Reads e.id, because the parameter was moved from two lines earlier.
    e.original = "/home/u/" + e.id;
    e.trash = "/home/u/.Trash/" + e.id;
    e.source_finding_id = std::move(finding);
    e.extras = "{}";
    return e;
}

// Builds a completed session whose awaiting byte count is known, so the number passed in can be
// recognised in the merged result.
inline dto::Recovery recovery(std::string id, std::uint64_t awaiting) {
    dto::Recovery r;
    r.id = std::move(id);
    r.status = "completed";
    r.awaitingBytes = awaiting;
    r.awaitingBytesKnown = true;
    r.extras = "{}";
    return r;
}

// Leaving the error out gives a receipt with no error, which the facade explains with its standard
// review text.
inline dto::ToolReceipt toolReceipt(std::string job, std::string finding, dto::ToolOutcome state,
                                    std::optional<std::string> error = std::nullopt) {
    dto::ToolReceipt r;
    r.jobId = std::move(job);
    r.findingId = std::move(finding);
    r.state = state;
    r.error = std::move(error);
    r.recovery = "rebuild";
    return r;
}

}  // namespace fake_api
