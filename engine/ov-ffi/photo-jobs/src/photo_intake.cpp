// The metadata and the observation of each asset of a running photo job.

#include <nlohmann/json.hpp>

#include <ov_ffi/photo_decisions.hpp>
#include <ov_ffi/photo_jobs.hpp>
#include <ov_store/cache_keys.hpp>
#include <ov_store/checkpoint.hpp>
#include <ov_store/error.hpp>
#include <ov_store/job.hpp>
#include <ov_store/photo.hpp>

#include "ov_ffi/disk_reserve.hpp"
#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "photo_common.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;
using namespace photo_common;

// At four bytes a pixel this allows 4,194,304 pixels, for example exactly 2048 by 2048.
constexpr std::uint64_t kMaxPixelBytes = 16'777'216;

// The analysis and its cache grow with the library: below the reserve the
// photo scan stops, its sentence saying whether it had staged anything.
Outcome<void> keep_photo_reserve(const Engine& engine, std::string_view job_id) {
    // If the member count cannot be read, the message is worded as though something had been
    // staged.
    const auto shortfall = below_disk_reserve(engine);
    if (!shortfall) return {};
    const auto staged = engine.store.photo_member_count(job_id);
    return refuse(disk_reserve_message("photo scan", *shortfall, !staged || *staged > 0));
}

// Dropped from a staged member when its versions change, so results of the earlier analysis do not
// remain under the new ones.
constexpr const char* kClearedKeys[] = {"signals",
                                        "quality",
                                        "score",
                                        "sharpness",
                                        "exposure",
                                        "appearance",
                                        "unavailableEvidence",
                                        "analysisCacheComplete",
                                        "analysisCacheUsed"};

// Missing or empty signatures do not match, even each other: without one there is no evidence that
// the content is unchanged.
bool same_signature(const json& a, const json& b) {
    auto sa = a.find("modificationSignature");
    auto sb = b.find("modificationSignature");
    return sa != a.end() && sb != b.end() && sa->is_string() && !sa->get_ref<const std::string&>().empty() &&
           *sa == *sb;
}

// A missing, negative, fractional or non-numeric count reads as 0, so a damaged payload restarts
// the count and does not stop the intake.
std::uint64_t processed_count(const std::optional<ov_store::Checkpoint>& checkpoint) {
    if (!checkpoint || !checkpoint->payload.is_object()) return 0;
    auto it = checkpoint->payload.find("processedAssets");
    if (it == checkpoint->payload.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// Runs the store writes of one intake under a single commit, so a call pays
// for one durable write instead of one per step. The steps stay separate
// units: what a failing step left is rolled back by that step alone, and
// what the steps before it wrote is still committed.
template <class T, class F>
Outcome<T> one_commit(const ov_store::Store& store, F steps) {
    // If the batch cannot be opened the steps still run, without the shared commit.
    if (!store.begin_observation_batch()) return steps();
    Outcome<T> outcome = steps();
    // The commit is tried even when a step failed, to keep what the earlier steps wrote. If the
    // commit fails as well, the step's own error is the one returned; a commit error is reported
    // only when the steps had succeeded.
    if (auto r = store.commit_observation_batch(); !r) {
        (void)store.rollback_observation_batch();
        if (outcome) return store_error(r.error());
    }
    return outcome;
}

}  // namespace

// Stages an asset's metadata and answers whether a cached analysis was reused. Calling again for
// the same asset is allowed: it updates the staged member without counting it twice.
Outcome<bool> submit_metadata_cached(std::string_view job_id, std::string_view asset_id, json metadata) {
    if (asset_id.empty() || !metadata.is_object()) return refuse("Metadata must be an identified object");
    const auto identifier = metadata.find("assetIdentifier");
    if (identifier == metadata.end() || !identifier->is_string() || *identifier != asset_id)
        return refuse("Asset metadata identifier mismatch");
    // Refused before the lock is taken or anything is written. Only an explicit false or "revoked"
    // refuses; absent fields pass.
    const auto authorized = metadata.find("authorized");
    const auto access = metadata.find("access");
    if ((authorized != metadata.end() && authorized->is_boolean() && !authorized->get<bool>()) ||
        (access != metadata.end() && access->is_string() && *access == "revoked"))
        return refuse("Fresh photo access is required");

    // Held until the function returns, so the job check, the reserve check and the writes all
    // happen under one lock.
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    Engine& engine = lock->engine();
    const ov_store::Store& store = engine.store;
    OV_TRY(running_photo_job(store, job_id));
    OV_TRY(keep_photo_reserve(engine, job_id));

    return one_commit<bool>(store, [&]() -> Outcome<bool> {
        auto staged = store.photo_member(job_id, asset_id);
        if (!staged) return store_error(staged.error());
        const bool first_record = !staged->has_value();

        json member;
        // With an unchanged signature the staged member keeps its earlier analysis, provided the
        // versions still agree. If just one side yields a key, or the keys differ (say revision 2
        // staged and 3 submitted), the analysis fields go; if neither yields one, they stay.
        if (!first_record && same_signature(**staged, metadata)) {
            member = std::move(**staged);
            const auto member_key = photo_cache::key(asset_id, member, nullptr);
            const auto record_key = photo_cache::key(asset_id, metadata, nullptr);
            if (member_key.has_value() != record_key.has_value() || (member_key && !(*member_key == *record_key))) {
                for (const char* k : kClearedKeys) member.erase(k);
            }
        } else {
            member = metadata;
            // A first record or changed content starts afresh, so resources registered for this
            // asset under the job must not carry over.
            engine.photo_jobs.resources.drop_asset(job_id, asset_id);
        }
        // Submitted values win, and staged fields the metadata does not mention survive. This must
        // come before the cache merge, or the metadata would overwrite the analysis just copied
        // in.
        for (const auto& [k, v] : metadata.items()) member[k] = v;

        bool reused = false;
        // The key comes from the submitted metadata alone, so a version left in the staged member
        // cannot select a cache entry.
        if (const auto key = photo_cache::key(asset_id, metadata, nullptr)) {
            auto cached = store.analysis(*key);
            if (!cached) return store_error(cached.error());
            if (*cached && photo_cache::cache_usable(metadata, **cached)) {
                member = photo_cache::merge_analysis(std::move(member), **cached);
                reused = true;
            }
        }

        auto checkpoint = store.checkpoint(job_id);
        if (!checkpoint) return store_error(checkpoint.error());
        const std::uint64_t previous = processed_count(*checkpoint);

        OV_TRY(photo_jobs::put(store, job_id, asset_id, member));

        const std::optional<json> previous_payload =
            *checkpoint ? std::optional<json>((*checkpoint)->payload) : std::nullopt;
        // Only a first record advances the totals: with 7 processed, a new asset makes 8 and a
        // resubmitted one leaves 7. The cache hit is likewise passed as 1 only for a first record
        // that reused an analysis.
        const json payload = photo_cache::checkpoint(previous_payload, asset_id, first_record ? previous + 1 : previous,
                                                     first_record && reused ? 1 : 0);
        // The metadata is moved into the event, so this has to be its last use.
        const json event = {{"type", "metadata"},
                            {"assetId", asset_id},
                            {"metadata", std::move(metadata)},
                            {"analysisCacheHit", reused}};
        OV_TRY(store.record_batch(job_id, event, {}, payload));
        // A reused analysis supplies quality results without an observation, so the partial step
        // that ends submit_observation is run here too.
        if (reused) {
            OV_TRY(photo_jobs::partial(store, job_id, ov_store::PhotoGroupKind::Quality, "quality"));
        }
        return reused;
    });
}

// For callers that do not need to know whether the cache was used.
Outcome<void> submit_metadata(std::string_view job_id, std::string_view asset_id, json metadata) {
    auto r = submit_metadata_cached(job_id, asset_id, std::move(metadata));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

// Joins the pixels and signals of one asset to its staged member, caches the result and stages it
// again. The metadata must have been submitted first, since the signature and identity come from
// there.
Outcome<void> submit_observation(std::string_view job_id, std::string_view asset_id,
                                 std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t components, json signals) {
    const std::uint64_t count = std::uint64_t{width} * std::uint64_t{height};  // below 2^64: both sides are 32-bit
    // The bound on count comes before the multiplication, so count * 4 stays below 2^64 and cannot
    // wrap to match a small buffer. A 2 by 2 image must bring exactly 16 bytes.
    if (width == 0 || height == 0 || components != 4 || count >= (std::uint64_t{1} << 62) ||
        pixels.size() != count * 4 || pixels.size() > kMaxPixelBytes)
        return refuse("Invalid normalized pixels");

    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    const Engine& engine = lock->engine();
    const ov_store::Store& store = engine.store;
    OV_TRY(running_photo_job(store, job_id));
    OV_TRY(keep_photo_reserve(engine, job_id));
    return one_commit<void>(store, [&]() -> Outcome<void> {
        auto staged = store.photo_member(job_id, asset_id);
        if (!staged) return store_error(staged.error());
        if (!*staged) return refuse("Submit metadata before pixels");

        json member = photo_decisions::enrich_observation(std::move(**staged), pixels, width, height, signals);
        // Set before the cache write, because cache_usable rejects a stored entry that is not
        // marked complete.
        member["analysisCacheComplete"] = true;
        member["analysisCacheUsed"] = false;
        // The signals may supply versions the member lacks. Without a key the analysis is not
        // cached, but the member is still staged below.
        if (const auto key = photo_cache::key(asset_id, member, &signals)) {
            OV_TRY(store.put_analysis(*key, member));
        }
        OV_TRY(photo_jobs::put(store, job_id, asset_id, member));
        // The signals are moved here, after the enrichment and the key have read them.
        const json event = {{"type", "observation"}, {"assetId", asset_id}, {"evidence", std::move(signals)}};
        // No checkpoint payload is passed: the asset was already counted when its metadata
        // arrived.
        OV_TRY(store.record_batch(job_id, event, {}, std::nullopt));
        return photo_jobs::partial(store, job_id, ov_store::PhotoGroupKind::Quality, "quality");
    });
}

}  // namespace ov_ffi::runtime
