// Which members of one review group to suggest for removal: all but the best
// scored (and, in the varied mode, one visually different) member, never a
// favourite or a member the user keeps.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>

#include "ov_core/photo_signals.hpp"

namespace ov_core::photo {

struct PhotoMember {
    std::string id;  // the asset identifier, compared as bytes
    bool favorite = false;
    std::optional<double> score;      // ranks only when finite
    std::optional<double> diversity;  // an appearance distance; counts only when finite and above 0

    // "id" is required; "favorite" (or "isFavorite", not both) defaults to
    // false; "score" and "diversity" may be null or missing; other keys are
    // skipped.
    static ReadResult<PhotoMember> deserialize(const nlohmann::json& value);
    friend bool operator==(const PhotoMember&, const PhotoMember&) = default;
};

// The suggested identifiers in byte order, each once. Kept identifiers
// protect every member bearing them.
std::set<std::string> suggested_photo_removals(std::span<const PhotoMember> members,
                                               const std::set<std::string>& manual_keeps, bool varied);

}  // namespace ov_core::photo
