/*
 * Runs one worker process from its arguments to its exit code. main sets up signals and limits,
 * starts the watcher thread and calls run, which obtains a request, settles its job ID and mode,
 * and passes it to the probe or the scan. Cancellation reaches the scan from two detached threads,
 * the watcher and the standard input listener. Results go to standard output under stdout_lock,
 * and a failure ends as one error line there.
 */
#include <ov_worker/worker.hpp>

#include <ov_worker/benchmark.hpp>
#include <ov_worker/events.hpp>
#include <ov_worker/intake.hpp>
#include <ov_worker/probe.hpp>

#include <ov_base/utf8.hpp>
#include <ov_json/record.hpp>
#include <ov_json/shallow.hpp>
#include <ov_json/value.hpp>

#include <ov_scan/error.hpp>

#include <platform/fs/fs.hpp>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <exception>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scan_driver.hpp"

namespace ov_worker {

// Set by the signal handler and polled by watch_signals, which does the actual cancelling.
std::atomic<bool> STOP{false};
// Empty until run has parsed a request; main falls back to kFallbackJobId for failures before
// that.
std::optional<std::string> JOB_ID;

namespace {

// A signal handler may not wait for a lock, which an atomic that is not lock-free could use.
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores to STOP");

enum class Mode { Scan, Probe };

// A missing mode, or one that is not a string, means Scan; an unknown string is refused. So
// {"mode":5} scans, while {"mode":"copy"} is an error.
std::expected<Mode, Error> request_mode(const nlohmann::json& request) {
    if (!request.is_object()) return Mode::Scan;
    const auto mode = request.find("mode");
    if (mode == request.end() || !mode->is_string()) return Mode::Scan;
    const auto& name = mode->get_ref<const std::string&>();
    if (name == "scan") return Mode::Scan;
    if (name == "probe") return Mode::Probe;
    return std::unexpected(Error{"Unsupported worker mode"});
}

std::string job_id_of(const nlohmann::json& request) {
    if (request.is_object()) {
        const auto id = request.find("jobId");
        if (id != request.end() && id->is_string()) return id->get<std::string>();
    }
    return std::string(kFallbackJobId);
}

// A read-worker request names one folder as "location"."path" instead of roots.
std::expected<void, Error> fill_roots(nlohmann::json& request, const std::string& job_id) {
    // A request that brings its own roots is left untouched, job ID and cache included.
    if (request.is_object() && request.contains("roots")) return {};
    const nlohmann::json* path = nullptr;
    if (request.is_object()) {
        const auto location = request.find("location");
        if (location != request.end() && location->is_object()) {
            const auto found = location->find("path");
            if (found != location->end() && found->is_string()) path = &*found;
        }
    }
    if (path == nullptr) return std::unexpected(Error{"Scan roots required"});
    // The right side is evaluated first, so the path is copied before the new member goes into the
    // object that `path` points into.
    request["roots"] = nlohmann::json::array({*path});
    // Stores the settled ID, so a request without a usable one is decoded with the fallback.
    request["jobId"] = job_id;
    // A cache that is present but not an array, such as null, becomes an empty one.
    const auto cache = request.find("digestCache");
    if (cache != request.end() && !ov_json::is_array_value(*cache)) *cache = nlohmann::json::array();
    return {};
}

// Decodes the request, runs it with an EventSink on standard output and, for a benchmark, saves
// the cache if asked and reports to standard error.
std::expected<Outcome, Error> scan(nlohmann::json request, bool benchmark, const std::vector<std::string>& arguments,
                                   const ov_scan::Cancellation& cancellation) {
    auto decoded = decode_request(std::move(request));
    if (!decoded) return std::unexpected(decoded.error());

    // Held for the whole scan so no other line lands between its events. It is released on return,
    // before main takes the same lock for an error line.
    std::lock_guard lock(stdout_lock());
    EventSink sink(STDOUT_FILENO, benchmark, decoded->digest_cache, cancellation, decoded->job_id);
    auto summary = run_scan(
        *decoded, cancellation, [&sink](const ov_scan::ScanEvent& e) { sink.write_event(e); }, &sink);
    if (!summary) return std::unexpected(summary.error());
    // The scan may still return a summary after its output broke, so the sink is asked separately
    // and the run counts as failed.
    if (sink.closed()) return std::unexpected(Error{"Scan transport closed"});
    if (!benchmark) return Outcome{summary->cancelled};

    const OptionValue save = find_option(arguments, "--save-cache");
    if (save.present) {
        if (!save.value) return std::unexpected(Error{"Cache path required"});
        if (auto saved = save_digest_cache(*save.value, sink.collected()); !saved)
            return std::unexpected(saved.error());
    }
    (void)write_all(STDERR_FILENO, summary_line(sink.reported(*summary)));
    return Outcome{summary->cancelled};
}

}  // namespace

Error os_error(int error_number) { return Error{ov_scan::Error::os(error_number).text()}; }

// Created on first use, which the language makes safe across threads. The mutex is not recursive,
// so a caller must not hold it already.
std::mutex& stdout_lock() {
    static std::mutex lock;
    return lock;
}

// Returns 0 on success, otherwise the system error number, ready for os_error.
int write_all(int fd, std::string_view bytes) noexcept {
    const auto written = platform::fs::write_all(fd, bytes);
    return written ? 0 : written.error().value;
}

std::string error_line(std::string_view job_id, std::string_view message) {
    ov_json::Writer w;
    w.begin_object();
    w.key("elapsedMs");
    w.unsigned_number(0);
    w.key("jobId");
    // Texts come from many places; one that is not UTF-8 still gets out.
    w.string(ov_base::lossy_utf8(job_id));
    w.key("message");
    w.string(ov_base::lossy_utf8(message));
    w.key("protocolVersion");
    w.unsigned_number(1);
    w.key("type");
    w.string("error");
    w.end_object();
    w.out.push_back('\n');
    return std::move(w.out);
}

// Gives the soft limit to set, or nothing if it is high enough; it never lowers one. Soft 256 with
// an unlimited hard limit gives 10240, soft 1024 with hard 4096 gives 4096, and soft 20000 gives
// nothing.
std::optional<rlim_t> raised_open_file_limit(rlim_t soft, rlim_t hard) noexcept {
    const rlim_t target = hard < rlim_t{10240} ? hard : rlim_t{10240};
    if (soft < target) return target;
    return std::nullopt;
}

// Does no more than store a flag, since little else is allowed inside a signal handler.
void interrupted(int) { STOP.store(true, std::memory_order_relaxed); }

// Waits up to timeout_ms for the reader to go. A timeout and a poll cut short by a signal both
// answer false, so the caller has to ask again.
bool output_reader_gone(int fd, int timeout_ms) noexcept {
    // No events asked: a pipe's writer end reports POLLERR, without any
    // write, once its last reader has closed.
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void watch_signals(ov_scan::Cancellation cancellation) {
    // The engine reads our output through a pipe whose reader goes with it,
    // however it ends; a scan deep in a long hash would notice only at its
    // next write, so the pipe is watched while we wait for signals.
    const auto output = platform::fs::status_fd(STDOUT_FILENO);
    // A regular file or a terminal has no pipe reader to lose; for those the loop just sleeps.
    const bool watch_output = output && S_ISFIFO(output->mode);
    for (;;) {
        if (STOP.load(std::memory_order_relaxed)) {
            cancellation.cancel();
            return;
        }
        if (watch_output) {
            // The poll timeout is also the pause of this loop, so STOP is looked at about every 20
            // ms on either path.
            if (output_reader_gone(STDOUT_FILENO, 20)) {
                cancellation.cancel();
                return;
            }
            continue;
        }
        timespec left{0, 20'000'000};
        // nanosleep stores the time remaining in `left`, so an interrupted sleep resumes with the
        // rest instead of starting over.
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
    }
}

// Gets the request from standard input, a file or the benchmark arguments, then treats all three
// alike. The listener is started for standard input alone.
std::expected<Outcome, Error> run(const std::vector<std::string>& arguments,
                                  const ov_scan::Cancellation& cancellation) {
    nlohmann::json request;
    bool benchmark = false;
    if (arguments.empty()) {
        auto input = std::make_shared<LineReader>(STDIN_FILENO);
        auto line = read_request_line(*input);
        if (!line) return std::unexpected(line.error());
        request = std::move(*line);
        // From here on standard input belongs to the listener, buffered bytes included.
        try {
            std::thread listener(listen_for_cancel, std::move(input), cancellation);
            // Named before any line goes out, so a watcher of the process can
            // tell from the thread list that it has ended.
            ::pthread_setname_np(listener.native_handle(), "ov-cancel");
            listener.detach();
        } catch (const std::exception& e) {
            return std::unexpected(Error{std::string("Cannot start the cancel listener: ") + e.what()});
        }
    } else if (arguments[0] == "-h" || arguments[0] == "--help") {
        std::lock_guard lock(stdout_lock());
        if (const int error_number = write_all(STDOUT_FILENO, kUsage); error_number != 0)
            return std::unexpected(os_error(error_number));
        return Outcome{};
    } else if (arguments[0] == "--request" || arguments[0] == "--orvane-read-worker") {
        if (arguments.size() < 2) return std::unexpected(Error{"Request path required"});
        auto bytes = read_limited(arguments[1]);
        if (!bytes) return std::unexpected(bytes.error());
        auto parsed = parse_request_bytes(*bytes);
        if (!parsed) return std::unexpected(parsed.error());
        request = std::move(*parsed);
    } else if (arguments[0] == "--benchmark") {
        auto built = build_benchmark_request(arguments);
        if (!built) return std::unexpected(built.error());
        request = std::move(*built);
        benchmark = true;
    } else {
        return std::unexpected(Error{"Unknown worker argument"});
    }

    const std::string job_id = job_id_of(request);
    // Recorded before the mode and roots are checked, so an error line about those already carries
    // the request's own ID.
    if (!JOB_ID) JOB_ID = job_id;

    auto mode = request_mode(request);
    if (!mode) return std::unexpected(mode.error());
    // Branches off before fill_roots, because a probe works from "location" and needs no roots.
    if (*mode == Mode::Probe) return run_probe(request, job_id, STDOUT_FILENO);

    if (auto filled = fill_roots(request, job_id); !filled) return std::unexpected(filled.error());
    return scan(std::move(request), benchmark, arguments, cancellation);
}

int main(int argc, char** argv) {
    // A reader that went away must fail our write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    (void)::setpgid(0, 0);
    struct sigaction action {};
    action.sa_handler = interrupted;
    sigemptyset(&action.sa_mask);
    // Lets a blocked read of standard input resume after a signal instead of failing; poll and
    // nanosleep are interrupted regardless.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // If raising the limit fails, the worker carries on with the old one.
        if (auto soft = raised_open_file_limit(files.rlim_cur, files.rlim_max)) {
            files.rlim_cur = *soft;
            (void)::setrlimit(RLIMIT_NOFILE, &files);
        }
    }

    ov_scan::Cancellation cancellation;
    std::expected<Outcome, Error> outcome = std::unexpected(Error{});
    try {
        // Started inside the try block, so a thread that cannot be created ends in an error line
        // like other failures.
        std::thread watcher(watch_signals, cancellation);
        ::pthread_setname_np(watcher.native_handle(), "ov-watch");
        watcher.detach();
        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
        outcome = run(arguments, cancellation);
    } catch (const std::exception& e) {
        outcome = std::unexpected(Error{std::string("Worker failed: ") + e.what()});
    } catch (...) {
        outcome = std::unexpected(Error{"Worker failed"});
    }
    if (outcome) return outcome->cancelled ? kExitCancelled : kExitSuccess;

    // Waits for whoever is writing to finish, so the error line starts on a line of its own.
    std::lock_guard lock(stdout_lock());
    (void)write_all(STDOUT_FILENO, error_line(JOB_ID ? *JOB_ID : kFallbackJobId, outcome.error().message));
    return kExitFailure;
}

}  // namespace ov_worker
