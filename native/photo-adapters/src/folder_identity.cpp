#include "ov_apple/folder_identity.hpp"

#include <limits>

namespace ov_apple {

std::optional<std::int64_t> nanoseconds_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) {
    std::int64_t scaled = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &scaled)) return std::nullopt;
    if (__builtin_add_overflow(scaled, nanoseconds, &total)) return std::nullopt;
    return total;
}

std::optional<OVFolderFileIdentity> OVFolderFileIdentity::of(const platform::fs::Status& status) {
    if (status.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    const auto modified = nanoseconds_since_epoch(status.modified, status.modified_nanos);
    const auto changed = nanoseconds_since_epoch(status.changed, status.changed_nanos);
    if (!modified || !changed) return std::nullopt;
    // The device number is already the full 64-bit value on Linux; where the
    // platform's is a signed 32-bit number it is widened with its sign.
    return OVFolderFileIdentity{status.device, status.inode, static_cast<std::int64_t>(status.size), *modified,
                                *changed};
}

bool OVFolderFileIdentity::matches(const platform::fs::Status& status) const {
    const auto current = of(status);
    return current && *current == *this;
}

}  // namespace ov_apple
