/*
 * Decides whether two photos consist of the same resources by comparing sorted lists of their
 * digests. Order does not matter, but repeats do, since both lists must have the same length.
 */
#include "ov_core/photo_exact.hpp"

#include <algorithm>

#include <ov_base/hex.hpp>

namespace ov_core::photo {
namespace {

bool usable(const ResourceDigest& r) {
    return !r.kind.empty() && (r.algorithm == "sha256" || r.algorithm == "blake3-v1") &&
           ov_base::is_hex_digest(r.digest) && r.fully_hashed == true && r.local;
}

}  // namespace

std::optional<std::vector<ResourceSignature>> exact_photo_resource_match::signatures(
    std::span<const ResourceDigest> list) {
    // One unusable resource voids the whole list, so a partly hashed photo cannot match on its
    // remaining resources.
    if (list.empty() || !std::ranges::all_of(list, usable)) return std::nullopt;
    std::vector<ResourceSignature> out;
    out.reserve(list.size());
    for (const ResourceDigest& r : list) out.push_back({r.kind, r.algorithm, r.digest, r.byte_count});
    // Equal signatures are equal in every value, so an unstable sort is exact.
    std::ranges::sort(out);
    return out;
}

exact_photo_resource_match::exact_photo_resource_match(std::span<const ResourceDigest> first,
                                                       std::span<const ResourceDigest> second) {
    const auto a = signatures(first);
    const auto b = signatures(second);
    // Two refused lists do not match each other, because both must hold a value first.
    matched = a && b && *a == *b;
}

}  // namespace ov_core::photo
