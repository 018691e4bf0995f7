/*
 * Turns cleanup records received as channel maps into typed identities, and moves one item to the
 * Trash or back through the platform's trash code. plannedRename collects the two paths, the
 * folders' recorded identities and the item's expected identity, and rechecks the kept copies
 * before a move to the Trash. fileIdentity reads the identities of both the moved item and the
 * keepers, accepting several spellings and number forms. A missing or unreadable required field
 * ends the work with a named reason before the rename is tried. No state is kept between calls.
 */
#include "engine_adapter/planned_moves.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "decimal.hpp"
#include "platform/process/process.hpp"
#include "platform/trash/trash.hpp"

namespace orvane_engine {

namespace pc = platform::channel;
namespace pt = platform::trash;
using ov_apple::OVAppleError;
using ov_apple::OVFolderFileIdentity;

namespace {

// Returned as std::unexpected, so the same helper serves functions whose Result types differ.
std::unexpected<ov_apple::Failure> unavailable(std::string reason) {
    return std::unexpected(ov_apple::Failure(OVAppleError::unavailable(std::move(reason))));
}

// The key's value, or only when the key is absent, the alias's.
const pc::Value* either(const pc::Map& record, std::string_view key, std::string_view alias) {
    // Presence decides, not kind: a key holding the wrong kind of value still hides its alias, and
    // the caller's type test then fails.
    if (const auto* value = record.find(key)) return value;
    return alias.empty() ? nullptr : record.find(alias);
}

// These three accept null and give null for a value of another kind, so lookups can be chained and
// tested once at the end.
const pc::Map* map_of(const pc::Value* value) { return value ? value->get_map() : nullptr; }
const std::string* text_of(const pc::Value* value) { return value ? value->get_string() : nullptr; }
const pc::List* list_of(const pc::Value* value) { return value ? value->get_list() : nullptr; }

// A whole number, however the channel carried it (a real above the signed
// range is what an unsigned 64-bit number becomes).
std::optional<std::int64_t> signed_number(const pc::Value& value) {
    if (auto n = value.get_int()) return n;
    // The upper bound is exclusive because 2^63 does not fit the signed type, and converting it
    // would be undefined. The lower bound, -2^63, does fit. 3.0 gives 3; 3.5 and NaN fail the
    // trunc comparison, and infinities fail the range.
    if (const double* r = value.get_real(); r && std::trunc(*r) == *r && *r >= -0x1p63 && *r < 0x1p63)
        return static_cast<std::int64_t>(*r);
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_number(const pc::Value* value) {
    if (!value) return std::nullopt;
    // A negative integer keeps its 64 bits: -1 becomes 18446744073709551615. Reals are held to 0
    // up to, but not including, 2^64.
    if (auto n = value->get_int()) return static_cast<std::uint64_t>(*n);
    if (const double* r = value->get_real(); r && std::trunc(*r) == *r && *r >= 0 && *r < 0x1p64)
        return static_cast<std::uint64_t>(*r);
    return std::nullopt;
}


ov_apple::Result<std::int64_t> integer(const pc::Map& record, std::string_view key, std::string_view alias = {}) {
    const auto* value = either(record, key, alias);
    // An absent value and one that is not a whole number give the same reason, named after the
    // main key even when the alias was read: "size" gives "missing_identity_size".
    if (auto n = value ? signed_number(*value) : std::nullopt) return *n;
    return unavailable("missing_identity_" + std::string(key));
}

// No value when both keys are absent: the caller reads the second form.
ov_apple::Result<std::optional<std::int64_t>> decimal(const pc::Map& record, std::string_view key,
                                                      std::string_view alias) {
    const auto* value = either(record, key, alias);
    if (!value) return std::nullopt;
    std::optional<std::int64_t> n;
    if (const auto* text = value->get_string()) n = detail::parse_decimal(*text);
    else n = signed_number(*value);
    // A value that is present but unreadable is an error, not an absence, so a damaged nanosecond
    // field does not fall through to the seconds form.
    if (!n) return unavailable("invalid_identity_" + std::string(key));
    return n;
}

// Prefers one nanosecond count and otherwise combines separate seconds and nanoseconds. In the
// second form both parts are required, and a pair that nanoseconds_since_epoch gives no value for
// is refused.
ov_apple::Result<std::int64_t> time_of(const pc::Map& record, std::string_view key, std::string_view alias,
                                       std::string_view seconds_key, std::string_view nanos_key,
                                       std::string_view nanos_alias) {
    auto stored = decimal(record, key, alias);
    if (!stored) return std::unexpected(stored.error());
    // The outer layer is the Result, already checked; the inner one is the optional that tells
    // whether the single count was there.
    if (*stored) return **stored;
    auto seconds = integer(record, seconds_key);
    if (!seconds) return seconds;
    auto nanos = integer(record, nanos_key, nanos_alias);
    if (!nanos) return nanos;
    if (auto total = ov_apple::nanoseconds_since_epoch(*seconds, *nanos)) return *total;
    return unavailable("invalid_identity_timestamp");
}

pt::Identity native(const OVFolderFileIdentity& id) {
    // The values go in by position, so their order must stay that of pt::Identity.
    return {id.device, id.inode, static_cast<std::uint64_t>(id.size), id.modificationNanoseconds,
            id.changeNanoseconds};
}

ov_apple::Failure apple_failure(const pt::Failure& failure) {
    switch (failure.kind) {
        case pt::FailureKind::Changed: return OVAppleError::changedAsset();
        // A refused rename changed nothing; an arrival that was not the proven
        // item was put back or left where the user can find it: both carry
        // the rename's sentence.
        case pt::FailureKind::RenameRefused:
        case pt::FailureKind::ArrivalChanged:
        case pt::FailureKind::ArrivalStranded:
            // When the failure carries no system error, EIO stands in, so that a POSIX error does
            // not go out with code 0, which means success.
            return ov_apple::PlatformError{std::string(kPosixDomain), failure.os_error ? failure.os_error : EIO,
                                           std::string(pt::kRenameFailed)};
        // The native road's own answer for a Trash that is not the user's.
        case pt::FailureKind::ForeignTrash:
            return ov_apple::PlatformError{std::string(kPosixDomain), EPERM, std::string(pt::kNoRecoveryLocation)};
        // The remaining kinds have no fixed sentence here and pass their own reason on.
        default: return OVAppleError::unavailable(failure.reason);
    }
}

ov_apple::Result<pt::Keeper> keeper_of(const pc::Map& keeper) {
    const auto* path = text_of(keeper.find("path"));
    const auto* identity = map_of(keeper.find("identity"));
    // A relative or empty path is refused along with missing fields, since it would depend on the
    // process's working directory.
    if (!path || !path->starts_with('/') || !identity) return unavailable("missing_keeper_identity");
    auto expected = fileIdentity(*identity);
    if (!expected) return std::unexpected(expected.error());
    return pt::Keeper{*path, native(*expected)};
}

// The duplicate keeper first, then every photo group's keepers, in order.
ov_apple::Result<std::vector<const pc::Map*>> keepers_of(const pc::Map& entry) {
    std::vector<const pc::Map*> keepers;
    const auto* proof = map_of(either(entry, "duplicate_proof", "duplicateProof"));
    // An entry without a proof names no keepers, so the caller has none to recheck and goes on
    // with the move.
    if (!proof) return keepers;
    const auto* keeper_path = text_of(proof->find("keeperPath"));
    const auto* members = list_of(proof->find("members"));
    if (keeper_path && members) {
        const pc::Map* found = nullptr;
        for (const auto& member : *members) {
            const auto* record = member.get_map();
            // The keeper is found by exact path text, and the first matching member wins. Members
            // that are not maps, are empty or have no path are passed over.
            if (record && !record->empty() && text_of(record->find("path")) &&
                *text_of(record->find("path")) == *keeper_path) {
                found = record;
                break;
            }
        }
        // A proof that names a keeper but holds no record for it cannot be checked, so the whole
        // entry is refused.
        if (!found) return unavailable("missing_exact_keeper_identity");
        keepers.push_back(found);
    }
    if (const auto* groups = list_of(proof->find("photoGroups"))) {
        for (const auto& group : *groups) {
            const auto* record = group.get_map();
            const auto* list = record ? list_of(record->find("keepers")) : nullptr;
            if (!list) continue;
            for (const auto& keeper : *list) {
                // A malformed keeper is kept as null instead of being skipped, so plannedRename
                // sees it and refuses the move.
                if (const auto* k = keeper.get_map()) keepers.push_back(k);
                else keepers.push_back(nullptr);
            }
        }
    }
    return keepers;
}

}  // namespace

// Device and inode have one spelling and no fallback; the times may come in either form. A record
// with "modified" 100 and "nanos" 5 but no "modified_ns" or "modifiedNs" is read through the
// seconds form. The first field that fails decides the reason returned.
ov_apple::Result<OVFolderFileIdentity> fileIdentity(const pc::Map& record) {
    const auto device = unsigned_number(record.find("device"));
    const auto inode = unsigned_number(record.find("inode"));
    if (!device || !inode) return unavailable("missing_identity");
    auto modified = time_of(record, "modified_ns", "modifiedNs", "modified", "nanos", {});
    if (!modified) return std::unexpected(modified.error());
    auto changed = time_of(record, "changed_ns", "changedNs", "changed", "changeNanos", "change_nanos");
    if (!changed) return std::unexpected(changed.error());
    auto size = integer(record, "size");
    if (!size) return std::unexpected(size.error());
    return OVFolderFileIdentity{*device, *inode, *size, *modified, *changed};
}

// A malformed record and a keeper that fails the platform's check both come back as errors, and
// plannedRename stops on either.
ov_apple::Result<> recheckKeeper(const pc::Map& keeper) {
    auto read = keeper_of(keeper);
    if (!read) return std::unexpected(read.error());
    if (auto checked = pt::recheck_keeper(*read); !checked) return std::unexpected(apple_failure(checked.error()));
    return {};
}

// Moves one item, with restore swapping the ends: an original /a/x and trash /t/x go from /a/x to
// /t/x in a cleanup and from /t/x to /a/x in a restore. The expected identity follows the source,
// so a restore reads it from the Trash snapshot and a cleanup from "expected".
ov_apple::Result<> plannedRename(const pc::Map& entry, bool restore) {
    const auto* original = text_of(entry.find("original"));
    const auto* trash = text_of(entry.find("trash"));
    const auto* snapshot =
        map_of(restore ? either(entry, "trashSnapshot", "trash_snapshot") : entry.find("expected"));
    const auto* identity = snapshot ? map_of(either(*snapshot, "identity", "root")) : nullptr;
    const auto* parents = list_of(entry.find("parents"));
    const auto* trash_parent = map_of(either(entry, "trashParent", "trash_parent"));
    if (!original || !trash || !identity || !parents || !trash_parent)
        return unavailable("missing_native_cleanup_identity");

    pt::PlannedMove move;
    move.source = restore ? *trash : *original;
    move.destination = restore ? *original : *trash;
    // Only the user's own Trash receives the user's files.
    if (!restore) move.destination_owner = platform::process::effective_user_id();
    auto record_folder = [&](const pc::Map* record) -> ov_apple::Result<> {
        const auto* path = record ? text_of(record->find("path")) : nullptr;
        const auto* folder = record ? map_of(record->find("identity")) : nullptr;
        if (!path || !folder) return unavailable("invalid_cleanup_parent");
        // A record without numbers cannot match any folder: device all ones
        // with inode 0 is no folder's.
        const auto device = unsigned_number(folder->find("device"));
        const auto inode = unsigned_number(folder->find("inode"));
        if (device && inode) move.folders.push_back({*path, *device, *inode});
        else move.folders.push_back({*path, std::numeric_limits<std::uint64_t>::max(), 0});
        return {};
    };
    // The Trash folder is recorded first in both directions, then the parents in the order the
    // entry lists them.
    if (auto recorded = record_folder(trash_parent); !recorded) return recorded;
    for (const auto& parent : *parents) {
        // A parent that is not a map arrives as null and is refused as "invalid_cleanup_parent".
        if (auto recorded = record_folder(parent.get_map()); !recorded) return recorded;
    }

    // A cleanup takes a copy away, so the copies meant to stay are checked just before it. A
    // restore takes none away and needs no keeper.
    if (!restore) {
        auto keepers = keepers_of(entry);
        if (!keepers) return std::unexpected(keepers.error());
        for (const auto* keeper : *keepers) {
            if (!keeper) return unavailable("missing_keeper_identity");
            if (auto checked = recheckKeeper(*keeper); !checked) return checked;
        }
    }

    // The item's own identity must be set before planned_rename is called, as it is what the move
    // is held to.
    auto expected = fileIdentity(*identity);
    if (!expected) return std::unexpected(expected.error());
    move.expected = native(*expected);
    if (auto moved = pt::planned_rename(move); !moved) return std::unexpected(apple_failure(moved.error()));
    return {};
}

}  // namespace orvane_engine
