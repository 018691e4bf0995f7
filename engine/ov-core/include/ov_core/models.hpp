// Records shared by the location policy, the safety rules and cleanup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ov_core::models {

// How safe a finding is to remove. `protected` is a keyword, hence the underscore;
// its JSON name stays "protected".
enum class Tier : std::uint8_t { recommended = 0, review = 1, protected_ = 2, unreadable = 3 };

// What cleanup does with a finding.
enum class Action : std::uint8_t { none = 0, guide = 1, trash = 2, tool = 3, photoDelete = 4 };

// Identity of a file-system object as the safety rules compare it (no file flags).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t nanos = 0;
    std::int64_t changed = 0;
    std::int64_t change_nanos = 0;

    // "device:inode" in decimal.
    std::string key() const;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What was recorded of a file or folder tree. Equality is the "unchanged" test.
struct Snapshot {
    FileIdentity root;
    std::string fingerprint;
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The fields of a stored finding that cleanup validation needs.
struct Finding {
    std::string id;
    std::string path;
    std::string title;
    std::string category;
    std::string reason;
    Tier tier = Tier::review;
    Action action = Action::none;
    std::uint64_t bytes = 0;
    bool bytes_known = false;
    std::optional<Snapshot> snapshot;
    std::optional<std::string> owner;

    friend bool operator==(const Finding&, const Finding&) = default;
};

enum class JournalState : std::uint8_t {
    pending_trash = 0,
    trashed = 1,
    pending_restore = 2,
    restored = 3,
    needs_attention = 4,
    aborted = 5,
};

struct CleanupJournalItem {
    Snapshot expected;
    std::optional<std::string> original;
    std::optional<Snapshot> trash_snapshot;
    JournalState state = JournalState::pending_trash;
};

struct Coverage {
    std::optional<std::uint64_t> total;
    std::uint64_t covered = 0;

    // covered / total capped at 1.0; none without a (non-zero) total.
    std::optional<double> fraction() const;
};

}  // namespace ov_core::models
