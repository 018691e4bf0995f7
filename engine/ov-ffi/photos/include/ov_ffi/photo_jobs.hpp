// The photo review module's services for the photo job intake: staging of
// analysed members, the compact member record, provisional previews,
// similarity candidate keys, and the interrupt registry through which a pause
// or cancel stops a running grouping.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <ov_core/photo_similarity.hpp>

#include "ov_ffi/outcome.hpp"

namespace ov_store {
class Store;
class StoreError;
enum class PhotoGroupKind : int;
}  // namespace ov_store

namespace ov_ffi::photo_jobs {

inline constexpr std::string_view kRegistryPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kGroupingActive = "Photo grouping already active";
inline constexpr std::string_view kGroupingPaused =
    "Photo grouping paused; saved analysis requires fresh source enumeration";
inline constexpr std::string_view kGroupingCancelled = "Photo grouping cancelled; unpublished review rolled back";

// The text for the poisoned interrupt registry.
struct RegistryPoisoned {};
std::string err(RegistryPoisoned);

// The member as staged, grouped and shown: a fixed list of 42 keys of its
// member record, each only when present.
nlohmann::json compact(std::string_view asset_id, const nlohmann::json& record);

// Rewrites the bounded preview of an exact-copy group (key: the bundle
// digest) or of the quality set (key "quality") while the scan runs, with
// one "photoPartialReview" event; writes nothing when the store hands back
// no members (it does so only at counters 1, 2 and multiples of 128).
Outcome<> partial(const ov_store::Store& store, std::string_view job_id, ov_store::PhotoGroupKind kind,
                std::string_view group_key);

// Stages one analysed member: its compact record, whether it has similarity
// evidence, the quality flag and the utility mark.
Outcome<> put(const ov_store::Store& store, std::string_view job_id, std::string_view asset_id,
            const nlohmann::json& source);

// The member's similarity evidence: a usable, decodable feature print from a
// provider of 1 to 1024 bytes; none for a video.
std::optional<ov_core::photo::SimilarityPhoto> evidence(std::string_view asset_id, const nlohmann::json& source);

// The candidate keys of one photo that evidence() built: with `lookup`, the
// keys to look candidates up under; without, the keys to file it under.
std::vector<std::string> index_keys(const ov_core::photo::SimilarityPhoto& photo, bool lookup);

// The record's "appearance" as bytes: an array of integers 0 to 255 of any
// length; none for anything else.
std::optional<std::vector<std::uint8_t>> appearance(const nlohmann::json& record);

// Review groups and sections. The budget is the most one finding may carry
// to the user interface.
inline constexpr std::size_t kTransportBudget = 16'777'216;
inline constexpr std::string_view kSectionTooLarge = "Review section exceeds transport budget";

// Writes one staged group (kind, key and its listed member count) as one
// review finding, or as sections of at most 126 members that each show the
// group's keeper anchors; answers how many findings it wrote. A similar group
// whose members are all one exact copy writes nothing.
std::expected<std::uint64_t, std::string> emit_group(const ov_store::Store& store, std::string_view job_id,
                                                     ov_store::PhotoGroupKind kind, std::string_view group_key,
                                                     std::uint64_t member_count);

// Keeper order over compact members: a finite "score" beats a greater one
// or none; ranked_before breaks a tie for the favourite.
bool better(const nlohmann::json& a, const nlohmann::json& b);
bool ranked_before(const nlohmann::json& a, const nlohmann::json& b);
// The appearance distance of two members; none unless both have 192 bytes.
std::optional<double> diversity(const nlohmann::json& a, const nlohmann::json& b);

// Interrupt registry. Marks a running grouping of the job as paused or
// cancelled; the last request before the next check decides. Does nothing
// when no grouping of the job runs, or when the registry is poisoned.
void interrupt(std::string_view job_id, bool paused);
// The mark of the job's running grouping as an error text; never clears it.
Outcome<> check(std::string_view job_id);

// A running grouping's entry in the registry, removed when the guard goes.
class GroupingGuard {
public:
    // Registers a grouping of the job with a fresh mark: "Photo grouping
    // already active" while one runs, the poisoned text when the registry is.
    static std::expected<GroupingGuard, std::string> begin(std::string job_id);

    GroupingGuard(GroupingGuard&& other) noexcept;
    GroupingGuard& operator=(GroupingGuard&&) = delete;
    ~GroupingGuard();

    const std::string& job_id() const noexcept { return job_id_; }

private:
    explicit GroupingGuard(std::string job_id) noexcept;
    std::string job_id_;
    bool active_ = true;
};

}  // namespace ov_ffi::photo_jobs
