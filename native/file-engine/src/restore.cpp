/*
 * Moves the trashed items of one history session back to where they came from. Each item goes
 * through a chain of checks, is moved, and has its new state saved before the next is looked at.
 * An item that fails a check is counted as skipped and does not stop the others.
 */
#include <fcntl.h>

#include <algorithm>

#include <ov_base/paths.hpp>
#include <platform/fs/fs.hpp>

#include "history_files.hpp"
#include "moves.hpp"
#include "ov_native/engine.hpp"
#include "uuid.hpp"

namespace ov_native {
namespace {

// Without recovery roots there is no limit. Otherwise the path must be verified or lie below a
// root; the added "/" keeps "/t/Trash2/x" from matching the root "/t/Trash".
bool approved(const AccessPreparation& access, const std::string& trash) {
    if (!access.recovery_roots) return true;
    if (access.verified_recovery_paths.contains(trash)) return true;
    return std::any_of(access.recovery_roots->begin(), access.recovery_roots->end(),
                       [&](const std::string& root) { return trash.starts_with(root + "/"); });
}

}  // namespace

Result<nlohmann::json> OVMacEngine::restore(const std::string& id, const std::optional<std::vector<std::string>>& ids) {
    auto named = sessions_naming(*this, id);
    if (!named) return std::unexpected(std::move(named.error()));
    OVHistorySession& session = named->first[named->second];

    std::int64_t restored = 0;
    std::int64_t skipped = 0;
    for (auto& item : session.items) {
        if (item.state != "trashed") continue;
        // No id list means the whole session; an empty list selects nothing.
        if (ids && std::find(ids->begin(), ids->end(), item.id) == ids->end()) continue;
        const bool back = [&] {
            if (!approved(access_state, item.trash)) return false;
            // Whatever now stands at the original path is left alone, and the item stays in the
            // Trash.
            if (platform::fs::status_following(AT_FDCWD, item.original)) return false;
            auto there = OVIdentity::read(item.trash);
            if (!there || !item.trash_identity || *there != *item.trash_identity) return false;
            const std::string parent(ov_base::paths::parent_or_root(ov_base::paths::standardize(item.original)));
            if (!check_path(parent, true, false) || !check_path(item.trash, false, true)) return false;
            // The content comparison reads the tree, so it waits until the cheaper checks have
            // passed.
            if (item.tree) {
                auto tree = snapshot(item.trash, "", false, true);
                if (!tree || *tree != *item.tree) return false;
            }
            return move_proven(item.trash, item.original, *item.trash_identity).has_value();
        }();
        if (!back) {
            ++skipped;
            continue;
        }
        // Saved after each move and not once at the end, so an interruption does not lose the
        // record of earlier moves.
        item.state = "restored";
        auto saved = settings.session_writer ? settings.session_writer(session) : save(session);
        ++(saved ? restored : skipped);
    }
    return nlohmann::json{{"restored", restored}, {"skipped", skipped}};
}

}  // namespace ov_native
