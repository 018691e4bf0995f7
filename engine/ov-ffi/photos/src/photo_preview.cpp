// The compact member record and the provisional previews of a running scan.

#include <array>
#include <string>

#include <ov_store/error.hpp>
#include <ov_store/photo.hpp>
#include <ov_store/store.hpp>

#include "ov_ffi/photo_decisions.hpp"
#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_jobs_testing.hpp"

namespace ov_ffi::photo_jobs {

namespace {

using nlohmann::json;

// The array size must match the entries: with fewer, the rest would be null pointers, which
// compact() would pass to find().
constexpr std::array<const char*, 42> kCompactKeys = {
    "id",
    "assetId",
    "assetIdentifier",
    "favorite",
    "isFavorite",
    "manualKeep",
    "protected",
    "thumbnailPath",
    "bytes",
    "bytesKnown",
    "creationTime",
    "mediaType",
    "pixelWidth",
    "pixelHeight",
    "captureTimeStatus",
    "captureTimeLocal",
    "thumbnailAvailability",
    "localAvailability",
    "resourceCount",
    "bundleDigest",
    "bundleComplete",
    "modificationSignature",
    "resources",
    "identity",
    "path",
    "source",
    "bookmark",
    "width",
    "height",
    "analysisWidth",
    "analysisHeight",
    "quality",
    "score",
    "sharpness",
    "exposure",
    "appearance",
    "unavailableEvidence",
    "reasons",
    "analysisCacheUsed",
    "analysisCacheComplete",
    "utilityEvidence",
    "utilityReviewEnabled",
};

constexpr std::string_view kPreviewReason =
    "Scan in progress. This is a bounded preview of observed evidence; the complete review and keeper "
    "recommendations are available after fresh enumeration and grouping finish. Removal is unavailable while this "
    "scan is incomplete.";

}  // namespace

// Gives the registry's poisoned state its error text; check() and GroupingGuard::begin both return
// it.
std::string err(RegistryPoisoned) { return std::string(kRegistryPoisoned); }

// Builds the full member and moves over only the listed keys. A key the member lacks is left out
// rather than written as null, and an unlisted one, such as the raw "signals", is dropped.
json compact(std::string_view asset_id, const json& record) {
    json full = photo_decisions::member(asset_id, record);
    json out = json::object();
    for (const char* key : kCompactKeys) {
        auto it = full.find(key);
        if (it != full.end()) out[key] = std::move(*it);
    }
    return out;
}

Outcome<> partial(const ov_store::Store& store, std::string_view job_id, ov_store::PhotoGroupKind kind,
                std::string_view group_key) {
    auto preview = store.photo_review_preview(job_id, kind, group_key);
    if (!preview) return store_error(preview.error());
    // Nothing to show yet counts as success, and no finding or event is written.
    if (preview->members.empty()) return {};
    const bool exact = kind == ov_store::PhotoGroupKind::Exact;
    // A single photo is no duplicate, so an exact group waits for its second copy. The quality
    // preview is written from the first member on.
    if (exact && preview->count < 2) return {};

    // The id depends only on the kind and, for exact copies, the group key, so each preview of the
    // same group passes the same id to the finding builder.
    std::string id = exact ? "partial-exact-" + std::string(group_key) : std::string("partial-quality");
    const std::string_view category = exact ? "duplicates" : "quality";
    std::string title =
        exact ? "Exact photo copies \u00b7 scan in progress" : "Photo quality evidence \u00b7 scan in progress";

    std::vector<json> members;
    members.reserve(preview->members.size());
    for (const auto& row : preview->members) members.push_back(compact(row.asset, row.review));
    // Taken before the members are moved into the finding, after which the size could no longer be
    // relied on. The preview may hold fewer rows than the store has counted: 20 rows of 135 read
    // as "Preview: 20 of 135 observed photos."
    const std::uint64_t shown = members.size();
    const auto observed = static_cast<std::uint64_t>(preview->count);

    auto [finding_id, finding] =
        photo_decisions::group(std::move(id), category, std::move(title), std::move(members), kPreviewReason, false);
    // Set after the group is built, so these values replace any the builder wrote under the same
    // keys.
    finding["partialCoverage"] = true;
    finding["groupingComplete"] = false;
    finding["observedGroupMemberCount"] = observed;
    finding["previewMemberCount"] = shown;
    finding["subtitle"] =
        "Preview: " + std::to_string(shown) + " of " + std::to_string(observed) + " observed photos. Scan in progress.";

    // Carries the same two counts as the finding, so a listener can show progress without reading
    // the finding itself.
    const json event = {{"type", "photoPartialReview"},
                        {"category", category},
                        {"observedGroupMemberCount", observed},
                        {"previewMemberCount", shown}};
    std::vector<ov_store::FindingWrite> writes;
    writes.emplace_back(std::move(finding_id), std::move(finding));
    // The event and its one finding go to the store in a single call; a failure there is returned
    // to the caller.
    OV_TRY(store.record_batch(job_id, event, writes, std::nullopt));
    return {};
}

namespace testing {

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const char* const> compact_keys() { return kCompactKeys; }

}  // namespace testing

}  // namespace ov_ffi::photo_jobs
