/*
 * Tracks running read workers and cancelled jobs under one lock, so a cancel and a worker's start
 * cannot miss each other. Whichever comes second sees the first: cancel returns a worker already
 * entered, and enter reports a cancel already made.
 */
#include <platform/process/process.hpp>

#include "ov_native/engine.hpp"

namespace ov_native {

bool WorkerRegistry::cancelled(std::string_view job) const {
    const std::lock_guard lock(cancellation_lock);
    return cancellations.contains(job);
}

std::shared_ptr<platform::process::Child> WorkerRegistry::cancel(const std::string& job) {
    const std::lock_guard lock(cancellation_lock);
    // Recorded even when no worker is running, so that one entering later learns of it.
    cancellations.insert(job);
    const auto found = read_workers.find(job);
    return found == read_workers.end() ? nullptr : found->second;
}

bool WorkerRegistry::enter(const std::string& job, std::shared_ptr<platform::process::Child> worker) {
    const std::lock_guard lock(cancellation_lock);
    read_workers[job] = std::move(worker);
    return cancellations.contains(job);
}

void WorkerRegistry::leave(const std::string& job, const std::shared_ptr<platform::process::Child>& worker) {
    const std::lock_guard lock(cancellation_lock);
    const auto found = read_workers.find(job);
    // A newer worker may have taken the job's place, so the entry goes only if it is still this
    // one.
    if (found != read_workers.end() && found->second == worker) read_workers.erase(found);
}

std::size_t WorkerRegistry::running() const {
    const std::lock_guard lock(cancellation_lock);
    return read_workers.size();
}

bool OVMacEngine::is_cancelled(std::string_view job) const { return workers_.cancelled(job); }

std::size_t OVMacEngine::running_read_workers() const { return workers_.running(); }

}  // namespace ov_native
