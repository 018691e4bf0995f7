/*
 * Lays out calls and replies as bytes on top of the value codec. A call is its method name and its
 * arguments, one after the other. A reply starts with an envelope byte, followed by one value for
 * a success or by code, message and details for an error; no bytes at all mean not implemented.
 * The values share one buffer and one running offset, which keeps their padding the same on both
 * sides.
 */
#include "platform/channel/method_codec.hpp"

namespace platform::channel {
namespace {

// The first byte of a reply that is not empty; encode_reply() and decode_reply() must agree on it.
constexpr std::uint8_t envelope_success = 0;
constexpr std::uint8_t envelope_error = 1;

std::unexpected<CodecError> fail(const char* message, std::size_t offset) {
    return std::unexpected(CodecError{message, offset});
}

}  // namespace

// A call "go" with null arguments takes five bytes: 7, 2, the two letters, and 0.
std::expected<Bytes, CodecError> encode_method_call(const MethodCall& call) {
    Bytes out;
    if (auto r = encode_into(Value(call.method), out); !r) return std::unexpected(r.error());
    if (auto r = encode_into(call.arguments, out); !r) return std::unexpected(r.error());
    return out;
}

std::expected<MethodCall, CodecError> decode_method_call(std::span<const std::uint8_t> bytes) {
    // Each decode_at() moves this past the value it read, so the values must be read in the order
    // they were written.
    std::size_t at = 0;
    auto method = decode_at(bytes, at);
    if (!method) return std::unexpected(method.error());
    auto* name = method->get_string();
    if (!name) return fail("the method name is not text", 0);
    auto arguments = decode_at(bytes, at);
    if (!arguments) return std::unexpected(arguments.error());
    if (at != bytes.size()) return fail("bytes left after the call", at);
    return MethodCall{std::move(*name), std::move(*arguments)};
}

std::expected<Bytes, CodecError> encode_reply(const Reply& reply) {
    Bytes out;
    // Empty output differs from a success with a null result, which is the two bytes 0, 0.
    if (reply.is_not_implemented()) return out;
    if (const auto* result = reply.result()) {
        out.push_back(envelope_success);
        if (auto r = encode_into(*result, out); !r) return std::unexpected(r.error());
        return out;
    }
    const auto& error = *reply.error();
    out.push_back(envelope_error);
    if (auto r = encode_into(Value(error.code), out); !r) return std::unexpected(r.error());
    // A missing message is written as null, so that three values follow the envelope in each
    // error.
    if (auto r = encode_into(error.message ? Value(*error.message) : Value(), out); !r)
        return std::unexpected(r.error());
    if (auto r = encode_into(error.details, out); !r) return std::unexpected(r.error());
    return out;
}

std::expected<Reply, CodecError> decode_reply(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Reply::not_implemented();
    // Starts after the envelope but passes the whole span on, because the padding counts from the
    // first byte. A real as the result has its type at offset 1, six zero bytes, and the number at
    // offset 8.
    std::size_t at = 1;
    if (bytes[0] == envelope_success) {
        auto result = decode_at(bytes, at);
        if (!result) return std::unexpected(result.error());
        if (at != bytes.size()) return fail("bytes left after the reply", at);
        return Reply::success(std::move(*result));
    }
    if (bytes[0] != envelope_error) return fail("unknown reply envelope", 0);
    auto code = decode_at(bytes, at);
    if (!code) return std::unexpected(code.error());
    if (!code->is_string()) return fail("the error code is not text", 1);
    // Kept because decode_at() moves the offset on, while the error below should point at where
    // the message began.
    const auto message_at = at;
    auto message = decode_at(bytes, at);
    if (!message) return std::unexpected(message.error());
    if (!message->is_string() && !message->is_null()) return fail("the error message is not text", message_at);
    auto details = decode_at(bytes, at);
    if (!details) return std::unexpected(details.error());
    if (at != bytes.size()) return fail("bytes left after the reply", at);
    // Stays empty when the message was null, which restores a reply without a message.
    std::optional<std::string> text;
    if (auto* s = message->get_string()) text = std::move(*s);
    return Reply::error(std::move(*code->get_string()), std::move(text), std::move(*details));
}

}  // namespace platform::channel
