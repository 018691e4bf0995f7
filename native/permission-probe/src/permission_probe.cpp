/*
 * Looks for the probe flag, runs the worker once under a deadline and saves a JSON report of the
 * outcome. Control goes from run_if_requested through locate, which derives the worker's path, and
 * run_worker, which fills the report, to save, which writes it. The report object is the state
 * they share: it starts with defaults, so a run that stops early still leaves a complete account.
 * A failure inside run_worker becomes the report's "error" text, while a failure to save can only
 * go to stderr.
 */
#include "ov_probe/permission_probe.hpp"

#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <ov_base/os_error.hpp>
#include <ov_base/paths.hpp>
#include <ov_base/utf8.hpp>
#include <ov_base/uuid.hpp>
#include <ov_json/value.hpp>
#include <platform/apps/apps.hpp>
#include <platform/fs/files.hpp>
#include <platform/process/environment.hpp>
#include <platform/process/process.hpp>

namespace ov_probe {
namespace {

namespace pfs = platform::fs;
namespace pp = platform::process;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kInvalidRequest = "Invalid permission-probe request";
constexpr std::size_t kRequestLimit = ov_json::kDefaultMaxBytes;
// 256 shifted left by 20 is 268435456 bytes, that is 256 MiB; a larger worker output ends the run
// with EFBIG before memory is taken for it.
constexpr std::size_t kOutputLimit = std::size_t{256} << 20;

// Text for the report's "error". The save path uses os_error_text instead, which adds the number,
// as in "No such file or directory (os error 2)".
std::string system_text(int code) { return ov_base::os_error_description(code); }

// A failed write is ignored because there is no further place to report it; the exit status still
// tells the caller.
void say_on_stderr(std::string_view text) { (void)pfs::write_all(2, text); }

// Each type is tested before the value is used, since get_ref throws on a member of another type.
// Members other than these two are ignored, and a root only has to be a string; its path is not
// looked at here.
bool is_request(const json& request) {
    if (!request.is_object()) return false;
    const auto job = request.find("jobId");
    if (job == request.end() || !job->is_string() || job->get_ref<const std::string&>() != "permissions") return false;
    const auto roots = request.find("roots");
    if (roots == request.end() || !roots->is_array() || roots->empty()) return false;
    for (const auto& root : *roots)
        if (!root.is_string()) return false;
    return true;
}

// A document whose top level is an object or an array.
std::expected<json, std::string> parse_document(std::string_view text) {
    auto value = ov_json::parse_value(text);
    if (!value) return std::unexpected(std::move(value.error()));
    // A bare value such as "permissions" or 7 is valid JSON but is refused here, for the request
    // and for each output line alike.
    if (!value->is_object() && !value->is_array()) return std::unexpected("JSON text is not an object or an array");
    return std::move(*value);
}

// An empty TMPDIR counts as unset; used as it stands, it would not name a folder.
std::string temporary_root() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? std::string(tmpdir) : std::string("/tmp");
}

// The bundle and worker locations: the executable's bundle, or for a program
// outside one, its own folder.
struct Host {
    // Empty when the program is outside a bundle or its identifier can't be read; the run goes on
    // either way.
    std::string bundle_identifier;
    std::string worker;
};

// With /a/X.app/Contents/MacOS/X the worker is /a/X.app/Contents/Helpers/ov-worker; a program
// /opt/tool outside a bundle gives /opt/Contents/Helpers/ov-worker. Whether the worker exists is
// left for the spawn to find out.
Host locate(const ProbeSettings& settings) {
    std::string executable = settings.executable.value_or("");
    // An empty setting is treated like a missing one. The link is resolved first because the
    // bundle is found from the real path of the program.
    if (executable.empty()) executable = pfs::canonical_path("/proc/self/exe").value_or("/proc/self/exe");
    Host host;
    std::string bundle;
    if (auto found = platform::apps::bundle_of_executable(executable)) {
        bundle = *found;
        host.bundle_identifier = platform::apps::bundle_identifier(bundle).value_or("");
    } else {
        bundle = std::string(ov_base::paths::lexical_parent(executable).value_or("."));
    }
    host.worker = ov_base::paths::join(bundle, "Contents/Helpers/ov-worker");
    return host;
}

// A failed poll counts as running, so the caller goes on to the deadline and the kill, and wait()
// then has the last word on the status.
bool still_running(const pp::Child& child) {
    auto exit = child.poll_exit();
    return !exit || !exit->has_value();
}

// Steps 1 to 13 of a run; the first failure is the report's "error".
std::optional<std::string> run_worker(const std::string& request_path, const Host& host,
                                      const ProbeSettings& settings, json& report) {
    auto request_file = pfs::open_following(request_path, O_RDONLY);
    if (!request_file) return system_text(request_file.error().value);
    auto request_text = pfs::read_to_end(request_file->get(), kRequestLimit);
    // Closed before the spawn; the worker is given the path and opens the request for itself.
    request_file->reset();
    if (!request_text) return system_text(request_text.error().value);
    auto request = parse_document(*request_text);
    if (!request) return request.error();
    if (!is_request(*request)) return kInvalidRequest;

    // The output lists the user's paths and the temporary folder is shared.
    pfs::PrivateFolder folder;
    auto uuid = ov_base::new_uuid();
    if (!uuid) return system_text(EIO);
    if (auto made = folder.make(temporary_root(), "ov-permission-" + *uuid); !made) return system_text(made.error().value);
    // Declared after the folder, so it is closed before the folder goes.
    auto output = folder.create_file("worker.ndjson", O_RDWR);
    if (!output) return system_text(output.error().value);

    pp::SpawnOptions options;
    options.program = host.worker;
    options.arguments = {"--request", request_path};
    options.environment = pp::helper_environment();
    // A relative request path means what it means here.
    options.working_directory = pfs::canonical_path(".").value_or("/");
    options.input = pp::Stdio::Null;
    // The worker writes straight into the file, so no pipe can fill up and block it while this
    // process only sleeps and polls.
    options.output = pp::Stdio::Descriptor;
    options.errors = pp::Stdio::Null;
    options.descriptor = output->get();
    auto spawned = pp::spawn(options);
    if (!spawned) return system_text(spawned.error().code);
    pp::Child& child = *spawned;

    // Counted from after the spawn on a steady clock, so a change of the system time neither
    // shortens nor extends it.
    const auto deadline = Clock::now() + settings.deadline;
    while (still_running(child) && Clock::now() < deadline) std::this_thread::sleep_for(settings.poll);
    // The loop ends for either reason, so the state is asked again: a worker that finished during
    // the last sleep gets no signal.
    if (still_running(child)) {
        (void)child.signal(SIGTERM);
        // The whole grace period is slept, even when the worker ends at once.
        std::this_thread::sleep_for(settings.terminate_grace);
        // Not reaped yet: the group id is still the worker's own.
        if (still_running(child)) child.kill();
    }
    auto status = child.wait();
    if (!status) return system_text(status.error().code);
    // As the platform reports a termination status: the exit code, or the
    // number of the signal that ended it.
    report["workerExit"] = status->exited ? status->code : status->signal;

    // From here on "workerExit" is already set, so a later failure leaves a report with both the
    // real exit and an "error".
    if (auto synced = pfs::sync_fd(output->get()); !synced) return system_text(synced.error().value);
    auto size = pfs::status_fd(output->get());
    if (!size) return system_text(size.error().value);
    if (size->size > kOutputLimit) return system_text(EFBIG);
    std::string bytes(static_cast<std::size_t>(size->size), '\0');
    // The worker wrote through the same open file and moved its offset, so the read names offset
    // 0.
    auto read = pfs::read_at(output->get(), std::span(bytes.data(), bytes.size()), 0);
    if (!read) return system_text(read.error().value);
    // A shorter read must drop the zero bytes the string was filled with, or they would join the
    // last line.
    bytes.resize(*read);
    // Bad bytes become U+FFFD before parsing, so they don't cost the run its events.
    const std::string text = ov_base::lossy_utf8(bytes);

    json events = json::array();
    std::size_t start = 0;
    // For "{}\n", start goes 0, 3, 4: the line "{}", then an empty rest that is skipped, then the
    // end. A last line without a newline is taken too, as end falls back to the size.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        auto event = parse_document(line);
        // One bad line discards all events, since the array reaches the report only after the last
        // line.
        if (!event) return event.error();
        events.push_back(std::move(*event));
    }
    report["events"] = std::move(events);
    return std::nullopt;
}

std::expected<void, std::string> save(const std::string& report_path, const json& report) {
    std::string text;
    try {
        // With the replace handler, a path that is not valid UTF-8 is written with replacement
        // characters instead of making dump throw.
        text = report.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    const std::string parent = std::string(ov_base::paths::lexical_parent(report_path).value_or("."));
    const std::string name = std::string(ov_base::paths::last_component(report_path));
    if (name.empty()) return std::unexpected(ov_base::os_error_text(EISDIR));
    // The parent folder must exist, as it is not created here. An empty parent stands for the
    // root.
    auto folder_path = pfs::canonical_path(parent.empty() ? "/" : parent);
    if (!folder_path) return std::unexpected(ov_base::os_error_text(folder_path.error().value));
    auto folder = pfs::open_directory_at(AT_FDCWD, *folder_path);
    if (!folder) return std::unexpected(ov_base::os_error_text(folder.error().value));
    if (auto written = pfs::replace_file_contents(folder->get(), name, text); !written)
        return std::unexpected(ov_base::os_error_text(written.error().value));
    return {};
}

}  // namespace

std::optional<int> OVPermissionProbe::run_if_requested(std::span<const std::string> arguments,
                                                       const ProbeSettings& settings) {
    std::size_t flag = 0;
    while (flag < arguments.size() && arguments[flag] != kFlag) ++flag;
    if (flag == arguments.size()) return std::nullopt;
    // The difference counts the flag and what follows it: for {"--x", flag, request} it is 3 - 1 =
    // 2, one short. Arguments after the report path are ignored.
    if (arguments.size() - flag < 3) {
        say_on_stderr("Permission probe requires request and report paths\n");
        return 2;
    }
    const std::string& request_path = arguments[flag + 1];
    const std::string& report_path = arguments[flag + 2];

    const Host host = locate(settings);
    json report = json::object();
    report["hostBundle"] = host.bundle_identifier;
    report["workerPath"] = host.worker;
    // Stays -1 unless a termination status was obtained, which tells a worker that never started
    // from one that failed.
    report["workerExit"] = -1;
    if (auto error = run_worker(request_path, host, settings, report)) {
        // A report holds either "events" or "error", not both; "workerExit" is kept as it stands.
        report.erase("events");
        report["error"] = *error;
    }
    if (auto saved = save(report_path, report); !saved) {
        say_on_stderr("Unable to save permission evidence: " + saved.error() + "\n");
        return 1;
    }
    const auto exit = report.find("workerExit");
    // Only the worker's exit counts: if it exited 0 but printed a line that can't be parsed, the
    // report has an "error" and the status is still 0.
    return exit != report.end() && exit->is_number_integer() && exit->get<std::int64_t>() == 0 ? 0 : 1;
}

std::optional<int> OVPermissionProbe::run_if_requested(int argc, char** argv, const ProbeSettings& settings) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
    return run_if_requested(arguments, settings);
}

}  // namespace ov_probe
