// Runs one owning tool as a child in a process group of its own, bounded by a
// deadline and the job's cancellation flag.

#include <poll.h>

#include "common.hpp"
#include "ov_core/policy.hpp"
#include "ov_ffi/tool_cleanup.hpp"
#include "platform/process/process.hpp"

namespace ov_ffi::tool_cleanup {

namespace {

namespace process = platform::process;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputCap = 65536;
constexpr std::size_t kReadChunk = 8192;

// Drains what the pipe holds now; false once it reached its end.
struct Output {
    int fd = -1;
    process::Drain drain{.kept = {}, .cap = kOutputCap, .total = 0};
    bool open = true;
    bool failed = false;

    void read() {
        if (!open) return;
        auto more = process::drain_available(fd, drain, kReadChunk);
        if (!more) {
            failed = true;
            open = false;
        } else if (!*more) {
            open = false;
        }
        // only the pipe's end matters; what the tool printed is dropped
        drain.kept.clear();
    }
    // Waits for output, or for the child's end once the pipe has closed.
    void wait(int pidfd, std::chrono::milliseconds timeout) {
        if (open) {
            auto ready = process::wait_ready(fd, POLLIN, timeout);
            if (!ready) {
                failed = true;
                open = false;
            } else if (*ready != 0) {
                read();
            }
        } else {
            (void)process::wait_ready(pidfd, POLLIN, timeout);
        }
    }
};

}  // namespace

const std::vector<std::string>& tool_environment() {
    static const std::vector<std::string> environment = {
        "PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
        "LC_ALL=C",
        "GIT_CONFIG_NOSYSTEM=1",
        "GIT_CONFIG_GLOBAL=/dev/null",
        "PIP_CONFIG_FILE=/dev/null",
    };
    return environment;
}

Outcome<std::int32_t> ProcessToolExecutor::execute(const ToolPlan& plan, const ov_scan::Cancellation& cancel) {
    // The bytes proven are the bytes passed: a path that is not UTF-8 is refused.
    auto arguments = ov_core::policy::arguments(plan.kind, plan.cache);
    if (!arguments) return refuse(ov_core::policy::text(arguments.error()));

    process::SpawnOptions options;
    options.program = plan.executable;
    options.arguments = std::move(*arguments);
    options.environment = tool_environment();
    options.working_directory = "/";
    options.input = process::Stdio::Null;
    options.output = process::Stdio::Pipe;
    options.errors = process::Stdio::Null;
    auto child = process::spawn(options);
    if (!child) return std::unexpected(child.error().text());
    if (!child->output().valid()) return refuse("Missing stdout");

    Output output{.fd = child->output().get()};
    std::optional<process::ExitStatus> exited;
    std::optional<std::string> failure;
    const auto start = Clock::now();
    for (;;) {
        auto status = child->poll_exit();  // never reaps: the group stays ours to signal
        if (!status) {
            failure = status.error().text();
            break;
        }
        if (*status) {
            exited = **status;
            break;
        }
        if (cancel.is_cancelled() || Clock::now() - start > limits_.deadline) {
            child->kill();
            failure = std::string(kDeadlineText);
            break;
        }
        output.wait(child->pidfd(), limits_.poll);
    }

    // A descendant may still hold the output open after the tool ended.
    const auto ended = Clock::now();
    while (output.open) {
        const auto left =
            limits_.close_grace - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ended);
        if (left <= std::chrono::milliseconds::zero()) break;
        if (auto ready = process::wait_ready(output.fd, POLLIN, left); !ready) {
            output.failed = true;
            output.open = false;
        } else if (*ready != 0) {
            output.read();
        }
    }
    if (output.open)
        failure = "Command output did not close";
    else if (output.failed)
        failure = "Command output reader failed";

    // Whatever is left of the group goes with the tool, so nothing it started
    // keeps changing the cache while the outcome is observed.
    child->kill();
    (void)child->wait();
    if (failure) return std::unexpected(std::move(*failure));
    return exited->status();
}

}  // namespace ov_ffi::tool_cleanup
