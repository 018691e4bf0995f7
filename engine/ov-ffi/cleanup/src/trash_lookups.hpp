#pragma once
// The Trash reads of one plan. Every entry of a plan on one volume goes to the
// same Trash folder, so the folders involved are read, and the Trash folder
// opened, once per plan rather than once per entry.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ov_base/unique_fd.hpp"
#include "ov_ffi/cleanup.hpp"
#include "ov_scan/identity.hpp"

namespace ov_ffi::cleanup::detail {

class TrashLookups {
public:
    explicit TrashLookups(std::string_view home) : home_(home) {}

    // trash_root for a source whose identity shows it on `volume`.
    Outcome<std::string> root_for(std::string_view source, std::uint64_t volume);
    // read_identity(path), read the first time it is asked for; for a Trash
    // folder root_for chose, the identity whose owner it checked.
    const ov_scan::Result<ov_scan::FileIdentity>& identity(std::string_view path);
    // read_identity(join(folder, name)) for a name without separators, read
    // inside `folder` as opened the first time it is asked for.
    ov_scan::Result<ov_scan::FileIdentity> inside(std::string_view folder, std::string_view name);

private:
    // The identity of a would-be Trash folder and its owner, from one look.
    struct Examined {
        const ov_scan::Result<ov_scan::FileIdentity>& identity;
        std::optional<std::uint32_t> owner;
    };
    Examined examine(const std::string& path);

    std::string home_;
    std::map<std::string, ov_scan::Result<ov_scan::FileIdentity>, std::less<>> identities_;
    std::map<std::string, ov_scan::Result<ov_base::UniqueFd>, std::less<>> folders_;
    std::optional<ov_scan::Result<std::uint32_t>> home_owner_;
    std::map<std::string, std::uint32_t, std::less<>> owners_;  // of the folders examined
};

}  // namespace ov_ffi::cleanup::detail
