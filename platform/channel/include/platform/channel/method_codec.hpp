#pragma once
// The standard method codec, over the message codec:
//
//   call           the method name as a string value, then the arguments
//                  value
//   success reply  byte 0, then the result value
//   error reply    byte 1, then the code (string), the message (string or
//                  null) and the details (any value)
//   not implemented  the empty reply: no bytes at all
//
// Events of an event channel use the two reply envelopes (an event is a
// success, a stream error an error) and the empty one for the end of the
// stream.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "platform/channel/codec.hpp"
#include "platform/channel/value.hpp"

namespace platform::channel {

struct MethodCall {
    std::string method;
    Value arguments;
    friend bool operator==(const MethodCall&, const MethodCall&) = default;
};

struct MethodError {
    std::string code;
    std::optional<std::string> message;
    Value details;
    friend bool operator==(const MethodError&, const MethodError&) = default;
};

struct NotImplemented {
    friend bool operator==(const NotImplemented&, const NotImplemented&) = default;
};

// One answer to a method call: a result, an error or not implemented.
class Reply {
public:
    static Reply success(Value result = {}) { return Reply(std::move(result)); }
    static Reply error(std::string code, std::optional<std::string> message = std::nullopt, Value details = {}) {
        return Reply(MethodError{std::move(code), std::move(message), std::move(details)});
    }
    static Reply not_implemented() { return Reply(NotImplemented{}); }

    bool is_success() const noexcept { return std::holds_alternative<Value>(content_); }
    bool is_error() const noexcept { return std::holds_alternative<MethodError>(content_); }
    bool is_not_implemented() const noexcept { return std::holds_alternative<NotImplemented>(content_); }

    // Null unless the reply is of that kind.
    const Value* result() const noexcept { return std::get_if<Value>(&content_); }
    Value* result() noexcept { return std::get_if<Value>(&content_); }
    const MethodError* error() const noexcept { return std::get_if<MethodError>(&content_); }

    const std::variant<Value, MethodError, NotImplemented>& content() const noexcept { return content_; }

    friend bool operator==(const Reply&, const Reply&) = default;

private:
    explicit Reply(std::variant<Value, MethodError, NotImplemented> content) : content_(std::move(content)) {}
    std::variant<Value, MethodError, NotImplemented> content_;
};

std::expected<Bytes, CodecError> encode_method_call(const MethodCall& call);
std::expected<MethodCall, CodecError> decode_method_call(std::span<const std::uint8_t> bytes);

std::expected<Bytes, CodecError> encode_reply(const Reply& reply);
// The empty input is not implemented; anything else must be one whole
// envelope.
std::expected<Reply, CodecError> decode_reply(std::span<const std::uint8_t> bytes);

}  // namespace platform::channel
