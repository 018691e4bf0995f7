// The cleanup and restore executor: per entry a checkpoint, a fresh
// running-owner list (moves only), the engine's validation of the entry as
// received, the before-phase report, the checked move and the after-phase
// report, or "failed".

#include <nlohmann/json.hpp>

#include "engine_adapter/planned_moves.hpp"
#include "engine_adapter/plugin.hpp"
#include "engine_adapter/shim.h"
#include "platform/channel/value_json.hpp"

namespace orvane_engine {

namespace pc = platform::channel;
using ov_apple::OVAppleError;

namespace {

constexpr std::string_view kJsonDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kJsonWriteError = 4866;

// The alias is looked up only when the first spelling is not found, so `key` wins where a record
// holds both.
const pc::Value* either_key(const pc::Map& record, std::string_view key, std::string_view alias) {
    if (const auto* value = record.find(key)) return value;
    return record.find(alias);
}

// Compact, keys in ascending order at every depth.
ov_apple::Result<std::string> sorted_json(const pc::Map& entry) {
    auto json = pc::to_json(pc::Value(entry));
    if (!json) return std::unexpected(ov_apple::PlatformError{std::string(kJsonDomain), kJsonWriteError, json.error()});
    // dump() throws on text that is not valid UTF-8; caught here, a bad entry fails alone and the
    // entries after it still run.
    try {
        return json->dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(ov_apple::PlatformError{std::string(kJsonDomain), kJsonWriteError, e.what()});
    }
}

// What the reply will say about one entry. bytes_known keeps a size of 0 that was given apart from
// one that was missing, as both leave bytes at 0.
struct Item {
    pc::Map record;
    std::int64_t bytes = 0;
    bool bytes_known = false;
};

// Cannot fail: a missing key becomes a null, "unknown" or 0, so even an entry that is refused
// later has a record to put its state and reason in. The finding's id falls back to the entry's
// own id.
Item item_of(const pc::Map& entry) {
    Item item;
    const pc::Value* finding = either_key(entry, "source_finding_id", "sourceFindingId");
    if (!finding) finding = entry.find("id");
    item.record.set("id", finding ? *finding : pc::Value());
    const auto* id = entry.find("id");
    item.record.set("entryId", id && id->is_string() ? *id : pc::Value("unknown"));
    const auto* original = entry.find("original");
    item.record.set("path", original ? *original : pc::Value());
    const auto* trash = entry.find("trash");
    item.record.set("trashPath", trash ? *trash : pc::Value());
    const auto* expected = entry.find("expected");
    const auto* snapshot = expected ? expected->get_map() : nullptr;
    const auto* bytes = snapshot ? either_key(*snapshot, "allocated_bytes", "allocatedBytes") : nullptr;
    if (auto n = bytes ? bytes->get_int() : std::nullopt) {
        item.bytes = *n;
        item.bytes_known = true;
    }
    item.record.set("bytes", pc::Value::int64(item.bytes));
    return item;
}

}  // namespace

// Takes one fresh snapshot, sends it to the engine as a JSON array of names, and returns the names
// only once the engine has accepted them. A failure at any stage comes back as an error, which
// stops the move that asked for it.
ov_apple::Result<std::vector<std::string>> OrvaneEnginePlugin::pushRunningOwners() {
    if (!environment_.running_owners)
        return std::unexpected(ov_apple::Failure(OVAppleError::unavailable("running_owner_snapshot_failed")));
    auto owners = environment_.running_owners();
    if (!owners) return std::unexpected(owners.error());
    std::string json;
    try {
        json = nlohmann::json(*owners).dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(ov_apple::PlatformError{std::string(kJsonDomain), kJsonWriteError, e.what()});
    }
    if (auto pushed = status(data(json, ovp_submit_running_owners)); !pushed) return std::unexpected(pushed.error());
    return owners;
}

// Runs the entries in order, and a failed one does not end the loop; its error goes into its own
// item. Nothing here reserves the job's slot although the end releases it, so the slot must
// already be held on entry.
void OrvaneEnginePlugin::runPlannedMoves(const std::string& job, const pc::List& entries, const pc::Map& plan,
                                         bool restore, pc::Responder result) {
    const std::string before = restore ? "willRestore" : "willMove";
    const std::string after = restore ? "didRestore" : "didMove";
    const std::string done = restore ? "restored" : "trashed";

    // The session id is taken from the first entry's job_id or jobId, then from the plan's
    // sessionId, and last from the job itself.
    pc::Value session_id = pc::Value(job);
    const pc::Map* first = entries.empty() ? nullptr : entries.front().get_map();
    if (const auto* value = first ? either_key(*first, "job_id", "jobId") : nullptr) session_id = *value;
    else if (const auto* value = plan.find("sessionId")) session_id = *value;

    // The plan may give its skipped entries as a list or as a bare count. A list counts in full
    // even where a record has no text reason: three records with two reasons give 3 here and two
    // skippedReasons.
    std::int64_t plan_skipped = 0;
    pc::List skipped_reasons;
    if (const auto* skipped = plan.find("skipped")) {
        if (const auto* list = skipped->get_list()) {
            plan_skipped = static_cast<std::int64_t>(list->size());
            for (const auto& record : *list) {
                const auto* map = record.get_map();
                const auto* reason = map ? map->find("reason") : nullptr;
                if (reason && reason->is_string()) skipped_reasons.push_back(*reason);
            }
        } else if (auto count = skipped->get_int()) {
            plan_skipped = *count;
        } else if (auto number = skipped->get_number()) {
            plan_skipped = static_cast<std::int64_t>(*number);
        }
    }

    // moved counts finished renames, and recorded those whose after-phase the engine also
    // accepted. Take three entries: one goes through, one is renamed but its after-phase is
    // refused, one fails validation. That gives moved 2, recorded 1, failures 2, and with
    // plan_skipped 1 the reply says skipped 3.
    std::int64_t moved = 0, recorded = 0, failures = 0, unverified = 0;
    pc::List items;
    items.reserve(entries.size());
    const pc::Map kEmpty;
    for (const auto& value : entries) {
        // A value that is not a map is handled as an empty entry, so it ends as a failed item
        // instead of vanishing from the reply.
        const pc::Map& entry = value.get_map() ? *value.get_map() : kEmpty;
        Item item = item_of(entry);
        const auto* id_value = entry.find("id");
        const std::string* id = id_value ? id_value->get_string() : nullptr;
        bool after_phase = false;

        // Returns at the first step that fails. The order matters: the engine validates the entry
        // and hears the before-phase ahead of the rename, so no file moves without the engine
        // having been told.
        auto outcome = [&]() -> ov_apple::Result<> {
            if (auto ok = checkpoint(job); !ok) return ok;
            if (!id) return std::unexpected(ov_apple::Failure(OVAppleError::unavailable("missing_cleanup_entry")));
            if (!restore) {
                if (auto ok = pushRunningOwners(); !ok) return std::unexpected(ok.error());
            }
            auto json = sorted_json(entry);
            if (!json) return std::unexpected(json.error());
            if (auto ok = status(data(*json, ovp_validate_cleanup_plan)); !ok) return ok;
            if (auto ok = status(pair(*id, before, ovp_submit_cleanup_status)); !ok) return ok;
            // Asked a second time because the snapshot and the engine calls take time; this is the
            // last chance to stop before the file is touched.
            if (auto ok = checkpoint(job); !ok) return ok;
            if (auto ok = plannedRename(entry, restore); !ok) return ok;
            ++moved;
            // Set between the rename and the last report, so a refusal of that report can be told
            // from a failure before the rename was done.
            after_phase = true;
            return status(pair(*id, after, ovp_submit_cleanup_status));
        }();

        if (outcome) {
            ++recorded;
            item.record.set("state", done);
            // Only moves with a known size add to the sum. An addition that would overflow is left
            // out, which keeps the earlier total instead of wrapping.
            if (!restore && item.bytes_known) {
                std::int64_t sum = 0;
                if (!__builtin_add_overflow(unverified, item.bytes, &sum)) unverified = sum;
            }
        } else {
            (void)pair(id ? *id : std::string("unknown"), "failed", ovp_submit_cleanup_status);
            ++failures;
            // "partial" means the rename was done but its after-phase was not accepted, so the
            // item needs recovery; "skipped" means the rename did not succeed.
            item.record.set("state", after_phase ? "partial" : "skipped");
            item.record.set("reason", ov_apple::localized_description(outcome.error()));
            item.record.set("requiresRecovery", after_phase);
        }
        items.push_back(std::move(item.record));
    }

    // No size is claimed as fact: awaitingBytes stays 0 with awaitingBytesKnown false, and the sum
    // of the entries' own figures goes only into unverifiedAwaitingBytes. Here requiresRecovery is
    // true after any failure, while an item sets it only when partial.
    const pc::Map reply{
        {"completed", failures == 0 && plan_skipped == 0},
        {"items", std::move(items)},
        {"skippedReasons", std::move(skipped_reasons)},
        {"sessionId", std::move(session_id)},
        {"movedItems", pc::Value::int64(moved)},
        {"recordedItems", pc::Value::int64(recorded)},
        {"restored", pc::Value::int64(restore ? recorded : 0)},
        {"skipped", pc::Value::int64(failures + plan_skipped)},
        {"awaitingCount", pc::Value::int64(restore ? 0 : recorded)},
        {"awaitingBytes", pc::Value::int64(0)},
        {"unverifiedAwaitingBytes", pc::Value::int64(restore ? 0 : unverified)},
        {"awaitingBytesKnown", false},
        {"actualReclaimedBytes", pc::Value()},
        {"awaitingPermanentDeletion", !restore},
        {"requiresRecovery", failures > 0},
    };
    // The slot is free before the reply leaves, so a job the caller starts
    // on the reply is not refused as another native job.
    release(job);
    finish(std::move(result), pc::Reply::success(reply));
}

}  // namespace orvane_engine
