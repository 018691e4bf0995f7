// The interrupt registry: one mark per running grouping, set by pause and
// cancel requests on other threads and read at the grouping's checkpoints.

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ov_ffi/photo_jobs.hpp"
#include "ov_ffi/photo_jobs_testing.hpp"

namespace ov_ffi::photo_jobs {

namespace {

// These values are what check() switches on and what mark() hands back as a raw number.
enum Mark : std::uint8_t { kRunning = 0, kCancelled = 1, kPaused = 2 };

using Flag = std::shared_ptr<std::atomic<std::uint8_t>>;

struct Registry {
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    // An entry is added by GroupingGuard::begin and erased when that guard ends. std::less<> lets
    // a string_view be looked up without building a string.
    std::map<std::string, Flag, std::less<>> flags;
};

std::atomic<testing::CheckObserver> check_observer{nullptr};
std::atomic<void*> check_context{nullptr};

Registry& registry() {
    // never destroyed: a grouping may still end while the process exits
    static Registry* r = new Registry;
    return *r;
}

// Holds the registry lock; an exception that unwinds while it is held
// poisons the registry for the rest of the process.
class Held {
public:
    // The number of exceptions already in flight is kept because a guard may itself end during
    // unwinding. Only an exception that starts after this point counts as a failure inside the
    // registry.
    Held() : lock_(registry().mutex), unwinding_(std::uncaught_exceptions()) {}
    ~Held() {
        // The destructor body runs before lock_ is released, so the flag is still written under
        // the mutex.
        if (std::uncaught_exceptions() > unwinding_) registry().poisoned = true;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    bool poisoned() const { return registry().poisoned; }
    auto& flags() const { return registry().flags; }

private:
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
};

}  // namespace

void interrupt(std::string_view job_id, bool paused) {
    Held held;
    if (held.poisoned()) return;
    auto it = held.flags().find(job_id);
    // An id with no entry is ignored. The last request wins: a pause after a cancel leaves the
    // mark at paused.
    if (it != held.flags().end()) it->second->store(paused ? kPaused : kCancelled, std::memory_order_release);
}

Outcome<> check(std::string_view job_id) {
    // The observer runs before the lock is taken, so it can call interrupt() or mark() without
    // deadlocking on the mutex, which is not recursive.
    if (auto observer = check_observer.load(std::memory_order_acquire))
        observer(job_id, check_context.load(std::memory_order_acquire));
    Held held;
    if (held.poisoned()) return std::unexpected(err(RegistryPoisoned{}));
    auto it = held.flags().find(job_id);
    if (it == held.flags().end()) return {};
    // Reading does not clear the mark, so later checks give the same answer until the guard ends
    // or another request changes it.
    switch (it->second->load(std::memory_order_acquire)) {
        case kPaused: return std::unexpected(std::string(kGroupingPaused));
        case kCancelled: return std::unexpected(std::string(kGroupingCancelled));
        default: return {};
    }
}

std::expected<GroupingGuard, std::string> GroupingGuard::begin(std::string job_id) {
    Held held;
    if (held.poisoned()) return std::unexpected(err(RegistryPoisoned{}));
    // A second begin for a running id is refused and leaves the first guard's entry and mark
    // untouched.
    if (held.flags().contains(job_id)) return std::unexpected(std::string(kGroupingActive));
    held.flags().emplace(job_id, std::make_shared<std::atomic<std::uint8_t>>(kRunning));
    return GroupingGuard(std::move(job_id));
}

GroupingGuard::GroupingGuard(std::string job_id) noexcept : job_id_(std::move(job_id)) {}

// The source is disarmed, so only one of the two guards erases the entry.
GroupingGuard::GroupingGuard(GroupingGuard&& other) noexcept
    : job_id_(std::move(other.job_id_)), active_(std::exchange(other.active_, false)) {}

GroupingGuard::~GroupingGuard() {
    if (!active_) return;
    Held held;
    if (held.poisoned()) return;
    auto it = held.flags().find(job_id_);
    if (it != held.flags().end()) held.flags().erase(it);
}

namespace testing {

void poison_interrupt_registry() {
    try {
        Held held;
        throw std::runtime_error("failure inside the registry");
    } catch (const std::runtime_error&) {}
}

void reset_interrupt_registry() {
    std::lock_guard lock(registry().mutex);
    registry().poisoned = false;
    registry().flags.clear();
}

void observe_checks(CheckObserver observer, void* context) {
    // The context is stored before the observer: a check that sees the new observer through its
    // acquire load also sees this context, or a later one.
    check_context.store(context, std::memory_order_release);
    check_observer.store(observer, std::memory_order_release);
}

std::optional<std::uint8_t> mark(std::string_view job_id) {
    std::lock_guard lock(registry().mutex);
    auto it = registry().flags.find(job_id);
    if (it == registry().flags.end()) return std::nullopt;
    return it->second->load(std::memory_order_acquire);
}

}  // namespace testing

}  // namespace ov_ffi::photo_jobs
