// The whole review of a photo job from all its observations at once: exact
// copies, similar photos per feature-print family, one utility and one
// quality group. Pure: reads only its arguments and never fails.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov_core::photo {
struct UtilityCalibration;
}

namespace ov_ffi::photo_decisions {

using ReviewGroups = std::vector<std::pair<std::string, nlohmann::json>>;

// `observations` maps asset ids to enriched observation records. Without a
// calibration no member enters the utility group unless `bypass_calibration`.
ReviewGroups finalize_photos_with_calibration(const nlohmann::json& observations,
                                              const ov_core::photo::UtilityCalibration* calibration,
                                              bool bypass_calibration);
// Never a utility group.
ReviewGroups finalize_photos(const nlohmann::json& observations);

}  // namespace ov_ffi::photo_decisions
