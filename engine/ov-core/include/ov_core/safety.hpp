// Safety rules: pure checks of what the caller has just observed against what
// the scan recorded. Each answers ok or the first refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ov_core/models.hpp"
#include "ov_core/policy.hpp"

namespace ov_core::safety {

enum class SafetyError : std::uint8_t {
    ConfirmationRequired = 0,
    Cancelled = 1,
    UnknownToken = 2,
    Unverified = 3,
    NoAuthority = 4,
    Protected = 5,
    UnknownSelection = 6,
    Overlap = 7,
    IdentityChanged = 8,
    UnsupportedObject = 9,
    OwnerActive = 10,
    NoKeeper = 11,
    ReceiptMissing = 12,
    KeptAsset = 13,
    PhotoAccessRevoked = 14,
};

// The refusal's fixed sentence, as the engine passes it on.
std::string_view text(SafetyError error);

using Verdict = std::expected<void, SafetyError>;

struct ApprovedScope {
    std::string id;
    std::string root;
    models::FileIdentity identity;
    policy::LocationKind kind = policy::LocationKind::Unclassified;

    friend bool operator==(const ApprovedScope&, const ApprovedScope&) = default;
};

struct FreshFileProof {
    models::Snapshot snapshot;
    std::vector<models::FileIdentity> expected_parents;  // recorded at scan time, from "/" down
    std::vector<models::FileIdentity> parents;           // observed just now
    std::optional<std::string> digest;
    bool dataless = false;
    bool unsupported_a = false;
    bool unsupported_b = false;
    std::optional<bool> owner_running;  // absent when unknown
};

struct DuplicateKeeperProof {
    models::Snapshot snapshot;
    FreshFileProof fresh;
    std::string path;
    std::string digest;
};

struct PhotoAssetProof {
    std::string id;
    std::string signature;
    bool accessible = false;
    bool favorite = false;
    bool manual_keep = false;

    friend bool operator==(const PhotoAssetProof&, const PhotoAssetProof&) = default;
};

enum class TrashPresence : std::uint8_t { Present = 0, Missing = 1, Changed = 2, Unverified = 3 };

struct StorageAccounting {
    bool reclaimed_known = false;
    std::uint64_t reclaimed_bytes = 0;
    bool crossed_volume = false;
};

struct ReplacementReceipt {
    std::string asset_id;
    std::string asset_signature;
    std::string replacement_id;
    std::string replacement_signature;
    std::string original_digest;
    std::string replacement_digest;
    bool verified = false;
};

struct CleanupCheck {
    bool confirmed = false;
    bool cancelled = false;
    models::Finding finding;
    std::vector<std::string> selection;
    std::string home;
    std::string history;
    std::vector<std::string> generated_roots;
    std::vector<ApprovedScope> scopes;
    FreshFileProof fresh;
    std::optional<std::string> receipt;
    std::string expected_receipt;
    std::optional<std::string> digest;
    std::vector<DuplicateKeeperProof> keepers;
};

// A selection checked once for a plan of many entries: the verdict of
// validate_non_overlapping, and lookups of its paths by components.
class SelectionIndex {
public:
    explicit SelectionIndex(std::span<const std::string> paths);
    const Verdict& overlap() const { return overlap_; }
    // Some selected path equals `path` (paths::equal).
    bool contains(std::string_view path) const;
    // `path` lies under or at some selected path (paths::under_or_at).
    bool covers(std::string_view path) const;

private:
    std::unordered_set<std::string> keys_;
    Verdict overlap_;
};

Verdict validate_cleanup(const CleanupCheck& check);
// The same verdict, with `selection` built from `check.selection`.
Verdict validate_cleanup(const CleanupCheck& check, const SelectionIndex& selection);
Verdict proof_is_safe(const models::Snapshot& recorded, const FreshFileProof& fresh);
// Sorts once; equal, ancestor and descendant pairs are found in O(n log n).
Verdict validate_non_overlapping(std::span<const std::string> paths);
Verdict validate_tool_identity(const models::FileIdentity& recorded, const models::FileIdentity& observed,
                               std::optional<bool> owner_running);
Verdict validate_photo_removal(bool confirmed, bool cancelled, bool access_granted,
                               const std::set<std::string>& selected,
                               const std::map<std::string, std::string>& recorded,
                               const std::map<std::string, PhotoAssetProof>& proofs,
                               std::span<const std::vector<std::string>> groups,
                               std::span<const ReplacementReceipt> receipts);

bool valid_sha256(std::string_view text);
TrashPresence trash_presence(bool verified_a, bool verified_b, const models::Snapshot& expected,
                             const std::optional<models::Snapshot>& observed);
Verdict validate_restore(const models::CleanupJournalItem& item, std::string_view original,
                         const std::optional<models::Snapshot>& observed, bool occupied, bool parent_ready,
                         bool verified_a, bool verified_b);
void observe_storage_change(StorageAccounting& accounting, std::uint64_t device, std::optional<std::uint64_t> before,
                            std::optional<std::uint64_t> after, std::span<const std::uint64_t> devices);
std::optional<std::pair<std::string, models::Snapshot>> reconcile_pending_trash(
    const models::CleanupJournalItem& item, bool stop,
    std::span<const std::pair<std::string, models::Snapshot>> candidates);

}  // namespace ov_core::safety
