#pragma once
// One identity in the three forms cleanup moves it between: the scanner's,
// the safety rules' (no flags) and the stored one (nanosecond totals).

#include "ov_core/models.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/identity.hpp"

namespace ov_ffi::cleanup {

inline ov_core::models::FileIdentity model_identity(const ov_scan::FileIdentity& id) {
    return ov_core::models::FileIdentity{.device = id.device,
                                         .inode = id.inode,
                                         .mode = id.mode,
                                         .links = id.links,
                                         .size = id.size,
                                         .modified = id.modified,
                                         .nanos = id.nanos,
                                         .changed = id.changed,
                                         .change_nanos = id.change_nanos};
}

inline ov_store::FileIdentity store_identity(const ov_core::models::FileIdentity& id) {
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
