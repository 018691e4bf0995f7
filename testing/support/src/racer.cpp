/*
 * Runs renames or a given action on a separate thread, steered by atomic flags. The swapper loops
 * until its flag drops, and stop joins the thread before it looks at the count; the delayed racer
 * spins on its flag until release or finish sets it.
 */
#include "test_support/racer.hpp"

#include <fcntl.h>
#include <stdio.h>

namespace test_support {
namespace {

bool swap_names(const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Keeps the spin loop from being optimised away.
inline void fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace

NameSwapper::NameSwapper(std::string a, std::string b)
    : a_(std::move(a)), b_(std::move(b)), thread_([this] {
          // Failed exchanges are not counted, so the parity of the count tells which way round the
          // names stand.
          while (running_.load(std::memory_order_relaxed)) 
              if (swap_names(a_, b_)) exchanges_.fetch_add(1, std::memory_order_relaxed);
      }) {}

void NameSwapper::stop(bool restore) {
    if (stopped_) return;
    stopped_ = true;
    running_ = false;
    thread_.join();
    // After 3 exchanges the names are crossed and one more puts them back; after 4 they already
    // are.
    if (restore && exchanges_.load() % 2 != 0) swap_names(a_, b_);
}

DelayedRacer::DelayedRacer(int delay, std::function<void()> action)
    : thread_([this, delay, action = std::move(action)] {
          while (!go_.load(std::memory_order_acquire)) {}
          for (int spin = 0; spin < delay; ++spin) fence();
          action();
      }) {}

bool DelayedRacer::finish() {
    if (!thread_.joinable()) return false;
    release();
    thread_.join();
    return true;
}

}  // namespace test_support
