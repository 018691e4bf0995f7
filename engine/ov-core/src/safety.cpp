/*
 * Judges whether a cleanup, tool run, photo removal or restore may go ahead, and does the
 * bookkeeping around them. The checks work on recorded and freshly observed facts that the caller
 * passes in, and return the first reason for refusal. A cleanup check runs through consent,
 * selection, protection, approved scope, identity, receipt and duplicate keeper, in that order.
 * SelectionIndex holds the selected paths in a form that answers membership quickly, and its
 * overlap verdict is computed once and reused for each finding.
 */
#include "ov_core/safety.hpp"

#include <algorithm>
#include <numeric>

#include "ov_base/file_mode.hpp"
#include "ov_base/hex.hpp"
#include "ov_base/paths.hpp"
#include "ov_core/policy.hpp"

namespace ov_core::safety {

namespace paths = ov_base::paths;

using models::Action;
using models::FileIdentity;
using models::Snapshot;
using models::Tier;

namespace {

// Leaves out size and times on purpose of the comparison: a folder's times change when entries are
// added or removed, while device, inode and mode still identify the same folder.
bool same_object(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode;
}

// Handles A to Z alone and does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A keeper is the copy that remains after the cleanup. Both its recorded digest and the one just
// taken must equal the finding's digest, and its file must pass the same identity checks as the
// file to be removed.
bool keeper_qualifies(const DuplicateKeeperProof& keeper, const SelectionIndex& selection, const std::string& digest) {
    if (selection.covers(keeper.path)) return false;  // this cleanup removes it too
    if (keeper.digest != digest) return false;
    // A fresh digest that could not be taken counts as a mismatch.
    if (!keeper.fresh.digest || *keeper.fresh.digest != digest) return false;
    return proof_is_safe(keeper.snapshot, keeper.fresh).has_value();
}

// Appends the key of `path`: per component a kind byte, the name and a 0 byte
// (a path holding 0 is refused before the keys are compared), split as
// paths::components splits.
void append_component_key(std::string& out, std::string_view path) {
    paths::for_each_component(path, [&](paths::ComponentKind kind, std::string_view name) {
        // Adding 1 keeps a kind of value 0 from producing the 0 byte that ends a component.
        out.push_back(static_cast<char>(static_cast<unsigned char>(kind) + 1));
        if (kind == paths::ComponentKind::Normal) out.append(name);
        // The 0 byte sorts below the bytes a valid name can hold, so "/a/b" comes directly after
        // "/a" and before "/a-b", although '-' is smaller than '/'. It also keeps the key of "/a"
        // from being a prefix of the key of "/ab".
        out.push_back('\0');
    });
}

// Appends one component so that different component lists never share a
// key, whatever bytes the names hold: a kind byte, the name's length, the name.
void append_lookup_component(std::string& out, paths::ComponentKind kind, std::string_view name) {
    out.push_back(static_cast<char>(kind));
    const std::size_t size = name.size();
    // Writes the length as eight bytes, lowest first: a name of 3 bytes gives 3 and then seven
    // zeros. The fixed width tells where the name starts and ends, even if it contains a 0 byte.
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
    out.append(name);
}

std::string lookup_key(std::string_view path) {
    std::string key;
    paths::for_each_component(
        path, [&](paths::ComponentKind kind, std::string_view name) { append_lookup_component(key, kind, name); });
    return key;
}

}  // namespace

// The keys are stored even if the paths overlap, so a caller has to ask for overlap() as well;
// validate_cleanup does so right after contains.
SelectionIndex::SelectionIndex(std::span<const std::string> paths_in) : overlap_(validate_non_overlapping(paths_in)) {
    keys_.reserve(paths_in.size());
    for (const auto& p : paths_in) keys_.insert(lookup_key(p));
}

// True for a selected path itself, but not for something below it; covers answers that wider
// question.
bool SelectionIndex::contains(std::string_view path) const { return keys_.contains(lookup_key(path)); }

// True if the path or one of its ancestors is selected. One key grows component by component and
// is looked up after each step, so the cost follows the depth of the path and not the size of the
// selection.
bool SelectionIndex::covers(std::string_view path) const {
    if (keys_.empty()) return false;
    // every leading run of the path's components, the whole path included
    std::string key;
    bool covered = false;
    paths::for_each_component(path, [&](paths::ComponentKind kind, std::string_view name) {
        append_lookup_component(key, kind, name);
        // The walk goes on after a match, so the flag is kept and further lookups are skipped.
        // With "/a/b" selected, "/a/b/c" matches once "b" has been appended.
        covered = covered || keys_.contains(key);
    });
    // the empty list of components leads every path
    return covered || keys_.contains(std::string());
}

std::string_view text(SafetyError error) {
    switch (error) {
        case SafetyError::ConfirmationRequired: return "explicit confirmation is required";
        case SafetyError::Cancelled: return "job was cancelled";
        case SafetyError::UnknownToken: return "unknown or already used access token";
        case SafetyError::Unverified: return "access has not been verified";
        case SafetyError::NoAuthority: return "location has no cleanup authority";
        case SafetyError::Protected: return "location is protected";
        case SafetyError::UnknownSelection: return "unknown selection";
        case SafetyError::Overlap: return "selection overlaps an ancestor or descendant";
        case SafetyError::IdentityChanged: return "file or parent identity changed";
        case SafetyError::UnsupportedObject: return "symlinks, dataless files and cross-volume trees cannot be cleaned";
        case SafetyError::OwnerActive: return "owning app or build process is running or unavailable";
        case SafetyError::NoKeeper: return "no unchanged content-verified duplicate keeper remains";
        case SafetyError::ReceiptMissing: return "replacement verification receipt is missing or changed";
        case SafetyError::KeptAsset: return "asset is a favourite or manual keep";
        case SafetyError::PhotoAccessRevoked: return "photo access was revoked or asset is unavailable";
    }
    // A value outside the enumeration gets the text for a protected location.
    return "location is protected";
}

// Consent is tested here as well, so that no index is built for a refused request. For many
// findings of one selection, build the index once and call the other overload.
Verdict validate_cleanup(const CleanupCheck& check) {
    if (!check.confirmed) return std::unexpected(SafetyError::ConfirmationRequired);
    if (check.cancelled) return std::unexpected(SafetyError::Cancelled);
    return validate_cleanup(check, SelectionIndex(check.selection));
}

// The order of the checks is part of the result, because a finding that fails several of them
// reports the first. Moving a check changes which error the caller sees.
Verdict validate_cleanup(const CleanupCheck& check, const SelectionIndex& selection) {
    if (!check.confirmed) return std::unexpected(SafetyError::ConfirmationRequired);
    if (check.cancelled) return std::unexpected(SafetyError::Cancelled);

    const auto& finding = check.finding;
    // The finding's own path has to be selected; lying below a selected folder is not enough.
    if (finding.id.empty() || !selection.contains(finding.path)) return std::unexpected(SafetyError::UnknownSelection);
    // An overlap anywhere in the selection refuses each of its findings, not just the two paths
    // concerned.
    if (auto v = selection.overlap(); !v) return v;

    const bool removable_action =
        finding.action == Action::trash || finding.action == Action::tool || finding.action == Action::photoDelete;
    const bool removable_tier = finding.tier == Tier::recommended || finding.tier == Tier::review;
    // Action and tier are lists of what is allowed, so a value added later is refused until it is
    // named above.
    if (policy::is_protected_with_generated(finding.path, check.home, check.history, check.generated_roots) ||
        !removable_action || !removable_tier) {
        return std::unexpected(SafetyError::Protected);
    }
    if (policy::location_kind(finding.path, check.home) == policy::LocationKind::AppData)
        return std::unexpected(SafetyError::NoAuthority);

    // The deepest approved root that holds the path; on a tie the later one.
    const ApprovedScope* scope = nullptr;
    std::size_t depth = 0;
    const auto finding_parts = paths::components(finding.path);
    for (const auto& candidate : check.scopes) {
        const auto root_parts = paths::components(candidate.root);
        if (!paths::starts_with(finding_parts, root_parts)) continue;
        // For "/a/b/c" and the roots "/a" and "/a/b" the depths are 2 and 3, counting "/" as a
        // component, so "/a/b" is chosen.
        if (scope == nullptr || root_parts.size() >= depth) {
            scope = &candidate;
            depth = root_parts.size();
        }
    }
    if (scope == nullptr) return std::unexpected(SafetyError::Unverified);
    // The kind of the deepest scope decides. A wider approved scope of another kind does not help
    // a path that lies in a narrower AppData or Trash scope.
    if (scope->kind == policy::LocationKind::AppData || scope->kind == policy::LocationKind::Trash)
        return std::unexpected(SafetyError::NoAuthority);

    const auto& fresh = check.fresh;
    // A different device means that the path no longer lies on the volume for which the scope was
    // approved.
    if (scope->identity.device != fresh.snapshot.root.device) return std::unexpected(SafetyError::IdentityChanged);
    // The approved root must still be one of the path's current ancestors.
    if (std::none_of(fresh.parents.begin(), fresh.parents.end(),
                     [&](const FileIdentity& p) { return same_object(p, scope->identity); })) {
        return std::unexpected(SafetyError::IdentityChanged);
    }
    if (!finding.snapshot) return std::unexpected(SafetyError::Unverified);
    if (auto v = proof_is_safe(*finding.snapshot, fresh); !v) return v;

    // A video original needs a receipt; for other categories it is optional, but one that is given
    // must still pass the next check.
    if (finding.category == "Video original" && !check.receipt) return std::unexpected(SafetyError::ReceiptMissing);
    // The receipt must be a well-formed digest and equal the expected one. Case is ignored because
    // hex digits may be written either way.
    if (check.receipt && (!valid_sha256(*check.receipt) || !ascii_iequal(*check.receipt, check.expected_receipt)))
        return std::unexpected(SafetyError::ReceiptMissing);

    // A finding without a digest is not treated as a duplicate, so it needs no keeper and is
    // finished here.
    if (!check.digest) return {};
    if (!fresh.digest || *fresh.digest != *check.digest) return std::unexpected(SafetyError::IdentityChanged);
    // One qualifying keeper is enough; an empty keeper list makes any_of false and leads to
    // NoKeeper.
    const bool kept = std::any_of(check.keepers.begin(), check.keepers.end(), [&](const DuplicateKeeperProof& k) {
        return keeper_qualifies(k, selection, *check.digest);
    });
    if (!kept) return std::unexpected(SafetyError::NoKeeper);
    return {};
}

// Compares what was recorded at scan time with what was observed just now. It is used for the file
// to be removed and for duplicate keepers alike, so a stricter rule here affects both.
Verdict proof_is_safe(const Snapshot& recorded, const FreshFileProof& fresh) {
    if (!(fresh.snapshot == recorded)) return std::unexpected(SafetyError::IdentityChanged);
    // An empty ancestor list proves nothing and is refused. Equal sizes are also what makes the
    // shared index in the loop below valid.
    if (fresh.expected_parents.empty() || fresh.expected_parents.size() != fresh.parents.size())
        return std::unexpected(SafetyError::IdentityChanged);
    for (std::size_t i = 0; i < fresh.parents.size(); ++i) {
        if (!same_object(fresh.expected_parents[i], fresh.parents[i]))
            return std::unexpected(SafetyError::IdentityChanged);
    }
    // The two snapshots are equal by now, so testing the recorded mode covers the fresh one too.
    // Symlinks, sockets and devices are refused here.
    if (!ov_base::is_regular_file(recorded.root.mode) && !ov_base::is_directory(recorded.root.mode))
        return std::unexpected(SafetyError::UnsupportedObject);
    if (fresh.unsupported_a) return std::unexpected(SafetyError::UnsupportedObject);
    if (fresh.dataless || fresh.unsupported_b) return std::unexpected(SafetyError::UnsupportedObject);
    if (std::any_of(fresh.parents.begin(), fresh.parents.end(),
                    [](const FileIdentity& p) { return !ov_base::is_directory(p.mode); })) {
        return std::unexpected(SafetyError::UnsupportedObject);
    }
    // An unknown state counts as running, so a failed lookup of the owner blocks the cleanup.
    if (!fresh.owner_running.has_value() || *fresh.owner_running) return std::unexpected(SafetyError::OwnerActive);
    return {};
}

// Finds overlaps by sorting component keys and making one pass over them, which avoids comparing
// each pair of paths. It returns Protected for a malformed path and Overlap for paths that are
// equal or nested.
Verdict validate_non_overlapping(std::span<const std::string> paths_in) {
    const std::size_t n = paths_in.size();
    if (n == 0) return {};

    // Byte order of the keys is component order, and one path lies under or at
    // another exactly when its key starts with the other's.
    std::size_t total = 0;
    // An upper estimate of the key bytes: "/a/b" has 4 characters and reserves 10, while its key
    // takes 2 for the root and 3 for each name, 8 in all.
    for (const auto& p : paths_in) total += 2 * p.size() + 2;
    std::string arena;
    arena.reserve(total);
    // Holds start and length and no views, because the arena may move while it grows.
    std::vector<std::pair<std::size_t, std::size_t>> spans(n);
    std::size_t first_bad = n;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t begin = arena.size();
        append_component_key(arena, paths_in[i]);
        if (first_bad == n && !policy::valid_absolute_path(paths_in[i])) first_bad = i;
        spans[i] = {begin, arena.size() - begin};
    }
    auto key = [&](std::size_t i) { return std::string_view(arena).substr(spans[i].first, spans[i].second); };

    // Every key starts with the bytes they all share; the eight after them,
    // kept beside the index, settle most comparisons without reading the
    // keys, which a large selection holds far apart in memory.
    std::size_t shared = key(0).size();
    // Shortens the common prefix key by key and stops early once nothing is shared. With a single
    // path the whole key counts as shared, which does no harm since there is nothing to compare.
    for (std::size_t i = 1; i < n && shared > 0; ++i) {
        const std::string_view k = key(i);
        shared = std::min(shared, k.size());
        // Neither range is overrun: k was just measured against shared, and shared never exceeds
        // the length of key 0, from which it started.
        shared = static_cast<std::size_t>(std::mismatch(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(shared),
                                                        key(0).begin())
                                              .first -
                                          k.begin());
    }
    struct Sorted {
        std::uint64_t window;  // bytes [shared, shared + 8) of the key, big-endian, zero past its end
        std::size_t index;
    };
    std::vector<Sorted> sorted(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view k = key(i);
        std::uint64_t window = 0;
        for (std::size_t b = 0; b < 8; ++b) {
            const std::size_t at = shared + b;
            // The first byte ends up highest, so comparing two integers gives the same answer as
            // comparing the bytes. The unsigned cast prevents sign extension for bytes above 0x7F.
            // Padding with 0 can equal a real 0 byte, but that only causes a tie, which the full
            // keys settle.
            window = window << 8 | (at < k.size() ? static_cast<unsigned char>(k[at]) : 0u);
        }
        sorted[i] = {window, i};
    }
    // byte order of the keys: a window that differs decides, a tie reads the keys
    std::sort(sorted.begin(), sorted.end(), [&](const Sorted& a, const Sorted& b) {
        // The fallback compares chars as unsigned values too, so both steps follow one order, as
        // std::sort requires.
        if (a.window != b.window) return a.window < b.window;
        return key(a.index).substr(shared) < key(b.index).substr(shared);
    });
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = sorted[i].index;

    // A path's descendants follow it in one run, so one pass with a stack of the
    // current ancestor chain finds every path that equals, contains or lies in another.
    std::size_t first_overlap = n;  // the smallest index that overlaps any other path
    std::vector<std::size_t> chain;
    for (std::size_t idx : order) {
        // Drops entries that are not ancestors of the current path. For "/a", "/a/b", "/c" the
        // chain grows to "/a", "/a/b" and is emptied at "/c". The shared bytes are skipped because
        // they are equal in each key.
        while (!chain.empty() && !key(idx).substr(shared).starts_with(key(chain.back()).substr(shared)))
            chain.pop_back();
        // Comparing with the nearest ancestor is enough: those above it were counted when it was
        // pushed itself. Equal paths are caught here as well, since a key is a prefix of itself.
        if (!chain.empty()) first_overlap = std::min({first_overlap, idx, chain.back()});
        chain.push_back(idx);
    }

    // Walking the list in order, a path's own shape is checked before it is
    // compared with the later ones: whichever problem comes first is reported.
    if (first_bad < n && first_bad <= first_overlap) return std::unexpected(SafetyError::Protected);
    if (first_overlap < n) return std::unexpected(SafetyError::Overlap);
    return {};
}

// Unlike same_object this uses the full comparison of FileIdentity, and the tool must be a regular
// file. An unknown running state is refused, as in proof_is_safe.
Verdict validate_tool_identity(const FileIdentity& recorded, const FileIdentity& observed,
                               std::optional<bool> owner_running) {
    if (!(recorded == observed) || !ov_base::is_regular_file(recorded.mode))
        return std::unexpected(SafetyError::IdentityChanged);
    if (!owner_running.has_value() || *owner_running) return std::unexpected(SafetyError::OwnerActive);
    return {};
}

// Checks a photo removal in two stages: first that each touched duplicate group keeps a member,
// then that each selected asset is accessible, unprotected and unchanged, with a valid replacement
// if receipts name it. One failing asset refuses the whole removal.
Verdict validate_photo_removal(bool confirmed, bool cancelled, bool access_granted,
                               const std::set<std::string>& selected,
                               const std::map<std::string, std::string>& recorded,
                               const std::map<std::string, PhotoAssetProof>& proofs,
                               std::span<const std::vector<std::string>> groups,
                               std::span<const ReplacementReceipt> receipts) {
    if (!confirmed) return std::unexpected(SafetyError::ConfirmationRequired);
    if (cancelled) return std::unexpected(SafetyError::Cancelled);
    if (!access_granted) return std::unexpected(SafetyError::PhotoAccessRevoked);

    // Gives null both for an asset without a proof and for one marked inaccessible, so callers
    // treat the two alike.
    auto accessible_proof = [&](const std::string& id) -> const PhotoAssetProof* {
        auto it = proofs.find(id);
        return it != proofs.end() && it->second.accessible ? &it->second : nullptr;
    };

    if (!groups.empty() && !selected.empty()) {
        for (const auto& group : groups) {
            const bool touched =
                std::any_of(group.begin(), group.end(), [&](const std::string& m) { return selected.contains(m); });
            if (!touched) continue;
            // The remaining member must be unselected, accessible and still carry its recorded
            // signature. For the group A, B, C with A and B selected, everything depends on C; if
            // C has no recorded signature, the answer is NoKeeper.
            const bool kept = std::any_of(group.begin(), group.end(), [&](const std::string& m) {
                if (selected.contains(m)) return false;
                const auto* proof = accessible_proof(m);
                if (proof == nullptr) return false;
                auto sig = recorded.find(m);
                return sig != recorded.end() && sig->second == proof->signature;
            });
            if (!kept) return std::unexpected(SafetyError::NoKeeper);
        }
    }

    // Removing nothing is allowed, but only after consent and photo access have been checked.
    if (selected.empty()) return {};
    if (proofs.empty()) return std::unexpected(SafetyError::PhotoAccessRevoked);

    for (const auto& id : selected) {  // std::set iterates in byte order
        const auto* proof = accessible_proof(id);
        if (proof == nullptr) return std::unexpected(SafetyError::PhotoAccessRevoked);
        if (proof->favorite || proof->manual_keep) return std::unexpected(SafetyError::KeptAsset);
        auto sig = recorded.find(id);
        // A missing signature is let through at this point; the receipt rules below then demand a
        // qualified receipt for the asset.
        if (sig != recorded.end() && sig->second != proof->signature)
            return std::unexpected(SafetyError::IdentityChanged);

        // These are separate because a receipt that names the asset but fails its checks must not
        // be treated like no receipt at all.
        bool named = false;
        bool qualified = false;
        for (const auto& r : receipts) {
            if (r.asset_id != id) continue;
            named = true;
            // The receipt must describe the asset as it is now. A replacement that is itself
            // selected does not count, since this removal would delete it too.
            if (!r.verified || r.asset_signature != proof->signature || !valid_sha256(r.original_digest) ||
                !valid_sha256(r.replacement_digest) || selected.contains(r.replacement_id)) {
                continue;
            }
            const auto* replacement = accessible_proof(r.replacement_id);
            // One good receipt is enough, and a later bad one does not reset the flag.
            if (replacement != nullptr && replacement->signature == r.replacement_signature) qualified = true;
        }
        // Without a receipt, a recorded signature is enough to pass. As soon as a receipt names
        // the asset, one of them must qualify, even if the signature was recorded.
        if (!named && sig == recorded.end()) return std::unexpected(SafetyError::ReceiptMissing);
        if (named && !qualified) return std::unexpected(SafetyError::ReceiptMissing);
    }
    return {};
}

bool valid_sha256(std::string_view text) { return ov_base::is_hex_digest(text); }

// The two flags are tested first so that an item which could not be looked up is reported as
// Unverified and not as Missing.
TrashPresence trash_presence(bool verified_a, bool verified_b, const Snapshot& expected,
                             const std::optional<Snapshot>& observed) {
    if (!verified_a || !verified_b) return TrashPresence::Unverified;
    if (!observed) return TrashPresence::Missing;
    if (!(*observed == expected)) return TrashPresence::Changed;
    return TrashPresence::Present;
}

// Allows a restore only for an item in the trashed state whose recorded original path equals the
// requested one, with the target free and its parent ready. The trashed object must also match the
// snapshot stored for it.
Verdict validate_restore(const models::CleanupJournalItem& item, std::string_view original,
                         const std::optional<Snapshot>& observed, bool occupied, bool parent_ready, bool verified_a,
                         bool verified_b) {
    if (!verified_a || !verified_b) return std::unexpected(SafetyError::Unverified);
    if (item.state != models::JournalState::trashed || !item.original) return std::unexpected(SafetyError::Protected);
    if (!paths::equal(*item.original, original) || occupied || !parent_ready)
        return std::unexpected(SafetyError::Protected);
    // Without a stored snapshot there is nothing to compare the trashed object with, so the
    // restore is refused.
    if (!item.trash_snapshot) return std::unexpected(SafetyError::Unverified);
    if (!observed || !(*observed == *item.trash_snapshot)) return std::unexpected(SafetyError::IdentityChanged);
    return {};
}

void observe_storage_change(StorageAccounting& accounting, std::uint64_t device, std::optional<std::uint64_t> before,
                            std::optional<std::uint64_t> after, std::span<const std::uint64_t> devices) {
    accounting.reclaimed_known = before.has_value() && after.has_value();
    // Free space going from 100 to 130 gives 30. Going from 100 to 90 gives 0, because the
    // unsigned difference would wrap; reclaimed_known stays true there, which tells it apart from
    // a missing reading.
    accounting.reclaimed_bytes = (before && after && *after > *before) ? *after - *before : 0;
    accounting.crossed_volume =
        std::any_of(devices.begin(), devices.end(), [&](std::uint64_t d) { return d != device; });
}

// Finds the trashed object for a journal item still in pending_trash, by comparing candidates with
// the snapshot expected before the move. It returns a copy of the single match and nothing in the
// other cases.
std::optional<std::pair<std::string, Snapshot>> reconcile_pending_trash(
    const models::CleanupJournalItem& item, bool stop, std::span<const std::pair<std::string, Snapshot>> candidates) {
    if (stop || item.state != models::JournalState::pending_trash) return std::nullopt;
    const auto& e = item.expected;
    // A move may change the link count, the change time and allocated bytes.
    auto matches = [&](const Snapshot& s) {
        // Device and inode must stay the same, so a copy made on another volume does not match
        // even if its content is equal.
        return s.root.device == e.root.device && s.root.inode == e.root.inode && s.root.mode == e.root.mode &&
               s.root.size == e.root.size && s.root.modified == e.root.modified && s.root.nanos == e.root.nanos &&
               s.count == e.count && s.fingerprint == e.fingerprint;
    };
    const std::pair<std::string, Snapshot>* found = nullptr;
    for (const auto& candidate : candidates) {
        if (!matches(candidate.second)) continue;
        // Two matches cannot be told apart, so neither is chosen.
        if (found != nullptr) return std::nullopt;
        found = &candidate;
    }
    if (found == nullptr) return std::nullopt;
    return *found;
}

}  // namespace ov_core::safety
