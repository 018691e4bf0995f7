#include <algorithm>
#include <charconv>

#include <ov_base/utf8.hpp>
#include <ov_json/value.hpp>

#include "ov_native/engine.hpp"

namespace ov_native {
namespace {

constexpr std::int64_t kMemoryCheckEvery = 4096;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string memory_message(std::uint64_t resident) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, resident / 1'048'576).ptr;
    return "Scan stopped to protect your Mac: memory use reached " + std::string(digits, end) +
           " MB. Choose a smaller folder or report this scan.";
}

}  // namespace

void OVMacEngine::reset_scan(const std::string& job) {
    read_only_measurement_remaining = 3.0;
    scan_job = job;
    findings.clear();
    scanned_paths.clear();
    duplicate_groups.clear();
    duplicate_candidates.clear();
    digest_cache.clear();
    tool_plans.clear();
    generated_roots.clear();
    photo_scores.clear();
    inspected_original_ids.clear();
    validated_original_digests.clear();
    processed = 0;
}

void OVMacEngine::begin_phases(std::int64_t count) {
    phase_count = count;
    phase_index = 0;
    phase_name.clear();
    started = clock();
}

Result<void> OVMacEngine::check_cancellation(const std::string& job) {
    {
        const std::lock_guard lock(cancellation_lock);
        if (cancellations.contains(job)) return std::unexpected(OVError{"Cancelled"});
    }
    if (++memory_checks % kMemoryCheckEvery != 0) return {};
    const auto resident = resident_memory ? resident_memory() : std::nullopt;
    if (resident && *resident > memory_limit) return std::unexpected(OVError{memory_message(*resident)});
    return {};
}

void OVMacEngine::progress(const std::string& job, std::string_view label, bool force) {
    const auto now = clock();
    if (!force && now - last_progress <= kProgressInterval) return;
    last_progress = now;
    nlohmann::json event = nlohmann::json::object();
    event["jobId"] = job;
    event["type"] = "progress";
    event["processed"] = processed;
    // A file name that is not UTF-8 cannot travel as JSON text without loss.
    event["label"] = ov_base::valid_utf8(label) ? std::string(label) : std::string();
    event["elapsedSeconds"] =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
    if (phase_count >= 1) {
        event["phase"] = phase_name;
        event["phaseIndex"] = phase_index;
        event["phaseCount"] = phase_count;
        event["progress"] =
            static_cast<double>(std::max<std::int64_t>(phase_index - 1, 0)) / static_cast<double>(phase_count);
    }
    emitter(event);
}

}  // namespace ov_native
