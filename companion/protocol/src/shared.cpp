/*
 * Gathers the helpers that the companion code shares: exceptions carrying a ready-made text,
 * conversions to and from text, identifier checks, random bytes and a detached JSON copy. Library
 * calls that report failure in their result are turned into exceptions here, FormatException for
 * bad text and runtime_error for a failed digest or random source. The predicates answer with a
 * bool, and _checkedId builds on one of them to throw instead.
 */
#include "companion_protocol/shared.hpp"

#include <nlohmann/json.hpp>

#include "ov_base/hex.hpp"
#include "ov_base/os_error.hpp"
#include "ov_base/utf8.hpp"
#include "ov_json/value.hpp"
#include "platform/crypto/crypto.hpp"

namespace orvane::companion {

namespace crypto = platform::crypto;

CompanionException::CompanionException(std::string error_, std::string message_)
    : error(std::move(error_)), message(std::move(message_)),
      text_("CompanionException(" + error + "): " + message) {}

FileSystemException::FileSystemException(std::string message_, std::string path_, int os_error_)
    : message(std::move(message_)), path(std::move(path_)), os_error(os_error_),
      text_("FileSystemException: " + message + ", path = '" + path + "'") {
    // Zero means there is no system cause, and the text then ends after the path.
    if (os_error != 0)
        text_ += " (OS Error: " + ov_base::os_error_description(os_error) + ", errno = " + std::to_string(os_error) + ")";
}

StateError::StateError(std::string message_) : message(std::move(message_)), text_("Bad state: " + message) {}

// Counts the length as UTF-16 would: "é" gives 1, a character from 0x10000 up gives 2 although it
// takes four bytes here. The loop ends only because each decode advances by at least one byte.
std::size_t utf16_length(std::string_view text) noexcept {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += ov_base::decode_utf8(text, i, cp);
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

FormatException::FormatException(std::string message_)
    : message(std::move(message_)), text_("FormatException: " + message) {}

Bytes _unb64(std::string_view text) {
    auto bytes = crypto::base64_decode_lenient(text);
    if (!bytes) throw FormatException("Invalid base64url text.");
    return std::move(*bytes);
}

std::string _b64(std::span<const std::uint8_t> bytes) { return crypto::base64url_encode(bytes, true); }

// Works for differing lengths: "ab" against "ab" plus a zero byte has no differing position, but
// the seed 2 ^ 3 = 1 keeps the result unequal.
bool _constantEqual(std::string_view a, std::string_view b) {
    const std::size_t longer = std::max(a.size(), b.size());
    // The lengths' difference seeds the result; a missing byte counts as 0,
    // and every position is visited whatever the bytes hold.
    std::size_t difference = a.size() ^ b.size();
    for (std::size_t i = 0; i < longer; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<std::size_t>(x ^ y);
    }
    return difference == 0;
}

// Accepts 1 to 80 characters. Neither dot nor slash is in the set, so an accepted id holds no path
// separator and cannot be "..".
bool is_opaque_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > 80) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string _checkedId(const nlohmann::json& value) {
    // The type test must come first, as get_ref throws the JSON library's own exception on a value
    // that is not a string.
    if (!value.is_string() || !is_opaque_id(value.get_ref<const std::string&>()))
        throw CompanionException("invalid_id", "Invalid opaque identifier.");
    return value.get<std::string>();
}

// A SHA-256 digest has 32 bytes, hence 64 hex digits, the length is_peer_id asks for.
std::string _peerId(std::span<const std::uint8_t> key) {
    auto digest = crypto::sha256(key);
    if (!digest) throw std::runtime_error(digest.error().message);
    return ov_base::to_hex(*digest);
}

bool is_peer_id(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    // Upper case is refused, so one digest has one spelling and ids can be compared as plain text.
    for (char c : text)
        if (!ov_base::is_lower_hex_digit(c)) return false;
    return true;
}

Bytes _randomBytes(std::size_t count) {
    auto bytes = crypto::random_bytes(count);
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return std::move(*bytes);
}

nlohmann::json _snapshot(const nlohmann::json& object) {
    auto text = ov_json::dump(object);
    if (!text) throw FormatException(text.error());
    // The limit is the text's own size, so it does not turn away a large object.
    auto copy = ov_json::parse_value(*text, {.max_bytes = text->size()});
    if (!copy) throw FormatException(copy.error());
    return std::move(*copy);
}

}  // namespace orvane::companion
