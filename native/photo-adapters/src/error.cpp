/*
 * Gives the two kinds of failure, OVAppleError and PlatformError, their debug and user-facing
 * texts. The free functions at the end take a Failure holding either kind and pass the call on to
 * the one inside.
 */
#include "ov_apple/error.hpp"

#include <array>
#include <charconv>

namespace ov_apple {

namespace {

// Indexed by the numeric value of kind_ without a range check, so order and length must follow the
// Case enumeration.
constexpr std::array<std::string_view, 6> kCaseNames = {"unavailable",  "paused",       "timeout",
                                                        "invalidImage", "changedAsset", "unsupportedMedia"};

void append_escaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // there and be escaped as a control character.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                constexpr char hex[] = "0123456789abcdef";
                const auto byte = static_cast<unsigned char>(c);
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
            } else {
                out += c;
            }
        }
    }
}

std::string decimal(std::int64_t value) {
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room.
    char buffer[24];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

}  // namespace

// Only these two cases show their reason, as in unavailable("open_root_failed"); the others give
// the bare name, such as timeout.
std::string OVAppleError::description() const {
    std::string text(kCaseNames[static_cast<std::size_t>(kind_)]);
    if (kind_ == Case::unavailable || kind_ == Case::paused) {
        text += "(\"";
        append_escaped(text, reason_);
        text += "\")";
    }
    return text;
}

std::string OVAppleError::localized_description() const { return generic_localized_description(domain, code()); }

std::string generic_localized_description(std::string_view domain, std::int64_t code) {
    std::string text = "The operation couldn't be completed. (";
    text += domain;
    text += " error ";
    text += decimal(code);
    text += ".)";
    return text;
}

std::string PlatformError::description() const {
    std::string text = "Error Domain=" + domain + " Code=" + decimal(code) + " \"";
    append_escaped(text, localized_description);
    text += '"';
    return text;
}

std::string description(const Failure& failure) {
    return std::visit([](const auto& error) { return error.description(); }, failure);
}

// Assumes that whatever is not an OVAppleError is a PlatformError; with a third alternative
// std::get would throw.
std::string localized_description(const Failure& failure) {
    if (const auto* apple = std::get_if<OVAppleError>(&failure)) return apple->localized_description();
    return std::get<PlatformError>(failure).localized_description;
}

// Null for a platform failure; otherwise it points into failure and lives no longer than it.
const OVAppleError* apple_error(const Failure& failure) { return std::get_if<OVAppleError>(&failure); }

}  // namespace ov_apple
