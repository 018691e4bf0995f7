/*
 * Callbacks sit in a map under rising ids, so they fire in the order they were added. The map, the
 * id counter and their mutex live in a State that the list owns through a shared pointer. The
 * Subscription from add holds only a weak pointer to that State and the id, and removes its entry
 * when reset or destroyed.
 */
#pragma once
// A thread-safe list of callbacks; firing calls a snapshot of them outside
// the lock, so a callback may add or remove listeners.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/system/system.hpp"

namespace platform::system {

template <class... Args>
class Listeners {
public:
    Listeners() : state_(std::make_shared<State>()) {}

    Subscription add(std::function<void(Args...)> callback) {
        std::lock_guard guard(state_->mutex);
        const auto id = state_->next++;
        state_->callbacks.emplace(id, std::make_shared<std::function<void(Args...)>>(std::move(callback)));
        // If the list is destroyed first, the lock() below yields null and the removal does
        // nothing.
        return Subscription([weak = std::weak_ptr<State>(state_), id] {
            if (auto state = weak.lock()) {
                std::lock_guard guard(state->mutex);
                state->callbacks.erase(id);
            }
        });
    }

    void fire(Args... args) const {
        std::vector<std::shared_ptr<std::function<void(Args...)>>> snapshot;
        {
            std::lock_guard guard(state_->mutex);
            for (const auto& [id, callback] : state_->callbacks) snapshot.push_back(callback);
        }
        // The snapshot shares ownership, so a callback removed during this loop stays alive and is
        // still called.
        for (const auto& callback : snapshot) (*callback)(args...);
    }

    std::size_t size() const {
        std::lock_guard guard(state_->mutex);
        return state_->callbacks.size();
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::shared_ptr<std::function<void(Args...)>>> callbacks;
    };
    std::shared_ptr<State> state_;
};

}  // namespace platform::system
