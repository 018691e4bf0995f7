#pragma once
// The one JSON writer of the adapters' records: compact, the keys of every
// object in byte order, absent optionals left out (never null), bytes as
// padded base64, reals in the fewest digits that read back at the field's own
// precision, the solidus escaped. A real that is not finite fails the call.

#include <expected>
#include <string>
#include <string_view>

#include "ov_apple/signals.hpp"

namespace ov_apple {

struct EncodingError {
    std::string message;
    friend bool operator==(const EncodingError&, const EncodingError&) = default;
};

// Builds one JSON object; keys may come in any order and are sorted on close.
class OVJsonObject {
public:
    void raw(std::string_view key, std::string json);
    void text(std::string_view key, std::string_view value);
    void integer(std::string_view key, std::int64_t value);
    void boolean(std::string_view key, bool value);
    void real32(std::string_view key, float value);
    void real64(std::string_view key, double value);
    void bytes(std::string_view key, const std::vector<std::uint8_t>& value);

    // The object's text, or the first failure met while filling it.
    std::expected<std::string, EncodingError> close() &&;

private:
    std::vector<std::pair<std::string, std::string>> members_;
    std::optional<EncodingError> failure_;
};

std::string json_string(std::string_view text);
std::string base64(const std::vector<std::uint8_t>& bytes);
std::expected<std::string, EncodingError> json_real32(float value);
std::expected<std::string, EncodingError> json_real64(double value);

// A JSON array of each item's text, or the first item's failure.
template <class T, class F>
std::expected<std::string, EncodingError> array_of(const std::vector<T>& items, F&& each) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto item = each(items[i]);
        if (!item) return std::unexpected(item.error());
        if (i) out += ',';
        out += *item;
    }
    out += ']';
    return out;
}

struct OVAppleEncoding {
    static std::expected<std::string, EncodingError> json(const OVAppleSignals& analysis);
    static std::expected<std::string, EncodingError> json(const OVFace& face);
    static std::expected<std::string, EncodingError> json(const OVRect& rect);
};

}  // namespace ov_apple
