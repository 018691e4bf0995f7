#pragma once
// What the host and the phone side both hold a transfer to: the size of a
// chunk and of its metadata, and which photo metadata travels with it.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane::companion {

inline constexpr std::size_t kMaxChunkBytes = 262144;
inline constexpr std::size_t kMaxChunkText = 349533;
inline constexpr std::size_t kMaxMetadataBytes = 16384;
// How deep metadata's arrays and objects may nest, itself included: far
// more than photo metadata needs, and far enough below the writer's bound
// that every reply carrying it can be written.
inline constexpr std::size_t kMaxMetadataNesting = 32;

// How deep a value's arrays and objects nest, itself included (0 for a
// scalar), counted no further than `limit` + 1.
std::size_t nesting_levels(const nlohmann::json& value, std::size_t limit);
std::size_t nesting_levels(const nlohmann::ordered_json& value, std::size_t limit);

// A name without a folder: no "/", backslash or NUL, not "." or "..".
bool plain_name(std::string_view name) noexcept;

// The photo metadata a transfer keeps: its known keys, each checked, and
// its resources reduced to their known members; null reads as an empty
// object. CompanionException `metadata` for anything else.
nlohmann::json photo_metadata(const nlohmann::json& value);

}  // namespace orvane::companion
