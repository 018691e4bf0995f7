/*
 * Reads and judges the figures that tell whether memory is short. Small parsers turn the text of
 * the pressure file, meminfo and the cgroup files into numbers, and give none for what they can't
 * read. limited_group_of picks the cgroup whose limit applies by asking room_of_cgroup about each
 * folder on the way up. judge_memory then weighs a stall figure against a MemoryRoom. The two
 * functions at the end adjust glibc's allocator and share nothing with the rest.
 */
#include "platform/system/memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace platform::system {

namespace {

// Stops reading once it holds 64 KiB or more. An empty file gives an empty string, while a failed
// open or read gives none, even if part of the text had arrived.
std::optional<std::string> read_text(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // memory.stat and meminfo are a few kilobytes; nothing here needs more.
    while (text.size() < (1 << 16) && (got = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    if (got < 0) return std::nullopt;
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

template <class Number>
std::optional<Number> number_of(std::string_view text) {
    text = trimmed(text);
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "max", "12x", an empty text and a value too large for the
    // type all give none.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> number_in(const std::string& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    return number_of<std::uint64_t>(*text);
}

// The first line of `text` that starts with `prefix`, without the prefix.
std::optional<std::string_view> line_after(std::string_view text, std::string_view prefix) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its newline.
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

// "MemTotal:       24681234 kB"
std::optional<std::uint64_t> kibibytes(std::string_view meminfo, std::string_view prefix) {
    auto rest = line_after(meminfo, prefix);
    if (!rest) return std::nullopt;
    std::string_view value = trimmed(*rest);
    if (value.ends_with(" kB")) value.remove_suffix(3);
    auto number = number_of<std::uint64_t>(value);
    if (!number) return std::nullopt;
    // The kernel's "kB" here means 1024 bytes: "24681234 kB" becomes 25273583616.
    return *number * 1024;
}

// The group above a cgroup path; the root (and a path without "/") is its own.
std::string parent_cgroup(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The folders from `folder` up to `root`, nearest first.
std::vector<std::string> chain(const std::string& root, std::string relative) {
    std::vector<std::string> folders;
    while (true) {
        // For "/a/b" the list is root/a/b, root/a, root. The root is added without its "/" so that
        // file names can be appended alike to each entry.
        folders.push_back(relative == "/" ? root : root + relative);
        if (relative == "/") break;
        relative = parent_cgroup(relative);
    }
    return folders;
}

}  // namespace

std::optional<double> full_stall_of(std::string_view pressure_text) {
    // "full avg10=0.00 avg60=0.00 avg300=0.00 total=0"
    auto rest = line_after(pressure_text, "full avg10=");
    if (!rest) return std::nullopt;
    return number_of<double>(rest->substr(0, rest->find(' ')));
}

std::optional<MemoryRoom> room_of_meminfo(std::string_view meminfo_text) {
    const auto total = kibibytes(meminfo_text, "MemTotal:");
    const auto available = kibibytes(meminfo_text, "MemAvailable:");
    // A zero total is refused because the share of memory left is a division by it.
    if (!total || !available || *total == 0) return std::nullopt;
    return MemoryRoom{*available, *total};
}

std::optional<MemoryRoom> room_of_cgroup(const std::string& folder) {
    std::uint64_t limit = 0;
    std::uint64_t used = 0;
    // The presence of memory.max decides for v2. Without a limit there the answer is none, with no
    // second try at the v1 files.
    if (auto max = read_text(folder + "/memory.max")) {
        const auto v2_limit = number_of<std::uint64_t>(*max);  // "max" reads as none
        const auto v2_used = number_in(folder + "/memory.current");
        if (!v2_limit || !v2_used) return std::nullopt;
        limit = *v2_limit;
        used = *v2_used;
    } else {
        const auto v1_limit = number_in(folder + "/memory.limit_in_bytes");
        const auto v1_used = number_in(folder + "/memory.usage_in_bytes");
        // v1 writes its "unlimited" as the largest page-aligned number.
        if (!v1_limit || !v1_used || *v1_limit >= (std::uint64_t{1} << 62)) return std::nullopt;
        limit = *v1_limit;
        used = *v1_used;
    }
    if (limit == 0) return std::nullopt;
    // Usage can stand above the limit, for instance after the limit was lowered; the unsigned
    // subtraction would then wrap round to a huge room.
    return MemoryRoom{used >= limit ? 0 : limit - used, limit};
}

std::optional<MemoryPressure> judge_memory(double full_stall, MemoryRoom room) {
    if (room.total == 0) return std::nullopt;
    const double left = 100.0 * static_cast<double>(room.available) / static_cast<double>(room.total);
    // Critical is tested first, since whatever meets it also meets the warning thresholds. With 20
    // of 512 MiB left (3.9 percent), a stall of 12 is critical, a stall of 3 a warning, and a
    // stall of 0.5 nothing.
    if (full_stall >= kCriticalStall && left < kCriticalRoom) return MemoryPressure::critical;
    if (full_stall >= kWarningStall && left < kWarningRoom) return MemoryPressure::warning;
    return std::nullopt;
}

// Takes the process's paths from the text, then looks for a limit from the nearest folder upwards,
// first on the v2 chain and then on the v1 chain. None means that neither chain has a readable
// limit.
std::optional<MemoryGroup> limited_group_of(std::string_view proc_self_cgroup, const std::string& cgroup_root) {
    std::optional<std::string> unified;  // "0::/path"
    std::optional<std::string> memory;   // "4:memory:/path" (v1)
    std::size_t at = 0;
    while (at < proc_self_cgroup.size()) {
        std::size_t end = proc_self_cgroup.find('\n', at);
        if (end == std::string_view::npos) end = proc_self_cgroup.size();
        const std::string_view line = proc_self_cgroup.substr(at, end - at);
        at = end + 1;
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        // Only the first two colons split the line, so a path may contain colons itself.
        const std::string path(line.substr(second + 1));
        if (!path.starts_with('/')) continue;
        if (line.substr(0, first) == "0" && controllers.empty()) unified = path;
        // Compares whole names in the comma-separated list: "cpu,memory" is tested as "cpu" and
        // then "memory". The v2 line's empty list passes through once and matches nothing.
        for (std::size_t c = 0; c <= controllers.size();) {
            std::size_t comma = controllers.find(',', c);
            if (comma == std::string_view::npos) comma = controllers.size();
            if (controllers.substr(c, comma - c) == "memory") memory = path;
            c = comma + 1;
        }
    }
    // Pure v2 has its controllers at the root; a hybrid mounts v2 at "unified".
    const std::string v2_root = exists(cgroup_root + "/cgroup.controllers") ? cgroup_root : cgroup_root + "/unified";
    if (unified) {
        for (const auto& folder : chain(v2_root, *unified))
            if (room_of_cgroup(folder)) return MemoryGroup{folder, folder + "/memory.pressure"};
    }
    if (memory) {
        for (const auto& folder : chain(cgroup_root + "/memory", *memory)) {
            if (!room_of_cgroup(folder)) continue;
            // v1 has no pressure file of its own: our v2 group counts the same tasks.
            const std::string own = (unified ? (*unified == "/" ? v2_root : v2_root + *unified) : v2_root);
            if (exists(own + "/memory.pressure")) return MemoryGroup{folder, own + "/memory.pressure"};
            // Without a pressure file for the group, the machine-wide one has to serve.
            return MemoryGroup{folder, "/proc/pressure/memory"};
        }
    }
    return std::nullopt;
}

void return_free_memory() noexcept { (void)::malloc_trim(0); }

// The result is dropped, so a value the allocator refuses goes unnoticed.
void limit_heap_arenas(int arenas) noexcept { (void)::mallopt(M_ARENA_MAX, arenas); }

}  // namespace platform::system
