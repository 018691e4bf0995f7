#pragma once
// The racing threads of the rename tests.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace test_support {

// Exchanges two names (renameat2 RENAME_EXCHANGE) over and over on a thread
// of its own until stopped.
class NameSwapper {
public:
    NameSwapper(std::string a, std::string b);
    ~NameSwapper() { stop(); }
    NameSwapper(const NameSwapper&) = delete;
    NameSwapper& operator=(const NameSwapper&) = delete;

    // Stops; with `restore`, swaps once more when needed so that both names
    // hold what they held before the first exchange.
    void stop(bool restore = true);
    long exchanges() const { return exchanges_.load(); }

private:
    std::string a_, b_;
    std::atomic<bool> running_{true};
    std::atomic<long> exchanges_{0};
    bool stopped_ = false;
    std::thread thread_;
};

// One action on a thread of its own at a fine-grained instant: it waits,
// spinning, until released, then spins `delay` more rounds before it acts.
class DelayedRacer {
public:
    DelayedRacer(int delay, std::function<void()> action);
    ~DelayedRacer() { finish(); }
    DelayedRacer(const DelayedRacer&) = delete;
    DelayedRacer& operator=(const DelayedRacer&) = delete;

    void release() { go_.store(true, std::memory_order_release); }
    // Releases and waits for the action; true the first time only.
    bool finish();

private:
    std::atomic<bool> go_{false};
    std::thread thread_;
};

}  // namespace test_support
