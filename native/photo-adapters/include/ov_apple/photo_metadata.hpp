#pragma once
// The records a Photos asset is described by: its resources in the library's
// order, and its metadata with the modification signature that changes with
// anything a kept analysis depends on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ov_apple/encoding.hpp"

namespace ov_apple {

struct OVPhotoResource {
    std::int64_t index = 0;
    std::int64_t type = 0;
    std::string uniformTypeIdentifier;
    std::string originalFilename;
    friend bool operator==(const OVPhotoResource&, const OVPhotoResource&) = default;
};

inline constexpr std::string_view kLocalUnknown = "unknown_until_local_resource_request";
inline constexpr std::string_view kLocalComplete = "complete_resources_local";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kCachedAnalysis = "cached_analysis";

struct OVPhotoMetadata {
    std::string assetIdentifier;
    std::string modificationSignature;
    std::int64_t mediaType = 1;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    std::optional<double> creationTime;
    std::optional<double> modificationTime;
    bool favorite = false;
    bool screenshot = false;
    bool livePhoto = false;
    std::optional<std::string> burstIdentifier;
    bool edited = false;
    std::vector<std::string> albumIdentifiers;
    bool shared = false;
    std::vector<OVPhotoResource> resources;
    std::optional<std::int64_t> originalBytes;
    std::string localAvailability{kLocalUnknown};
    std::string thumbnailAvailability{kPending};
    std::optional<std::string> unavailableReason;
    std::int64_t preprocessingVersion = 1;
    std::int64_t visionRevision = 2;
    friend bool operator==(const OVPhotoMetadata&, const OVPhotoMetadata&) = default;
};

// A JSON array of texts, in the order given.
std::string json_string_list(const std::vector<std::string>& items);

struct OVPhotoEncoding {
    static std::expected<std::string, EncodingError> json(const OVPhotoResource& resource);
    // The resource manifest.
    static std::expected<std::string, EncodingError> json(const std::vector<OVPhotoResource>& resources);
    static std::expected<std::string, EncodingError> json(const OVPhotoMetadata& metadata);
};

}  // namespace ov_apple
