/*
 * Converts identities to the form the store keeps; a scan identity goes through model_identity
 * first, so the arithmetic stands in one place.
 */
#pragma once
// The stored form of an identity: nanosecond totals, no file flags.

#include "ov_core/models.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/identity.hpp"

namespace ov_ffi::cleanup {

inline ov_store::FileIdentity store_identity(const ov_core::models::FileIdentity& id) {
    // Seconds are widened before the product, which could overflow 64 bits. 5 seconds and 250
    // nanoseconds give 5,000,000,250.
    constexpr __int128 kBillion = 1'000'000'000;
    return ov_store::FileIdentity{.device = id.device,
                                  .inode = id.inode,
                                  .mode = id.mode,
                                  .links = id.links,
                                  .size = id.size,
                                  .modified_ns = static_cast<__int128>(id.modified) * kBillion + id.nanos,
                                  .changed_ns = static_cast<__int128>(id.changed) * kBillion + id.change_nanos};
}

inline ov_store::FileIdentity store_identity(const ov_scan::FileIdentity& id) {
    return store_identity(model_identity(id));
}

}  // namespace ov_ffi::cleanup
