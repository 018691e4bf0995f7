#pragma once
// A fake engine behind the exported bridge names: it records what the
// binding hands it and answers with scripted replies.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane_engine/engine_library.hpp"
#include "platform/bridge_runtime/c_api.h"

namespace fake_engine {

struct Dispatched {
    std::int32_t id;
    std::int64_t port;
    std::vector<std::uint8_t> args;  // the written bytes
    std::int32_t capacity;
    std::int32_t written;
};

struct State {
    std::int32_t hash = orvane_engine::interface_hash();
    ov_bridge_post_fn post = nullptr;
    int store_posts = 0;
    int runtimes_started = 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> resizes;  // old, new capacity
    std::vector<Dispatched> calls;
    // The reply bytes for a call; none leaves it pending.
    std::function<std::optional<std::vector<std::uint8_t>>(const Dispatched&)> answer;
};

State& state();
void reset();
// Posts `bytes` to `port` as the engine does; whether it was taken.
bool post(std::int64_t port, const std::vector<std::uint8_t>& bytes);

// A library whose table is the fake's functions, less the hidden names.
class Library final : public orvane_engine::Library {
public:
    std::set<std::string> hidden;
    void* lookup(const char* name, std::string& trace) override;
    std::string describe() const override { return "the fake engine of the tests"; }
};

}  // namespace fake_engine
