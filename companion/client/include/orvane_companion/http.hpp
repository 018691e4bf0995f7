#pragma once
// The phone side's HTTP: one POST at a time per call, bounded in total time
// and in answer size. The real client is Qt's network access manager; tests
// give their own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/ui/async.hpp"

namespace orvane::companion {

struct HttpAnswer {
    int status = 0;
    std::string body;
    // The answer grew past the size limit; reading stopped there.
    bool oversized = false;
};

// The exchange itself failed: a time-out, a refused or dropped connection,
// a closed client. Never a refusal of the computer.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // POSTs `body` as application/json; fails with TransportError.
    virtual platform::ui::Task<HttpAnswer> post(std::string url, std::string body) = 0;
    // Ends every request in flight (each fails) and refuses new ones.
    virtual void close() = 0;
};

struct HttpOptions {
    // From connecting to the answer's last byte.
    std::chrono::milliseconds timeout{30000};
    std::size_t max_answer_bytes = 524288;
    // The clock of the time-out; Qt's timers when none is given.
    platform::ui::Clock* clock = nullptr;
};

std::unique_ptr<HttpClient> make_qt_http_client(HttpOptions options = {});

}  // namespace orvane::companion
