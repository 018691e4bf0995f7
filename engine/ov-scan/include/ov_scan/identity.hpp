#pragma once
// Identities and allocated sizes read without following links, and folders
// opened one component at a time from "/" with the identity of every folder
// on the way.

#include <ov_scan/error.hpp>
#include <ov_scan/records.hpp>

#include <ov_base/unique_fd.hpp>
#include <platform/fs/fs.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ov_scan {

template <class T>
using Result = std::expected<T, Error>;

using ov_base::UniqueFd;

// A folder opened without links, with the folders above it from "/" down.
struct OpenedPath {
    UniqueFd descriptor;
    std::vector<ScanFile> parents;
};

FileIdentity identity_from_status(const platform::fs::Status& status) noexcept;
// Blocks of 512 bytes as bytes, saturating instead of wrapping.
std::uint64_t allocated_from_blocks(std::uint64_t blocks) noexcept;

Result<FileIdentity> identity_fd(int descriptor);
Result<FileIdentity> identity_at(int folder, std::string_view name);
Result<std::uint64_t> allocated_at(int folder, std::string_view name);
Result<std::uint64_t> allocated_bytes(std::string_view path);
// Opens the sub-folder `name`; refuses a dataless entry and a link.
Result<UniqueFd> openat(int folder, std::string_view name);
Result<OpenedPath> open_absolute_with_parents(std::string_view path);
Result<FileIdentity> read_identity(std::string_view path);

// Identities read one path after another, each through the folders the walk
// holds from "/" for the paths before it: the ancestors of an entry cost one
// descent, not one from "/" each. Answers as read_identity does while nothing
// moves; a path it cannot take that way goes to read_identity itself.
class IdentityWalk {
public:
    Result<FileIdentity> read(std::string_view path);

private:
    std::vector<std::string> names_;  // of the held folders below "/"
    std::vector<UniqueFd> folders_;   // "/" first, then one per name
};

}  // namespace ov_scan
