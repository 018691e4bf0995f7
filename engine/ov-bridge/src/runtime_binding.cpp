// The runtime table's default binding: every slot forwards to its
// ov_ffi::runtime operation.

#include "ov_bridge/api/engine.hpp"
#include "ov_ffi/cleanup_preparation.hpp"
#include "ov_ffi/cleanup_sessions.hpp"
#include "ov_ffi/photo_intake.hpp"
#include "ov_ffi/photo_queries.hpp"
#include "ov_ffi/queries.hpp"
#include "ov_ffi/runtime.hpp"

namespace ov_bridge::api::engine {

namespace {

// Builds the table slot by slot from lambdas that capture nothing, so the table itself holds no
// engine state and can be copied freely. The tests rely on that: they copy it and replace or clear
// one slot. A slot not assigned here stays as RuntimeOperations leaves it.
RuntimeOperations make_default() {
    namespace rt = ov_ffi::runtime;
    RuntimeOperations ops;
    ops.cancel = [](std::string_view job) { return rt::cancel(job); };
    ops.configure_worker = [](std::string_view worker, std::string_view home) {
        return rt::configure_worker(worker, home);
    };
    ops.events_json = [](std::string_view job, std::int64_t cursor) {
        // the bridge clamps the cursor, so it is never negative here
        return rt::events_json(job, static_cast<std::uint64_t>(cursor < 0 ? 0 : cursor));
    };
    ops.execute_tool_cleanup_json = [](std::string_view job) { return rt::execute_tool_cleanup_json(job); };
    ops.findings_json = [](std::string_view job) { return rt::findings_json(job); };
    // The return type is spelled out because the two returns below have different types, an
    // unexpected and a RuntimeFindingChanges, which a lambda could not deduce to one.
    ops.finding_changes = [](std::string_view job, std::uint64_t since) -> Outcome<RuntimeFindingChanges> {
        auto changes = rt::finding_changes(job, since);
        // The engine's own error is moved on unchanged, so its sentence reaches the caller as it
        // was written.
        if (!changes) return std::unexpected(std::move(changes.error()));
        // The values are given by position, so they must follow the field order of
        // RuntimeFindingChanges. The JSON text and the removed list are moved because the local
        // result is dropped right after.
        return RuntimeFindingChanges{changes->mark, changes->complete, std::move(changes->findings_json),
                                     std::move(changes->removed)};
    };
    ops.folder_photo_sources = [](std::string_view job) { return rt::folder_photo_sources(job); };
    ops.initialize = [](std::string_view path) { return rt::initialize(path); };
    ops.installed_owner_candidates = [](std::string_view job) { return rt::installed_owner_candidates(job); };
    ops.paused_photo_jobs = [] { return rt::paused_photo_jobs(); };
    ops.prepare_cleanup_json = [](std::string_view job, std::string_view ids, bool confirmed) {
        return rt::prepare_cleanup_json(job, ids, confirmed);
    };
    // The folder job comes before the photo job. Both are plain string views, so swapping them
    // here would still compile.
    ops.prepare_folder_photo_cleanup_json = [](std::string_view folder_job, std::string_view photo_job,
                                               std::string_view selected, const std::vector<std::string>& keeps,
                                               bool confirmed) {
        return rt::prepare_folder_photo_cleanup_json(folder_job, photo_job, selected, keeps, confirmed);
    };
    ops.prepare_scan = [](std::string_view job, const std::vector<std::string>& roots) {
        return rt::prepare_scan(job, roots);
    };
    ops.start_scan = [](std::string_view job, std::string_view token) { return rt::start_scan(job, token); };
    ops.submit_installed_owners = [](std::string_view job, const std::vector<std::string>& ids) {
        return rt::submit_installed_owners(job, ids);
    };
    ops.suggested_selections = [](std::string_view members, const std::vector<std::string>& keeps, bool varied) {
        return rt::suggested_selections(members, keeps, varied);
    };
    ops.validate_cleanup_json = [](std::string_view job, std::string_view ids, bool confirmed) {
        return rt::validate_cleanup_json(job, ids, confirmed);
    };
    ops.pause = [](std::string_view job, std::string_view reason) { return rt::pause(job, reason); };
    ops.resumable_scans_json = [] { return rt::resumable_scans_json(); };
    ops.resume = [](std::string_view job) { return rt::resume(job); };
    ops.history_json = [] { return rt::history_json(); };
    ops.prepare_restore_json = [](std::string_view session) { return rt::prepare_restore_json(session); };
    ops.recovery_json = [](std::string_view session) { return rt::recovery_json(session); };
    ops.photo_cleanup_assets = [](std::string_view job) { return rt::photo_cleanup_assets(job); };
    return ops;
}

}  // namespace

// Built by the first call and shared from then on; the language makes that first initialization
// happen once even when several threads arrive together.
const RuntimeOperations& default_runtime() {
    // Allocated and never deleted, so the returned reference stays valid while other statics are
    // destroyed at process exit.
    static const RuntimeOperations* table = new RuntimeOperations(make_default());
    return *table;
}

}  // namespace ov_bridge::api::engine
