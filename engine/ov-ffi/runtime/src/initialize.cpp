#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>

#include "engine_slot.hpp"
#include "ov_base/os_error.hpp"
#include "ov_base/paths.hpp"
#include "ov_base/unique_fd.hpp"
#include "ov_base/utf8.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "ov_json/value.hpp"
#include "ov_store/job.hpp"
#include "ov_store/job_row.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "photo_deletion.hpp"

namespace ov_ffi::runtime {

namespace {

constexpr std::string_view kUnsafeParent = "Database parent is inaccessible or a symlink";

// Creates the folders above the database file one component at a time from
// "/", never following a link, so a link planted on the way cannot redirect
// the database elsewhere. Only folders made here get 0700.
Outcome<void> create_parents(const std::vector<std::string_view>& parent) {
    auto current = platform::fs::open_no_follow(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
    if (!current) return std::unexpected(ov_base::os_error_text(current.error().value));
    for (const std::string_view component : parent) {
        if (component == "..") return std::unexpected(std::string("Unsafe database parent"));
        if (const auto nul = component.find('\0'); nul != std::string_view::npos)
            return std::unexpected("nul byte found in provided data at position: " + std::to_string(nul));
        const std::string name(component);
        auto next = platform::fs::open_directory_at(current->get(), name);
        if (!next && next.error().value == ENOENT) {
            // another initialisation may create it at the same moment
            if (auto made = platform::fs::make_directory_at(current->get(), name, 0700);
                !made && made.error().value != EEXIST)
                return std::unexpected(ov_base::os_error_text(made.error().value));
            next = platform::fs::open_directory_at(current->get(), name);
        }
        if (!next) return std::unexpected(std::string(kUnsafeParent));
        current = std::move(*next);
    }
    return {};
}

// Whether a settlement failed on what the job itself holds (a record or an
// event that cannot be read) rather than on the database.
bool job_data_failure(const ov_store::StoreError& error) { return error.kind == ov_store::StoreError::Serialization; }

std::string failure_reason(std::string_view prefix, const std::string& detail) {
    std::string reason(prefix);
    if (ov_base::valid_utf8(detail)) reason += ": " + detail;
    return reason;
}

// Puts every job that an earlier run left unfinished into a state the user
// interface can offer. A job whose own stored data cannot be settled is ended
// as failed with the reason instead of failing every start from now on.
Outcome<void> settle_unfinished_jobs(const ov_store::Store& store) {
    using ov_store::JobStatus;
    auto rows = store.job_rows();
    if (!rows) return store_error(rows.error());
    for (const ov_store::JobRow& row : *rows) {
        if (!row.record) {
            if (auto r = store.fail_job(row.id, failure_reason("Unreadable job record", row.record.error().display()));
                !r)
                return store_error(r.error());
            continue;
        }
        const ov_store::Job& job = *row.record;
        const bool unfinished = job.status == JobStatus::Running || job.status == JobStatus::Paused;
        // An owning tool is never run again: its journal alone settles the job.
        if (unfinished && job.kind == "toolCleanup") {
            OV_TRY(tool_cleanup::reconcile_interrupted_tool(store, job.id));
            continue;
        }
        // A Photos deletion is never asked of the library again: its recorded
        // result alone closes it, and without one it stays paused.
        if (unfinished && job.kind == "photo_cleanup") {
            OV_TRY(finish_interrupted_photo_deletion(store, job.id));
            continue;
        }
        if (job.status != JobStatus::Running) continue;
        if (auto r = store.transition_job(job.id, JobStatus::Paused, false); !r) {
            if (!job_data_failure(r.error())) return store_error(r.error());
            OV_TRY(store.fail_job(job.id, failure_reason("Job could not be paused", r.error().display())));
        }
    }
    return {};
}

Outcome<void> initialize_engine(std::string_view database_path) {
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
    OV_TRY(settle_unfinished_jobs(*store));

    std::string storage_dir = "/";
    for (std::size_t i = 0; i < parent.size(); ++i) {
        if (i > 0) storage_dir += '/';
        storage_dir += parent[i];
    }
    const char* home = ::getenv("HOME");
    EngineSlot& slot = engine_slot();
    slot.engine.emplace(Engine{
        .store = std::move(*store),
        .prepared = {},
        .scans = {},
        .workers = {},
        .worker_path = std::nullopt,
        .home = home ? std::string(home) : std::string(),
        .storage_dir = std::move(storage_dir),
        .database_path = std::string(database_path),
        .running_owners = std::nullopt,  // absent until the native side pushes one
        .cancellations = {},
        .tool_candidates = policy_environment::default_tool_candidates(),
        .tool_limits = {},
        .resources = {},
        .photo_deletions = {},
    });
    LockAccess::bind(*lock, &*slot.engine);
    return {};
}

}  // namespace

Outcome<void> initialize(std::string_view database_path) {
    // a write to a closed pipe or socket must answer EPIPE, not end the process
    platform::process::ignore_broken_pipes();
    return contained([&] { return initialize_engine(database_path); });
}

}  // namespace ov_ffi::runtime
