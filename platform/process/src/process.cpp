/*
 * Starts child processes, watches them through a pidfd and moves bytes through their pipes without
 * blocking. spawn sets up the pipes, file actions and attributes, and returns a Child that owns
 * the descriptors and the duty to reap. Checking for the end leaves the child unreaped, which
 * keeps its process group id taken, and only wait() reaps, under the lock that group signals also
 * take. run ties these together in one poll loop with a deadline and a grace period. The small
 * functions for reading, writing and SIGPIPE also serve callers that drive a child or a socket
 * themselves.
 */
#include "platform/process/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <new>
#include <utility>

#include "ov_base/os_error.hpp"

#ifndef P_PIDFD
// The number Linux gives this id type. The check sees macros only, so where the headers have it as
// an enumerator this stands in front of it with the same value; the uses cast it to idtype_t.
#define P_PIDFD 3
#endif

namespace platform::process {

namespace {

// Called by number, so no C library wrapper is needed. As with the wrappers, failure is -1 with
// the reason in errno. The kernel makes the new descriptor close-on-exec.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

Error os_error(std::string operation, int code) { return Error{std::move(operation), code}; }

// si_status has two meanings: the exit code after CLD_EXITED, otherwise the signal number. The
// waits here ask for WEXITED alone, so stopped or continued children do not reach this.
ExitStatus from_siginfo(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.exited = true;
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
    }
    return status;
}

// Both ends close on exec; the parent's end also never blocks.
struct Pipe {
    UniqueFd parent;
    UniqueFd child;
};

// parent_reads picks the direction: false for the child's input, where the parent keeps the write
// end, true for its output and errors.
Result<Pipe> make_pipe(bool parent_reads) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe2", errno));
    // Both ends get an owner at once, so the error returns below close them.
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    Pipe pipe;
    pipe.parent = parent_reads ? std::move(read_end) : std::move(write_end);
    pipe.child = parent_reads ? std::move(write_end) : std::move(read_end);
    // The two ends are separate open files, so making the parent's end nonblocking leaves the
    // child with an ordinary blocking one.
    const int flags = ::fcntl(pipe.parent.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe.parent.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return std::unexpected(os_error("fcntl", errno));
    return pipe;
}

// Owns the list of descriptor steps for posix_spawn. It is destroyed only if its initialisation
// succeeded, so spawn checks ok() before adding anything.
class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

class Attributes {
public:
    Attributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~Attributes() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

}  // namespace

std::string Error::text() const { return ov_base::os_error_text(code); }

// Leaves the source with pid -1 and no lock. Its destructor then does nothing, and its
// signal_group and wait answer with an error. No other thread may be signalling through the source
// meanwhile, because the lock itself moves.
Child::Child(Child&& other) noexcept
    : reap_lock_(std::move(other.reap_lock_)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_) {}

// Ends the old child first, as destruction does: an unreaped one is killed and reaped before the
// new one is taken over. Without the self check, assigning a Child to itself would kill it.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        new (this) Child(std::move(other));
    }
    return *this;
}

// Nothing is left to do for a Child that was never started, was moved from or is already reaped.
// Otherwise the kill has to come first, because wait() blocks until the child ends.
Child::~Child() {
    if (pid_ <= 0 || reaped_) return;
    kill();
    input_.reset();
    output_.reset();
    errors_.reset();
    (void)wait();
}

// Needs no lock: a pidfd stays bound to its one process, so it cannot reach another that was later
// given the same id.
Result<void> Child::signal(int sig) const {
    if (!pidfd_.valid()) return std::unexpected(os_error("pidfd_send_signal", EBADF));
    if (pidfd_send_signal(pidfd_.get(), sig) != 0) return std::unexpected(os_error("pidfd_send_signal", errno));
    return {};
}

Result<void> Child::signal_group(int sig) const {
    // The child leads its group; while it is unreaped its id is taken, so the
    // group id is still this child's. The reap waits for this lock.
    if (!reap_lock_) return std::unexpected(os_error("killpg", ESRCH));
    const std::lock_guard lock(*reap_lock_);
    if (pid_ <= 0 || reaped_) return std::unexpected(os_error("killpg", ESRCH));
    // A negative id addresses a group. spawn makes the child leader of its own group, so child
    // 1234 is signalled together with its descendants in that group as -1234.
    if (::kill(-pid_, sig) != 0) return std::unexpected(os_error("killpg", errno));
    return {};
}

// The second signal reaches a child that has moved itself out of the group.
void Child::kill() const noexcept {
    (void)signal_group(SIGKILL);
    (void)signal(SIGKILL);
}

Result<std::optional<ExitStatus>> Child::poll_exit() const {
    if (reaped_) return status_;
    if (!pidfd_.valid()) return std::unexpected(os_error("waitid", EBADF));
    // Zeroed because, with WNOHANG, waitid also succeeds while the child is still running and then
    // leaves si_pid at 0. That is how "not yet" is told from an end below.
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                     WEXITED | WNOHANG | WNOWAIT) == 0)
            break;
        if (errno != EINTR) return std::unexpected(os_error("waitid", errno));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    return from_siginfo(info);
}

// Waits twice: the first call blocks but leaves the ended child in place, and the second collects
// it under the lock without a real wait. Holding the lock throughout would block signal_group, and
// so the kill that may be needed to end the child.
Result<ExitStatus> Child::wait() {
    if (reaped_) return status_;
    if (!pidfd_.valid() || !reap_lock_) return std::unexpected(os_error("waitid", EBADF));
    const auto id = static_cast<id_t>(pidfd_.get());
    siginfo_t info{};
    // Wait for the end without the lock, so another thread can still kill
    // the group; then reap under it.
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), id, &info, WEXITED | WNOWAIT) == 0) break;
        if (errno != EINTR) return std::unexpected(os_error("waitid", errno));
    }
    const std::lock_guard lock(*reap_lock_);
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), id, &info, WEXITED) == 0) break;
        if (errno != EINTR) return std::unexpected(os_error("waitid", errno));
    }
    // Set before the lock is released, so the next signal_group sees it and refuses to use an id
    // that may be given out again.
    reaped_ = true;
    status_ = from_siginfo(info);
    return status_;
}

// Prepares everything before the start, so that a failure up to there only has to close
// descriptors. An error after posix_spawn has to end and collect the child as well.
Result<Child> spawn(const SpawnOptions& options) {
    const std::string what = "spawn " + options.program;
    // A relative or empty path is refused as not found; there is no search through PATH.
    if (options.program.empty() || options.program.front() != '/') return std::unexpected(os_error(what, ENOENT));

    FileActions actions;
    Attributes attributes;
    if (!actions.ok() || !attributes.ok()) return std::unexpected(os_error(what, ENOMEM));

    // Has no pid until the start succeeds, so an early return closes its pipe ends and signals
    // nobody.
    Child child;
    std::array<UniqueFd, 3> child_ends;
    const std::array<Stdio, 3> modes{options.input, options.output, options.errors};
    std::array<UniqueFd*, 3> parent_ends{&child.input_, &child.output_, &child.errors_};
    // The slot is also the descriptor number in the child: 0 input, 1 output, 2 errors. The parent
    // writes to slot 0 and reads from the other two.
    for (int slot = 0; slot < 3; ++slot) {
        if (modes[slot] == Stdio::Pipe) {
            auto pipe = make_pipe(slot != 0);
            if (!pipe) return std::unexpected(pipe.error());
            *parent_ends[slot] = std::move(pipe->parent);
            child_ends[slot] = std::move(pipe->child);
            // The copy at the slot does not inherit close-on-exec, so it survives while the
            // original goes. The steps run in the order they are added, so the copies have to
            // precede the closing of everything from 3 up, which would take their sources away.
            if (::posix_spawn_file_actions_adddup2(actions.get(), child_ends[slot].get(), slot) != 0)
                return std::unexpected(os_error(what, ENOMEM));
        } else if (modes[slot] == Stdio::Descriptor) {
            if (options.descriptor < 0) return std::unexpected(os_error(what, EBADF));
            if (::posix_spawn_file_actions_adddup2(actions.get(), options.descriptor, slot) != 0)
                return std::unexpected(os_error(what, ENOMEM));
        } else if (::posix_spawn_file_actions_addopen(actions.get(), slot, "/dev/null", slot == 0 ? O_RDONLY : O_WRONLY,
                                                      0) != 0) {
            return std::unexpected(os_error(what, ENOMEM));
        }
    }
    // Our descriptors close on exec; this also catches any that code outside
    // ours opened without it.
    if (::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0 ||
        ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory.c_str()) != 0)
        return std::unexpected(os_error(what, ENOMEM));

    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    // Ignored signals stay ignored across exec, so a parent that called ignore_broken_pipes would
    // otherwise pass that on to its children. SIGKILL and SIGSTOP are left out because their
    // action cannot be changed.
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    // A group of its own; no signal mask or ignored signal carried over.
    if (::posix_spawnattr_setflags(attributes.get(),
                                   POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0 ||
        ::posix_spawnattr_setpgroup(attributes.get(), 0) != 0 ||
        ::posix_spawnattr_setsigmask(attributes.get(), &empty) != 0 ||
        ::posix_spawnattr_setsigdefault(attributes.get(), &defaults) != 0)
        return std::unexpected(os_error(what, EINVAL));

    // Holds pointers into options, not copies, so options must stay unchanged until the start. The
    // two extra places are for the program name and the closing null: two arguments make four
    // entries.
    std::vector<char*> argv;
    argv.reserve(options.arguments.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(options.environment.size() + 1);
    for (const auto& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, options.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    // The parent must give up its copies of the child's ends. If it kept the write end of an
    // output pipe, reading would never reach end of file, even after the child had gone.
    for (auto& end : child_ends) end.reset();
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) return std::unexpected(os_error(what, rc));

    child.pid_ = pid;
    // A child that has already ended keeps its id until it is waited for, so the id still names it
    // here. This holds as long as the process does not ignore SIGCHLD and nothing else collects
    // its children.
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // Saved first, since the kill and wait calls below can overwrite errno.
        const int code = errno;
        // Not yet reaped, so the id is still this child's.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        // Tells the destructor of child to leave the id alone, as it may belong to another process
        // by then.
        child.reaped_ = true;
        return std::unexpected(os_error("pidfd_open", code));
    }
    child.pidfd_ = UniqueFd(pidfd);
    return child;
}

Result<bool> drain_available(int fd, Drain& into, std::size_t chunk) {
    // At least one byte, because a read into an empty buffer returns 0 and would look like end of
    // file.
    std::string buffer(std::max<std::size_t>(chunk, 1), '\0');
    // A bounded number of reads per call, so a fast writer cannot keep the
    // caller from its deadline.
    for (int round = 0; round < 64; ++round) {
        auto got = read_some(fd, buffer);
        if (!got) return std::unexpected(got.error());
        if (!*got) return true;        // nothing more for now
        if (**got == 0) return false;  // end of file
        const std::size_t n = **got;
        into.total += n;
        // Keeps only what still fits but counts everything. With a cap of 100, 90 bytes kept and
        // 30 read, 10 are appended and total grows by 30, which makes truncated() true.
        if (into.kept.size() < into.cap) into.kept.append(buffer.data(), std::min(n, into.cap - into.kept.size()));
    }
    // The rounds ran out with data perhaps still waiting, so the caller has to come back. With
    // chunks of 8192 bytes one call takes at most 524288.
    return true;
}

// Any negative timeout becomes poll's -1, and a long one is cut to what an int can hold. An
// interrupted wait looks like a timeout, so a caller that needs the full time has to keep its own
// clock.
Result<short> wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout.count(), INT32_MAX));
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) return 0;
    if (n < 0) return std::unexpected(os_error("poll", errno));
    return n == 0 ? short{0} : p.revents;
}

Result<bool> wait_readable(std::span<const int> fds, std::chrono::milliseconds timeout) {
    // Room for eight descriptors without allocating; a longer list is refused with EINVAL instead
    // of being cut.
    std::array<pollfd, 8> polled{};
    if (fds.size() > polled.size()) return std::unexpected(os_error("poll", EINVAL));
    for (std::size_t i = 0; i < fds.size(); ++i) polled[i] = pollfd{fds[i], POLLIN, 0};
    const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout.count(), INT32_MAX));
    const int n = ::poll(polled.data(), static_cast<nfds_t>(fds.size()), ms);
    if (n < 0 && errno == EINTR) return false;
    if (n < 0) return std::unexpected(os_error("poll", errno));
    return n > 0;
}

void become_group_leader() noexcept { (void)::setpgid(0, 0); }

uid_t effective_user_id() noexcept { return ::geteuid(); }

// The buffer must not be empty, since a read of no bytes returns 0, the same answer as end of
// file.
Result<std::optional<std::size_t>> read_some(int fd, std::span<char> buffer) {
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return std::unexpected(os_error("read", errno));
    }
}

// Has no time limit of its own: it returns when all is written or a call fails. After an error the
// caller cannot tell how much went out.
Result<void> write_all(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Whether the descriptor became ready does not matter here, as the next write finds
            // out. Only a failing poll ends the loop.
            if (auto ready = wait_ready(fd, POLLOUT, std::chrono::milliseconds(50)); !ready)
                return std::unexpected(ready.error());
            continue;
        }
        // A write that takes nothing and sets no error is reported as EIO, which keeps the loop
        // from spinning.
        return std::unexpected(os_error("write", w < 0 ? errno : EIO));
    }
    return {};
}

void ignore_broken_pipes() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void block_broken_pipes_in_thread() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Works only in a thread that has SIGPIPE blocked, as otherwise the signal is delivered instead of
// staying pending. The zero timeout makes each call a mere check, and the loop covers one pending
// for the thread and another for the process.
void drop_pending_broken_pipes() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    timespec zero{0, 0};
    while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {}
}

// Each turn of the loop checks for the end, applies the deadline or the grace, sleeps in poll and
// drains what is ready. The child is reaped only after the loop. If polling fails and the function
// returns early, the destructor of the Child kills and reaps it.
Result<RunResult> run(const SpawnOptions& options, const RunLimits& limits) {
    using Clock = std::chrono::steady_clock;
    auto child = spawn(options);
    if (!child) return std::unexpected(child.error());
    const auto start = Clock::now();
    // A child reading a piped standard input sees end of file at once. For the other modes there
    // is no descriptor here and nothing happens.
    child->input().reset();

    RunResult result;
    result.output.cap = limits.output_cap;
    result.errors.cap = limits.output_cap;
    std::array<UniqueFd*, 2> pipes{&child->output(), &child->errors()};
    std::array<Drain*, 2> drains{&result.output, &result.errors};

    bool ended = false;
    bool killed = false;
    Clock::time_point ended_at{};
    for (;;) {
        if (!ended) {
            auto exit = child->poll_exit();
            if (!exit) return std::unexpected(exit.error());
            if (*exit) {
                ended = true;
                ended_at = Clock::now();
            }
        }
        const bool open = pipes[0]->valid() || pipes[1]->valid();
        // Both conditions are needed: output may still sit in a pipe after the end, and a child
        // may close its output long before it ends.
        if (ended && !open) break;

        const auto now = Clock::now();
        // The kill does not leave the loop. Later turns go on draining until the end is seen, so
        // output written before the kill is still kept.
        if (!ended && !killed && now - start > limits.deadline) {
            result.deadline_exceeded = true;
            killed = true;
            child->kill();
        }
        if (ended && now - ended_at >= limits.close_grace) {
            // Something the child started still holds a pipe. The child is
            // not reaped yet, so its group id is still its own.
            result.output_unclosed = true;
            (void)child->signal_group(SIGKILL);
            break;
        }

        // Applies after a kill, while the end has not been seen yet.
        auto timeout = std::chrono::milliseconds(10);
        if (!ended && !killed) {
            // The division drops fractions, so 0.4 ms left would become 0 and poll would spin; the
            // added millisecond prevents that. With 1500 ms left the result is 1501, cut to 1000,
            // and the next turn works out the rest.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limits.deadline - now) +
                              std::chrono::milliseconds(1);
            timeout = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
        } else if (ended) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(ended_at + limits.close_grace - now) +
                std::chrono::milliseconds(1);
            timeout = std::clamp(left, std::chrono::milliseconds(1), limits.close_grace + std::chrono::milliseconds(1));
        }

        // At most two pipes and the pidfd. Closed pipes are left out, so which maps a place back
        // to its source: with only errors open, place 0 is pipe 1 and place 1 is the pidfd, marked
        // 2.
        std::array<pollfd, 3> fds{};
        std::array<int, 3> which{};
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (!pipes[i]->valid()) continue;
            fds[count] = pollfd{pipes[i]->get(), POLLIN, 0};
            which[count++] = i;
        }
        // A pidfd stays readable after the end, so keeping it in the set would make every further
        // poll return at once.
        if (!ended) {
            fds[count] = pollfd{child->pidfd(), POLLIN, 0};
            which[count++] = 2;
        }
        const int ready = ::poll(fds.data(), count, static_cast<int>(timeout.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error("poll", errno));
        }
        for (nfds_t k = 0; k < count; ++k) {
            // The pidfd only has to wake the loop, since the next turn asks poll_exit. A hang-up
            // also counts as an event, and draining then finds the end of file.
            if (which[k] == 2 || fds[k].revents == 0) continue;
            const int i = which[k];
            auto more = drain_available(pipes[i]->get(), *drains[i], limits.read_chunk);
            if (!more) {
                // The first failure is kept, and both pipes are closed because nothing more will
                // be read. The child is killed so that it cannot run on with its output gone, and
                // the loop continues until its end is seen.
                if (!result.read_error) result.read_error = more.error();
                pipes[0]->reset();
                pipes[1]->reset();
                if (!killed) {
                    killed = true;
                    child->kill();
                }
                break;
            }
            if (!*more) pipes[i]->reset();
        }
    }
    pipes[0]->reset();
    pipes[1]->reset();
    // Both ways out of the loop require that the child has ended, so this collects it without a
    // long wait.
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    result.status = *status;
    return result;
}

Result<std::uint64_t> resident_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("open /proc/self/statm", errno));
    char text[256];
    ssize_t n;
    do n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    // Saved because close may change errno. It is used only when the read failed.
    const int read_error = errno;
    ::close(fd);
    if (n < 0) return std::unexpected(os_error("read /proc/self/statm", read_error));
    text[n] = '\0';
    // "size resident shared text lib data dt", in pages.
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2)
        return std::unexpected(os_error("read /proc/self/statm", EINVAL));
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::unexpected(os_error("sysconf", EINVAL));
    // The figure is in pages: 2500 resident pages of 4096 bytes make 10240000 bytes.
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

}  // namespace platform::process
