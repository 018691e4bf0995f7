/*
 * Runs httplib's server with its own handling of accepted sockets: each is counted against the
 * caps, wrapped in a stream with time and header limits, given to the library for one request, and
 * closed. A POST that passes the gate has its body collected and goes to the handler with a
 * `Responder`; the connection's thread then sleeps until an answer, a drop or the deadline.
 * Request code finds its stream through a thread-local pointer. One mutex guards the server's
 * shared lists, and each answer has its own. Stopping first wakes every waiter, then ends the
 * library's loop and joins it.
 */
#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace platform::http {

using Clock = std::chrono::steady_clock;

// Shared by the waiting connection thread and whoever answers. Both flags of progress, `response`
// and `dropped`, change only under `mutex`, and either one ends the wait.
struct Responder::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Response> response;
    bool dropped = false;  // nobody waits any more
};

Responder::Responder() : state_(std::make_shared<State>()) {}

void Responder::send(Response response) const {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->response || state_->dropped) return;
        state_->response = std::move(response);
    }
    state_->changed.notify_all();
}

// An answer sent before the drop is kept: `serve` takes `response` without looking at `dropped`.
void Responder::drop() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->dropped = true;
    }
    state_->changed.notify_all();
}

namespace {

// Never negative, since poll would then wait without limit, and capped at 2^30 ms (about 12 days)
// so that the value fits an int.
int remaining_ms(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for `events` on `fd` for at most `ms`; true when it came.
bool wait_for(int fd, short events, int ms) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, ms);
        if (ready < 0 && errno == EINTR) continue;
        // Poll also reports a hang-up or an error as ready; the recv or send that follows then
        // tells which it was.
        return ready > 0;
    }
}

// The numeric text of an IPv4 or IPv6 address, and its port when asked.
std::optional<std::string> address_text(const sockaddr_storage& address, int* port = nullptr) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    int number = 0;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        raw = &v4->sin_addr;
        number = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        raw = &v6->sin6_addr;
        number = ntohs(v6->sin6_port);
    } else {
        return std::nullopt;
    }
    if (port) *port = number;
    if (!::inet_ntop(address.ss_family, raw, text, sizeof(text))) return std::nullopt;
    return std::string(text);
}

// One connection's stream: reads buffered from the socket, each wait
// bounded by the idle rule and the deadline; the request line and headers
// together within their budget; writes bounded by the deadline.
class ConnectionStream final : public httplib::Stream {
public:
    // The deadline is fixed once here, so no later traffic extends it. `limits` is held by
    // reference and must outlive the stream.
    ConnectionStream(int fd, std::optional<std::string> peer, const Limits& limits)
        : fd_(fd), peer_(std::move(peer)), limits_(limits), deadline_(Clock::now() + limits.deadline) {}

    // Bytes already buffered must be checked first, because poll knows only what is still in the
    // kernel.
    bool is_readable() const override { return position_ < filled_ || wait_for(fd_, POLLIN, wait_budget()); }
    bool is_writable() const override { return !aborted_ && wait_for(fd_, POLLOUT, remaining_ms(deadline_)); }

    ssize_t read(char* ptr, size_t size) override {
        if (aborted_) return -1;
        if (position_ == filled_) {
            const ssize_t got = fill();
            // Zero means the peer ended its input, -1 a timeout or an error; both go to the
            // library as they are.
            if (got <= 0) return got;
        }
        std::size_t n = std::min(size, filled_ - position_);
        if (in_headers_) {
            // Counts bytes handed out, not bytes received, so body bytes that share the buffer
            // with the headers are not charged. With a budget of 8192 and 8000 used, a read of 500
            // gets 192 and the next one fails.
            if (header_bytes_ >= limits_.max_header_bytes) return -1;
            n = std::min(n, limits_.max_header_bytes - header_bytes_);
            header_bytes_ += n;
        }
        std::memcpy(ptr, buffer_ + position_, n);
        position_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t sent = 0;
        while (sent < size) {
            // The remaining time is computed anew for each piece, so a peer that reads slowly
            // cannot stretch the write by taking a little at a time.
            if (aborted_ || !wait_for(fd_, POLLOUT, remaining_ms(deadline_))) return -1;
            const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return -1;
            }
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    // The library fills the request's remote address from here, so the gate and the handler see
    // the same peer that the per-address cap counted. The port is not kept and reads as 0.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_.value_or(std::string());
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ip.clear();
        port = 0;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
        ip = address_text(address, &port).value_or(std::string());
    }
    socket_t socket() const override { return fd_; }

    void end_headers() { in_headers_ = false; }
    // Nothing more goes out: the request is dropped without an answer.
    void abort() { aborted_ = true; }
    Clock::time_point deadline() const { return deadline_; }

private:
    // The nearer limit wins: with an idle limit of 20000 ms, 45000 ms left to the deadline gives
    // 20000, and 5000 ms left gives 5000.
    int wait_budget() const {
        return std::min(remaining_ms(deadline_), static_cast<int>(std::min<long long>(limits_.idle.count(), 1 << 30)));
    }
    // Overwrites the buffer from its start, so it may be called only when everything in it has
    // been consumed.
    ssize_t fill() {
        if (!wait_for(fd_, POLLIN, wait_budget())) return -1;  // silent too long, or past the deadline
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer_, sizeof(buffer_), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            position_ = 0;
            filled_ = static_cast<std::size_t>(n);
            return n;
        }
    }

    int fd_;
    std::optional<std::string> peer_;
    const Limits& limits_;
    Clock::time_point deadline_;
    char buffer_[16384];
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    bool in_headers_ = true;
    std::size_t header_bytes_ = 0;
    bool aborted_ = false;
};

// Set only while `process_request` runs on this thread, which lets `serve` reach the deadline and
// `abort` of its own connection.
thread_local ConnectionStream* t_stream = nullptr;

// Sends what is left to send, then reads and drops what the peer still
// sends for a short, bounded while, so that closing does not reset the
// connection before the peer has read the answer.
void linger_and_close(int fd, std::chrono::milliseconds longest) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + longest;
    char sink[16384];
    std::size_t dropped = 0;
    // Ends at whichever comes first: the time limit, the peer's close or an error, or 1 MiB thrown
    // away, which is 64 full buffers.
    while (dropped < (std::size_t{1} << 20) && wait_for(fd, POLLIN, remaining_ms(until))) {
        const ssize_t n = ::recv(fd, sink, sizeof(sink), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        dropped += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Accepts digits only, with nothing before or after: "12" gives 12, while "+5", " 5", "5x" and a
// number beyond 64 bits give none.
std::optional<std::uint64_t> parse_length(const std::string& text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Ignores case and looks anywhere in the value, so "gzip, Chunked" counts too.
bool chunked(const httplib::Request& request) {
    std::string value = request.get_header_value("Transfer-Encoding");
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value.find("chunked") != std::string::npos;
}

}  // namespace

// Derives from the library's server to replace its socket handling and to reach its listening
// socket. Its handlers run on many connection threads at once, so `admit` and `handle` must bear
// concurrent calls.
struct Server::Impl final : public httplib::Server {
    explicit Impl(platform::http::Options options_) : options(std::move(options_)) {
        // Each open connection holds a thread until it ends. The four extra threads are there to
        // turn away further connections while every slot is taken.
        const std::size_t threads = options.limits.max_connections + 4;
        new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            if (auto refused = gate(request)) {
                response.status = *refused;
                return HandlerResponse::Handled;
            }
            return HandlerResponse::Unhandled;
        });
        // The interim answer is sent only to a request that passes the gate.
        set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
            // A request that expects 100 and passes is gated again before routing, so `admit` can
            // run twice for one request.
            if (auto refused = gate(request)) {
                response.status = *refused;
                return *refused;
            }
            return 100;
        });
        // Taking a content reader keeps the library from reading the body itself, which leaves the
        // size limit to `serve`.
        Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) { serve(request, response, reader); });
    }

    std::optional<int> gate(const httplib::Request& request) {
        Head head{request.method, request.path, request.remote_addr, std::nullopt};
        const std::size_t lengths = request.get_header_value_count("Content-Length");
        std::optional<std::uint64_t> length;
        if (lengths == 1) length = parse_length(request.get_header_value("Content-Length"));
        head.content_length = length;
        // `admit` comes first, so its status wins over 400 and 413. It sees no length when the
        // header is missing, repeated or not a plain number.
        if (options.admit)
            if (auto refused = options.admit(head)) return refused;
        // Repeated or unreadable lengths, or a length beside chunked coding, leave the end of the
        // body in doubt.
        if (lengths > 1 || (lengths == 1 && !length) || (lengths == 1 && chunked(request))) return 400;
        // A chunked body announces no size, so it passes here and is measured in `serve` as it
        // arrives.
        if (length && *length > options.limits.max_body_bytes) return 413;
        return std::nullopt;
    }

    void serve(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
        std::string body;
        if (request.has_header("Content-Length") || chunked(request)) {
            bool over = false;
            const bool read = reader([&](const char* data, std::size_t length) {
                // Subtracting cannot wrap, since `body` never grows past the limit. With a limit
                // of 524288 and 524000 held, a piece of 288 fits and one of 289 does not.
                if (length > options.limits.max_body_bytes - body.size()) {
                    over = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
            // Must be tested before `read`, because stopping the reader for size makes it report
            // failure as well.
            if (over) {
                response.status = 413;
                return;
            }
            if (!read) {
                response.status = options.unreadable_body_status;
                return;
            }
        }
        Responder responder;
        const auto state = responder.state();
        {
            // The test and the insert share one lock, so a request either sees `stopping` or is in
            // `waiting` when `drop_all` copies it.
            std::lock_guard lock(mutex);
            if (stopping) {
                if (t_stream) t_stream->abort();
                return;
            }
            waiting.insert(state);
        }
        if (options.handle)
            options.handle(Request{request.method, request.path, request.remote_addr, std::move(body)}, responder);
        std::optional<Response> answer;
        {
            std::unique_lock lock(state->mutex);
            const auto until = t_stream ? t_stream->deadline() : Clock::now();
            // The condition is checked before sleeping, so an answer given inside `handle` is
            // taken at once. Time spent in `handle` counts against the deadline.
            state->changed.wait_until(lock, until, [&] { return state->response.has_value() || state->dropped; });
            // Set under the same lock that takes the answer, so a `send` after a timeout finds it
            // and does nothing.
            state->dropped = true;
            answer = std::move(state->response);
        }
        {
            std::lock_guard lock(mutex);
            waiting.erase(state);
        }
        if (!answer) {
            // Without this the library would still write a response of its own; an aborted stream
            // makes that write fail.
            if (t_stream) t_stream->abort();
            return;
        }
        response.status = answer->status;
        if (!answer->content_type.empty())
            response.set_content(std::move(answer->body), answer->content_type.c_str());
        else
            response.body = std::move(answer->body);
    }

    // The library calls this on a pool thread for each accepted socket. The descriptor belongs to
    // this method, and every path closes it.
    bool process_and_close_socket(socket_t fd) override {
        const std::optional<std::string> peer = options.peer_address ? options.peer_address(fd) : peer_of_socket(fd);
        // Sockets whose peer is unknown share one key, and so one per-address cap.
        const std::string key = peer.value_or(std::string());
        {
            std::unique_lock lock(mutex);
            if (stopping) {
                lock.unlock();
                ::close(fd);
                return false;
            }
            if (open.size() >= options.limits.max_connections || per_address[key] >= options.limits.max_per_address) {
                // The lookup with [] creates a zero entry; removing it keeps refused addresses
                // from piling up in the map.
                if (per_address[key] == 0) per_address.erase(key);
                // Refusing can take some 400 ms of waiting on the peer, so the lock is released
                // first.
                lock.unlock();
                static constexpr char busy[] =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                if (wait_for(fd, POLLOUT, 200)) (void)::send(fd, busy, sizeof(busy) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                linger_and_close(fd, std::chrono::milliseconds(200));
                return false;
            }
            open.insert(fd);
            ++per_address[key];
        }
        bool served = false;
        {
            ConnectionStream stream(fd, peer, options.limits);
            t_stream = &stream;
            bool closed = false;
            // Passing true makes the library close after this request. The callback runs once the
            // headers are parsed and ends the header budget before the body is read.
            served = process_request(stream, true, closed, [&](httplib::Request&) { stream.end_headers(); });
            // Cleared before the stream goes out of scope, so the pointer never outlives it.
            t_stream = nullptr;
        }
        {
            // Out of the list before the descriptor can be reused.
            std::lock_guard lock(mutex);
            open.erase(fd);
            if (--per_address[key] == 0) per_address.erase(key);
        }
        linger_and_close(fd, std::chrono::milliseconds(1000));
        return served;
    }

    void widen_backlog() { ::listen(svr_sock_, 64); }

    void drop_all() {
        std::vector<std::shared_ptr<Responder::State>> states;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            // Shut down but not closed: this wakes a thread blocked on the socket, which still
            // owns the descriptor and closes it.
            for (int fd : open) ::shutdown(fd, SHUT_RDWR);
            // Copied so that each state can be locked after the server's mutex is released; the
            // two kinds of lock are never held together. The copies also keep a state alive if its
            // request ends meanwhile.
            states.assign(waiting.begin(), waiting.end());
        }
        for (const auto& state : states) {
            {
                std::lock_guard lock(state->mutex);
                state->dropped = true;
            }
            state->changed.notify_all();
        }
    }

    // Read by connection threads without a lock, so it must not change once the listener runs.
    platform::http::Options options;
    // Guards `stopping`, `open`, `per_address` and `waiting`.
    mutable std::mutex mutex;
    bool stopping = false;
    std::set<int> open;
    // Holds no zero counts between locks, so it has at most one entry per open connection.
    std::map<std::string, std::size_t> per_address;
    std::set<std::shared_ptr<Responder::State>> waiting;
    std::thread listener;
    int bound_port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::expected<std::unique_ptr<Server>, std::string> Server::start(Options options) {
    // Copied because `options` is moved away next, while binding and the error text still need the
    // address.
    const std::string address = options.bind_address;
    auto impl = std::make_unique<Impl>(std::move(options));
    const int port = impl->bind_to_any_port(address);
    if (port <= 0) return std::unexpected("Cannot listen on " + address + ": " + std::strerror(errno));
    impl->bound_port = port;
    // The library's backlog of 5 makes a burst of phones wait for SYN
    // retransmits; listening again widens it.
    impl->widen_backlog();
    // The object stays at its heap address when the pointer moves into `Server`, so the thread's
    // raw pointer remains valid until `stop` has joined it.
    Impl* raw = impl.get();
    impl->listener = std::thread([raw] { raw->listen_after_bind(); });
    // Until the loop runs, its stop would be missed; it marks itself
    // running first thing.
    while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const noexcept { return impl_->bound_port; }

// Connections are dropped first; otherwise the join would wait for each of them to finish by
// itself. It must not be called from `handle`, whose thread the join waits for.
void Server::stop() {
    if (!impl_) return;
    impl_->drop_all();
    impl_->httplib::Server::stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

// Connections that were refused, or are only lingering before their close, are not counted.
std::size_t Server::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->open.size();
}

// Gives none when the socket has no connected peer any more or its address is not an IP one.
std::optional<std::string> peer_of_socket(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return address_text(address);
}

}  // namespace platform::http
