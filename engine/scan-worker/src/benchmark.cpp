#include <ov_worker/benchmark.hpp>

#include <ov_worker/intake.hpp>
#include <ov_worker/worker.hpp>

#include <ov_base/hex.hpp>
#include <ov_json/record.hpp>
#include <ov_json/shallow.hpp>
#include <ov_json/value.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace ov_worker {
namespace {

std::string decimal(std::uint64_t v) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    return std::string(buf, end);
}

std::string random_suffix() {
    unsigned char bytes[8] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return ov_base::to_hex(bytes);
}

}  // namespace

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
    try {
        text = digest_cache_text(cache);
    } catch (const ov_json::Failure& failure) {
        return std::unexpected(Error{failure.message});
    }

    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR));

    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(os_error(errno));
    // A fresh private file, never one that someone else prepared, replaces
    // the old cache only once it is whole.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = "." + name + "." + random_suffix() + ".tmp";
        fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int error_number = errno;
        ::close(dir);
        return std::unexpected(os_error(error_number));
    }
    int error_number = write_all(fd, text);
    if (error_number == 0 && ::fsync(fd) != 0) error_number = errno;
    if (::close(fd) != 0 && error_number == 0) error_number = errno;
    if (error_number == 0 && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) error_number = errno;
    if (error_number != 0) ::unlinkat(dir, temporary.c_str(), 0);
    ::close(dir);
    if (error_number != 0) return std::unexpected(os_error(error_number));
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
