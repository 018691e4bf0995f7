#pragma once
// The similarity rule of the end-of-job grouping, for its tests.

#include <ov_core/photo_similarity.hpp>

namespace ov_ffi::runtime::photo_grouping {

// Whether the visited photo and a candidate are similar: capture times at
// most 30 s apart, appearance distance at most 0.15, feature-print distance
// at most 5.0 (revision 1 prints) or 0.22; a missing time or appearance skips
// its test, every limit is inclusive.
bool similar(const ov_core::photo::SimilarityPhoto& visited, const ov_core::photo::SimilarityPhoto& candidate);

}  // namespace ov_ffi::runtime::photo_grouping
