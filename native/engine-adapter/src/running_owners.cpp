/*
 * Lists the names of what is running, so that a cleanup can hold back files that belong to a
 * running program. `observe` reads the process table, writes it out as the text the `ps` tool
 * would print and hands it to `parse`; if the table cannot be read, `snapshot` runs the tool
 * itself. Both ways share the same checks, and the names of running applications are merged in at
 * the end. One doubtful line refuses the whole listing, since a partial list would look like proof
 * that an owner is not running.
 */
#include "engine_adapter/running_owners.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include "ov_base/utf8.hpp"
#include "decimal.hpp"
#include "platform/apps/apps.hpp"
#include "platform/process/process.hpp"

namespace orvane_engine::OVRunningOwners {

namespace {

std::unexpected<ov_apple::Failure> refused(const char* reason) {
    return std::unexpected(ov_apple::Failure(ov_apple::OVAppleError::unavailable(reason)));
}

// The width of a space separator (not a line break) starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    // `i` must lie inside `s`; the byte is read without a check.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t') return 1;
    static constexpr std::string_view kWide[] = {
        "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // Wide separators are compared whole, so the result is their full length, 2 or 3 bytes.
    for (const auto wide : kWide)
        if (s.substr(i).starts_with(wide)) return wide.size();
    return 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = space_at(s, 0);
        if (!n) break;
        s.remove_prefix(n);
    }
    // From the end: find the last character that is not a space.
    for (;;) {
        bool trimmed = false;
        // These widths cover every separator space_at knows. The width found must equal the width
        // tried: in "x y" the two-byte try lands on the space, gets 1 and leaves the "y" alone.
        for (std::size_t width : {1u, 2u, 3u}) {
            if (s.size() >= width && space_at(s, s.size() - width) == width) {
                s.remove_suffix(width);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) return s;
    }
}


std::string_view base_name(std::string_view executable) {
    while (executable.size() > 1 && executable.ends_with('/')) executable.remove_suffix(1);
    // A path of slashes alone shrinks to "/" and is kept, as the text after its last slash would
    // be empty. "/usr/bin/" gives "bin".
    if (executable == "/") return executable;
    const auto slash = executable.rfind('/');
    return slash == std::string_view::npos ? executable : executable.substr(slash + 1);
}

// Compared with the whole column, so a login shell shown as "-bash" is not taken for "-".
constexpr std::string_view kPlaceholders[] = {"-", "?", "??", "???", "<unknown>", "(null)"};

// An executable column that says nothing of what runs: empty or a
// placeholder once trimmed.
bool unknown_executable(std::string_view column) {
    column = trim(column);
    return column.empty() || std::ranges::find(kPlaceholders, column) != std::end(kPlaceholders);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// (?:\.[0-9]+)* over the whole text.
bool dotted_numbers(std::string_view s) {
    // Each round needs a dot with a digit after it: ".11.2" passes, ".11." fails on its last dot,
    // and empty text passes.
    while (!s.empty()) {
        if (s.front() != '.' || s.size() < 2 || !digit(s[1])) return false;
        s.remove_prefix(1);
        while (!s.empty() && digit(s.front())) s.remove_prefix(1);
    }
    return true;
}

// ^python(?:[23](?:\.[0-9]+)*)?$, by hand: a listing has hundreds of lines.
bool python_name(std::string_view base) {
    if (!base.starts_with("python")) return false;
    base.remove_prefix(6);
    // "python" and "python3.11" pass. "python31" fails, because what follows the 3 must start with
    // a dot.
    return base.empty() || ((base.front() == '2' || base.front() == '3') && dotted_numbers(base.substr(1)));
}

// ^ruby(?:[0-9]+(?:\.[0-9]+)*)?$
bool ruby_name(std::string_view base) {
    // Unlike python, the major number may have several digits: "ruby27" and "ruby3.2" pass,
    // "ruby3.2-x" does not.
    if (!base.starts_with("ruby")) return false;
    base.remove_prefix(4);
    if (base.empty()) return true;
    if (!digit(base.front())) return false;
    while (!base.empty() && digit(base.front())) base.remove_prefix(1);
    return dotted_numbers(base);
}

}  // namespace

ov_apple::Result<std::vector<std::string>> parse(std::string_view output) {
    // A listing without its closing line break may have been cut inside a line, and a name cut
    // short would pass for another program.
    if (output.empty() || output.size() > kOutputCap || output.back() != '\n' || !ov_base::valid_utf8(output) ||
        output.find('\0') != std::string_view::npos)
        return refused("process_snapshot_encoding_or_truncation");
    std::set<std::string> names;
    std::unordered_set<std::int64_t> seen;
    bool first_process = false;
    // Without this the text after the last line break would be read as one more, empty line and
    // refused.
    output.remove_suffix(1);
    for (std::size_t start = 0; start <= output.size();) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        // The tool pads its pid column on the left, so "    1 init" has to lose its blanks before
        // the split. A line whose name is empty shrinks to the bare pid and is refused as
        // malformed.
        const std::string_view line = trim(output.substr(start, end - start));
        start = end + 1;

        const auto split = line.find_first_of(" \t");
        if (split == std::string_view::npos) return refused("process_snapshot_malformed_or_duplicate");
        const auto pid = detail::parse_decimal(line.substr(0, split));
        if (!pid || *pid < 0 || !seen.insert(*pid).second) return refused("process_snapshot_malformed_or_duplicate");
        // Split at the first blank only, so a name with spaces stays whole: "501 Web Content"
        // gives "Web Content".
        const std::string_view executable = trim(line.substr(split + 1));
        if (unknown_executable(executable)) return refused("process_snapshot_unknown_executable");
        const std::string base(base_name(executable));
        if (base.empty()) return refused("process_snapshot_unknown_basename");
        // Linux names its first process after whatever the system booted
        // (systemd, init, a container's entry point).
        if (*pid == 1) first_process = true;
        names.insert(base);
        if (python_name(base)) {
            // The general names are added beside the exact one: "python3.11" also lists "python3"
            // and "python", while "python2.7" adds only "python".
            names.insert("python");
            if (base.starts_with("python3")) names.insert("python3");
        }
        if (ruby_name(base)) names.insert("ruby");
    }
    // Process 1 exists on a running system, so a listing without it shows only part of the
    // processes.
    if (!first_process) return refused("process_snapshot_system_coverage_missing");
    // The set leaves the names sorted and without duplicates, which a binary search by the caller
    // depends on.
    return std::vector<std::string>(names.begin(), names.end());
}

namespace {

// The tool, in the C locale, shows a control character as "." and every
// byte outside ASCII as "?".
void append_as_printed(std::string& out, std::string_view name) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte >= 0x80 ? '?' : byte < 0x20 || byte == 0x7f ? '.' : c);
    }
}

// The last component of a process's executable link, without the mark the
// kernel adds once the file is removed.
std::string_view program_name(std::string_view executable) {
    std::string_view name = base_name(executable);
    if (name.ends_with(" (deleted)")) name.remove_suffix(10);
    return name;
}

// A process's line as the tool prints it, except that a short name which
// says nothing (one the process gave itself, such as "?" or "", or one
// character outside ASCII, printed as "??" or "???") is replaced by its
// program's name where the link is readable: only a process that neither
// names is left for the parse to refuse.
void append_process(std::string& out, const platform::apps::RunningProcess& process) {
    out += std::to_string(process.pid);
    out += ' ';
    const std::size_t name = out.size();
    append_as_printed(out, process.name);
    // Tests the name as printed, from where it starts in `out`, and replaces it in place. If the
    // program's name says nothing either, the first one stays and the parse refuses the listing.
    if (process.executable && unknown_executable(std::string_view(out).substr(name))) {
        std::string program;
        append_as_printed(program, program_name(*process.executable));
        if (!unknown_executable(program)) out.replace(name, std::string::npos, program);
    }
    out += '\n';
}

ov_apple::Result<std::vector<std::string>> with_applications(ov_apple::Result<std::vector<std::string>> names,
                                                             const std::vector<platform::apps::RunningApplication>& applications) {
    // A refusal passes through as it is; applications never stand in for a failed process listing.
    if (!names) return names;
    std::set<std::string> merged(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
    for (const auto& application : applications) {
        if (!application.identifier.empty()) merged.insert(application.identifier);
        if (application.name) merged.insert(*application.name);
    }
    return std::vector<std::string>(merged.begin(), merged.end());
}

}  // namespace

ov_apple::Result<std::vector<std::string>> observe(const Settings& settings) {
    auto processes = platform::apps::running_processes(settings.proc_root);
    // Only an unreadable table leads to the tool. A table that was read but refused by the parse
    // is reported, not tried again.
    if (!processes) return snapshot(settings);
    std::string listing;
    listing.reserve(processes->size() * 24);
    for (const auto& process : *processes) append_process(listing, process);
    auto names = parse(listing);
    if (!names) return names;
    // Taken from the same reading of the table, so both sets of names describe one moment.
    return with_applications(std::move(names), platform::apps::applications_of(*processes));
}

ov_apple::Result<std::vector<std::string>> snapshot(const Settings& settings) {
    platform::process::SpawnOptions options;
    options.program = settings.ps_path;
    // The empty titles after "=" suppress the header line, whose first word is no number and would
    // be refused.
    options.arguments = {"-A", "-o", "pid=", "-o", "comm="};
    options.environment = {"LC_ALL=C", "LANG=C", "PATH=/usr/bin:/bin"};
    options.output = platform::process::Stdio::Pipe;
    options.errors = platform::process::Stdio::Pipe;
    platform::process::RunLimits limits;
    limits.deadline = settings.deadline;
    limits.close_grace = settings.pipe_grace;
    limits.output_cap = kOutputCap;
    limits.read_chunk = 65536;
    auto run = platform::process::run(options, limits);
    if (!run) return refused("process_snapshot_could_not_start");
    // The deadline is tested before the pipes and the exit code, so a run that was stopped is
    // reported by its cause.
    if (run->deadline_exceeded) return refused("process_snapshot_deadline_exceeded");
    if (run->output_unclosed || run->read_error) return refused("process_snapshot_pipe_incomplete");
    // Any output on the error pipe refuses the listing, even when the tool exits with 0.
    if (!run->status.exited || run->status.code != 0 || run->output.truncated() || run->errors.total > 0)
        return refused("process_snapshot_failed_or_truncated");
    auto names = parse(run->output.kept);
    if (!names) return names;
    auto applications = platform::apps::running_applications(settings.proc_root);
    // Applications that cannot be read count as none; the process names still stand.
    return with_applications(std::move(names),
                             applications ? *applications : std::vector<platform::apps::RunningApplication>{});
}

}  // namespace orvane_engine::OVRunningOwners
