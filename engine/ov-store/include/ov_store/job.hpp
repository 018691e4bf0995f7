/*
 * Holds a job's record and its logged events as plain values, and maps the job and its status to
 * JSON through the traits at the end; an event gets no such mapping here.
 */
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "ov_json/record.hpp"

namespace ov_store {

// The store header declares this enum ahead with no underlying type, so it must stay int or the
// two declarations conflict.
enum class JobStatus { Prepared, Running, Paused, Cancelled, Completed, Failed };

std::string_view status_name(JobStatus s);
bool is_terminal(JobStatus s);

struct Job {
    std::string id;
    std::string kind;
    JobStatus status = JobStatus::Prepared;
    std::uint64_t created_ms = 0;
    std::uint64_t updated_ms = 0;

    bool operator==(const Job&) const = default;
};

struct JobEvent {
    // A checkpoint recorded in the same call carries this number as its unsigned revision.
    std::int64_t sequence = 0;
    std::string job_id;
    nlohmann::json payload;
};

}  // namespace ov_store

template <>
struct ov_json::EnumTraits<ov_store::JobStatus> {
    using S = ov_store::JobStatus;
    static constexpr std::string_view name = "enum JobStatus";
    // Keep the size equal to the number of entries: a slot left unfilled would pair an empty name
    // with Prepared, the zero value.
    static constexpr std::array<std::pair<std::string_view, S>, 6> values{{{"prepared", S::Prepared},
                                                                           {"running", S::Running},
                                                                           {"paused", S::Paused},
                                                                           {"cancelled", S::Cancelled},
                                                                           {"completed", S::Completed},
                                                                           {"failed", S::Failed}}};
};
template <>
struct ov_json::RecordTraits<ov_store::Job> {
    using T = ov_store::Job;
    static constexpr std::string_view name = "struct Job";
    // No field here is marked kMayBeMissing, unlike a cleanup entry's optional ones.
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("kind", &T::kind), field("status", &T::status),
                        field("created_ms", &T::created_ms), field("updated_ms", &T::updated_ms));
};
