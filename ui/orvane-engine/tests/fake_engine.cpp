/*
 * Implements the exported bridge functions in plain C++ over one shared State, so the real binding
 * runs without an engine. Storing the post function comes first; after that, a dispatch copies the
 * written arguments, frees the buffer, records the call and posts the scripted reply, if there is
 * one, to the call's port. Library::lookup gives the binding the addresses of these functions by
 * name. Buffers and messages come from the C allocator throughout, since each block is freed or
 * resized on a different side from where it was made.
 */
#include "fake_engine.hpp"

#include <cstdlib>
#include <cstring>
#include <map>

namespace fake_engine {

// Built at first use and kept for the life of the process, so the C functions, which take no
// context, and the tests reach the same object.
State& state() {
    static State s;
    return s;
}

// Assigns into the same object, so references to it stay valid. The stored post function goes too,
// and post() returns false until a binding stores one again.
void reset() { state() = State{}; }

namespace {
// Travels with each message so that the receiver can return the block to the allocator it came
// from.
void release(std::uint8_t* data, std::size_t) { std::free(data); }
}  // namespace

bool post(std::int64_t port, const std::vector<std::uint8_t>& bytes) {
    // malloc(0) may return null, so an empty reply still gets a one-byte block; its length is
    // passed as 0.
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    ov_bridge_message message{data, bytes.size(), &release};
    // Ownership depends on the answer: a true result means the receiver now has the block and
    // releases it, while a refusal or a missing post function leaves it to be freed here.
    if (state().post != nullptr && state().post(port, &message)) return true;
    std::free(data);
    return false;
}

}  // namespace fake_engine

extern "C" {

OV_BRIDGE_EXPORT int32_t ov_bridge_content_hash(void) { return fake_engine::state().hash; }
OV_BRIDGE_EXPORT void ov_bridge_store_post(ov_bridge_post_fn post) {
    fake_engine::state().post = post;
    ++fake_engine::state().store_posts;
}
OV_BRIDGE_EXPORT intptr_t ov_bridge_init_ui_runtime(void*) {
    ++fake_engine::state().runtimes_started;
    return 0;
}
OV_BRIDGE_EXPORT void ov_bridge_shutdown_callback(void) {}
OV_BRIDGE_EXPORT uint8_t* ov_bridge_buffer_new(int32_t length) {
    // Zero-filled, and at least one byte long, so length 0 still gives a block that can be resized
    // or freed.
    return static_cast<uint8_t*>(std::calloc(length == 0 ? 1 : static_cast<std::size_t>(length), 1));
}
OV_BRIDGE_EXPORT uint8_t* ov_bridge_buffer_resize(uint8_t* block, int32_t old_length, int32_t new_length) {
    fake_engine::state().resizes.emplace_back(old_length, new_length);
    auto* grown = static_cast<uint8_t*>(std::realloc(block, static_cast<std::size_t>(new_length)));
    // realloc leaves the added part undefined, so it is cleared to match a new buffer. On failure
    // the old block is untouched and null is returned.
    if (grown != nullptr && new_length > old_length) std::memset(grown + old_length, 0, new_length - old_length);
    return grown;
}
OV_BRIDGE_EXPORT void ov_bridge_dispatch(int32_t id, int64_t port, uint8_t* buffer, int32_t capacity,
                                         int32_t written) {
    // Copies the written bytes, not the whole capacity, and has to do so before the buffer is
    // freed on the next line.
    fake_engine::Dispatched call{id, port, std::vector<uint8_t>(buffer, buffer + written), capacity, written};
    std::free(buffer);
    auto& s = fake_engine::state();
    // Recorded before the script runs, so a call left pending can still be seen by the test.
    s.calls.push_back(call);
    if (s.answer)
        if (auto reply = s.answer(call)) fake_engine::post(port, *reply);
}

}  // extern "C"

namespace fake_engine {

// A hidden name is treated exactly like an unknown one: null, with the reason left in trace. On
// success trace is not touched.
void* Library::lookup(const char* name, std::string& trace) {
    static const std::map<std::string, void*> table = {
        {"ov_bridge_content_hash", reinterpret_cast<void*>(&ov_bridge_content_hash)},
        {"ov_bridge_store_post", reinterpret_cast<void*>(&ov_bridge_store_post)},
        {"ov_bridge_init_ui_runtime", reinterpret_cast<void*>(&ov_bridge_init_ui_runtime)},
        {"ov_bridge_shutdown_callback", reinterpret_cast<void*>(&ov_bridge_shutdown_callback)},
        {"ov_bridge_buffer_new", reinterpret_cast<void*>(&ov_bridge_buffer_new)},
        {"ov_bridge_buffer_resize", reinterpret_cast<void*>(&ov_bridge_buffer_resize)},
        {"ov_bridge_dispatch", reinterpret_cast<void*>(&ov_bridge_dispatch)},
    };
    auto it = table.find(name);
    if (it == table.end() || hidden.count(name)) {
        trace = std::string("undefined symbol: ") + name;
        return nullptr;
    }
    return it->second;
}

}  // namespace fake_engine
