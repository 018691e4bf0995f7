#include "orvane_engine/reply_ports.hpp"

#include <map>
#include <mutex>

#include "platform/bridge_runtime/c_api.h"
#include "platform/system/memory.hpp"

namespace orvane_engine::reply_ports {

namespace {

struct Ports {
    std::mutex mutex;
    std::int64_t next = 1;
    std::map<std::int64_t, Handler> handlers;
};

Ports& ports() {
    static Ports* p = new Ports;  // engine threads may post until the process ends
    return *p;
}

struct Table {
    std::uint32_t version = 1;
};

// From about a thousand cleanup entries up.
constexpr std::size_t kLargeReply = std::size_t{4} << 20;

}  // namespace

std::int64_t open(Handler handler) {
    Ports& p = ports();
    std::lock_guard lock(p.mutex);
    const std::int64_t port = p.next++;
    p.handlers.emplace(port, std::move(handler));
    return port;
}

void close(std::int64_t port) {
    Handler dropped;
    Ports& p = ports();
    std::lock_guard lock(p.mutex);
    if (auto it = p.handlers.find(port); it != p.handlers.end()) {
        dropped = std::move(it->second);
        p.handlers.erase(it);
    }
}

std::size_t open_ports() {
    Ports& p = ports();
    std::lock_guard lock(p.mutex);
    return p.handlers.size();
}

bool post(std::int64_t port, ov_bridge_message* message) {
    if (message == nullptr) return false;
    Handler handler;
    {
        Ports& p = ports();
        std::lock_guard lock(p.mutex);
        auto it = p.handlers.find(port);
        if (it == p.handlers.end()) return false;
        handler = std::move(it->second);
        p.handlers.erase(it);
    }
    const bool large = message->length >= kLargeReply;
    {
        // the bytes stay where the engine put them until the handler ran
        struct Release {
            ov_bridge_message m;
            ~Release() {
                if (m.release) m.release(m.data, m.length);
            }
        } release{*message};
        handler(std::span<const std::uint8_t>(release.m.data, release.m.length));
    }
    // What the engine made this answer from, the answer and its reading are
    // free now, but the allocator would keep their pages until the job ends.
    if (large) platform::system::return_free_memory();
    return true;
}

void* interface_table() {
    static Table table;
    return &table;
}

}  // namespace orvane_engine::reply_ports
