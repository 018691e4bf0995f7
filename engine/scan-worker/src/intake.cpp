#include <ov_worker/intake.hpp>

#include <ov_json/value.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ov_worker {
namespace {

constexpr std::size_t kChunk = 65536;

const ov_json::Limits kRequestLimits{.max_bytes = kTransportLimit, .max_nesting = ov_json::kMaxNesting};

std::expected<nlohmann::json, Error> parse(std::string_view text) {
    if (!ov_json::valid_utf8(text)) return std::unexpected(Error{std::string(kInvalidUtf8)});
    auto value = ov_json::parse_value(text, kRecordLimits);
    if (!value) return std::unexpected(Error{std::move(value.error())});
    return std::move(*value);
}

}  // namespace

std::expected<std::size_t, Error> LineReader::fill(std::size_t most) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + most);
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data() + old, most);
        if (n >= 0) {
            buffer_.resize(old + static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        const int error_number = errno;
        buffer_.resize(old);
        return std::unexpected(os_error(error_number));
    }
}

std::expected<LineReader::Line, Error> LineReader::read_line(std::size_t limit) {
    std::size_t scanned = 0;  // bytes of the pending line known to hold no line feed
    for (;;) {
        const std::size_t pending = buffer_.size() - start_;
        const std::size_t look = std::min(pending, limit);
        if (look > scanned) {
            const void* hit = std::memchr(buffer_.data() + start_ + scanned, '\n', look - scanned);
            if (hit != nullptr) {
                const std::size_t end = static_cast<const char*>(hit) - buffer_.data() + 1;
                Line line{buffer_.substr(start_, end - start_), false};
                start_ = end;
                return line;
            }
            scanned = look;
        }
        if (pending >= limit) {
            Line line{buffer_.substr(start_, limit), true};
            start_ += limit;
            return line;
        }
        auto got = fill(std::min(kChunk, limit - pending));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
            Line line{buffer_.substr(start_), false};
            start_ = buffer_.size();
            return line;
        }
    }
}

std::expected<bool, Error> LineReader::skip_line() {
    for (;;) {
        const std::size_t pending = buffer_.size() - start_;
        if (pending > 0) {
            const void* hit = std::memchr(buffer_.data() + start_, '\n', pending);
            if (hit != nullptr) {
                start_ = static_cast<const char*>(hit) - buffer_.data() + 1;
                return true;
            }
            start_ = buffer_.size();
        }
        auto got = fill(kChunk);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return false;
    }
}

std::expected<std::string, Error> read_limited(const std::string& path) {
    // Non-blocking only for the open, so a FIFO without a writer cannot hang it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(os_error(errno));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string bytes;
    const std::size_t most = kTransportLimit + 1;
    for (;;) {
        const std::size_t want = std::min(kChunk, most - bytes.size());
        if (want == 0) break;
        const std::size_t old = bytes.size();
        bytes.resize(old + want);
        const ssize_t n = ::read(fd, bytes.data() + old, want);
        if (n < 0) {
            const int error_number = errno;
            bytes.resize(old);
            if (error_number == EINTR) continue;
            ::close(fd);
            return std::unexpected(os_error(error_number));
        }
        bytes.resize(old + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    ::close(fd);
    if (bytes.size() > kTransportLimit) return std::unexpected(Error{std::string(kTransportExceeded)});
    return bytes;
}

std::expected<nlohmann::json, Error> read_request_line(LineReader& input) {
    auto line = input.read_line(kTransportLimit + 1);
    if (!line) return std::unexpected(line.error());
    if (line->overflow || line->text.size() > kTransportLimit)
        return std::unexpected(Error{std::string(kTransportExceeded)});
    return parse(line->text);
}

std::expected<nlohmann::json, Error> parse_request_bytes(std::string_view bytes) { return parse(bytes); }

bool is_cancel_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = ov_json::parse_value(line, kRequestLimits);
    if (!value || !value->is_object()) return false;
    const auto type = value->find("type");
    return type != value->end() && type->is_string() && type->get_ref<const std::string&>() == "cancel";
}

void listen_for_cancel(std::shared_ptr<LineReader> input, ov_scan::Cancellation cancellation) {
    for (;;) {
        auto line = input->read_line(kTransportLimit);
        if (!line || line->text.empty()) return;
        if (line->overflow) {
            // Too long to be a cancel line; pass over the rest of it.
            auto more = input->skip_line();
            if (!more || !*more) return;
            continue;
        }
        std::string_view text = line->text;
        if (text.back() == '\n') text.remove_suffix(1);
        if (!ov_json::valid_utf8(text)) return;
        if (is_cancel_line(text)) {
            cancellation.cancel();
            return;
        }
    }
}

}  // namespace ov_worker
