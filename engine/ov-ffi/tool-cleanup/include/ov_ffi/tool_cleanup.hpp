#pragma once
// Caches that only their own tool may clear (npm, pip, uv): the durable intent
// proven at confirmation, its journal in the store, the outcome of the one run
// the intent allows, and the settling of jobs that never reached their end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/policy_environment.hpp"
#include "ov_ffi/policy_records.hpp"
#include "ov_json/record.hpp"
#include "ov_scan/records.hpp"
#include "ov_ffi/outcome.hpp"

namespace ov_store {
class Store;
}

namespace ov_ffi::tool_cleanup {

using policy_environment::ToolCandidates;
using policy_environment::ToolPlan;

// Everything proven about one selected tool cache when the user confirmed.
struct ToolCleanupIntent {
    std::string job_id;  // "tool-cleanup-" and 64 lowercase hex digits
    std::string scan_job_id;
    std::string finding_id;
    ToolPlan plan;
    ov_scan::TreeSnapshot source_snapshot;    // the cache folder
    ov_scan::TreeSnapshot mutation_snapshot;  // the folder the tool may change
    std::vector<ov_scan::ScanFile> parents;   // the mutation root's ancestors, nearest first
    std::vector<ov_scan::ScanFile> executable_parents;
    std::string home;
    std::string history;

    bool operator==(const ToolCleanupIntent&) const = default;
};

// The intent as a JSON object (keys in byte order), and back: all ten keys
// required, unknown ones passed over.
Outcome<nlohmann::json> intent_json(const ToolCleanupIntent& intent);
Outcome<ToolCleanupIntent> read_intent(const nlohmann::json& value);

// One intent per selected finding id, in order, or the first refusal. Reads
// the store and the disk, writes nothing. `candidates` are the programs the
// executable must still resolve to.
Outcome<std::vector<ToolCleanupIntent>> validate_tool_cleanup_intents(
    const ov_store::Store& store, std::string_view scan_job_id, const std::vector<std::string>& selections,
    bool confirmed, const std::string& home, const std::string& history, const std::vector<std::string>& approved_roots,
    const std::set<std::string>& running_owners,
    const ToolCandidates& candidates = policy_environment::default_tool_candidates());

// Stores each intent as a running "toolCleanup" job whose journal reads
// "executing". When one cannot be stored, the jobs this call already stored
// are aborted with that failure's text.
Outcome<void> commit_tool_cleanup_intents(const ov_store::Store& store, const std::vector<ToolCleanupIntent>& intents);

// Validation followed by the commit.
Outcome<ToolCleanupIntent> prepare_tool_cleanup(
    const ov_store::Store& store, std::string_view scan_job_id, const std::string& finding_id, bool confirmed,
    const std::string& home, const std::string& history, const std::vector<std::string>& approved_roots,
    const std::set<std::string>& running_owners,
    const ToolCandidates& candidates = policy_environment::default_tool_candidates());
Outcome<std::vector<ToolCleanupIntent>> prepare_tool_cleanup_batch(
    const ov_store::Store& store, std::string_view scan_job_id, const std::vector<std::string>& finding_ids,
    bool confirmed, const std::string& home, const std::string& history, const std::vector<std::string>& approved_roots,
    const std::set<std::string>& running_owners,
    const ToolCandidates& candidates = policy_environment::default_tool_candidates());

// Whether a process that matters for the plan's cache is among the running
// owners (ASCII letters compared without case).
bool active(const ToolPlan& plan, const std::set<std::string>& running_owners);

// The tree snapshot compared before and after a run.
Outcome<ov_scan::TreeSnapshot> snapshot(std::string_view path, const std::string& home, const std::string& history,
                                        const ov_scan::Cancellation& cancel);

// What one run left behind, as the tool run assembles it.
struct ToolExecution {
    std::optional<std::string> error;  // absent when the tool ran and its status was read
    std::optional<ov_scan::TreeSnapshot> remaining_snapshot;
    std::int32_t exit_status = -1;
    bool remaining_known = false;
    bool empty_contents = false;
};

struct Postcondition {
    ov_scan::TreeSnapshot snapshot;
    bool empty_contents = false;  // no file below the cache folder; folders may remain
};

// Proves what is left at the cache path after a run, reading metadata only.
// `observed` is the cache path's identity read right after the run.
Outcome<Postcondition> observe_remaining_cache(const ToolCleanupIntent& intent, const ov_scan::FileIdentity& observed,
                                               const ov_scan::Cancellation& cancel);

// Decides the outcome, updates the selected finding, then ends the job with
// the journal's "finished" record and answers the receipt.
Outcome<nlohmann::json> finish_tool_cleanup(const ov_store::Store& store, const ToolCleanupIntent& intent,
                                            const ToolExecution& execution);

// Withdraws a committed job whose tool has not run; never runs it.
Outcome<void> abort_prepared_tool_cleanup(const ov_store::Store& store, std::string_view job_id,
                                          std::string_view reason);

// Settles, at engine start, a tool job left running or paused, from its
// journal alone; never runs the tool. Answers the receipt.
Outcome<nlohmann::json> reconcile_interrupted_tool(const ov_store::Store& store, std::string_view job_id);

inline constexpr std::string_view kDeadlineText = "Command cancelled or deadline exceeded";

// Runs a plan's tool; answers its exit status (-1 after a signal) or why it
// did not run to its end.
class ToolExecutor {
public:
    virtual ~ToolExecutor() = default;
    virtual Outcome<std::int32_t> execute(const ToolPlan& plan, const ov_scan::Cancellation& cancel) = 0;
};

struct ToolRunLimits {
    std::chrono::milliseconds deadline{120'000};
    std::chrono::milliseconds poll{10};
    // How long the output may stay open once the tool has ended.
    std::chrono::milliseconds close_grace{100};
};

// The tool as a child of its own process group: no shell, a fixed
// environment, "/" as working folder, output drained and discarded.
class ProcessToolExecutor final : public ToolExecutor {
public:
    ProcessToolExecutor() = default;
    explicit ProcessToolExecutor(ToolRunLimits limits) : limits_(limits) {}
    Outcome<std::int32_t> execute(const ToolPlan& plan, const ov_scan::Cancellation& cancel) override;

private:
    ToolRunLimits limits_;
};

// The environment every tool gets, nothing inherited.
const std::vector<std::string>& tool_environment();

}  // namespace ov_ffi::tool_cleanup

template <>
struct ov_json::RecordTraits<ov_ffi::tool_cleanup::ToolCleanupIntent> {
    using T = ov_ffi::tool_cleanup::ToolCleanupIntent;
    static constexpr std::string_view name = "struct ToolCleanupIntent";
    static constexpr auto fields = std::make_tuple(
        field("jobId", &T::job_id), field("scanJobId", &T::scan_job_id), field("findingId", &T::finding_id),
        field("plan", &T::plan), field("sourceSnapshot", &T::source_snapshot),
        field("mutationSnapshot", &T::mutation_snapshot), field("parents", &T::parents),
        field("executableParents", &T::executable_parents), field("home", &T::home), field("history", &T::history));
};
