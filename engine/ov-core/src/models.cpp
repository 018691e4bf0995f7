/*
 * Turns a file identity into a text key and coverage counts into a fraction.
 */
#include "ov_core/models.hpp"

#include <algorithm>

namespace ov_core::models {

// The colon keeps 1:23 apart from 12:3.
std::string FileIdentity::key() const { return std::to_string(device) + ":" + std::to_string(inode); }

std::optional<double> Coverage::fraction() const {
    if (!total || *total == 0) return std::nullopt;
    // Capped, so 120 of 100 gives 1.
    return std::min(1.0, static_cast<double>(covered) / static_cast<double>(*total));
}

}  // namespace ov_core::models
