/*
 * Lets a caller reach the engine without holding a binding: the functions carry the signatures of
 * EngineLibraryApi's pure virtual calls and hand back plain records. findingChanges and the mapped
 * calls have no counterpart here and are reached through EngineLibrary::api().
 */
#pragma once
// The bridge functions on the process's one binding: each fails, without
// sending anything, while EngineLibrary::instance() is not bound.

#include <cstdint>
#include <string>
#include <vector>

#include "orvane_engine/engine_library.hpp"

namespace orvane_engine::api::engine {

Task<> cancel(std::string job_id);
Task<> configureWorker(std::string worker_path, std::string home_path);
Task<dto::List<dto::Event>> events(std::string job_id, std::uint64_t cursor);
Task<dto::ToolReceipt> executeToolCleanup(std::string tool_job_id);
// Lists compare by identity, so two answers holding equal findings still compare unequal; compare
// the elements to detect a change.
Task<dto::List<dto::Finding>> findings(std::string job_id);
Task<dto::List<dto::Finding>> folderPhotoSources(std::string scan_job_id);
Task<dto::List<dto::HistorySession>> history();
Task<> initialize(std::string database_path);
Task<dto::Strings> installedOwnerCandidates(std::string scan_job_id);
Task<dto::Strings> pausedPhotoJobs();
Task<dto::Strings> photoCleanupAssets(std::string photo_job_id);
// The plan comes as records, so a caller that needs its platform map pays for mapping every entry
// on its own thread; mappedPrepareCleanup has the binding do that on the posting thread.
Task<dto::CleanupPlan> prepareCleanup(std::string scan_job_id, std::vector<std::string> finding_ids);
Task<dto::CleanupPlan> prepareFolderPhotoCleanup(std::string files_job_id, std::string photo_job_id,
                                                 std::vector<std::string> asset_ids,
                                                 std::vector<std::string> manual_keeps);
Task<dto::RestorePlan> prepareRestore(std::string session_id);
Task<dto::PreparedScan> prepareScan(std::string job_id, std::vector<std::string> roots);
// Carries the items too; mappedRecoveryAccounting skips them.
Task<dto::Recovery> recovery(std::string session_id);
Task<dto::List<dto::ResumableScan>> resumableScans();
Task<dto::ResumeResult> resume(std::string job_id);
Task<> startScan(std::string job_id, std::string access_token);
Task<> submitInstalledOwners(std::string scan_job_id, std::vector<std::string> bundle_ids);
Task<dto::Strings> suggestedSelections(std::vector<dto::PhotoSelectionMember> members,
                                       std::vector<std::string> manual_keeps, bool varied);

}  // namespace orvane_engine::api::engine
