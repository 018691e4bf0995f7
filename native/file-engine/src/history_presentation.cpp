// What each history session still holds in the Trash, proven item by item
// against the identity and tree recorded when it was moved.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <set>
#include <string>

#include <platform/fs/fs.hpp>

#include "history_files.hpp"
#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>
#include <ov_base/saturating.hpp>
#include "uuid.hpp"

namespace ov_native {
namespace {

namespace pfs = platform::fs;
using nlohmann::json;

// Keeps the calendar arithmetic in range for any stored number.
constexpr double kLatestSeconds = 253'402'300'799.0;   // 9999-12-31T23:59:59Z
constexpr double kEarliestSeconds = -62'135'596'800.0;  // 0001-01-01T00:00:00Z

constexpr const char* kPrepareAccess =
    "Prepare Trash access to verify recovery files. No private folders were inspected.";
constexpr const char* kNeedsVerification = "Trash movement needs recovery verification.";
constexpr const char* kNotApproved = "This Trash location has not been approved for recovery verification.";
constexpr const char* kIdentityChanged = "Trash item identity changed; review it in Finder.";
constexpr const char* kContentsChanged = "Trash contents changed; awaiting bytes cannot be verified.";
constexpr const char* kMissing =
    "The recorded item is no longer in this Trash location. Disk availability is measured separately.";
constexpr const char* kUnknownSession = "Unknown recovery session";
constexpr const char* kAccountingNote =
    "Available storage is measured only on the displayed volume. Awaiting estimates may include other volumes.";

// Totals over the items of one session, filled by present_item. `awaiting` adds bytes measured
// just now, `unverified` adds bytes recorded earlier. `unknown` is kept apart because an
// unverified item of 0 bytes leaves the sum unchanged.
struct Sums {
    bool unknown = false;
    std::int64_t unverified = 0;
    std::int64_t awaiting = 0;
};

// Whether the Trash folder still stands, so that a missing item was emptied
// from it rather than hidden by a folder that went away.
bool intact_trash_folder(const OVMacEngine& engine, const std::string& trash, const OVIdentity& recorded) {
    auto gone = pfs::status_at(AT_FDCWD, trash);
    // Only these two codes prove that the item is absent. Another failure, such as EACCES, leaves
    // the question open.
    if (gone || (gone.error().value != ENOENT && gone.error().value != ENOTDIR)) return false;
    const std::string parent(ov_base::paths::parent_or_root(ov_base::paths::standardize(trash)));
    auto folder = OVIdentity::read(parent);
    // After a volume is unmounted, its path may still name a plain folder on another device;
    // comparing devices keeps that from passing for an emptied Trash.
    if (!folder || !S_ISDIR(folder->mode) || folder->device != recorded.device) return false;
    if (!pfs::access_at(AT_FDCWD, parent, R_OK)) return false;
    return engine.check_path(parent, false, true).has_value();
}

// Starts with the answer for an item that is not awaited in the Trash and rewrites it as evidence
// comes in. trashPresent is null while nothing is known, true once something was read at the path,
// and false only when intact_trash_folder backs up the absence.
json present_item(OVMacEngine& engine, const OVHistoryItem& item, Sums& sums) {
    json map = {{"id", item.id},           {"path", item.original},
                {"trashPath", item.trash}, {"bytes", item.bytes},
                {"state", item.state},     {"trashPresent", nullptr},
                {"trashPresence", "notPending"}, {"trashVerified", false}};
    // An item in another state, such as "skipped", keeps "notPending" and adds to no total.
    if (item.state != "trashed" && item.state != "pendingTrash") return map;
    map["trashPresence"] = "unknown";
    // Keeps the fields set so far: an item whose identity changed stays "present" but is not
    // verified, and its recorded bytes count as unverified. The saturating sum stops at the limit
    // instead of overflowing.
    auto unverified = [&](std::string reason) {
        sums.unknown = true;
        sums.unverified = ov_base::saturating_add(sums.unverified, item.bytes);
        map["presenceReason"] = std::move(reason);
        return map;
    };
    const auto& access = engine.access_state;
    if (!access.verify_recovery_access) return unverified(kPrepareAccess);
    // A "pendingTrash" item ends here, since its place in the Trash has not been settled by
    // recheck_pending.
    if (item.state != "trashed" || item.trash.empty() || !item.trash_identity) return unverified(kNeedsVerification);
    if (access.recovery_roots) {
        const bool approved =
            access.verified_recovery_paths.contains(item.trash) ||
            std::any_of(access.recovery_roots->begin(), access.recovery_roots->end(),
                        [&](const std::string& root) { return item.trash.starts_with(root + "/"); });
        if (!approved) return unverified(kNotApproved);
    }

    // Goes from the path check over the identity to the full tree, so a replaced item is refused
    // before its contents are walked.
    auto verified = [&]() -> Result<std::int64_t> {
        if (auto checked = engine.check_path(item.trash, false, true); !checked)
            return std::unexpected(std::move(checked.error()));
        auto identity = OVIdentity::read(item.trash);
        if (!identity) return std::unexpected(std::move(identity.error()));
        // Set as soon as the identity could be read, so a later mismatch still reports that
        // something is there.
        map["trashPresent"] = true;
        map["trashPresence"] = "present";
        if (*identity != *item.trash_identity) return std::unexpected(OVError{kIdentityChanged});
        auto tree = engine.snapshot(item.trash, "", false, true);
        if (!tree) return std::unexpected(std::move(tree.error()));
        // An item without a recorded tree skips this comparison and counts with the bytes found
        // now.
        if (item.tree && *tree != *item.tree) return std::unexpected(OVError{kContentsChanged});
        return tree->bytes;
    }();
    if (verified) {
        map["trashVerified"] = true;
        map["awaitingBytes"] = *verified;
        sums.awaiting = ov_base::saturating_add(sums.awaiting, *verified);
        return map;
    }
    // A check can also fail while the item is still in place. The helper then answers false, and
    // the original error is kept as the reason.
    if (intact_trash_folder(engine, item.trash, *item.trash_identity)) {
        // A missing item adds to neither total and does not make the sum unknown.
        map["trashPresent"] = false;
        map["trashPresence"] = "missing";
        map["presenceReason"] = kMissing;
        return map;
    }
    return unverified(verified.error().description());
}

}  // namespace

// An input of 0 gives "2001-01-01T00:00:00Z", and -0.5 is floored to "2000-12-31T23:59:59Z".
// Infinity and NaN become the start of 1970.
std::string internet_date(double seconds_since_2001) {
    double unix_seconds = std::isfinite(seconds_since_2001) ? std::floor(seconds_since_2001 + kUnixOf2001) : 0.0;
    // Must come before the cast, because converting a double that the integer type cannot hold is
    // undefined. It also keeps the year at four digits, so the 20 characters fit the buffer.
    unix_seconds = std::clamp(unix_seconds, kEarliestSeconds, kLatestSeconds);
    const std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    if (::gmtime_r(&time, &parts) == nullptr) return "1970-01-01T00:00:00Z";
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

Result<std::pair<std::vector<OVHistorySession>, std::size_t>> sessions_naming(OVMacEngine& engine,
                                                                               const std::string& id) {
    // A malformed id is turned away before any history file is read or rewritten.
    if (!is_uuid_text(id)) return std::unexpected(OVError{kUnknownSession});
    auto stored = stored_history(engine);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Must come before the search: the copies of a refused session are still in the list, and
    // find_if would simply pick the first.
    if (auto refused = stored->refused.find(id); refused != stored->refused.end())
        return std::unexpected(std::move(refused->second));
    auto& sessions = stored->sessions;
    const auto found = std::find_if(sessions.begin(), sessions.end(),
                                    [&](const OVHistorySession& session) { return session.id == id; });
    if (found == sessions.end()) return std::unexpected(OVError{kUnknownSession});
    // An index stays usable after the list has moved into the result.
    const auto index = static_cast<std::size_t>(found - sessions.begin());
    return std::pair{std::move(sessions), index};
}

json OVMacEngine::history_presentation(const OVHistorySession& session) {
    Sums sums;
    json items = json::array();
    // The totals are complete only after this loop, so the map that reads them is built
    // afterwards.
    for (const auto& item : session.items) items.push_back(present_item(*this, item, sums));
    json map = {{"id", session.id},
                {"created", internet_date(session.created)},
                {"awaitingBytes", sums.awaiting},
                {"awaitingBytesKnown", !sums.unknown},
                {"unverifiedAwaitingBytes", sums.unverified},
                {"items", std::move(items)}};
    if (session.kind) map["kind"] = *session.kind;
    return map;
}

// Combines the current storage figures with the presentation of one session. Looking the session
// up goes through stored_history, so pending items are settled before they are presented.
Result<json> OVMacEngine::refresh_cleanup_session(const std::string& id) {
    auto named = sessions_naming(*this, id);
    if (!named) return std::unexpected(std::move(named.error()));
    const auto found = named->first.begin() + static_cast<std::ptrdiff_t>(named->second);

    json result = storage();
    json presentation = history_presentation(*found);
    // Where both objects have the same key, the value of the presentation replaces that of
    // storage().
    for (auto& [key, value] : presentation.items()) result[key] = std::move(value);
    result["sessionId"] = found->id;
    // Gathers each device once and in ascending order, from every item with a Trash identity
    // whatever its state.
    std::set<std::uint64_t> devices;
    for (const auto& item : found->items)
        if (item.trash_identity) devices.insert(item.trash_identity->device);
    result["selectedVolumeIds"] = json(std::vector<std::uint64_t>(devices.begin(), devices.end()));
    auto root = OVIdentity::read(settings.accounting_root);
    // If the accounting root cannot be read, 0 stands in, and any session device other than 0 then
    // counts as foreign.
    const std::uint64_t root_device = root ? root->device : 0;
    // With the root on device 5, a session on {5} is not foreign, while {7} or {5, 7} is. A
    // session without Trash identities has no devices and is not foreign either.
    const bool foreign = std::any_of(devices.begin(), devices.end(), [&](std::uint64_t d) { return d != root_device; });
    result["mixedVolumes"] = foreign || devices.size() > 1;
    if (foreign) {
        result["accountingScope"] = "primaryVolumeOnly";
        result["accountingNote"] = kAccountingNote;
    }
    return result;
}

}  // namespace ov_native
