/*
 * Checks the raw buffers of the C boundary and turns them into borrowed views or a parsed JSON
 * value. Size and null checks come before any byte is read; identifiers then pass the UTF-8 check,
 * while a JSON body goes through the raw body check to the reader. Nothing is copied until the
 * reader builds its value, so views must not outlive the caller's buffer.
 */
#include "ov_ffi/c_api.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "ov_base/utf8.hpp"
#include "ov_json/value.hpp"

namespace ov_ffi::c_api {

// The texts name where the well-formed prefix ends and, for a bad sequence,
// how many of its bytes are wrong (1 to 3): the lead byte and the
// continuation bytes that were acceptable before the one that was not.
std::expected<void, std::string> check_utf8(std::string_view bytes) {
    const auto error = ov_base::utf8_error(bytes);
    if (!error) return {};
    // Length 0 means the input ended inside a sequence: "ab" followed by a lone 0xC3 reports index
    // 2.
    if (error->length == 0)
        return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(error->valid_up_to));
    return std::unexpected("invalid utf-8 sequence of " + std::to_string(error->length) + " bytes from index " +
                           std::to_string(error->valid_up_to));
}

std::expected<std::string_view, std::string> text(const std::uint8_t* pointer, std::uint64_t length) {
    // Checked while the length is still 64 bits wide, so the later cast to size_t cannot cut it
    // short.
    if (length > kMaxIdentifierBytes) return std::unexpected(std::string("FFI identifier too long"));
    if (pointer == nullptr && length != 0) return std::unexpected(std::string("Invalid FFI buffer"));
    if (length == 0) return std::string_view{};
    const std::string_view bytes(reinterpret_cast<const char*>(pointer), static_cast<std::size_t>(length));
    if (auto ok = check_utf8(bytes); !ok) return std::unexpected(std::move(ok.error()));
    return bytes;
}

std::expected<std::span<const std::uint8_t>, std::string> body(const std::uint8_t* pointer, std::uint64_t length) {
    // Exactly 16,777,216 bytes pass; one more is refused with the same text as a null pointer.
    if (length > kMaxBodyBytes || (pointer == nullptr && length != 0))
        return std::unexpected(std::string("Invalid FFI buffer"));
    if (length == 0) return std::span<const std::uint8_t>{};
    return std::span<const std::uint8_t>(pointer, static_cast<std::size_t>(length));
}

std::expected<nlohmann::json, std::string> json_body(const std::uint8_t* pointer, std::uint64_t length,
                                                     bool refuse_repeated_keys) {
    auto bytes = body(pointer, length);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return ov_json::parse_value(text, {.max_bytes = kMaxBodyBytes,
                                       .repeated_keys = refuse_repeated_keys ? ov_json::RepeatedKeys::Refuse
                                                                             : ov_json::RepeatedKeys::KeepLast});
}

}  // namespace ov_ffi::c_api
