/*
 * Runs one scan worker from launch to reaping and turns its output into batches of parsed events.
 * launch checks and spawns the program, lets the host record it, then starts a watchdog thread and
 * a detached supervisor thread. The supervisor writes the request as one line, closes the input,
 * reads the output until it ends, and passes complete lines through accept_line into an
 * ObservationBatch that flushes to the host's sink. The two threads share a RunState: the
 * supervisor stores the time of the last output, and the watchdog kills the worker when that grows
 * too old. The process is reaped and the watchdog joined before the host hears that the run
 * finished.
 */
#include "ov_ffi/worker_process.hpp"
#include "ov_ffi/worker_process_testing.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "ov_base/file_mode.hpp"
#include "ov_base/os_error.hpp"
#include "ov_base/saturating.hpp"
#include "ov_scan/event_reader.hpp"
#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"

namespace ov_ffi::worker_process {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string os_text(int code) { return ov_base::os_error_text(code); }

std::uint64_t elapsed_ms(Clock::time_point since) {
    const auto d = Clock::now() - since;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// ---- batching ------------------------------------------------------------

Outcome<> ObservationBatch::flush(std::string_view job_id) {
    if (values.empty()) return {};
    // The events leave the batch before the sink runs, so a failed flush does not offer them
    // again: a second flush finds nothing and succeeds. The clear is needed because a moved-from
    // vector has no specified content.
    std::vector<json> taken = std::move(values);
    values.clear();
    if (!sink) return refuse("Worker batch has nowhere to go");
    auto r = sink(job_id, std::move(taken));
    if (!r) return r;
    line_bytes = 0;
    started = Clock::now();
    return {};
}

Outcome<> accept_line(std::string_view job_id, std::string_view line, ObservationBatch& batch, bool& finished_seen) {
    // The line's one parse: ingestion reads the event from this value and
    // stores the text it carries, so the line is not read again.
    auto value = ov_scan::parse_event_line(line, kMaxLineBytes);
    // Events accepted before the bad line are still handed on. If that flush fails, its error is
    // returned instead of the parse error.
    if (!value) {
        if (auto f = batch.flush(job_id); !f) return f;
        return std::unexpected("Malformed worker event: " + value.error());
    }
    if (finished_seen) return refuse("Worker sent events after its final summary");
    std::string type;
    if (value->is_object())
        if (auto it = value->find("type"); it != value->end() && it->is_string()) type = it->get<std::string>();
    // An error event is not batched itself. It delivers what is waiting and then ends the run with
    // its own message, or with a general text when the message is absent or not a string.
    if (type == "error") {
        if (auto f = batch.flush(job_id); !f) return f;
        auto message = value->find("message");
        if (message != value->end() && message->is_string()) return std::unexpected(message->get<std::string>());
        return refuse("Worker failed");
    }
    // Flushing before the push keeps a batch of several lines within the byte limit. With
    // 5,000,000 bytes waiting, a line of 4,000,000 would make 9,000,000, above 8,388,608, so the
    // waiting events go first and the line opens a new batch. A single line above the limit
    // travels alone, as the check below flushes it at once.
    if (!batch.values.empty() && ov_base::saturating_add(batch.line_bytes, line.size()) > kBatchLineBytes)
        if (auto f = batch.flush(job_id); !f) return f;
    // Age counts from the first waiting event, not from the last flush, so a quiet spell does not
    // make a new batch old at birth.
    if (batch.values.empty()) batch.started = Clock::now();
    batch.values.push_back(std::move(*value));
    batch.line_bytes = ov_base::saturating_add(batch.line_bytes, line.size());
    // The first snapshot goes out without delay, while later ones wait like other events.
    // snapshot_seen must therefore be set after this test, not before it.
    const bool flush_now = (type == "snapshot" && !batch.snapshot_seen) || type == "finished" ||
                           batch.values.size() >= kBatchEvents || batch.line_bytes >= kBatchLineBytes ||
                           batch.old(Clock::now());
    if (flush_now)
        if (auto f = batch.flush(job_id); !f) return f;
    if (type == "snapshot") batch.snapshot_seen = true;
    finished_seen = type == "finished";
    return {};
}

Outcome<> checked_request_size::Counter::add(std::uint64_t n) {
    // total changes only when the sum fits, so it stays at or below limit and the plain addition
    // cannot overflow. At 33,554,430 one more byte is accepted; the byte after that is refused and
    // total stays at 33,554,431.
    if (ov_base::saturating_add(total, n) > limit) return refuse(kRequestTooLarge);
    total += n;
    return {};
}

// ---- the worker's handle ---------------------------------------------------

WorkerHandle::WorkerHandle(std::unique_ptr<platform::process::Child> child)
    : child_(std::move(child)), pid_(static_cast<std::uint32_t>(child_->pid())) {}

WorkerHandle::~WorkerHandle() = default;  // an unreaped child is killed and reaped by its destructor

bool WorkerHandle::kill() noexcept {
    std::lock_guard lock(mutex_);
    if (child_->reaped()) return false;
    // the group too, so that nothing the worker started keeps its output open;
    // while the worker is unreaped its id, and so its group's, cannot be reused
    (void)child_->signal_group(SIGKILL);
    // The result reports the signal to the worker itself; the outcome for the group is ignored.
    return child_->signal(SIGKILL).has_value();
}

bool WorkerHandle::reaped() const noexcept {
    std::lock_guard lock(mutex_);
    return child_->reaped();
}

bool WorkerHandle::reap_if_exited() noexcept {
    std::lock_guard lock(mutex_);
    if (child_->reaped()) return true;
    // A failed poll gives the same false as a worker still running, so the caller must be ready to
    // kill and wait, as Supervisor::body does.
    auto ended = child_->poll_exit();
    if (!ended || !*ended) return false;
    return child_->wait().has_value();
}

std::expected<int, std::string> WorkerHandle::wait_and_reap() {
    // wait on the pidfd without the mutex, so that a kill can still get through
    while (!reaped()) {
        // A pidfd becomes readable when its process ends, so the wait under the mutex below has an
        // exit to collect and does not hold up a kill for the worker's lifetime.
        auto ready = platform::process::wait_ready(child_->pidfd(), POLLIN, std::chrono::milliseconds(-1));
        if (!ready) return std::unexpected(os_text(ready.error().code));
        if (*ready != 0) break;  // 0: interrupted
    }
    std::lock_guard lock(mutex_);
    auto status = child_->wait();
    if (!status) return std::unexpected(os_text(status.error().code));
    return status->status();
}

// ---- launch and supervision ------------------------------------------------

namespace {

// Raised before a supervisor thread is started and lowered as the last step of its body, so zero
// means that the finished callbacks have returned too.
std::atomic<std::size_t> g_active_runs{0};

// launched_at is written before either thread starts and only read afterwards, so it needs no
// lock. last_activity_ms counts from launched_at, and its initial 0 makes a worker that never
// writes count as silent since launch.
struct RunState {
    Clock::time_point launched_at;
    std::atomic<std::uint64_t> last_activity_ms{0};
    std::atomic<bool> done{false};
};

// Serialises the request straight into a sink, through nlohmann's serializer.
template <class Sink>
struct AdapterOf : nlohmann::detail::output_adapter_protocol<char> {
    Sink& sink;
    explicit AdapterOf(Sink& s) : sink(s) {}
    void write_character(char c) override { sink.put(&c, 1); }
    void write_characters(const char* s, std::size_t n) override { sink.put(s, n); }
};

// The output is compact, and JSON escapes line breaks inside strings, so the request is exactly
// one line. Strict handling makes invalid UTF-8 throw, which becomes an error text here. A sink
// cannot stop the serializer; it ignores further bytes after its first error, and that error is
// returned at the end.
template <class Sink>
Outcome<> serialise(const json& value, Sink& sink) {
    try {
        auto adapter = std::make_shared<AdapterOf<Sink>>(sink);
        nlohmann::detail::serializer<json> s(adapter, ' ', nlohmann::detail::error_handler_t::strict);
        s.dump(value, false, false, 0);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return sink.status;
}

struct CountingSink {
    checked_request_size::Counter counter;
    Outcome<> status;
    void put(const char*, std::size_t n) {
        if (status)
            if (auto r = counter.add(n); !r) status = r;
    }
};

// Writes to the worker's nonblocking input through a 64 KiB buffer.
struct PipeSink {
    int fd;
    const RunState& state;
    std::string buffer;
    Outcome<> status;
    PipeSink(int fd, const RunState& state) : fd(fd), state(state) { buffer.reserve(65536); }

    void put(const char* s, std::size_t n) {
        while (status && n > 0) {
            // The buffer is written out as soon as it is full, so room is never 0 at this point. A
            // string of 70,000 bytes put into an empty buffer sends 65,536 and leaves 4,464 for a
            // later flush.
            const std::size_t room = 65536 - buffer.size();
            const std::size_t take = std::min(room, n);
            buffer.append(s, take);
            s += take;
            n -= take;
            if (buffer.size() == 65536) flush();
        }
    }
    // Nothing flushes on destruction, so the owner must call this after the last put and then read
    // status.
    void flush() {
        if (status)
            if (auto r = platform::process::write_all(fd, buffer); !r)
                status = std::unexpected(os_text(r.error().code));
        buffer.clear();
    }
};

void watch_worker(std::shared_ptr<RunState> state, std::shared_ptr<WorkerHandle> worker, Supervision limits) {
    while (!state->done.load(std::memory_order_acquire)) {
        const std::uint64_t elapsed = elapsed_ms(state->launched_at);
        const std::uint64_t last = state->last_activity_ms.load(std::memory_order_acquire);
        // Adding to last, rather than subtracting it from elapsed, stays correct when output
        // arrives between the two reads and last is the larger. With last at 5,000 and a limit of
        // 60,000 the kill comes once elapsed reaches 65,001. A huge limit saturates and never
        // fires.
        if (ov_base::saturating_add(last, limits.silence_limit_ms) < elapsed) {
            // Only the kill happens here. The supervisor notices the end of the output and does
            // the reaping and reporting.
            worker->kill();
            return;
        }
        std::this_thread::sleep_for(limits.watchdog_poll);
    }
}

// Owned through a shared_ptr that the detached thread holds, so it outlives launch. The watchdog
// must be joined before destruction, since destroying a joinable std::thread terminates the
// process.
struct Supervisor {
    std::string job_id;
    std::shared_ptr<WorkerHandle> worker;
    std::shared_ptr<RunState> state;
    RunHost host;
    json request;
    ov_base::UniqueFd input;
    ov_base::UniqueFd output;
    std::thread watchdog;

    std::optional<std::string> run();
    Outcome<> send_request();
    Outcome<> read_output(ObservationBatch& batch, bool& finished_seen, std::string& pending);
    void body();
};

Outcome<> Supervisor::send_request() {
    // A first pass only counts, so an oversized request is refused before a single byte reaches
    // the worker.
    CountingSink counter;
    if (auto r = serialise(request, counter); !r) {
        input.reset();
        return r;
    }
    // Time spent sending counts as silence, because last_activity_ms moves only in read_output,
    // which starts after the whole request is written.
    PipeSink pipe(input.get(), *state);
    auto r = serialise(request, pipe);
    if (r) {
        pipe.put("\n", 1);
        pipe.flush();
        r = pipe.status;
    }
    // Closing the pipe gives the worker end of input after its one line. SIGPIPE is blocked in
    // this thread, so a failed write may leave one pending, which the next call discards.
    input.reset();
    platform::process::drop_pending_broken_pipes();
    return r;
}

// Success means the output ended. A last line without a newline is then still in pending, and run
// must pass it on.
Outcome<> Supervisor::read_output(ObservationBatch& batch, bool& finished_seen, std::string& pending) {
    std::vector<char> buffer(65536);
    while (true) {
        const auto now = Clock::now();
        if (!batch.values.empty() && batch.old(now))
            if (auto f = batch.flush(job_id); !f) return f;
        int timeout = 50;
        if (!batch.values.empty()) {
            // The wait ends when the waiting batch falls due, and after 50 ms at the latest. A
            // batch started 80 ms ago leaves 20 ms; an overdue one gives 0.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(kBatchAge - (Clock::now() - batch.started));
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50));
        }
        auto ready = platform::process::wait_ready(output.get(), POLLIN, std::chrono::milliseconds(timeout));
        if (!ready) return std::unexpected(os_text(ready.error().code));
        // On a timeout or an interruption the loop returns to the top, where an old batch is
        // flushed even though no new output came.
        if (*ready == 0) continue;
        // A hang-up is not an error here: the worker's last bytes may still be in the pipe, and
        // the reads below drain them before they see the end.
        if (*ready & POLLNVAL) return refuse("Worker event pipe became invalid");
        while (true) {
            // the spawn gives the parent nonblocking pipe ends
            auto got = platform::process::read_some(output.get(), buffer);
            if (!got) {
                if (auto f = batch.flush(job_id); !f) return f;
                return std::unexpected(os_text(got.error().code));
            }
            if (!*got) break;           // nothing more for now
            if (**got == 0) return {};  // end of output
            // Any bytes count as activity, even part of a line, so a long event arriving slowly
            // does not look like silence.
            state->last_activity_ms.store(elapsed_ms(state->launched_at), std::memory_order_release);
            std::string_view data(buffer.data(), **got);
            while (!data.empty()) {
                const auto nl = data.find('\n');
                const std::string_view piece = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
                data.remove_prefix(piece.size());
                // Checked before appending, so pending never holds more than kMaxLineBytes, even
                // when no newline ever comes.
                if (pending.size() + piece.size() > kMaxLineBytes) {
                    if (auto f = batch.flush(job_id); !f) return f;
                    return refuse("Worker event exceeded bounded transport");
                }
                pending.append(piece);
                if (piece.back() == '\n') {
                    auto r = accept_line(job_id, pending, batch, finished_seen);
                    pending.clear();
                    if (!r) return r;
                }
            }
            // A worker that keeps the pipe full can hold control in this inner loop, so the batch
            // age must be checked here as well.
            if (!batch.values.empty() && batch.old(Clock::now()))
                if (auto f = batch.flush(job_id); !f) return f;
        }
    }
}

std::optional<std::string> Supervisor::run() {
    if (auto r = send_request(); !r) return r.error();
    ObservationBatch batch;
    batch.sink = host.batch_ready;
    bool finished_seen = false;
    std::string pending;
    if (auto r = read_output(batch, finished_seen, pending); !r) return r.error();
    if (!pending.empty())
        if (auto r = accept_line(job_id, pending, batch, finished_seen); !r) return r.error();
    if (auto r = batch.flush(job_id); !r) return r.error();
    // The output can end while the worker still runs. The watchdog stays active during this wait,
    // as body sets done only later.
    auto code = worker->wait_and_reap();
    if (!code) return code.error();
    // A clean finish needs both exit code 0 and the finished event. A worker killed by a signal
    // reports -1 and so fails here.
    if (*code != 0 || !finished_seen)
        return std::string("Worker stopped before full coverage; partial results retained");
    return std::nullopt;
}

void Supervisor::body() {
    // a broken pipe is a write error here, never a process-wide signal
    platform::process::block_broken_pipes_in_thread();
    std::optional<std::string> error;
    try {
        error = run();
    } catch (const std::exception& e) {
        error = std::string(e.what());
    } catch (...) {
        error = std::string("Worker supervision failed");
    }
    // Covers the paths where run returned early or threw and the worker may still be alive.
    if (!worker->reap_if_exited()) {
        worker->kill();
        (void)worker->wait_and_reap();
    }
    // done must be set before the join, or the join would last until the watchdog reached its
    // silence limit. The watchdog sees it after its current sleep.
    state->done.store(true, std::memory_order_release);
    if (watchdog.joinable()) watchdog.join();
    if (host.finished) host.finished(job_id, error, worker);
    output.reset();
    g_active_runs.fetch_sub(1, std::memory_order_acq_rel);
}

// The worker program: reached without following links, a regular file that
// others cannot write.
Outcome<> check_program(std::string_view path, platform::fs::Status& seen) {
    // O_PATH yields a descriptor without opening the file for reading, and the status is taken
    // from that descriptor, so both checks below look at the file that was reached.
    auto fd = platform::fs::open_no_follow(AT_FDCWD, std::string(path), O_PATH | O_NOFOLLOW);
    if (!fd) return std::unexpected(os_text(fd.error().value));
    auto status = platform::fs::status_fd(fd->get());
    if (!status) return std::unexpected(os_text(status.error().value));
    seen = *status;
    if (!ov_base::is_regular_file(seen.mode)) return std::unexpected(os_text(EACCES));
    if (seen.mode & S_IWOTH) return std::unexpected(os_text(EPERM));
    return {};
}

// The worker receives these variables and nothing else from the host's environment. Unset names
// are left out; a name set to nothing is passed with an empty value.
std::vector<std::string> worker_environment() {
    std::vector<std::string> env;
    for (const char* name : {"HOME", "PATH", "TMPDIR", "LANG", "LC_ALL", "USER"})
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    return env;
}

}  // namespace

Outcome<> launch(std::string_view job_id, std::string_view worker_path, json request, RunHost host,
               const Supervision& supervision) {
    auto start_failure = [&](const std::string& why) {
        return std::unexpected("Cannot start bundled scan worker " + std::string(worker_path) + ": " + why);
    };
    platform::fs::Status before;
    if (auto ok = check_program(worker_path, before); !ok) return start_failure(ok.error());
    platform::process::SpawnOptions options{.program = std::string(worker_path),
                                            .arguments = {},
                                            .environment = worker_environment(),
                                            .working_directory = "/",
                                            .input = platform::process::Stdio::Pipe,
                                            .output = platform::process::Stdio::Pipe,
                                            .errors = platform::process::Stdio::Null};
    auto spawned = platform::process::spawn(options);
    if (!spawned) return start_failure(os_text(spawned.error().code));
    auto worker = std::make_shared<WorkerHandle>(std::make_unique<platform::process::Child>(std::move(*spawned)));

    // Failures after the spawn go through here, so that an error from launch leaves no running or
    // unreaped worker behind.
    auto abandon = [&](std::string text) -> Outcome<> {
        worker->kill();
        (void)worker->wait_and_reap();
        return std::unexpected(std::move(text));
    };
    // the file that was checked must be the one that was started
    platform::fs::Status after;
    if (auto ok = check_program(worker_path, after);
        !ok || after.device != before.device || after.inode != before.inode)
        return abandon("Cannot start bundled scan worker " + std::string(worker_path) + ": " + os_text(ESTALE));

    // The host gets the handle before any request byte is sent, and its refusal ends the run.
    if (host.started)
        if (auto r = host.started(job_id, worker); !r) return abandon(std::move(r.error()));

    // Ownership of the pipe ends moves out of the child, so the supervisor decides when each one
    // closes.
    ov_base::UniqueFd input(worker->child().input().release());
    ov_base::UniqueFd output(worker->child().output().release());
    if (!input.valid() || !output.valid()) return abandon("Worker request/event pipe unavailable");

    auto state = std::make_shared<RunState>();
    state->launched_at = Clock::now();
    auto supervisor = std::make_shared<Supervisor>();
    supervisor->job_id = std::string(job_id);
    supervisor->worker = worker;
    supervisor->state = state;
    supervisor->host = std::move(host);
    supervisor->request = std::move(request);
    supervisor->input = std::move(input);
    supervisor->output = std::move(output);
    try {
        // The watchdog starts first because body joins it through this member, which must be set
        // before the supervisor thread can read it.
        supervisor->watchdog = std::thread(watch_worker, state, worker, supervision);
        // Counted before the thread exists, so that a very short run cannot lower the count before
        // it was raised.
        g_active_runs.fetch_add(1, std::memory_order_acq_rel);
        try {
            std::thread([supervisor] { supervisor->body(); }).detach();
        } catch (...) {
            g_active_runs.fetch_sub(1, std::memory_order_acq_rel);
            throw;
        }
    } catch (const std::exception& e) {
        // no thread, no supervision: stop the worker here and let the caller end the job
        if (supervisor->watchdog.joinable()) {
            // Reached when the watchdog started but the supervisor thread did not; without the
            // join the Supervisor could not be destroyed.
            state->done.store(true, std::memory_order_release);
            supervisor->watchdog.join();
        }
        return abandon(std::string("Cannot supervise scan worker: ") + e.what());
    }
    return {};
}

namespace testing {
std::size_t active_runs() { return g_active_runs.load(std::memory_order_acquire); }
}  // namespace testing

}  // namespace ov_ffi::worker_process
