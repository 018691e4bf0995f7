/*
 * Walks from a path's parent up to "/" and records each folder's identity, then later compares
 * that record with the disk. A caller takes the chain before work that depends on the path and
 * revalidates the same chain afterwards, as the build folder proof does around its git queries.
 */
#include <sys/stat.h>

#include <optional>

#include "ov_ffi/policy_environment.hpp"
#include "ov_scan/identity.hpp"

#include "ov_base/file_mode.hpp"
#include "ov_base/paths.hpp"

namespace ov_ffi::policy_environment {

std::expected<AncestorChain, std::string> safe_ancestors(std::string_view path) {
    auto ancestor = ov_base::paths::lexical_parent(path);
    if (!ancestor) return std::unexpected(std::string("Missing parent"));
    AncestorChain chain;
    while (true) {
        auto identity = ov_scan::read_identity(*ancestor);
        if (!identity) return std::unexpected(identity.error().text());
        if (!ov_base::is_directory(identity->mode) || identity->dataless())
            return std::unexpected(std::string("Unsafe ancestor"));
        // For "/a/b/c" the chain becomes "/a/b", "/a", "/".
        chain.push_back(ov_scan::ScanFile{std::string(*ancestor), *identity});
        if (*ancestor == "/") return chain;
        ancestor = ov_base::paths::lexical_parent(*ancestor);
        // only a relative text runs out before "/"; read_identity refuses it first
        if (!ancestor) return std::unexpected(std::string("Missing parent"));
    }
}

std::expected<void, std::string> revalidate_ancestors(const AncestorChain& chain) {
    // The loop below would pass an empty chain without looking at anything, so it is refused here;
    // safe_ancestors never returns one.
    if (chain.empty()) return std::unexpected(std::string("Missing ancestor proof"));
    for (const ov_scan::ScanFile& entry : chain) {
        auto now = ov_scan::read_identity(entry.path);
        if (!now) return std::unexpected(now.error().text());
        if (!ov_base::is_directory(now->mode) || now->dataless() || now->device != entry.identity.device ||
            now->inode != entry.identity.inode || now->mode != entry.identity.mode)
            return std::unexpected(std::string("Ancestor replaced or unavailable"));
    }
    return {};
}

}  // namespace ov_ffi::policy_environment
