// The end of a photo job: a streaming similarity search over the staged
// members, the review groups written inside one store transaction, then the
// job's final checkpoint and completion.

#include <cmath>
#include <list>
#include <memory>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include <ov_core/photo_distance.hpp>
#include <ov_ffi/photo_jobs.hpp>
#include <ov_ffi/utility_gate.hpp>
#include <ov_store/checkpoint.hpp>
#include <ov_store/error.hpp>
#include <ov_store/job.hpp>
#include <ov_store/photo.hpp>

#include "ov_ffi/engine_state.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "photo_common.hpp"
#include "ov_ffi/photo_grouping.hpp"

namespace ov_ffi::runtime {

namespace {

using nlohmann::json;
using namespace photo_common;
namespace ph = ov_core::photo;
using ov_store::PhotoGroupKind;

constexpr std::int64_t kMemberPage = 128;
constexpr std::int64_t kGroupPage = 16;
// Candidates are mostly the photos visited just before: a few hundred recent
// records spare most re-reads and decodes of their evidence (a 2048-element
// print is 8 KiB), in memory that does not grow with the library.
constexpr std::size_t kCandidateCache = 512;

// The similarity records of visited photos, least recently used dropped first.
class CandidateCache {
public:
    using Photo = std::shared_ptr<const ph::SimilarityPhoto>;

    Photo find(const std::string& asset) {
        auto it = index_.find(asset);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    void put(Photo photo) {
        const std::string& asset = photo->asset_id;
        if (auto it = index_.find(asset); it != index_.end()) {
            it->second->second = std::move(photo);
            order_.splice(order_.begin(), order_, it->second);
            return;
        }
        if (order_.size() >= kCandidateCache) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(asset, std::move(photo));
        index_.emplace(order_.front().first, order_.begin());
    }

private:
    std::list<std::pair<std::string, Photo>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, Photo>>::iterator> index_;
};

Outcome<void> checked(std::string_view job_id) { return photo_jobs::check(job_id); }

// Walks the members with similarity evidence in capture order, a page of 128
// at a time, checking the job's interruption before each page and member.
template <class Visit>
Outcome<void> each_member(const ov_store::Store& store, std::string_view job_id, Visit visit) {
    std::optional<std::string> cursor;
    while (true) {
        OV_TRY(checked(job_id));
        auto page = store.photo_order_page(job_id, cursor, kMemberPage);
        if (!page) return store_error(page.error());
        if (page->empty()) return {};
        for (const std::string& asset : *page) {
            OV_TRY(checked(job_id));
            OV_TRY(visit(asset));
        }
        cursor = std::move(page->back());
    }
}

Outcome<void> search(const ov_store::Store& store, std::string_view job_id) {
    CandidateCache cache;
    std::int64_t ordinal = 0;
    return each_member(store, job_id, [&](const std::string& asset) -> Outcome<void> {
        auto record = store.photo_member(job_id, asset);
        if (!record) return store_error(record.error());
        if (!*record) return refuse("Missing staged member");
        auto made = photo_jobs::evidence(asset, **record);
        if (!made) return {};
        auto visited = std::make_shared<const ph::SimilarityPhoto>(std::move(*made));
        OV_TRY(store.insert_photo_node(job_id, asset, ordinal));

        auto candidates = store.photo_candidates(job_id, photo_jobs::index_keys(*visited, true));
        if (!candidates) return store_error(candidates.error());
        for (const std::string& other : *candidates) {
            OV_TRY(checked(job_id));
            CandidateCache::Photo candidate = cache.find(other);
            if (!candidate) {
                auto staged = store.photo_evidence(job_id, other);
                if (!staged) return store_error(staged.error());
                if (!*staged) return refuse("Missing indexed member");
                auto read = photo_jobs::evidence(other, **staged);
                if (!read) continue;
                candidate = std::make_shared<const ph::SimilarityPhoto>(std::move(*read));
                cache.put(candidate);
            }
            if (photo_grouping::similar(*visited, *candidate)) {
                OV_TRY(store.union_photo_nodes(job_id, asset, other));
            }
        }
        OV_TRY(store.index_photo_node(job_id, asset, ordinal, photo_jobs::index_keys(*visited, false)));
        cache.put(std::move(visited));
        ++ordinal;
        return {};
    });
}

Outcome<void> assign_clusters(const ov_store::Store& store, std::string_view job_id) {
    return each_member(store, job_id, [&](const std::string& asset) -> Outcome<void> {
        OV_TRY(store.assign_photo_cluster(job_id, asset));
        return {};
    });
}

// Every group of every kind through the group writer; the sections written.
Outcome<std::uint64_t> emit(const ov_store::Store& store, std::string_view job_id) {
    std::uint64_t sections = 0;
    for (const PhotoGroupKind kind :
         {PhotoGroupKind::Exact, PhotoGroupKind::Similar, PhotoGroupKind::Quality, PhotoGroupKind::Utility}) {
        std::string cursor;
        while (true) {
            OV_TRY(checked(job_id));
            auto page = store.photo_group_page(job_id, kind, cursor, kGroupPage);
            if (!page) return store_error(page.error());
            if (page->empty()) break;
            for (const ov_store::PhotoGroupEntry& group : *page) {
                const auto count = static_cast<std::uint64_t>(group.count < 0 ? 0 : group.count);
                auto written = photo_jobs::emit_group(store, job_id, kind, group.key, count);
                if (!written) return std::unexpected(std::move(written.error()));
                sections += *written;
            }
            cursor = page->back().key;
        }
    }
    return sections;
}

// Steps of the run inside the grouping transaction.
Outcome<std::uint64_t> group_inside(const ov_store::Store& store, std::string_view job_id) {
    OV_TRY(store.clear_partial_photo_findings(job_id));
    // A run after one that failed past its commit must not keep a section of
    // a group that has since gone.
    OV_TRY(store.clear_photo_review_findings(job_id));
    OV_TRY(store.reset_photo_index(job_id));
    OV_TRY(search(store, job_id));
    OV_TRY(assign_clusters(store, job_id));
    return emit(store, job_id);
}

// The current payload marked complete; built afresh when there is none (or
// it is not an object, which no key could be set on).
json final_payload(const std::optional<ov_store::Checkpoint>& checkpoint, std::uint64_t members) {
    json payload = checkpoint && checkpoint->payload.is_object()
                       ? checkpoint->payload
                       : photo_cache::checkpoint(std::nullopt, std::nullopt, members, 0);
    payload["enumerationComplete"] = true;
    payload["requiresFreshEnumeration"] = true;
    return payload;
}

Outcome<void> finish(Engine& engine, std::string_view job_id) {
    const ov_store::Store& store = engine.store;
    // Not only running: a finish must never complete a job of another kind.
    OV_TRY(running_photo_job(store, job_id));
    auto counted = store.photo_member_count(job_id);
    if (!counted) return store_error(counted.error());
    const auto members = static_cast<std::uint64_t>(*counted < 0 ? 0 : *counted);
    const json started = {{"type", "photoGroupingStarted"}, {"phase", "grouping"}, {"processedAssets", members}};
    OV_TRY(store.record_batch(job_id, started, {}, std::nullopt));

    OV_TRY(store.begin_photo_grouping());
    auto sections = group_inside(store, job_id);
    if (!sections) {
        (void)store.rollback_photo_grouping();
        return std::unexpected(std::move(sections.error()));
    }
    OV_TRY(store.commit_photo_grouping());

    // Past the commit the review stays; a failure leaves the job running.
    auto checkpoint = store.checkpoint(job_id);
    if (!checkpoint) return store_error(checkpoint.error());
    json payload = final_payload(*checkpoint, members);
    const auto hits = payload.find("analysisCacheHits");
    const json complete = {{"type", "analysisComplete"},
                           {"jobId", job_id},
                           {"utilityReviewEnabled", photo_jobs::utility_gate::decision().has_value()},
                           {"processedAssets", members},
                           {"reviewSections", *sections},
                           {"analysisCacheHits", hits == payload.end() ? json(nullptr) : *hits}};
    OV_TRY(store.record_batch(job_id, complete, {}, std::move(payload)));
    OV_TRY(store.transition_job(job_id, ov_store::JobStatus::Completed, false));
    discard_photo_members(engine, job_id);
    return {};
}

}  // namespace

namespace photo_grouping {

bool similar(const ph::SimilarityPhoto& visited, const ph::SimilarityPhoto& candidate) {
    if (visited.capture_time && candidate.capture_time &&
        !(std::fabs(*visited.capture_time - *candidate.capture_time) <= 30.0))
        return false;
    if (visited.appearance && candidate.appearance) {
        const auto d = ph::appearance_distance(*visited.appearance, *candidate.appearance);
        if (!d || !(*d <= 0.15)) return false;
    }
    const auto d = ph::evidence_feature_distance(visited.feature, candidate.feature);
    if (!d || !visited.feature.value) return false;
    return *d <= (visited.feature.value->revision == 1 ? 5.0 : 0.22);
}

}  // namespace photo_grouping

Outcome<void> finish_observations(std::string_view job_id) {
    auto guard = photo_jobs::GroupingGuard::begin(std::string(job_id));
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Declared after the guard: the engine lock is released before the
    // registry entry goes.
    auto lock = take_engine();
    if (!lock) return std::unexpected(lock.error());
    return finish(lock->engine(), job_id);
}

}  // namespace ov_ffi::runtime
