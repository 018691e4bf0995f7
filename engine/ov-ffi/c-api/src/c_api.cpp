#include "ov_ffi/c_api.hpp"

#include <string>

namespace ov_ffi::c_api {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The decoder reports the index where the valid prefix ends and, for a bad
// sequence, how many of its bytes are wrong (1 to 3): the lead byte and the
// continuation bytes that were acceptable before the one that was not.
std::expected<void, std::string> check_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    const auto invalid = [](std::size_t length, std::size_t at) {
        return std::unexpected("invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
                               std::to_string(at));
    };
    const auto incomplete = [](std::size_t at) {
        return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(at));
    };
    while (i < n) {
        const unsigned char first = s[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        if (first >= 0xC2 && first <= 0xDF) width = 2;
        else if (first >= 0xE0 && first <= 0xEF) width = 3;
        else if (first >= 0xF0 && first <= 0xF4) width = 4;
        else return invalid(1, i);

        if (i + 1 >= n) return incomplete(i);
        const unsigned char second = s[i + 1];
        bool second_ok = false;
        switch (width) {
            case 2: second_ok = continuation(second); break;
            case 3:
                second_ok = (first == 0xE0)   ? (second >= 0xA0 && second <= 0xBF)
                            : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                              : continuation(second);
                break;
            default:
                second_ok = (first == 0xF0)   ? (second >= 0x90 && second <= 0xBF)
                            : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                              : continuation(second);
                break;
        }
        if (!second_ok) return invalid(1, i);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete(i);
            if (!continuation(s[i + k])) return invalid(k, i);
        }
        i += width;
    }
    return {};
}

std::expected<std::string_view, std::string> text(const std::uint8_t* pointer, std::uint64_t length) {
    if (length > kMaxIdentifierBytes) return std::unexpected(std::string("FFI identifier too long"));
    if (pointer == nullptr && length != 0) return std::unexpected(std::string("Invalid FFI buffer"));
    if (length == 0) return std::string_view{};
    const std::string_view bytes(reinterpret_cast<const char*>(pointer), static_cast<std::size_t>(length));
    if (auto ok = check_utf8(bytes); !ok) return std::unexpected(std::move(ok.error()));
    return bytes;
}

}  // namespace ov_ffi::c_api
