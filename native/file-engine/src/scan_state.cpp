/*
 * Keeps the running state of a scan: clears what the last one left, numbers its phases, decides
 * whether it must stop and reports how far it is. reset_scan and begin_phases come first; scanners
 * then call check_cancellation and progress as they work. The start time set by begin_phases is
 * what the elapsed seconds are counted from.
 */
#include <algorithm>
#include <charconv>

#include <ov_base/utf8.hpp>
#include <ov_json/value.hpp>

#include "ov_native/engine.hpp"

namespace ov_native {
namespace {

// Cancellation is tested on each call, memory only on one call in 4096.
constexpr std::int64_t kMemoryCheckEvery = 4096;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Divides by 1 MiB and drops the rest: 1,572,864 bytes read as "1 MB".
std::string memory_message(std::uint64_t resident) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, resident / 1'048'576).ptr;
    return "Scan stopped to protect your Mac: memory use reached " + std::string(digits, end) +
           " MB. Choose a smaller folder or report this scan.";
}

}  // namespace

void OVMacEngine::reset_scan(const std::string& job) {
    scan_state.read_only_measurement_remaining = 3.0;
    scan_state.scan_job = job;
    scan_state.findings.clear();
    scan_state.scanned_paths.clear();
    scan_state.duplicate_groups.clear();
    scan_state.duplicate_candidates.clear();
    scan_state.digest_cache.clear();
    scan_state.tool_plans.clear();
    scan_state.generated_roots.clear();
    scan_state.photo_scores.clear();
    scan_state.inspected_original_ids.clear();
    scan_state.validated_original_digests.clear();
    progress_state.processed = 0;
}

void OVMacEngine::begin_phases(std::int64_t count) {
    progress_state.phase_count = count;
    progress_state.phase_index = 0;
    progress_state.phase_name.clear();
    progress_state.started = settings.clock();
}

Result<void> OVMacEngine::check_cancellation(const std::string& job) {
    if (workers_.cancelled(job)) return std::unexpected(OVError{"Cancelled"});
    if (++progress_state.memory_checks % kMemoryCheckEvery != 0) return {};
    const auto resident = settings.resident_memory ? settings.resident_memory() : std::nullopt;
    // Without a reader, or when it gives no value, no memory limit applies.
    if (resident && *resident > settings.memory_limit) return std::unexpected(OVError{memory_message(*resident)});
    return {};
}

void OVMacEngine::progress(const std::string& job, std::string_view label, bool force) {
    const auto now = settings.clock();
    // Events that come too soon are dropped, not queued; one exactly 100 ms after the last is
    // still too soon.
    if (!force && now - progress_state.last_progress <= kProgressInterval) return;
    progress_state.last_progress = now;
    nlohmann::json event = nlohmann::json::object();
    event["jobId"] = job;
    event["type"] = "progress";
    event["processed"] = progress_state.processed;
    // A file name that is not UTF-8 cannot travel as JSON text without loss.
    event["label"] = ov_base::valid_utf8(label) ? std::string(label) : std::string();
    event["elapsedSeconds"] = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - progress_state.started).count());
    // Also keeps the division below from a count of zero. A phase counts as done once the next
    // begins: index 3 of 4 gives 0.5, and index 0 is held at 0.
    if (progress_state.phase_count >= 1) {
        event["phase"] = progress_state.phase_name;
        event["phaseIndex"] = progress_state.phase_index;
        event["phaseCount"] = progress_state.phase_count;
        event["progress"] = static_cast<double>(std::max<std::int64_t>(progress_state.phase_index - 1, 0)) /
                            static_cast<double>(progress_state.phase_count);
    }
    settings.emitter(event);
}

}  // namespace ov_native
