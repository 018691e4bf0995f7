#pragma once
// What the user interface asks about a job: its stored events after a cursor,
// in pages, and the findings meant to be shown. Plus the runtime's JSON writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ov_ffi/outcome.hpp"

namespace ov_ffi::runtime {

inline constexpr std::uint32_t kEventPageSize = 512;

// The job's events with a sequence above `cursor`, at most 512, as one
// compact array; payloads are passed through as stored.
Outcome<std::string> events_json(std::string_view job_id, std::uint64_t cursor);

// The job's visible findings in ascending id order, written canonically.
Outcome<std::string> findings_json(std::string_view job_id);

// The job's findings changed after a mark that an earlier answer gave (0 for
// the first read): the visible ones as one array, the ids that went or were
// hidden, and the next mark. `complete`: the array holds every visible finding.
struct FindingChanges {
    std::uint64_t mark = 0;
    bool complete = false;
    std::string findings_json;
    std::vector<std::string> removed;
};
Outcome<FindingChanges> finding_changes(std::string_view job_id, std::uint64_t since);

// Compact canonical JSON for the runtime's answers.
using ResourceTriple = std::tuple<std::int32_t, std::uint64_t, std::string>;
Outcome<std::string> encode(const nlohmann::json& value);
// encode()'s bytes, the object's list under `list_key` written one element at
// a time and each element's tree dropped once written: a large answer is
// never a whole tree and a whole text at once.
Outcome<std::string> encode_releasing(nlohmann::json& object, std::string_view list_key);
Outcome<std::string> encode(const std::vector<nlohmann::json>& values);
Outcome<std::string> encode(const std::vector<ResourceTriple>& triples);

}  // namespace ov_ffi::runtime
