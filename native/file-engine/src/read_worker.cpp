/*
 * Runs one scan request in a separate worker process and returns the lines kept from its output.
 * The request is written to a file in a private temporary folder, the worker gets that file's path
 * as an argument, and its answers come back through a pipe, one JSON value per line. The main loop
 * alternates between polling for the exit and draining the pipe, until the worker ends, stays idle
 * too long, is cancelled or exceeds a limit. Two scope guards clean up on every return, the
 * worker's before the folder's.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include <ov_json/value.hpp>
#include <platform/fs/fs.hpp>
#include <platform/process/environment.hpp>
#include <platform/process/process.hpp>

#include "directory.hpp"
#include "ov_native/engine.hpp"
#include <ov_base/paths.hpp>
#include "uuid.hpp"
#include "worker_protocol.hpp"

namespace ov_native {
namespace {

namespace pfs = platform::fs;
namespace pp = platform::process;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 1'048'576;
// Applied to everything buffered after a read and also passed on as the limit for a line. Output
// that never contains a line feed is therefore stopped once more than 33,554,432 bytes have piled
// up.
constexpr std::size_t kLineBufferLimit = 33'554'432;
// The longest single wait, so a silent worker still has its cancellation and idle limit looked at
// about twenty times a second.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

constexpr const char* kCancelled = "Cancelled";
constexpr const char* kUnavailable = "Scan worker is unavailable";
constexpr const char* kTransport = "Cannot prepare scan transport";
constexpr const char* kReadFailed = "Cannot read scan transport";
constexpr const char* kBufferLimit = "Scan result exceeded the worker buffer limit; choose a smaller folder";
constexpr const char* kStoppedResponding = "This location stopped responding and was skipped";
constexpr const char* kStoppedUnexpectedly = "The location worker stopped unexpectedly";

Error failure(std::string operation, int code) { return SystemError{std::move(operation), code, nullptr}; }

// The private folder that holds the request, removed with what it holds on
// every way out once it was made.
class RequestFolder {
public:
    RequestFolder() = default;
    RequestFolder(const RequestFolder&) = delete;
    RequestFolder& operator=(const RequestFolder&) = delete;
    ~RequestFolder() {
        if (!made_) return;
        if (folder_.valid()) {
            // Entries are listed and unlinked through the open descriptor, so the cleanup stays
            // with the folder that was made even if its path has since changed. Failures are
            // ignored, as a destructor has nobody to report them to.
            std::vector<std::string> names;
            (void)list_names(folder_.get(), names);
            for (const auto& name : names) (void)pfs::unlink_at(folder_.get(), name);
            folder_.reset();
        }
        (void)pfs::remove_directory_at(parent_.get(), name_);
    }

    // Made alone (no parents), 0700, and proven ours and no link before
    // anything is written into it.
    Result<void> make() {
        const std::string temporary = temporary_folder();
        // A link in the temporary folder's own path is the system's; below
        // it nothing is followed.
        auto root = pfs::canonical_path(temporary);
        if (!root) return std::unexpected(failure("realpath " + temporary, root.error().value));
        auto parent = pfs::open_directory_at(AT_FDCWD, *root);
        if (!parent) return std::unexpected(failure("open " + *root, parent.error().value));
        // Kept open for the object's lifetime: the folder is created, opened and finally removed
        // relative to this same parent.
        parent_ = std::move(*parent);
        auto uuid = new_uuid();
        if (!uuid) return std::unexpected(failure("RAND_bytes", EIO));
        name_ = "orvane-read-" + *uuid;
        path_ = ov_base::paths::join_from_root(*root, name_);
        if (auto made = pfs::make_directory_at(parent_.get(), name_, 0700); !made)
            return std::unexpected(failure("mkdir " + path_, made.error().value));
        // Set as soon as the folder exists and before the next step can fail. From here on the
        // destructor removes it, while a name that was already taken by someone else is left
        // alone.
        made_ = true;
        auto folder = pfs::open_directory_at(parent_.get(), name_);
        if (!folder) return std::unexpected(failure("open " + path_, folder.error().value));
        folder_ = std::move(*folder);
        // The umask may have taken bits away from the mode given at creation; a umask of 0100
        // would leave 0600. Setting the mode again gives exactly the 0700 that the check below
        // demands.
        if (auto mode = pfs::change_mode_fd(folder_.get(), 0700); !mode)
            return std::unexpected(failure("chmod " + path_, mode.error().value));
        auto status = pfs::status_fd(folder_.get());
        if (!status) return std::unexpected(failure("stat " + path_, status.error().value));
        // Judged on the open descriptor, which is the one the request is created through. The mask
        // 07777 takes in the set-id and sticky bits as well, so 01700 is refused too.
        if (!S_ISDIR(status->mode) || status->owner != pp::effective_user_id() || (status->mode & 07777) != 0700)
            return std::unexpected(failure("check " + path_, EPERM));
        return {};
    }

    // Needs a successful make() first. The file is created relative to the folder's descriptor,
    // while the full path is returned for the worker's command line. O_EXCL refuses an existing
    // name, so one folder takes one request.
    Result<std::string> write_request(std::string_view text) {
        const std::string path = ov_base::paths::join_from_root(path_, "request.json");
        auto file = pfs::open_no_follow(folder_.get(), "request.json", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (!file) return std::unexpected(failure("create " + path, file.error().value));
        if (auto mode = pfs::change_mode_fd(file->get(), 0600); !mode)
            return std::unexpected(failure("chmod " + path, mode.error().value));
        if (auto written = pfs::write_all(file->get(), text); !written)
            return std::unexpected(failure("write " + path, written.error().value));
        return path;
    }

private:
    pfs::UniqueFd parent_;
    pfs::UniqueFd folder_;
    std::string name_;
    std::string path_;
    bool made_ = false;
};

// Leaves the registry and kills the worker's group on every way out. The
// group gets its signal before the reap, so leftovers of a worker that ended
// die with it and no signal can reach a reused id.
class RegisteredWorker {
public:
    RegisteredWorker(WorkerRegistry& registry, std::string job, std::shared_ptr<pp::Child> child)
        : registry_(registry), job_(std::move(job)), child_(std::move(child)) {}
    RegisteredWorker(const RegisteredWorker&) = delete;
    RegisteredWorker& operator=(const RegisteredWorker&) = delete;
    // The child leaves the registry first, so it can no longer be found there while it is being
    // reaped. Closing the read end before the wait means that a process still writing cannot block
    // on a full pipe.
    ~RegisteredWorker() {
        registry_.leave(job_, child_);
        child_->kill();
        child_->output().reset();
        (void)child_->wait();
    }

private:
    // Held by reference, so the registry must outlive this object.
    WorkerRegistry& registry_;
    std::string job_;
    std::shared_ptr<pp::Child> child_;
};

}  // namespace

// The idle timeout is in seconds and may be fractional. Collected lines are returned only on
// success, but whatever the handler did with earlier lines stays done when a later step fails.
Result<std::vector<json>> OVMacEngine::read_worker(const std::string& job, const json& request, double idle_timeout,
                                                   const WorkerLineHandler& receive) {
    auto cancelled = [&] { return workers_.cancelled(job); };
    if (cancelled()) return std::unexpected(OVError{kCancelled});
    // A relative path would depend on the current folder, so only an absolute one is accepted.
    if (!settings.worker_executable || !settings.worker_executable->starts_with('/'))
        return std::unexpected(OVError{kUnavailable});
    {
        // Links are followed, and the target must be a regular file that may be executed. Testing
        // this before the request folder is made means a refusal leaves nothing to remove.
        const auto status = pfs::status_following(AT_FDCWD, *settings.worker_executable);
        if (!status || !S_ISREG(status->mode) || !pfs::access_at(AT_FDCWD, *settings.worker_executable, X_OK))
            return std::unexpected(OVError{kUnavailable});
    }

    // Must be declared before the worker's guard: destruction runs in reverse order, so the
    // request file stays in place until the worker has been reaped.
    RequestFolder folder;
    if (auto made = folder.make(); !made) return std::unexpected(std::move(made.error()));
    auto text = ov_json::dump(worker_protocol::request(request, settings.home, settings.history_directory, job));
    if (!text) return std::unexpected(OVError{std::move(text.error())});
    auto request_path = folder.write_request(*text);
    if (!request_path) return std::unexpected(std::move(request_path.error()));

    pp::SpawnOptions options;
    options.program = *settings.worker_executable;
    options.arguments = {"--orvane-read-worker", *request_path};
    options.environment = pp::helper_environment();
    // The working folder stays "/", the default.
    options.input = pp::Stdio::Null;
    // Only this stream is read here. A second pipe that nobody drained could fill up and stall the
    // worker, so errors are discarded.
    options.output = pp::Stdio::Pipe;
    options.errors = pp::Stdio::Null;
    auto spawned = pp::spawn(options);
    if (!spawned) {
        if (spawned.error().operation == "fcntl") return std::unexpected(OVError{kTransport});
        return std::unexpected(failure(spawned.error().operation, spawned.error().code));
    }
    const auto worker = std::make_shared<pp::Child>(std::move(*spawned));
    // A cancellation can land after the check at the top but before there was a child to kill. The
    // result of enter covers that gap. The guard is built before the kill, and the loops below
    // then return through their own cancellation tests.
    const bool cancelled_at_start = workers_.enter(job, worker);
    const RegisteredWorker registered(workers_, job, worker);
    if (cancelled_at_start) worker->kill();

    const int pipe = worker->output().get();
    std::string buffer;
    std::size_t searched = 0;  // bytes of `buffer` known to hold no line feed
    std::vector<char> chunk(kReadChunk);
    std::vector<json> result;
    auto last_activity = SteadyClock::now();
    bool end_of_output = false;

    // One read and the lines it completed; answers whether the read got bytes.
    auto consume = [&]() -> Result<bool> {
        if (cancelled()) return std::unexpected(OVError{kCancelled});
        bool got = false;
        if (!end_of_output) {
            auto read = pp::read_some(pipe, chunk);
            if (!read) return std::unexpected(OVError{kReadFailed});
            // Three outcomes are told apart: no value means nothing was there to read, zero bytes
            // mean the writing end is closed, and any other count is new output.
            if (*read && **read > 0) {
                buffer.append(chunk.data(), **read);
                last_activity = SteadyClock::now();
                got = true;
            } else if (*read) {
                end_of_output = true;
            }
        }
        // Tested before lines are taken out, so finished lines still in the buffer count towards
        // the limit as well.
        if (buffer.size() > kLineBufferLimit) return std::unexpected(OVError{kBufferLimit});
        std::size_t start = 0;
        // With "ab", a line feed and "cd" in the buffer, the feed at 2 yields "ab" and moves start
        // and searched to 3. No other feed follows, so the erase leaves "cd" with searched at 2,
        // and the next search begins behind it.
        for (std::size_t feed; (feed = buffer.find('\n', searched)) != std::string::npos;) {
            // Asked for each line, since one read can complete many lines and handling them may
            // take a while.
            if (auto checked = check_cancellation(job); !checked) return std::unexpected(std::move(checked.error()));
            // A view into the buffer, so the buffer must not change until the line has been
            // handled; the erase waits until after the loop.
            const std::string_view line(buffer.data() + start, feed - start);
            start = searched = feed + 1;
            if (auto taken = worker_protocol::take_line(line, kLineBufferLimit, result, receive); !taken)
                return std::unexpected(std::move(taken.error()));
            // Renewed after the handling too, so time spent in the handler is not held against the
            // worker.
            last_activity = SteadyClock::now();
        }
        if (start > 0) buffer.erase(0, start);
        searched = buffer.size();
        return got;
    };

    const auto idle_limit = std::chrono::duration<double>(idle_timeout);
    std::optional<pp::ExitStatus> ended;
    for (;;) {
        auto exit = worker->poll_exit();
        if (!exit) return std::unexpected(failure(exit.error().operation, exit.error().code));
        if (*exit) {
            ended = **exit;
            break;
        }
        if (cancelled()) return std::unexpected(OVError{kCancelled});
        // Drains until a read brings nothing, so the worker is not left waiting on a full pipe
        // while this side sleeps.
        for (;;) {
            auto got = consume();
            if (!got) return std::unexpected(std::move(got.error()));
            if (!*got) break;
        }
        // Polled again because the worker may have ended during the drain. In that case it is not
        // reported as idle, and the next round picks up its exit.
        exit = worker->poll_exit();
        if (!exit) return std::unexpected(failure(exit.error().operation, exit.error().code));
        if (!*exit && SteadyClock::now() - last_activity > idle_limit)
            return std::unexpected(OVError{kStoppedResponding});
        // Output or the worker's end wakes the wait; a closed pipe would wake it at once.
        const std::array<int, 2> watched{worker->pidfd(), pipe};
        const std::span<const int> ready(watched.data(), end_of_output ? 1 : 2);
        if (auto waited = pp::wait_readable(ready, kPollInterval); !waited)
            return std::unexpected(failure(waited.error().operation, waited.error().code));
    }
    // Output written just before the exit can still be in the pipe, so it is drained once more.
    // Text after the last line feed is not handed on as a line.
    for (;;) {
        auto got = consume();
        if (!got) return std::unexpected(std::move(got.error()));
        if (!*got) break;
    }
    // Looked at after the drain, so an error from reading or handling the last lines is reported
    // ahead of a bad exit status.
    if (ended->status() != 0) return std::unexpected(OVError{kStoppedUnexpectedly});
    return result;
}

}  // namespace ov_native
