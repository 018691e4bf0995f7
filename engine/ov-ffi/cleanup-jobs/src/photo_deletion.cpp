/*
 * Guards the deletion of photos that a completed review listed, and records how it ended. A
 * validation checks the selection against the review's findings and the caller's current proofs,
 * journals a cleanup job and notes that job in the engine under the review's job id. The delivery
 * status that follows finds the job through this note, closes it with a receipt and drops the
 * note, so it is refused unless a validation came first. A job still open without such a status
 * can be closed from the result event in its own journal.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include <blake3.h>

#include "ov_ffi/engine_lock.hpp"
#include "ov_base/hex.hpp"
#include "ov_core/json.hpp"
#include "ov_core/safety.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_store/job.hpp"
#include "ov_ffi/photo_deletion.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;
using ov_core::safety::PhotoAssetProof;

// The native side's proofs, keyed by asset id.
struct CurrentProofs {
    std::map<std::string, PhotoAssetProof> by_asset;
};

}  // namespace

}  // namespace ov_ffi::runtime

template <>
struct ov_json::Codec<ov_ffi::runtime::CurrentProofs> {
    // Refuses anything but an object before the first member is read. Each proof is then read in
    // place, into the map entry its key creates.
    static void read(Reader& r, ov_ffi::runtime::CurrentProofs& v) {
        if (r.peek() != '{') r.fail_type("a map");
        r.begin_object();
        std::string key;
        while (r.next_member(key)) Codec<ov_core::safety::PhotoAssetProof>::read(r, v.by_asset[key]);
    }
};

namespace ov_ffi::runtime {

namespace {

// The pointer leads into the object handed in, so it lasts only as long as that object stays alive
// and unchanged. Null means no object or no such key; a member holding JSON null still gives a
// pointer.
const json* member_at(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member of another type reads as absent, so callers need one null check for both cases.
const std::string* text_at(const json& object, std::string_view key) {
    const json* v = member_at(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Only a JSON true counts: an absent member, the number 1 or the text "true" all give false.
bool true_at(const json& object, std::string_view key) {
    const json* v = member_at(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

const json* members_of(const json& finding) {
    const json* members = member_at(finding, "members");
    return members && members->is_array() ? members : nullptr;
}

// The set drops repeated ids and sorts the rest, so neither the order nor the repeats of the
// caller's list reach the checks or the journal.
Outcome<std::set<std::string>> read_id_set(const json& value) {
    auto ids = ov_core::read_json<std::vector<std::string>>(value);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return std::set<std::string>(ids->begin(), ids->end());
}

// What the completed review holds for one validation.
struct Review {
    std::map<std::string, std::string> signatures;  // asset id -> reviewed signature
    // Each group holds at least two assets; an asset may stand in several groups.
    std::vector<std::vector<std::string>> groups;
};

// A selected member that the review protects, or that anchors its group,
// must stay; an unselected anchor blocks nothing.
Outcome<Review> read_review(const std::vector<json>& findings, const std::set<std::string>& selected) {
    Review review;
    for (const json& finding : findings) {
        const json* members = members_of(finding);
        if (!members) continue;
        std::vector<std::string> group;
        for (const json& m : *members) {
            const std::string* asset = text_at(m, "assetId");
            const std::string* signature = text_at(m, "modificationSignature");
            // A member lacking either text adds no signature and does not count towards its
            // group's size.
            if (!asset || !signature) continue;
            if (selected.contains(*asset) && (true_at(m, "protected") || true_at(m, "globalKeeperAnchor")))
                return refuse(kProtectedKeeper);
            // An asset found in several findings keeps the signature read last, though it joins
            // the group of each.
            review.signatures[*asset] = *signature;
            group.push_back(*asset);
        }
        // A finding with one usable member is no group, but its signature has been kept above.
        if (group.size() > 1) review.groups.push_back(std::move(group));
    }
    return review;
}

// Unique between validations: the review, the selection, the clock and a
// counter for two calls within one clock tick.
std::string photo_cleanup_job_id(std::string_view job_id, const std::set<std::string>& selected) {
    static std::atomic<std::uint64_t> counter{0};
    std::string text(job_id);
    // The length before each id keeps different selections apart: "ab" and "c" give "2:ab1:c", "a"
    // and "bc" give "1:a2:bc", where plain joining would give "abc" for both.
    for (const std::string& id : selected) text += std::to_string(id.size()) + ':' + id;
    text += std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    // Relaxed order is enough, since only the counter's own distinct values matter and no other
    // data is published through it.
    text += '#' + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, text.data(), text.size());
    std::uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    return "photo-cleanup-" + ov_base::to_hex(digest);
}

// The caller holds the engine lock throughout, so no second validation can slip in between the
// check for a pending deletion and the entry made at the end. Everything that can refuse the
// selection runs before the journal is written, so a refused selection leaves neither a job nor an
// entry.
Outcome<void> validate_locked(Engine& engine, std::string_view job_id, const json& selected_value,
                              const json& current_value, const json& manual_value) {
    const ov_store::Store& store = engine.store;
    auto job = store.job(job_id);
    if (!job) return store_error(job.error());
    if (job->status != ov_store::JobStatus::Completed) return refuse(kCompleteReview);
    // One deletion at a time for each review: the entry stays until a delivery status has been
    // recorded.
    if (engine.cleanup_jobs.photo_deletions.contains(job_id)) return refuse(kDeletionInProgress);

    auto selected = read_id_set(selected_value);
    if (!selected) return std::unexpected(std::move(selected.error()));
    if (selected->empty()) return refuse(kSelectReviewed);
    auto manual = read_id_set(manual_value);
    if (!manual) return std::unexpected(std::move(manual.error()));
    auto current = ov_core::read_json<CurrentProofs>(current_value);
    if (!current) return std::unexpected(std::move(current.error()));

    std::map<std::string, PhotoAssetProof> proofs;
    // A proof that is dropped here leaves its asset without an entry in the map handed to the
    // removal check.
    for (auto& [key, proof] : current->by_asset) {
        // a proof filed under one asset must not vouch for another
        if (proof.id != key) continue;
        // The manual list can only add a keep; a proof that already carries one retains it when
        // its id is not listed.
        if (manual->contains(key)) proof.manual_keep = true;
        proofs.emplace(key, std::move(proof));
    }

    auto findings = store.findings(job_id);
    if (!findings) return store_error(findings.error());
    auto review = read_review(*findings, *selected);
    if (!review) return std::unexpected(std::move(review.error()));

    if (auto safe = ov_core::safety::validate_photo_removal(true, false, true, *selected, review->signatures, proofs,
                                                            review->groups, {});
        !safe)
        return std::unexpected(cleanup::error(safe.error()));

    const std::string cleanup_id = photo_cleanup_job_id(job_id, *selected);
    // The ids come from the set, so they are journalled sorted and without repeats.
    const json intent = {{"actualReclaimedBytes", nullptr},
                         {"assetIds", std::vector<std::string>(selected->begin(), selected->end())},
                         {"awaitingPermanentDeletion", true},
                         {"scanJobId", job_id},
                         {"type", "photoDeleteIntent"}};
    // one transaction: no failure leaves a running job that no result can close
    OV_TRY(store.prepare_photo_cleanup_job(cleanup_id, intent));
    // Noted only after the journal has accepted the job, so the entry never names a job that was
    // not stored.
    engine.cleanup_jobs.photo_deletions.emplace(std::string(job_id), cleanup_id);
    return {};
}

Outcome<void> photo_status_locked(Engine& engine, std::string_view job_id, bool delivered, std::string_view message) {
    // The key is the review's job id and the value is the cleanup job's id. A second status for
    // the same deletion finds nothing and is refused.
    const auto pending = engine.cleanup_jobs.photo_deletions.find(job_id);
    if (pending == engine.cleanup_jobs.photo_deletions.end()) return refuse(kNoPendingReceipt);
    const json receipt = {{"actualReclaimedBytes", nullptr},
                          {"awaitingPermanentDeletion", delivered},
                          {"delivered", delivered},
                          {"message", message},
                          {"type", "photoDeleteResult"}};
    const auto status = delivered ? ov_store::JobStatus::Completed : ov_store::JobStatus::Failed;
    OV_TRY(engine.store.finalize_job_with_receipt(pending->second, status, receipt, {}, receipt));
    // Erased only after the receipt is stored: if that fails, the entry remains and the status can
    // be submitted again.
    engine.cleanup_jobs.photo_deletions.erase(pending);
    return {};
}

}  // namespace

bool payload_type_is(const json& payload, std::string_view type) {
    const std::string* found = text_at(payload, "type");
    return found && *found == type;
}

// Does nothing, and succeeds, for a job of another kind or one already closed, so calling it again
// after a recovery changes nothing. It takes no lock of its own and works on the store it is
// given.
Outcome<void> finish_interrupted_photo_deletion(const ov_store::Store& store, std::string_view job_id) {
    using ov_store::JobStatus;
    auto job = store.job(job_id);
    if (!job) return store_error(job.error());
    if (job->kind != "photo_cleanup" || (job->status != JobStatus::Running && job->status != JobStatus::Paused))
        return {};
    auto events = store.events(job_id, 0, kPhotoDeletionEvents);
    if (!events) return store_error(events.error());
    // Searched from the back, so when several results are listed the last one decides.
    for (auto it = events->rbegin(); it != events->rend(); ++it) {
        if (!payload_type_is(it->payload, "photoDeleteResult")) continue;
        const json* delivered = member_at(it->payload, "delivered");
        // A result without a clear yes or no stops the recovery with the job still open; no
        // earlier result is consulted in its place.
        if (!delivered || !delivered->is_boolean()) return refuse(kUnverifiedDelivery);
        const bool done = delivered->get<bool>();
        const json receipt = {{"delivered", done}, {"neverReplay", true}, {"type", "photoDeleteReceiptRecovered"}};
        if (auto closed = store.finalize_job_with_receipt(job_id, done ? JobStatus::Completed : JobStatus::Failed,
                                                          receipt, {}, it->payload);
            !closed)
            return store_error(closed.error());
        return {};
    }
    return {};  // no result was recorded: the library may or may not have deleted
}

// Lists each asset once, in sorted order. An asset id is enough here, while a validation also
// wants the member's signature, and the review's job need not be completed.
Outcome<std::vector<std::string>> photo_cleanup_assets(std::string_view job_id) {
    return contained([&]() -> Outcome<std::vector<std::string>> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        auto findings = lock->engine().store.findings(job_id);
        if (!findings) return store_error(findings.error());
        std::set<std::string> assets;
        for (const json& finding : *findings) {
            const json* members = members_of(finding);
            if (!members) continue;
            for (const json& m : *members)
                if (const std::string* asset = text_at(m, "assetId")) assets.insert(*asset);
        }
        return std::vector<std::string>(assets.begin(), assets.end());
    });
}

Outcome<void> validate_photo_cleanup(std::string_view job_id, const json& selected, const json& current,
                                     const json& manual) {
    // The lock is held from the first check to the pending entry, as validate_locked needs.
    return contained([&]() -> Outcome<void> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        return validate_locked(lock->engine(), job_id, selected, current, manual);
    });
}

Outcome<void> submit_photo_delete_status(std::string_view job_id, bool delivered, std::string_view message) {
    return contained([&]() -> Outcome<void> {
        auto lock = take_engine();
        if (!lock) return std::unexpected(std::move(lock.error()));
        return photo_status_locked(lock->engine(), job_id, delivered, message);
    });
}

}  // namespace ov_ffi::runtime
