#pragma once
// Reading an engine plan entry into the identity-checked, no-replace move of
// platform/trash. Nothing here keeps state or takes a lock.

#include "ov_apple/error.hpp"
#include "ov_apple/folder_identity.hpp"
#include "platform/channel/value.hpp"

namespace orvane_engine {

// The sentence and domain of a rename the system refused.
inline constexpr std::string_view kPosixDomain = "NSPOSIXErrorDomain";

// An identity record in the engine's stored form (`modified_ns` as decimal
// text) or the scanner's (`modified` seconds plus `nanos`).
ov_apple::Result<ov_apple::OVFolderFileIdentity> fileIdentity(const platform::channel::Map& record);

// A kept copy (`path`, `identity`) is still the same regular file.
ov_apple::Result<> recheckKeeper(const platform::channel::Map& keeper);

// Moves `original` to `trash`, or back when `restore`, at most once.
ov_apple::Result<> plannedRename(const platform::channel::Map& entry, bool restore);

}  // namespace orvane_engine
