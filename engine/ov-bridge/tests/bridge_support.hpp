#pragma once
// Calling the bridge as the user interface does: an engine-owned transfer
// buffer, a single-use port, one reply awaited.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "ov_bridge/api/engine.hpp"
#include "ov_bridge/bridge.h"
#include "platform/bridge_runtime/bridge_runtime.hpp"
#include "wire_support.hpp"

namespace ov_bridge::testing {

using platform::bridge_runtime::PortRegistry;

inline void bind_test_ports() {
    static std::once_flag once;
    std::call_once(once, [] { ov_bridge_store_post(&PortRegistry::post); });
}

// The arguments in a transfer buffer of `bytes.size() + tail` bytes.
inline std::uint8_t* transfer(const Bytes& bytes, std::size_t tail = 0) {
    std::uint8_t* block = ov_bridge_buffer_new(static_cast<std::int32_t>(bytes.size() + tail));
    std::copy(bytes.begin(), bytes.end(), block);
    return block;
}

// Opens a port whose one reply lands in the returned future.
inline std::pair<std::int64_t, std::future<Bytes>> reply_port() {
    bind_test_ports();
    auto promise = std::make_shared<std::promise<Bytes>>();
    auto future = promise->get_future();
    const std::int64_t port = PortRegistry::open(
        [promise](std::span<const std::uint8_t> m) { promise->set_value(Bytes(m.begin(), m.end())); });
    return {port, std::move(future)};
}

inline Bytes await(std::future<Bytes>& reply) {
    if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no reply";
        return {};
    }
    return reply.get();
}

// One call with `args` as its data (and `tail` more allocated bytes).
inline Bytes call(std::int32_t id, const Bytes& args = {}, std::size_t tail = 0) {
    auto [port, reply] = reply_port();
    ov_bridge_dispatch(id, port, transfer(args, tail), static_cast<std::int32_t>(args.size() + tail),
                       static_cast<std::int32_t>(args.size()));
    return await(reply);
}

inline std::uint8_t kind_of(const Bytes& reply) { return reply.empty() ? 0xFF : reply[0]; }

// The String after the kind byte of an error or failure reply.
inline std::string text_of(const Bytes& reply) {
    if (reply.size() < 5) return "<no text>";
    auto t = decoded<std::string>(Bytes(reply.begin() + 1, reply.end()));
    return t ? *t : "<bad text: " + t.error() + ">";
}

template <class T>
T value_of(const Bytes& reply) {
    EXPECT_EQ(kind_of(reply), 0) << text_of(reply);
    auto v = decoded<T>(Bytes(reply.begin() + 1, reply.end()));
    EXPECT_TRUE(v.has_value()) << v.error();
    return v ? std::move(*v) : T{};
}

// Installs a runtime table for one test and puts the default back after.
class RuntimeSwap {
public:
    explicit RuntimeSwap(const api::engine::RuntimeOperations& table) { api::engine::use_runtime(table); }
    ~RuntimeSwap() { api::engine::use_runtime(api::engine::default_runtime()); }
};

}  // namespace ov_bridge::testing
