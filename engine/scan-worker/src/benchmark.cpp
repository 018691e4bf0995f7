/*
 * Turns benchmark arguments into a scan request, and turns a scan's results into a digest-cache
 * file and a one-line summary. The request builder looks up each option, reads and parses the
 * cache file if one is given, and stops at the first fault with an error value. A saved cache is
 * an array of the same records that the "digestCache" key takes in, so one run's output can feed
 * the next. The functions share no state.
 */
#include <ov_worker/benchmark.hpp>

#include <ov_worker/intake.hpp>
#include <ov_worker/worker.hpp>

#include <platform/fs/files.hpp>
#include <ov_json/record.hpp>
#include <ov_json/shallow.hpp>
#include <ov_json/value.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fcntl.h>

namespace ov_worker {
namespace {

// The largest 64-bit value has 20 digits, so the buffer always suffices.
std::string decimal(std::uint64_t v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

}  // namespace

// The sign is removed by hand because from_chars takes no leading plus. "+5" gives 5, while "+",
// "++5", "-5" and "5k" give nothing. "18446744073709551616", one past the largest value, passes
// the digit check but overflows in from_chars and gives nothing too.
std::optional<std::uint64_t> parse_minimum_bytes(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

OptionValue find_option(const std::vector<std::string>& arguments, std::string_view name) {
    // Starts at 1 because the first argument is the mode switch. The value is whatever follows,
    // even another option: in "--cache --portable" the cache path is "--portable", and a separate
    // lookup still finds that option present.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        OptionValue found{true, std::nullopt};
        if (i + 1 < arguments.size()) found.value = arguments[i + 1];
        return found;
    }
    return {};
}

std::expected<nlohmann::json, Error> build_benchmark_request(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return std::unexpected(Error{"Benchmark folder required"});
    nlohmann::json request = nlohmann::json::object();
    request["protocolVersion"] = 1;
    request["jobId"] = "benchmark";
    request["roots"] = nlohmann::json::array({arguments[1]});
    request["forcePortableWalker"] = find_option(arguments, "--portable").present;

    if (const OptionValue minimum = find_option(arguments, "--minimum-bytes"); minimum.present) {
        // A missing value and a malformed one end in the same error.
        const auto value = minimum.value ? parse_minimum_bytes(*minimum.value) : std::nullopt;
        if (!value) return std::unexpected(Error{"Valid minimum bytes required"});
        request["minimumBytes"] = *value;
    }
    if (const OptionValue cache = find_option(arguments, "--cache"); cache.present) {
        if (!cache.value) return std::unexpected(Error{"Cache path required"});
        auto bytes = read_limited(*cache.value);
        if (!bytes) return std::unexpected(bytes.error());
        auto value = ov_json::parse_shallow(*bytes, kRecordLimits);
        if (!value) return std::unexpected(Error{std::move(value.error())});
        request["digestCache"] = std::move(*value);
    }
    return request;
}

std::string digest_cache_text(const DigestMap& cache) {
    ov_json::Writer w;
    ov_json::Writer::Scope scope(w);
    w.begin_array();
    for (const auto& [identity, entry] : cache) {
        // Digests and versions come from the scanner or from a file already
        // read as UTF-8, so the record always encodes.
        w.element();
        ov_json::Codec<ov_scan::DigestCacheEntry>::write(w, entry);
    }
    w.end_array();
    return std::move(w.out);
}

std::expected<void, Error> save_digest_cache(const std::string& path, const DigestMap& cache) {
    std::string text;
    // Encoding comes before any file work, so a failure here leaves an existing cache as it was.
    try {
        text = digest_cache_text(cache);
    } catch (const ov_json::Failure& failure) {
        return std::unexpected(Error{failure.message});
    }

    const std::size_t slash = path.rfind('/');
    // "cache.json" gives folder "." and "/cache.json" gives "/", where a plain substr would yield
    // an empty name; "/a/b.json" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path such as "/a/" leaves an empty name, which denotes a folder and not a file to replace.
    if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR));

    auto dir = platform::fs::open_following(folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(os_error(dir.error().value));
    // A fresh private file, never one that someone else prepared, replaces
    // the old cache only once it is whole.
    if (auto replaced = platform::fs::replace_file_contents(dir->get(), name, text); !replaced)
        return std::unexpected(os_error(replaced.error().value));
    return {};
}

std::string summary_line(const ov_scan::ScanSummary& summary) {
    std::string line = "files=" + decimal(summary.files);
    line += " bytesRead=" + decimal(summary.bytes_read);
    line += " fullHashes=" + decimal(summary.full_hashes);
    line += " cacheHits=" + decimal(summary.cache_hits);
    line += " elapsedMs=" + decimal(summary.elapsed_ms);
    line += summary.cancelled ? " cancelled=true\n" : " cancelled=false\n";
    return line;
}

}  // namespace ov_worker
