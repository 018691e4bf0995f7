#pragma once
// Helpers of the history files shared with the presentation and the
// recovery probe.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov_native/engine.hpp"

namespace ov_native {

// A session id as the engine makes them: a UUID in upper case.
bool is_session_id(std::string_view id) noexcept;
// The top folder of the volume that holds the path's parent: its
// components climbed while the device stays the same. None when a folder
// on the way cannot be read.
std::optional<std::string> volume_root(const std::string& path);
// Every session as its files hold it. A session id held by more than one
// file is refused, with the error of a damaged file: which of them is the
// genuine record cannot be told, so neither is re-checked or written.
struct StoredHistory {
    std::vector<OVHistorySession> sessions;
    std::map<std::string, Error> refused;  // by session id
};
Result<StoredHistory> stored_history(OVMacEngine& engine);
// Every session, and the index of the one with exactly this id; "Unknown
// recovery session" for an id that is not a UUID or names no session, the
// damaged-file error for a refused one.
Result<std::pair<std::vector<OVHistorySession>, std::size_t>> sessions_naming(OVMacEngine& engine,
                                                                               const std::string& id);
// Settles a "pendingTrash" item found unmoved or in a Trash; answers
// whether the item changed. Errors only leave it as it was.
bool recheck_pending(OVMacEngine& engine, OVHistoryItem& item);

}  // namespace ov_native

namespace ov_native {
// Seconds from 1970-01-01 to 2001-01-01 UTC, where history times start.
inline constexpr double kUnixOf2001 = 978'307'200.0;
// Seconds since 2001-01-01 UTC as "2025-03-01T10:20:30Z", whole seconds.
std::string internet_date(double seconds_since_2001);
}  // namespace ov_native
