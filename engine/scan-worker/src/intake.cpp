/*
 * Takes in request bytes from a descriptor or a file, turns them into a scan request, and then
 * watches the same input for a cancel line. A request is first parsed shallowly, so large members
 * stay text, and decode_request later writes it out and reads it back as a ScanRequest.
 * LineReader's methods share buffer_ and start_: bytes before start_ are consumed, bytes after it
 * are pending. read_request_line has to finish before listen_for_cancel gets the reader, because
 * the listener carries on from whatever is still buffered.
 */
#include <ov_worker/intake.hpp>

#include <ov_base/utf8.hpp>
#include <ov_json/record.hpp>
#include <ov_json/shallow.hpp>
#include <ov_json/value.hpp>

#include <platform/fs/fs.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ov_worker {
namespace {

constexpr std::size_t kChunk = 65536;

const ov_json::Limits kRequestLimits{.max_bytes = kTransportLimit, .max_nesting = ov_json::kMaxNesting};

// UTF-8 is checked over the whole text first, so members that stay undecoded here have been
// checked too.
std::expected<nlohmann::json, Error> parse(std::string_view text) {
    if (!ov_base::valid_utf8(text)) return std::unexpected(Error{std::string(kInvalidUtf8)});
    // The worker looks at a few members and at "location"."path"; the rest,
    // the digest cache above all, stays text until it is decoded.
    auto value = ov_json::parse_shallow(text, kRecordLimits);
    if (!value) return std::unexpected(Error{std::move(value.error())});
    // "location" is opened one level further so that its "path" can be looked up as a plain
    // member. If that second parse fails, the member is left as it was and no error is raised
    // here.
    if (value->is_object())
        if (const auto location = value->find("location");
            location != value->end() && ov_json::is_object_value(*location))
            if (auto opened = ov_json::parse_shallow(ov_json::raw_text(*location), kRequestLimits))
                *location = std::move(*opened);
    return std::move(*value);
}

}  // namespace

// Appends up to `most` bytes behind the pending ones and returns how many came, 0 at end of input.
// The consumed front is dropped just when nothing is pending, so callers may keep offsets relative
// to start_ across a call, but not pointers into the buffer.
std::expected<std::size_t, Error> LineReader::fill(std::size_t most) {
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    const std::size_t old = buffer_.size();
    // Doubling, but no further than a whole request needs: a maximal request
    // line must not cost twice its size here.
    if (old + most > buffer_.capacity())
        buffer_.reserve(std::max(old + most, std::min(2 * buffer_.capacity(), kTransportLimit + 1)));
    // The buffer is widened before the read and cut back afterwards, on failure to its old size,
    // so filler bytes are never taken for input.
    buffer_.resize(old + most);
    {
        const auto n = platform::fs::read_some(fd_, std::span<char>(buffer_.data() + old, most));
        if (n) {
            buffer_.resize(old + *n);
            return *n;
        }
        buffer_.resize(old);
        return std::unexpected(os_error(n.error().value));
    }
}

// Returns the next line with its line feed. Without a line feed in the first `limit` bytes it
// returns those bytes with overflow set, and the rest of the line stays pending. At end of input
// it returns what is left, so empty text means there is no more.
std::expected<LineReader::Line, Error> LineReader::read_line(std::size_t limit) {
    std::size_t scanned = 0;  // bytes of the pending line known to hold no line feed
    for (;;) {
        const std::size_t pending = buffer_.size() - start_;
        // The search stops at the limit even if more is buffered: with limit 4 and "abcd\n"
        // pending, the result is "abcd" with overflow set, and "\n" stays behind.
        const std::size_t look = std::min(pending, limit);
        if (look > scanned) {
            const void* hit = std::memchr(buffer_.data() + start_ + scanned, '\n', look - scanned);
            if (hit != nullptr) {
                const std::size_t end = static_cast<const char*>(hit) - buffer_.data() + 1;
                if (start_ == 0 && end == buffer_.size()) {
                    // the usual request line: handed over, not copied
                    Line line{std::move(buffer_), false};
                    // A moved-from string has no specified content, so it is replaced by an empty
                    // one; start_ is 0 already.
                    buffer_ = std::string();
                    return line;
                }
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
        // pending is below limit here, so at least one byte is asked for and a count of 0 can be
        // read as end of input.
        auto got = fill(std::min(kChunk, limit - pending));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
            Line line{buffer_.substr(start_), false};
            start_ = buffer_.size();
            return line;
        }
    }
}

// Drops input through the next line feed and returns true, or false if the input ends first. Bytes
// after the line feed stay pending. Each chunk without one is marked consumed, so fill empties the
// buffer and a long line does not pile up in memory.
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
    auto opened = platform::fs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!opened) return std::unexpected(os_error(opened.error().value));
    const int fd = opened->get();
    const int flags = ::fcntl(fd, F_GETFL);
    // Later reads should wait for data instead of failing because none is there yet.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string bytes;
    // The one extra byte tells a file of exactly kTransportLimit bytes, which is accepted, from a
    // longer one, without reading the longer one to its end.
    const std::size_t most = kTransportLimit + 1;
    for (;;) {
        const std::size_t want = std::min(kChunk, most - bytes.size());
        if (want == 0) break;
        const std::size_t old = bytes.size();
        bytes.resize(old + want);
        const auto n = platform::fs::read_some(fd, std::span<char>(bytes.data() + old, want));
        if (!n) return std::unexpected(os_error(n.error().value));
        bytes.resize(old + *n);
        if (*n == 0) break;
    }
    if (bytes.size() > kTransportLimit) return std::unexpected(Error{std::string(kTransportExceeded)});
    return bytes;
}

// The line feed counts towards the limit. Asking for one byte more lets a request of exactly
// kTransportLimit bytes that ends with the input pass, where the bare limit would report overflow.
std::expected<nlohmann::json, Error> read_request_line(LineReader& input) {
    auto line = input.read_line(kTransportLimit + 1);
    if (!line) return std::unexpected(line.error());
    if (line->overflow || line->text.size() > kTransportLimit)
        return std::unexpected(Error{std::string(kTransportExceeded)});
    return parse(line->text);
}

std::expected<nlohmann::json, Error> parse_request_bytes(std::string_view bytes) { return parse(bytes); }

// Writes the shallow request out as one text and reads the record from that. The request is taken
// by value so it can be released in between.
std::expected<ov_scan::ScanRequest, Error> decode_request(nlohmann::json request) {
    ov_json::Writer text;
    try {
        // sized up front: grown by doubling, the text of a maximal request
        // would take twice its length
        std::size_t size = 2;
        // This is just a reservation: a low estimate costs a reallocation, not a wrong result.
        if (request.is_object())
            for (const auto& [key, value] : request.items())
                size += key.size() + 4 + ov_json::raw_text(value).size() + 24;
        text.out.reserve(size);
        text.value(request);
    } catch (const ov_json::Failure& failure) {
        return std::unexpected(Error{failure.message});
    } catch (const std::exception& e) {
        return std::unexpected(Error{e.what()});
    }
    // Frees the parsed tree before decoding, so that tree, text and decoded record are not all
    // held at once.
    request = nullptr;
    auto decoded = ov_json::read<ov_scan::ScanRequest>(text.out);
    if (!decoded) return std::unexpected(Error{std::move(decoded.error())});
    return std::move(*decoded);
}

// Expects the line feed to be gone already and drops one carriage return itself. Text that does
// not parse, or is not an object, is simply not a cancel line.
bool is_cancel_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = ov_json::parse_shallow(line, kRequestLimits);  // only "type" counts
    if (!value || !value->is_object()) return false;
    const auto type = value->find("type");
    return type != value->end() && type->is_string() && type->get_ref<const std::string&>() == "cancel";
}

// Runs on its own thread and shares ownership of the reader. End of input, a read error or a line
// that is not UTF-8 ends the listening without cancelling, so closing standard input does not stop
// a scan. Other lines are passed over.
void listen_for_cancel(std::shared_ptr<LineReader> input, ov_scan::Cancellation cancellation) {
    for (;;) {
        auto line = input->read_line(kTransportLimit);
        // A blank line still carries its line feed, so empty text can only be end of input.
        if (!line || line->text.empty()) return;
        if (line->overflow) {
            // Too long to be a cancel line; pass over the rest of it.
            auto more = input->skip_line();
            if (!more || !*more) return;
            continue;
        }
        std::string_view text = line->text;
        if (text.back() == '\n') text.remove_suffix(1);
        if (!ov_base::valid_utf8(text)) return;
        if (is_cancel_line(text)) {
            cancellation.cancel();
            return;
        }
    }
}

}  // namespace ov_worker
