// Whether two photo assets are exact copies by the digests of their resources:
// both lists fully hashed locally and holding the same resources, in any order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov_core::photo {

struct ResourceDigest {
    std::string kind;
    std::string algorithm;  // "sha256" or "blake3-v1", exactly
    std::string digest;     // 64 hexadecimal digits, either case
    std::uint64_t byte_count = 0;
    std::optional<bool> fully_hashed;
    bool local = false;

    friend bool operator==(const ResourceDigest&, const ResourceDigest&) = default;
};

// What the match compares of a record; refers to the record's texts.
struct ResourceSignature {
    std::string_view kind;
    std::string_view algorithm;
    std::string_view digest;
    std::uint64_t byte_count = 0;

    friend auto operator<=>(const ResourceSignature&, const ResourceSignature&) = default;
};

// `exact_photo_resource_match(first, second)` converts to the answer. Texts
// compare exactly: case and algorithm names matter.
struct exact_photo_resource_match {
    exact_photo_resource_match(std::span<const ResourceDigest> first, std::span<const ResourceDigest> second);
    operator bool() const noexcept { return matched; }

    // The signatures in order, or none for an empty list or one holding an
    // unusable record.
    static std::optional<std::vector<ResourceSignature>> signatures(std::span<const ResourceDigest> list);

    bool matched = false;
};

}  // namespace ov_core::photo
