#pragma once
// The engine's handle on its SQLite database. One Store per engine; every call
// arrives under the engine mutex, so the store takes no lock of its own.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_store/error.hpp"

struct sqlite3;

namespace ov_store {

struct Job;
struct JobEvent;
enum class JobStatus;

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

    // The connection, for the one query the runtime runs of its own.
    sqlite3* connection() const;

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov_store
