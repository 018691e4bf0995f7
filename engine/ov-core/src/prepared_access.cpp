/*
 * Holds verified cleanup scopes and hands them out once, against a random token. A scope enters
 * through record_verified, freeze copies a chosen set under a new token, and consume returns that
 * set and forgets the token. Revoking an id removes its scope and the frozen sets that contain it.
 */
#include "ov_core/prepared_access.hpp"

#include <algorithm>

#include <blake3.h>

#include "ov_base/file_mode.hpp"
#include "ov_base/hex.hpp"
#include "platform/random/random.hpp"

namespace ov_core::safety {

bool system_entropy(std::span<std::byte, 32> out) { return platform::random::fill(out).has_value(); }

PreparedAccess::PreparedAccess() : entropy_(system_entropy) {}

PreparedAccess::PreparedAccess(Entropy entropy) : entropy_(std::move(entropy)) {}

Verdict PreparedAccess::record_verified(ApprovedScope scope) {
    if (!policy::valid_absolute_path(scope.root) || !ov_base::is_directory(scope.identity.mode))
        return std::unexpected(SafetyError::Protected);
    // The id is copied first because the scope itself is moved into the map by the same call.
    // Recording an id again replaces its scope.
    auto id = scope.id;
    verified_.insert_or_assign(std::move(id), std::move(scope));
    return {};
}

// All or nothing: one unknown id refuses the request before a token exists. The scopes are copied,
// so a later record_verified does not change a frozen set.
std::expected<std::string, SafetyError> PreparedAccess::freeze(std::span<const std::string> ids) {
    if (ids.empty()) return std::unexpected(SafetyError::Unverified);
    std::vector<ApprovedScope> scopes;
    scopes.reserve(ids.size());
    for (const auto& id : ids) {
        auto it = verified_.find(id);
        if (it == verified_.end()) return std::unexpected(SafetyError::Unverified);
        scopes.push_back(it->second);
    }
    std::array<std::byte, 32> seed{};
    if (!entropy_ || !entropy_(seed)) return std::unexpected(SafetyError::Unverified);

    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, seed.data(), seed.size());
    std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
    blake3_hasher_finalize(&hasher, digest.data(), digest.size());
    auto token = ov_base::to_hex(digest);
    // A repeated token would hand out another freeze's scopes; 256 random bits make
    // that practically impossible, and refusing keeps it impossible outright.
    if (frozen_.contains(token)) return std::unexpected(SafetyError::Unverified);
    frozen_.emplace(token, std::move(scopes));
    return token;
}

void PreparedAccess::revoke(std::string_view id) {
    if (auto it = verified_.find(id); it != verified_.end()) verified_.erase(it);
    // A set goes as a whole even if just one of its scopes has this id; its token then yields
    // UnknownToken.
    std::erase_if(frozen_, [&](const auto& entry) {
        return std::any_of(entry.second.begin(), entry.second.end(),
                           [&](const ApprovedScope& s) { return s.id == id; });
    });
}

std::expected<std::vector<ApprovedScope>, SafetyError> PreparedAccess::consume(std::string_view token) {
    auto it = frozen_.find(token);
    if (it == frozen_.end()) return std::unexpected(SafetyError::UnknownToken);
    // Moved out before the erase, which destroys the entry.
    auto scopes = std::move(it->second);
    frozen_.erase(it);
    return scopes;
}

}  // namespace ov_core::safety
