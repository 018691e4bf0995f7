/*
 * Sets up the one engine of the process on an absolute database path. The missing parent folders
 * are created first, without the engine lock; from then on the lock is held to the end, so the
 * check for an installed engine, the opening of the store, the settle step and the filling of the
 * slot are one step to whoever waits for the lock. A failure on the way leaves the slot as it was.
 */
#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>

#include "ov_base/os_error.hpp"
#include "ov_base/paths.hpp"
#include "ov_base/unique_fd.hpp"
#include "ov_ffi/engine_lock.hpp"
#include "platform/fs/fs.hpp"

namespace ov_ffi::runtime {

namespace {

constexpr std::string_view kUnsafeParent = "Database parent is inaccessible or a symlink";

// Creates the folders above the database file one component at a time from
// "/", never following a link, so a link planted on the way cannot redirect
// the database elsewhere. Only folders made here get 0700.
Outcome<void> create_parents(const std::vector<std::string_view>& parent) {
    // Each folder is opened relative to the descriptor of the one above it, so a folder already
    // passed can be renamed or replaced without changing where the walk goes.
    auto current = platform::fs::open_no_follow(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
    if (!current) return std::unexpected(ov_base::os_error_text(current.error().value));
    for (const std::string_view component : parent) {
        if (component == "..") return std::unexpected(std::string("Unsafe database parent"));
        // The position counts from the start of this component; the check in install_engine counts
        // from the start of the whole path.
        if (const auto nul = component.find('\0'); nul != std::string_view::npos)
            return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
        const std::string name(component);
        auto next = platform::fs::open_directory_at(current->get(), name);
        if (!next && next.error().value == ENOENT) {
            // another initialisation may create it at the same moment
            if (auto made = platform::fs::make_directory_at(current->get(), name, 0700);
                !made && made.error().value != EEXIST)
                return std::unexpected(ov_base::os_error_text(made.error().value));
            // Needed after EEXIST too: what appeared meanwhile may not be a folder, and only this
            // open tells.
            next = platform::fs::open_directory_at(current->get(), name);
        }
        if (!next) return std::unexpected(std::string(kUnsafeParent));
        current = std::move(*next);
    }
    return {};
}

}  // namespace

Outcome<void> install_engine(std::string_view database_path, SettleJobs settle) {
    if (database_path.empty() || database_path.front() != '/')
        return std::unexpected(std::string("Database must have an absolute local path"));

    auto components = ov_base::paths::names(database_path);
    std::vector<std::string_view> parent = components;
    if (!parent.empty()) parent.pop_back();
    if (!components.empty()) {
        OV_TRY(create_parents(parent));
    }

    auto lock = LockAccess::lock_slot();
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (Engine* installed = LockAccess::engine_of(*lock)) {
        if (ov_base::paths::equal(installed->database_path, database_path)) return {};
        return std::unexpected(std::string("Engine already initialized for a different storage location"));
    }

    // SQLite takes a C string: a NUL would silently cut the path short
    if (const auto nul = database_path.find('\0'); nul != std::string_view::npos)
        return std::unexpected(
            ov_store::StoreError::database("nul byte found in provided data at position: " + std::to_string(nul))
                .display());
    auto store = ov_store::Store::open(std::string(database_path));
    if (!store) return store_error(store.error());
    // Runs before the slot is filled: when settling fails, the local store is dropped, no engine
    // is installed and a later call can start over.
    if (settle) OV_TRY(settle(*store));

    // Rebuilt from the components: "data" and "app" give "/data/app", and a database directly
    // under the root keeps "/".
    std::string storage_dir = "/";
    for (std::size_t i = 0; i < parent.size(); ++i) {
        if (i > 0) storage_dir += '/';
        storage_dir += parent[i];
    }
    const char* home = ::getenv("HOME");
    EngineSlot& slot = engine_slot();
    slot.engine.emplace(Engine{
        .store = std::move(*store),
        .home = home ? std::string(home) : std::string(),
        .storage_dir = std::move(storage_dir),
        .database_path = std::string(database_path),
        .running_owners = std::nullopt,  // absent until the native side pushes one
        .scan_jobs = {},
        .cleanup_jobs = {},
        .photo_jobs = {},
    });
    // The lock was taken while the slot was empty, so it carries a null engine until now.
    LockAccess::bind(*lock, &*slot.engine);
    return {};
}


}  // namespace ov_ffi::runtime
