// Each function awaits the call on the bound API; a coroutine, so that an
// unbound binding fails the task rather than throwing at the caller.

#include "orvane_engine/api/engine.hpp"

#include <utility>

namespace orvane_engine::api::engine {

// The id is taken by value so that it lives in the coroutine's frame; a reference parameter could
// dangle once the caller's string ends while the call is still waiting for its reply.
Task<> cancel(std::string job_id) {
    co_await EngineLibrary::instance().api().cancel(std::move(job_id));
}

Task<> configureWorker(std::string worker_path, std::string home_path) {
    co_await EngineLibrary::instance().api().configureWorker(std::move(worker_path), std::move(home_path));
}

// The cursor passes through unchanged. The binding sends it after the job id in call 4, the same
// call that mappedEvents uses to get its answer as maps.
Task<dto::List<dto::Event>> events(std::string job_id, std::uint64_t cursor) {
    co_return co_await EngineLibrary::instance().api().events(std::move(job_id), cursor);
}

Task<dto::ToolReceipt> executeToolCleanup(std::string tool_job_id) {
    co_return co_await EngineLibrary::instance().api().executeToolCleanup(std::move(tool_job_id));
}

Task<dto::List<dto::Finding>> findings(std::string job_id) {
    co_return co_await EngineLibrary::instance().api().findings(std::move(job_id));
}

Task<dto::List<dto::Finding>> folderPhotoSources(std::string scan_job_id) {
    co_return co_await EngineLibrary::instance().api().folderPhotoSources(std::move(scan_job_id));
}

Task<dto::List<dto::HistorySession>> history() {
    co_return co_await EngineLibrary::instance().api().history();
}

// This opens nothing on the binding's side: EngineLibrary::init must have succeeded before, or the
// task ends with the not-initialised error from api().
Task<> initialize(std::string database_path) {
    co_await EngineLibrary::instance().api().initialize(std::move(database_path));
}

Task<dto::Strings> installedOwnerCandidates(std::string scan_job_id) {
    co_return co_await EngineLibrary::instance().api().installedOwnerCandidates(std::move(scan_job_id));
}

Task<dto::Strings> pausedPhotoJobs() {
    co_return co_await EngineLibrary::instance().api().pausedPhotoJobs();
}

Task<dto::Strings> photoCleanupAssets(std::string photo_job_id) {
    co_return co_await EngineLibrary::instance().api().photoCleanupAssets(std::move(photo_job_id));
}

// There is no parameter for the confirmation, since the binding adds a constant true after the
// ids. The job comes first here, whereas OrvaneEngine::prepareCleanup takes the finding ids first.
Task<dto::CleanupPlan> prepareCleanup(std::string scan_job_id, std::vector<std::string> finding_ids) {
    co_return co_await EngineLibrary::instance().api().prepareCleanup(std::move(scan_job_id), std::move(finding_ids));
}

// Two job ids and then two string lists stand side by side, so a swapped pair still compiles and
// reaches the engine in the wrong place. The order files job, photo job, assets, keeps is also the
// order on the wire.
Task<dto::CleanupPlan> prepareFolderPhotoCleanup(std::string files_job_id, std::string photo_job_id, std::vector<std::string> asset_ids, std::vector<std::string> manual_keeps) {
    co_return co_await EngineLibrary::instance().api().prepareFolderPhotoCleanup(std::move(files_job_id), std::move(photo_job_id), std::move(asset_ids), std::move(manual_keeps));
}

Task<dto::RestorePlan> prepareRestore(std::string session_id) {
    co_return co_await EngineLibrary::instance().api().prepareRestore(std::move(session_id));
}

Task<dto::PreparedScan> prepareScan(std::string job_id, std::vector<std::string> roots) {
    co_return co_await EngineLibrary::instance().api().prepareScan(std::move(job_id), std::move(roots));
}

Task<dto::Recovery> recovery(std::string session_id) {
    co_return co_await EngineLibrary::instance().api().recovery(std::move(session_id));
}

Task<dto::List<dto::ResumableScan>> resumableScans() {
    co_return co_await EngineLibrary::instance().api().resumableScans();
}

Task<dto::ResumeResult> resume(std::string job_id) {
    co_return co_await EngineLibrary::instance().api().resume(std::move(job_id));
}

// Both parameters are strings, so the compiler does not notice an exchange; the job id has to come
// first because the arguments are encoded by position, without names.
Task<> startScan(std::string job_id, std::string access_token) {
    co_await EngineLibrary::instance().api().startScan(std::move(job_id), std::move(access_token));
}

Task<> submitInstalledOwners(std::string scan_job_id, std::vector<std::string> bundle_ids) {
    co_await EngineLibrary::instance().api().submitInstalledOwners(std::move(scan_job_id), std::move(bundle_ids));
}

// The members come before the manual keeps, the reverse of OrvaneEngine::suggestedSelections. Both
// vectors are moved on, so a large group is not copied again at this step.
Task<dto::Strings> suggestedSelections(std::vector<dto::PhotoSelectionMember> members, std::vector<std::string> manual_keeps, bool varied) {
    co_return co_await EngineLibrary::instance().api().suggestedSelections(std::move(members), std::move(manual_keeps), varied);
}


}  // namespace orvane_engine::api::engine
