#pragma once
// The worker process: start-up, the body that serves one request, and the
// last line and exit status.

#include <ov_worker/error.hpp>

#include <ov_scan/records.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

namespace ov_worker {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitCancelled = 130;

inline constexpr std::string_view kUsage =
    "ov-worker --request request.json | --orvane-read-worker request.json | --benchmark /absolute/folder "
    "[--cache cache.json] [--save-cache cache.json] [--portable]\n"
    "Without arguments reads one JSON request line from stdin; subsequent {\"type\":\"cancel\"} lines cancel the "
    "job. Emits protocol-v1 NDJSON on stdout. Never writes SQLite.\n";

inline constexpr std::string_view kFallbackJobId = "read-worker";

// Set by the SIGINT/SIGTERM handler only, read by the watcher thread only.
extern std::atomic<bool> STOP;
// Set once, as soon as a request has been read.
extern std::optional<std::string> JOB_ID;

// The one lock of standard output: held by a scan for its whole length, and
// by every other writer of a line.
std::mutex& stdout_lock();

struct Outcome {
    bool cancelled = false;
};

// Entry of the program: sets up the process, serves the request, writes the
// error line on failure and answers the exit status.
int main(int argc, char** argv);

void interrupted(int signal_number);
// Polls STOP every 20 ms; when standard output is a pipe, also raises the
// cancellation as soon as nobody is left to read it.
void watch_signals(ov_scan::Cancellation cancellation);
// Whether every reader of the pipe `fd` writes to has gone, waiting up to
// `timeout_ms` for that.
bool output_reader_gone(int fd, int timeout_ms) noexcept;

// Serves one request given the arguments after the program name.
std::expected<Outcome, Error> run(const std::vector<std::string>& arguments, const ov_scan::Cancellation& cancellation);

// The error line for a failure, line feed included.
std::string error_line(std::string_view job_id, std::string_view message);

// The soft open-file limit to set for these limits, or nothing when the
// current one is already high enough.
std::optional<rlim_t> raised_open_file_limit(rlim_t soft, rlim_t hard) noexcept;

// Writes all of `bytes` with as few write(2) calls as the descriptor allows;
// answers the error number of a failed write, 0 on success.
int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace ov_worker
