/*
 * Gives the scanners a narrow way into the engine and declares the scanners themselves.
 * ScanOperations holds a reference to the engine and passes each call straight on, adding no
 * checks or state of its own. The free functions take it as their first parameter, apart from
 * photo_member, and receive further state as separate arguments, where const shows what a scanner
 * may read but not change.
 */
#pragma once
// What a scanner may ask of the engine: the finding builder, the path
// checks, cancellation, progress and the shared content checks. The state a
// scanner reads or changes is handed to it by name, never the whole engine.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov_native/engine.hpp"

namespace ov_native::scanners {

// Each method is a plain forward, so its rules and failures are those of the engine method it
// calls. A scanner that needs something more from the engine gets it by a new method here.
class ScanOperations {
public:
    // Keeps a reference and takes no ownership, so the engine must outlive this object.
    explicit ScanOperations(OVMacEngine& engine) noexcept : engine_(engine) {}

    Result<void> check_cancellation(const std::string& job) { return engine_.check_cancellation(job); }
    void progress(const std::string& job, std::string_view label, bool force) { engine_.progress(job, label, force); }
    // Calls the emitter from the engine's settings directly, without going through progress and
    // its force flag.
    void emit(const nlohmann::json& event) const { engine_.settings.emitter(event); }
    bool is_protected(std::string_view path, bool ignoring_trash, bool allowing_generated) const {
        return engine_.is_protected(path, ignoring_trash, allowing_generated);
    }
    Result<void> check_path(std::string_view path, bool allow_home, bool allow_trash) const {
        return engine_.check_path(path, allow_home, allow_trash);
    }
    Result<void> check_inspection_path(std::string_view path) const { return engine_.check_inspection_path(path); }
    // Every parameter accepts a plain string, so swapped arguments still compile. Mind the order:
    // the tier comes before the owner and the action after it.
    Result<void> add(const std::string& path, const std::string& title, const std::string& category,
                     const std::string& reason, const std::string& tier, const std::optional<std::string>& owner,
                     const std::string& action, const std::string& job) {
        return engine_.add(path, title, category, reason, tier, owner, action, job);
    }
    Result<bool> git_proves_generated(const std::string& project, const std::string& relative) const {
        return engine_.git_proves_generated(project, relative);
    }
    // Makes a plan without attaching it. An empty result means that the caller must choose another
    // action, as scan_known_locations does with "trash".
    std::optional<OVToolPlan> make_tool_plan(const std::string& kind, const std::string& cache) const {
        return engine_.make_tool_plan(kind, cache);
    }
    // Takes the finding by reference. A caller that found it in the engine's own map should pass a
    // copy, because the stored entry may be overwritten during the call.
    void attach_tool(const OVToolPlan& plan, const OVFinding& finding) { engine_.attach_tool(plan, finding); }
    Result<std::string> sha256(const std::string& path, const std::string& job, bool prefix_only) {
        return engine_.sha256(path, job, prefix_only);
    }
    // Needs no ScanState, unlike the free function of the same name below, because the call goes
    // through the engine.
    Result<void> compare_duplicate_candidates(const std::map<std::int64_t, std::vector<std::string>>& buckets,
                                              const std::string& job) {
        return engine_.compare_duplicate_candidates(buckets, job);
    }
    bool analysis_enumeration_failed(const std::string& job, std::string_view path, int error) {
        return engine_.analysis_enumeration_failed(job, path, error);
    }

private:
    // Const methods can still call the engine's non-const ones, since const does not reach through
    // a reference. The reference also makes this class non-assignable.
    OVMacEngine& engine_;
};

// The scanners; the engine's methods of the same names forward to them.

Result<void> scan_known_locations(ScanOperations& ops, const EngineSettings& settings,
                                  const std::optional<TextSet>& inspected_root_children,
                                  const std::map<std::string, OVFinding>& findings, const std::string& job,
                                  const std::optional<TextSet>& allowed_roots);

// Reads the scan state but may change the progress state.
Result<void> scan_personal(ScanOperations& ops, const ScanState& state, ProgressState& progress,
                           const std::string& folder, const std::string& job);

// The generated_roots set is open to change by the scan. An absent roots list is distinct from an
// empty one.
Result<void> discover_flutter_projects(ScanOperations& ops, std::string_view home, TextSet& generated_roots,
                                       const std::string& job, const std::optional<std::vector<std::string>>& roots);

// Each entry directly inside a chosen folder, for review.
Result<void> scan_chosen_folder(ScanOperations& ops, const std::string& folder, const std::string& job);

// Takes the findings map as non-const, whereas scan_known_locations can only read it.
Result<void> scan_analysis(ScanOperations& ops, std::string_view history_directory,
                           const std::optional<TextSet>& inspected_root_children,
                           std::map<std::string, OVFinding>& findings, ProgressState& progress, const std::string& path,
                           const std::string& title, const std::string& job);

Result<void> detect_duplicates(ScanOperations& ops, ProgressState& progress, const std::string& root,
                               const std::string& job, std::int64_t minimum_bytes);
// The ScanState is non-const here, so this step may change shared state, while detect_duplicates
// is handed just the progress.
Result<void> compare_duplicate_candidates(ScanOperations& ops, ScanState& state,
                                          const std::map<std::int64_t, std::vector<std::string>>& buckets,
                                          const std::string& job);
Result<std::string> sha256(ScanOperations& ops, const std::string& path, const std::string& job, bool prefix_only);
// Takes no ScanOperations, so it cannot add findings or check for cancellation through one. It
// builds its JSON from the arguments and a state it cannot change.
nlohmann::json photo_member(const ScanState& state, const std::string& path,
                            const std::optional<std::string>& current_id, const std::optional<std::string>& thumbnail,
                            const std::vector<std::string>& reasons);

}  // namespace ov_native::scanners
