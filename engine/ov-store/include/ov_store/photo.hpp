#pragma once
// What the photo staging reads hand back: review groups, their members and
// the provisional previews shown while a photo scan runs.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov_store {

// Selects the groups a page, a member page or a preview reads.
enum class PhotoGroupKind : int { Exact = 0, Similar = 1, Quality = 2, Utility = 3 };

// One group of a page: its key (bundle digest, cluster id, "quality" or
// "utility") and how many members it has.
struct PhotoGroupEntry {
    std::string key;
    std::int64_t count = 0;
    bool operator==(const PhotoGroupEntry&) const = default;
};

// One member of a group with its review proof.
struct PhotoMemberEntry {
    std::string asset;
    nlohmann::json review;
};

// The counter behind a provisional finding, and the members when this counter
// value is one at which the finding is rewritten.
struct PhotoReviewPreview {
    std::int64_t count = 0;
    std::vector<PhotoMemberEntry> members;
};

}  // namespace ov_store
