#pragma once
// Benchmark mode: a scan of one folder from the command line, digest-cache
// files, and the summary line on standard error.

#include <ov_worker/error.hpp>
#include <ov_worker/events.hpp>

#include <ov_scan/records.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ov_worker {

// Digits, optionally after one "+", up to the largest unsigned 64-bit value.
std::optional<std::uint64_t> parse_minimum_bytes(std::string_view text) noexcept;

// An option of the benchmark command line: nothing when it does not occur;
// otherwise the argument after its first occurrence, if there is one.
struct OptionValue {
    bool present = false;
    std::optional<std::string> value;
};
OptionValue find_option(const std::vector<std::string>& arguments, std::string_view name);

// The request of `--benchmark FOLDER [options]`, `arguments` holding all of
// the worker's arguments.
std::expected<nlohmann::json, Error> build_benchmark_request(const std::vector<std::string>& arguments);

// The digest-cache file text: one compact JSON array.
std::string digest_cache_text(const DigestMap& cache);
// Writes the file under a fresh private name beside `path`, then renames it
// into place.
std::expected<void, Error> save_digest_cache(const std::string& path, const DigestMap& cache);

std::string summary_line(const ov_scan::ScanSummary& summary);

}  // namespace ov_worker
