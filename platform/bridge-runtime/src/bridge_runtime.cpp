/*
 * Carries replies from the engine to the user interface and runs the calls that produce them.
 * Blocks come from one C allocator; post hands a block to the registered posting operation, and
 * the receiver later gives it back through the release function in the message. The exported
 * operations register that operation and count bound runtimes in a mutex-guarded state shared with
 * post. WorkerPool runs queued jobs on detached threads, and PortRegistry plays the receiving side
 * for tests. The shared states are allocated once and never freed, because detached threads may
 * still use them while the process exits.
 */
#include "platform/bridge_runtime/bridge_runtime.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace platform::bridge_runtime {

std::uint8_t* allocate(std::size_t length) noexcept {
    // calloc(0) may answer null; a call with no arguments still gets a block
    return static_cast<std::uint8_t*>(std::calloc(length == 0 ? 1 : length, 1));
}

// old_length must be the block's true length, since zeroing starts there: growing from 4 to 10
// clears bytes 4 to 9, and shrinking clears nothing. On failure realloc leaves the old block
// valid, and the caller still owns it.
std::uint8_t* reallocate(std::uint8_t* block, std::size_t old_length, std::size_t new_length) noexcept {
    auto* grown = static_cast<std::uint8_t*>(std::realloc(block, new_length == 0 ? 1 : new_length));
    if (grown == nullptr) return nullptr;
    if (new_length > old_length) std::memset(grown + old_length, 0, new_length - old_length);
    return grown;
}

// The length is not needed by free; it is accepted so that the signature matches the release
// function carried in a message.
void release(std::uint8_t* block, std::size_t) noexcept { std::free(block); }

void warn(std::string_view text) noexcept {
    // Building the line can run out of memory. The exception has to stop here because the function
    // is noexcept, so the warning is dropped instead of ending the process.
    try {
        std::string line;
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
        // one write per line, so concurrent warnings never interleave
        const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        (void)written;
    } catch (...) {}
}

std::size_t configured_processors() noexcept {
    const long n = ::sysconf(_SC_NPROCESSORS_CONF);
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

// ---- posting ----------------------------------------------------------------

namespace {

struct PostState {
    std::mutex mutex;
    ov_bridge_post_fn post = nullptr;  // guarded by mutex
    std::size_t runtimes = 0;
    bool ended = false;  // the last bound runtime has shut down
    std::atomic<std::size_t> discarded{0};
};

PostState& post_state() {
    static PostState* state = new PostState;  // outlives every pool thread
    return *state;
}

void release_message(std::uint8_t* data, std::size_t length) { release(data, length); }

}  // namespace

// After the last shutdown the block is freed and counted, and the answer is true, so a late reply
// does not look like a failure to the job that sent it. Before any registration there is no
// operation to call, so the block is freed and the answer is false.
bool post(std::int64_t port, std::uint8_t* data, std::size_t length) noexcept {
    PostState& state = post_state();
    ov_bridge_post_fn fn = nullptr;
    {
        std::lock_guard lock(state.mutex);
        if (state.ended) {
            release(data, length);
            state.discarded.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // The pointer is copied under the lock and called after it is released, so a posting
        // operation may itself call functions that take this mutex.
        fn = state.post;
    }
    // The message lives on this stack frame, so a receiver that keeps it must copy its fields
    // before returning. The block it points to changes owner only when the operation answers true.
    ov_bridge_message message{data, length, &release_message};
    if (fn != nullptr && fn(port, &message)) return true;
    release(data, length);
    return false;
}

std::size_t discarded_posts() noexcept { return post_state().discarded.load(std::memory_order_relaxed); }

std::size_t bound_runtimes() noexcept {
    PostState& state = post_state();
    std::lock_guard lock(state.mutex);
    return state.runtimes;
}

// ---- worker pool ------------------------------------------------------------

struct WorkerPool::State {
    WorkerPool pool{this};  // the handle lives in the state the threads hold
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> queue;  // guarded by mutex
    std::size_t threads = 0;

    void serve() {
        for (;;) {
            // The job is local to one round, so whatever it captured is destroyed before the
            // thread waits for the next one. It runs outside the lock, letting other threads take
            // jobs and a job submit more.
            Job job;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !queue.empty(); });
                job = std::move(queue.front());
                queue.pop_front();
            }
            try {
                job();
            } catch (...) {
                warn("bridge worker: a job failed with an exception");
            }
        }
    }
};

WorkerPool& WorkerPool::create(std::size_t threads) {
    auto state = std::make_unique<State>();
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
        try {
            std::thread(&State::serve, state.get()).detach();
            ++state->threads;
        } catch (const std::system_error&) {
            // With no thread started, nothing else refers to the state, so the exception leaves
            // and the unique_ptr frees it. Once a thread runs, the state must stay alive.
            if (state->threads == 0) throw;
            break;  // fewer threads still serve the queue
        }
    }
    // Threads run until the process ends and hold the state: it is never freed.
    return state.release()->pool;
}

bool WorkerPool::submit(Job job) noexcept {
    try {
        {
            std::lock_guard lock(state_->mutex);
            state_->queue.push_back(std::move(job));
        }
        // Notifying after the lock is released lets the woken thread take the mutex without
        // waiting for this one.
        state_->ready.notify_one();
        return true;
    } catch (...) {
        return false;
    }
}

std::size_t WorkerPool::threads() const noexcept { return state_->threads; }

// ---- the user interface's ports, for tests -----------------------------------

namespace {

struct Ports {
    std::mutex mutex;
    // Numbers only go up and are not reused, so a closed or used port cannot be mistaken for a
    // newer one.
    std::int64_t next = 1;
    std::map<std::int64_t, PortRegistry::Handler> handlers;
};

Ports& ports() {
    static Ports* p = new Ports;
    return *p;
}

}  // namespace

std::int64_t PortRegistry::open(Handler handler) {
    Ports& p = ports();
    std::lock_guard lock(p.mutex);
    const std::int64_t port = p.next++;
    p.handlers.emplace(port, std::move(handler));
    return port;
}

void PortRegistry::close(std::int64_t port) {
    // Declared before the lock, so it is destroyed after the mutex is released. Destroying a
    // handler's captures may then use the registry again without deadlock.
    Handler dropped;
    Ports& p = ports();
    std::lock_guard lock(p.mutex);
    if (auto it = p.handlers.find(port); it != p.handlers.end()) {
        dropped = std::move(it->second);
        p.handlers.erase(it);
    }
}

bool PortRegistry::post(std::int64_t port, ov_bridge_message* message) {
    Handler handler;
    {
        Ports& p = ports();
        std::lock_guard lock(p.mutex);
        auto it = p.handlers.find(port);
        if (it == p.handlers.end()) return false;
        // Taking the handler out under the lock makes each port deliver once, even when two posts
        // race. It then runs unlocked and may open or close ports.
        handler = std::move(it->second);
        p.handlers.erase(it);
    }
    // delivered: the message is ours now, and dropped after the handler ran
    struct Drop {
        ov_bridge_message m;
        ~Drop() { m.release(m.data, m.length); }
    } drop{*message};
    handler(std::span<const std::uint8_t>(message->data, message->length));
    return true;
}

}  // namespace platform::bridge_runtime

// ---- exported operations ------------------------------------------------------

namespace br = platform::bridge_runtime;

extern "C" {

uint8_t* ov_bridge_buffer_new(int32_t length) {
    if (length < 0) return nullptr;
    return br::allocate(static_cast<std::size_t>(length));
}

uint8_t* ov_bridge_buffer_resize(uint8_t* block, int32_t old_length, int32_t new_length) {
    if (old_length < 0 || new_length < 0) return nullptr;
    // A null block gets a fresh, fully zeroed one. Going through reallocate would clear only the
    // bytes from old_length on.
    if (block == nullptr) return br::allocate(static_cast<std::size_t>(new_length));
    return br::reallocate(block, static_cast<std::size_t>(old_length), static_cast<std::size_t>(new_length));
}

void ov_bridge_buffer_free(uint8_t* block, int32_t length) {
    br::release(block, length < 0 ? 0 : static_cast<std::size_t>(length));
}

// A new registration replaces the previous operation and ends the discarding of replies. Two
// registrations need two shutdowns: the count goes from 2 to 1, where replies still flow, then to
// 0, where they are discarded.
void ov_bridge_store_post(ov_bridge_post_fn post) {
    auto& state = br::post_state();
    std::lock_guard lock(state.mutex);
    state.post = post;
    ++state.runtimes;
    state.ended = false;
}

intptr_t ov_bridge_init_ui_runtime(void*) { return 0; }

void ov_bridge_shutdown_callback(void) {
    auto& state = br::post_state();
    std::lock_guard lock(state.mutex);
    if (state.runtimes == 0) return;  // an unmatched shutdown changes nothing
    if (--state.runtimes == 0) state.ended = true;
}

}  // extern "C"
