#pragma once
// What the engine makes of a scan worker's events: findings, duplicate
// groups, digest-cache records and the checkpoint; and the digest-cache
// export that the next scan request carries.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/policy_environment.hpp"
#include "ov_scan/records.hpp"
#include "ov_store/store.hpp"
#include "ov_ffi/outcome.hpp"

namespace ov_scan {
struct EventLine;
}

namespace ov_ffi::worker_events {

using Updates = std::vector<ov_store::FindingWrite>;

// "Worker event is outside approved roots" unless `path` is a valid absolute
// path at or below one of `roots`, component by component.
Outcome<> approved(std::string_view path, const std::vector<std::string>& roots);

// "file-" and the BLAKE3 hex digest of the path text as reported.
std::string path_id(std::string_view path);

nlohmann::json base_finding(const ov_scan::ScanFile& file, const std::vector<std::string>& roots, std::string_view home,
                            std::string_view history, policy_environment::PolicyEnvironment* environment);
nlohmann::json base_finding_with_observation(const ov_scan::ScanFile& file, const std::vector<std::string>& roots,
                                             std::string_view home, std::string_view history,
                                             const policy_environment::PolicyObservation& observation);

// A container and an actionable finding inside it never both offer removal.
Outcome<> ensure_nonoverlap(const ov_store::Store& store, std::string_view job_id, nlohmann::json& finding,
                          Updates& updates);
// The finding of a path the scan could not check, for `reason`; it replaces
// whatever finding the path had.
nlohmann::json skipped_finding(std::string_view path, std::string_view reason);
// A direct child of an approved root hides the root's analysis summary.
Outcome<> omit_covered_root_summary(const ov_store::Store& store, std::string_view job_id, std::string_view path,
                                  const std::vector<std::string>& roots, Updates& updates);

// One event, inside the caller's observation batch and engine lock.
Outcome<> ingest_inner(const ov_store::Store& store, std::string_view job_id, const nlohmann::json& event,
                     const std::vector<std::string>& roots, std::string_view home, std::string_view history,
                     policy_environment::PolicyEnvironment* environment);
Outcome<> ingest(const ov_store::Store& store, std::string_view job_id, const nlohmann::json& event,
               const std::vector<std::string>& roots, std::string_view home, std::string_view history);

// The events of one observation batch, in arrival order, as ingest_inner takes
// them one by one. What they share is read once: the checkpoint payload, which
// reaches the store with the batch's last event (nothing else changes it while
// the batch is open, and the store keeps only a batch's last checkpoint).
class BatchIngest {
public:
    BatchIngest(const ov_store::Store& store, std::string_view job_id, const std::vector<std::string>& roots,
                std::string_view home, std::string_view history, policy_environment::PolicyEnvironment* environment);
    ~BatchIngest();
    BatchIngest(const BatchIngest&) = delete;
    BatchIngest& operator=(const BatchIngest&) = delete;

    // Reads the batch's events and, with one query, the saved findings they
    // name; ingest then takes each event's reading from here.
    void prepare(const std::vector<nlohmann::json>& events);
    // One event; with `last` the checkpoint payload goes to the store with it.
    Outcome<> ingest(const nlohmann::json& event, bool last);

private:
    struct Line;
    static std::unique_ptr<Line> read_line(const nlohmann::json& event);

    Outcome<> file_event(const ov_scan::ScanFile& file, Updates& updates);
    Outcome<> skipped_event(const ov_scan::EventLine& line, Updates& updates);
    Outcome<> snapshot_event(const ov_scan::EventLine& line, Updates& updates);
    Outcome<> duplicate_event(const ov_scan::EventLine& line, Updates& updates);
    Outcome<> digest_event(const ov_scan::EventLine& line);

    const ov_store::Store& store_;
    std::string_view job_id_;
    const std::vector<std::string>& roots_;
    std::string_view home_;
    std::string_view history_;
    policy_environment::PolicyEnvironment* environment_;
    std::unique_ptr<nlohmann::json> payload_;      // the checkpoint payload as the events so far leave it
    std::vector<std::unique_ptr<Line>> prepared_;  // readings of the prepared events, by position
    std::vector<const nlohmann::json*> sources_;
    std::size_t next_ = 0;
    // The last folder whose entries were found, and whether it lies in a regenerable container.
    std::optional<std::pair<std::optional<std::string>, bool>> folder_;
};

struct DigestCacheCoverage {
    std::string scope;
    std::uint64_t available_entries = 0;
    std::uint64_t exported_entries = 0;
    bool truncated = false;
    std::uint64_t encoded_bytes = 0;
    std::uint64_t byte_budget = 0;
    std::uint32_t entry_limit = 0;
    std::uint64_t skipped_entries = 0;  // rows whose key could not be read
};

inline constexpr std::uint32_t kExportEntryLimit = 200'000;
inline constexpr std::uint64_t kExportByteBudget = 25'165'824;

std::expected<std::pair<std::vector<ov_scan::DigestCacheEntry>, DigestCacheCoverage>, std::string> bounded_cache_export(
    const ov_store::Store& store, std::uint32_t entry_limit, std::uint64_t byte_budget);

}  // namespace ov_ffi::worker_events

template <>
struct ov_json::RecordTraits<ov_ffi::worker_events::DigestCacheCoverage> {
    using T = ov_ffi::worker_events::DigestCacheCoverage;
    static constexpr std::string_view name = "struct DigestCacheCoverage";
    static constexpr auto fields =
        std::make_tuple(field("scope", &T::scope), field("availableEntries", &T::available_entries),
                        field("exportedEntries", &T::exported_entries), field("truncated", &T::truncated),
                        field("encodedBytes", &T::encoded_bytes), field("byteBudget", &T::byte_budget),
                        field("entryLimit", &T::entry_limit), field("skippedEntries", &T::skipped_entries));
};
