#pragma once
// The engine's handle on its SQLite database. One Store per engine; every call
// arrives under the engine mutex, so the store takes no lock of its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_store/error.hpp"

struct sqlite3;

namespace ov_store {

struct Job;
struct JobEvent;
struct JobRow;
enum class JobStatus;
struct Checkpoint;

// A finding to insert or replace: (finding id, value).
using FindingWrite = std::pair<std::string, nlohmann::json>;

template <class T>
using Result = std::expected<T, StoreError>;

// Whole milliseconds since 1970; 0 for a clock before 1970.
std::uint64_t now_ms();

// The store's path rule: absolute, no "." or ".." segment, no NUL, not the root.
Result<void> absolute_path(std::string_view path);

// Opens a database file the way the engine does: read-write, created when
// missing, URI names, no SQLite mutex, and (for files) refusing a symbolic link.
Result<sqlite3*> open_connection(const std::string& path, bool no_follow = true);

class Store {
public:
    // Takes ownership of `connection` (closed on failure).
    static Result<Store> initialize(sqlite3* connection);
    static Result<Store> open_in_memory();

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    Result<std::uint32_t> schema_version() const;

    // Jobs and the event log.
    Result<Job> create_job(std::string_view id, std::string_view kind) const;
    Result<Job> transition_job(std::string_view id, JobStatus to, bool revalidated) const;
    Result<Job> job(std::string_view id) const;
    Result<std::vector<Job>> jobs() const;
    Result<std::vector<JobEvent>> events(std::string_view job_id, std::uint64_t after, std::uint32_t limit) const;
    Result<std::string> events_json(std::string_view job_id, std::uint64_t after, std::uint32_t limit) const;
    Result<std::int64_t> latest_event_sequence(std::string_view job_id) const;
    Result<void> recover_interrupted_jobs() const;

    // Jobs with damaged records: every row, decoded or not, in creation order;
    // and one unfinished job ended as failed, its reason in the status event.
    Result<std::vector<JobRow>> job_rows() const;
    Result<Job> fail_job(std::string_view id, std::string_view reason) const;

    // Findings: reads merge an open observation batch over the saved rows.
    Result<std::optional<nlohmann::json>> finding(std::string_view job_id, std::string_view finding_id) const;
    Result<std::vector<nlohmann::json>> findings(std::string_view job_id) const;
    Result<std::vector<nlohmann::json>> visible_findings(std::string_view job_id) const;
    Result<bool> has_finding_identity(std::string_view job_id, const nlohmann::json& identity) const;
    Result<bool> has_actionable_descendant(std::string_view job_id, std::string_view folder) const;
    Result<void> update_saved_finding(std::string_view job_id, std::string_view finding_id,
                                      const nlohmann::json& value) const;

    // Checkpoints and event batches.
    Result<std::optional<Checkpoint>> checkpoint(std::string_view job_id) const;
    // The event's sequence, which is also the new checkpoint's revision.
    Result<std::int64_t> record_batch(std::string_view job_id, const nlohmann::json& event,
                                      const std::vector<FindingWrite>& findings,
                                      const std::optional<nlohmann::json>& checkpoint_payload) const;

    // Observation batches: one write transaction whose findings and checkpoints
    // wait in memory until commit.
    Result<void> begin_observation_batch() const;
    Result<void> commit_observation_batch() const;
    Result<void> rollback_observation_batch() const;

    // Job endings and filesystem restart.
    Result<Job> finalize_job_with_receipt(std::string_view job_id, JobStatus status, const nlohmann::json& receipt,
                                          const std::vector<FindingWrite>& findings,
                                          const std::optional<nlohmann::json>& checkpoint_payload) const;
    Result<Job> restart_filesystem_scan(std::string_view job_id, const nlohmann::json& payload) const;

    // Tool cleanup job: the job, its intent, event and checkpoint in one go.
    Result<Job> prepare_tool_job(std::string_view job_id, const nlohmann::json& intent) const;

    // The connection, for the one query the runtime runs of its own.
    sqlite3* connection() const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov_store
