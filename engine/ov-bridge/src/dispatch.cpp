// The entry points, the process-wide handler with its pool, and the job that
// runs one call and posts its one reply.

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "ov_bridge/api/engine.hpp"
#include "ov_bridge/bridge.h"
#include "ov_bridge/dispatch.hpp"
#include "platform/bridge_runtime/bridge_runtime.hpp"

namespace ov_bridge::wire {

namespace {

namespace br = platform::bridge_runtime;
using api::engine::Answer;

// The one instance is reached through handler_ptr and stays allocated once it is published, so
// jobs and handler_threads() can use it without a lifetime check.
struct Handler {
    br::WorkerPool* pool = nullptr;
    // Calls waiting for user-interface output; no function makes one.
    std::mutex callbacks_mutex;
    std::map<std::int32_t, int> callbacks;
};

std::once_flag handler_once;
// Null until a Handler with a working pool exists, which lets a reader that bypasses call_once
// tell "not created yet" from ready.
std::atomic<Handler*> handler_ptr{nullptr};

// Created once; a failed creation throws and the next call tries again.
Handler& handler() {
    // call_once leaves the flag unset when the lambda throws, and that is what allows the retry.
    // The catch deletes the half-built Handler so that failed attempts do not pile up.
    std::call_once(handler_once, [] {
        auto* h = new Handler;
        try {
            h->pool = &br::WorkerPool::create(br::configured_processors());
        } catch (...) {
            delete h;
            throw;
        }
        // Stored last, with release order: handler_threads() reads the pointer without passing
        // through call_once and must find the pool already set.
        handler_ptr.store(h, std::memory_order_release);
    });
    return *handler_ptr.load(std::memory_order_acquire);
}

// release() takes the block out of the writer, so from here on it belongs to post(). A refused
// post counts the block as freed already, hence no release on that path.
void post_reply(std::int64_t port, WireWriter&& reply) noexcept {
    auto [data, length] = reply.release();
    if (!br::post(port, data, length))
        br::warn("ov_bridge: the reply to port " + std::to_string(port) + " could not be delivered and was freed");
}

// Has the same layout as the failure branch of encode_answer(): one tag byte, then the encoded
// text.
WireWriter failure_reply(std::string_view text) {
    WireWriter w;
    w.byte(kFailure);
    WireEncode<std::string>::encode(w, text);
    return w;
}

// Runs inside catch blocks, so it must not throw. If even the failure reply cannot be built, the
// port gets no reply and only the warning remains.
void post_failure(std::int64_t port, std::string_view text) noexcept {
    try {
        post_reply(port, failure_reply(text));
    } catch (...) {
        br::warn("ov_bridge: no memory for the failure reply to port " + std::to_string(port));
    }
}

// Rethrows the fault to sort it by type. A WireFault text passes unchanged, while a std::exception
// saying "x" becomes "fault inside the bridge call: x".
std::string describe(std::exception_ptr fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const WireFault& f) {
        return f.text;
    } catch (const std::exception& e) {
        return std::string("fault inside the bridge call: ") + e.what();
    } catch (...) {
        return "fault inside the bridge call";
    }
}

// The transfer buffer is the engine's as soon as the call arrives.
struct BufferOwner {
    // Whoever frees the block early sets this to null first. The destructor then calls
    // ov_bridge_buffer_free with null and the old length, so that function has to accept null.
    std::uint8_t* data;
    std::int32_t length;
    ~BufferOwner() { ov_bridge_buffer_free(data, length); }
};

// The tag tells three outcomes apart: a value, a failure when the error has `call` set, and an
// ordinary operation error otherwise.
template <class Result>
WireWriter encode_answer(Answer<Result>& answer) {
    WireWriter w;
    if (answer) {
        w.byte(kValue);
        WireEncode<Result>::encode(w, *answer);
    } else if (answer.error().call) {
        w.byte(kFailure);
        WireEncode<std::string>::encode(w, answer.error().text);
    } else {
        w.byte(kError);
        WireEncode<std::string>::encode(w, answer.error().text);
    }
    return w;
}

// Decodes the arguments in order, runs the end check, and queues the job.
template <class Result, class... Args>
void queue(std::int64_t port, WireReader& reader, BufferOwner& buffer, Answer<Result> (*operation)(Args...)) {
    std::tuple<Args...> args;
    // The comma fold runs left to right, so the arguments are read in the order of the operation's
    // parameters; the wire layout depends on it.
    std::apply([&](auto&... a) { (WireDecode<std::remove_cvref_t<decltype(a)>>::decode(reader, a), ...); }, args);
    // Checked before anything is queued, so a malformed message fails on the calling thread and
    // the operation never starts.
    reader.finish();
    // The arguments are decoded, so the block need not wait for the job. The exchange leaves null
    // behind and keeps the owner from freeing it twice.
    ov_bridge_buffer_free(std::exchange(buffer.data, nullptr), buffer.length);
    Handler& h = handler();
    // The job outlives this call, so it captures the port, the operation and the arguments by
    // value and touches neither reader nor buffer.
    const bool queued = h.pool->submit([port, operation, args = std::move(args)]() mutable {
        WireWriter reply;
        try {
            Answer<Result> answer = std::apply(operation, std::move(args));
            reply = encode_answer(answer);
        } catch (...) {
            reply = WireWriter{};
            post_failure(port, describe(std::current_exception()));
            return;
        }
        // Outside the try: a job that reached post_failure() has returned already, so the two
        // replies exclude each other.
        post_reply(port, std::move(reply));
    });
    // A refused job will never post its reply, so the throw makes ov_bridge_dispatch post a
    // failure instead.
    if (!queued) throw WireFault{"the bridge could not queue the call"};
}

// Wraps the constant in a function, so that it can go through queue() like an operation.
api::engine::Answer<api::engine::EngineCapabilities> capabilities() { return api::engine::kCapabilities; }

void dispatch(std::int32_t id, std::int64_t port, WireReader& reader, BufferOwner& buffer) {
    using namespace ov_bridge::api;
    using namespace ov_bridge::api::engine;
    switch (id) {
        // clang-format off
#define OV_FUNCTION(id, name, Result, ...) \
        case id: return queue<Result __VA_OPT__(, ) __VA_ARGS__>(port, reader, buffer, &api::engine::name);
// Uses the unqualified name, so that a wrapper in this unnamed namespace, such as capabilities(),
// is found.
#define OV_CONSTANT(id, name, Result) \
        case id: return queue<Result>(port, reader, buffer, &name);
#include "ov_bridge/api/interface_each.hpp"
        // clang-format on
        default: throw WireFault{"unknown bridge function id " + std::to_string(id)};
    }
}

}  // namespace

// Reports 0 before the first handler exists and does not create one.
std::size_t handler_threads() noexcept {
    const Handler* h = handler_ptr.load(std::memory_order_acquire);
    return h ? h->pool->threads() : 0;
}

}  // namespace ov_bridge::wire

using namespace ov_bridge::wire;

extern "C" {

void ov_bridge_dispatch(int32_t function_id, int64_t port, uint8_t* buffer, int32_t buffer_length,
                        int32_t data_length) {
    // Takes ownership before the first check, so refused calls free the block too.
    BufferOwner owner{buffer, buffer_length};
    try {
        handler();
        // refused before any byte is read: lengths that do not describe the block
        if (data_length < 0 || buffer_length < 0 || data_length > buffer_length ||
            (buffer == nullptr && buffer_length != 0))
            throw WireFault{"invalid transfer buffer: length " + std::to_string(buffer_length) + ", data length " +
                            std::to_string(data_length)};
        if (function_id < kFirstFunction || function_id > kLastFunction)
            throw WireFault{"unknown bridge function id " + std::to_string(function_id)};
        WireReader reader(buffer, buffer_length, data_length);
        dispatch(function_id, port, reader, owner);
    } catch (...) {
        // queue() may have freed the block already; the exchange then yields null. Otherwise the
        // block goes before the failure reply needs memory.
        ov_bridge_buffer_free(std::exchange(owner.data, nullptr), buffer_length);
        post_failure(port, describe(std::current_exception()));
    }
}

int32_t ov_bridge_content_hash(void) { return ov_bridge::api::content_hash(); }

void ov_bridge_deliver_output(int32_t call_id, uint8_t* buffer, int32_t buffer_length, int32_t) {
    BufferOwner owner{buffer, buffer_length};
    try {
        // Creating the handler can throw. There is no port to answer here, so the catch drops the
        // fault and the owner still frees the block.
        Handler& h = handler();
        std::lock_guard lock(h.callbacks_mutex);
        (void)h.callbacks.count(call_id);  // nobody waits: the buffer only goes
    } catch (...) {}
}

// Answers with a failure whatever the id. The message carries the release function the receiver
// needs to free the block.
ov_bridge_message ov_bridge_dispatch_sync(int32_t, uint8_t* buffer, int32_t buffer_length, int32_t) {
    BufferOwner owner{buffer, buffer_length};
    try {
        auto [data, length] = failure_reply("no bridge function answers synchronously").release();
        return {data, length, &platform::bridge_runtime::release};
    } catch (...) {
        // Reached when the failure text itself could not be built: no data and length 0.
        return {nullptr, 0, &platform::bridge_runtime::release};
    }
}

}  // extern "C"
