#pragma once
// Cleanup history sessions as their files hold them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ov_native/model.hpp"

namespace ov_native {

struct OVHistoryItem {
    std::string id;
    std::string original;
    std::string trash;  // empty while "pendingTrash"
    std::int64_t bytes = 0;
    std::string state;  // "pendingTrash", "trashed", "skipped", "restored"; any text is kept
    std::optional<OVIdentity> trash_identity;
    std::optional<OVSnapshot> tree;
    friend bool operator==(const OVHistoryItem&, const OVHistoryItem&) = default;
};

struct OVHistorySession {
    std::string id;
    double created = 0;  // seconds since 2001-01-01 00:00:00 UTC
    std::vector<OVHistoryItem> items;
    std::optional<std::string> kind;
    friend bool operator==(const OVHistorySession&, const OVHistorySession&) = default;
};

}  // namespace ov_native
