#pragma once
// A small HTTP/1.1 server for one kind of request, over cpp-httplib: one
// request per connection, caps on connections before anything is read, a
// header budget, an idle rule and a deadline per connection, a gate that
// refuses a request once its headers are read and before any body byte, and
// bodies read whole under a limit. The answer is given through a
// `Responder`, from any thread; the connection's thread waits for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {

// What is known of a request once its headers are read.
struct Head {
    std::string method;
    std::string path;            // without the query
    std::string remote_address;  // empty when unknown
    std::optional<std::uint64_t> content_length;
};

struct Request {
    std::string method;
    std::string path;
    std::string remote_address;
    std::string body;
};

struct Response {
    int status = 200;
    std::string content_type;  // none when empty
    std::string body;
};

// The one answer of a request. Copies share it; the first `send` counts,
// later ones and those after the connection was dropped do nothing.
class Responder {
public:
    Responder();
    void send(Response response) const;
    // No answer: the connection closes without one.
    void drop() const;

    struct State;
    std::shared_ptr<State> state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

struct Limits {
    std::size_t max_connections = 32;
    std::size_t max_per_address = 4;
    std::size_t max_header_bytes = 8192;  // request line and headers
    std::size_t max_body_bytes = 524288;
    std::chrono::milliseconds idle{20000};      // longest silence of the peer
    std::chrono::milliseconds deadline{60000};  // a connection's whole life
};

struct Options {
    std::string bind_address = "127.0.0.1";
    Limits limits;
    // A status to refuse the request with, or none to read its body.
    std::function<std::optional<int>(const Head&)> admit;
    // Called on the connection's thread with the whole body.
    std::function<void(Request, Responder)> handle;
    // The answer when the body could not be read (silence, an early end).
    int unreadable_body_status = 400;
    // The peer of an accepted socket, or none when it cannot be told;
    // getpeername when not given.
    std::function<std::optional<std::string>(int socket)> peer_address;
};

class Server {
public:
    // Binds `bind_address` at a port the system chooses and starts serving.
    static std::expected<std::unique_ptr<Server>, std::string> start(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const noexcept;
    // Closes the listener and every open connection at once, drops the
    // requests that wait for their answer, and returns when every
    // connection thread has ended. Idempotent.
    void stop();
    std::size_t open_connections() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The text form of a socket address's IP (IPv4-mapped IPv6 as written).
std::optional<std::string> peer_of_socket(int socket);

struct InterfaceAddress {
    std::string interface;
    std::string address;  // dotted decimal
};
// Every IPv4 address of the computer's interfaces, in the order the system
// lists them.
std::expected<std::vector<InterfaceAddress>, std::string> ipv4_interfaces();

}  // namespace platform::http
