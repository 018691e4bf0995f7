#pragma once
// The file work of a planned Trash move or restore: both places reached from
// "/" through folders opened without following links, every recorded folder
// compared, the source compared with its proven identity, one no-replace
// rename between the two held folders, and the arrival checked. Creates no
// folder and writes nothing into a Trash but the moved item itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::trash {

// What the move must find at its source: the identity the engine proved.
// Times are nanoseconds since 1970; the change time is not compared after
// the rename, which sets a new one.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    __int128 modified_ns = 0;
    __int128 changed_ns = 0;

    bool operator==(const Identity&) const = default;
};

// A folder the plan recorded on the way to either place.
struct RecordedFolder {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct PlannedMove {
    std::string source;
    std::string destination;
    Identity expected;                    // of the source
    std::vector<RecordedFolder> folders;  // both sides; a later record of a path replaces an earlier one
    // A move into a Trash: the folder it lands in must belong to this user,
    // as seen through the descriptor the rename goes through.
    std::optional<std::uint32_t> destination_owner;
};

// A copy that must stay: the same regular file as recorded.
struct Keeper {
    std::string path;
    Identity identity;
};

enum class FailureKind {
    InvalidPath,        // not absolute, no component, or a "." or ".." component
    ParentUnreachable,  // "/" or a folder on the way could not be opened as a folder without links
    UnrecordedParent,   // the immediate parent folder is not among the recorded ones
    Changed,            // a recorded folder, the source or a keeper is not what was recorded
    KeeperUnavailable,  // a keeper could not be opened
    RenameRefused,      // the rename itself failed; nothing changed
    ArrivalChanged,     // something other than the proven object arrived; it was renamed back
    ArrivalStranded,    // something other than the proven object arrived and could not be renamed back
    ForeignTrash,       // the destination folder belongs to someone other than `destination_owner`
};

struct Failure {
    FailureKind kind = FailureKind::Changed;
    int os_error = 0;    // the errno of the failing call, where there is one
    std::string reason;  // a snake_case word naming the failure

    // The sentence the native side shows for it.
    std::string text() const;
};

template <class T>
using Result = std::expected<T, Failure>;

// What a Trash that cannot serve this user answers, on every road.
inline constexpr std::string_view kNoRecoveryLocation = "Trash did not return a recovery location";

inline constexpr std::string_view kRenameFailed =
    "The planned Trash or restore move could not complete. No destination was overwritten.";

// Moves `move.source` to `move.destination` at most once. Every descriptor it
// opens is closed before it returns.
Result<void> planned_rename(const PlannedMove& move);

// Proves that a kept copy is still the recorded regular file; opens it
// without following a link and changes nothing.
Result<void> recheck_keeper(const Keeper& keeper);

// The bit of the file flags that marks a file whose contents are not on this
// machine (never set on Linux; tests set it through the file-system layer).
inline constexpr std::uint32_t kDatalessFlag = 0x40000000;

}  // namespace platform::trash
