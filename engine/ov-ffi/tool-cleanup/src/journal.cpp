// The tool job's journal: commit, outcome, abort and the settling at start.

#include <limits>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_ffi/tool_cleanup_testing.hpp"
#include "ov_json/tree.hpp"
#include "ov_scan/identity.hpp"
#include "ov_scan/scan.hpp"
#include "ov_store/job.hpp"
#include "ov_store/store.hpp"

namespace ov_ffi::tool_cleanup {

namespace {

using nlohmann::json;
using ov_store::JobStatus;

// The journal is stored as a finding of the tool job under this id, so it is read with
// store.finding and rewritten with update_saved_finding. The member "intent" inside the record is
// a separate thing: it holds the serialised ToolCleanupIntent.
constexpr std::string_view kJournalId = "intent";
constexpr std::string_view kMissingIntent = "Missing committed tool intent";

// A plain global without a lock, read once per finish_tool_cleanup; null skips the call.
void (*after_finding_update)() = nullptr;

// Paused counts too, so abort and reconcile also end a paused job, whereas finish_tool_cleanup
// accepts a Running one only.
bool unfinished(JobStatus status) { return status == JobStatus::Running || status == JobStatus::Paused; }

// The journal record of a tool job, or `missing` when it has none.
Outcome<json> journal(const ov_store::Store& store, std::string_view job_id, std::string_view missing) {
    auto record = store.finding(job_id, kJournalId);
    if (!record) return store_error(record.error());
    // A record that is not a JSON object is refused like an absent one, so callers can use find
    // and operator[] with string keys without checking the type again.
    if (!*record || !(*record)->is_object()) return refuse(missing);
    return std::move(**record);
}

// An absent or non-string phase matches nothing, so a damaged record ends in the caller's refusal
// instead of a JSON type exception.
bool phase_is(const json& record, std::string_view phase) {
    const auto found = record.find("phase");
    return found != record.end() && found->is_string() && found->get_ref<const std::string&>() == phase;
}

// The receipt for a job with no usable recorded result. It has no exit status or snapshot, because
// nothing can be said about them.
json short_receipt(std::string_view job_id, std::string_view state) {
    return json{
        {"jobId", job_id}, {"state", state}, {"requiresAttention", true}, {"recovery", "none"}, {"neverReplay", true}};
}

// Table of outcomes: only a clean exit with a known remainder can succeed.
std::string_view outcome(const ToolExecution& run) {
    // The order matters. Exit status 3 with the cache gone is still "failed", although there is no
    // snapshot. With exit 0 and a known remainder, no snapshot gives "deleted", a snapshot without
    // files gives "cleared" and any other gives "partial".
    if (run.exit_status != 0 || !run.remaining_known) return "failed";
    if (!run.remaining_snapshot) return "deleted";
    return run.empty_contents ? "cleared" : "partial";
}

}  // namespace

void testing::set_after_finding_update(void (*hook)()) { after_finding_update = hook; }

// All or nothing across the batch: the first failure aborts the jobs already prepared and ends the
// loop. With three intents where the second fails, the first is aborted and the third is never
// attempted. An empty list succeeds without a write.
Outcome<void> commit_tool_cleanup_intents(const ov_store::Store& store, const std::vector<ToolCleanupIntent>& intents) {
    std::vector<std::string_view> committed;
    committed.reserve(intents.size());
    for (const ToolCleanupIntent& intent : intents) {
        std::string failure;
        // Both steps leave their message in `failure`, which becomes the abort reason of the
        // earlier jobs as well as the error returned. The intent that failed is not in
        // `committed`, so it is not aborted here.
        if (auto value = intent_json(intent); !value) {
            failure = value.error();
        } else if (auto job = store.prepare_tool_job(intent.job_id, *value); !job) {
            failure = job.error().display();
        } else {
            committed.push_back(intent.job_id);
            continue;
        }
        std::string abort_failures;
        // A failed abort does not stop the loop, since the remaining jobs would otherwise keep an
        // "executing" journal. The messages are joined with "; " and appended to the original
        // failure, which stays first.
        for (std::string_view job_id : committed) {
            if (auto aborted = abort_prepared_tool_cleanup(store, job_id, failure); !aborted) {
                if (!abort_failures.empty()) abort_failures += "; ";
                abort_failures += aborted.error();
            }
        }
        if (abort_failures.empty()) return std::unexpected(std::move(failure));
        return std::unexpected(failure + "; failed abort persistence: " + abort_failures);
    }
    return {};
}

// Proves what is left at the cache path after the tool ran. `observed` is the identity the caller
// read beforehand; the scan's root and a second read afterwards must both equal it, so the
// snapshot returned belongs to one unchanged object.
Outcome<Postcondition> observe_remaining_cache(const ToolCleanupIntent& intent, const ov_scan::FileIdentity& observed,
                                               const ov_scan::Cancellation& cancel) {
    const std::string& cache = intent.plan.cache;
    // A different device means something else is now mounted or linked at the path, and following
    // a symbolic link would measure a place outside the plan.
    if (observed.device != intent.source_snapshot.root.device || ov_base::is_symbolic_link(observed.mode) ||
        observed.dataless())
        return refuse("Cache scope changed after owning-tool execution");
    if (!ov_base::is_directory(observed.mode)) {
        // Something other than a folder now stands at the cache path. It is recorded as a
        // non-empty remainder, so even exit status 0 gives "partial", not "cleared".
        auto file = snapshot(cache, intent.home, intent.history, cancel);
        if (!file) return std::unexpected(file.error());
        return Postcondition{.snapshot = std::move(*file), .empty_contents = false};
    }

    // Metadata only: no digest cache, and no file is ever large enough to hash.
    ov_scan::ScanRequest request;
    request.protocol_version = 1;
    request.job_id = "tool-postcondition";
    request.roots = {cache};
    request.hash_concurrency = 1;
    request.queue_capacity = 1;
    request.minimum_bytes = std::numeric_limits<std::uint64_t>::max();
    request.force_portable_walker = false;
    request.home = intent.home;
    request.history = intent.history;
    std::optional<ov_scan::TreeSnapshot> kept;
    // The scan may report snapshots of other paths as well, so only the one for the cache itself
    // is kept. It is copied out because the event is only borrowed during the callback.
    auto summary = ov_scan::scan(request, cancel, [&](const ov_scan::ScanEvent& event) {
        if (const auto* snap = std::get_if<ov_scan::EventData::Snapshot>(&event.data.value);
            snap && ov_base::paths::equal(snap->path, cache))
            kept = snap->snapshot;
    });
    if (!summary) return std::unexpected(cleanup::error(summary.error()));
    // The folders above the cache are checked against the intent once the scan is over, so a
    // parent swapped during the walk does not pass as the same place.
    OV_TRY(policy_environment::revalidate_ancestors(intent.parents));
    if (!kept) return refuse("No complete cache postcondition");

    constexpr std::string_view kChanged = "Cache changed during postcondition verification";
    // Partial coverage or a cancelled scan could miss files, and the count below would then report
    // a full cache as empty.
    if (!summary->coverage_complete || summary->cancelled || cancel.is_cancelled() || kept->root != observed)
        return refuse(kChanged);
    // The scan's root identity says nothing about changes made after it was taken, hence this last
    // read of the path itself.
    auto again = ov_scan::read_identity(cache);
    if (!again) return std::unexpected(cleanup::error(again.error()));
    if (*again != observed) return refuse(kChanged);
    // Folders do not count: a cache reduced to empty folders has zero files and becomes "cleared"
    // when the tool exited with 0.
    return Postcondition{.snapshot = std::move(*kept), .empty_contents = summary->files == 0};
}

// Records the outcome in two writes: first the scan's finding, then the end of the job with its
// receipt and journal. If the process stops between them, the journal still says "executing" and
// reconcile_interrupted_tool settles the job as interrupted.
Outcome<nlohmann::json> finish_tool_cleanup(const ov_store::Store& store, const ToolCleanupIntent& intent,
                                            const ToolExecution& execution) {
    auto record = journal(store, intent.job_id, kMissingIntent);
    if (!record) return std::unexpected(record.error());
    auto job = store.job(intent.job_id);
    if (!job) return store_error(job.error());
    auto given = intent_json(intent);
    if (!given) return std::unexpected(given.error());
    const auto stored = record->find("intent");
    // The caller's intent must equal the journal's copy member for member. A second call for the
    // same job is refused as well, because the first one left the phase at "finished". `stored`
    // points into `record`, which must stay unmodified until the final journal is built.
    if (job->status != JobStatus::Running || !phase_is(*record, "executing") || stored == record->end() ||
        *stored != *given)
        return refuse("Tool authority is inactive or changed");

    const std::string_view state = outcome(execution);
    const bool success = state == "deleted" || state == "cleared";
    json remaining = nullptr;
    // Serialised before the first write, so a failure here leaves both the finding and the job as
    // they were.
    if (execution.remaining_snapshot) {
        auto value = ov_json::to_value(*execution.remaining_snapshot);
        if (!value) return std::unexpected(value.error());
        remaining = std::move(*value);
    }

    auto source = store.finding(intent.scan_job_id, intent.finding_id);
    if (!source) return store_error(source.error());
    if (!*source || !(*source)->is_object()) return refuse("Source finding missing");
    json& finding = **source;
    finding["lastToolOutcome"] = state;
    finding["requiresAttention"] = !success;
    // With nothing observed, the zero bytes count as fact only if the remainder is known;
    // otherwise bytesKnown is false. The action becomes "none" even after a failure, so
    // validate_tool_cleanup will not accept this finding again.
    if (!execution.remaining_snapshot) {
        finding["action"] = "none";
        finding["bytes"] = 0;
        finding["bytesKnown"] = execution.remaining_known;
    } else {
        // Snapshot, identity and size are replaced together so that the finding describes the disk
        // after the run. A "partial" or "failed" outcome keeps its action and can be selected
        // again, while "cleared" has nothing left to offer.
        finding["snapshot"] = remaining;
        finding["identity"] = remaining["root"];
        finding["bytes"] = execution.remaining_snapshot->bytes;
        finding["bytesKnown"] = true;
        if (state == "cleared") finding["action"] = "none";
    }
    OV_TRY(store.update_saved_finding(intent.scan_job_id, intent.finding_id, finding));
    if (after_finding_update) after_finding_update();

    json receipt{{"jobId", intent.job_id},
                 {"findingId", intent.finding_id},
                 {"state", state},
                 {"exitStatus", execution.exit_status},
                 {"remainingKnown", execution.remaining_known},
                 {"remainingSnapshot", remaining},
                 {"emptyContents", execution.empty_contents},
                 {"error", execution.error ? json(*execution.error) : json(nullptr)},
                 {"recovery", "none"},
                 {"awaitingTrash", false},
                 {"requiresAttention", !success}};
    // The whole receipt goes into the journal, so a later reconcile can return the recorded result
    // without looking at the disk.
    json finished{{"id", kJournalId}, {"phase", "finished"}, {"intent", *stored}, {"result", receipt}};
    json checkpoint{{"phase", "finished"}, {"result", receipt}};
    if (auto ended =
            store.finalize_job_with_receipt(intent.job_id, success ? JobStatus::Completed : JobStatus::Failed, receipt,
                                            {{std::string(kJournalId), std::move(finished)}}, checkpoint);
        !ended)
        return store_error(ended.error());
    return receipt;
}

// Ends a job whose tool was not started. Only the phase "executing" may be aborted, so a second
// abort, or one after the outcome was recorded, is refused and changes nothing.
Outcome<void> abort_prepared_tool_cleanup(const ov_store::Store& store, std::string_view job_id,
                                          std::string_view reason) {
    auto record = journal(store, job_id, kMissingIntent);
    if (!record) return std::unexpected(record.error());
    if (!phase_is(*record, "executing")) return refuse("Tool intent is no longer pending");
    (*record)["phase"] = "aborted";
    (*record)["error"] = reason;
    (*record)["neverReplay"] = true;
    auto job = store.job(job_id);
    if (!job) return store_error(job.error());
    // The status first: should the journal write fail, the job is already
    // failed and is never settled or run again.
    if (unfinished(job->status))
        OV_TRY(store.transition_job(job_id, JobStatus::Failed, false));
    OV_TRY(store.update_saved_finding(job_id, kJournalId, *record));
    return {};
}

// Turns whatever the journal says into a receipt and ends the job if it is still running or
// paused. The tool is not started and the disk is not examined. For a job that has already ended
// nothing is written, so calling it again only rebuilds the receipt.
Outcome<nlohmann::json> reconcile_interrupted_tool(const ov_store::Store& store, std::string_view job_id) {
    auto record = journal(store, job_id, "Missing tool journal");
    if (!record) return std::unexpected(record.error());
    static const json kNull;
    const auto stored = record->find("intent");
    auto intent = read_intent(stored != record->end() ? *stored : kNull);
    if (!intent) return std::unexpected(intent.error());
    // The id inside the intent must match the job it was found under, or one job would be settled
    // with another's record.
    if (intent->job_id != job_id) return refuse("Tool journal job identity changed");

    json receipt;
    // By default the journal is written back as found and the job fails. Only an "executing"
    // journal is replaced, and only a recorded "deleted" or "cleared" raises the status to
    // Completed.
    json written = *record;
    JobStatus status = JobStatus::Failed;
    if (phase_is(*record, "finished")) {
        const auto result = record->find("result");
        if (result != record->end() && result->is_object()) {
            receipt = *result;
            const auto state = result->find("state");
            if (state != result->end() && (*state == "deleted" || *state == "cleared")) status = JobStatus::Completed;
        } else {
            receipt = short_receipt(job_id, "unverified");
        }
        // Added to the returned copy only; `written` was copied earlier and keeps the result as
        // recorded.
        receipt["neverReplay"] = true;
    } else if (phase_is(*record, "executing")) {
        // Whether the tool started before the process ended cannot be told.
        receipt = short_receipt(job_id, "interrupted");
        // The phase moves on to "interrupted", so a later call takes that branch and gives the
        // same receipt.
        written = json{{"id", kJournalId}, {"phase", "interrupted"}, {"intent", *stored}, {"result", receipt}};
    } else if (phase_is(*record, "aborted")) {
        receipt = short_receipt(job_id, "aborted");
    } else if (phase_is(*record, "interrupted")) {
        receipt = short_receipt(job_id, "interrupted");
    } else {
        return refuse("Unknown tool journal phase");
    }

    auto job = store.job(job_id);
    if (!job) return store_error(job.error());
    if (unfinished(job->status))
        if (auto ended = store.finalize_job_with_receipt(job_id, status, receipt,
                                                         {{std::string(kJournalId), std::move(written)}}, receipt);
            !ended)
            return store_error(ended.error());
    return receipt;
}

}  // namespace ov_ffi::tool_cleanup
