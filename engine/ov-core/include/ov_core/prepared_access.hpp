// One-use access tokens over locations whose access was verified.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/safety.hpp"

namespace ov_core::safety {

// Not thread-safe: the owner serialises every call.
class PreparedAccess {
public:
    // Fills the buffer from the operating system's entropy source; false on failure.
    using Entropy = std::function<bool(std::span<std::byte, 32>)>;

    PreparedAccess();
    explicit PreparedAccess(Entropy entropy);

    // Records a verified location under its id, replacing an earlier one.
    Verdict record_verified(ApprovedScope scope);
    // Freezes the scopes of `ids`, in that order, under a fresh token.
    std::expected<std::string, SafetyError> freeze(std::span<const std::string> ids);
    // Forgets the location and every token that includes it.
    void revoke(std::string_view id);
    // Exchanges a token for its scopes, once.
    std::expected<std::vector<ApprovedScope>, SafetyError> consume(std::string_view token);

    const std::map<std::string, ApprovedScope, std::less<>>& verified() const { return verified_; }
    const std::map<std::string, std::vector<ApprovedScope>, std::less<>>& frozen() const { return frozen_; }

private:
    Entropy entropy_;
    std::map<std::string, ApprovedScope, std::less<>> verified_;
    std::map<std::string, std::vector<ApprovedScope>, std::less<>> frozen_;
};

// 32 bytes from the system's random source.
bool system_entropy(std::span<std::byte, 32> out);

}  // namespace ov_core::safety
