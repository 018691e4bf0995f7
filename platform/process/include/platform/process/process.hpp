#pragma once
// Child processes: started with posix_spawn from an argument vector (never a
// shell) with an environment the caller spells out, in a process group of
// their own, and signalled and waited for through a pidfd. A pid is only ever
// used for the group signal, and only while the child is not yet reaped, so
// the id cannot have been reused.
//
// Children do not get PR_SET_PDEATHSIG: posix_spawn cannot set it, and it
// follows the spawning thread rather than the process. Every caller bounds its
// child with a deadline and kills the group when it ends, and a Child that is
// destroyed still running kills and reaps it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "ov_base/unique_fd.hpp"

namespace platform::process {

// An operating-system failure: what was being done and the error number.
struct Error {
    std::string operation;  // "spawn /usr/bin/git", "pidfd_open", "poll", ...
    int code = 0;
    // "No such file or directory (os error 2)".
    std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

using ov_base::UniqueFd;

enum class Stdio : std::uint8_t {
    Null,        // /dev/null
    Pipe,        // a pipe whose other end the parent holds, nonblocking
    Descriptor,  // SpawnOptions::descriptor; output and errors may share it
};

struct SpawnOptions {
    std::string program;                   // absolute path; no PATH search
    std::vector<std::string> arguments;    // after argv[0], which is `program`
    std::vector<std::string> environment;  // "NAME=value" each; nothing else is passed
    std::string working_directory = "/";
    Stdio input = Stdio::Null;
    Stdio output = Stdio::Pipe;
    Stdio errors = Stdio::Null;
    // The caller's open descriptor for every stream set to Descriptor; it
    // stays the caller's. Two streams on one descriptor share its offset, so
    // they interleave in the order the child writes them.
    int descriptor = -1;
};

struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise by `signal`
    int code = 0;
    int signal = 0;
    // The exit code, or -1 when a signal ended the child.
    int status() const noexcept { return exited ? code : -1; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// One started child. Movable, not copyable. Destroying it while the child is
// unreaped kills the child's group and reaps it.
//
// One thread owns the Child (polls, waits, reads its pipes); any other
// thread holding it may call signal, signal_group and kill at the same time:
// the group signal and the reap exclude each other, so a group signal never
// reaches an id that was reaped and given to another process.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const noexcept { return pid_; }
    // Becomes readable (POLLIN) when the child has ended; stays valid until
    // the Child is destroyed.
    int pidfd() const noexcept { return pidfd_.get(); }
    bool reaped() const noexcept { return reaped_; }

    // The parent's pipe ends (O_NONBLOCK, O_CLOEXEC); invalid unless piped.
    UniqueFd& input() noexcept { return input_; }
    UniqueFd& output() noexcept { return output_; }
    UniqueFd& errors() noexcept { return errors_; }

    // Sends `sig` to the child through its pidfd.
    Result<void> signal(int sig) const;
    // Sends `sig` to the child's whole process group. Refused after the
    // child has been reaped (its id may belong to someone else by then).
    Result<void> signal_group(int sig) const;
    // SIGKILL to the group and to the child; errors are of no use here.
    void kill() const noexcept;

    // Whether the child has ended, without reaping it (so the group can still
    // be signalled) and without blocking.
    Result<std::optional<ExitStatus>> poll_exit() const;
    // Reaps the child, blocking until it ends. Once reaped, answers the same.
    Result<ExitStatus> wait();

private:
    friend Result<Child> spawn(const SpawnOptions& options);

    // Held for a group signal and for the reap; on the heap so a Child moves.
    std::unique_ptr<std::mutex> reap_lock_ = std::make_unique<std::mutex>();
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd errors_;
    bool reaped_ = false;
    ExitStatus status_;
};

Result<Child> spawn(const SpawnOptions& options);

// Reads what is available from a nonblocking descriptor into `kept` (at
// most `cap` bytes are kept, the rest is read and dropped). Answers false at
// end of file, true while the pipe may still deliver.
struct Drain {
    std::string kept;
    std::size_t cap = 0;
    std::uint64_t total = 0;  // every byte read, kept or not
    bool truncated() const noexcept { return total > kept.size(); }
};
Result<bool> drain_available(int fd, Drain& into, std::size_t chunk = 8192);

// Waits for `fd` to be ready for `events` (poll's POLLIN, POLLOUT), at most
// `timeout` (negative: without limit). Answers poll's revents, POLLNVAL and
// POLLHUP included; 0 when the time passed or a signal interrupted the wait.
Result<short> wait_ready(int fd, short events, std::chrono::milliseconds timeout);

// Waits until one of `fds` can be read or has hung up, at most `timeout`.
// Answers whether one did; a signal that interrupts the wait answers false.
Result<bool> wait_readable(std::span<const int> fds, std::chrono::milliseconds timeout);

// Makes the calling process the leader of a new process group (a no-op for
// one that leads its group already); the result is of no use to callers.
void become_group_leader() noexcept;

// The calling process's effective user id (the owner of what it creates).
uid_t effective_user_id() noexcept;

// One read from a nonblocking descriptor: the number of bytes read, 0 at end
// of file, none when nothing is available now. Interrupted reads are retried.
Result<std::optional<std::size_t>> read_some(int fd, std::span<char> buffer);

// Writes all of `data` to a nonblocking descriptor, waiting in polls of at
// most 50 ms while it is full. A closed reader is EPIPE, which raises SIGPIPE
// unless the caller blocks or ignores it.
Result<void> write_all(int fd, std::string_view data);

// SIGPIPE, so that a write to a closed pipe or socket is an EPIPE answer and
// never ends the process: ignored process-wide, or blocked for the calling
// thread, whose pending one can then be dropped.
void ignore_broken_pipes() noexcept;
void block_broken_pipes_in_thread() noexcept;
void drop_pending_broken_pipes() noexcept;

struct RunLimits {
    std::chrono::milliseconds deadline{2000};
    // How long the output pipes may stay open after the child has ended
    // (a descendant still holding them).
    std::chrono::milliseconds close_grace{100};
    std::size_t output_cap = 65536;
    std::size_t read_chunk = 8192;
};

struct RunResult {
    ExitStatus status;
    Drain output;
    Drain errors;
    bool deadline_exceeded = false;   // killed at the deadline
    bool output_unclosed = false;     // a pipe stayed open past the grace after the end
    std::optional<Error> read_error;  // reading a pipe failed; the child was killed
};

// Runs one child to its end: drains its piped output and errors while
// waiting for it, kills its group at the deadline, reaps it. Standard input,
// when piped, is closed at once. Only a failure to start or to poll is an
// error; everything else is reported in the result.
Result<RunResult> run(const SpawnOptions& options, const RunLimits& limits);

// The calling process's resident memory in bytes (the second figure of
// /proc/self/statm, in pages).
Result<std::uint64_t> resident_bytes();

}  // namespace platform::process
