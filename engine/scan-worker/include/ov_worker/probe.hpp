#pragma once
// Probe mode: whether one folder can be listed, answered in one access line.

#include <ov_worker/error.hpp>
#include <ov_worker/worker.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov_worker {

inline constexpr std::string_view kProbeReady = "Folder enumeration is accessible";

// The access line, line feed included.
std::string access_line(std::string_view job_id, std::string_view status, std::string_view reason,
                        const std::vector<std::string>& children);

// Probes the request's "location"."path" and writes the access line on `fd`.
std::expected<Outcome, Error> run_probe(const nlohmann::json& request, std::string_view job_id, int fd);

}  // namespace ov_worker
