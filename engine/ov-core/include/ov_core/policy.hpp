// Location policy: what is protected, what kind of location a path is, how a
// finding is classed, and which tool owns a cache.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/models.hpp"

namespace ov_core::policy {

enum class ToolKind : std::uint8_t { npm = 0, pip = 1, uv = 2 };

// Observations that make a build folder provably generated.
struct GitGeneratedProof {
    bool flutter_project = false;
    bool tracked_query_succeeded = false;
    bool no_tracked_files = false;
    bool ignored = false;
    bool tracked_lock_file = false;

    bool complete() const {
        return flutter_project && tracked_query_succeeded && no_tracked_files && ignored && tracked_lock_file;
    }
    friend bool operator==(const GitGeneratedProof&, const GitGeneratedProof&) = default;
};

enum class LocationKind : std::uint8_t { Personal = 0, Unclassified = 3, AppData = 4, Trash = 5 };

struct LocationPolicy {
    std::string category;
    models::Tier tier = models::Tier::review;
    models::Action action = models::Action::none;
    bool regenerable = false;

    friend bool operator==(const LocationPolicy&, const LocationPolicy&) = default;
};

// --- protection ---

bool is_protected_with_generated(std::string_view path, std::string_view home, std::string_view history,
                                 std::span<const std::string> generated_roots);
bool is_protected(std::string_view path, std::string_view home, std::string_view history);
// The engine's path rule: absolute, without a ".." component and without a
// NUL byte.
bool valid_absolute_path(std::string_view path);
bool is_within(std::string_view path, std::string_view root);

// --- classification ---

LocationKind location_kind(std::string_view path, std::string_view home);
LocationPolicy classify_location(std::string_view path, std::string_view home, bool owner_installed,
                                 const std::optional<GitGeneratedProof>& proof);
LocationPolicy policy(models::Tier tier, models::Action action, std::string category, bool regenerable);
bool regenerable_location(std::string_view path, std::string_view home);
// Process names whose running blocks the cleanup of `path`, sorted and unique
// (the Flutter tool chain, in its own order, when `generated`).
std::vector<std::string> active_tool_names(std::string_view path, bool generated);

// --- owning tools ---

// Why no cleaner command line is made for a cache path: the tool must be given
// exactly the bytes that were checked, so a path that cannot travel as text
// unchanged, or that the tool would resolve against its working folder, is refused.
enum class ToolPathError : std::uint8_t { NotUtf8 = 0, NotAbsolute = 1 };
std::string_view text(ToolPathError error);

// The arguments after the program name with which `kind` clears the cache at `cache`.
std::expected<std::vector<std::string>, ToolPathError> arguments(ToolKind kind, std::string_view cache);

}  // namespace ov_core::policy
