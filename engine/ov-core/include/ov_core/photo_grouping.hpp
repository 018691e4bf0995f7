// Groups of visually similar photos over a whole set of one feature-print
// provider and revision. Each photo is compared with a bounded number of
// earlier ones, found through in-memory indices, so the work per photo stays
// the same however large the set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ov_core/photo_similarity.hpp"

namespace ov_core::photo {

struct SimilarityThreshold {
    std::string provider;           // the feature-print provider of eligible photos
    std::string threshold_version;  // carried, not read
    double max_feature_distance = 0;
    double max_appearance_distance = 0;
    double capture_window_seconds = 0;
    std::uint32_t revision = 0;  // the feature print's own revision of eligible photos
};

// What one call did, for benchmarks and tests.
struct GroupingTrace {
    std::uint64_t pair_tests = 0;
    std::size_t longest_chain = 0;  // parent links from a photo to its root, at the end
};

// The groups (two ids or more), in ascending order of their root; ids in
// capture order. Nothing when a limit is not finite and above zero.
std::vector<std::vector<std::string>> similar_photo_groups(std::span<const SimilarityPhoto> photo_records,
                                                           const SimilarityThreshold& threshold);
std::vector<std::vector<std::string>> similar_photo_groups(std::span<const SimilarityPhoto> photo_records,
                                                           const SimilarityThreshold& threshold, GroupingTrace& trace);

}  // namespace ov_core::photo
