#pragma once
// The identity a photo file found by a folder scan must keep until the native
// layer reads or moves it.

#include <cstdint>
#include <optional>

#include "platform/fs/fs.hpp"

namespace ov_apple {

struct OVFolderFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modificationNanoseconds = 0;
    std::int64_t changeNanoseconds = 0;

    friend bool operator==(const OVFolderFileIdentity&, const OVFolderFileIdentity&) = default;

    // None when a time or the size does not fit the signed 64-bit fields:
    // such a file can match no recorded identity.
    static std::optional<OVFolderFileIdentity> of(const platform::fs::Status& status);
    bool matches(const platform::fs::Status& status) const;
};

// seconds × 10^9 + nanoseconds, or none when it overflows.
std::optional<std::int64_t> nanoseconds_since_epoch(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace ov_apple
