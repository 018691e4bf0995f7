// The frame of a photo job: begin or reopen, its checkpoint payload, the
// paused list, and invalidation after the library changed.

#include <nlohmann/json.hpp>

#include <ov_base/saturating.hpp>
#include <ov_ffi/photo_jobs.hpp>
#include <ov_store/error.hpp>
#include <ov_store/job.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "photo_common.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;
using namespace photo_common;
// The kind given to new jobs, compared on every reopen and written into the checkpoint, so jobs
// already stored are only recognised while this text stays the same.
constexpr std::string_view kPhotos = "photos";

}  // namespace

namespace photo_cache {

// Builds the whole payload anew from the arguments and carries over only the hit counter. A
// previous payload with 5 hits and an increment of 2 gives 7; no previous payload, or a count that
// is missing, negative or not whole, starts from 0.
json checkpoint(const std::optional<json>& previous, std::optional<std::string_view> last_asset,
                std::uint64_t processed, std::uint32_t cache_hit_increment) {
    std::uint64_t hits = 0;
    if (previous && previous->is_object()) {
        auto it = previous->find("analysisCacheHits");
        if (it != previous->end()) {
            // The unsigned test comes first because the library also calls unsigned numbers
            // integers, and a count above the signed maximum would turn negative if read as
            // signed.
            if (it->is_number_unsigned())
                hits = it->get<std::uint64_t>();
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                hits = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    json out = json::object();
    out["kind"] = kPhotos;
    // The key is written even without an asset, as null, so a reader can tell "nothing processed
    // yet" from an absent field.
    out["lastAssetId"] = last_asset ? json(*last_asset) : json(nullptr);
    out["processedAssets"] = processed;
    // A sum past the 64-bit maximum stays at the maximum instead of wrapping round to a small
    // count.
    out["analysisCacheHits"] = ov_base::saturating_add(hits, std::uint64_t{cache_hit_increment});
    out["requiresFreshEnumeration"] = true;
    out["revalidationRequired"] = true;
    return out;
}

}  // namespace photo_cache


// A missing job is created and set Running, a paused one is reopened, and both then start from
// empty staging and a zero checkpoint. A job in another state, or of another kind, is refused
// before anything is written.
Outcome<void> begin_photo_job(std::string_view job_id) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    const ov_store::Store& store = engine.store;

    std::string_view event_type;
    auto job = store.job(job_id);
    if (!job) {
        // Only a missing record makes a new job; a record that fails to read
        // must not be replaced by one.
        if (job.error().kind != ov_store::StoreError::NotFound) return store_error(job.error());
        OV_TRY(store.create_job(job_id, kPhotos));
        OV_TRY(store.transition_job(job_id, ov_store::JobStatus::Running, false));
        event_type = "photoEnumerationStarted";
    } else if (job->kind != kPhotos) {
        // Photo state must never land in a job of another kind, running or not.
        return std::unexpected(std::string(kJobIsInactive));
    } else if (job->status == ov_store::JobStatus::Running) {
        // Beginning a job that already runs returns here, ahead of the clearing below, so a
        // repeated call neither resets the checkpoint nor records a second start event.
        OV_TRY(store.initialize_photo_staging());
        return {};
    } else if (job->status == ov_store::JobStatus::Paused) {
        // What was gathered before the pause is not continued: the job enumerates afresh, so its
        // members go before the status turns to Running.
        discard_photo_members(engine, job_id);
        OV_TRY(store.transition_job(job_id, ov_store::JobStatus::Running, true));
        event_type = "photoResumeStarted";
    } else {
        return std::unexpected(std::string(kJobIsInactive));
    }

    OV_TRY(store.clear_photo_staging(job_id));
    OV_TRY(store.clear_partial_photo_findings(job_id));
    // No previous payload is passed, so a resumed job also counts its cache hits from 0 again.
    const json payload = photo_cache::checkpoint(std::nullopt, std::nullopt, 0, 0);
    const json event = {{"type", event_type}, {"jobId", job_id}, {"requiresFreshEnumeration", true}};
    OV_TRY(store.record_batch(job_id, event, {}, payload));
    return {};
}

Outcome<std::vector<std::string>> paused_photo_jobs() {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    auto jobs = lock->engine().store.jobs();
    if (!jobs) return store_error(jobs.error());
    std::vector<std::string> out;
    for (const auto& job : *jobs)
        if (job.kind == kPhotos && job.status == ov_store::JobStatus::Paused) out.push_back(job.id);
    return out;
}

// Takes "*" for the whole library or else one asset id. The store is updated first, and the open
// streams in memory are dropped only once both store steps have succeeded.
Outcome<void> invalidate(std::string_view target) {
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    if (target == "*") {
        OV_TRY(engine.store.invalidate_all_analysis());
        OV_TRY(engine.store.invalidate_photo_staging(std::nullopt));
        engine.photo_jobs.resources.clear();
        return {};
    }
    OV_TRY(engine.store.invalidate_assets({std::string(target)}));
    OV_TRY(engine.store.invalidate_photo_staging(target));
    // The call names no job, and the same asset may be streaming in several, so it is dropped from
    // all of them.
    engine.photo_jobs.resources.drop_asset_in_every_job(target);
    return {};
}

}  // namespace ov_ffi::runtime
