/*
 * Gives tests a blocking TCP client below the HTTP level, so they can send broken, partial or slow
 * requests and see the raw answer. The constructor connects, `send` and `finish_sending` write,
 * and `read_all` collects bytes until the server closes. A failed bind or connect leaves the
 * object without a socket, which `connected` reports; a later close by the server does not change
 * that. The static helpers build a request and take an answer apart without touching the socket.
 */
#pragma once
// A raw-socket HTTP client for tests on loopback: connects from a chosen
// 127.0.0.x source, sends bytes as they are given and reads the answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http::testing {

class RawClient {
public:
    // Connects to 127.0.0.1:`port` from `source` (another 127.0.0.x).
    explicit RawClient(int port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        // Binding before connecting fixes the source address the server sees; the port stays 0, so
        // the system picks a free one.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            close();
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) close();
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Closes only the sending half: the server sees the end of the input, while `read_all` can
    // still receive the answer.
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

    // Everything until the server closes, or none when it stays open past
    // `within`.
    std::optional<std::string> read_all(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        std::string out;
        const auto until = std::chrono::steady_clock::now() + within;
        char buffer[16384];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            // Leaving here at zero matters because poll takes a negative timeout as no limit.
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
            // A close and a receive error both end the read with what has arrived so far, which
            // may be empty.
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // The status of an answer text, 0 when there is none.
    static int status_of(const std::optional<std::string>& answer) {
        // Twelve characters is the shortest text with a status: in "HTTP/1.1 503" the code starts
        // at index 9.
        if (!answer || answer->size() < 12 || !answer->starts_with("HTTP/1.1 ")) return 0;
        return std::stoi(answer->substr(9, 3));
    }
    static std::string body_of(const std::string& answer) {
        const auto end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
    static std::string post(std::string_view path, std::string_view body) {
        return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + std::string(body);
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

}  // namespace platform::http::testing
