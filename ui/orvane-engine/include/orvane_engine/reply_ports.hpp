#pragma once
// The user interface's side of the call bridge's runtime: one-shot reply
// ports, the posting function the engine keeps and calls from its threads,
// and the delivery of each posted message to its port's handler.

#include <cstdint>
#include <functional>
#include <span>

struct ov_bridge_message;

namespace orvane_engine::reply_ports {

// Runs on the thread that posts, with the posted bytes, which are released
// after it: large answers are decoded there, off the interface thread, and
// the handler hands its result to the main thread itself. It must not throw.
using Handler = std::function<void(std::span<const std::uint8_t>)>;

// A port that takes one message.
std::int64_t open(Handler handler);
// Drops a port that was never answered.
void close(std::int64_t port);
std::size_t open_ports();

// The posting function handed to the engine: takes the message without a
// copy and answers true, or false for an unknown or already answered port
// (the message then stays the sender's).
bool post(std::int64_t port, ov_bridge_message* message);

// The runtime's native interface table handed to the engine.
void* interface_table();

}  // namespace orvane_engine::reply_ports
