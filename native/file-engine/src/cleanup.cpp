/*
 * Carries out a confirmed cleanup: it refuses the whole request if any id is unknown or repeated,
 * then treats the items one after another and reports each by an event. Every item is checked
 * again against the state its scan recorded before it goes to its own tool or to the Trash. Moves
 * to the Trash are written to the history both before and after they happen, so a record exists at
 * each point where the run could break off. Fields of the run hold how far the current item got,
 * and the failure path reads them to decide whether it counts as moved or skipped.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include <platform/fs/fs.hpp>

#include "history_files.hpp"
#include "inspect.hpp"
#include "moves.hpp"
#include "ov_native/engine.hpp"
#include "uuid.hpp"

namespace ov_native {
namespace {

constexpr const char* kStale = "Unknown or stale scan selection; scan again";
constexpr const char* kManualReview = "This item requires manual review in its owning app";
constexpr const char* kOwnerRunning = "Owning application is running";
constexpr const char* kKeepOneCopy = "Keep at least one verified copy from each duplicate group";
constexpr const char* kChanged = "Files changed since the scan; scan again";
constexpr const char* kOriginalUnverified = "Compression original needs verified input matching before removal";
constexpr const char* kHardLinked = "Hard-linked files need manual review";
constexpr const char* kHistoryUnsaved =
    "Recovery history could not be saved; inspect original and Trash before continuing";
constexpr const char* kSwapped = "The item or one of its folders changed since it was checked.";
constexpr const char* kAccountingNote =
    "Available storage is measured only on the displayed volume. Selected items on other volumes are excluded "
    "from that observed change; bytes awaiting deletion are separate estimates.";

// A missing key and a value that is no string both give an empty text, which matches no action and
// so leads to refusal.
std::string text_of(const nlohmann::json& item, const char* key) {
    const auto found = item.find(key);
    return found != item.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool exists_following(const std::string& path) { return platform::fs::status_following(AT_FDCWD, path).has_value(); }

// The character after the prefix has to be a slash: "/a/b" holds "/a/b/c" but not "/a/bc". The
// length is compared first, which keeps the index within the path.
bool inside_item(std::string_view path, std::string_view item) {
    return path == item || (path.size() > item.size() && path.starts_with(item) && path[item.size()] == '/');
}

// One run of a cleanup: its session and the events of its items.
class CleanupRun {
public:
    // Keeps references to both arguments, so the engine and the job text have to outlive the run.
    CleanupRun(OVMacEngine& engine, const std::string& job) : engine_(engine), job_(job) {}

    // Prepares the session in memory only. Nothing is written until the first item is about to be
    // moved, so a run that skips everything leaves no history.
    Result<void> begin(const std::vector<std::string>& ids) {
        auto id = new_uuid();
        if (!id) return std::unexpected(system_failure("RAND_bytes", EIO));
        session_.id = std::move(*id);
        session_.created =
            std::chrono::duration<double>(engine_.settings.clock().time_since_epoch()).count() - kUnixOf2001;
        const auto& state = engine_.scan_state;
        // The special kind applies to a request for exactly one inspected original; two originals
        // selected together form an ordinary session.
        if (ids.size() == 1 && state.inspected_original_ids.contains(ids.front()))
            session_.kind = "compressionOriginal";
        return {};
    }

    // Returns no error: whatever goes wrong becomes this item's event, and the run continues with
    // the next id.
    void item(const std::string& id) {
        const auto found = engine_.scan_state.findings.find(id);
        if (found == engine_.scan_state.findings.end()) return skipped(id, kManualReview);
        // A copy, because the finding is erased from the map once it is moved while its id and
        // path are still needed for the event.
        const OVFinding finding = found->second;
        const std::string action = text_of(finding.json, "action");
        if ((action != "trash" && action != "tool") || text_of(finding.json, "tier") == "protected" ||
            !finding.snapshot)
            return skipped(id, kManualReview);
        // Cleared for each item, as the failure path would otherwise judge this one by where the
        // previous one went.
        trash_.reset();
        proven_.reset();
        measured_ = 0;
        if (auto done = checked_and_removed(finding); !done) failed(finding, done.error());
    }

    void complete(const std::set<std::uint64_t>& devices, const Result<OVIdentity>& accounting) {
        nlohmann::json event = engine_.storage();
        event["jobId"] = job_;
        event["type"] = "complete";
        // Skipped items and those cleaned by a tool add nothing to the session, so such a run has
        // no session id to report. An item counts from the moment its move is recorded as pending,
        // even if the move then fails.
        if (session_.items.empty()) {
            event["awaitingBytes"] = 0;
            event["awaitingBytesKnown"] = true;
            event["unverifiedAwaitingBytes"] = 0;
        } else {
            event["sessionId"] = session_.id;
            // The stored session is preferred for the figures. The one in memory serves when the
            // history cannot be read or does not contain it.
            const OVHistorySession* presented = &session_;
            auto sessions = engine_.history();
            if (sessions)
                for (const auto& stored : *sessions)
                    if (stored.id == session_.id) {
                        presented = &stored;
                        break;
                    }
            const auto presentation = engine_.history_presentation(*presented);
            for (const char* key : {"awaitingBytes", "awaitingBytesKnown", "unverifiedAwaitingBytes"})
                event[key] = presentation[key];
        }
        event["selectedVolumeIds"] = std::vector<std::uint64_t>(devices.begin(), devices.end());
        // With accounting on volume 1, a selection on {1} is inside, while {2} and {1, 2} are
        // outside. If the accounting volume could not be read, any selected volume counts as
        // outside, since nothing shows that the figures cover it.
        const bool outside =
            !devices.empty() &&
            (!accounting || std::any_of(devices.begin(), devices.end(),
                                        [&](std::uint64_t device) { return device != accounting->device; }));
        event["mixedVolumes"] = outside || devices.size() > 1;
        if (outside) {
            event["accountingScope"] = "primaryVolumeOnly";
            event["accountingNote"] = kAccountingNote;
        }
        engine_.settings.emitter(event);
    }

private:
    Result<void> save() {
        // A writer in the settings takes the place of the engine's own save, and its failure is
        // handled the same way.
        if (engine_.settings.session_writer) return engine_.settings.session_writer(session_);
        return engine_.save(session_);
    }

    void finished(const std::string& id, const char* state, std::int64_t bytes, const std::optional<std::string>& reason) {
        nlohmann::json event{{"jobId", job_}, {"type", "itemComplete"}, {"id", id}, {"state", state}, {"bytes", bytes}};
        if (reason) event["reason"] = *reason;
        engine_.settings.emitter(event);
    }
    void skipped(const std::string& id, const std::string& reason) { finished(id, "skipped", 0, reason); }
    // Used when the object is gone from its place but a later step failed. The finding is erased
    // so it cannot be selected again, and the measured bytes are reported as moved.
    void trashed_for_review(const OVFinding& finding, const Error& error) {
        engine_.scan_state.findings.erase(finding.id);
        finished(finding.id, "trashed", measured_,
                 "Moved to Trash, but recovery verification needs review: " + error.description() +
                     ". Use Finder to inspect this item.");
    }

    // An item whose object reached the Trash and left its place counts as
    // moved, whatever failed after. The engine's own move proved the arrival
    // through the folders it held, so a later look-up by path that a swapped
    // Trash folder fools cannot turn it into "skipped".
    void failed(const OVFinding& finding, const Error& error) {
        // Counts as moved when a Trash path is known, the arrival was proven or something is
        // there, and the original place no longer holds the item. After a successful move back the
        // last test fails, and the item is reported as skipped.
        if (trash_ && (proven_ || something_at(*trash_)) && !proven_at(finding.url))
            return trashed_for_review(finding, error);
        skipped(finding.id, error.description());
    }

    // Tells whether the item is still in its place. Without a proven identity anything at the path
    // counts; with one, a different object does not. An identity that cannot be read counts as
    // still there, so the item is not reported as moved on a guess.
    bool proven_at(const std::string& path) const {
        if (!something_at(path)) return false;
        if (!proven_) return true;
        auto here = OVIdentity::read(path);
        return !here || same_object(*here, *proven_);
    }

    // For each group with a key inside the item, looks for an existing copy outside it and
    // compares digests computed now. Removing "/d" with the group "/d/a", "/e/a" needs "/e/a" to
    // exist and match; if both lay under "/d", the removal is refused.
    Result<void> keep_one_copy(const std::string& path) {
        for (const auto& [member, group] : engine_.scan_state.duplicate_groups) {
            if (!inside_item(member, path)) continue;
            std::optional<std::string> survivor;
            for (const auto& copy : group)
                if (!inside_item(copy, path) && exists_following(copy)) {
                    survivor = copy;
                    break;
                }
            if (!survivor) return std::unexpected(OVError{kKeepOneCopy});
            auto mine = engine_.sha256(member, job_, false);
            if (!mine) return std::unexpected(std::move(mine.error()));
            auto theirs = engine_.sha256(*survivor, job_, false);
            if (!theirs) return std::unexpected(std::move(theirs.error()));
            if (*mine != *theirs) return std::unexpected(OVError{kKeepOneCopy});
        }
        return {};
    }

    // The object now at the path, which must be the one the scan measured.
    Result<std::pair<OVIdentity, OVSnapshot>> unchanged(const OVFinding& finding, const char* changed_text) {
        auto identity = eligible_object(engine_, finding.url);
        if (!identity) return std::unexpected(std::move(identity.error()));
        auto tree = engine_.snapshot(finding.url, job_, false, false);
        if (!tree) return std::unexpected(std::move(tree.error()));
        // Two comparisons: the snapshot's root against the identity read just before, which shows
        // a swap between the two reads, and the tree against the scan's. The finding has to have a
        // snapshot here, which item() ensures.
        if (tree->root != *identity || *tree != *finding.snapshot) return std::unexpected(OVError{changed_text});
        return std::pair{std::move(*identity), std::move(*tree)};
    }

    // An inspected original may go only if a validated digest is on record and the file still has
    // it. The object is compared once more afterwards, because it could have changed while it was
    // being hashed.
    Result<void> original_verified(const OVFinding& finding) {
        const auto& digests = engine_.scan_state.validated_original_digests;
        const auto digest = digests.find(finding.id);
        if (digest == digests.end()) return std::unexpected(OVError{kOriginalUnverified});
        auto computed = engine_.sha256(finding.url, job_, false);
        if (!computed) return std::unexpected(std::move(computed.error()));
        if (*computed != digest->second) return std::unexpected(OVError{kOriginalUnverified});
        if (auto again = unchanged(finding, kOriginalUnverified); !again) return std::unexpected(std::move(again.error()));
        return {};
    }

    // Refusals that need no reading come first. The comparison with the scan follows the slower
    // duplicate and process checks, so that little time passes between it and the move, and its
    // identity is the one the move has to find.
    Result<void> checked_and_removed(const OVFinding& finding) {
        const std::string& path = finding.url;
        // Asked again now, as the application may have been started after the scan.
        if (finding.owner && engine_.running_owners().contains(*finding.owner))
            return std::unexpected(OVError{kOwnerRunning});
        if (auto checked = engine_.check_path(path, false, false); !checked) return checked;
        if (auto kept = keep_one_copy(path); !kept) return kept;
        if (auto idle = engine_.check_active_processes(path); !idle) return idle;
        auto now = unchanged(finding, kChanged);
        if (!now) return std::unexpected(std::move(now.error()));
        const auto& [identity, tree] = *now;
        measured_ = tree.bytes;
        if (engine_.scan_state.inspected_original_ids.contains(finding.id))
            if (auto verified = original_verified(finding); !verified) return verified;
        // Removing one name of a file with several frees no space while the others remain. Folders
        // are exempt, since their link count normally exceeds 1.
        if (S_ISREG(identity.mode) && identity.links != 1) return std::unexpected(OVError{kHardLinked});

        const auto plan = engine_.scan_state.tool_plans.find(finding.id);
        // A finding with a plan is handed to its tool and leaves here, so it gets neither a
        // history entry nor a place in the Trash.
        if (plan != engine_.scan_state.tool_plans.end()) {
            auto outcome = engine_.clean_with_tool(finding, plan->second, job_, measured_);
            if (!outcome) return std::unexpected(std::move(outcome.error()));
            if (outcome->item)
                engine_.settings.emitter(nlohmann::json{{"jobId", job_}, {"type", "finding"}, {"item", *outcome->item}});
            finished(finding.id, outcome->state.c_str(), outcome->bytes, outcome->reason);
            return {};
        }
        return to_trash(finding, identity, tree);
    }

    // Records the intent, moves, verifies the arrival, then records the result. Once the Trash
    // path is known, an error is no longer a plain skip, and failed() sorts out which it is.
    Result<void> to_trash(const OVFinding& finding, const OVIdentity& identity, const OVSnapshot& tree) {
        session_.items.push_back(OVHistoryItem{finding.id, finding.url, "", measured_, "pendingTrash", identity, tree});
        const std::size_t index = session_.items.size() - 1;
        // Has to succeed before the move: if it fails, the object is still untouched and the item
        // is skipped. If it succeeds and the run breaks off during the move, the history still
        // names the original path.
        if (auto saved = save(); !saved) return saved;

        // Non-null only when the setting holds the engine's own move, which receives the expected
        // identity and refuses another object. A replacement gets just the path, so its result is
        // compared afterwards.
        const auto* own = engine_.settings.trash_operation.target<DefaultTrash>();
        auto moved = own ? move_to_trash(own->home, finding.url, &identity) : engine_.settings.trash_operation(finding.url);
        if (!moved) return std::unexpected(std::move(moved.error()));
        trash_ = *moved;
        if (own) proven_ = identity;
        // Only the object the checks proved may stay in the Trash.
        auto arrived = OVIdentity::read(*trash_);
        if (!arrived) return std::unexpected(std::move(arrived.error()));
        if (!own && !same_object(*arrived, identity)) {
            // Something else went in its stead: it goes back, and the item
            // counts as not moved.
            (void)move_proven(*trash_, finding.url, *arrived);
            // With the Trash path cleared, failed() reports the item as skipped.
            trash_.reset();
            return std::unexpected(OVError{kSwapped});
        }

        auto there = eligible_object(engine_, *trash_, true);
        if (!there) return std::unexpected(std::move(there.error()));
        // Measured again at the new path, and this tree goes into the history with the identity
        // found there, so the entry describes the object as it now lies in the Trash.
        auto trashed_tree = engine_.snapshot(*trash_, "", false, true);
        if (!trashed_tree) return std::unexpected(std::move(trashed_tree.error()));

        OVHistoryItem& entry = session_.items[index];
        entry.trash = *trash_;
        entry.state = "trashed";
        entry.trash_identity = *there;
        entry.tree = std::move(*trashed_tree);
        if (auto saved = save(); !saved) {
            // The object stays in the Trash when its place was taken meanwhile
            // or the move back is refused.
            if (something_at(finding.url) || !move_proven(*trash_, finding.url, *there)) {
                trashed_for_review(finding, OVError{kHistoryUnsaved});
                // Success is returned because the event has been sent; an error would make the
                // caller send a second one for the same item.
                return {};
            }
            // Back in its place: later saves must not record it in the Trash.
            entry = OVHistoryItem{finding.id, finding.url, "", measured_, "pendingTrash", identity, tree};
            // The Trash path is still set, but the object is back in its place, so failed() finds
            // it there and reports the item as skipped.
            return std::unexpected(OVError{kHistoryUnsaved});
        }
        engine_.scan_state.findings.erase(finding.id);
        finished(finding.id, "trashed", measured_, std::nullopt);
        return {};
    }

    OVMacEngine& engine_;
    const std::string& job_;
    OVHistorySession session_;
    // Set once a move has returned a path and empty before that, which is how the failure path
    // tells an item that was never moved.
    std::optional<std::string> trash_;
    // The object the engine's own move proved into the Trash.
    std::optional<OVIdentity> proven_;
    // Bytes found by the check just before removal, not those of the scan item; zero until that
    // check passes.
    std::int64_t measured_ = 0;
};

}  // namespace

// The ids are validated as a whole before anything is touched: one unknown or repeated id refuses
// them all. After that, items fail singly and the run goes on.
Result<void> OVMacEngine::cleanup(const std::string& job, const std::vector<std::string>& ids, bool confirmed) {
    if (!confirmed) return std::unexpected(OVError{"Explicit confirmation is required"});
    if (scan_state.scan_job.empty()) return std::unexpected(OVError{"Scan before cleanup"});
    TextSet seen;
    for (const auto& id : ids)
        if (!seen.insert(id).second) return std::unexpected(OVError{kStale});
    for (const auto& id : ids)
        if (!scan_state.findings.contains(id)) return std::unexpected(OVError{kStale});

    // Collected before the run, because moved findings are erased and their volumes could not be
    // looked up afterwards.
    std::set<std::uint64_t> devices;
    for (const auto& id : ids)
        if (const auto& finding = scan_state.findings.at(id); finding.snapshot) devices.insert(finding.snapshot->root.device);
    // A failure here does not stop the cleanup; the result is passed on as it is and only affects
    // how the volumes are reported.
    const auto accounting = OVIdentity::read(settings.accounting_root);

    CleanupRun run(*this, job);
    if (auto begun = run.begin(ids); !begun) return begun;
    for (const auto& id : ids) {
        // Tested between items, so an item once begun is not broken off here. A cancelled run
        // sends no complete event, and what was moved before stays in the Trash with its history
        // saved.
        if (auto checked = check_cancellation(job); !checked) return checked;
        run.item(id);
    }
    run.complete(devices, accounting);
    return {};
}

}  // namespace ov_native
