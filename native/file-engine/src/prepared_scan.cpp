/*
 * Runs a scan whose locations were prepared beforehand, handing them one after another to a worker
 * and reporting the outcome through the emitter. The caller's token must match the prepared one
 * and is spent on use. Each request carries the candidates and digests gathered so far, and the
 * worker's checkpoints are imported back into the engine, so a later location builds on earlier
 * ones. A location that fails becomes an "unreadable" finding and the loop moves on, while a
 * cancellation ends the scan without a "complete" record.
 */
#include "ov_native/engine.hpp"
#include "uuid.hpp"
#include "worker_protocol.hpp"

namespace ov_native {
namespace {

using nlohmann::json;

constexpr const char* kIncomplete = "Location scan did not complete. Its results were not approved for cleanup.";

// Turns a failed location into a finding that offers nothing to clean up. Since bytesKnown is
// false, the 0 in bytes stands for "not measured" and not for an empty location.
json coverage_item(const OVAccessLocation& location, const Error& error, std::string id) {
    const OVInspectionKind kind = inspection_kind(error);
    const char* advice = kind == OVInspectionKind::permission ? "Check access and scan this location again."
                                                              : "Review this location in Finder before scanning again.";
    return {{"issueKind", raw_text(kind)},
            {"id", std::move(id)},
            {"title", location.title},
            {"path", location.path},
            {"category", "Scan coverage"},
            {"tier", "unreadable"},
            {"action", "none"},
            {"recovery", "none"},
            {"bytes", 0},
            {"bytesKnown", false},
            {"reason", "Not fully scanned: " + error.description() + ". " + advice}};
}

}  // namespace

Result<void> OVMacEngine::scan_prepared(const std::string& job, const std::string& token, bool photos) {
    // Tested before any state is touched, so a wrong or already spent token leaves the preparation
    // and the engine's scan state as they were.
    if (!access_state.prepared_token || *access_state.prepared_token != token)
        return std::unexpected(OVError{"Prepare scan access first"});
    std::vector<OVAccessLocation> locations;
    // Recovery locations drop out here, so they count neither in phase_count nor among the
    // completed or failed ones.
    for (const auto& location : access_state.prepared_locations)
        if (location.kind != "recovery") locations.push_back(location);
    // Spent before the work starts: a second call with the same token is refused even if this scan
    // is cancelled or fails.
    access_state.prepared_token.reset();
    reset_scan(job);
    // A single location is its own accounting root; with several, or with none left after the
    // filter, the home folder is used.
    settings.accounting_root = locations.size() == 1 ? locations.front().path : settings.home;
    progress_state.phase_count = static_cast<std::int64_t>(locations.size());
    progress_state.phase_index = 0;
    progress_state.phase_name.clear();
    progress_state.started = settings.clock();
    std::int64_t completed = 0;
    std::int64_t failed = 0;

    for (const auto& location : locations) {
        if (auto checked = check_cancellation(job); !checked) return checked;
        ++progress_state.phase_index;
        progress_state.phase_name = location.title;
        progress(job, location.title, true);
        // The worker's count covers its own location only, so it is added to the total at the
        // start. With a base of 500, a line reporting 20 shows 520, and a later line reporting 35
        // shows 535, not 555.
        const std::int64_t base = progress_state.processed;

        // Wrapped in a lambda so that an early return gives up this location alone; the code after
        // it decides whether the whole scan goes on.
        auto scanned = [&]() -> Result<void> {
            auto record = location.json();
            if (!record) return std::unexpected(OVError{std::move(record.error())});
            // The candidates and digests gathered so far, as a final checkpoint carries them.
            auto gathered = export_checkpoint(std::vector<std::string>{}, true);
            if (!gathered) return std::unexpected(std::move(gathered.error()));
            json trees = json::array();
            for (const auto& root : scan_state.generated_roots)
                if (has_measured_finding(root)) trees.push_back(root);
            // A location without an entry sends an empty array, so the "children" field is present
            // either way.
            const auto children = access_state.verified_children.find(location.path);
            json request = {
                {"mode", worker_protocol::kScan},
                {"location", std::move(*record)},
                {"photos", photos},
                {"children", children != access_state.verified_children.end() ? json(children->second) : json::array()},
                {"duplicateCandidates", std::move((*gathered)["duplicateCandidates"])},
                {"digestCache", std::move((*gathered)["digestCache"])},
                {"inspectedTrees", std::move(trees)}};
            // Called while the worker is still running. Progress and checkpoint lines act on the
            // engine, other types pass without effect, and a failed import is handed back to the
            // reader.
            auto receive = [&](const json& line) -> Result<void> {
                const auto type = worker_protocol::read_type(line);
                if (type == worker_protocol::LineType::progress) {
                    progress_state.processed = base + worker_protocol::processed_of(line);
                    const std::string* label = worker_protocol::label_of(line);
                    progress(job, label != nullptr ? *label : location.title, true);
                } else if (type == worker_protocol::LineType::checkpoint) {
                    return import_checkpoint(line, job);
                }
                return {};
            };
            auto lines = read_worker(job, request, settings.worker_idle_timeout, receive);
            if (!lines) return std::unexpected(std::move(lines.error()));
            // A worker that exits normally has not necessarily finished its scan. Only a final
            // checkpoint among the returned lines makes the location count as completed.
            if (worker_protocol::has_final_checkpoint(*lines)) return {};
            return std::unexpected(OVError{kIncomplete});
        }();
        if (scanned) {
            ++completed;
            continue;
        }
        // A cancelled worker run also comes back as an error. Asking here first keeps a cancelled
        // location from being counted and shown as unreadable.
        if (workers_.cancelled(job)) return std::unexpected(std::move(scanned.error()));
        ++failed;
        auto id = new_uuid();
        // The finding cannot be emitted without an id, so this ends the entire scan and not just
        // the location.
        if (!id) return std::unexpected(SystemError{"RAND_bytes", EIO, nullptr});
        settings.emitter(json{
            {"jobId", job}, {"type", "finding"}, {"item", coverage_item(location, scanned.error(), std::move(*id))}});
    }
    // Catches a cancellation that arrived during the last location, after the check at the top of
    // the loop had run for the last time.
    if (auto checked = check_cancellation(job); !checked) return checked;

    // Failed locations do not hold back this record: with three locations of which one failed, it
    // reports 2 completed and 1 failed. Storage figures from the preparation are preferred, and
    // taken afresh only if there are none.
    StorageRecord complete = access_state.prepared_storage ? *access_state.prepared_storage : storage(settings.home);
    complete["jobId"] = job;
    complete["type"] = "complete";
    complete["processed"] = progress_state.processed;
    complete["completedLocations"] = completed;
    complete["failedLocations"] = failed;
    settings.emitter(complete);
    return {};
}

}  // namespace ov_native
