#pragma once
// Running tasks to their end on a manual clock inside the tests' event loop,
// and a text form of values that keeps map order, for exact comparisons.

#include <QCoreApplication>

#include <chrono>
#include <exception>
#include <string>

#include "platform/channel/value.hpp"
#include "platform/ui/async.hpp"

namespace orvane_engine::testing {

struct Outcome {
    bool done = false;
    std::exception_ptr error;
    std::string message() const { return error ? platform::ui::describe(error) : std::string(); }
};

inline platform::ui::Task<> settle(platform::ui::Task<> task, Outcome* out) {
    try {
        co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// Runs what the event loop holds, and what that posts, many rounds over.
inline void pump() {
    for (int round = 0; round < 64; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Pumps, then moves the clock one step at a time until `out` is done or
// `steps` ran out.
inline void drive(platform::ui::ManualClock& clock, const Outcome& out, int steps = 100,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    pump();
    for (int i = 0; i < steps && !out.done; ++i) {
        clock.advance(step);
        pump();
    }
}

// JSON-like text in map order: {"a":1,"b":[true,null]}.
std::string ordered(const platform::channel::Value& value);
inline std::string ordered(const platform::channel::Map& map) { return ordered(platform::channel::Value(map)); }

}  // namespace orvane_engine::testing
