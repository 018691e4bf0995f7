#pragma once
// The cleanup journal's record: one planned move into the Trash and possibly
// back. The same JSON form travels in cleanup plans, so its keys are fixed.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov_json/record.hpp"
#include "ov_store/identity.hpp"

namespace ov_store {

enum class CleanupState { PendingTrash, Trashed, PendingRestore, Restored, NeedsAttention, Aborted };

std::string_view state_name(CleanupState s);
std::optional<CleanupState> state_from_name(std::string_view name);

// The verdict on one restore; never stored. The name is also the display text.
enum class RestoreDecision { Ready, Collision, Changed, Missing, Unavailable, InvalidState };

std::string_view decision_name(RestoreDecision d);

struct CleanupEntry {
    std::string id;
    std::string job_id;
    std::string original;
    std::string trash;
    Snapshot expected;
    std::optional<Snapshot> trash_snapshot;
    CleanupState state = CleanupState::PendingTrash;
    std::optional<std::string> note;
    std::vector<ParentIdentity> parents;
    std::optional<std::string> source_finding_id;
    std::optional<nlohmann::json> duplicate_proof;  // opaque to the store
    std::optional<ParentIdentity> trash_parent;
    std::optional<std::string> terminal_error;

    bool operator==(const CleanupEntry&) const = default;

    // Fails only for a text that is not UTF-8 or a proof nested so deep that
    // the entry could not be read back.
    std::expected<std::string, std::string> serialize() const;
    std::expected<nlohmann::json, std::string> to_value() const;
    // The value form kept as its canonical text (a raw value, written out as
    // to_value's tree would be): for an entry that is only written out again.
    std::expected<nlohmann::json, std::string> to_raw_value() const;
    static std::expected<CleanupEntry, std::string> deserialize(std::string_view text);
    // The value form, as a plan carries it. Exactly a json value: a text must
    // not convert into a JSON string here.
    template <class J>
    requires std::same_as<J, nlohmann::json>
    static std::expected<CleanupEntry, std::string> deserialize(const J& value) { return deserialize_value(value); }

    // Unresolved: a move or restore still to be confirmed and no failure reported.
    bool unresolved() const {
        return (state == CleanupState::PendingTrash || state == CleanupState::PendingRestore) && !terminal_error;
    }

private:
    static std::expected<CleanupEntry, std::string> deserialize_value(const nlohmann::json& value);
};

// The originals of one cleanup job's entries, by their components: whether
// one of them is a path or a folder holding it, in time that does not grow
// with the job.
class CleanupOriginals {
public:
    void add(std::string_view original);
    // True when some original's components lead `path`'s.
    bool covers(std::string_view path) const;

private:
    std::unordered_set<std::string> keys_;
};

// What a cleanup job freed and what still waits in the Trash. Sums saturate.
struct StorageAccounting {
    std::optional<std::uint64_t> actual_reclaimed_bytes;
    std::uint64_t planned_bytes = 0;
    std::uint64_t moved_bytes = 0;
    std::uint64_t awaiting_bytes = 0;
    std::uint64_t unverified_awaiting_bytes = 0;
    bool awaiting_bytes_known = true;

    bool operator==(const StorageAccounting&) const = default;
};

}  // namespace ov_store

template <>
struct ov_json::EnumTraits<ov_store::CleanupState> {
    using S = ov_store::CleanupState;
    static constexpr std::string_view name = "enum CleanupState";
    static constexpr std::array<std::pair<std::string_view, S>, 6> values{{{"pending_trash", S::PendingTrash},
                                                                           {"trashed", S::Trashed},
                                                                           {"pending_restore", S::PendingRestore},
                                                                           {"restored", S::Restored},
                                                                           {"needs_attention", S::NeedsAttention},
                                                                           {"aborted", S::Aborted}}};
};

template <>
struct ov_json::RecordTraits<ov_store::CleanupEntry> {
    using T = ov_store::CleanupEntry;
    static constexpr std::string_view name = "struct CleanupEntry";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("job_id", &T::job_id), field("original", &T::original), field("trash", &T::trash),
        field("expected", &T::expected), field("trash_snapshot", &T::trash_snapshot, kMayBeMissing),
        field("state", &T::state), field("note", &T::note, kMayBeMissing), field("parents", &T::parents, kMayBeMissing),
        field("source_finding_id", &T::source_finding_id, kMayBeMissing),
        field("duplicate_proof", &T::duplicate_proof, kMayBeMissing),
        field("trash_parent", &T::trash_parent, kMayBeMissing),
        field("terminal_error", &T::terminal_error, kMayBeMissing));
};
